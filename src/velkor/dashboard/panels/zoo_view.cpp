// The model zoo panel: pick a built-in model type, set its parameters in a
// form, train models of the working dataset into the panel's own model zoo,
// rank them, register them in the tracking store, and rank and delete the
// registered models of the dataset.
//
// The panel keeps its own copy of the catalogue's parameter table: the
// constructor and a change of dataset write the dataset's features into the
// monotone choices, and a panel on another dataset must not rewrite them
// under this one.
// A training or registration that fails shows its error in the panel, and
// the warnings of the model's library during a training show there too.
#include <velkor/kit.h>

#include "handled.h"
#include "model_params.h"
#include "selection.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Kept for the life of the process (never released after shutdown).
handle g_mod;

// Reads the name off the module at each call, so it works only after the module body has set g_mod
// and bound the attribute; a name not bound there raises AttributeError.
object M(const char* name) { return g_mod.attr(name); }

// Each element is appended as a new reference, so a widget placed in such a list is the same
// widget the caller keeps hold of, not a copy of it.
nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

// The length is passed along with the pointer, so the string does not end early at an embedded
// zero byte.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// Goes through Python's own bool(), so results that are not exactly True or False, such as a numpy
// boolean, are accepted too. An object whose truth test raises passes that error on.
bool truthy(handle v) { return nb::cast<bool>(kit::builtin("bool")(v)); }

// The meaning follows the container: a key for a dict, an equal element for a list, a substring
// for text. Callers that want whole-name matches must therefore pass a list or a dict, not a
// string.
bool contains(handle container, handle item) { return truthy(container.attr("__contains__")(item)); }

// The type is checked first, so None, numbers and lists compare as false instead of being read as
// text.
bool is_text(handle v, const char* s) { return PyUnicode_Check(v.ptr()) && kit::str_of(v) == s; }

// The class name of the chosen type for a task: item 0 for "Regression".
object class_for(handle model_type, handle task_type) {
    // The pair holds a regression class name and a classification class name. A task other than
    // the exact text "Regression" takes item 1.
    object pair = M("MODEL_NAME_DICT")[model_type];
    return pair[is_text(task_type, "Regression") ? 0 : 1];
}

object card_title(const char* title) {
    return M("v").attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = "text-subtitle1",
                               nb::arg("style_") = "font-size: 20px", nb::arg("children") = list_of({nb::str(title)}));
}

object row(nb::list children) {
    return M("v").attr("Row")(nb::arg("align") = "center", nb::arg("class_") = "mx-0", nb::arg("children") = children);
}

// The rows of a table as lists of cells, numeric columns rounded to 4
// decimals, missing values as None.
nb::list cells(handle frame) {
    object df = frame.attr("round")(4);
    // The cast to object has to come before the masking: a float column cannot hold None and would
    // keep NaN in its place. For example, the column [0.123456, NaN] ends as [0.1235, None].
    object plain = df.attr("astype")(kit::builtin("object"));
    plain = plain.attr("where")(df.attr("notna")(), nb::none());
    // An empty frame gives an empty list here, which is what the callers test to decide whether
    // the registered-model card is shown.
    return nb::borrow<nb::list>(plain.attr("values").attr("tolist")());
}

nb::list columns(handle frame) { return nb::borrow<nb::list>(frame.attr("columns").attr("tolist")()); }

// A dense, dismissible error alert in the frame's message container.
void alert(handle panel, object message) {
    object widget = M("v").attr("Alert")(nb::arg("class_") = "my-0", nb::arg("children") = list_of({message}),
                                         nb::arg("type") = "error", nb::arg("dense") = true, nb::arg("dismissible") = true);
    // The message container is found by position: the first child of the whole panel, then its
    // second child from the end. The other places that add messages use the same path, so a change
    // of the panel's layout has to be followed in all of them.
    object container = panel.attr("whole_panel").attr("children")[0].attr("children")[-2];
    // The children are copied to a new list and assigned back, because a widget sends a change to
    // the browser on assignment of the attribute, not when a list it already holds is altered in
    // place.
    nb::list children = nb::borrow<nb::list>(kit::builtin("list")(container.attr("children")));
    children.append(widget);
    nb::setattr(container, "children", children);
}

// A dense, dismissible warning in the frame's message container: what the
// model library said while the model named `model` trained.
void warning_alert(handle panel, handle model, handle caught) {
    std::string said;
    nb::list seen;
    for (handle w : caught) {
        // The text shown is the category and the message together, so the same message under two
        // categories counts as two warnings. For example, "UserWarning: a" twice and "UserWarning:
        // b" once give two lines.
        std::string line = kit::str_of(w.attr("category").attr("__name__")) + ": " + kit::str_of(kit::builtin("str")(w.attr("message")));
        object key = text(line);
        if (contains(seen, key)) continue;  // the same warning of every iteration once
        seen.append(key);
        said += (said.empty() ? "" : "\n") + line;
    }
    // With nothing recorded no alert is added, so a quiet training leaves the message container as
    // it was.
    if (said.empty()) return;
    object message = text(kit::str_of(model) + " trained with warnings:\n" + said);
    // The "pre-line" style keeps the line breaks between the warnings, which HTML would otherwise
    // fold into spaces, and the height limit makes a long list scroll inside the alert.
    object widget = M("v").attr("Alert")(nb::arg("class_") = "my-0", nb::arg("children") = list_of({message}),
                                         nb::arg("type") = "warning", nb::arg("dense") = true, nb::arg("text") = true,
                                         nb::arg("dismissible") = true,
                                         nb::arg("style_") = "white-space: pre-line; max-height: 160px; overflow-y: auto;");
    object container = panel.attr("whole_panel").attr("children")[0].attr("children")[-2];
    nb::list children = nb::borrow<nb::list>(kit::builtin("list")(container.attr("children")));
    children.append(widget);
    nb::setattr(container, "children", children);
}

