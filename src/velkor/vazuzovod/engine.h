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
// call, so it can be replaced) on `self.dataset` and `self.<second>`; the
// method carries the docstring of that class's `run`.
inline void test_method(kit::ClassBuilder& b, nb::handle module, const char* name, const char* cls, kit::Params params,
                        const char* second = "model") {
    std::string c = cls, s = second;
    params.insert(params.begin(), kit::arg("self"));
    b.method_doc_from(name, std::move(params), [module, c, s](kit::Call& call) -> nb::object {
        nb::object test = module.attr(c.c_str())(call.self().attr("dataset"), call.self().attr(s.c_str()));
        return call_with(test.attr("run"), call.as_kwargs());
    }, module.attr(cls).attr("run"));
}

}  // namespace velkor::engine

namespace velkor::engine {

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
