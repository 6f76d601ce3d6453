// The weakness panel: the weak segments of a registered target model on one
// data split, optionally beside comparison models, listed in a table whose
// selected row is charted as the marginal view of its segment.
//
// A diagnosis that fails drops the tab's latest result, so the register
// button never stores a chart of an earlier run. A model or dataset that
// cannot be loaded is refused: the selectors name again the ones in use.
#include <velkor/kit.h>

#include "handled.h"
#include "selection.h"

#include <functional>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Each handle here is a bare nanobind handle, which owns no reference. Module setup fills them
// through kit::keep, so no helper or method that uses one may run before that setup has passed its
// line.
handle g_v, g_widgets, g_display, g_clear_output, g_mc, g_component, g_slicing, g_table_cls, g_regression,
    g_classification, g_weakref;

nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }
object str_of(handle v) { return kit::builtin("str")(v); }
std::string text_of(handle v) { return kit::str_of(str_of(v)); }

// Does by hand what a Python with statement does for an output widget: enter, run the body, then
// exit with the error's three parts or with three None values. What the body displays or clears
// therefore lands in `area` and not in the cell that happens to be running.
void run_in(handle area, const std::function<void()>& body) {
    area.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        // A true result from __exit__ means the widget has dealt with the error, as in Python. The
        // caller then carries on as if the body had finished, so a step that depends on the
        // drawing cannot rely on an exception to stop it.
        object swallowed = area.attr("__exit__")(e.type(), e.value(), e.traceback());
        if (truthy(swallowed)) return;
        throw;
    }
    area.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// The upper bound comes before the lower one: int_spec("Max Num of Bins", "5", 100, 1) gives the
// range 1 to 100, and leaving out the last argument starts the range at 0. The default stays text
// although the type is int.
object int_spec(const char* label, const char* dflt, long max, long min = 0) {
    nb::dict setting, info;
    setting["default"] = dflt;
    setting["type"] = kit::builtin("int");
    info["step"] = 1;
    info["min"] = min;
    info["max"] = max;
    setting["info"] = info;
    setting["label"] = label;
    return setting;
}

// The first choice doubles as the default, so the order of `choices` matters and the list must
// hold at least one entry. An empty one fails at the index.
object choice_spec(const char* label, object choices) {
    nb::dict setting;
    setting["default"] = choices[0];
    setting["type"] = kit::builtin("str");
    setting["info"] = choices;
    setting["label"] = label;
    return setting;
}

nb::list texts(std::initializer_list<const char*> xs) {
    nb::list l;
    for (const char* x : xs) l.append(nb::str(x));
    return l;
}

// The exact text "Classification" selects the classification metrics, and every other task type
// gets the regression ones. Calling list() hands out a fresh list, so a setting that changes its
// choices leaves the shared constant alone.
object metric_list(handle task_type) {
    return text_of(task_type) == "Classification" ? kit::builtin("list")(g_classification)
                                                  : kit::builtin("list")(g_regression);
}

// A loaded version is named "<registered name>-<version>".
void restore_name(handle model) {
    // Drops the last dash-separated part and joins the rest: "my-model-3" splits into three parts
    // and becomes "my-model", while "gbm" has no dash and stays. Run it once per loaded model,
    // since a second pass would turn "my-model" into "my".
    object parts = str_of(model.attr("name")).attr("split")("-");
    if (nb::len(parts) > 1) parts = parts[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    nb::setattr(model, "name", nb::str("-").attr("join")(parts));
}

// The version comes from related_models, so `name` must be one of its keys, and that mapping must
// already belong to the dataset in use. The model still carries its version in its name; callers
// pass it to restore_name before comparing it with selector entries.
object load(handle self, handle name) {
    object model = self.attr("model_zoo").attr("load_registered_model")(
        nb::arg("name") = name, nb::arg("version") = self.attr("related_models")[name]);
    return model;
}

// Cells of a table for the browser: numpy scalars as Python ones, a missing
// value as None.
object table_rows(handle frame) {
    // The cast to object has to come before the replacement: a float column cannot hold None and
    // would keep NaN in its place.
    object cells = frame.attr("astype")(kit::builtin("object"));
    cells = cells.attr("where")(frame.attr("notna")(), nb::none());
    return cells.attr("values").attr("tolist")();
}

}  // namespace

