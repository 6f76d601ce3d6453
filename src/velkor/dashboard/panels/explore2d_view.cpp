// The two-variable exploration panel: one chart of two features of the
// working dataset (a scatter with a smoother for two numerical features, box
// plots or grouped bars otherwise), its colour, sampling and smoother
// controls shown only for two numerical features.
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

// A handle owns no reference, so it relies on the module staying alive. The module body sets it
// first, before any method that calls M() can run.
handle g_mod;  // this module, kept for the life of the process

// The name is looked up at each call, so an attribute replaced on the module takes effect at its
// next use. A name the module lacks raises an attribute error.
object M(const char* name) { return g_mod.attr(name); }

object specs_of(handle self) { return self.attr("param_dict")["explore2d"]; }

}  // namespace

VELKOR_MODULE(explore2d_view, m) {
    g_mod = m;
    object base = panel::import_panel_names(m, {"type_change_radio", "register_btn_popup", "custom_widgets_container"});
    m.attr("Explore2D") = kit::import_attr("velkor.data.exploration.explore2d", "Explore2D");
    std::string mod = kit::str_of(m.attr("__name__"));

    kit::ClassBuilder b(m, "Explore2DView", {base}, "Panel for 2D EDA");

    b.method("__init__", panel::init_params(),
             [cls = b.cls()](Call& c) -> object {
                 object self = panel::init_base(cls, c);
                 // Default settings are built only when the caller passed none; the steps after
                 // this block run in both cases.
                 if (c["param_dict"].is_none()) {
                     object names = self.attr("experiment").attr("get_dataset_info")()["all_feature_names"];
                     object str = kit::builtin("str");
                     nb::dict specs;
                     specs["feature_x"] = setting(names[0], str, names, "Coordinate-X");
                     // Index -1 counts from the end, as in Python: with features a, b and c the
                     // first chart is a against c, and with a single feature both axes show it.
                     specs["feature_y"] = setting(names[-1], str, names, "Coordinate-Y");
                     specs["feature_color"] = setting(nb::str("None"), str, with_none(names), "Color");
                     panel::add_sampling_specs(specs);
                     specs["smoother_order"] = setting(nb::str("2"), kit::builtin("int"),
                                                    list_of({nb::str("1"), nb::str("2"), nb::str("3")}), "Smoother Order");
                     nb::dict pd;
                     pd["explore2d"] = specs;
                     nb::setattr(self, "param_dict", pd);
                     self.attr("sort_out_param")();
                 }
                 // The runner is tied to the dataset it is built on, so connect_dataset has to
                 // make a new one when ds changes.
                 nb::setattr(self, "eda_api", M("Explore2D")(self.attr("ds")));
                 nb::dict tabs;
                 tabs["explore2d"] = panel::eda_tab(self, "Explore2D");
                 nb::setattr(self, "switch_dict", tabs);
                 nb::setattr(self, "explore2d_out", M("widgets").attr("Output")());
                 return nb::none();
             });

    b.method("_update_eda", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        // The controls are set before the data check, so that they are hidden also when there is
        // nothing to draw.
        self.attr("_hide_widgets")();
        if (panel::without_data(self, {self.attr("explore2d_out")})) return nb::none();
        panel::in_output(self.attr("explore2d_out"), [&] {
            M("clear_output")();
            object specs = specs_of(self);
            object split = self.attr("data_select").attr("v_model");
            // run takes a sample size in rows, not a proportion, so the chosen part is counted
            // first. note_sample needs the same two numbers to tell a sample from a full chart.
            size_t rows = nb::len(kit::data_view(self.attr("ds"), split));
            auto [method, size] = panel::sampling(specs, rows);
            object result = self.attr("eda_api").attr("run")(
                nb::arg("feature_x") = specs["feature_x"]["output"], nb::arg("feature_y") = specs["feature_y"]["output"],
                nb::arg("dataset") = split, nb::arg("sample_size") = size, nb::arg("sample_method") = method,
                nb::arg("smoother_order") = specs["smoother_order"]["output"],
                nb::arg("feature_color") = specs["feature_color"]["output"]);
            // Kept before the plotting steps: if plotting fails, the entry holds the new result
            // and not the one before it.
            self.attr("switch_dict")["explore2d"]["latest_result"] = result;
            object options = result.attr("options");
            options["style"]["overflow"] = "hidden";
            options["figsize"] = panel::figsize(self);
            panel::plot_fitted(self, options, "grid", M("mc"));
            // The sampling settings apply also while their controls are hidden: the chart says so.
            panel::note_sample(size, rows);
        });
        return nb::none();
    }, "Draw the chart of the current settings on the chosen data part; a chart drawn on a sample says so below.");

    b.method("_eda_panel", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        object tab = self.attr("switch_dict")["explore2d"];
        // A filled output_area marks the tab as built, so showing it again returns here without
        // drawing. connect_dataset empties it to force a new build.
        if (nb::len(object(tab["output_area"])) > 0) return nb::none();
        // The card holds the same output widget that _update_eda draws into, so later redraws
        // change its content and leave the card alone.
        tab["output_area"] = list_of({panel::card_row(self, M("v"), self.attr("explore2d_out"))});
        self.attr("_update_eda")();
        return nb::none();
    }, "Build the tab once and draw its first chart.");

    b.method("_hide_widgets", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        object specs = specs_of(self), ds = self.attr("ds");
        // Finds a setting widget by its place in the tree: first child of whole_panel, then child
        // number param_loc, then the position. The tree must exist by then, which is why
        // show_panel calls _hide_widgets after lay_out.
        auto widget = [&](long pos) {
            return self.attr("whole_panel").attr("children")[0].attr("children")[self.attr("param_loc")].attr("children")[pos];
        };
        // Stays false without data, which hides the controls and skips the lookups below.
        bool shown = false;
        if (!ds.attr("data").is_none()) {
            object names = ds.attr("all_feature_names"), types = ds.attr("all_feature_types");
            // Names and types run in parallel, so the index of a name gives its type. A name that
            // is absent makes index raise, so the settings must name features of the current
            // dataset before this runs.
            object x = types[names.attr("index")(specs["feature_x"]["output"])];
            if (kit::str_of(x) == "numerical") {
                object y = types[names.attr("index")(specs["feature_y"]["output"])];
                shown = kit::str_of(y) == "numerical";
            }
        }
        bool sampled = !specs["sample_method"]["output"].is_none();
        // Positions follow the order in which __init__ adds the settings: 0 and 1 are the
        // coordinates, 2 the colour, 3 the sampling method, 4 the proportion, 5 the smoother
        // order. A setting inserted there shifts them. With two numerical features and no sampling
        // method, 2, 3 and 5 are shown and 4 is hidden.
        for (long pos = 2; pos <= 5; ++pos) {
            // The proportion belongs to the choice "Random" of the sampling method.
            if (shown && (pos != 4 || sampled)) widget(pos).attr("show")();
            else widget(pos).attr("hide")();
        }
        return nb::none();
    }, "Show the colour, sampling and smoother controls for two numerical features only.");

    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        object self = nb::borrow(c.self());
        object change_type = panel::change_type_handler("Explore2DView", mod, self);
        // Makes a new row of widgets at each call: once for the first layout, then again for each
        // dataset change.
        auto custom = [self, change_type]() { return panel::register_and_types(self, g_mod, change_type); };
        panel::lay_out(self, g_mod, "EDA 2D Charts", custom());
        self.attr("_hide_widgets")();
        object connect_data = panel::redraw_handler("connect_data", "Explore2DView", mod, self);
        object connect_dataset = kit::function(
            {"connect_dataset", "Explore2DView.show_panel.<locals>.connect_dataset", mod, panel::event_params()},
            [self, custom, connect_data](Call& cc) -> object {
              panel::handled(self, [&] {
                // Loading comes first, because ds and the feature lists below are read from the
                // panel afterwards.
                panel::load_chosen_dataset(self, cc["data"]);
                object ds = self.attr("ds"), select = self.attr("data_select");
                nb::list row = custom();
                object specs = specs_of(self);
                // Positions 0 and -1 repeat the defaults of __init__, first against last feature.
                panel::offer_features(specs, "feature_x", ds, 0);
                panel::offer_features(specs, "feature_y", ds, -1);
                specs["feature_color"]["default"] = "None";
                specs["feature_color"]["info"] = with_none(ds.attr("all_feature_names"));
                panel::set_custom_widgets(self, row);
                // Runs after the defaults and choices have changed and before the widgets are
                // refreshed, so that both work on the new dataset's features.
                self.attr("sort_out_param")();
                self.attr("refresh_setting_widgets")("explore2d");
                // The new runner must be in place before initialize_panel, since a chart drawn
                // from there pairs it with the new feature names.
                nb::setattr(self, "eda_api", M("Explore2D")(ds));
                // The base keeps a built tab: empty it, so that the chart is drawn anew.
                self.attr("switch_dict")["explore2d"]["output_area"] = nb::list();
                self.attr("initialize_panel")();
                select.attr("on_event")("change", connect_data);
                // The new features may be of other types than the old ones, so the visibility is
                // worked out again on the refreshed widgets.
                self.attr("_hide_widgets")();
              });
                return nb::none();
            });
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        return self.attr("whole_panel");
    }, "Get whole EDA 2D visualization panel");

    b.finish();
}