// Runs `body` while the warnings it gives (those the filters let through)
// are recorded, and returns those about the model: what a training started
// from the panel warns of belongs in the panel, not in the log console of the
// page. Warnings about code going out of use are given as before.
template <class Body>
nb::list recording_warnings(Body&& body) {
    // The context manager is entered and left by hand, as C++ has no "with". Its entry returns the
    // list that fills while the body runs, and its exit puts the former filters and handler back,
    // so each path out of the body has to call it.
    object warnings = kit::import("warnings");
    object catcher = warnings.attr("catch_warnings")(nb::arg("record") = true);
    object caught = catcher.attr("__enter__")();
    try {
        body();
    } catch (...) {
        // The warnings recorded so far are dropped on this path; the caller gets the exception
        // alone.
        catcher.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    // The exit comes before the loop below, so that showwarning is again the handler from outside.
    // While recording is still on, passing a warning to it would append to the very list being
    // read.
    catcher.attr("__exit__")(nb::none(), nb::none(), nb::none());
    nb::list about_model;
    // issubclass takes the whole tuple, so classes derived from these three are set aside as well.
    // A FutureWarning goes to showwarning, while a UserWarning lands in the returned list.
    object aside = nb::make_tuple(kit::builtin("DeprecationWarning"), kit::builtin("PendingDeprecationWarning"),
                                  kit::builtin("FutureWarning"));
    for (handle w : caught) {
        if (truthy(kit::builtin("issubclass")(w.attr("category"), aside)))
            warnings.attr("showwarning")(w.attr("message"), w.attr("category"), w.attr("filename"), w.attr("lineno"));
        else
            about_model.append(w);
    }
    return about_model;
}

// Shows the training tab's progress bar while `body` runs (registering or
// deleting a model reloads and scores the registered ones).
template <class Body>
void with_train_progress(handle panel, Body&& body) {
    // The bar is created when the training tab is built. Before that the attribute may be absent,
    // and the body then runs without a bar.
    object bar = nb::getattr(panel, "model_train_progress", nb::none());
    if (!bar.is_none()) bar.attr("show")();
    try {
        body();
    } catch (...) {
        // An indeterminate bar keeps moving until it is hidden, so it is hidden on failure too,
        // before the error goes on to the caller, which decides how to show it.
        if (!bar.is_none()) bar.attr("hide")();
        throw;
    }
    if (!bar.is_none()) bar.attr("hide")();
}

object error_text(nb::python_error& e) {
    // An exception raised without a message has empty text, and its class name is used instead, so
    // that the alert is not blank: ValueError() shows as "ValueError".
    std::string s = kit::str_of(e.value());
    if (s.empty()) s = kit::str_of(nb::handle(e.type()).attr("__name__"));
    return text(s);
}

// The trained-model leaderboard of the zoo: model name, start time,
// duration and four scores of the task, best first.
object trained_table(handle zoo) {
    // The scores present in the zoo's own leaderboard decide the layout, not the task type: "test
    // MSE" means regression columns, "test AUC" means classification columns. The zoo's frame
    // itself is left unchanged.
    object lb = zoo.attr("leaderboard")();
    nb::list cols = columns(lb);
    std::vector<const char*> keep, rounded;
    const char* sort = nullptr;
    bool ascending = true;
    if (contains(cols, nb::str("test MSE"))) {
        keep = {"start_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"};
        sort = "test MSE";
    } else if (contains(cols, nb::str("test AUC"))) {
        keep = {"start_time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"};
        sort = "test AUC";
        // A higher AUC is better, so this order is descending, while the errors above sort
        // ascending.
        ascending = false;
    }
    nb::list kept;
    if (sort) {
        for (const char* c : keep) kept.append(nb::str(c));
    } else {
        // Without either score there is no known ranking: the columns stay as they come, apart
        // from the end time, and the rows keep the zoo's order.
        for (handle c : cols)
            if (!is_text(c, "end_time")) kept.append(c);
    }
    // The copy lets the insertion and the rounding below work on a separate frame.
    object df = lb.attr("__getitem__")(kept).attr("copy")();
    // The names are the index of the original frame and go in as a plain list, matched to the rows
    // by position. This has to happen before the sort, or names would end up beside other models'
    // scores.
    df.attr("insert")(0, "Model", kit::builtin("list")(lb.attr("index")));
    for (handle c : kept) {
        // The start time is no number, so it is kept out of the float conversion. The name column
        // is not in the list looped over and needs no such exception.
        if (is_text(c, "start_time")) continue;
        df.attr("__setitem__")(c, df.attr("__getitem__")(c).attr("astype")(kit::builtin("float")).attr("round")(4));
    }
    // Mergesort is stable, so models with equal scores keep the zoo's order, and models without a
    // score come last.
    if (sort)
        df = df.attr("sort_values")(sort, nb::arg("ascending") = ascending, nb::arg("na_position") = "last",
                                    nb::arg("kind") = "mergesort");
    nb::dict names;
    names["start_time"] = "Start Time";
    return df.attr("rename")(nb::arg("columns") = names).attr("reset_index")(nb::arg("drop") = true);
}

// Rows [parameter, value as text] of a model's `get_params` that its class's
// setting table lists.
nb::list param_rows(handle model, handle specs) {
    nb::list rows;
    // The setting table works as a filter: parameters the form does not offer are left out. Text
    // is kept as it is and other values are turned into text, so 0.1 becomes "0.1" and None
    // becomes "None".
    for (auto [key, value] : nb::borrow<nb::dict>(model.attr("get_params")())) {
        if (!contains(specs, key)) continue;
        rows.append(list_of({nb::borrow(key), PyUnicode_Check(value.ptr()) ? nb::borrow(value) : kit::builtin("str")(value)}));
    }
    return rows;
}

nb::dict param_view(nb::list rows) {
    // The keys bear the same names as the attributes the model tables take for their rows and
    // headings.
    nb::dict view;
    view["desserts"] = rows;
    view["headers"] = list_of({nb::str("Parameter"), nb::str("Value")});
    return view;
}

// Refill the registered-model table from the tracking store.
void fill_registered(handle panel) {
    // The leaderboard has to be fetched before the parameters: ranking writes registered_versions,
    // and the parameter view below reads it. In the other order the table would offer the
    // parameters of the previous ranking.
    object lb = panel.attr("_get_registered_leaderboard")();
    object table = panel.attr("leaderboard_out");
    nb::list rows = cells(lb);
    nb::list heads = columns(lb);
    object params = panel.attr("_get_registered_model_params")();
    // The table is written after everything has been computed, so an error while loading or
    // scoring a model leaves its former contents in place instead of a mix of old and new.
    nb::setattr(table, "desserts", rows);
    nb::setattr(table, "headers", heads);
    nb::setattr(table, "item_to_edit", params);
}

// The registered versions the panel shows: of each registered model, its
// newest version tagged with the working dataset, when that dataset is
// admitted; registered from the panel's experiment unless `admitted` is None
// (then any dataset and experiment). Kept as `registered_versions` (name to
// version) for the parameter view.
object rank_registered(handle self, handle admitted) {
    object zoo = self.attr("model_zoo");
    object dataset = self.attr("ds").attr("name");
    nb::dict chosen;
    // A dataset that is not admitted leaves the choice empty. The code still goes on to store that
    // empty choice, so the parameter view does not keep models from an earlier ranking.
    if (admitted.is_none() || contains(admitted, dataset)) {
        object experiment = self.attr("experiment");
        // None as owner stands for no limit on the experiment. The conditional's two sides are
        // both wrapped as object because its branches need one common type.
        object owner = experiment.is_none() || admitted.is_none() ? object(nb::none()) : object(experiment.attr("name"));
        for (handle rec : M("list_registered_models_")(nb::arg("mlflow_client") = zoo.attr("mlflow_client"),
                                                         nb::arg("format") = "records", nb::arg("dataset") = dataset,
                                                         nb::arg("experiment") = owner))
            chosen[rec["Name"]] = rec["Version"];
    }
    nb::setattr(self, "registered_versions", chosen);
    nb::list models;
    // Each chosen version is loaded from the store for scoring, so the time this takes grows with
    // the number of registered models.
    for (auto [name, version] : chosen)
        models.append(zoo.attr("load_registered_model")(nb::arg("name") = name, nb::arg("version") = version));
    // With no models the comparison is not run, and the empty frame gives a table without rows or
    // headings.
    if (nb::len(models) == 0) return M("pd").attr("DataFrame")();
    return self.attr("_get_leaderboard")(models);
}

// Classes whose list settings are folded into one constraint tuple when the form is read. Their
// setting tables must end with the increasing and then the decreasing list, since those two
// widgets are taken from the end of the form.
const char* const kMonotone[] = {"VkXGBRegressor", "VkXGBClassifier", "VkLGBMRegressor",
                                 "VkLGBMClassifier", "VkMoERegressor",  "VkMoEClassifier"};
// Classes whose constructor is also given the dataset's feature names and types, which the form
// does not ask for.
const char* const kWithFeatures[] = {"VkElasticNet", "VkLogisticRegression", "VkGAMINetRegressor", "VkGAMINetClassifier"};

// The array's length is deduced from the argument, so names can be added to the tables above
// without a count to keep in step.
template <size_t N>
bool one_of(handle name, const char* const (&names)[N]) {
    for (const char* n : names)
        if (is_text(name, n)) return true;
    return false;
}

// The chosen items of a list-kind widget ("None" when nothing is chosen).
object chosen(handle value) {
    // A text value has to be caught before the conversion: list() would split "None" into four
    // letters, which would then be looked up as feature names.
    if (value.is_none() || PyUnicode_Check(value.ptr())) return nb::list();
    return kit::builtin("list")(value);
}

}  // namespace

