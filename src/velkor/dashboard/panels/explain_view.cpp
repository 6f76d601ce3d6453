// The explainability panel: how one registered model of the working dataset
// behaves on one data split. The Global tab ranks the features by importance
// (the model's own, or permutation importance) beside the linked effect chart
// of one feature; the Local tab shows the contributions for one sample (the
// model's own, or LIME and SHAP). All computing goes through the dashboard's
// `Explainability` helper on a test suite of the dataset and the model.
//
// A run that fails drops the tab's latest result, so the register button
// never stores a result the tab no longer shows. A model or dataset that
// cannot be loaded is refused: the selectors name again the ones in use.
#include <velkor/data_view.h>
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

// These are plain nanobind handles, which own no reference, so the module body fills each one
// through `kit::keep`. They are null until that body has run, and the helpers below use them
// without a check.
handle g_v, g_widgets, g_deepcopy, g_clear_output, g_display, g_time, g_mc, g_component, g_explainability,
    g_result_cls, g_suite_cls, g_weakref;

// These two texts are at once the choices offered, the default value and the keys the code
// compares with. A caller's own `param_dict` has to use them letter for letter, or the Global tab
// reports an unknown method.
const char* const kInherent = "Inherent Interpretability";
const char* const kPosthoc = "Post-hoc Explainability";

// Builds a new Python list on each call, so a widget's `children` never shares its list with
// another widget.
nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }
// Asks through Python's own `__contains__`, so it works for a dict and for other mappings alike,
// and a key that is present with the value None still counts as present.
bool has(handle mapping, const char* key) { return truthy(mapping.attr("__contains__")(key)); }
object str_of(handle v) { return kit::builtin("str")(v); }
// Python's `str()` comes first, so a setting that is not text can be compared too: None reads as
// "None" and the number 3 as "3".
std::string text_of(handle v) { return kit::str_of(str_of(v)); }

// Model kinds are told apart by the exact class name, so a subclass under another name counts as
// none of them. A tree gets one chart across the whole row instead of two cards.
bool is_tree(const std::string& cls) { return cls == "VkDecTreeRegressor" || cls == "VkDecTreeClassifier"; }
// These models take a `model_idx` setting, which `_moe_params_update` adds to both tabs and
// `expert_index` reads back.
bool is_moe(const std::string& cls) { return cls == "VkMoERegressor" || cls == "VkMoEClassifier"; }
// For these models the Global tab shows a notice under the inherent method, and only the post-hoc
// method draws there.
bool is_relu(const std::string& cls) { return cls == "VkReLUDNNRegressor" || cls == "VkReLUDNNClassifier"; }

std::string class_name(handle model) { return text_of(model.attr("__class__").attr("__name__")); }

// Run `body` with `area` as the current output. In a notebook the area shows
// an error itself (and swallows it); elsewhere the error propagates.
void run_in(handle area, const std::function<void()>& body) {
    // The three calls below follow Python's `with` statement by hand, because the area is a
    // context manager and the body is C++.
    area.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        // The exception goes to `__exit__` as type, value and traceback. A true answer means that
        // the area took care of it, so this function returns normally and the caller carries on
        // with its next step.
        object swallowed = area.attr("__exit__")(e.type(), e.value(), e.traceback());
        if (truthy(swallowed)) return;
        throw;
    }
    // This stands outside the `try`, so an error raised by the normal exit does not lead to a
    // second `__exit__` call.
    area.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// Wraps a message as an alert in a column of the full 12 units, ready to be the only child of a
// tab's row. The default type is for failures; the notice for ReLU networks passes "info".
object error_col(handle message, const char* type = "error") {
    object alert = g_v.attr("Alert")(nb::arg("class_") = "mx-4 py-2", nb::arg("children") = list_of({nb::borrow(message)}),
                                     nb::arg("type") = type, nb::arg("dense") = true, nb::arg("dismissible") = true);
    return g_v.attr("Col")(nb::arg("class_") = "d-flex pt-2 pb-0", nb::arg("cols") = "12", nb::arg("sm") = "12",
                           nb::arg("children") = list_of({alert}));
}

// Runs the update of `tab` ("global" or "local"). A failure shows its message
// in place of the tab's charts (which belong to the earlier state), and the tab
// keeps no result and, for "global", no clicked feature to replay.
object in_tab(handle self, const std::string& tab, const std::function<void()>& body) {
    try {
        body();
    } catch (nb::python_error& e) {
        // Only ordinary exceptions become a message. KeyboardInterrupt and SystemExit do not
        // derive from `Exception`, so they go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        // The attribute name is made from the tab's key: "global" gives `global_output_widgets`
        // and "local" gives `local_output_widgets`. A new tab has to follow the same naming.
        nb::setattr(self.attr((tab + "_output_widgets").c_str()), "children", list_of({error_col(str_of(e.value()))}));
        self.attr("switch_dict")[tab.c_str()]["latest_result"] = nb::none();
        if (tab == "global") nb::setattr(self, "event_id", nb::none());
    }
    return nb::none();
}

