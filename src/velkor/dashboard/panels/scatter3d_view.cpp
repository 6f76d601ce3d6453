// The three-dimensional scatter panel: three features of the working
// dataset as a sampled, optionally coloured 3-D scatter.
//
// The sample size is a proportion of the rows of the chosen data part (at
// least one row). A dataset change rebuilds the tab, so the chart follows
// the new dataset at once.
#include <velkor/kit.h>

#include "output_area.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace panel = velkor::panel;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;
using panel::list_of;
using panel::setting;
using panel::with_none;

namespace {

// The handle holds no reference of its own. It is set once, when the module is initialised, and
// M() reads every module name through it afterwards.
handle g_mod;  // this module, kept for the life of the process

// Looks the name up in the module at each call, so a name rebound in the module's namespace takes
// effect at the next use. A name that the module does not hold raises AttributeError.
object M(const char* name) { return g_mod.attr(name); }

// Returns the panel's own dictionary and not a copy: connect_dataset changes the settings through
// it, and _update_eda reads the chosen values from it.
object specs_of(handle self) { return self.attr("param_dict")["explore3d"]; }

}  // namespace

VELKOR_MODULE(scatter3d_view, m) {
    g_mod = m;
    object base = panel::import_panel_names(m, {"type_change_radio", "register_btn_popup", "custom_widgets_container"});
    m.attr("Explore3D") = kit::import_attr("velkor.data.exploration.explore3d", "Explore3D");
    std::string mod = kit::str_of(m.attr("__name__"));

    kit::ClassBuilder b(m, "Scatter3DView", {base}, "Panel for 3D EDA");

    b.method("__init__", panel::init_params(),
             [cls = b.cls()](Call& c) -> object {
                 object self = panel::init_base(cls, c);
                 // The explorer is bound to one dataset, so it is built after init_base has run
                 // and has to be replaced whenever ds changes, as connect_dataset does.
                 nb::setattr(self, "eda_api", M("Explore3D")(self.attr("ds")));
                 // A dictionary given by the caller is used as it is, so it must already hold an
                 // "explore3d" entry with the keys that _update_eda reads.
                 if (c["param_dict"].is_none()) {
                     object names = self.attr("experiment").attr("get_dataset_info")()["all_feature_names"];
                     object str = kit::builtin("str");
                     nb::dict specs;
                     // The three axes start on the first, second and last feature: with features
                     // a, b, c, d they are a, b and d. With just two features, y and z both start
                     // on the second. connect_dataset repeats the positions 0, 1 and -1, so change
                     // both places together.
                     specs["feature_x"] = setting(names[0], str, names, "Coordinate-X");
                     specs["feature_y"] = setting(names[1], str, names, "Coordinate-Y");
                     specs["feature_z"] = setting(names[-1], str, names, "Coordinate-Z");
                     // The choice for no colour is the text "None", not Python's None, and it is
                     // offered beside the feature names.
                     specs["feature_color"] = setting(nb::str("None"), str, with_none(names), "Color");
                     panel::add_sampling_specs(specs);
                     nb::dict pd;
                     pd["explore3d"] = specs;
                     nb::setattr(self, "param_dict", pd);
                     self.attr("sort_out_param")();
                 }
                 nb::dict tabs;
                 tabs["explore3d"] = panel::eda_tab(self, "Explore3D");
                 nb::setattr(self, "switch_dict", tabs);
                 // The one drawing area of the panel: _eda_panel puts it in the card and
                 // _update_eda draws into it, so a redraw needs no new layout.
                 nb::setattr(self, "explore3d_out", M("widgets").attr("Output")());
                 return nb::none();
             });

    b.method("_update_eda", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        if (panel::without_data(self, {self.attr("explore3d_out")})) return nb::none();
        panel::in_output(self.attr("explore3d_out"), [&] {
            // Runs inside the output context, so it empties explore3d_out and not whatever else is
            // being shown.
            M("clear_output")();
            object specs = specs_of(self);
            // The sampling and the run must use the same data part, so it is read once and passed
            // to both.
            object split = self.attr("data_select").attr("v_model");
            auto [method, size] = panel::sampling_of_part(self, specs, split);
            object result = self.attr("eda_api").attr("run")(
                nb::arg("feature_x") = specs["feature_x"]["output"], nb::arg("feature_y") = specs["feature_y"]["output"],
                nb::arg("feature_z") = specs["feature_z"]["output"], nb::arg("dataset") = split,
                nb::arg("sample_method") = method, nb::arg("sample_size") = size,
                nb::arg("feature_color") = specs["feature_color"]["output"]);
            // Stored only after run has returned: when run raises, the result of the earlier chart
            // stays in place.
            self.attr("switch_dict")["explore3d"]["latest_result"] = result;
            object options = result.attr("options");
            options["figsize"] = panel::figsize(self);
            options["style"]["overflow"] = "hidden";
            panel::plot_fitted(self, options, "grid3D", M("mc"));
        });
        return nb::none();
    }, "Draw the chart of the current settings on the chosen data part.");

    b.method("_eda_panel", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        object tab = self.attr("switch_dict")["explore3d"];
        // A filled output_area marks the tab as built. Emptying it is what makes the next call
        // build and draw again.
        if (nb::len(object(tab["output_area"])) > 0) return nb::none();
        object whole = list_of({panel::card_row(self, M("v"), self.attr("explore3d_out"))});
        // Drawn before output_area is filled, so an error that leaves _update_eda also leaves the
        // tab unbuilt, and the next call tries again.
        self.attr("_update_eda")();
        tab["output_area"] = whole;
        return nb::none();
    }, "Build the tab once and draw its first chart.");

    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        object self = nb::borrow(c.self());
        object change_type = panel::change_type_handler("Scatter3DView", mod, self);
        // Called once for the first layout and again after each dataset change, so that the row is
        // made while the panel already has its new dataset.
        auto custom = [self, change_type]() { return panel::register_and_types(self, g_mod, change_type); };
        panel::lay_out(self, g_mod, "EDA 3D Scatter", custom());
        object connect_data = panel::redraw_handler("connect_data", "Scatter3DView", mod, self);
        object connect_dataset = kit::function(
            {"connect_dataset", "Scatter3DView.show_panel.<locals>.connect_dataset", mod, panel::event_params()},
            [self, custom](Call& cc) -> object {
              panel::handled(self, [&] {
                // Must come first: the widgets, the feature lists and the explorer below are all
                // taken from the dataset that this step sets.
                panel::load_chosen_dataset(self, cc["data"]);
                object ds = self.attr("ds"), select = self.attr("data_select");
                nb::list row = custom();
                object specs = specs_of(self);
                panel::offer_features(specs, "feature_x", ds, 0);
                panel::offer_features(specs, "feature_y", ds, 1);
                panel::offer_features(specs, "feature_z", ds, -1);
                // The feature that coloured the old chart may not exist in the new dataset, so
                // colour goes back to "None" and its choices are listed anew.
                specs["feature_color"]["default"] = "None";
                specs["feature_color"]["info"] = with_none(ds.attr("all_feature_names"));
                panel::set_custom_widgets(self, row);
                // The settings are worked out again only after all four feature entries have
                // changed, and the widgets are refreshed from them after that.
                self.attr("sort_out_param")();
                self.attr("refresh_setting_widgets")("explore3d");
                nb::setattr(self, "eda_api", M("Explore3D")(ds));
                // The base keeps a built tab: empty it, so that the chart is drawn anew.
                self.attr("switch_dict")["explore3d"]["output_area"] = nb::list();
                // Comes last, since drawing needs the new settings, the new explorer and the
                // emptied tab.
                self.attr("initialize_panel")();
              });
                return nb::none();
            });
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        return self.attr("whole_panel");
    }, "Get whole EDA 3D visualization panel");

    b.finish();
}
