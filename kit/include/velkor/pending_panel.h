// A dashboard panel whose own work is not available yet: it takes the
// panel constructor's arguments, opens on `BasePanel` with the dataset
// selector and says so in its body.
#pragma once

#include <velkor/kit.h>

#include <string>

namespace velkor::panel {

namespace nb = nanobind;
using kit::arg;
using kit::Call;
using nb::object;

// Builds a Python panel class at module load time and returns it, with the title baked into both
// methods. The constructor runs the base set-up and then stores a single tab holding an info
// alert. show_panel later lays out the title bar and hands back the root widget, so it needs a
// constructed instance.
inline object define_pending_panel(nb::module_& m, const char* class_name, const char* title, const char* doc) {
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    object v = kit::import("ipyvuetify");
    // The constructor uses the captured `v`, so rebinding this module attribute later does not
    // change the alert.
    m.attr("BasePanel") = base;
    m.attr("v") = v;
    kit::ClassBuilder b(m, class_name, {base}, doc);
    // Each lambda copies this string, so neither depends on the caller's `title` pointer staying
    // alive.
    std::string t = title;
    b.method("__init__", {arg("self"), arg("experiment"), arg("data_select_disable", false), arg("param_dict", nullptr)},
             [cls = b.cls(), t, v](Call& c) -> object {
                 // Checked first, so a rejected argument raises before any base set-up runs.
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 object self = nb::borrow(c.self());
                 // `cls` is this class, not the type of `self`: with the latter, a subclass
                 // instance would find this same constructor again and recurse without end.
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                       nb::arg("data_select_disable") = c["data_select_disable"],
                                                       nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")();
                 nb::list message;
                 message.append(nb::str((t + " is not available yet.").c_str()));
                 nb::list area;
                 area.append(v.attr("Alert")(nb::arg("type") = "info", nb::arg("text") = true,
                                             nb::arg("class_") = "ma-4", nb::arg("children") = message));
                 nb::dict tab;
                 tab["display_name"] = nb::str(t.c_str());
                 // None for both functions: this tab has nothing to run, only the ready-made alert
                 // in `output_area`.
                 tab["panel_func"] = nb::none();
                 tab["update_func"] = nb::none();
                 tab["output_area"] = area;
                 tab["latest_result"] = nb::none();
                 nb::dict tabs;
                 tabs["main"] = tab;
                 nb::setattr(self, "switch_dict", tabs);
                 return nb::none();
             });
    b.method("show_panel", {arg("self")}, [t](Call& c) -> object {
        object self = nb::borrow(c.self());
        nb::list selects;
        selects.append(self.attr("dataset_select"));
        object nav = self.attr("navigator")(nb::arg("title") = nb::str(t.c_str()), nb::arg("select_list") = selects);
        self.attr("panel_template")(nav);
        self.attr("initialize_panel")();
        // Read last, after the template and initialisation calls have run.
        return self.attr("whole_panel");
    }, "Build the panel and return its root widget.");
    return b.finish();
}

}  // namespace velkor::panel
