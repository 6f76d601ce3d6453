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

class ModelThreads : ContextScope {
public:
    // `fresh`: look up the loaded libraries again (a model library loaded since
    // the last look is limited too); otherwise the libraries found last time
    // are limited, which costs a small fraction of a millisecond.
    explicit ModelThreads(bool fresh = false)
        : ContextScope(controller(fresh).attr("limit")(nb::arg("limits") = core::model_threads())) {}

private:
    static handle controller(bool fresh) {
        static PyObject* found = nullptr;  // a threadpoolctl ThreadpoolController, kept by the module
        if (fresh || !found) {
            static handle make = keep(import_attr("threadpoolctl", "ThreadpoolController"));
            object made = make();
            Py_XDECREF(found);
            found = made.inc_ref().ptr();
        }
        return found;
    }
};

}  // namespace velkor::kit
