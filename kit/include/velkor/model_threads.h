// The CPUs a model library gets while the package calls it.
//
// A fit or predict that the package itself makes (zoo training, the scoring of
// an explanation) runs the model library's own thread pools (BLAS, OpenMP) on
// at most core::model_threads() threads: OMP_NUM_THREADS when set, else the
// CPUs that no other process (nor a worker of the package) runs on; the
// library's own pool spinning after its last call keeps its CPUs.  On a busy
// machine a pool of one thread per core spins against the other processes and
// can take many times longer.
//
//     {
//         kit::ModelThreads threads(true);   // fresh: a fit may be the first call into a library
//         model.attr("fit")(X, y);
//     }
#pragma once

#include <velkor/core/parallel.h>
#include <velkor/kit.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#if defined(__GLIBC__)
#include <link.h>
#endif

namespace velkor::kit {

class ModelThreads : ContextScope {
public:
    // `fresh`: look up the loaded libraries again when the process has loaded
    // or unloaded a shared object since the last look (a model library loaded
    // since then is limited too); otherwise the libraries found last time are
    // limited, which costs a small fraction of a millisecond.  A look reads
    // the process's whole memory map, several milliseconds in a process that
    // has loaded the usual data and model libraries.
    explicit ModelThreads(bool fresh = false) : ModelThreads(fresh, core::model_threads()) {}
    // At most `limit` threads, counted by the caller (core::split_model_and_fill).
    ModelThreads(bool fresh, size_t limit)
        : ContextScope(controller(fresh).attr("limit")(nb::arg("limits") = std::max<size_t>(1, limit))) {}

private:
    // The dynamic loader's counts of the objects it has loaded and unloaded so
    // far; `known` false where the loader does not tell.
    struct LoadCount {
        unsigned long long adds = 0, subs = 0;
        bool known = false;
        bool operator==(const LoadCount& o) const { return known && o.known && adds == o.adds && subs == o.subs; }
    };

    static LoadCount load_count() {
        LoadCount count;
#if defined(__GLIBC__)
        // The counts come with every object; the first one is enough.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t size, void* data) -> int {
                auto* out = static_cast<LoadCount*>(data);
                if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
                    out->adds = info->dlpi_adds;
                    out->subs = info->dlpi_subs;
                    out->known = true;
                }
                return 1;
            },
            &count);
#endif
        return count;
    }

    static handle controller(bool fresh) {
        static PyObject* found = nullptr;  // a threadpoolctl ThreadpoolController, kept by the module
        static LoadCount seen;             // the loader's counts when `found` was made
        const LoadCount now = load_count();
        if (!found || (fresh && !(now == seen))) {
            static handle make = keep(import_attr("threadpoolctl", "ThreadpoolController"));
            object made = make();
            Py_XDECREF(found);
            found = made.inc_ref().ptr();
            seen = now;
        }
        return found;
    }
};

// Model libraries that size a thread pool of their own on every call, out of
// threadpoolctl's reach: LightGBM's scikit-learn models take every physical
// core while `n_jobs` is None, CatBoost's every core while they have no
// `thread_count`.  While a model's count is that default, the calls the
// package makes of the library's own methods run on at most model_threads()
// threads (and LightGBM on no more than its own default), as the pools
// ModelThreads limits do; a count the user set, on the model or in
// OMP_NUM_THREADS, is left as it is.  A method the user wrote (a subclass's
// `fit` or `predict`, or one set on the instance) gets no count: it is called
// with its plain arguments and sees the estimator as the user left it.
//
//     {
//         kit::OwnPoolFit pool(estimator);   // the count on the model for the library's fit, its own value back after it
//         estimator.attr("fit")(X, y);
//     }
//     estimator.attr("predict")(X, **kit::own_pool_predict_kwargs(estimator, "predict"));
class OwnPoolFit {
public:
    explicit OwnPoolFit(handle estimator) : est_(nb::borrow(estimator)), pool_(pool_of(estimator, "fit")) {
        if (pool_ == Pool::lightgbm) {
            saved_ = nb::getattr(est_, "n_jobs");
            nb::setattr(est_, "n_jobs", nb::int_(count(pool_)));
        } else if (pool_ == Pool::catboost) {
            params_ = nb::getattr(est_, "_init_params", nb::none());
            if (!nb::isinstance<nb::dict>(params_)) {
                pool_ = Pool::none;
                return;
            }
            params_[nb::str("thread_count")] = nb::int_(count(pool_));
        }
    }
    // Puts back what the model held, also when the fit raised.
    ~OwnPoolFit() {
        if (pool_ == Pool::none) return;
        nb::error_scope keep_error;
        try {
            if (pool_ == Pool::lightgbm)
                nb::setattr(est_, "n_jobs", saved_);
            else
                params_.attr("pop")("thread_count", nb::none());
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(__func__);
        }
    }
    OwnPoolFit(const OwnPoolFit&) = delete;
    OwnPoolFit& operator=(const OwnPoolFit&) = delete;

