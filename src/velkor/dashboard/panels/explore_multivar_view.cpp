// The multivariate exploration panel: three tabs over one data part of the
// working dataset, the correlation heat map, a PCA projection (loadings and
// explained variance beside a 3-D scatter of three components) and a UMAP
// embedding (a 3-D scatter). The projections are kept while their settings,
// data part and dataset stay the same, so colour, coordinate and sampling
// changes only redraw. The UMAP module (and its library) is loaded when the
// UMAP tab first computes, and the embedding is not computed on the tab's
// first showing.
//
// The scatter samples a proportion of the projected rows (at least one). A
// dataset change rebuilds the tabs and offers the new dataset's features as
// colours.
#include <velkor/kit.h>

#include "handled.h"
#include "output_area.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace panel = velkor::panel;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;
using panel::bounds;
using panel::figsize;
using panel::list_of;
using panel::setting;
using panel::with_none;

namespace {

handle g_mod;  // this module, kept for the life of the process

// Resolves names at call time, so the module body must have set widgets, mc, copy and the others
// before a panel is created. ExploreUMAP is not among them; _update_umap imports it itself.
object M(const char* name) { return g_mod.attr(name); }


// The settings of the PCA ("PC") or UMAP ("C") tab.
nb::dict projection_specs(const char* prefix, handle names, bool neighbors) {
    std::string p = prefix;
    nb::list components;
    // Gives "PC1" to "PC5" or "C1" to "C5". component_index parses these names back, so the form,
    // prefix then one-based number, has to stay the same in both places.
    for (int i = 1; i <= 5; ++i) components.append(nb::str((p + std::to_string(i)).c_str()));
    object str = kit::builtin("str"), integer = kit::builtin("int");
    nb::dict specs;
    specs["feature_x"] = setting((p + "1").c_str(), str, components, "Coordinate-X");
    specs["feature_y"] = setting((p + "2").c_str(), str, components, "Coordinate-Y");
    specs["feature_z"] = setting((p + "3").c_str(), str, components, "Coordinate-Z");
    specs["feature_color"] = setting("None", str, with_none(names), "Color");
    panel::add_sampling_specs(specs);
    specs["n_components"] = setting("5", integer, bounds(nb::int_(1), 1, 20), "Num of Components");
    // Only UMAP has a neighbour count. reusable and _update_umap read this key, whereas the PCA
    // settings lack it, so lookups of it must stay behind the neighbors flag.
    if (neighbors) {
        nb::dict k = setting("10", integer, bounds(nb::int_(1), 1, 50), "Num of Neighbors");
        k["hide"] = true;
        specs["n_neighbors"] = k;
    }
    return specs;
}

// Builds one entry of switch_dict. The two functions are looked up on the instance, so they are
// bound methods that can be called without arguments, as connect_data does with update_func. An
// empty output_area means that the tab is not built yet, and latest_result stays None until an
// update has succeeded.
nb::dict tab(handle self, const char* name, const char* panel_func, const char* update_func, const char* icon) {
    nb::dict t;
    t["display_name"] = name;
    t["panel_func"] = self.attr(panel_func);
    t["update_func"] = self.attr(update_func);
    t["icon"] = icon;
    t["output_area"] = nb::list();
    t["latest_result"] = nb::none();
    return t;
}

// The zero-based component of a coordinate ("PC3" or "C3" give 2).
object component_index(handle coordinate, const char* prefix) {
    std::string s = kit::str_of(coordinate);
    size_t at = s.rfind(prefix);
    // Keeps the text after the last occurrence of the prefix. For "PC3" with "PC" the match is at
    // 0 and the prefix is 2 long, leaving "3", hence 2. Text without the prefix is parsed whole,
    // so "3" also gives 2; text that is not a number makes int raise.
    std::string digits = at == std::string::npos ? s : s.substr(at + std::char_traits<char>::length(prefix));
    return nb::int_(nb::cast<long>(kit::builtin("int")(nb::str(digits.c_str()))) - 1);
}

// Whether the kept projection of a tab can be reused: same settings, same
// data part, and computed on the panel's current dataset.
bool reusable(handle self, handle obj, handle params, handle split_kept, handle specs, bool neighbors) {
    // Nothing has been computed yet, so the first update of a tab always runs the projection.
    if (obj.is_none()) return false;
    // Compares identity, not content: a dataset loaded again as a new object forces a new
    // projection. This is also why connect_dataset need not clear the kept objects.
    if (!obj.attr("dataset").is(self.attr("ds"))) return false;
    if (!split_kept.equal(self.attr("data_select").attr("v_model"))) return false;
    // Compares with the values recorded after the last successful run. Colour, coordinates and
    // sampling are left out on purpose of the test, since they affect the scatter and not the
    // projection.
    if (!params["n_components"].equal(specs["n_components"]["output"])) return false;
    if (neighbors && !params["n_neighbors"].equal(specs["n_neighbors"]["output"])) return false;
    return true;
}

// The 3-D scatter of three components of a kept projection, drawn into
// `out`; its option dict, or None when drawing failed inside the area.
object draw_scatter(handle self, handle out, handle obj, handle result, handle specs, const char* prefix,
                    const char* method_name, bool half) {
    object options = nb::none();
    panel::in_output(out, [&] {
        M("clear_output")();
        object table = result.attr("table");
        // The sample is sized on the projected table, whose length is the number of rows the
        // scatter can draw from.
        auto [method, size] = panel::sampling(specs, nb::len(table));
        // The table goes in as a plain array without column names, so the three coordinates are
        // passed as zero-based column numbers.
        object scatter = obj.attr(method_name)(
            table.attr("to_numpy")(), component_index(specs["feature_x"]["output"], prefix),
            component_index(specs["feature_y"]["output"], prefix), component_index(specs["feature_z"]["output"], prefix),
            nb::arg("feature_color") = specs["feature_color"]["output"], nb::arg("sample_method") = method,
            nb::arg("sample_size") = size);
        object o = scatter.attr("options");
        o["figsize"] = figsize(self, half);
        M("mc").attr("plotvane_plot")(o);
        // Assigned as the last step, so an error raised earlier and shown in the output area
        // leaves None. The callers take None as the sign to keep their previous latest_result.
        options = o;
    });
    return options;
}

// A deep copy of a projection result for the register button: `options`
// replaced and the table cut to its first 15 rows.
object compact(handle result, handle options) {
    // The copy protects the kept result: pca_result and umap_result are used again for later
    // redraws and need their full tables. Cutting the original to 15 rows would make the next
    // scatter draw from those 15 alone.
    object copy = M("copy").attr("deepcopy")(result);
    nb::setattr(copy, "options", options);
    object table = copy.attr("table");
    // The same as iloc[:15] in Python: a table of 1000 rows keeps its first 15, and one of 8 rows
    // keeps all 8.
    nb::setattr(copy, "table", table.attr("iloc")[kit::builtin("slice")(nb::none(), 15)]);
    return copy;
}

}  // namespace

