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

#include <cstddef>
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
    explicit ModelThreads(bool fresh = false)
        : ContextScope(controller(fresh).attr("limit")(nb::arg("limits") = core::model_threads())) {}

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

}  // namespace velkor::kit