    enum class Pool { none, lightgbm, catboost };

    // The library whose default count the model has, if its `method` (and
    // the `get_params` read here) are that library's own.
    static Pool pool_of(handle est, const char* method) {
        if (instance_of(est, "lightgbm.sklearn", "LGBMModel")) {
            if (!library_own(est, method, "lightgbm") || !library_own(est, "get_params", "lightgbm")) return Pool::none;
            if (!nb::getattr(est, "n_jobs", nb::int_(0)).is_none()) return Pool::none;
            object params = est.attr("get_params")(nb::arg("deep") = false);
            for (const char* alias : {"num_threads", "num_thread", "nthread", "nthreads"})
                if (nb::cast<bool>(params.attr("__contains__")(alias))) return Pool::none;
            return Pool::lightgbm;
        }
        if (instance_of(est, "catboost.core", "CatBoost")) {
            if (!library_own(est, method, "catboost") || !library_own(est, "get_params", "catboost")) return Pool::none;
            if (nb::cast<bool>(est.attr("get_params")().attr("__contains__")("thread_count"))) return Pool::none;
            return Pool::catboost;
        }
        return Pool::none;
    }

    // The threads a call of such a model gets.
    static long count(Pool pool) {
        long k = (long) core::model_threads();
        const char* env = std::getenv("OMP_NUM_THREADS");
        if (pool == Pool::lightgbm && !(env && std::atol(env) > 0)) k = std::min(k, physical_cores());
        return std::max(1L, k);
    }

private:
    // Whether `est` is an instance of module.name, without importing the
    // module: a model of a library not yet imported is none of its models.
    static bool instance_of(handle est, const char* module, const char* name) {
        PyObject* mod = PyImport_GetModule(nb::str(module).ptr());
        if (!mod) {
            PyErr_Clear();
            return false;
        }
        object m = nb::steal(mod);
        object cls = nb::getattr(m, name, nb::none());
        return !cls.is_none() && PyObject_IsInstance(est.ptr(), cls.ptr()) == 1;
    }

    // Whether the `method` that `est.method` finds is defined by a class of
    // `package` (not by a subclass outside it, nor set on the instance).
    static bool library_own(handle est, const char* method, const char* package) {
        nb::str key(method);
        object own = nb::getattr(est, "__dict__", nb::none());
        if (nb::isinstance<nb::dict>(own) && PyDict_Contains(own.ptr(), key.ptr()) != 0) return false;
        const std::string pkg(package);
        for (handle cls : nb::borrow<nb::tuple>(est.type().attr("__mro__"))) {
            int has = PySequence_Contains(cls.attr("__dict__").ptr(), key.ptr());
            if (has < 0) throw nb::python_error();
            if (!has) continue;
            object mod = nb::getattr(cls, "__module__", nb::none());
            if (!nb::isinstance<nb::str>(mod)) return false;
            const std::string name = nb::cast<std::string>(mod);
            return name == pkg || name.rfind(pkg + ".", 0) == 0;
        }
        return false;
    }

    // LightGBM's own default: the physical cores, as joblib counts them.
    static long physical_cores() {
        static long cores = [] {
            try {
                return nb::cast<long>(import_attr("joblib", "cpu_count")(nb::arg("only_physical_cores") = true));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return (long) core::worker_count();
            }
        }();
        return std::max(1L, cores);
    }

    object est_;
    Pool pool_;
    object saved_;
    object params_;
};

// The keyword arguments that give a call of the library's own `method` of
// such a model its count (none for other models and for a method the user
// wrote).
inline nb::dict own_pool_predict_kwargs(handle estimator, const char* method) {
    nb::dict kw;
    const OwnPoolFit::Pool pool = OwnPoolFit::pool_of(estimator, method);
    if (pool == OwnPoolFit::Pool::lightgbm) kw["num_threads"] = nb::int_(OwnPoolFit::count(pool));
    else if (pool == OwnPoolFit::Pool::catboost) kw["thread_count"] = nb::int_(OwnPoolFit::count(pool));
    return kw;
}

}  // namespace velkor::kit