// The sample index of the Local tab offers the rows of the chosen split only.
void fit_sample_index(handle self) {
    // Needs the settings, the dataset and the split selector in place. Without a "local" group,
    // without a `sample_idx` setting or without loaded data there is nothing to limit, and the
    // function leaves everything as it is.
    object specs = self.attr("param_dict").attr("get")("local");
    if (specs.is_none() || !has(specs, "sample_idx") || self.attr("ds").attr("data").is_none()) return;
    object split = self.attr("data_select").attr("v_model");
    if (!PyUnicode_Check(split.ptr())) return;
    // Indices start at 0, so 200 rows give a last index of 199. An empty split gives 0 rather than
    // -1, which keeps the maximum from falling below the minimum of 0 in the default settings.
    long rows = (long) nb::len(kit::data_view(self.attr("ds"), split));
    long last = rows > 0 ? rows - 1 : 0;
    object setting = specs["sample_idx"];
    // The limit is stored in the setting as well as in the widget, so widgets built later from the
    // settings get it too. Only a dict can hold a "max"; for choice settings `info` is a list.
    if (PyDict_Check(object(setting.attr("get")("info")).ptr())) setting["info"]["max"] = nb::int_(last);
    // The nested `get` calls with a dict as fallback let this run before the setting widgets
    // exist: the widget is then None and only the settings change.
    object widget = self.attr("setting_widgets").attr("get")("local", nb::dict()).attr("get")("sample_idx");
    if (!widget.is_none() && nb::hasattr(widget, "max")) nb::setattr(widget, "max", nb::int_(last));
    object current = setting.attr("get")("output");
    // An index beyond the split is pulled back to its last row: with 200 rows, 250 becomes 199,
    // while 150 stays as chosen. A value that is not a Python int is left alone.
    if (PyLong_Check(current.ptr()) && nb::cast<long>(current) > last) {
        // The same number is kept in two forms: `output` is the int that the computation uses,
        // while `default` and the widget's `v_model` hold text. Changing only one of them would
        // let the field and the computed sample differ.
        setting["output"] = nb::int_(last);
        setting["default"] = str_of(nb::int_(last));
        if (!widget.is_none()) nb::setattr(widget, "v_model", str_of(nb::int_(last)));
    }
}

// The size of one of two charts standing side by side. It is asked for again at each use, so no
// chart depends on a size stored earlier.
object size_pair(handle self) {
    return nb::make_tuple(self.attr("flex_width")(nb::arg("cols") = 2), self.attr("flex_height")(nb::arg("cols") = 2));
}

// Builds a fresh setting on each call, so the two tabs never share one and a choice in one tab
// leaves the other as it was.
object method_choice(const char* label = "Method") {
    nb::dict setting;
    setting["default"] = kInherent;
    setting["type"] = kit::builtin("str");
    setting["info"] = list_of({nb::str(kInherent), nb::str(kPosthoc)});
    setting["label"] = label;
    nb::dict control;
    // `control` names `model_idx` together with the inherent method. The default settings contain
    // no `model_idx`; it joins them in `_moe_params_update` when the model calls for it.
    control["model_idx"] = list_of({nb::str(kInherent)});
    setting["control"] = control;
    return setting;
}

object expert_index(handle self, const char* tab) {
    object specs = self.attr("param_dict")[tab];
    // A model without this setting uses index 0, so the callers can pass `model_idx` for each kind
    // of model without asking which one it is. The chosen value goes through `int` because the
    // choices are texts such as "2".
    if (!has(specs, "model_idx")) return nb::int_(0);
    return kit::builtin("int")(specs["model_idx"]["output"]);
}

// The dataset and model names are read from the suite inside `explainability_obj`, not from the
// selectors. The record thus names what the figures were computed on, even if a selector has moved
// on since.
object result_of(handle self, const char* key, handle inputs, handle options) {
    object ts = self.attr("explainability_obj").attr("ts");
    return g_result_cls(nb::arg("key") = key, nb::arg("data") = ts.attr("get_dataset")().attr("name"),
                        nb::arg("model") = ts.attr("get_model")().attr("name"), nb::arg("inputs") = inputs,
                        nb::arg("options") = options);
}

// Adds the current time to the prefix, so that a redraw links its two charts under a new id
// instead of the one used by the charts before it.
object link_id(const char* prefix) { return nb::str(prefix) + str_of(g_time()); }

// Shows a figure under the chart id `link`, the id that the ranking chart names as its link
// target. The effect chart is plotted right after it, with the same id.
void draw_frame(handle self, handle link) {
    object w = self.attr("flex_width")(nb::arg("cols") = 2);
    object h = self.attr("flex_height")(nb::arg("cols") = 2);
    // The width may be a text, which is passed on as it is because it cannot be divided; a number
    // is divided by 100. The height has to be a number. For example, 600 by 400 becomes 6.0 by
    // 4.0.
    object fw = PyUnicode_Check(w.ptr()) ? w : object(w.attr("__truediv__")(100));
    object fh = h.attr("__truediv__")(100);
    g_mc.attr("Figure")(nb::arg("chart_id") = link, nb::arg("figsize") = nb::make_tuple(fw, fh)).attr("show")();
}

}  // namespace