VELKOR_MODULE(zoo_view, m) {
    // Set first, because each helper above that calls M reads its imports from this module object.
    g_mod = m;
    m.attr("v") = kit::import("ipyvuetify");
    m.attr("pd") = kit::import("pandas");
    m.attr("copy") = kit::import("copy");
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    // These tables are shared by all who import them. The constructor therefore works on a deep
    // copy of the parameter table and reads the others without changing them.
    for (const char* name : {"MODEL_DICT", "MODEL_PARAM_DICT", "MODEL_NAME_DICT", "MODEL_NAME_GENERAL"})
        m.attr(name) = kit::import_attr("velkor.dashboard.panels.config", name);
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    m.attr("BasePanel") = base;
    m.attr("get_param_widget") = kit::import_attr("velkor.dashboard.panels.component", "get_param_widget");
    m.attr("custom_snackbar") = kit::import_attr("velkor.dashboard.panels.component", "custom_snackbar");
    m.attr("VelkorRegisterTable") = kit::import_attr("velkor.dashboard.custom_widgets", "VelkorRegisterTable");
    m.attr("VelkorRegisteredTable") = kit::import_attr("velkor.dashboard.custom_widgets", "VelkorRegisteredTable");
    m.attr("VazuZovod") = kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod");
    m.attr("ModelZoo") = kit::import_attr("velkor.models.workspace_model_zoo", "WorkspaceModelZoo");
    m.attr("list_registered_models_") = kit::import_attr("velkor.utils.registry", "list_registered_models_");
    std::string mod = kit::str_of(m.attr("__name__"));

    // The panel's state ties its methods together. The model type and the dataset's task give
    // model_obj, the class name; model_obj selects the settings the form is built from;
    // initial_params holds the form's widgets for the next training; model_zoo holds the trained
    // models. A change of model type or dataset has to renew all that depends on it.
    kit::ClassBuilder b(m, "ZooView", {base}, "Panel for training and registering models");

    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false).ann("bool"),
              arg("param_dict", nullptr).ann("Optional[dict]")},
             [cls = b.cls(), mod](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 // An owning reference is needed, since the delete callback below captures self
                 // and runs long after this call has ended.
                 object self = nb::borrow(c.self());
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                       nb::arg("data_select_disable") = c["data_select_disable"],
                                                       nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 object ds = self.attr("ds"), experiment = self.attr("experiment");
                 // The zoo is named after both dataset and experiment, in the form
                 // "dataset:experiment". The dataset callback in show_panel builds the name the
                 // same way and must be kept in step.
                 nb::setattr(self, "model_zoo",
                             M("ModelZoo")(ds, nb::arg("experiment_name") = text(kit::str_of(ds.attr("name")) + ":" +
                                                                                 kit::str_of(experiment.attr("name")))));
                 // The selection list shows display names, while the tables are keyed by model
                 // type, so the way back is kept here. Display names have to be unique: of two
                 // equal ones the last would win.
                 nb::dict inverse;
                 for (auto [key, display] : nb::borrow<nb::dict>(M("MODEL_NAME_GENERAL"))) inverse[display] = key;
                 nb::setattr(self, "inverse_name_dict", inverse);
                 object v = M("v");
                 object select = v.attr("Select")(
                     nb::arg("class_") = "my-2", nb::arg("required") = true, nb::arg("dense") = true,
                     nb::arg("outlined") = true, nb::arg("hide_details") = true, nb::arg("v_model") = "XGBoost",
                     nb::arg("label") = "Model Type", nb::arg("items") = kit::builtin("list")(M("MODEL_NAME_GENERAL").attr("values")()),
                     nb::arg("style_") = "max-width: 220px;");
                 nb::setattr(self, "model_type_select", select);
                 nb::setattr(self, "register_btn",
                             v.attr("Btn")(nb::arg("class_") = "mt-4 py-2", nb::arg("style_") = "font-color: white",
                                           nb::arg("color") = "primary",
                                           nb::arg("children") = list_of({v.attr("Icon")(nb::arg("children") = list_of(
                                                                                             {nb::str("mdi-file-edit-outline")})),
                                                                          nb::str("Register")})));
                 object info = experiment.attr("get_dataset_info")();
                 object task = info["task_type"];
                 object features = kit::builtin("list")(info["feature_names"]);
                 // The preset choice of the selection list must be one of the display names, or
                 // this lookup raises KeyError and the panel cannot be built.
                 object model_type = inverse[select.attr("v_model")];
                 nb::setattr(self, "model_type", model_type);
                 nb::setattr(self, "model_obj", class_for(model_type, task));
                 nb::setattr(self, "model_name", M("MODEL_NAME_GENERAL")[model_type]);
                 if (c["param_dict"].is_none()) {
                     nb::dict pd;
                     pd["train"] = nb::dict();
                     nb::setattr(self, "param_dict", pd);
                     self.attr("sort_out_param")();
                 }
                 nb::dict tab;
                 tab["display_name"] = "Training";
                 tab["panel_func"] = self.attr("_train_panel");
                 tab["update_func"] = nb::none();
                 tab["icon"] = "mdi-application";
                 // An empty output area marks the tab as not built yet; the function that builds
                 // the tab tests for it.
                 tab["output_area"] = nb::list();
                 tab["latest_result"] = nb::none();
                 nb::dict tabs;
                 tabs["train"] = tab;
                 nb::setattr(self, "switch_dict", tabs);
                 // The panel's own copy: its monotone choices are this dataset's features.
                 object params = M("copy").attr("deepcopy")(M("MODEL_PARAM_DICT"));
                 nb::setattr(self, "model_param_dict", params);
                 velkor::panel::offer_monotone_features(self, params, features);
                 for (auto [name, specs] : nb::borrow<nb::dict>(params)) {
                     for (auto [key, setting] : nb::borrow<nb::dict>(specs)) {
                         setting["output"] = self.attr("render_param")(setting["default"], setting["type"]);
                         // The form reads a label from each setting, so a setting without one gets
                         // its own parameter name.
                         if (!contains(setting, nb::str("label"))) setting["label"] = key;
                     }
                 }
                 nb::setattr(self, "name_wid",
                             v.attr("TextField")(nb::arg("label") = "Model Name", nb::arg("class_") = "ml-3 mr-3",
                                                 nb::arg("v_model") = self.attr("model_name"), nb::arg("required") = true,
                                                 nb::arg("hide_details") = true, nb::arg("dense") = true,
                                                 nb::arg("outlined") = true));
                 nb::setattr(self, "distribution_msg", nb::none());
                 // The registered-model table is made here and not with the tab: a change of
                 // dataset builds the tab again around this same table, and its delete callback is
                 // attached just once.
                 object table = M("VelkorRegisteredTable")(nb::arg("style_") = "width: 100%", nb::arg("desserts") = nb::list(),
                                                           nb::arg("headers") = nb::list());
                 nb::setattr(self, "leaderboard_out", table);
                 object delete_model = kit::function(
                     {"delete_model", "ZooView.__init__.<locals>.delete_model", mod, {arg("data")}},
                     [self](Call& cc) -> object {
                         velkor::panel::handled(self, [&] {
                             with_train_progress(self, [&] {
                                 // The model was registered for the panel's dataset (its zoo's).
                                 self.attr("experiment").attr("delete_model")(nb::arg("name") = cc["data"][0],
                                                                              nb::arg("dataset") = self.attr("ds").attr("name"));
                                 fill_registered(self);
                             });
                             // The card exists only after the tab was built. It is hidden when the
                             // deletion has left the table without rows, so that no empty
                             // leaderboard stays on the page.
                             object card = nb::getattr(self, "register_card", nb::none());
                             if (!card.is_none() && nb::len(object(self.attr("leaderboard_out").attr("desserts"))) == 0)
                                 card.attr("hide")();
                         }, false);
                         return nb::none();
                     });
                 table.attr("on_click")(delete_model);
                 // Maps a typed model name to the last number added to it, for names used more
                 // than once.
                 nb::setattr(self, "repeated_model_dict", nb::dict());
                 return nb::none();
             });

    // ---- parameter forms ---------------------------------------------------------------------
    b.method("_update_model_params", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        nb::list widgets, cols;
        // The widgets are made in the order of the setting table, and reading the form pairs them
        // with the settings by position. The class name, its settings and initial_params must
        // therefore change together.
        object specs = self.attr("model_param_dict")[self.attr("model_obj")];
        for (auto [key, setting] : nb::borrow<nb::dict>(specs)) {
            object w = M("get_param_widget")(nb::arg("label") = setting["label"], nb::arg("default") = setting["default"],
                                             nb::arg("type") = setting["type"], nb::arg("info") = setting["info"],
                                             nb::arg("hide_details") = true, nb::arg("class_") = "my-2");
            widgets.append(w);
            // Each parameter takes 4 of the 12 grid columns, which puts three in a row on wider
            // screens.
            cols.append(M("v").attr("Col")(nb::arg("class_") = "d-flex py-0", nb::arg("cols") = "12", nb::arg("sm") = "4",
                                           nb::arg("children") = list_of({w})));
        }
        // The old widgets are replaced as a whole, so values entered for the former model type are
        // not carried over.
        nb::setattr(self, "initial_params", widgets);
        return cols;
    }, "Build the parameter form of the current model class; returns its columns (one per parameter).");

    // ---- training tab --------------------------------------------------------------------------
    b.method("_train_panel", {arg("self")}, [mod](Call& c) -> object {
        // Held as an owning object because the callbacks below capture it by value and outlive
        // this call.
        object self = nb::borrow(c.self());
        object tab = self.attr("switch_dict")["train"];
        // A second call while the tab stands does nothing, which keeps the entered values and the
        // trained table. To force a new build, empty the output area first, as the dataset
        // callback does.
        if (nb::len(object(tab["output_area"])) > 0) return nb::none();
        object v = M("v");
        object progress = v.attr("ProgressLinear")(nb::arg("indeterminate") = true, nb::arg("style_") = "width: 80%; margin: 20px");
        progress.attr("hide")();
        // Stored on the panel so that registering and deleting a model can show the same bar as
        // training.
        nb::setattr(self, "model_train_progress", progress);
        object train_btn = v.attr("Btn")(nb::arg("color") = "primary", nb::arg("class_") = "my-6 ml-3 mr-3",
                                         nb::arg("style_") = "width: 100%", nb::arg("children") = list_of({nb::str("Train")}));
        nb::list param_cols = nb::borrow<nb::list>(self.attr("_update_model_params")());
        object table_out = M("VelkorRegisterTable")(nb::arg("style_") = "width: 100%", nb::arg("desserts") = nb::list(),
                                                    nb::arg("headers") = nb::list());
        object param_row = row(param_cols);
        // Kept on the panel so that a change of model type can replace the form's columns without
        // building the tab again.
        nb::setattr(self, "param_row", param_row);
        object param_card = v.attr("Card")(nb::arg("class_") = "my-1 px-4 pt-4", nb::arg("style_") = "width: 100%",
                                           nb::arg("children") = list_of({card_title("Model Parameters"), param_row}));
        object trained_card = v.attr("Card")(
            nb::arg("class_") = "my-2 px-4 pt-4", nb::arg("style_") = "width: 100%",
            nb::arg("children") = list_of({card_title("Trained Model Leaderboard"), row(list_of({table_out}))}));
        object register_card = v.attr("Card")(
            nb::arg("class_") = "mb-2 px-4 pt-4 mt-4", nb::arg("style_") = "width: 100%",
            nb::arg("children") = list_of({card_title("Registered Model Leaderboard"), row(list_of({self.attr("leaderboard_out")}))}));
        nb::setattr(self, "register_card", register_card);
        auto col = [&](object child) {
            return v.attr("Col")(nb::arg("class_") = "d-flex pt-2 pb-0", nb::arg("cols") = "12", nb::arg("sm") = "3",
                                 nb::arg("children") = list_of({child}));
        };
        object register_model = kit::function(
            {"register_model", "ZooView._train_panel.<locals>.register_model", mod, {arg("data")}},
            [self, table_out, register_card](Call& cc) -> object {
                // Further clicks are turned off while this registration runs, as it reloads and
                // scores models and can take a while. Both the failure path and the normal end
                // have to turn them on again.
                nb::setattr(table_out, "disable_click", nb::bool_(true));
                register_card.attr("show")();
                try {
                    with_train_progress(self, [&] {
                        // The first cell of the clicked row is passed as the model's name, which
                        // is why the trained table has to keep the name as its first column.
                        self.attr("experiment").attr("register_model")(nb::arg("name") = cc["data"][0],
                                                                       nb::arg("modelzoo") = self.attr("model_zoo"));
                        fill_registered(self);
                    });
                } catch (nb::python_error& e) {
                    alert(self, error_text(e));
                    nb::setattr(table_out, "disable_click", nb::bool_(false));
                    return nb::none();
                }
                object snackbar = self.attr("snackbar");
                // Setting true on a message bar that is already true is no change and would show
                // nothing. Going through false first makes the message appear for a second
                // registration in a row.
                nb::setattr(snackbar, "v_model", nb::bool_(false));
                nb::setattr(snackbar, "v_model", nb::bool_(true));
                nb::setattr(table_out, "disable_click", nb::bool_(false));
                return nb::none();
            });
        table_out.attr("on_click")(register_model);
        nb::list widgets = list_of({param_card,
                                    row(list_of({col(self.attr("name_wid")), col(train_btn)})),
                                    row(list_of({progress})),
                                    trained_card,
                                    register_card,
                                    row(nb::list())});
        // Nothing has been trained in a newly built tab, so this card stays hidden until a
        // training succeeds.
        trained_card.attr("hide")();
        // The bar must already be stored and the table already created at this point; the number
        // of rows this leaves decides whether the registered card is visible from the start.
        fill_registered(self);
        if (nb::len(object(self.attr("leaderboard_out").attr("desserts"))) > 0) register_card.attr("show")();
        else register_card.attr("hide")();
        object train_model = kit::function(
            {"train_model", "ZooView._train_panel.<locals>.train_model", mod, {arg("widget"), arg("event"), arg("data")}},
            [self, progress, table_out, trained_card](Call&) -> object {
                progress.attr("show")();
                try {
                    // The form is read at the click, not when the tab is built, so the current
                    // widgets and model class count. A value that cannot be converted raises here
                    // and ends as an alert.
                    object kwargs = self.attr("_render_params")();
                    object model = M("MODEL_DICT")[self.attr("model_obj")](**nb::borrow<nb::dict>(kwargs));
                    nb::setattr(self, "model", model);
                    object typed = self.attr("name_wid").attr("v_model");
                    // A cleared text field can hold None, which is treated as empty text before
                    // the checks on the name.
                    if (typed.is_none()) typed = nb::str("");
                    std::string name = kit::str_of(typed);
                    if (name.find(' ') != std::string::npos) {
                        // This path returns without an exception, so it has to hide the bar
                        // itself.
                        progress.attr("hide")();
                        alert(self, nb::str("There can not be space in model name"));
                        return nb::none();
                    }
                    object zoo = self.attr("model_zoo");
                    std::string completed = name;
                    if (contains(zoo.attr("list_model_names")(), typed)) {
                        object repeated = self.attr("repeated_model_dict");
                        // The first use of a name keeps it as typed, and later uses get a number.
                        // Typing "XGBoost" three times trains "XGBoost", then "XGBoost_v2" (no
                        // count yet, so 2), then "XGBoost_v3" (2 + 1). The counts belong to the
                        // panel and go on after a change of dataset has replaced the zoo.
                        long n = contains(repeated, typed) ? nb::cast<long>(repeated[typed]) + 1 : 2;
                        repeated[typed] = nb::int_(n);
                        completed = name + "_v" + std::to_string(n);
                    }
                    // The model has to be in the zoo before training, because training finds it by
                    // this completed name, not by the object.
                    zoo.attr("add_model")(model, nb::arg("name") = text(completed));
                    nb::list caught = recording_warnings([&] { zoo.attr("train")(text(completed)); });
                    progress.attr("hide")();
                    warning_alert(self, text(completed), caught);
                    // The table is made anew from the whole zoo, so earlier models take their rank
                    // beside the new one.
                    object lb = trained_table(zoo);
                    nb::setattr(table_out, "desserts", cells(lb));
                    nb::setattr(table_out, "headers", columns(lb));
                    nb::setattr(table_out, "item_to_edit", self.attr("_get_trained_model_params")());
                } catch (nb::python_error& e) {
                    // Python errors from any step above end here, from reading the form to filling
                    // the table. The card is not shown on this path, but a card already visible
                    // from an earlier training stays.
                    progress.attr("hide")();
                    alert(self, error_text(e));
                    return nb::none();
                }
                trained_card.attr("show")();
                return nb::none();
            });
        train_btn.attr("on_event")("click", train_model);
        // Stored as the last step: if anything above raises, the area is still empty and the next
        // call builds the tab from the start.
        tab["output_area"] = widgets;
        return nb::none();
    }, "Build the training tab once: the parameter form, the model name and Train button, the trained and the "
       "registered model leaderboards.");

    // ---- leaderboards ----------------------------------------------------------------------------
    b.method("_get_registered_leaderboard", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object experiment = self.attr("experiment");
        // With an experiment, the admitted datasets are the raw one and the processed ones from
        // its tags. The latter are a single comma-separated text, so "a,b" adds the two names a
        // and b; spaces around a comma would stay part of the name.
        nb::list admitted;
        if (!experiment.is_none()) {
            object tags = experiment.attr("get_mlflow_experiment")().attr("tags");
            admitted.append(tags.attr("get")("raw_dataset", ""));
            object pp = experiment.attr("get_mlflow_experiment")().attr("tags").attr("get")("pp_datasets", "");
            for (handle part : pp.attr("split")(",")) admitted.append(part);
        } else {
            // Without an experiment, the names of all registered datasets are admitted.
            admitted = nb::borrow<nb::list>(self.attr("ds").attr("list_registered_data")()["Name"].attr("tolist")());
        }
        return rank_registered(self, admitted);
    }, "The leaderboard of the registered models of the working dataset in the experiment's datasets.");

    // Walks through the settings of the current class and the form's widgets side by side and
    // returns what the model's constructor is called with. It must run on a form built for the
    // same class, as nothing but the position links a widget to its setting.
    b.method("_render_params", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object model_obj = self.attr("model_obj"), ds = self.attr("ds");
        nb::dict record;
        if (one_of(model_obj, kWithFeatures)) {
            record["feature_names"] = ds.attr("feature_names");
            record["feature_types"] = ds.attr("feature_types");
        }
        object widgets = self.attr("initial_params");
        object specs = self.attr("model_param_dict")[model_obj];
        object list_type = kit::builtin("list");
        bool monotone = one_of(model_obj, kMonotone);
        long i = 0;
        for (auto [key, setting] : nb::borrow<nb::dict>(specs)) {
            object kind = setting["type"];
            object value = widgets[i].attr("v_model");
            // A list setting is recognised by identity with Python's list type, so the setting
            // table has to hold the type itself, not its name.
            if (kind.ptr() == list_type.ptr()) {
                if (monotone) {
                    // The two choices are the last widgets of the form, whichever list setting the
                    // loop has reached. Both list settings therefore give the same tuple, and the
                    // second pass merely writes it again.
                    object inc = chosen(widgets[-2].attr("v_model")), dec = chosen(widgets[-1].attr("v_model"));
                    nb::list constraints;
                    // One entry per feature, in the dataset's order. With features a, b, c,
                    // increasing [a] and decreasing [a, c], the result is (1, 0, -1): a feature
                    // chosen in both lists counts as increasing.
                    for (handle f : ds.attr("feature_names"))
                        constraints.append(nb::int_(contains(inc, f) ? 1 : contains(dec, f) ? -1 : 0));
                    record["monotone_constraints"] = kit::builtin("tuple")(constraints);
                } else {
                    record[key] = chosen(value);
                }
            } else if (is_text(value, "None")) {
                // The text "None" is handled before the conversion, since it cannot be read as a
                // number. A parameter set this way reaches the model as a real None.
                record[key] = nb::none();
            } else {
                record[key] = self.attr("render_param")(value, kind);
            }
            // Advances for every setting, whichever branch handled it; skipping one would shift
            // all later values to the wrong parameter.
            ++i;
        }
        object type = self.attr("model_type");
        // These options quiet the libraries' own training output. They are not part of the form,
        // and being set last they replace an entry of the same name.
        if (is_text(type, "catboost")) record["silent"] = true;
        if (is_text(type, "lgbm")) record["verbose"] = -1;
        return record;
    }, "The keyword arguments of the current form (monotone choices become \"monotone_constraints\").");

    b.method("_get_registered_model_params", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object zoo = self.attr("model_zoo");
        object params = self.attr("model_param_dict");
        nb::dict view;
        // The versions the registered leaderboard last ranked.
        for (auto [name, version] : nb::borrow<nb::dict>(nb::getattr(self, "registered_versions", nb::dict()))) {
            object model = zoo.attr("load_registered_model")(nb::arg("name") = name, nb::arg("version") = version);
            object cls = model.attr("__class__").attr("__name__");
            // A registered model may be of a class without a setting table; it gets an empty
            // parameter list so that it still has an entry under its name.
            view[name] = param_view(contains(params, cls) ? param_rows(model, params[cls]) : nb::list());
        }
        return view;
    }, "The parameters of the registered models the leaderboard shows, by registered name.");

    b.method("_get_trained_model_params", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object zoo = self.attr("model_zoo");
        nb::dict view;
        for (handle name : zoo.attr("models")) {
            object model = zoo.attr("get_model")(name);
            // The class is indexed directly, so a model in the zoo must be of a class listed in
            // the parameter table, or this raises KeyError.
            object specs = self.attr("model_param_dict")[model.attr("__class__").attr("__name__")];
            view[name] = param_view(param_rows(model, specs));
        }
        return view;
    }, "The parameters of the zoo's models, by model name.");

    b.method("_get_trained_leaderboard", {arg("self")}, [](Call& c) -> object {
        // None lifts the limits on dataset list and experiment. Like the other ranking, this
        // replaces registered_versions, so a parameter view read afterwards describes this
        // selection.
        return rank_registered(c.self(), nb::none());
    }, "The leaderboard of every registered model of the working dataset, whichever experiment registered it.");

    // ---- assembly ----------------------------------------------------------------------------
    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        object self = nb::borrow(c.self());
        object nav = self.attr("navigator")(nb::arg("title") = "Model Training",
                                            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("model_type_select")}));
        // The frame has to exist before the message container can be looked up in it below.
        self.attr("panel_template")(nav);
        self.attr("initialize_panel")();
        object snackbar = M("custom_snackbar")("Model Registered");
        // Registration shows this bar by reading it from the panel at the click, so it must be
        // stored before the user can register a model.
        nb::setattr(self, "snackbar", snackbar);
        object container = self.attr("whole_panel").attr("children")[0].attr("children")[-2];
        nb::list children = nb::borrow<nb::list>(kit::builtin("list")(container.attr("children")));
        children.append(snackbar);
        nb::setattr(container, "children", children);
        object connect_data = kit::function(
            {"connect_data", "ZooView.show_panel.<locals>.connect_data", mod, {arg("widget"), arg("event"), arg("data")}},
            [self](Call& cc) -> object {
                velkor::panel::handled(self, [&] {
                    velkor::panel::load_chosen_data(self, self.attr("get_registered_data_name")(cc["data"]));
                    // Read after the load, so that the zoo, the model class and the feature
                    // choices below all belong to the newly chosen dataset.
                    object ds = self.attr("ds");
                    nb::setattr(self, "model_zoo",
                                M("ModelZoo")(ds, nb::arg("experiment_name") = text(kit::str_of(ds.attr("name")) + ":" +
                                                                                    kit::str_of(self.attr("experiment").attr("name")))));
                    // The previous model was made for the former dataset, so it is dropped along
                    // with the old zoo.
                    nb::setattr(self, "model", nb::none());
                    // The model type stays as chosen, but the new dataset may have another task:
                    // going from regression to classification changes the class from item 0 to
                    // item 1 of the pair.
                    nb::setattr(self, "model_obj", class_for(self.attr("model_type"), ds.attr("task_type")));
                    // Has to come before the tab is built again, because the form takes its
                    // settings from this table.
                    velkor::panel::offer_monotone_features(self, self.attr("model_param_dict"), ds.attr("feature_names"));
                    // The base keeps a built tab: empty it so that it is built for the new dataset.
                    self.attr("switch_dict")["train"]["output_area"] = nb::list();
                    self.attr("initialize_panel")();
                });
                return nb::none();
            });
        object change_model_type = kit::function(
            {"change_model_type", "ZooView.show_panel.<locals>.change_model_type", mod, {arg("widget"), arg("event"), arg("data")}},
            [self](Call& cc) -> object {
                nb::setattr(self, "model", nb::none());
                object type = self.attr("inverse_name_dict")[cc["data"]];
                nb::setattr(self, "model_type", type);
                nb::setattr(self, "model_obj", class_for(type, self.attr("ds").attr("task_type")));
                nb::setattr(self, "model_name", M("MODEL_NAME_GENERAL")[type]);
                // Replaces initial_params as well as returning the columns. The row has to receive
                // these columns, or the user would edit widgets that training no longer reads.
                object cols = self.attr("_update_model_params")();
                // The row is missing if the tab was not built; the new widgets are then just kept
                // on the panel.
                object param_row = nb::getattr(self, "param_row", nb::none());
                if (!param_row.is_none()) nb::setattr(param_row, "children", cols);
                // The suggested name follows the model type and overwrites a name the user has
                // typed.
                nb::setattr(self.attr("name_wid"), "v_model", self.attr("model_name"));
                return nb::none();
            });
        self.attr("bind_dataset_select")(connect_data);
        self.attr("model_type_select").attr("on_event")("change", change_model_type);
        return self.attr("whole_panel");
    }, "Get whole model panel");

    // Scores the given models on the train and test parts of the working dataset and turns the
    // nested result into one row per model. Used for registered models; the zoo's own models are
    // ranked from the zoo's leaderboard instead.
    b.method("_get_leaderboard", {arg("self"), arg("model_list")}, [](Call& c) -> object {
        handle self = c.self();
        object suite = M("VazuZovod")(self.attr("ds"), nb::arg("models") = c["model_list"]);
        object value = suite.attr("compare_accuracy_table")(nb::arg("train_dataset") = "train",
                                                            nb::arg("test_dataset") = "test", nb::arg("metric") = nb::none())
                           .attr("value");
        nb::list rows;
        nb::list header;
        for (auto [model_name, metrics] : nb::borrow<nb::dict>(value)) {
            // Started afresh for each model, so the last model's heading names the columns of the
            // whole table. All models must therefore report the same metrics in the same order.
            header = list_of({nb::str("Model")});
            object parts = kit::builtin("str")(model_name).attr("split")("-");
            // Drops the part after the last dash of the key and joins the rest again, so dashes
            // within a name survive: "my-model-3" splits into my, model, 3 and gives "my-model".
            nb::list r = list_of({nb::str("-").attr("join")(parts[kit::builtin("slice")(nb::none(), -1)])});
            // The comparison's value: model -> data part -> metric -> score.
            object train = metrics["train"], test = metrics["test"];
            for (handle metric : kit::builtin("list")(train)) {
                std::string name = kit::str_of(metric);
                // Other metrics are skipped in the row and the heading alike, which keeps both at
                // the same length. A kept metric adds two cells, for example "train MSE" and "test
                // MSE", and must be present for both data parts.
                if (name != "MSE" && name != "MAE" && name != "AUC" && name != "ACC") continue;
                r.append(train[metric]);
                r.append(test[metric]);
                header.append(text("train " + name));
                header.append(text("test " + name));
            }
            rows.append(r);
        }
        object df = M("pd").attr("DataFrame")(rows, nb::arg("columns") = header);
        // Lower is better for the error and higher for AUC. With neither column the rows keep the
        // order of the comparison; equal scores keep it too, as the sort is stable.
        if (contains(header, nb::str("test MSE")))
            df = df.attr("sort_values")("test MSE", nb::arg("ascending") = true, nb::arg("na_position") = "last",
                                        nb::arg("kind") = "mergesort");
        else if (contains(header, nb::str("test AUC")))
            df = df.attr("sort_values")("test AUC", nb::arg("ascending") = false, nb::arg("na_position") = "last",
                                        nb::arg("kind") = "mergesort");
        // Numbers the rows from 0 in ranked order, dropping the positions they had before the
        // sort.
        return df.attr("reset_index")(nb::arg("drop") = true);
    }, "Rank models by their train and test scores (MSE, MAE, AUC, ACC): lowest test MSE or highest test AUC first.");

    b.finish();
}
