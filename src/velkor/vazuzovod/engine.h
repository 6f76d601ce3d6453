// What the test engines (explain, diagnose, compare) share: each method builds
// the test class of its name on the engine's dataset and model (or models) and
// returns the test's `run` with the keywords it received.
#pragma once

#include <velkor/kit.h>

#include <string>

namespace velkor::engine {

namespace nb = nanobind;
namespace kit = velkor::kit;

// Calls `method` with the keywords as its only arguments.
inline nb::object call_with(nb::handle method, const nb::dict& kwargs) {
    PyObject* r = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// `name(self, *, <params>)` running the module global `cls` (looked up at each
// call, so it can be replaced) on `self.dataset` and `self.<second>` with the
// keywords `keywords(call)` makes of the call; the method carries the
// docstring of that class's `run`.
template <typename F>
void test_method_with(kit::ClassBuilder& b, nb::handle module, const char* name, const char* cls, kit::Params params,
                      F keywords, const char* second = "model") {
    std::string c = cls, s = second;
    params.insert(params.begin(), kit::arg("self"));
    b.method_doc_from(name, std::move(params), [module, c, s, keywords](kit::Call& call) -> nb::object {
        nb::object test = module.attr(c.c_str())(call.self().attr("dataset"), call.self().attr(s.c_str()));
        return call_with(test.attr("run"), keywords(call));
    }, module.attr(cls).attr("run"));
}

// The same with the call's own keywords.
inline void test_method(kit::ClassBuilder& b, nb::handle module, const char* name, const char* cls, kit::Params params,
                        const char* second = "model") {
    test_method_with(b, module, name, cls, std::move(params), [](kit::Call& call) { return call.as_kwargs(); },
                     second);
}

}  // namespace velkor::engine

namespace velkor::engine {

// The engine's constructor `__init__(self, dataset, <second>)`, keeping both
// on the instance.
inline void engine_init(kit::ClassBuilder& b, const char* second = "model") {
    std::string s = second;
    b.method("__init__", {kit::arg("self"), kit::arg("dataset").ann("WorkspaceDataset"), kit::arg(second)},
             [s](kit::Call& c) -> nb::object {
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 nb::setattr(c.self(), s.c_str(), c[s.c_str()]);
                 return nb::none();
             });
}

// The suite's parameters of a test method, as the engine takes them: keyword-only;
// a `**` parameter arrives gathered in one keyword of its name (None when absent).
inline kit::Params keyword_only(kit::Params params) {
    for (kit::Param& p : params) {
        if (p.kind == kit::Kind::VarKeywords) {
            p.has_default = true;
            p.default_value = nb::none();
        }
        p.kind = kit::Kind::KeywordOnly;
    }
    return params;
}

}  // namespace velkor::engine
