// The model test panel: the performance, reliability, robustness and
// resilience tests of the test suite on one registered model of the chosen
// dataset and data part. The three tabs of the last three draw, beside the
// test's own chart, the distribution shift between the samples the test
// singled out and the rest (a bar per feature, linked to the density chart of
// the clicked feature); the register button stores the current tab's latest
// result with the feature clicked in its linked chart.
//
// A test that fails writes its error in the navigator's message area and
// leaves the tab without a result, so that nothing stale can be registered.
// A model or dataset that cannot be loaded is refused: the panel says why,
// its selectors name again the model and dataset in use, and the tabs keep
// their results, which Register stores.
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

// Kept for the life of the process (never released after shutdown).
handle g_v, g_widgets, g_decimal, g_clear_output, g_time, g_np, g_deepcopy, g_mc, g_distrib_shift, g_simple_table,
    g_reg_metrics, g_cls_metrics, g_suite, g_weakref, g_get_resource;

// guarded() raises this when the panel has no `ts` attribute, the state load_model leaves behind
// when no model is chosen, so the user reads it in the message area in place of an attribute
// error.
const char* kNoModel = "No registered model of this dataset is selected: register a model in the model zoo panel first.";
const char* kTabs[] = {"performance", "reliability", "robustness", "resilience"};

nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

nb::list texts(std::initializer_list<const char*> xs) {
    nb::list l;
    for (const char* x : xs) l.append(nb::str(x));
    return l;
}

// The length is passed along with the pointer, so the Python string takes exactly the bytes of `s`
// and does not stop at an embedded zero byte.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

// Only a Python string equal to "Classification" counts, case included. A None or any other task
// type falls through to false, and metrics_for then picks the regression metrics.
bool is_classification(handle task) { return PyUnicode_Check(task.ptr()) && kit::str_of(task) == "Classification"; }

object metrics_for(handle task) { return nb::borrow(is_classification(task) ? g_cls_metrics : g_reg_metrics); }

object builtin_type(const char* name) { return kit::builtin(name); }

// One entry of the settings: the default, the Python type the value should have, the allowed
// choices or number range, and the label. No "output" key is written here, yet setting() reads
// exactly that key, so the entry has to go through sort_out_param before a tab update can use it.
nb::dict control(object def, const char* type, object info, const char* label) {
    nb::dict setting;
    setting["default"] = def;
    setting["type"] = builtin_type(type);
    setting["info"] = info;
    setting["label"] = label;
    return setting;
}

// The range of a number setting, in the place where a choice setting has its list of options. The
// bounds are whole numbers, while the step may be a float: step 0.1 from 0 to 1 for a ratio.
nb::dict number_info(object step, long lo, long hi) {
    nb::dict info;
    info["step"] = step;
    info["min"] = nb::int_(lo);
    info["max"] = nb::int_(hi);
    return info;
}

// The choices of a feature selector with one extra choice in front, such as the target column or
// "All Features". When `names` is None the list holds that extra choice alone, so the default is
// still among the choices.
nb::list prefixed(object first, handle names) {
    nb::list l;
    l.append(first);
    if (!names.is_none())
        for (handle n : names) l.append(n);
    return l;
}

