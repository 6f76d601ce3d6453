// Building blocks of the dashboard's template widgets (classes on
// ipyvuetify's VuetifyTemplate): synchronised traits, the fixed template,
// the replaceable change and click callbacks, callback slots and hide/show.
#pragma once

#include <velkor/kit.h>

#include <fstream>
#include <sstream>
#include <string>

namespace velkor::widget {

namespace nb = nanobind;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// The traitlets trait kinds, fetched once per module.
struct Traits {
    object traitlets = kit::import("traitlets");
    object Unicode = traitlets.attr("Unicode"), Bool = traitlets.attr("Bool"), Int = traitlets.attr("Int"),
           Integer = traitlets.attr("Integer"), Float = traitlets.attr("Float"), List = traitlets.attr("List"),
           Dict = traitlets.attr("Dict"), Any = traitlets.attr("Any");
    object widget_serialization = kit::import_attr("ipywidgets", "widget_serialization");

    // trait.tag(sync=True)
    static object sync(object trait) { return trait.attr("tag")(nb::arg("sync") = true); }
    // trait.tag(sync=True, **widget_serialization): holds another widget.
    object sync_widget(object trait) const {
        nb::dict meta = nb::borrow<nb::dict>(kit::builtin("dict")(widget_serialization));
        meta["sync"] = true;
        return trait.attr("tag")(**meta);
    }
    object unicode(object dflt, bool allow_none = false) const {
        return sync(Unicode(nb::arg("default_value") = dflt, nb::arg("allow_none") = allow_none));
    }
    object unicode(const char* dflt, bool allow_none = false) const { return unicode(object(nb::str(dflt)), allow_none); }
    object boolean(bool dflt, bool allow_none = false) const {
        return sync(Bool(nb::arg("default_value") = dflt, nb::arg("allow_none") = allow_none));
    }
    object integer(long dflt, bool allow_none = false) const {
        return sync(Int(nb::arg("default_value") = dflt, nb::arg("allow_none") = allow_none));
    }
    object floating(double dflt) const { return sync(Float(nb::arg("default_value") = dflt)); }
    object list(object dflt = nb::list(), bool allow_none = false) const {
        return sync(List(nb::arg("default_value") = dflt, nb::arg("allow_none") = allow_none));
    }
    object list_of_text(object dflt) const {
        return sync(List(Unicode(), nb::arg("default_value") = dflt));
    }
    object dict(bool allow_none = false) const {
        return sync(Dict(nb::arg("default_value") = nb::dict(), nb::arg("allow_none") = allow_none));
    }
    object any(object dflt = nb::none()) const {
        return sync(Any(nb::arg("default_value") = dflt, nb::arg("allow_none") = true));
    }
};

// `_template`, the default of the trait "template" (traitlets' @default).
inline void add_template(kit::ClassBuilder& b, object text) {
    object fn = kit::function(b.fdef("_template", {arg("self")}, "The widget's Vue template."),
                              [text](Call&) { return text; });
    b.attr("_template", kit::import_attr("traitlets", "default")("template")(fn));
}
inline void add_template(kit::ClassBuilder& b, const char* text) { add_template(b, nb::str(text)); }

// A template kept in a .vue file beside the modules of `package` (read once,
// when the module is loaded).
inline object read_template(const char* package, const char* rel) {
    object os_path = kit::import("os.path");
    object pkg = kit::import(package);
    std::string path = nb::cast<std::string>(
        os_path.attr("join")(os_path.attr("dirname")(pkg.attr("__file__")), "templates", rel));
    std::ifstream in(path, std::ios::binary);
    if (!in) kit::raise(PyExc_FileNotFoundError, "missing widget template " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return nb::str(s.c_str(), s.size());
}

inline object none_body(Call&) { return nb::none(); }

// A handler that does nothing until a panel installs its own.
inline void add_noop(kit::ClassBuilder& b, const char* name, const char* param = "data", bool optional = false,
                     const char* doc = nullptr) {
    b.method(name, {arg("self"), optional ? arg(param, nullptr) : arg(param)}, none_body, doc);
}

// A callback slot (class value None) and the handler that calls it with the
// browser's data, untested: installing the slot is the owner's duty.
inline void add_slot(kit::ClassBuilder& b, const char* slot) { b.attr(slot, nb::none()); }
inline void add_slot_handler(kit::ClassBuilder& b, const char* handler, const char* param, const char* slot,
                             bool optional = true, const char* doc = nullptr) {
    std::string s = slot, p = param;
    b.method(handler, {arg("self"), optional ? arg(param, nullptr) : arg(param)}, [s, p](Call& c) -> object {
        nb::getattr(c.self(), s.c_str())(c[p.c_str()]);
        return nb::none();
    }, doc);
}

// `on_event` / `clean_event`: the one change callback of a widget, kept in
// the instance attribute `vue_change_func`.
inline void add_on_event(kit::ClassBuilder& b, nb::module_& m, bool with_clean) {
    std::string module_name = kit::str_of(m.attr("__name__"));
    std::string qual = b.name() + ".on_event.<locals>.change_func";
    b.method("on_event", {arg("self"), arg("event"), arg("func")}, [module_name, qual](Call& c) -> object {
        handle event = c["event"];
        if (!PyUnicode_Check(event.ptr()) || kit::str_of(event) != "change")
            kit::raise(PyExc_ValueError, "Unsupported event " + kit::repr_of(event) + ": only \"change\" is handled");
        object func = nb::borrow(c["func"]);
        // The closure holds the widget weakly: the widget holds the closure.
        object self_ref = kit::import_attr("weakref", "ref")(c.self());
        object change_func = kit::function({"change_func", qual, module_name, {arg("data")}},
                                           [func, self_ref](Call& inner) -> object {
                                               func(self_ref(), "change", inner["data"]);
                                               return nb::none();
                                           });
        nb::setattr(c.self(), "vue_change_func", change_func);
        return nb::none();
    }, "Install `func(widget, \"change\", data)` as the change callback; a later call replaces it.");
    if (with_clean) {
        std::string cqual = b.name() + ".clean_event.<locals>.change_func";
        b.method("clean_event", {arg("self")}, [module_name, cqual](Call& c) -> object {
            nb::setattr(c.self(), "vue_change_func",
                        kit::function({"change_func", cqual, module_name, {arg("data")}}, none_body));
            return nb::none();
        }, "Detach the change callback: later changes reach nothing.");
    }
}

// `on_click`: the click callback `func(data)`, kept in the instance attribute `target`.
inline void add_on_click(kit::ClassBuilder& b, nb::module_& m, const char* target) {
    std::string module_name = kit::str_of(m.attr("__name__"));
    std::string qual = b.name() + ".on_click.<locals>.click_func";
    std::string t = target;
    b.method("on_click", {arg("self"), arg("func")}, [module_name, qual, t](Call& c) -> object {
        object func = nb::borrow(c["func"]);
        object click_func = kit::function({"click_func", qual, module_name, {arg("data")}}, [func](Call& inner) -> object {
            func(inner["data"]);
            return nb::none();
        });
        nb::setattr(c.self(), t.c_str(), click_func);
        return nb::none();
    }, "Install `func(data)` as the click callback; a later call replaces it.");
}

// `hide` / `show` through the Vuetify class " d-none" in `class_`.
inline void add_hide_show(kit::ClassBuilder& b) {
    b.method("hide", {arg("self")}, [](Call& c) -> object {
        std::string cls = kit::str_of(nb::getattr(c.self(), "class_"));
        if (cls.find(" d-none") == std::string::npos) nb::setattr(c.self(), "class_", nb::str((cls + " d-none").c_str()));
        return nb::none();
    }, "Hide the widget (adds \" d-none\" to `class_`).");
    b.method("show", {arg("self")}, [](Call& c) -> object {
        std::string cls = kit::str_of(nb::getattr(c.self(), "class_"));
        const std::string mark = " d-none";
        for (size_t at; (at = cls.find(mark)) != std::string::npos;) cls.erase(at, mark.size());
        nb::setattr(c.self(), "class_", nb::str(cls.c_str()));
        return nb::none();
    }, "Show the widget again (removes every \" d-none\" from `class_`).");
}

}  // namespace velkor::widget
