// The CPUs a model library gets while the package calls it.
//
// A fit or predict that the package itself makes (zoo training, the scoring of
// an explanation) runs the model library's own thread pools (BLAS, OpenMP) on
// at most core::model_threads() threads: OMP_NUM_THREADS when set, else the
// calling thread and the CPUs nothing else runs on, the rule by which the
// package's own workers start.  On a busy machine a pool of one thread per
// core spins against the other processes and can take many times longer.
//
//     {
//         kit::ModelThreads threads(true);   // fresh: a fit may be the first call into a library
//         model.attr("fit")(X, y);
//     }
#pragma once

#include <velkor/core/parallel.h>
#include <velkor/kit.h>

namespace velkor::kit {

class ModelThreads {
public:
    // `fresh`: look up the loaded libraries again (a model library loaded since
    // the last look is limited too); otherwise the libraries found last time
    // are limited, which costs a small fraction of a millisecond.
    explicit ModelThreads(bool fresh = false) {
        static PyObject* controller = nullptr;  // a threadpoolctl ThreadpoolController, kept by the module
        if (fresh || !controller) {
            static handle make = keep(import_attr("threadpoolctl", "ThreadpoolController"));
            object found = make();
            Py_XDECREF(controller);
            controller = found.inc_ref().ptr();
        }
        const size_t threads = core::model_threads();
        scope_ = nb::borrow(controller).attr("limit")(nb::arg("limits") = threads);
        scope_.attr("__enter__")();
    }
    ~ModelThreads() {
        nb::error_scope keep_error;  // an exception in flight stays the caller's
        try {
            scope_.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(__func__);
        }
    }
    ModelThreads(const ModelThreads&) = delete;
    ModelThreads& operator=(const ModelThreads&) = delete;

private:
    object scope_;
};

}  // namespace velkor::kit