// The settings of the four tabs for a dataset of task `task`.
nb::dict build_settings(handle task, handle features, handle target) {
    // The first metric of the list becomes the default on three tabs, so the list for a task must
    // not be empty. The handler connect_dataset repeats the dataset-dependent part of this
    // function on an existing dictionary: a new setting that depends on the task, the target or
    // the features needs a line there too.
    object metrics = metrics_for(task);
    object first_metric = metrics[0];
    object one_tenth = nb::float_(0.1);
    nb::dict performance, reliability, robustness, resilience;
    // The outer keys match the tab keys of switch_dict and the inner keys are the names passed to
    // setting(); renaming one here breaks the lookup in the tab's update method.
    performance["metric"] = control(first_metric, "str", metrics, "Metric");
    performance["residual_feature"] = control(nb::borrow(target), "str", prefixed(nb::borrow(target), features), "X-Axis:");
    nb::dict coverage = control(nb::str("0.9"), "float", number_info(one_tenth, 0, 1), "Expected Coverage");
    // The expected coverage can be edited for regression only; for classification the entry keeps
    // its default of 0.9 and is marked disabled.
    coverage["disabled"] = nb::bool_(is_classification(task));
    reliability["alpha"] = coverage;
    reliability["threshold"] = control(nb::str("0.1"), "float", number_info(one_tenth, 0, 1), "Worst Ratio");
    robustness["perturb_features"] =
        control(nb::str("All Features"), "str", prefixed(nb::str("All Features"), features), "Perturb Features");
    robustness["perturb_method"] = control(nb::str("quantile"), "str", texts({"normal", "quantile"}), "Perturb Method");
    robustness["noise_levels"] = control(nb::str("0.1"), "float", number_info(one_tenth, 0, 10), "Noise Level");
    robustness["threshold"] = control(nb::str("0.1"), "float", number_info(one_tenth, 0, 1), "Worst Ratio");
    robustness["metric"] = control(first_metric, "str", metrics, "Metric");
    robustness["random_state"] = control(nb::str("0"), "int", number_info(nb::int_(1), 0, 10000), "Random State");
    resilience["method"] = control(nb::str("worst-sample"), "str",
                                   texts({"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}), "Method");
    nb::list ratios;
    // Rounding removes the binary residue before the number becomes text: 3 * 0.1 is
    // 0.30000000000000004, which would be offered as that long string, while the rounded value
    // gives "0.3". It also matters for the lookup in _update_resilience, where the chosen text is
    // turned back into a float and used as a key.
    for (int i = 1; i <= 9; ++i) ratios.append(kit::builtin("str")(g_np.attr("round")(nb::float_(i * 0.1), 1)));
    resilience["alpha"] = control(nb::str("0.1"), "str", ratios, "Worst Ratio");
    resilience["metric"] = control(first_metric, "str", metrics, "Metric");
    nb::dict all;
    all["performance"] = performance;
    all["reliability"] = reliability;
    all["robustness"] = robustness;
    all["resilience"] = resilience;
    return all;
}

// A loaded registered model is named "<registered name>-<version>": give it
// its registered name back (a name without a version stays as it is).
void restore_name(handle model) {
    // The cut is made at the last dash, so dashes inside the registered name survive:
    // "wine-forest-3" becomes "wine-forest".
    std::string name = kit::str_of(model.attr("name"));
    size_t dash = name.rfind('-');
    if (dash == std::string::npos) return;
    nb::setattr(model, "name", text(name.substr(0, dash)));
}

// Load the chosen registered model and build the panel's own suite on it;
// with no model chosen the panel holds neither.
void load_model(handle self, handle chosen) {
    if (chosen.is_none()) {
        // The attributes are removed, not set to None, because guarded() tests for the presence of
        // `ts`. The hasattr check is needed since the panel may never have had a model, and
        // deleting a missing attribute raises an error.
        for (const char* name : {"target_model", "ts"})
            if (nb::hasattr(self, name)) nb::delattr(self, name);
        return;
    }
    // `related_models` maps a model name to its version and has to belong to the current dataset,
    // so get_model_select must have run for that dataset before this. A failure in the lookup or
    // in loading happens before `target_model` and `ts` are assigned.
    object version = self.attr("related_models")[chosen];
    object model = self.attr("model_zoo").attr("load_registered_model")(nb::arg("name") = chosen,
                                                                      nb::arg("version") = version);
    restore_name(model);
    nb::setattr(self, "target_model", model);
    // The suite is tied to the dataset held in `ds` at this moment. Changing `ds` later does not
    // move it to the new data, which is why connect_dataset loads the dataset first and calls
    // load_model afterwards.
    nb::setattr(self, "ts", g_suite(self.attr("ds"), nb::arg("model") = model));
}

// The value in force for a setting. It may still be text, since several defaults are strings such
// as "0.1"; the callers that calculate with it convert it through decimal_of or to_float.
object setting(handle self, const char* tab, const char* name) { return self.attr("param_dict")[tab][name]["output"]; }

// Run `body` with `area` as the current output. In a notebook the area
// shows an error of the body and swallows it (`true` then tells the caller
// that the body did not finish); elsewhere the error propagates.
bool run_in(handle area, const std::function<void()>& body) {
    // Entered outside the try block, so a failure to enter is passed on without a matching
    // `__exit__` call.
    area.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        // This follows the Python `with` statement: `__exit__` receives the exception and a true
        // return value means that it has been dealt with. With any other answer the original
        // exception is thrown again, and guarded() turns it into a message.
        object swallowed = area.attr("__exit__")(e.type(), e.value(), e.traceback());
        if (truthy(swallowed)) return true;
        throw;
    }
    area.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return false;
}

std::string message_of(nb::python_error& e) {
    std::string why = kit::str_of(kit::builtin("str")(e.value()));
    // An exception raised without arguments has an empty text, which would leave a blank message;
    // its class name is used instead, so a bare `AssertionError()` reads "AssertionError".
    if (why.empty()) why = kit::str_of(e.type().attr("__name__"));
    return why;
}

// One run of a tab's update: a failure drops the tab's latest result and is
// written in the panel's message area.
object guarded(handle self, const char* tab, const std::function<void()>& body) {
    // The message of an earlier run is cleared first, so whatever is shown after this run belongs
    // to it.
    nb::setattr(self.attr("message_area"), "children", nb::list());
    try {
        // Raised inside the try block on purpose of sharing one path: a missing model clears the
        // latest result and shows its message just as a failing test does.
        if (!nb::hasattr(self, "ts")) kit::raise(PyExc_RuntimeError, kNoModel);
        body();
    } catch (nb::python_error& e) {
        std::string why = message_of(e);
        // Cleared before the message is shown, so the earlier result is already gone if showing
        // the message fails in turn.
        self.attr("switch_dict")[tab]["latest_result"] = nb::none();
        self.attr("show_message")(text(why), true);
    }
    return nb::none();
}

nb::dict figsize_map(object height, object width) {
    nb::dict size;
    size["height"] = height;
    size["width"] = width;
    return size;
}

// The steps shared by the reliability, robustness and resilience tabs once
// the test has run: size its chart, compare the two samples named by
// `data_info()` feature by feature, draw the distances, the linked density
// area and the test's chart, and keep the latest result.
void draw_shift(handle self, const std::string& tab, object result, const std::function<object()>& data_info) {
    // Asked for again at each use instead of being stored once; the charts made below share the
    // height of a layout with two columns and two rows.
    auto height = [&] { return self.attr("flex_height")(nb::arg("cols") = 2, nb::arg("rows") = 2); };
    // This is the result's own options object, not a copy, so the figure size written next is also
    // part of what the deep copy further down and the "summary" entry contain.
    object options = result.attr("options");
    options["figsize"] = figsize_map(height(), self.attr("flex_width")());
    object view = g_distrib_shift(self.attr("ts"));
    // Kept on the panel because register_test later looks up the density chart of the clicked
    // feature in this view. It has to come from the same run as the event id stored below.
    nb::setattr(self, (tab + "_dist_shift").c_str(), view);
    object half = self.attr("flex_width")(nb::arg("cols") = 2);
    // A width given as text is passed on unchanged, while a number is divided by 100 for the chart
    // calls that take a pair: 450 becomes 4.5. The figsize_map calls use the undivided values.
    object fig_width = PyUnicode_Check(half.ptr()) ? half : object(nb::float_(nb::cast<double>(kit::builtin("float")(half)) / 100.0));
    auto pair = [&] {
        return nb::make_tuple(fig_width, nb::float_(nb::cast<double>(kit::builtin("float")(height())) / 100.0));
    };
    // The current time makes a new id for each draw, so the distance chart links to the density
    // area drawn in the same run and not to one left from an earlier run. The same id goes into
    // the distance chart, the empty figure and the first density chart; the link depends on all of
    // them agreeing.
    object chart_id = nb::str("distrib_shift") + kit::builtin("str")(g_time.attr("time")());
    nb::dict info;
    info["figsize"] = pair();
    info["link_id"] = chart_id;
    // `data_info()` is called only here, after the test has returned. If it raises, for example
    // because a ratio is not among the results, nothing has been drawn yet and guarded() reports
    // the error.
    object psi = view.attr("distrib_shift")(nb::arg("data_info") = data_info(), nb::arg("distance_metric") = "PSI",
                                            nb::arg("link_id") = chart_id, nb::arg("additional_info") = info,
                                            nb::arg("figsize") = pair());
    object options2 = psi.attr("options");
    // The id under which the chart's click state is kept. register_test uses it to find out which
    // feature was selected; until the first draw the attribute is None.
    nb::setattr(self, (tab + "_event_id").c_str(), options2["event"]["event_id"]);
    run_in(self.attr((tab + "_output").c_str()), [&] {
        g_clear_output();
        options2["style"]["overflow"] = "hidden";
        g_mc.attr("plotvane_plot")(options2);
    });
    // Before any click the density area shows the first feature of the distance result, so that
    // list must have at least one entry. The object is the view's own entry, and the size, link
    // and style set below change it in place.
    object tmp_option = view.attr("options_all")["density"][psi.attr("value")["features"][0]];
    run_in(self.attr((tab + "_output2").c_str()), [&] {
        g_clear_output();
        // The figure carrying the shared id is shown before the density chart is plotted, because
        // the chart refers to that id through its `link_id`.
        g_mc.attr("Figure")(nb::arg("chart_id") = chart_id, nb::arg("figsize") = pair()).attr("show")();
        tmp_option["figsize"] = figsize_map(height(), self.attr("flex_width")(nb::arg("cols") = 2));
        tmp_option["link_id"] = chart_id;
        tmp_option["style"]["overflow"] = "hidden";
        g_mc.attr("plotvane_plot")(tmp_option);
    });
    // The return value of run_in is not used for these three areas: when an area swallows a
    // drawing error, that area shows it and the steps below still run.
    run_in(self.attr((tab + "_output3").c_str()), [&] {
        g_clear_output();
        g_mc.attr("plotvane_plot")(options);
    });
    nb::dict new_options;
    new_options["summary"] = options;
    new_options["distance"] = options2;
    new_options["distrib_shift"] = tmp_option;
    // The copy lets its options be replaced by the three-part dictionary while `result` keeps its
    // single chart. The three entries themselves are shared with the charts just drawn;
    // register_test makes its own deep copy before it changes one of them.
    object new_result = g_deepcopy(result);
    nb::setattr(new_result, "options", new_options);
    self.attr("switch_dict")[tab.c_str()]["latest_result"] = new_result;
}

// A number setting read exactly from its decimal text.
object decimal_of(handle value) { return g_decimal(kit::builtin("str")(value)); }

object to_float(handle value) { return kit::builtin("float")(value); }

// Rows of a frame as lists for a table widget; a missing value is an empty cell.
object table_rows(handle frame) {
    // The conversion to object columns has to come first. In a float column a None would be turned
    // back into NaN, and the cell would not be empty.
    object cells = frame.attr("astype")(kit::builtin("object"));
    cells = cells.attr("where")(frame.attr("notna")(), nb::none());
    return cells.attr("values").attr("tolist")();
}

}  // namespace

VELKOR_MODULE(tests_view, m) {
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_widgets = kit::keep(kit::import("ipywidgets"));
    g_decimal = kit::keep(kit::import_attr("decimal", "Decimal"));
    g_clear_output = kit::keep(kit::import_attr("IPython.display", "clear_output"));
    g_time = kit::keep(kit::import("time"));
    g_np = kit::keep(kit::import("numpy"));
    object copy_module = kit::import("copy");
    g_deepcopy = kit::keep(copy_module.attr("deepcopy"));
    g_mc = kit::keep(kit::import("plotvane"));
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    object component = kit::import("velkor.dashboard.panels.component");
    g_distrib_shift = kit::keep(kit::import_attr("velkor.dashboard.utils.distrib_shift", "DistribShift"));
    g_simple_table = kit::keep(kit::import_attr("velkor.dashboard.custom_widgets", "VelkorSimpleTable"));
    g_reg_metrics = kit::keep(kit::import_attr("velkor.utils.constants", "REGRESSION_METRICS"));
    g_cls_metrics = kit::keep(kit::import_attr("velkor.utils.constants", "CLASSIFICATION_METRICS"));
    g_suite = kit::keep(kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    g_get_resource = kit::keep(kit::import_attr("plotvane.render.local_server.utils", "get_resource"));

    // The imported names are also published as module attributes. show_panel looks up
    // register_btn_popup and custom_widgets_container through the module each time it runs, so
    // replacing those two attributes takes effect, while the `g_` handles used elsewhere stay as
    // they were at import.
    m.attr("v") = nb::borrow(g_v);
    m.attr("widgets") = nb::borrow(g_widgets);
    m.attr("Decimal") = nb::borrow(g_decimal);
    m.attr("clear_output") = nb::borrow(g_clear_output);
    m.attr("time") = nb::borrow(g_time);
    m.attr("np") = nb::borrow(g_np);
    m.attr("copy") = copy_module;
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    m.attr("mc") = nb::borrow(g_mc);
    m.attr("BasePanel") = base;
    m.attr("register_btn_popup") = component.attr("register_btn_popup");
    m.attr("custom_widgets_container") = component.attr("custom_widgets_container");
    m.attr("DistribShift") = nb::borrow(g_distrib_shift);
    m.attr("VelkorSimpleTable") = nb::borrow(g_simple_table);
    m.attr("REGRESSION_METRICS") = nb::borrow(g_reg_metrics);
    m.attr("CLASSIFICATION_METRICS") = nb::borrow(g_cls_metrics);
    m.attr("VazuZovod") = nb::borrow(g_suite);
    std::string mod = kit::str_of(m.attr("__name__"));

    kit::ClassBuilder b(m, "ModelTestsView", {base}, R"doc(Panel for testing model
    )doc");

    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false).ann("bool"),
              arg("param_dict", nullptr).ann("Optional[dict]")},
             [cls = b.cls()](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 handle self = c.self();
                 // `super` starts from the class captured in `cls`, not from the type of `self`;
                 // with the latter, a subclass would find this same constructor again and recurse
                 // without end.
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                        nb::arg("data_select_disable") = c["data_select_disable"],
                                                        nb::arg("param_dict") = c["param_dict"],
                                                        nb::arg("overflow_y") = "visible");
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 nb::setattr(self, "data_select", self.attr("get_data_select")(nb::arg("default") = "test"));
                 object datasets = self.attr("dataset_list");
                 // With no dataset registered, "-" stands in as the name to relate to, so the
                 // model selector can still be built.
                 object related = nb::len(datasets) ? object(datasets[0]) : object(nb::str("-"));
                 // This has to run before `model_list` is read and before load_model, which takes
                 // the model's version from `related_models`.
                 self.attr("get_model_select")(nb::arg("relate_data") = related);
                 object models = self.attr("model_list");
                 // None when the dataset has no registered model. The selector then starts empty,
                 // load_model is skipped, and the tabs show the message of kNoModel when their
                 // test is asked for.
                 object chosen = nb::len(models) ? object(models[0]) : object(nb::none());
                 object select = g_v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("required") = true,
                                                    nb::arg("dense") = true, nb::arg("outlined") = true,
                                                    nb::arg("v_model") = chosen, nb::arg("hide_details") = true,
                                                    nb::arg("label") = "Select Model", nb::arg("items") = models,
                                                    nb::arg("style_") = "max-width: 240px;");
                 nb::setattr(self, "target_model_select", select);
                 if (!chosen.is_none()) load_model(self, chosen);
                 // Settings passed in by the caller are used as they come; only when there are
                 // none does the constructor build them from the experiment's dataset and sort
                 // them out.
                 if (c["param_dict"].is_none()) {
                     object info = c["experiment"].attr("get_dataset_info")();
                     nb::setattr(self, "param_dict",
                                 build_settings(info["task_type"], info["feature_names"], info["target_name"]));
                     self.attr("sort_out_param")();
                 }
                 nb::dict tabs;
                 struct Tab {
                     const char *key, *name, *panel, *update, *icon;
                 };
                 for (const Tab& t : {Tab{"performance", "Performance", "_performance_panel", "_update_performance", "mdi-chart-bar"},
                                      Tab{"reliability", "Reliability", "_reliability_panel", "_update_reliability",
                                          "mdi-sticker-check-outline"},
                                      Tab{"robustness", "Robustness", "_robustness_panel", "_update_robustness",
                                          "mdi-clipboard-list-outline"},
                                      Tab{"resilience", "Resilience", "_resilience_panel", "_update_resilience",
                                          "mdi-file-search-outline"}}) {
                     // One entry per tab, and its key does more than index the dictionary: it is
                     // also the key in param_dict and the prefix of the attribute names, as in
                     // "robustness" and `robustness_output2`.
                     nb::dict entry;
                     entry["display_name"] = t.name;
                     // The methods are looked up by name on `self`, so an override in a subclass
                     // is the one that gets stored.
                     entry["panel_func"] = self.attr(t.panel);
                     entry["update_func"] = self.attr(t.update);
                     entry["icon"] = t.icon;
                     // An empty list marks a tab that has not been laid out. The panel methods
                     // test its length to decide whether to build the layout and run the test.
                     entry["output_area"] = nb::list();
                     entry["latest_result"] = nb::none();
                     tabs[t.key] = entry;
                 }
                 nb::setattr(self, "switch_dict", tabs);
                 // These names are put together again from the tab key in draw_shift and in the
                 // layouts: `_output` takes the distance chart, `_output2` the linked density area
                 // and `_output3` the chart of the test. The performance tab has no shift charts
                 // and needs a single area.
                 for (const char* name : {"performance_output", "reliability_output", "reliability_output2",
                                          "reliability_output3", "robustness_output", "robustness_output2",
                                          "robustness_output3", "resilience_output", "resilience_output2",
                                          "resilience_output3"})
                     nb::setattr(self, name, g_widgets.attr("Output")());
                 nb::setattr(self, "performance_table",
                             g_simple_table(nb::arg("style_") = "width: 100%; align-items: center; display: grid;",
                                            nb::arg("headers") = nb::list(), nb::arg("desserts") = nb::list()));
                 // None means that the tab has not drawn a distance chart yet; register_test then
                 // leaves its result as it is.
                 nb::setattr(self, "reliability_event_id", nb::none());
                 nb::setattr(self, "resilience_event_id", nb::none());
                 nb::setattr(self, "robustness_event_id", nb::none());
                 return nb::none();
             });

    // ---- tab layouts ----------------------------------------------------------------------
    b.method("_performance_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["performance"];
        // The tab is already laid out, so showing it again neither builds the cards nor repeats
        // the test. A new run needs an update call or an emptied `output_area`.
        if (nb::len(object(entry["output_area"])) != 0) return nb::none();
        object first = self.attr("display_card")(self.attr("performance_table"), nb::arg("lg") = 12,
                                                 nb::arg("padding_y") = false);
        object second = self.attr("display_card")(self.attr("performance_output"), nb::arg("lg") = 12,
                                                  nb::arg("padding_x") = true, nb::arg("padding_y") = false);
        nb::list whole = list_of({g_v.attr("Row")(nb::arg("children") = list_of({first, second}))});
        self.attr("_update_performance")();
        // Stored last: if the update lets an exception out, the area stays empty and the next
        // visit to the tab tries again.
        entry["output_area"] = whole;
        return nb::none();
    }, "Lay the performance tab out once (the accuracy table above the residual chart) and run its test.");

    struct Shift {
        const char *key, *panel, *update;
    };
    for (const Shift& t : {Shift{"reliability", "_reliability_panel", "_update_reliability"},
                           Shift{"robustness", "_robustness_panel", "_update_robustness"},
                           Shift{"resilience", "_resilience_panel", "_update_resilience"}}) {
        // The method made here runs long after the loop has ended, so it captures its own copies
        // of the key and the update name.
        std::string key = t.key, update = t.update;
        b.method(t.panel, {arg("self")}, [key, update](Call& c) -> object {
            handle self = c.self();
            object entry = self.attr("switch_dict")[key.c_str()];
            if (nb::len(object(entry["output_area"])) != 0) return nb::none();
            object first = self.attr("display_card")(self.attr((key + "_output").c_str()), nb::arg("padding_y") = false);
            object second = self.attr("display_card")(self.attr((key + "_output2").c_str()), nb::arg("padding_y") = false);
            object third = self.attr("display_card")(self.attr((key + "_output3").c_str()), nb::arg("lg") = 12,
                                                     nb::arg("padding_x") = true, nb::arg("padding_y") = false);
            nb::list whole = list_of({g_v.attr("Row")(nb::arg("children") = list_of({first, second, third}))});
            // The update draws into the output widgets that already sit in the three cards, so the
            // layout can be stored afterwards without being rebuilt.
            self.attr(update.c_str())();
            entry["output_area"] = whole;
            return nb::none();
        }, "Lay the tab out once (the distance chart and the linked density area side by side, the test's chart "
           "below) and run its test.");
    }

    // ---- tab updates --------------------------------------------------------------------------
    b.method("_update_performance", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        return guarded(self, "performance", [&] {
            object ts = self.attr("ts");
            object part = self.attr("data_select").attr("v_model");
            object accuracy = ts.attr("diagnose_accuracy_table")(nb::arg("test_dataset") = part);
            // Resetting the index turns the row labels into the first column, so they appear in
            // the table beside the numbers. The header loop below relies on that position.
            object table = accuracy.attr("table").attr("reset_index")();
            object shown = self.attr("performance_table");
            // Rounding is for display only: 0.12345678 is shown as 0.123457, while the `table`
            // attached to the latest result keeps the full value.
            nb::setattr(shown, "desserts", table_rows(table.attr("round")(6)));
            nb::list headers;
            headers.append(nb::str(""));
            object columns = kit::builtin("list")(table.attr("columns"));
            // Starts at 1 because column 0 holds the former index, whose heading was already added
            // as an empty string. Columns "index", "MSE" and "MAE" thus give the headings "",
            // "MSE" and "MAE".
            for (size_t i = 1; i < nb::len(columns); ++i) headers.append(kit::builtin("str")(columns[i]));
            nb::setattr(shown, "headers", headers);
            // Starts as a null object and is filled only when the residual analysis returns, which
            // lets the code after run_in tell a failed test from one that ran.
            object residual;
            bool failed = run_in(self.attr("performance_output"), [&] {
                g_clear_output();
                residual = ts.attr("diagnose_residual_analysis")(
                    nb::arg("features") = setting(self, "performance", "residual_feature"), nb::arg("dataset") = part);
                residual.attr("options")["figsize"] =
                    figsize_map(self.attr("flex_height")(nb::arg("cols") = 2, nb::arg("rows") = 2), self.attr("flex_width")());
                g_mc.attr("plotvane_plot")(residual.attr("options"));
            });
            // Reached with a null `residual` when the area swallowed an error before the analysis
            // returned; without this check the deep copy would be given a null object. An error in
            // the plotting call after it leaves `residual` set, and the result is kept.
            if (!residual.is_valid()) {
                // The area shows why; the tab keeps no result of this run.
                (void) failed;
                self.attr("switch_dict")["performance"]["latest_result"] = nb::none();
                return;
            }
            // One registered result carries both tests of the tab: the residual analysis is copied
            // and the accuracy table is put in as its `table`, leaving the object returned by the
            // suite unchanged.
            object latest = g_deepcopy(residual);
            nb::setattr(latest, "table", table);
            self.attr("switch_dict")["performance"]["latest_result"] = latest;
        });
    }, "Run the accuracy table and the residual analysis on the chosen data part and draw them.");

    b.method("_update_reliability", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        return guarded(self, "reliability", [&] {
            object part = self.attr("data_select").attr("v_model");
            // The setting is a coverage, whereas the test takes the share left outside it.
            // Subtracting in decimal keeps the value exact: a coverage of 0.9 gives 0.1, where
            // floats would give 0.09999999999999998.
            object alpha = to_float(g_decimal(1) - decimal_of(setting(self, "reliability", "alpha")));
            // The chosen data part is passed both as the training and as the test set.
            object result = self.attr("ts").attr("diagnose_reliability")(
                nb::arg("train_dataset") = part, nb::arg("test_dataset") = part,
                nb::arg("width_threshold") = setting(self, "reliability", "threshold"), nb::arg("alpha") = alpha);
            draw_shift(self, "reliability", result, [&] { return object(result.attr("value")["data_info"]); });
        });
    }, "Run the reliability test (coverage and worst ratio of the settings) and draw it with its distribution "
       "shift.");

    b.method("_update_robustness", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        return guarded(self, "robustness", [&] {
            object part = self.attr("data_select").attr("v_model");
            object level = decimal_of(setting(self, "robustness", "noise_levels"));
            nb::list levels;
            // The multiples are taken in decimal and converted last, so a level of 0.1 gives 0.1,
            // 0.2, 0.3 and 0.4. In floats the third would be 0.30000000000000004.
            for (int i = 1; i <= 4; ++i) levels.append(to_float(level * g_decimal(i)));
            object result = self.attr("ts").attr("diagnose_robustness")(
                nb::arg("dataset") = part, nb::arg("threshold") = setting(self, "robustness", "threshold"),
                nb::arg("perturb_features") = setting(self, "robustness", "perturb_features"),
                nb::arg("perturb_method") = setting(self, "robustness", "perturb_method"),
                nb::arg("noise_levels") = kit::builtin("tuple")(levels),
                nb::arg("metric") = setting(self, "robustness", "metric"),
                nb::arg("random_state") = setting(self, "robustness", "random_state"));
            draw_shift(self, "robustness", result, [&] {
                object value = result.attr("value");
                object keys = kit::builtin("list")(value);
                // Without this check an empty result would fail on `keys[0]` with a bare index
                // error; the text raised here is what guarded() shows in the message area.
                if (nb::len(keys) == 0) kit::raise(PyExc_ValueError, "The robustness test gave no result to compare.");
                return object(value[keys[0]]["data_info"]);
            });
        });
    }, "Run the robustness test at 1 to 4 times the noise level and draw it with the distribution shift of its "
       "first level.");

    b.method("_update_resilience", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        return guarded(self, "resilience", [&] {
            object part = self.attr("data_select").attr("v_model");
            object result = self.attr("ts").attr("diagnose_resilience")(
                nb::arg("dataset") = part, nb::arg("method") = setting(self, "resilience", "method"),
                nb::arg("metric") = setting(self, "resilience", "metric"));
            // The ratio is not an argument of the test. It only picks which of the computed ratios
            // is compared, so it is read after the test has run.
            object alpha = setting(self, "resilience", "alpha");
            draw_shift(self, "resilience", result, [&] {
                // The setting is normally text such as "0.1", but the results are looked up by
                // number, so it is converted unless it is a float already. A ratio that is not
                // among the keys raises an error, which guarded() reports.
                object ratio = PyFloat_Check(alpha.ptr()) ? alpha : to_float(alpha);
                return object(result.attr("value")[ratio]["data_info"]);
            });
        });
    }, "Run the resilience test (method and metric of the settings) and draw the distribution shift of the worst "
       "ratio chosen.");

    // A redraw (another data part, model or dataset): every tab's result was
    // computed on the earlier selection. The tab on display runs its test
    // again now, the others when they are next shown.
    b.method("initialize_panel", {arg("self")}, [cls = b.cls()](Call& c) -> object {
        handle self = c.self();
        // Goes before the base class redraws: afterwards it would discard the result that the
        // redraw had just computed.
        self.attr("invalidate_results")();
        kit::super(cls, self).attr("initialize_panel")();
        return nb::none();
    }, "Draw the tab on display with the panel's current dataset, model and data part.");

    // Builds the navigator, makes sure that the tab on display is drawn, and then connects the
    // selectors. The handlers are closures made anew in this call, and they reach the panel only
    // through a weak reference.
    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        // The widgets hold on to their handlers, so a strong reference here would keep the panel
        // alive as long as any of its widgets. Once the panel is gone the reference yields None
        // and the handlers return without doing anything.
        object ref = g_weakref(self);
        auto panel = [ref]() -> object { return ref(); };
        // Handler errors go to the message area: the panel stays usable.
        auto reported = [panel](const std::function<void(object)>& body) -> object {
            // The strong reference taken here lasts until the handler returns, so the panel cannot
            // disappear halfway through it.
            object p = panel();
            if (p.is_none()) return nb::none();
            velkor::panel::handled(p, [&] { body(p); });
            return nb::none();
        };
        std::string q = "ModelTestsView.show_panel.<locals>.";
        object register_test = kit::function({"register_test", q + "register_test", mod, {}}, [panel](Call&) -> object {
            object self = panel();
            if (self.is_none()) return nb::none();
            velkor::panel::handled(self, [&] {
            object tabs = self.attr("switch_dict");
            // Copies are changed, not the stored results: a feature is added only if one was
            // clicked, and otherwise the copy is dropped and the tab's entry stays untouched.
            object resilience = g_deepcopy(tabs["resilience"]["latest_result"]);
            object reliability = g_deepcopy(tabs["reliability"]["latest_result"]);
            auto annotate = [&](const char* tab, object copy) {
                object event_id = self.attr((std::string(tab) + "_event_id").c_str());
                // Both conditions are needed. The event id is None before the first draw, but
                // after a failed run it can still be the id of an earlier chart while the latest
                // result is None.
                if (event_id.is_none() || copy.is_none()) return;
                object state = g_get_resource(event_id);
                // The key "selected" is looked for first, because the state of a chart in which
                // nothing has been clicked may lack it.
                if (!truthy(state.attr("__contains__")("selected"))) return;
                object feature = state["selected"];
                // Replaces the density chart of the first feature, stored by draw_shift, with that
                // of the clicked one, taken from the view of the same tab.
                object density = self.attr((std::string(tab) + "_dist_shift").c_str()).attr("options_all")["density"][feature];
                copy.attr("inputs")["feature"] = feature;
                copy.attr("options")["distrib_shift"] = density;
                tabs[tab]["latest_result"] = copy;
            };
            annotate("resilience", resilience);
            annotate("reliability", reliability);
            // Runs after both annotations, so the clicked features are already in the results held
            // by switch_dict.
            self.attr("register_test_general")();
            });
            return nb::none();
        });
        object module = kit::import(mod.c_str());
        object register_widget = module.attr("register_btn_popup")(nb::arg("experiment") = self.attr("experiment").attr("name"),
                                                            nb::arg("register_func") = register_test);
        object container = module.attr("custom_widgets_container")(list_of({register_widget}));
        object nav = self.attr("navigator")(
            nb::arg("title") = "Model Test", nb::arg("tab_area") = true,
            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("data_select"),
                                              self.attr("target_model_select")}),
            nb::arg("custom_widgets") = list_of({container}));
        self.attr("panel_template")(nav);
        // The frame draws the first tab when the dataset holds data; otherwise draw it here.
        object first = self.attr("_current_tab")();
        // The first condition covers the case where no tab is current, and must be tested first
        // because None is no key of switch_dict.
        if (first.is_none() || nb::len(object(self.attr("switch_dict")[first]["output_area"])) == 0)
            self.attr("initialize_panel")();

        // The signature of an ipyvuetify event callback: the widget, the event name and the
        // event's data, which for a selector's change is the new value.
        kit::Params three = {arg("widget"), arg("event"), arg("data")};
        object switch_btn = kit::function({"switch_btn", q + "switch_btn", mod, three}, [reported](Call& cc) -> object {
            object data = nb::borrow(cc["data"]);
            return reported([&](object p) { p.attr("switch_tab_general")(data); });
        });
        object connect_data = kit::function({"connect_data", q + "connect_data", mod, three}, [reported](Call&) -> object {
            return reported([](object p) { p.attr("initialize_panel")(); });
        });
        object connect_model = kit::function({"connect_model", q + "connect_model", mod, three}, [reported](Call& cc) -> object {
            // The event carries the chosen model; the selector's value may not be synced from the page yet.
            object data = nb::borrow(cc["data"]);
            return reported([&](object p) {
                // A model that cannot be loaded leaves the panel on the model in use.
                velkor::panel::choose_models(p, "target_model_select", {}, {"target_model", "ts"}, data,
                                             [&] { load_model(p, data); });
                p.attr("initialize_panel")();
            });
        });
        object connect_dataset = kit::function({"connect_dataset", q + "connect_dataset", mod, three},
                                               [reported](Call& cc) -> object {
            object data = nb::borrow(cc["data"]);
            return reported([&](object p) {
                object name = p.attr("get_registered_data_name")(data);
                // The dataset and its first model load first: when either cannot, the panel stays whole on
                // the dataset and model in use, settings included.
                velkor::panel::choose(p, "dataset_select", {"target_model_select"},
                                      {"ds", "target_model", "ts", "model_list", "related_models", "model_select"}, [&] {
                    // A choice without a registered name loads no data, so `ds` stays as it was
                    // while the model selector is still asked for the models related to None.
                    if (!name.is_none()) p.attr("load_experiment_data")(nb::arg("name") = name);
                    p.attr("get_model_select")(nb::arg("relate_data") = name);
                    object models = p.attr("model_list");
                    object chosen = nb::len(models) ? object(models[0]) : object(nb::none());
                    object select = p.attr("target_model_select");
                    // The choices are replaced before the value, so the new selection is one of
                    // the listed models.
                    nb::setattr(select, "items", models);
                    nb::setattr(select, "v_model", chosen);
                    // Comes last because it needs the new `ds` and the new `related_models`. With
                    // no model for this dataset, `chosen` is None and the previous model and suite
                    // are removed, so no test can run the old model on the new data.
                    load_model(p, chosen);
                });
                object ds = p.attr("ds");
                object task = ds.attr("task_type");
                object metrics = metrics_for(task);
                object pd = p.attr("param_dict");
                object target = ds.attr("target_feature_name");
                object features = ds.attr("feature_names");
                // Only the settings that depend on the dataset are rewritten, in place; noise
                // level, ratios, thresholds and methods keep their entries. Both the choices and
                // the default change, since a default such as the old target column would not be
                // among the new choices.
                pd["performance"]["metric"]["info"] = metrics;
                pd["performance"]["metric"]["default"] = metrics[0];
                pd["performance"]["residual_feature"]["info"] = prefixed(target, features);
                pd["performance"]["residual_feature"]["default"] = target;
                pd["robustness"]["metric"]["info"] = metrics;
                pd["robustness"]["metric"]["default"] = metrics[0];
                pd["robustness"]["perturb_features"]["info"] = prefixed(nb::str("All Features"), features);
                pd["robustness"]["perturb_features"]["default"] = "All Features";
                pd["resilience"]["metric"]["info"] = metrics;
                pd["resilience"]["metric"]["default"] = metrics[0];
                pd["reliability"]["alpha"]["disabled"] = nb::bool_(is_classification(task));
                // The order counts: the settings are sorted out first, then the widgets are
                // refreshed from them, and the redraw comes last because its test reads the values
                // through setting().
                p.attr("sort_out_param")();
                for (const char* tab : {"performance", "robustness", "resilience", "reliability"})
                    p.attr("refresh_setting_widgets")(tab);
                p.attr("initialize_panel")();
            });
        });
        // Connected at the end, when the first draw is done and the selectors already hold their
        // starting values.
        self.attr("selected_item").attr("on_event")("change", switch_btn);
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        self.attr("target_model_select").attr("on_event")("change", connect_model);
        return self.attr("whole_panel");
    }, R"doc(Get whole model test panel
        )doc");

    b.finish();
}