VELKOR_MODULE(explain_view, m) {
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_widgets = kit::keep(kit::import("ipywidgets"));
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    g_clear_output = kit::keep(kit::import_attr("IPython.display", "clear_output"));
    g_display = kit::keep(kit::import_attr("IPython.display", "display"));
    kit::import("numpy");
    g_time = kit::keep(kit::import_attr("time", "time"));
    g_mc = kit::keep(kit::import("plotvane"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    // The base class is put on the module first because the class builder below reads it from
    // there.
    m.attr("BasePanel") = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    g_component = kit::keep(kit::import("velkor.dashboard.panels.component"));
    g_explainability = kit::keep(kit::import_attr("velkor.dashboard.utils.explainability", "Explainability"));
    g_result_cls = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    g_suite_cls = kit::keep(kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod"));
    // These attributes make the names importable from this module. The panel's own code uses the
    // `g_` handles, so assigning another object to an attribute here does not change what the
    // panel calls.
    m.attr("Explainability") = g_explainability;
    m.attr("ValidationResult") = g_result_cls;
    m.attr("WorkspaceVazuZovod") = g_suite_cls;
    std::string modname = kit::str_of(m.attr("__name__"));
    // Gives a handler the qualified name Python gives to a function nested in a method, for
    // example `ExplainView.show_panel.<locals>.register_test`.
    auto qual = [](const char* method, const char* local) {
        return std::string("ExplainView.") + method + ".<locals>." + local;
    };

    kit::ClassBuilder b(m, "ExplainView", {m.attr("BasePanel")}, "Panel for tesing explainability of model");

    // The order matters here: the dataset selector comes first, then the model selector, which
    // depends on the first dataset, then the model, and last the suite and the helper, which need
    // both dataset and model.
    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false).ann("bool"),
              arg("param_dict", nullptr).ann("Optional[dict]")},
             [cls = b.cls()](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 handle self = c.self();
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                        nb::arg("data_select_disable") = c["data_select_disable"],
                                                        nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 nb::setattr(self, "data_select", self.attr("get_data_select")(nb::arg("default") = "test"));
                 object datasets = self.attr("dataset_list");
                 // The list of datasets can be empty, and taking its first entry would then raise
                 // an IndexError.
                 object first = nb::len(datasets) ? object(datasets[0]) : object(nb::str(""));
                 self.attr("get_model_select")(nb::arg("relate_data") = first, nb::arg("multiple_select") = false);
                 // The selector offers the newest registered version of each model:
                 // the first one is the panel's model.
                 object chosen = self.attr("model_select").attr("v_model");
                 if (!chosen.is_none()) self.attr("_load_model")(chosen);
                 // A caller's own settings go to the base constructor above and are used as given;
                 // the defaults are built only when there are none. These have a "default" but no
                 // "output", the key both updates read, so it has to be in place before a tab
                 // draws.
                 if (c["param_dict"].is_none()) {
                     nb::dict global, local, params;
                     global["method"] = method_choice();
                     local["method"] = method_choice();
                     nb::dict sample;
                     sample["default"] = "0";
                     sample["type"] = kit::builtin("int");
                     nb::dict bounds;
                     bounds["step"] = 1;
                     bounds["min"] = 0;
                     // A starting limit only. Once the selectors exist, `fit_sample_index` at the
                     // end of the constructor lowers or raises it to the last row of the chosen
                     // split.
                     bounds["max"] = 10000;
                     sample["info"] = bounds;
                     sample["label"] = "Sample Index";
                     local["sample_idx"] = sample;
                     params["global"] = global;
                     params["local"] = local;
                     nb::setattr(self, "param_dict", params);
                     self.attr("sort_out_param")();
                 }
                 // Makes the state of one tab. An empty `output_area` means that the tab has not
                 // been drawn yet, and a `latest_result` of None means that it has nothing to
                 // register.
                 auto tab = [&](const char* name, const char* panel, const char* update, const char* icon) {
                     nb::dict t;
                     t["display_name"] = name;
                     t["panel_func"] = self.attr(panel);
                     t["update_func"] = self.attr(update);
                     t["icon"] = icon;
                     t["output_area"] = nb::list();
                     t["latest_result"] = nb::none();
                     return t;
                 };
                 nb::dict tabs;
                 tabs["global"] = tab("Global", "_global_panel", "_update_global", "mdi-table-column");
                 tabs["local"] = tab("Local", "_local_panel", "_update_local", "mdi-table-row");
                 nb::setattr(self, "switch_dict", tabs);
                 // Each tab keeps the same two output areas for the panel's whole life. The
                 // updates clear and refill them, and change only which of them the row shows.
                 for (const char* out : {"global_out", "global_out2", "local_out", "local_out2"})
                     nb::setattr(self, out, g_widgets.attr("Output")());
                 nb::setattr(self, "global_output_widgets", g_v.attr("Row")(nb::arg("children") = nb::list()));
                 nb::setattr(self, "local_output_widgets", g_v.attr("Row")(nb::arg("children") = nb::list()));
                 object model = self.attr("model");
                 // The helper is tied to this one dataset and model. It does not follow later
                 // changes of `ds` or `model`, which is why `_show_model` builds a new suite and a
                 // new helper.
                 object ts = g_suite_cls(nb::arg("dataset") = self.attr("ds"), nb::arg("model") = model);
                 nb::setattr(self, "explainability_obj",
                             g_explainability(ts, nb::arg("model_name") = model.attr("__class__").attr("__name__")));
                 // None means that there are no linked charts whose clicked feature could be
                 // looked up when registering.
                 nb::setattr(self, "event_id", nb::none());
                 // Comes last because it reads the settings, the dataset and the split selector
                 // set up above.
                 fit_sample_index(self);
                 return nb::none();
             });

    b.method("_load_model", {arg("self"), arg("name")}, [](Call& c) -> object {
        handle self = c.self();
        object name = nb::borrow(c["name"]);
        // The zoo reads models only from the store's own artifact folder.
        object model = self.attr("model_zoo").attr("load_registered_model")(
            nb::arg("name") = name, nb::arg("version") = self.attr("related_models")[name]);
        object parts = str_of(model.attr("name")).attr("split")("-");
        // Drops the part after the last dash: "credit-risk-3" becomes "credit-risk". A name
        // without a dash is kept whole, since removing its only part would leave nothing.
        if (nb::len(parts) > 1) parts = parts[nb::slice(nb::none(), nb::int_(-1), nb::none())];
        nb::setattr(model, "name", nb::str("-").attr("join")(parts));
        // The panel takes over the model only after loading and renaming have both succeeded, so
        // an error in either leaves the model in use untouched.
        nb::setattr(self, "model", model);
        return nb::none();
    }, "Load the registered model `name` (the version the selector offers) as the panel's model, under its "
       "registered name.");

    // ---- Global tab ----------------------------------------------------------------
    b.method("_global_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["global"];
        // A filled `output_area` means that the tab was drawn before, so opening it again computes
        // nothing. `_show_model` empties the list to make the tab compute anew.
        if (nb::len(object(entry["output_area"]))) return nb::none();
        // The row is entered before the update runs. The update changes the children of this same
        // row, so both charts and an error message appear without touching `output_area` again.
        entry["output_area"] = list_of({self.attr("global_output_widgets")});
        self.attr("_update_global")();
        return nb::none();
    });

    // Does the work of the Global tab without handling every failure itself: an error that leaves
    // this function is shown by `in_tab`, through which the method below calls it. `left` holds
    // the options of the ranking and `right` those of the effect chart.
    auto update_global = [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["global"];
        std::string method = text_of(self.attr("param_dict")["global"]["method"]["output"]);
        object helper = self.attr("explainability_obj");
        object split = self.attr("data_select").attr("v_model");
        std::string cls = class_name(self.attr("model"));
        object rows = self.attr("global_output_widgets");
        object out = self.attr("global_out"), out2 = self.attr("global_out2");
        object left, right;
        if (method == kInherent && is_relu(cls)) {
            // A ReLU network explains single rows (its local linear models), not the whole data.
            nb::setattr(rows, "children",
                        list_of({error_col(nb::str("This model has no global feature importance of its own: choose "
                                                   "\"Post-hoc Explainability\" to explain it globally, or open the "
                                                   "Local tab for its local linear models."),
                                           "info")}));
            entry["latest_result"] = nb::none();
            nb::setattr(self, "event_id", nb::none());
            return nb::none();
        }
        if (method == kInherent) {
            object idx = expert_index(self, "global");
            // One id serves both charts: the ranking gets it as `link_id` and the effect chart as
            // `chart_id`. With two different ids the ranking would point at a chart that is not
            // there.
            object link = link_id("interpret_effect");
            try {
                object h = self.attr("flex_height")(nb::arg("cols") = 2);
                left = helper.attr("interpret_overall_fi")(nb::arg("link_id") = link, nb::arg("dataset") = split,
                                                           nb::arg("model_idx") = idx,
                                                           nb::arg("figsize") = nb::make_tuple(h, h))
                           .attr("options");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                nb::setattr(rows, "children", list_of({error_col(str_of(e.value()))}));
                entry["latest_result"] = nb::none();
                return nb::none();
            }
            if (is_tree(cls)) {
                // The options were made for a small square chart. As the tree's chart stands alone
                // in a card over the full row, its size is replaced before plotting by the one for
                // a single column.
                nb::dict size;
                size["width"] = self.attr("flex_width")();
                size["height"] = self.attr("flex_height")();
                left["figsize"] = size;
                run_in(out2, [] { g_clear_output(); });
                nb::setattr(rows, "children", list_of({self.attr("display_card")(out, nb::arg("lg") = 12)}));
                run_in(out, [&] {
                    g_clear_output();
                    g_mc.attr("plotvane_plot")(left);
                });
                nb::dict inputs, options;
                inputs["dataset"] = split;
                options["result1"] = left;
                options["result2"] = nb::none();
                entry["latest_result"] = result_of(self, "explain_global", inputs, options);
                return nb::none();
            }
            // Kept so that `register_test` can look up which feature the user has clicked in the
            // ranking since it was drawn.
            nb::setattr(self, "event_id", left["event"]["event_id"]);
            // The effect chart opens on the last entry of the ranking's `x_value`. The
            // highlighting and the recorded `feature` further down take the last entry too, so all
            // three have to change together.
            object top = left["series"][0]["x_value"][-1];
            right = helper.attr("interpret_global_effect")(nb::arg("chart_id") = link, nb::arg("model_idx") = idx,
                                                           nb::arg("dataset") = split, nb::arg("defalut_feature") = top,
                                                           nb::arg("figsize") = size_pair(self))
                        .attr("options");
            run_in(out2, [&] {
                g_clear_output();
                // There may be no effect chart for this feature. The area then shows a short text,
                // and the options stay None in the stored result.
                if (right.is_none()) g_display("No llm for this feature");
                else {
                    draw_frame(self, link);
                    g_mc.attr("plotvane_plot")(right);
                }
            });
        } else if (method == kPosthoc) {
            object link = link_id("explain_effect");
            left = helper.attr("explain_overall_fi")(nb::arg("link_id") = link, nb::arg("dataset") = split,
                                                     nb::arg("figsize") = size_pair(self))
                       .attr("options");
            // The post-hoc ranking is linked in the same way, so a clicked feature can be looked
            // up whichever of the two methods drew the charts.
            nb::setattr(self, "event_id", left["event"]["event_id"]);
            object top = left["series"][0]["x_value"][-1];
            right = helper.attr("explain_gloabl_effect")(nb::arg("default_feature") = top, nb::arg("chart_id") = link,
                                                         nb::arg("dataset") = split, nb::arg("figsize") = size_pair(self))
                        .attr("options");
            run_in(out2, [&] {
                g_clear_output();
                draw_frame(self, link);
                g_mc.attr("plotvane_plot")(right);
            });
        } else {
            // A caller's own settings may name another method: nothing to draw.
            nb::setattr(rows, "children", list_of({error_col(nb::str(("Unknown method: " + method).c_str()))}));
            entry["latest_result"] = nb::none();
            return nb::none();
        }
        // Setting the children anew also removes what an earlier update left in the row, such as a
        // message or the single wide card of a tree.
        nb::setattr(rows, "children", list_of({self.attr("display_card")(out), self.attr("display_card")(out2)}));
        run_in(out, [&] {
            g_clear_output();
            g_mc.attr("plotvane_plot")(left);
        });
        // The ids tie the options to the chart on screen, so they are removed only after plotting,
        // for the copy that goes into the result. Removing them earlier would break the link with
        // the ranking.
        if (!right.is_none()) {
            right["chart_id"] = nb::none();
            right["link_id"] = nb::none();
        }
        // Colours the last entry in the options to be stored, which marks the feature that the
        // effect chart beside it shows. This comes after the plot call above.
        object data = left["series"][0]["data"];
        object last = data[-1];
        // Only an entry that is a dict can carry a style of its own; plain numbers are left as
        // they are. An existing `itemStyle` keeps its other keys.
        if (PyDict_Check(last.ptr())) {
            if (!has(last, "itemStyle")) last["itemStyle"] = nb::dict();
            last["itemStyle"]["color"] = "#1f77b4";
        }
        nb::dict inputs, options;
        inputs["dataset"] = split;
        inputs["feature"] = left["series"][0]["x_value"][-1];
        options["result1"] = left;
        options["result2"] = right;
        entry["latest_result"] = result_of(self, "explain_global", inputs, options);
        return nb::none();
    };
    // The wrapper turns a failure into a message and drops the stored result. It is also the tab's
    // `update_func`, so calls through the tab's entry are covered as well.
    b.method("_update_global", {arg("self")}, [update_global](Call& c) -> object {
        return in_tab(c.self(), "global", [&] { update_global(c); });
    });

    // ---- Local tab -----------------------------------------------------------------
    b.method("_local_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["local"];
        // Works like the Global tab: drawn once, then left alone until `output_area` is emptied.
        if (nb::len(object(entry["output_area"]))) return nb::none();
        entry["output_area"] = list_of({self.attr("local_output_widgets")});
        self.attr("_update_local")();
        return nb::none();
    });

    // Computes both charts before it touches the row or the output areas, so a failure in the
    // helper never leaves one new chart beside an old one. Both branches set `second`, if only to
    // None, so it can be tested and stored below.
    auto update_local = [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["local"];
        object specs = self.attr("param_dict")["local"];
        std::string method = text_of(specs["method"]["output"]);
        object helper = self.attr("explainability_obj");
        object split = self.attr("data_select").attr("v_model");
        object idx = specs["sample_idx"]["output"];
        object rows = self.attr("local_output_widgets");
        object out = self.attr("local_out"), out2 = self.attr("local_out2");
        object first, second;
        bool full_row = false;
        if (method == kInherent) {
            object expert = expert_index(self, "local");
            try {
                first = helper.attr("interpret_pointwise_fi")(nb::arg("dataset") = split, nb::arg("model_idx") = expert,
                                                              nb::arg("sample_idx") = idx,
                                                              nb::arg("figsize") = size_pair(self))
                            .attr("options");
                // The second chart is optional: the helper may return None, and the options are
                // read only when there is a chart. The first chart has no such case and has to
                // exist.
                object ei = helper.attr("interpret_pointwise_ei")(nb::arg("dataset") = split, nb::arg("model_idx") = expert,
                                                                  nb::arg("sample_idx") = idx,
                                                                  nb::arg("figsize") = size_pair(self));
                second = ei.is_none() ? object(nb::none()) : object(ei.attr("options"));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                nb::setattr(rows, "children", list_of({error_col(str_of(e.value()))}));
                entry["latest_result"] = nb::none();
                return nb::none();
            }
            // A tree shows its first chart alone over the full row. If the helper also gave a
            // second one, it is not on screen but is still kept as `result2` in the stored result.
            if (is_tree(class_name(self.attr("model")))) {
                nb::dict size;
                size["width"] = self.attr("flex_width")();
                size["height"] = self.attr("flex_height")();
                first["figsize"] = size;
                full_row = true;
            }
        } else {
            first = helper.attr("explain_local_lime")(nb::arg("dataset") = split, nb::arg("sample_idx") = idx,
                                                      nb::arg("figsize") = size_pair(self))
                        .attr("options");
            second = helper.attr("explain_local_shap")(nb::arg("dataset") = split, nb::arg("sample_idx") = idx,
                                                       nb::arg("figsize") = size_pair(self))
                         .attr("options");
        }
        if (full_row) nb::setattr(rows, "children", list_of({self.attr("display_card")(out, nb::arg("lg") = 12)}));
        else nb::setattr(rows, "children", list_of({self.attr("display_card")(out), self.attr("display_card")(out2)}));
        run_in(out, [&] {
            g_clear_output();
            g_mc.attr("plotvane_plot")(first);
        });
        // The area is cleared even when there is no second chart. Otherwise the chart of an
        // earlier sample or model would stay next to the new first one.
        run_in(out2, [&] {
            g_clear_output();
            if (!second.is_none()) g_mc.attr("plotvane_plot")(second);
        });
        nb::dict inputs, options;
        inputs["dataset"] = split;
        inputs["sample_idx"] = idx;
        options["result1"] = first;
        options["result2"] = second;
        entry["latest_result"] = result_of(self, "explain_local", inputs, options);
        return nb::none();
    };
    b.method("_update_local", {arg("self")}, [update_local](Call& c) -> object {
        return in_tab(c.self(), "local", [&] { update_local(c); });
    });

    // Fits the settings to the model in use: adds `model_idx` for the models that need it and
    // removes it for the others. It expects a "method" in both tabs and a `sample_idx` in the
    // local one, each with its "output" filled.
    b.method("_moe_params_update", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object params = self.attr("param_dict");
        for (const char* tab : {"global", "local"}) {
            object setting = params[tab]["method"];
            // The present choice becomes the default, so that settings and widgets rebuilt from
            // their defaults keep what the user picked.
            setting["default"] = setting["output"];
        }
        params["local"]["sample_idx"]["default"] = str_of(params["local"]["sample_idx"]["output"]);
        object model = self.attr("model");
        if (!model.is_none() && is_moe(class_name(model))) {
            // The choices are the texts from "0" to one below the number of clusters: with
            // `n_clusters` at 3 they are "0", "1" and "2".
            long n = nb::cast<long>(kit::builtin("int")(model.attr("get_params")()["n_clusters"]));
            bool disabled = text_of(params["global"]["method"]["output"]) != kInherent;
            for (const char* tab : {"global", "local"}) {
                nb::list choices;
                for (long i = 0; i < n; ++i) choices.append(nb::str(std::to_string(i).c_str()));
                // The entry is made anew on each call, so the choice goes back to "0". An index
                // kept from an earlier model could be too high: index 4 of five clusters does not
                // exist in a model with three.
                nb::dict entry;
                entry["default"] = "0";
                entry["type"] = kit::builtin("int");
                entry["info"] = choices;
                entry["disabled"] = nb::bool_(disabled);
                params[tab]["model_idx"] = entry;
            }
            // The new entries have no "output" yet, so the settings are sorted out before the
            // widgets of both tabs are rebuilt from them.
            self.attr("sort_out_param")();
            self.attr("refresh_setting_widgets")("global");
            self.attr("refresh_setting_widgets")("local");
        } else {
            for (const char* tab : {"global", "local"}) {
                // Removes what an earlier model left behind, after which `expert_index` falls back
                // to 0. A tab that never had the setting keeps its widgets, as nothing changed
                // there.
                if (!has(params[tab], "model_idx")) continue;
                params[tab].attr("pop")("model_idx");
                self.attr("refresh_setting_widgets")(tab);
            }
        }
        return nb::none();
    });

    // ---- assembly ------------------------------------------------------------------
    b.method("show_panel", {arg("self")}, [modname, qual](Call& c) -> object {
        object self = nb::borrow(c.self());
        // The handlers hold the panel only weakly. The widgets that keep the handlers belong to
        // the panel, so a strong reference would tie them into a cycle.
        object self_ref = g_weakref(self);
        // Wraps a body as a named Python function. Event handlers take widget, event and data;
        // with `event` false the function takes no arguments, which is how the register button's
        // function is declared.
        auto fn = [&](const char* name, std::function<object(object, Call&)> body, bool event = true) {
            kit::FunctionDef setting{name, qual("show_panel", name), modname, {}};
            if (event) setting.params = {arg("widget"), arg("event"), arg("data")};
            return kit::function(setting, [self_ref, body](Call& cc) -> object {
                // Holds a strong reference while the body runs, so the panel cannot go away
                // halfway. Once the panel is gone, a late event does nothing.
                object panel = self_ref();
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] { body(panel, cc); });
                return nb::none();
            });
        };
        // Brings the global result up to date with the feature clicked in the ranking, then
        // registers. The local result needs no such step, as its charts have no clicked feature.
        object register_test = fn("register_test", [](object panel, Call&) -> object {
            object entry = panel.attr("switch_dict")["global"];
            object current = entry["latest_result"];
            // The changes are made on a deep copy, which replaces the stored result only at the
            // end. If computing the effect chart fails, the stored result is still the one from
            // the last update.
            object copy = g_deepcopy(current);
            object event = panel.attr("event_id");
            // Without linked charts or without a result there is nothing to bring up to date, and
            // registering goes on with what is stored.
            if (!event.is_none() && !current.is_none()) {
                object state = g_mc.attr("get_resource")(event);
                object second;
                // No feature has been clicked yet, so the effect chart stored by the update is
                // still the one on screen and is kept.
                if (!PyDict_Check(state.ptr()) || !has(state, "selected")) {
                    second = copy.attr("options")["result2"];
                } else {
                    object feature = state["selected"];
                    object helper = panel.attr("explainability_obj");
                    object split = panel.attr("data_select").attr("v_model");
                    // The effect is computed with the same method as the ranking. `chart_id` is
                    // None because this chart is only stored, not drawn.
                    if (text_of(panel.attr("param_dict")["global"]["method"]["output"]) == kPosthoc)
                        second = helper.attr("explain_gloabl_effect")(nb::arg("default_feature") = feature,
                                                                      nb::arg("chart_id") = nb::none(),
                                                                      nb::arg("dataset") = split,
                                                                      nb::arg("figsize") = size_pair(panel))
                                     .attr("options");
                    else
                        second = helper.attr("interpret_global_effect")(nb::arg("chart_id") = nb::none(),
                                                                        nb::arg("dataset") = split,
                                                                        nb::arg("defalut_feature") = feature,
                                                                        nb::arg("figsize") = size_pair(panel))
                                     .attr("options");
                    // Without this the record would name the feature the chart opened with, while
                    // its second chart shows the clicked one.
                    copy.attr("inputs")["feature"] = feature;
                }
                nb::dict options;
                options["result1"] = current.attr("options")["result1"];
                options["result2"] = second;
                nb::setattr(copy, "options", options);
                // The updated result has to be in place before the general registering step below
                // is called.
                entry["latest_result"] = copy;
            }
            panel.attr("register_test_general")();
            return nb::none();
        }, false);
        object switch_btn = fn("switch_btn", [](object panel, Call& cc) -> object {
            panel.attr("switch_tab_general")(cc["data"]);
            return nb::none();
        });
        object connect_model = fn("connect_model", [](object panel, Call& cc) -> object {
            panel.attr("_connect_model")(cc["data"]);
            return nb::none();
        });
        object connect_dataset = fn("connect_dataset", [](object panel, Call& cc) -> object {
            object name = panel.attr("get_registered_data_name")(cc["data"]);
            // The navigator keeps its selector, which offers the new dataset's models.
            object shown = panel.attr("model_select");
            // The dataset and its first model load first: when either cannot, the panel stays on the ones in use.
            velkor::panel::choose(panel, "dataset_select", {"model_select"},
                                  {"ds", "model", "model_list", "related_models", "model_select"}, [&] {
                if (!name.is_none()) panel.attr("load_experiment_data")(nb::arg("name") = name);
                panel.attr("get_model_select")(nb::arg("relate_data") = name, nb::arg("multiple_select") = false);
                // `get_model_select` has put a new widget into `model_select`, but the navigator
                // shows the old one and the change handler is bound to it. The new choices and
                // value are therefore copied over and the old widget is put back.
                object fresh = panel.attr("model_select");
                nb::setattr(shown, "items", fresh.attr("items"));
                nb::setattr(shown, "v_model", fresh.attr("v_model"));
                nb::setattr(panel, "model_select", shown);
                // A dataset without models leaves the selector at None, and no model is loaded
                // then.
                if (!shown.attr("v_model").is_none()) panel.attr("_load_model")(shown.attr("v_model"));
            });
            panel.attr("sort_out_param")();
            // Redraws both tabs, and comes after the switch because it reads the new `ds` and
            // `model`.
            panel.attr("_show_model")(shown.attr("v_model"));
            return nb::none();
        });
        object connect_data = fn("connect_data", [](object panel, Call&) -> object {
            // The model in use, on the part chosen.
            panel.attr("_show_model")(panel.attr("model_select").attr("v_model"));
            return nb::none();
        });
        object button = g_component.attr("register_btn_popup")(nb::arg("experiment") = self.attr("experiment").attr("name"),
                                                               nb::arg("register_func") = register_test);
        object row = g_component.attr("custom_widgets_container")(list_of({button}));
        object nav = self.attr("navigator")(
            nb::arg("title") = "Model Explainability", nb::arg("tab_area") = true,
            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("data_select"), self.attr("model_select")}),
            nb::arg("custom_widgets") = list_of({row}));
        self.attr("panel_template")(nav);
        // Fits the settings to the first model before the panel is filled, since the tabs read
        // `model_idx` from them when they draw.
        self.attr("_moe_params_update")();
        object errors = self.attr("get_loading_error")(
            nb::arg("model_selected") = list_of({nb::borrow(self.attr("model_select").attr("v_model"))}));
        // If something could not be loaded, the messages take the place reserved for them in the
        // panel and no tab is computed.
        if (nb::len(errors)) nb::setattr(self.attr("whole_panel").attr("children")[1].attr("children")[0], "children", errors);
        else self.attr("initialize_panel")();
        // From here on the user's choices reach the handlers. The dataset selector is bound
        // through a method of its own, the others directly to their change event.
        self.attr("selected_item").attr("on_event")("change", switch_btn);
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        self.attr("model_select").attr("on_event")("change", connect_model);
        return self.attr("whole_panel");
    }, "Get whole model explainability panel");

    b.method("_connect_model", {arg("self"), arg("name")}, [](Call& c) -> object {
        handle self = c.self();
        object name = nb::borrow(c["name"]);
        // A model that cannot be loaded leaves the panel on the model in use.
        if (!name.is_none())
            velkor::panel::choose_models(self, "model_select", {}, {"model"}, name, [&] { self.attr("_load_model")(name); });
        self.attr("_show_model")(name);
        return nb::none();
    }, "The model handler's body: load the chosen model and redraw the panel for it.");

    // The common path after a change of dataset, split or model. Old results go first, then the
    // settings are fitted, then the suite and helper are rebuilt, and only then is the panel
    // drawn.
    b.method("_show_model", {arg("self"), arg("name")}, [](Call& c) -> object {
        handle self = c.self();
        object name = nb::borrow(c["name"]);
        // What the tabs show and hold, and the clicked feature, belong to the
        // earlier model, split or dataset: both tabs compute again.
        self.attr("invalidate_results")();
        nb::setattr(self, "event_id", nb::none());
        // An emptied list tells `_global_panel` and `_local_panel` to compute again. Without it
        // they would return at once and keep showing the old charts.
        for (const char* tab : {"global", "local"}) self.attr("switch_dict")[tab]["output_area"] = nb::list();
        // The sample index is limited before `_moe_params_update` copies it into the default, so
        // an index beyond a shorter split is not carried on.
        fit_sample_index(self);
        self.attr("_moe_params_update")();
        // With an error the method ends before the suite is rebuilt, so the panel shows the
        // messages and computes nothing.
        object errors = self.attr("get_loading_error")(nb::arg("model_selected") = list_of({name}));
        if (nb::len(errors)) {
            nb::setattr(self.attr("whole_panel").attr("children")[1].attr("children")[0], "children", errors);
            return nb::none();
        }
        // Clears a message left from an earlier choice, which would otherwise stay above the new
        // charts.
        nb::setattr(self.attr("whole_panel").attr("children")[1].attr("children")[0], "children", nb::list());
        object model = self.attr("model");
        object ts = g_suite_cls(self.attr("ds"), nb::arg("model") = model);
        nb::setattr(self, "ts", ts);
        // The tabs compute only through this helper, so it has to be replaced before
        // `initialize_panel` runs; the charts would otherwise describe the earlier model or
        // dataset.
        nb::setattr(self, "explainability_obj",
                    g_explainability(ts, nb::arg("model_name") = model.attr("__class__").attr("__name__")));
        self.attr("initialize_panel")();
        return nb::none();
    }, "Redraw the panel for the loaded model (`name`, the selector's value; None: no model to show).");

    b.finish();
}