VELKOR_MODULE(weak_spot_view, m) {
    // These imports run while the module itself is being imported, so a package that is absent
    // fails the import here and not at the first click.
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_widgets = kit::keep(kit::import("ipywidgets"));
    g_display = kit::keep(kit::import_attr("IPython.display", "display"));
    g_clear_output = kit::keep(kit::import_attr("IPython.display", "clear_output"));
    g_mc = kit::keep(kit::import("plotvane"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    // Set as a module attribute before the class is built, because the ClassBuilder below reads
    // its base class from there.
    m.attr("BasePanel") = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    g_component = kit::keep(kit::import("velkor.dashboard.panels.component"));
    g_slicing = kit::keep(kit::import_attr("velkor.dashboard.utils.weakness_slicing", "WeaknessSlicing"));
    g_table_cls = kit::keep(kit::import_attr("velkor.dashboard.custom_widgets.table", "VelkorRowSelectableTable"));
    object constants = kit::import("velkor.utils.constants");
    g_regression = kit::keep(constants.attr("REGRESSION_METRICS"));
    g_classification = kit::keep(constants.attr("CLASSIFICATION_METRICS"));
    m.attr("WeaknessSlicing") = g_slicing;
    std::string modname = kit::str_of(m.attr("__name__"));
    // Builds the qualified name Python gives a nested function, for example
    // "WeakSpotView._update_diagnose.<locals>.show_related", so the callbacks made in C++ present
    // themselves like ones defined inside the method.
    auto qual = [](const char* method, const char* local) {
        return std::string("WeakSpotView.") + method + ".<locals>." + local;
    };

    kit::ClassBuilder b(m, "WeakSpotView", {m.attr("BasePanel")}, "Panel for testing model weakness");

    // Builds the selectors first, then the settings, then loads the target model, because each
    // step reads what the one before left on the panel: the dataset list picks the models, and the
    // model list picks the target. No diagnosis runs here; that waits for the tab to be drawn.
    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false).ann("bool"),
              arg("param_dict", nullptr).ann("Optional[dict]")},
             [cls = b.cls()](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 handle self = c.self();
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                        nb::arg("data_select_disable") = c["data_select_disable"],
                                                        nb::arg("overflow_y") = "visible",
                                                        nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 // The diagnosis starts on the test split, and "main" is left out of the choices.
                 nb::setattr(self, "data_select",
                             self.attr("get_data_select")(nb::arg("default") = "test",
                                                          nb::arg("exclude") = list_of({nb::str("main")})));
                 object datasets = self.attr("dataset_list");
                 object first = nb::len(datasets) ? object(datasets[0]) : object(nb::str(""));
                 self.attr("get_model_select")(nb::arg("relate_data") = first);
                 // A caller's own param_dict replaces these specs altogether, so it must bring a
                 // "diagnose" entry with the keys that _update_diagnose reads: weakness_type,
                 // slice_method, n_bins and metric.
                 if (c["param_dict"].is_none()) {
                     object metrics = metric_list(self.attr("experiment").attr("get_dataset_info")()["task_type"]);
                     nb::dict specs;
                     // The labels are more than display text: _update_diagnose lowers them and
                     // passes them on, so "Overfit" arrives as "overfit" and "Auto-XGB1" as
                     // "auto-xgb1". Renaming a label changes the argument that slicing_diagnose
                     // receives.
                     specs["weakness_type"] =
                         choice_spec("Weakness Type", texts({"Performance", "Overfit", "Reliability", "Robustness"}));
                     specs["slice_method"] = choice_spec("Slice Method", texts({"Uniform", "Quantile", "Auto-XGB1"}));
                     specs["n_bins"] = int_spec("Max Num of Bins", "5", 100, 1);  // a feature is cut into one bin at least
                     specs["metric"] = choice_spec("Metric", metrics);
                     specs["random_state"] = int_spec("Random State", "0", 10000);
                     nb::dict params;
                     params["diagnose"] = specs;
                     nb::setattr(self, "param_dict", params);
                     // The specs above hold no "output" value, yet _update_diagnose reads one from
                     // each setting it uses. This call therefore follows the assignment of
                     // param_dict, and connect_dataset repeats it after changing the metric.
                     self.attr("sort_out_param")();
                 }
                 object names = self.attr("model_list");
                 // The first model is the target, or None when the dataset has no model. None is
                 // the value that the later checks take as "nothing to diagnose".
                 object target = nb::len(names) ? object(names[0]) : object(nb::none());
                 nb::setattr(self, "target_model_select",
                             g_v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("required") = true,
                                                nb::arg("dense") = true, nb::arg("outlined") = true,
                                                nb::arg("hide_details") = true, nb::arg("label") = "Select Target Model",
                                                nb::arg("items") = kit::builtin("list")(names), nb::arg("v_model") = target,
                                                nb::arg("style_") = "max-width: 240px;"));
                 object compare = self.attr("model_select");
                 nb::setattr(compare, "label", nb::str("Select Comparison Models"));
                 nb::list others;
                 // The target is left out so that it cannot be compared with itself: with models
                 // a, b and c the target is a and the comparison list offers b and c.
                 for (handle name : names)
                     if (!name.equal(target)) others.append(name);
                 nb::setattr(compare, "items", others);
                 nb::setattr(compare, "v_models", nb::list());
                 // These fields exist even when no target can be loaded, so later code can test
                 // for None or an empty list and does not fail on an absent attribute.
                 nb::setattr(self, "compared_model", nb::list());
                 nb::setattr(self, "models", nb::list());
                 nb::setattr(self, "target_model", nb::none());
                 nb::setattr(self, "segmented_analysis", nb::none());
                 if (!target.is_none()) {
                     object model = load(self, target);
                     restore_name(model);
                     nb::setattr(self, "target_model", model);
                     nb::setattr(self, "segmented_analysis",
                                 g_slicing(nb::arg("dataset") = self.attr("ds"), nb::arg("model") = model));
                 }
                 nb::dict tab;
                 tab["panel_func"] = self.attr("_diagnose_panel");
                 tab["update_func"] = self.attr("_update_diagnose");
                 // An empty output_area marks the tab as not yet drawn. _diagnose_panel tests it
                 // to decide whether a diagnosis has to run, and _rerun empties it to ask for one.
                 tab["output_area"] = nb::list();
                 tab["display_name"] = "Weakness";
                 tab["latest_result"] = nb::none();
                 nb::dict tabs;
                 tabs["diagnose"] = tab;
                 nb::setattr(self, "switch_dict", tabs);
                 // Two separate outputs let a row click redraw the chart in the second one without
                 // touching the table in the first.
                 nb::setattr(self, "diagnose_out", g_widgets.attr("Output")());
                 nb::setattr(self, "diagnose_out2", g_widgets.attr("Output")());
                 nb::setattr(self, "data_grid", nb::none());
                 return nb::none();
             });

    // Draws the tab. The first call builds the two cards and diagnoses; later calls find the area
    // filled and just display the kept table again.
    b.method("_diagnose_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["diagnose"];
        if (!nb::len(object(entry["output_area"]))) {
            object row = g_v.attr("Row")(nb::arg("children") = list_of({self.attr("display_card")(self.attr("diagnose_out")),
                                                                        self.attr("display_card")(self.attr("diagnose_out2"))}));
            nb::list area = list_of({row});
            self.attr("_update_diagnose")();
            // Stored after the diagnosis has returned. If _update_diagnose throws, the area stays
            // empty and the next draw tries again.
            entry["output_area"] = area;
        }
        object grid = self.attr("data_grid");
        run_in(self.attr("diagnose_out"), [&] {
            g_clear_output();
            // Nothing diagnosed yet: the card says so.
            if (grid.is_none()) g_display(g_v.attr("Alert")(nb::arg("type") = "info", nb::arg("dense") = true, nb::arg("text") = true,
                                                            nb::arg("children") = list_of({nb::str("No diagnosis yet.")})));
            else g_display(grid);
        });
        return nb::none();
    });

    // Reads the current settings, lets the target's analysis slice the chosen split, and turns the
    // result into a new table widget. The widget's click callback charts the chosen segment, and
    // the same callback is called once directly for the first row.
    b.method("_update_diagnose", {arg("self")}, [modname, qual](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["diagnose"];
        object specs = self.attr("param_dict")["diagnose"];
        object split = self.attr("data_select").attr("v_model");
        std::string kind = text_of(specs["weakness_type"]["output"].attr("lower")());
        object out = self.attr("diagnose_out"), out2 = self.attr("diagnose_out2");
        // The selector's value can be something other than text, so its type is checked before it
        // is read as a string.
        if (PyUnicode_Check(split.ptr()) && kit::str_of(split) == "train" && kind == "overfit") {
            object alert = g_v.attr("Alert")(nb::arg("type") = "error", nb::arg("dense") = true,
                                             nb::arg("dismissible") = true,
                                             nb::arg("children") = list_of({nb::str("Overfit does not support data \"train\"")}));
            run_in(out, [&] {
                g_clear_output();
                g_display(alert);
            });
            run_in(out2, [] { g_clear_output(); });
            return nb::none();
        }
        // None here means that no target model is loaded; the constructor and connect_dataset
        // leave it that way when a dataset has no models.
        object analysis = self.attr("segmented_analysis");
        if (analysis.is_none()) {
            // No registered model of this dataset to diagnose: the card says that nothing is diagnosed yet.
            entry["latest_result"] = nb::none();
            nb::setattr(self, "data_grid", nb::none());
            run_in(out2, [] { g_clear_output(); });
            return nb::none();
        }
        try {
            // The outcome is not taken from a return value: it is read from the analysis object's
            // `result` below and again on each row click. The split is an argument of every run,
            // which is why changing it needs no new analysis object.
            analysis.attr("slicing_diagnose")(
                nb::arg("compared_models") = self.attr("compared_model"), nb::arg("dataset") = split,
                nb::arg("method") = specs["slice_method"]["output"].attr("lower")(), nb::arg("features") = nb::none(),
                nb::arg("bins") = specs["n_bins"]["output"],
                nb::arg("metric") = specs["weakness_type"]["output"].attr("lower")(),
                nb::arg("performance_metric") = specs["metric"]["output"]);
        } catch (nb::python_error&) {
            // The cards showed the earlier diagnosis: they say that there is none now.
            entry["latest_result"] = nb::none();
            nb::setattr(self, "data_grid", nb::none());
            run_in(out, [] { g_clear_output(); });
            run_in(out2, [] { g_clear_output(); });
            // The error still goes to the caller once the state and both cards are cleared. On a
            // first draw it also skips the line in _diagnose_panel that marks the tab as drawn.
            throw;
        }
        object table = analysis.attr("result").attr("table");
        // Rounding and cutting make a new frame, so the full table keeps its precision: 0.123456
        // is shown as 0.1235. The first ten rows keep their order, so row 3 of the widget is also
        // position 3 of the full table, which the click callback relies on.
        object shown = table.attr("round")(4).attr("iloc")[nb::slice(0, 10, 1)];
        nb::list headers;
        for (handle col : table.attr("columns")) headers.append(str_of(col));
        // The comparison and overfit tables have up to ten columns in a half-width card.
        object grid = g_table_cls(nb::arg("desserts") = table_rows(shown), nb::arg("headers") = headers,
                                  nb::arg("selected_idx") = 0, nb::arg("compact") = true);
        nb::setattr(self, "data_grid", grid);
        // The table widget is handed the callback and the panel holds the widget, so strong
        // references from the callback back to either would form a cycle. Weak ones let a replaced
        // table or a closed panel be freed.
        object self_ref = g_weakref(nb::borrow(self));
        object grid_ref = g_weakref(grid);
        object show_related = kit::function(
            {"show_related", qual("_update_diagnose", "show_related"), modname, {arg("data")}},
            [self_ref, grid_ref](Call& cc) -> object {
                object panel = self_ref();
                object grid = grid_ref();
                // A click can arrive after the panel is gone; there is then nothing left to draw
                // on.
                if (panel.is_none()) return nb::none();
                object pos = nb::borrow(cc["data"]);
                // Drawing one segment's chart is quick: the table stays in view meanwhile.
                velkor::panel::handled(panel, [&] {
                // The old chart is dropped before the new one is made, so a failure while plotting
                // leaves no result that belongs to another row.
                panel.attr("switch_dict")["diagnose"]["latest_result"] = nb::none();
                if (!grid.is_none()) nb::setattr(grid, "selected_idx", pos);
                object analysis = panel.attr("segmented_analysis");
                object table = analysis.attr("result").attr("table");
                // `pos` is a position, while the segment is identified by the row's index label.
                // The two can differ: if the first row carries label 7, position 0 must be plotted
                // as segment 7, hence iloc here and the row's name below.
                object row = table.attr("iloc")[pos];
                object w = panel.attr("flex_width")(nb::arg("cols") = 2);
                object h = panel.attr("flex_height")(nb::arg("cols") = 2);
                object figsize = nb::make_tuple(w, h);
                object entry = panel.attr("switch_dict")["diagnose"];
                object result;
                // Without comparison models the target is charted alone. With at least one, the
                // comparing plot is used, and the label is first turned into a plain Python int.
                if (!nb::len(object(panel.attr("compared_model"))))
                    result = analysis.attr("plot_marginal")(nb::arg("feature") = row["Feature"],
                                                            nb::arg("segment_id") = row.attr("name"),
                                                            nb::arg("figsize") = figsize);
                else
                    result = analysis.attr("plot_compare_marginal")(nb::arg("feature") = row["Feature"],
                                                                    nb::arg("segment_id") = kit::builtin("int")(row.attr("name")),
                                                                    nb::arg("figsize") = figsize);
                // Written to the tab's own entry, where the finished chart is kept for
                // registering, before it is drawn into the second card.
                entry["latest_result"] = result;
                run_in(panel.attr("diagnose_out2"), [&] {
                    g_clear_output();
                    g_mc.attr("plotvane_plot")(result.attr("options"));
                });
                }, false);
                return nb::none();
            });
        grid.attr("on_click")(show_related);
        run_in(out, [&] {
            g_clear_output();
            g_display(grid);
        });
        // Calling the callback with 0 matches the selected_idx of 0 given to the widget, so the
        // highlighted row and the chart agree from the start. A table without rows has no segment
        // to chart, so the result and the second card are emptied.
        if (nb::len(table)) show_related(0);
        else {
            entry["latest_result"] = nb::none();
            run_in(out2, [] { g_clear_output(); });
        }
        return nb::none();
    });

    // Creates the event handlers, lays out the navigator, draws the first diagnosis or the loading
    // errors, and then binds the handlers to the four selectors. It returns the widget to display.
    b.method("show_panel", {arg("self")}, [modname, qual](Call& c) -> object {
        object self = nb::borrow(c.self());
        object self_ref = g_weakref(self);
        // Wraps a handler body in the three-argument form that widget events use. The inner
        // function outlives this call, so it copies the body and the weak reference; it does
        // nothing once the panel is gone, and otherwise runs the body through `handled`.
        auto handler = [&](const char* name, std::function<void(object, Call&)> body) {
            return kit::function({name, qual("show_panel", name), modname, {arg("widget"), arg("event"), arg("data")}},
                                 [self_ref, body](Call& cc) -> object {
                                     object panel = self_ref();
                                     if (!panel.is_none()) velkor::panel::handled(panel, [&] { body(panel, cc); });
                                     return nb::none();
                                 });
        };
        object connect_model = handler("connect_model", [](object panel, Call& cc) {
            panel.attr("_connect_model")(cc["data"]);
        });
        object connect_dataset = handler("connect_dataset", [](object panel, Call& cc) {
            // The lookup can give None. No experiment data is loaded in that case, but the model
            // selector is still rebuilt for that name.
            object name = panel.attr("get_registered_data_name")(cc["data"]);
            // The comparison selector keeps its widget: the base builds a new one,
            // whose items and value are taken over.
            object compare = panel.attr("model_select");
            // The dataset and its models load first: when one cannot, the panel stays whole on the dataset and
            // models in use, settings included.
            velkor::panel::choose(panel, "dataset_select", {"target_model_select", "model_select"},
                                  {"ds", "model_list", "related_models", "model_select", "models", "target_model",
                                   "segmented_analysis", "compared_model"}, [&] {
                if (!name.is_none()) panel.attr("load_experiment_data")(nb::arg("name") = name);
                panel.attr("get_model_select")(nb::arg("relate_data") = name);
                object fresh = panel.attr("model_select");
                nb::setattr(compare, "items", fresh.attr("items"));
                // The old widget is the one shown in the navigator and bound to connect_model.
                // Leaving the fresh one in place would make the panel read a selector that the
                // user cannot see.
                nb::setattr(panel, "model_select", compare);
                object names = panel.attr("model_list");
                object target = panel.attr("target_model_select");
                // Emptied before the items change, so the old choice is at no point paired with
                // the new list. The assignment after it also counts as a change when both datasets
                // have a first model of the same name.
                nb::setattr(target, "v_model", nb::list());
                nb::setattr(target, "items", kit::builtin("list")(names));
                nb::setattr(target, "v_model", nb::len(names) ? object(names[0]) : object(nb::none()));
                // Up to two further models are preselected for comparison: from a, b, c and d the
                // target is a and the comparisons are b and c. With a single model the slice is
                // simply empty.
                object chosen = names[nb::slice(nb::int_(1), nb::int_(3), nb::none())];
                nb::setattr(compare, "v_models", kit::builtin("list")(chosen));
                if (!nb::len(names)) {
                    // No model of this dataset: nothing of the earlier dataset's models stays to diagnose.
                    nb::setattr(panel, "target_model", nb::none());
                    // Needed because _load_models skips the target when the selector names none,
                    // and would otherwise leave the earlier model and its analysis in place.
                    nb::setattr(panel, "segmented_analysis", nb::none());
                }
                panel.attr("_load_models")(compare.attr("v_models"));
            });
            // The new dataset can have another task type, so both the choices and the default
            // metric are replaced. This stands after the loading step, so a dataset that is
            // refused does not disturb the settings.
            object metrics = metric_list(panel.attr("ds").attr("task_type"));
            object setting = panel.attr("param_dict")["diagnose"]["metric"];
            setting["info"] = metrics;
            setting["default"] = metrics[0];
            panel.attr("sort_out_param")();
            panel.attr("refresh_setting_widgets")("diagnose");
            panel.attr("_show_models")();
        });
        // A new split needs no loading: the models and the analysis stay, and _update_diagnose
        // reads the selector's value when it runs.
        object connect_data = handler("connect_data", [](object panel, Call&) { panel.attr("_rerun")(); });
        object connet_target_model = handler("connet_target_model", [](object panel, Call& cc) {
            // The event carries the chosen model; the selector's value may not be synced from the page yet.
            object name = nb::borrow(cc["data"]);
            velkor::panel::choose_models(panel, "target_model_select", {"model_select"},
                                         {"target_model", "segmented_analysis", "compared_model"}, name, [&] {
                object model = load(panel, name);
                restore_name(model);
                nb::setattr(panel, "target_model", model);
                // The comparison works because restore_name has removed the version: "gbm-2" has
                // become "gbm" again, as it stands in model_list. Without that step the target
                // would appear among its own comparisons.
                nb::list others;
                for (handle n : panel.attr("model_list"))
                    if (!n.equal(model.attr("name"))) others.append(n);
                object compare = panel.attr("model_select");
                nb::setattr(compare, "items", others);
                // A new target starts without comparisons. The widget's selection and
                // compared_model are emptied together, so the next run matches what the selector
                // shows.
                nb::setattr(compare, "v_models", nb::list());
                nb::setattr(panel, "compared_model", nb::list());
                nb::setattr(panel, "segmented_analysis", g_slicing(nb::arg("dataset") = panel.attr("ds"), nb::arg("model") = model));
            });
            // Stands outside the loading step, so the diagnosis starts after the new target and
            // its analysis are both in place.
            panel.attr("_rerun")();
        });
        object button = g_component.attr("register_btn_popup")(nb::arg("experiment") = self.attr("experiment").attr("name"),
                                                               nb::arg("register_func") = self.attr("register_test_general"));
        object row = g_component.attr("custom_widgets_container")(list_of({button}));
        object nav = self.attr("navigator")(
            nb::arg("title") = "Model Weakness",
            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("data_select"),
                                              self.attr("target_model_select"), self.attr("model_select")}),
            nb::arg("custom_widgets") = list_of({row}));
        self.attr("panel_template")(nav);
        // Without a target model there is nothing to diagnose: the base's errors
        // take the tab's place.
        object errors = self.attr("get_loading_error")(
            nb::arg("model_selected") = list_of({nb::borrow(self.attr("target_model_select").attr("v_model"))}));
        // This path through the children is the place in the layout that holds the tab.
        // _show_models walks the same path, so a change to the layout has to be followed in both.
        if (nb::len(errors)) nb::setattr(self.attr("whole_panel").attr("children")[1].attr("children")[0], "children", errors);
        else self.attr("initialize_panel")();
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        self.attr("model_select").attr("on_event")("change", connect_model);
        self.attr("target_model_select").attr("on_event")("change", connet_target_model);
        return self.attr("whole_panel");
    });

    b.method("_rerun", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // The tab is drawn anew, so its diagnosis runs again; until it has, the
        // tab holds no result of the earlier split, models or dataset.
        self.attr("invalidate_results")();
        // This is what forces a new diagnosis: with the old area still stored, _diagnose_panel
        // would just show the kept table again.
        self.attr("switch_dict")["diagnose"]["output_area"] = nb::list();
        self.attr("initialize_panel")();
        return nb::none();
    }, "Run the tab again with the current split, models and settings.");

    // The target is loaded again along with the comparisons, because _load_models reads it from
    // its own selector. Drawing follows as a separate step once all the models are in place.
    b.method("_connect_model", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        // A model that cannot be loaded leaves the panel on the models in use.
        velkor::panel::choose_models(self, "model_select", {}, {"models", "target_model", "segmented_analysis", "compared_model"},
                                     c["data"], [&] { self.attr("_load_models")(c["data"]); });
        self.attr("_show_models")();
        return nb::none();
    }, "The comparison handler's body: load the chosen models and the target, and re-run the tab.");

    b.method("_load_models", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        nb::list models;
        // All comparison models are gathered in a local list first, so a load that fails midway
        // leaves the panel's `models` as it was.
        for (handle name : c["data"]) models.append(load(self, name));
        nb::setattr(self, "models", models);
        object name = self.attr("target_model_select").attr("v_model");
        // With no target chosen, target_model and segmented_analysis keep their values; a caller
        // that needs them gone must clear them beforehand, as connect_dataset does.
        if (!name.is_none()) {
            object model = load(self, name);
            restore_name(model);
            nb::setattr(self, "target_model", model);
            nb::setattr(self, "segmented_analysis", g_slicing(nb::arg("dataset") = self.attr("ds"), nb::arg("model") = model));
        }
        object target = self.attr("target_model");
        nb::list compared;
        for (handle model : models) {
            restore_name(model);
            // A comparison that names the target is skipped: with target "gbm" and chosen models
            // "gbm" and "glm", compared_model holds just glm, while `models` keeps both. The names
            // must already be restored on both sides for this test to match.
            if (!target.is_none() && model.attr("name").equal(target.attr("name"))) continue;
            compared.append(model);
        }
        nb::setattr(self, "compared_model", compared);
        return nb::none();
    }, "Load the comparison models `data` and the target model the selector names.");

    b.method("_show_models", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object name = self.attr("target_model_select").attr("v_model");
        object errors = self.attr("get_loading_error")(nb::arg("model_selected") = list_of({nb::borrow(name)}));
        object place = self.attr("whole_panel").attr("children")[1].attr("children")[0];
        if (!nb::len(errors)) {
            // Clears an error left by an earlier selection before the tab is drawn again in the
            // same place.
            nb::setattr(place, "children", nb::list());
            self.attr("_rerun")();
        } else {
            nb::setattr(place, "children", errors);
            // Nothing to diagnose: no segments of the earlier models stay in view or to register.
            self.attr("invalidate_results")();
            // With the area emptied, the next draw of the tab diagnoses afresh and does not bring
            // back the table of the earlier models.
            self.attr("switch_dict")["diagnose"]["output_area"] = nb::list();
        }
        return nb::none();
    }, "Re-run the tab for the loaded models, or say that no target model is selected.");

    b.finish();
}
