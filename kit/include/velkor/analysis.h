// Analysis classes: constructed on a dataset, all work in `run`.
#pragma once

#include <velkor/kit.h>

namespace velkor::kit {

// `__init__(self, dataset)`: stores the dataset as `dataset` and the result
// key as `key` (steps also start with `fitted_` False).
inline void analysis_init(ClassBuilder& b, const char* key, bool step = false) {
    std::string k = key;
    b.method("__init__", {arg("self"), arg("dataset")}, [k, step](Call& c) -> object {
        nb::setattr(c.self(), "dataset", c["dataset"]);
        nb::setattr(c.self(), "key", nb::str(k.c_str()));
        if (step) nb::setattr(c.self(), "fitted_", nb::bool_(false));
        return nb::none();
    });
}

// A delegate method `name(self, **kwargs)` that builds `cls` of `module` on the
// delegate's dataset and returns its `run(**kwargs)`.
inline void delegate_method(ClassBuilder& b, const char* name, const char* module, const char* cls) {
    std::string mod = module, c = cls;
    b.method(name, {arg("self"), varkw("kwargs")}, [mod, c](Call& call) -> object {
        object analysis = import_attr(mod.c_str(), c.c_str())(nb::arg("dataset") = nb::getattr(call.self(), "dataset"));
        object run = analysis.attr("run");
        PyObject* r = PyObject_Call(run.ptr(), nb::tuple().ptr(), call["kwargs"].ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
}

// `__init__(self, dataset)` of a delegate: keeps the dataset.
inline void delegate_init(ClassBuilder& b) {
    b.method("__init__", {arg("self"), arg("dataset")}, [](Call& c) -> object {
        nb::setattr(c.self(), "dataset", c["dataset"]);
        return nb::none();
    });
}

}  // namespace velkor::kit