VELKOR_MODULE(explore_multivar_view, m) {
    // Set before anything else, since M() reads through it. The imports that follow are stored as
    // module attributes because the methods fetch them by name from there.
    g_mod = m;
    m.attr("v") = kit::import("ipyvuetify");
    m.attr("widgets") = kit::import("ipywidgets");
    m.attr("copy") = kit::import("copy");
    m.attr("clear_output") = kit::import_attr("IPython.display", "clear_output");
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    m.attr("mc") = kit::import("plotvane");
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    m.attr("BasePanel") = base;
    for (const char* name : {"register_btn_popup", "custom_widgets_container"})
        m.attr(name) = kit::import_attr("velkor.dashboard.panels.component", name);
    m.attr("ExplorePCA") = kit::import_attr("velkor.data.exploration.explore_pca", "ExplorePCA");
    std::string mod = kit::str_of(m.attr("__name__"));

    kit::ClassBuilder b(m, "ExploreMultivarView", {base}, "Panel for multivariate EDA");

    b.method("__init__", panel::init_params(),
             [cls = b.cls()](Call& c) -> object {
                 object self = panel::init_base(cls, c);
                 // Settings passed in by the caller are not rebuilt, so they may lack a tab or a
                 // colour entry; connect_dataset checks for both.
                 if (c["param_dict"].is_none()) {
                     object names = self.attr("experiment").attr("get_dataset_info")()["all_feature_names"];
                     nb::dict pd;
                     // The correlation tab has no settings but keeps an entry, so that param_dict
                     // has the same keys as switch_dict.
                     pd["corr"] = nb::dict();
                     pd["pca"] = projection_specs("PC", names, false);
                     pd["umap"] = projection_specs("C", names, true);
                     nb::setattr(self, "param_dict", pd);
                     self.attr("sort_out_param")();
                 }
                 nb::dict tabs;
                 tabs["corr"] = tab(self, "Correlation", "_corr_panel", "_update_corr", "mdi-grid");
                 tabs["pca"] = tab(self, "PCA", "_pca_panel", "_update_pca", "mdi-alpha-p-box-outline");
                 tabs["umap"] = tab(self, "UMAP", "_umap_panel", "_update_umap", "mdi-alpha-u-box-outline");
                 nb::setattr(self, "switch_dict", tabs);
                 // The output widgets live as long as the panel and are reused when a tab is
                 // rebuilt; just the cards around them are made anew.
                 for (const char* out : {"right_out", "left_out", "umap_out", "corr_out"})
                     nb::setattr(self, out, M("widgets").attr("Output")());
                 // 0 means that the UMAP tab has not been shown for the current dataset, 1 that it
                 // has. _umap_panel raises it and connect_dataset sets it back.
                 nb::setattr(self, "umap_sign", nb::int_(0));
                 // These record the settings of the last computed projection, apart from
                 // param_dict, which holds the current choices. reusable compares the two.
                 nb::dict umap_params, pca_params;
                 umap_params["n_components"] = nb::none();
                 umap_params["n_neighbors"] = nb::none();
                 pca_params["n_components"] = nb::none();
                 nb::setattr(self, "umap_params", umap_params);
                 nb::setattr(self, "pca_params", pca_params);
                 // The object, its result and its data part belong together with the recorded
                 // settings: an update replaces them as a group after a run, and None in the
                 // object means that there is no projection yet.
                 for (const char* field : {"pca_obj", "pca_result", "umap_obj", "umap_result", "pca_split", "umap_split"})
                     nb::setattr(self, field, nb::none());
                 return nb::none();
             });

    // ---- correlation ---------------------------------------------------------------------------
    b.method("_corr_panel", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        object entry = self.attr("switch_dict")["corr"];
        // A tab that is already built keeps its chart when shown again. Changes of the data part
        // reach it through connect_data instead.
        if (nb::len(object(entry["output_area"])) > 0) return nb::none();
        object whole = panel::card_row(self, M("v"), self.attr("corr_out"));
        self.attr("_update_corr")();
        // Filled after the update. The correlation is computed outside the output area, so if it
        // raises, the tab still counts as not built and its next showing tries again.
        entry["output_area"] = list_of({whole});
        return nb::none();
    }, "Build the correlation tab once and draw its heat map.");

    b.method("_pca_panel", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        object entry = self.attr("switch_dict")["pca"];
        if (nb::len(object(entry["output_area"])) > 0) return nb::none();
        object whole = M("v").attr("Row")(nb::arg("class_") = "mx-0", nb::arg("style_") = "width: 100%",
                                          nb::arg("children") = list_of({self.attr("display_card")(self.attr("left_out")),
                                                                         self.attr("display_card")(self.attr("right_out"))}));
        // As in the correlation tab, the update precedes the assignment, so a projection that
        // raises leaves the tab to be built at its next showing.
        self.attr("_update_pca")();
        entry["output_area"] = list_of({whole});
        return nb::none();
    }, "Build the PCA tab once: the loadings beside the scatter of three components.");

    b.method("_umap_panel", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        // The first showing finds 0, sets 1 and puts up the notice; from the second on the update
        // runs, even though the tab is already built. With unchanged settings reusable makes that
        // a mere redraw.
        if (nb::cast<long>(self.attr("umap_sign")) == 1) self.attr("_update_umap")();
        else {
            nb::setattr(self, "umap_sign", nb::int_(nb::cast<long>(self.attr("umap_sign")) + 1));
            // The embedding takes long to fit: the card says how to draw it.
            if (!self.attr("ds").attr("data").is_none()) {
                object notice = M("v").attr("Alert")(
                    nb::arg("type") = "info", nb::arg("text") = true, nb::arg("dense") = true, nb::arg("class_") = "ma-2",
                    nb::arg("children") = list_of({nb::str("UMAP is not computed on opening, as it can take a while: change "
                                                           "one of its settings above, or open this tab again, to draw it.")}));
                // The notice is written straight into the widget's outputs as one Jupyter
                // display_data record, which takes mime data and metadata. The assignment replaces
                // whatever the area held.
                nb::dict shown;
                shown["output_type"] = "display_data";
                shown["data"] = notice.attr("_repr_mimebundle_")();
                shown["metadata"] = nb::dict();
                nb::setattr(self.attr("umap_out"), "outputs", nb::make_tuple(shown));
            }
        }
        object entry = self.attr("switch_dict")["umap"];
        // Checked after the step above and not first, as in the other tabs, because the second
        // showing has to compute although the card exists.
        if (nb::len(object(entry["output_area"])) > 0) return nb::none();
        entry["output_area"] = list_of({panel::card_row(self, M("v"), self.attr("umap_out"))});
        return nb::none();
    }, "Build the UMAP tab once; the embedding is computed from its second showing on.");

    b.method("_update_corr", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        if (panel::without_data(self, {self.attr("corr_out")})) return nb::none();
        // Computed at each update, with no kept result to reuse. An error here goes to the caller
        // and leaves the drawn map and latest_result as they were.
        object result = self.attr("ds").attr("explore_correlation")(nb::arg("dataset") = self.attr("data_select").attr("v_model"));
        self.attr("switch_dict")["corr"]["latest_result"] = result;
        object options = result.attr("options");
        // The length of the colour bar depends on the grid's top offset and the panel's current
        // height, so it is worked out again at each draw.
        options["visualMap"]["itemHeight"] = M("mc").attr("plot").attr("utils").attr("get_itemheight")(
            nb::arg("top") = options["grid"]["top"], nb::arg("bottom") = "20%", nb::arg("height") = self.attr("flex_height")());
        options["figsize"] = figsize(self, false);
        panel::in_output(self.attr("corr_out"), [&] {
            M("clear_output")();
            M("mc").attr("plotvane_plot")(options);
        });
        return nb::none();
    }, "Compute and draw the correlation heat map of the chosen data part.");

    b.method("_update_pca", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        if (panel::without_data(self, {self.attr("left_out"), self.attr("right_out")})) return nb::none();
        object specs = self.attr("param_dict")["pca"];
        object split = self.attr("data_select").attr("v_model");
        // With the same component count, data part and dataset the kept projection is used, and a
        // change of colour or coordinate goes straight to drawing.
        if (!reusable(self, self.attr("pca_obj"), self.attr("pca_params"), self.attr("pca_split"), specs, false)) {
            object n = specs["n_components"]["output"];
            object obj = M("ExplorePCA")(self.attr("ds"));
            object result = obj.attr("run")(nb::arg("n_components") = n, nb::arg("dataset") = split);
            // Stored only once run has returned. If it raises, the old object, result, settings
            // and data part still match one another, and the next update compares against them.
            nb::setattr(self, "pca_obj", obj);
            nb::setattr(self, "pca_result", result);
            self.attr("pca_params")["n_components"] = n;
            nb::setattr(self, "pca_split", split);
        }
        object result = self.attr("pca_result");
        // The loadings chart comes with the projection's own result, while the scatter is made
        // separately from its table. Both are drawn at half width to stand side by side.
        object loading = result.attr("options");
        loading["visualMap"]["show"] = false;
        loading["figsize"] = figsize(self, true);
        panel::in_output(self.attr("left_out"), [&] {
            M("clear_output")();
            M("mc").attr("plotvane_plot")(loading);
        });
        object scatter = draw_scatter(self, self.attr("right_out"), self.attr("pca_obj"), result, specs, "PC",
                                      "visualize_pca_scatter", true);
        // The loadings may already be redrawn at this point, but latest_result is left alone, as
        // it needs both charts.
        if (scatter.is_none()) return nb::none();  // the scatter's card shows the error
        nb::dict options;
        options["loading"] = loading;
        options["scatter"] = scatter;
        // The PCA entry carries two charts under "loading" and "scatter", unlike the UMAP entry,
        // whose options are those of the scatter itself.
        self.attr("switch_dict")["pca"]["latest_result"] = compact(result, options);
        return nb::none();
    }, "Compute the PCA projection when its settings, data part or dataset changed, and draw both cards.");

    b.method("_update_umap", {arg("self")}, [](Call& c) -> object {
        object self = nb::borrow(c.self());
        if (panel::without_data(self, {self.attr("umap_out")})) return nb::none();
        // Imported here and not in the module body, so that the UMAP library is loaded on first
        // need. Later calls find the module in Python's import cache. The data check above comes
        // first, so a panel without data does not load it.
        object explore_umap = kit::import_attr("velkor.data.exploration.explore_umap", "ExploreUMAP");
        object specs = self.attr("param_dict")["umap"];
        object split = self.attr("data_select").attr("v_model");
        // The last argument adds the neighbour count to the comparison: going from 10 to 15
        // neighbours fits again, while a new colour does not.
        if (!reusable(self, self.attr("umap_obj"), self.attr("umap_params"), self.attr("umap_split"), specs, true)) {
            object n = specs["n_components"]["output"], k = specs["n_neighbors"]["output"];
            object obj = explore_umap(self.attr("ds"));
            object result = obj.attr("run")(nb::arg("n_components") = n, nb::arg("dataset") = split, nb::arg("n_neighbors") = k);
            nb::setattr(self, "umap_obj", obj);
            nb::setattr(self, "umap_result", result);
            // Both settings are recorded after the run, from the same values that were passed to
            // it, so the record describes the embedding that is kept.
            self.attr("umap_params")["n_components"] = n;
            self.attr("umap_params")["n_neighbors"] = k;
            nb::setattr(self, "umap_split", split);
        }
        object result = self.attr("umap_result");
        nb::setattr(self.attr("umap_out"), "outputs", nb::tuple());  // the notice of the first showing goes
        object scatter = draw_scatter(self, self.attr("umap_out"), self.attr("umap_obj"), result, specs, "C",
                                      "visualize_umap_scatter", false);
        if (scatter.is_none()) return nb::none();
        self.attr("switch_dict")["umap"]["latest_result"] = compact(result, scatter);
        return nb::none();
    }, "Compute the UMAP embedding when its settings, data part or dataset changed, and draw its scatter.");

    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        object self = nb::borrow(c.self());
        // Makes a new button at each call, as the navigator needs one now and connect_dataset
        // another for each dataset.
        auto register_btn = [self]() {
            return panel::register_button(self, M("register_btn_popup"));
        };
        object custom = M("custom_widgets_container")(list_of({register_btn()}));
        object nav = self.attr("navigator")(nb::arg("title") = "EDA Multivariate",
                                            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("data_select")}),
                                            nb::arg("tab_area") = true, nb::arg("custom_widgets") = list_of({custom}));
        self.attr("panel_template")(nav);
        // Done before the events are bound below, so building the panel cannot trigger these
        // handlers.
        self.attr("initialize_panel")();
        object switch_btn = kit::function(
            {"switch_btn", "ExploreMultivarView.show_panel.<locals>.switch_btn", mod, panel::event_params()},
            [self](Call& cc) -> object {
                panel::handled(self, [&] { self.attr("switch_tab_general")(cc["data"]); });
                return nb::none();
            });
        object connect_dataset = kit::function(
            {"connect_dataset", "ExploreMultivarView.show_panel.<locals>.connect_dataset", mod, panel::event_params()},
            [self, register_btn](Call& cc) -> object {
              panel::handled(self, [&] {
                // Must precede initialize_panel: a UMAP tab shown for the new dataset then gives
                // the notice again and does not start a long fit.
                nb::setattr(self, "umap_sign", nb::int_(0));
                // ds is read from the panel after this call, so that the colour choices come from
                // the new dataset.
                panel::load_chosen_dataset(self, cc["data"]);
                object ds = self.attr("ds");
                panel::set_custom_widgets(self, list_of({register_btn()}));
                // The colours are the new dataset's features.
                object names = ds.attr("data").is_none() ? object(list_of({nb::str(""), nb::str("")}))
                                                          : object(ds.attr("all_feature_names"));
                // The correlation tab has no colour setting and is left out. A settings dict
                // supplied by the caller may lack a tab or its colour entry, and such a tab is
                // skipped.
                for (const char* key : {"pca", "umap"}) {
                    object specs = self.attr("param_dict").attr("get")(key);
                    if (specs.is_none() || !specs.attr("__contains__")("feature_color").equal(nb::bool_(true))) continue;
                    // The colour goes back to "None", as the feature chosen before may not exist
                    // in the new dataset.
                    specs["feature_color"]["default"] = "None";
                    specs["feature_color"]["info"] = with_none(names);
                }
                // Called once both tabs have their new defaults and choices, and before
                // initialize_panel shows a tab that reads them.
                self.attr("sort_out_param")();
                // The base keeps built tabs: empty them, so that the current one is drawn anew.
                for (const char* key : {"corr", "pca", "umap"}) self.attr("switch_dict")[key]["output_area"] = nb::list();
                // The first showing does not draw an embedding, and without data it puts up no
                // notice either, so the old dataset's scatter would stay visible if it were not
                // cleared here.
                self.attr("umap_out").attr("clear_output")();
                self.attr("initialize_panel")();
              });
                return nb::none();
            });
        object connect_data = kit::function(
            {"connect_data", "ExploreMultivarView.show_panel.<locals>.connect_data", mod, panel::event_params()},
            [self](Call&) -> object {
                // A tab not built yet computes when it is first opened.
                panel::handled(self, [&] {
                    // If the correlation tab alone has been opened, it alone is updated. A PCA tab
                    // opened later reads the data part chosen by then. A UMAP tab counts as built
                    // from its first showing, so a change of data part computes its embedding even
                    // while the notice is still up.
                    for (const char* key : {"corr", "pca", "umap"}) {
                        object entry = self.attr("switch_dict")[key];
                        if (nb::len(object(entry["output_area"])) > 0) entry["update_func"]();
                    }
                });
                return nb::none();
            });
        // The events are bound last, when the panel is laid out and the three handlers exist. Each
        // handler owns a reference to the panel and so keeps it alive.
        self.attr("selected_item").attr("on_event")("change", switch_btn);
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        return self.attr("whole_panel");
    }, "Get whole EDA multivariate visualization panel");

    b.finish();
}
