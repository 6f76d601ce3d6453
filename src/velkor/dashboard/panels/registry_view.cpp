// The registry panel: the dashboard's window on the tracking store. The
// "DataSet" tab uploads a CSV file as a new dataset or as extra data of a
// registered one, lists the registered datasets with their splits and a
// preview, and deletes them; the "Experiment" tab lists the dashboard
// experiments with their datasets, processing steps, models and registered
// test results, and deletes any of them. Each tab is one `RegistryWidget`
// re-pointed from page to page.
//
// Models are read back only through the model zoo, which unpickles nothing
// outside the store's own artifact folder; an uploaded file is parsed as CSV
// text and never unpickled.
#include <velkor/kit.h>
#include "../../utils/store_write.h"

#include <string>

#include "handled.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Non-owning handles, null until the module body below assigns them. A nanobind handle keeps no
// reference of its own, so each value passes through `kit::keep` first; assigning the bare result
// of an import here would leave nothing holding it.
handle g_v, g_pd, g_literal_eval, g_deepcopy, g_StringIO, g_print, g_weakref;

// Datasets the page may show but not delete: `_get_all_datasets` marks their rows
// "disable_delete", and `listed_row` then refuses them. Names are compared whole and
// case-sensitively, so "Demo-BikeShare2" is an ordinary dataset.
const char* const kDemoDatasets[] = {"Demo-BikeShare", "Demo-CalHouse", "Demo-MockLending", "Demo-TwCredit"};
// Tags taken out of an experiment's tag text before it is listed. Those that `_get_experiments_`
// needs must be read before they are popped.
const char* const kStateTags[] = {"pp_datasets", "raw_dataset", "models", "single_dataset"};

nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }
bool has(handle mapping, const char* key) { return truthy(mapping.attr("__contains__")(key)); }
// The length is passed along with the pointer, so a string with a null byte inside is not cut
// short at it.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }
// Python's own `str()`, giving a Python object. It differs from `kit::str_of`, which gives a C++
// string; the two are nested, as in `kit::str_of(str_of(x))`, where the value may not be a Python
// string yet.
object str_of(handle v) { return kit::builtin("str")(v); }

// The column descriptions of a page: (title, row key or action), the first
// aligned at the start and not sortable.
nb::list headers(std::initializer_list<std::pair<const char*, const char*>> cols) {
    nb::list out;
    bool first = true;
    for (auto& [title, value] : cols) {
        nb::dict h;
        h["text"] = title;
        // With {"Data", "Name"} and {"Sample Size", "sample_size"}, the first column gets the
        // text, "align", "sortable" and the value, the second just its text and value.
        if (first) {
            h["align"] = "start";
            h["sortable"] = false;
        }
        h["value"] = value;
        out.append(h);
        first = false;
    }
    return out;
}

// A step of the trail above the table. Its text serves as its link too, and the go-back handlers
// tell pages apart by such names; the step for the page on show is passed as disabled.
object crumb(handle text_, bool disabled) {
    nb::dict d;
    d["text"] = text_;
    d["disabled"] = nb::bool_(disabled);
    d["href"] = text_;
    return d;
}
// The go-back handlers compare with "All", the capitalised text here, and not with the lower-case
// link; renaming the text means changing both handlers.
object all_crumb() {
    nb::dict d;
    d["text"] = "All";
    d["disabled"] = false;
    d["href"] = "all";
    return d;
}

// A value the browser can take: numpy scalars become Python ones, a missing
// number becomes None (JSON has no not-a-number).
object plain(handle value) {
    object v = nb::borrow(value);
    // Both attributes are asked for, since many plain Python objects have neither. A numpy array
    // has both as well, and its `item()` raises unless it holds exactly one element, so this
    // function is meant for single cells.
    if (nb::hasattr(v, "item") && nb::hasattr(v, "dtype")) v = v.attr("item")();
    // Not-a-number is the one float that differs from itself. A numpy float64 NaN first becomes a
    // Python float above and then None here; an int64 of 7 becomes 7, and infinities pass
    // unchanged.
    if (PyFloat_Check(v.ptr()) && PyFloat_AsDouble(v.ptr()) != PyFloat_AsDouble(v.ptr())) return nb::none();
    return v;
}

// Both overloads are needed: with the bool one alone, a string literal would convert silently to
// `true`, because a pointer converts to bool.
void put(handle o, const char* key, const char* value) { nb::setattr(o, key, nb::str(value)); }
void put(handle o, const char* key, bool value) { nb::setattr(o, key, nb::bool_(value)); }

// Looked up at each call, unlike the classes stored on the module when it loads, so loading this
// module does not itself import the experiment module.
object experiment_class() { return kit::import_attr("velkor.dashboard.experiment", "Experiment"); }

// The row of `listed` that a row sent by the page stands for, matched on
// `key`: the page is not trusted to send a row the panel listed, nor one it
// may act on (a row marked "disable_delete" is refused).
object listed_row(handle listed, handle row, const char* key, const char* what) {
    // A row that is not a dict and a row without the key both end up as None, which skips the
    // search and leads to the "must be one of those listed" error.
    object value = PyDict_Check(row.ptr()) ? nb::borrow<nb::dict>(row).attr("get")(key) : object(nb::none());
    object found;
    if (!value.is_none())
        for (handle r : listed)
            if (PyDict_Check(r.ptr()) && nb::borrow<nb::dict>(r).attr("get")(key).equal(value)) {
                // The first match wins, and it is the panel's own row that is kept. Callers then
                // take ids and names from it, so any other field the page sent along has no
                // effect.
                found = nb::borrow(r);
                break;
            }
    if (!found.is_valid())
        kit::raise(PyExc_ValueError, std::string("The ") + what + " to delete must be one of those listed on the page, "
                                     "named under \"" + key + "\"; got " + kit::repr_of(row).substr(0, 200) + ".");
    // The flag is read from the listed row, not from the one the page sent, so leaving it out of
    // the request does not lift the refusal. A row without the flag counts as deletable.
    if (truthy(nb::borrow<nb::dict>(found).attr("get")("disable_delete", false)))
        kit::raise(PyExc_ValueError, std::string("The ") + what + " " + kit::repr_of(value) + " cannot be deleted.");
    return found;
}

// Runs a deletion asked for by the page; its failure is shown in the panel.
// No panel indicator: it would redraw the tab and lose the page on show (the
// page's table shows a progress bar of its own while its handlers run).
template <typename F>
void deleting(handle self, F&& body) {
    velkor::panel::handled(self, std::forward<F>(body), false);
}

// Points widget callbacks at bound methods of the panel. A callback not named in `pairs` keeps the
// method an earlier page gave it, so a page that shows an action column must name the handler for
// it here, even if another page uses the same one.
void set_handlers(handle widget, handle self, std::initializer_list<std::pair<const char*, const char*>> pairs) {
    for (auto& [member, method] : pairs) nb::setattr(widget, member, self.attr(method));
}

}  // namespace

// What is stored on the module is looked up again through `mod.attr(...)` whenever a method runs,
// so replacing such an attribute changes what the methods use. The `g_` handles are read directly
// and do not follow a replacement.
VELKOR_MODULE(registry_view, m) {
    m.attr("MlflowClient") = kit::import_attr("mlflow.client", "MlflowClient");
    m.attr("mlflow") = kit::import("mlflow");
    g_literal_eval = kit::keep(kit::import_attr("ast", "literal_eval"));
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_StringIO = kit::keep(kit::import_attr("io", "StringIO"));
    g_pd = kit::keep(kit::import("pandas"));
    g_print = kit::keep(kit::builtin("print"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    m.attr("BasePanel") = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    m.attr("MODEL_PARAM_DICT") = kit::import_attr("velkor.dashboard.panels.config", "MODEL_PARAM_DICT");
    m.attr("custom_snackbar") = kit::import_attr("velkor.dashboard.panels.component", "custom_snackbar");
    m.attr("RegistryWidget") = kit::import_attr("velkor.dashboard.custom_widgets.registry", "RegistryWidget");
    m.attr("VelkorFileInput") = kit::import_attr("velkor.dashboard.custom_widgets.upload_inputs", "VelkorFileInput");
    m.attr("WorkspaceDataset") = kit::import_attr("velkor.data.workspace_dataset", "WorkspaceDataset");
    m.attr("WorkspaceModelZoo") = kit::import_attr("velkor.models.workspace_model_zoo", "WorkspaceModelZoo");
    m.attr("WorkspaceVazuZovod") = kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod");
    m.attr("list_registered_models_") = kit::import_attr("velkor.utils.registry", "list_registered_models_");
    m.attr("get_mlflow_config") = kit::import_attr("velkor.utils.mlflow", "get_mlflow_config");
    m.attr("convert_timestamp_to_datetime") = kit::import_attr("velkor.utils.helper", "convert_timestamp_to_datetime");
    m.attr("VELKOR_DATASET_TAG") = kit::import_attr("velkor.utils.constants", "VELKOR_DATASET_TAG");
    // Captured by value in the method bodies. It holds no reference to the module, which therefore
    // has to outlive the class.
    handle mod = m;
    std::string modname = kit::str_of(m.attr("__name__"));
    // Builds the qualified name Python gives a nested function: `qual("show_panel", "switch_btn")`
    // yields "RegistryView.show_panel.<locals>.switch_btn".
    auto qual = [](const char* method, const char* local) {
        return std::string("RegistryView.") + method + ".<locals>." + local;
    };

    kit::ClassBuilder b(m, "RegistryView", {m.attr("BasePanel")}, "Panel for managing registry");

    // ---- frame ---------------------------------------------------------------------
    b.method("__init__", {arg("self")}, [mod, cls = b.cls()](Call& c) -> object {
        handle self = c.self();
        // The panel runs on an experiment of its own, named by the registry tag.
        // `_get_experiments_` leaves out that same name, so the panel does not list itself.
        object experiment = experiment_class()(nb::arg("name") = mod.attr("VELKOR_DATASET_TAG"));
        // The base class is set up first, so that the fields assigned below replace any of the
        // same name it may have set, `switch_dict` included.
        kit::super(cls, self)
            .attr("__init__")(nb::arg("experiment") = experiment, nb::arg("panel_height") = 300);
        object uri = mod.attr("get_mlflow_config")()[1];
        // Has to come before the client is made: an `MlflowClient` built without arguments takes
        // the tracking address in force at that moment.
        mod.attr("mlflow").attr("set_tracking_uri")(uri);
        nb::setattr(self, "mlflow_client", mod.attr("MlflowClient")());
        // The MLflow experiment on show, which the content pages and deletions read for its name.
        // `exp_dict` beside it is the list row it was opened from, kept so that a deletion can
        // open the same page again.
        nb::setattr(self, "exp", nb::none());
        nb::setattr(self, "exp_dict", nb::none());
        // This list and `fs_list`, `models` and `exps` below hold the rows last read from the
        // store. They feed the tables, and the deletions check the page's request against them, so
        // they must exist before either happens.
        nb::setattr(self, "all_dataset_list", nb::list());
        nb::setattr(self, "fs_list", nb::list());
        nb::setattr(self, "models", nb::list());
        // Maps a model's name to the headers and rows of its parameter table; filled along with
        // `models` and read by `_view_parameter_`.
        nb::setattr(self, "params", nb::dict());
        nb::setattr(self, "exps", nb::list());
        // The name of the processed dataset of the experiment on show, in the form dataset +
        // "_pp_" + experiment; `_view_model_` sets it.
        nb::setattr(self, "ds_name", nb::none());
        // Despite its name this holds the whole row of the dataset on show, so readers take
        // `["Name"]` from it.
        nb::setattr(self, "dataset_name", nb::none());
        nb::dict params;
        params["datasets"] = nb::dict();
        params["experiments"] = nb::dict();
        nb::setattr(self, "param_dict", params);
        auto tab = [&](const char* name, const char* icon, const char* func) {
            nb::dict t;
            t["display_name"] = name;
            t["icon"] = icon;
            t["panel_func"] = self.attr(func);
            t["update_func"] = nb::none();
            // An empty list marks a tab that has not been built yet; both tab methods test its
            // length before filling it.
            t["output_area"] = nb::list();
            t["latest_result"] = nb::none();
            return t;
        };
        nb::dict tabs;
        tabs["datasets"] = tab("DataSet", "mdi-grid", "_datasets_panel");
        tabs["experiments"] = tab("Experiment", "mdi-test-tube", "_experiments_panel");
        nb::setattr(self, "switch_dict", tabs);
        // One widget for each tab, so moving between pages in one tab leaves the page on show in
        // the other alone.
        nb::setattr(self, "exp_registry_widget", mod.attr("RegistryWidget")());
        nb::setattr(self, "ds_registry_widget", mod.attr("RegistryWidget")());
        // Both first pages are filled on construction, so creating the panel already reads the
        // store. The client, the lists and the two widgets have to be in place by now, since these
        // methods use them.
        self.attr("_index_page_")();
        self.attr("_dataset_page_")();
        return nb::none();
    });

    b.method("show_panel", {arg("self")}, [modname, qual](Call& c) -> object {
        handle self = c.self();
        self.attr("sort_out_param")();
        object bar = self.attr("navigator")(nb::arg("title") = "Registry Hub", nb::arg("select_list") = nb::list(),
                                            nb::arg("tab_area") = true);
        self.attr("panel_template")(bar);
        // The handler is attached to a widget the panel holds, so a strong reference would close a
        // cycle from the panel through the widget and handler back to the panel.
        object self_ref = g_weakref(nb::borrow(self));
        object switch_btn = kit::function({"switch_btn", qual("show_panel", "switch_btn"), modname,
                                           {arg("widget"), arg("event"), arg("data")}},
                                          [self_ref](Call& cc) -> object {
                                              object panel = self_ref();
                                              // The weak reference gives None once the panel is
                                              // gone, and a late tab event is then ignored.
                                              if (!panel.is_none()) panel.attr("switch_tab_general")(cc["data"]);
                                              return nb::none();
                                          });
        self.attr("selected_item").attr("on_event")("change", switch_btn);
        // The registry's own dataset is empty, so the frame does not draw a tab by
        // itself: show the first one.
        self.attr("initialize_panel")();
        return self.attr("whole_panel");
    }, "Get whole registry panel");

    // ---- dataset list --------------------------------------------------------------
    b.method("_dataset_page_", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // Runs before the items are set below because it binds a new list to `all_dataset_list`;
        // handing over the field any earlier would show the previous list.
        self.attr("_get_all_datasets")();
        object w = self.attr("ds_registry_widget");
        nb::setattr(w, "headers", headers({{"Name", "Name"}, {"Updated Time", "Updated Time"},
                                           {"Detail", "view_detail"}, {"Delete", "delete"}}));
        nb::setattr(w, "items", self.attr("all_dataset_list"));
        nb::setattr(w, "breadcrumbs", nb::list());
        put(w, "title", "Registered Datasets");
        // The three handlers are set again on each visit because `_view_dataset_` points the
        // delete action at data splits on this same widget.
        set_handlers(w, self, {{"handle_go_back", "_go_back2_"}, {"handle_view_detail_item", "_view_dataset_"},
                               {"handle_delete_item", "_delete_dataset_"}});
        return nb::none();
    });

    b.method("_go_back2_", {arg("self"), arg("page", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        handle page = c["page"];
        // Anything but the text "All", a call without a page included, reopens the splits of the
        // dataset last opened. In the trail All / sales / test of a preview, choosing "sales"
        // therefore leads back to the splits of "sales".
        if (PyUnicode_Check(page.ptr()) && kit::str_of(page) == "All") self.attr("_dataset_page_")();
        else self.attr("_view_dataset_")(self.attr("dataset_name"));
        return nb::none();
    });

    b.method("_get_all_datasets", {arg("self"), arg("splitted", false)}, [mod](Call& c) -> object {
        handle self = c.self();
        object ds = mod.attr("WorkspaceDataset")();
        nb::list rows;
        // The field and `rows` are the same list, so what is appended below shows up in the field.
        // Should a lookup raise midway, the field holds the rows read so far.
        nb::setattr(self, "all_dataset_list", rows);
        object table = ds.attr("list_registered_data")();
        // Newest first; the stable sort keeps datasets with equal times in the order the registry
        // gave them, so the table does not shuffle between reads.
        object records = table.attr("sort_values")("Updated Time", nb::arg("ascending") = false, nb::arg("kind") = "stable").attr("to_dict")("records");
        // The tag is compared as text, so the flag is turned into "True" or "False". With the
        // default of false, a dataset tagged "True" is left out.
        std::string wanted = truthy(c["splitted"]) ? "True" : "False";
        for (handle rec : records) {
            // The tags come from a second lookup by name, and the first row of its result is the
            // one used.
            object tags = ds.attr("list_registered_data")(rec["Name"])["Tags"].attr("iloc")[0];
            // Borrowing shares the dict instead of copying it, so the flags and cleaned values
            // below are written into the record itself.
            object row = nb::borrow(rec);
            row["disable_detail"] = false;
            std::string name = kit::str_of(rec["Name"]);
            for (const char* demo : kDemoDatasets)
                if (name == demo) row["disable_delete"] = true;
            // A dataset without this tag is listed whichever kind was asked for; the tag has to be
            // present and different for the row to be dropped.
            if (has(tags, "splitted") && kit::str_of(str_of(tags["splitted"])) != wanted) continue;
            // The browser takes JSON: the registry's own columns may hold other types.
            for (handle key : kit::builtin("list")(row)) row[key] = plain(row[key]);
            rows.append(row);
        }
        return nb::none();
    });

    b.method("_get_data_splits", {arg("self"), arg("ds_name").type("str")}, [mod](Call& c) -> object {
        // Stands outside the `try`, so an error raised here reaches the caller, whereas the
        // failures below end in an empty list.
        kit::check_declared(c);
        nb::list out;
        try {
            object ds = mod.attr("WorkspaceDataset")();
            object tags = ds.attr("list_registered_data")(c["ds_name"])["Tags"].attr("iloc")[0];
            // The tag holds the text of a dict, and `literal_eval` accepts Python literals and
            // runs no code. For example, "{'main': 800, 'test': 200}" gives one row for main with
            // 800 and one for test with 200.
            object splits = g_literal_eval(tags["data_splits"]);
            for (handle item : splits.attr("items")()) {
                nb::dict row;
                row["Name"] = item[0];
                row["sample_size"] = item[1];
                // The main split is marked as not deletable, and `_delete_detail_` checks against
                // these very rows, so the mark holds for a request sent by the page too.
                row["disable_delete"] = nb::bool_(PyUnicode_Check(item[0].ptr()) && kit::str_of(item[0]) == "main");
                out.append(row);
            }
        } catch (nb::python_error& e) {
            // Errors outside `Exception`, such as a keyboard interrupt, go on to the caller. The
            // others, such as an unknown dataset or a missing or unreadable tag, make the page
            // show no splits.
            if (!e.matches(PyExc_Exception)) throw;
            // A new list and not `out`, which may already hold some of the rows when a later one
            // fails.
            return nb::list();
        }
        return out;
    });

    // ---- experiment list -----------------------------------------------------------
    b.method("_experiments_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object area = self.attr("switch_dict")["experiments"]["output_area"];
        // The widget is placed in the tab once. The index page below is drawn on every call, so
        // opening the tab again returns to the experiment list with fresh data.
        if (!nb::len(area)) self.attr("switch_dict")["experiments"]["output_area"] = list_of({self.attr("exp_registry_widget")});
        self.attr("_index_page_")();
        return nb::none();
    });

    b.method("_index_page_", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // Must precede the assignment of the items: it replaces the list in `exps` instead of
        // refilling the old one.
        self.attr("_get_experiments_")();
        object w = self.attr("exp_registry_widget");
        nb::setattr(w, "headers",
                    headers({{"Name", "name"}, {"Last Update Time", "last_update_time"}, {"DataSet", "dataset"},
                             {"Detail", "view_detail"}, {"Processing", "view_processing"}, {"Model", "view_model"},
                             {"Vazuzovod", "view_vazuzovod"}, {"Delete", "delete"}}));
        nb::setattr(w, "items", self.attr("exps"));
        nb::setattr(w, "breadcrumbs", nb::list());
        put(w, "title", "Experiments");
        // Every action of the index is named again because other pages of the tab reuse them: the
        // model page, for one, points "handle_view_model_item" at `_view_parameter_`, and without
        // this reset the index would open parameters instead of models.
        set_handlers(w, self, {{"handle_go_back", "_go_back_"}, {"handle_view_detail_item", "_view_detail_"},
                               {"handle_view_processing_item", "_view_processing_"},
                               {"handle_view_model_item", "_view_model_"},
                               {"handle_view_vazuzovod_item", "_view_vazuzovod_"},
                               {"handle_delete_item", "_delete_experiment_"}});
        return nb::none();
    });

    b.method("_get_experiments_", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        nb::list rows;
        // Bound before it is filled, as in `_get_all_datasets`, so the previous rows are gone as
        // soon as the read begins.
        nb::setattr(self, "exps", rows);
        std::string registry = kit::str_of(mod.attr("VELKOR_DATASET_TAG"));
        object convert = mod.attr("convert_timestamp_to_datetime");
        // Called without arguments, the client returns active experiments, so one that has been
        // deleted drops out of the list at the next read.
        for (handle e : self.attr("mlflow_client").attr("search_experiments")()) {
            // A copy, so popping the state tags below does not alter the tags held by the MLflow
            // experiment object.
            object tags = kit::builtin("dict")(e.attr("tags"));
            std::string name = kit::str_of(e.attr("name"));
            // Leaves out experiments tagged "register_purpose", the panel's own experiment and the
            // "Default" one that MLflow creates itself.
            if (has(tags, "register_purpose") || name == registry || name == "Default") continue;
            // An experiment made outside the dashboard lacks the state tags: it is
            // listed with no dataset and nothing to open.
            auto tag = [&](const char* key) { return has(tags, key) ? kit::str_of(str_of(tags[key])) : std::string(); };
            // Read ahead of the loop that pops the state tags. A missing tag gives an empty
            // string, which the flags below treat as nothing to open.
            std::string raw = tag("raw_dataset"), pp = tag("pp_datasets"), models = tag("models");
            for (const char* key : kStateTags) tags.attr("pop")(key, nb::none());
            object fs = mod.attr("WorkspaceVazuZovod")(nb::arg("name") = e.attr("name"));
            // The results are counted from the store with one lookup for each experiment, so the
            // time this list takes grows with the number of experiments.
            size_t n_results = nb::len(fs.attr("list_registered_tests")());
            nb::dict row;
            row["id"] = e.attr("experiment_id");
            row["name"] = e.attr("name");
            row["creation_time"] = convert(e.attr("creation_time"));
            row["last_update_time"] = convert(e.attr("last_update_time"));
            row["dataset"] = text(raw);
            row["tags"] = str_of(tags);
            row["disable_detail"] = nb::bool_(raw.empty());
            // The tag holds the text of a dict, so "{}" means no processed data just as a missing
            // tag does. An experiment with raw data "bank" and "{}" here can open its details but
            // not its processing steps; the model flag below works the same way.
            row["disable_processing"] = nb::bool_(pp == "{}" || pp.empty());
            row["disable_model"] = nb::bool_(models == "{}" || models.empty());
            row["disable_vazuzovod"] = nb::bool_(n_results == 0);
            rows.append(row);
        }
        return nb::none();
    });

    b.method("_go_back_", {arg("self"), arg("page", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        handle page = c["page"];
        // A go-back without a page name does nothing here, unlike `_go_back2_`, which falls back
        // to the dataset last opened.
        if (!PyUnicode_Check(page.ptr())) return nb::none();
        std::string p = kit::str_of(page);
        if (p == "All") {
            self.attr("_index_page_")();
        } else if (p == "DataSets") {
            self.attr("_dataset_page_")();
        } else {
            // Any other name is taken as an experiment's and opens its models. This serves the
            // trail All / experiment / model of the parameter page; a name that is no longer
            // listed leaves the page as it is.
            for (handle row : self.attr("exps"))
                if (kit::str_of(str_of(row["name"])) == p) {
                    self.attr("_view_model_")(row);
                    break;
                }
        }
        return nb::none();
    });

    b.method("_delete_experiment_", {arg("self"), arg("item", nullptr)}, [mod](Call& c) -> object {
        handle self = c.self();
        deleting(self, [&] {
            // Matched by name, but the id used for the deletion comes from the row the panel
            // itself listed.
            object row = listed_row(self.attr("exps"), c["item"], "name", "experiment");
            // The experiment is not opened (its dataset may be gone): its test
            // results are read through its suite, the experiment is deleted
            // first, so that a failure leaves it whole, and only then do its
            // results go. Reopening a deleted experiment resets its state.
            object suite = mod.attr("WorkspaceVazuZovod")(nb::arg("name") = row["name"]);
            object results = suite.attr("list_registered_tests")().attr("to_dict")("records");
            object client = self.attr("mlflow_client");
            // The write goes through `store_write` together with the store's address and a
            // description of what is being done; the deletion itself is the callback passed last.
            velkor::store_write(client.attr("tracking_uri"), "deleting the experiment '" + kit::str_of(row["name"]) + "'",
                                [&] { client.attr("delete_experiment")(row["id"]); });
            // Works from the records fetched before the deletion. Each result is named by both its
            // name and its run id, as results can share a name.
            for (handle rec : results)
                suite.attr("delete_registed_test")(nb::arg("name") = rec["Name"], nb::arg("run_id") = rec["Id"]);
            self.attr("_index_page_")();
        });
        return nb::none();
    });

    // ---- experiment contents -------------------------------------------------------
    b.method("_view_vazuzovod_", {arg("self"), arg("exp")}, [](Call& c) -> object {
        handle self = c.self();
        // Fetched by id, and stored in `exp` before `_get_vazuzovod_` runs, because that method
        // takes the experiment's name from the field.
        object exp = self.attr("mlflow_client").attr("get_experiment")(c["exp"]["id"]);
        nb::setattr(self, "exp", exp);
        // `_delete_vazuzovod_` passes this row back to this method to redraw the page after a
        // deletion.
        nb::setattr(self, "exp_dict", c["exp"]);
        self.attr("_get_vazuzovod_")();
        object w = self.attr("exp_registry_widget");
        nb::setattr(w, "headers", headers({{"Name", "Name"}, {"Update Time", "update_time"}, {"DataSet", "dataset"},
                                           {"Model", "model"}, {"Data", "data"}, {"Delete", "delete"}}));
        nb::setattr(w, "items", self.attr("fs_list"));
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(exp.attr("name"), true)}));
        set_handlers(w, self, {{"handle_go_back", "_go_back_"}, {"handle_delete_item", "_delete_vazuzovod_"}});
        put(w, "title", "Vazuzovod");
        return nb::none();
    });

    b.method("_get_vazuzovod_", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        object exp_name = self.attr("exp").attr("name");
        object table = mod.attr("WorkspaceVazuZovod")(nb::arg("name") = exp_name).attr("list_registered_tests")();
        nb::list rows;
        nb::setattr(self, "fs_list", rows);
        // Used to shorten the dataset names below. For the experiment "churn" the suffix is
        // "_pp_churn", so "bank_pp_churn" is shown as "bank_pp", while a raw "bank" has no such
        // part and stays as it is.
        std::string pp = "_pp_" + kit::str_of(exp_name);
        for (handle rec : table.attr("to_dict")("records")) {
            object tags = rec["Tags"];
            nb::dict row;
            // The run id, spelled in capitals as the key on which `_delete_vazuzovod_` looks up
            // the row.
            row["ID"] = rec["Id"];
            row["Name"] = rec["Name"];
            row["update_time"] = str_of(rec["Start Time"]);
            row["dataset"] = str_of(tags["dataset"]).attr("replace")(text(pp), "_pp");
            row["model"] = tags["model"];
            // The inputs are stored as the text of a dict. "dataset" is preferred over
            // "test_dataset" below; with neither of them the row gets no "data" key at all.
            object inputs = g_literal_eval(tags["inputs"]);
            if (has(inputs, "dataset")) row["data"] = plain(inputs["dataset"]);
            else if (has(inputs, "test_dataset")) row["data"] = plain(inputs["test_dataset"]);
            rows.append(row);
        }
        return nb::none();
    });

    b.method("_view_processing_", {arg("self"), arg("exp")}, [](Call& c) -> object {
        handle self = c.self();
        object exp = self.attr("mlflow_client").attr("get_experiment")(c["exp"]["id"]);
        nb::setattr(self, "exp", exp);
        // Read before the widget is touched, so a processed dataset that fails to load does not
        // leave the table half changed.
        object steps = self.attr("_get_process_steps")(c["exp"]);
        object w = self.attr("exp_registry_widget");
        nb::setattr(w, "headers", headers({{"Name", "name"}, {"Type", "type"}, {"Active", "active"},
                                           {"Imputation", "imputation"}, {"Binning", "binning"},
                                           {"Encoding", "encoding"}, {"Scaling", "scaling"},
                                           {"Target", "target_feature"}, {"Sample Weight", "sample_weight"}}));
        nb::setattr(w, "items", steps);
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(exp.attr("name"), true)}));
        // No action column is shown here, so going back is the one callback that has to be set.
        nb::setattr(w, "handle_go_back", self.attr("_go_back_"));
        put(w, "title", "Processing");
        return nb::none();
    });

    b.method("_get_process_steps", {arg("self"), arg("exp")}, [mod](Call& c) -> object {
        handle row = c["exp"];
        object ds = mod.attr("WorkspaceDataset")();
        // Processed data is registered under a combined name: dataset "bank" and experiment
        // "churn" give "bank_pp_churn".
        ds.attr("load_registered_data")(str_of(row["dataset"]) + nb::str("_pp_") + str_of(row["name"]));
        object prep = ds.attr("column_meta").attr("tags")["preprocessing"];
        object settings = prep["global_settings"];
        // A deep copy, because the loop removes and adds keys in each record; without it the
        // preprocessing metadata of the loaded dataset would change too.
        object records = g_deepcopy(prep["features"]);
        object active = settings["active"];
        nb::list out;
        for (handle rec : records) {
            // Popped without a default, so each feature record must carry both "missing" and
            // "unique"; a record without one raises a KeyError.
            rec.attr("pop")("missing");
            rec.attr("pop")("unique");
            object name = rec["name"];
            rec["active"] = truthy(active.attr("__contains__")(name)) ? "Yes" : "-";
            // This setting and the target are optional, and the `has` test comes first so that a
            // missing one gives "-" in every row instead of a KeyError. `&&` binds tighter than
            // `?:`, so both conditions decide between the two texts.
            rec["sample_weight"] = has(settings, "sample_weight") && settings["sample_weight"].equal(name) ? "Yes" : "-";
            rec["target_feature"] = has(settings, "target_feature") && settings["target_feature"].equal(name) ? "Yes" : "-";
            // The keys are copied to a list first, so the dict is not being iterated while its
            // values are replaced.
            for (handle key : kit::builtin("list")(rec)) rec[key] = plain(rec[key]);
            out.append(rec);
        }
        return out;
    });

    // ---- models and their parameters -----------------------------------------------
    b.method("_get_registered_model_params", {arg("self")}, [mod](Call& c) -> object {
        nb::dict result;
        object zoo = mod.attr("WorkspaceModelZoo")(mod.attr("WorkspaceDataset")());
        // Keyed by class name; each entry is in turn keyed by the parameters worth showing for
        // that class.
        object table = mod.attr("MODEL_PARAM_DICT");
        for (handle row : c.self().attr("models")) {
            // A model's newest version (its first row) stands for it.
            if (result.contains(row["Name"])) continue;
            nb::list rows;
            // The model itself is loaded to ask for its parameters, so this page costs one load
            // for each distinct model name.
            object model = zoo.attr("load_registered_model")(nb::arg("name") = row["Name"], nb::arg("version") = row["Version"]);
            object cls_name = model.attr("__class__").attr("__name__");
            // A class the catalogue does not describe shows no parameters rather
            // than failing the whole page.
            object setting = table.attr("get")(cls_name, nb::dict());
            for (handle item : model.attr("get_params")().attr("items")()) {
                // Parameters the catalogue does not name are left out. With the empty fallback
                // above, that means all of them.
                if (!truthy(setting.attr("__contains__")(item[0]))) continue;
                nb::dict p;
                p["Parameter"] = item[0];
                // Text stays as it is and anything else is shown by its `str()`: 0.1 becomes "0.1"
                // and None becomes "None", so each cell can be sent to the browser.
                p["Value"] = PyUnicode_Check(item[1].ptr()) ? nb::borrow(item[1]) : str_of(item[1]);
                rows.append(p);
            }
            nb::dict entry;
            // `_view_parameter_` reads the keys "desserts" and "headers" by these exact names; the
            // first holds the table's rows.
            entry["desserts"] = rows;
            nb::dict h1, h2;
            h1["text"] = "Parameter";
            h1["value"] = "Parameter";
            h2["text"] = "Value";
            h2["value"] = "Value";
            entry["headers"] = list_of({h1, h2});
            result[row["Name"]] = entry;
        }
        return result;
    });

    b.method("_get_models_", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        nb::list models;
        nb::setattr(self, "models", models);
        object zoo = mod.attr("WorkspaceModelZoo")(mod.attr("WorkspaceDataset")());
        // The versions (newest first) that the experiment on show registered
        // for its processed dataset.
        for (handle rec : mod.attr("list_registered_models_")(nb::arg("mlflow_client") = zoo.attr("mlflow_client"),
                                                              nb::arg("format") = "records", nb::arg("flat") = true,
                                                              nb::arg("dataset") = self.attr("ds_name"),
                                                              nb::arg("experiment") = self.attr("exp").attr("name"))) {
            object row = nb::borrow(rec);
            for (handle key : kit::builtin("list")(row)) row[key] = plain(row[key]);
            models.append(row);
        }
        // Comes after the loop because the method called here goes through `self.models`, which
        // has to be complete by then.
        nb::setattr(self, "params", self.attr("_get_registered_model_params")());
        return nb::none();
    });

    b.method("_view_model_", {arg("self"), arg("exp")}, [](Call& c) -> object {
        handle self = c.self();
        handle row = c["exp"];
        object exp = self.attr("mlflow_client").attr("get_experiment")(row["id"]);
        nb::setattr(self, "exp", exp);
        nb::setattr(self, "exp_dict", row);
        // `exp` and `ds_name` are the filter `_get_models_` uses, so both must be set before it is
        // called; otherwise the models of the experiment opened earlier would be listed.
        nb::setattr(self, "ds_name", str_of(row["dataset"]) + nb::str("_pp_") + str_of(row["name"]));
        self.attr("_get_models_")();
        object w = self.attr("exp_registry_widget");
        nb::setattr(w, "headers", headers({{"Name", "Name"}, {"Parameters", "view_model"}, {"Delete", "delete"}}));
        nb::setattr(w, "items", self.attr("models"));
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(exp.attr("name"), true)}));
        // The view action that opened this page from the index now opens the parameters of a
        // model, matching the "Parameters" column above.
        set_handlers(w, self, {{"handle_go_back", "_go_back_"}, {"handle_view_model_item", "_view_parameter_"},
                               {"handle_delete_item", "_delete_model_"}});
        put(w, "title", "Model");
        return nb::none();
    });

    b.method("_view_parameter_", {arg("self"), arg("model")}, [](Call& c) -> object {
        handle self = c.self();
        // Taken from what `_get_models_` collected when the model page was built, so no model is
        // loaded here. A name that was not on that page raises a KeyError.
        object entry = self.attr("params")[c["model"]["Name"]];
        object w = self.attr("exp_registry_widget");
        nb::setattr(w, "headers", entry["headers"]);
        nb::setattr(w, "items", entry["desserts"]);
        object exp_name = self.attr("exp").attr("name");
        // The experiment's step stays enabled: choosing it sends its name to `_go_back_`, which
        // finds the row and opens the model page again.
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(exp_name, false), crumb(c["model"]["Name"], true)}));
        nb::setattr(w, "handle_go_back", self.attr("_go_back_"));
        put(w, "title", "Parameters");
        return nb::none();
    });

    b.method("_view_detail_", {arg("self"), arg("exp")}, [](Call& c) -> object {
        handle self = c.self();
        handle row = c["exp"];
        object exp = self.attr("mlflow_client").attr("get_experiment")(row["id"]);
        nb::setattr(self, "exp", exp);
        object w = self.attr("exp_registry_widget");
        nb::setattr(w, "headers", headers({{"Data", "Name"}, {"Sample Size", "sample_size"}}));
        // An experiment without processed data shows the splits of its raw dataset. With dataset
        // "bank" and experiment "churn" the name is "bank" in that case and "bank_pp_churn"
        // otherwise.
        object name = truthy(row["disable_processing"]) ? str_of(row["dataset"])
                                                        : str_of(row["dataset"]) + nb::str("_pp_") + str_of(row["name"]);
        nb::setattr(w, "items", self.attr("_get_data_splits")(nb::arg("ds_name") = name));
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(exp.attr("name"), true)}));
        nb::setattr(w, "handle_go_back", self.attr("_go_back_"));
        put(w, "title", "Data Details");
        return nb::none();
    });

    b.method("_view_dataset_", {arg("self"), arg("dataset")}, [](Call& c) -> object {
        handle self = c.self();
        handle row = c["dataset"];
        // The whole row is kept: going back, the preview and the deletion of a split all start
        // from it to find the parent dataset.
        nb::setattr(self, "dataset_name", row);
        object w = self.attr("ds_registry_widget");
        // "view_processing" is the widget's action name, reused here for the preview; that is why
        // "handle_view_processing_item" is pointed at `_view_perview_` below.
        nb::setattr(w, "headers", headers({{"Data", "Name"}, {"Sample Size", "sample_size"},
                                           {"Preview", "view_processing"}, {"Delete", "delete"}}));
        nb::setattr(w, "items", self.attr("_get_data_splits")(nb::arg("ds_name") = row["Name"]));
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(row["Name"], true)}));
        // Deleting now means a split and no longer a dataset, so the handler set by
        // `_dataset_page_` has to be replaced along with the rows.
        set_handlers(w, self, {{"handle_go_back", "_go_back2_"}, {"handle_view_processing_item", "_view_perview_"},
                               {"handle_delete_item", "_delete_detail_"}});
        put(w, "title", "Data Details");
        return nb::none();
    });

    b.method("_view_perview_", {arg("self"), arg("dataset")}, [mod](Call& c) -> object {
        handle self = c.self();
        // The argument is the row of a split, so the name of the dataset it belongs to comes from
        // the row stored by `_view_dataset_`.
        object parent = self.attr("dataset_name")["Name"];
        object ds = mod.attr("WorkspaceDataset")();
        ds.attr("load_registered_data")(parent);
        nb::list cols;
        for (handle col : ds.attr("raw_data").attr("columns")) {
            nb::dict h;
            h["text"] = col;
            // The column name is both title and row key, and so must match the keys of the records
            // built below from the feature names.
            h["value"] = col;
            cols.append(h);
        }
        object w = self.attr("ds_registry_widget");
        nb::setattr(w, "headers", cols);
        object frame = g_pd.attr("DataFrame")(ds.attr("get_data")(nb::arg("dataset") = c["dataset"]["Name"]),
                                              nb::arg("columns") = ds.attr("all_feature_names"));
        nb::list items;
        // Shows the first ten rows at most; a slice past the end of a shorter split just gives the
        // rows there are.
        for (handle rec : frame.attr("iloc")[nb::slice(0, 10, 1)].attr("to_dict")("records")) {
            object row = nb::borrow(rec);
            for (handle key : kit::builtin("list")(row)) row[key] = plain(row[key]);
            items.append(row);
        }
        nb::setattr(w, "items", items);
        nb::setattr(w, "breadcrumbs", list_of({all_crumb(), crumb(parent, false), crumb(c["dataset"]["Name"], true)}));
        nb::setattr(w, "handle_go_back", self.attr("_go_back2_"));
        put(w, "title", "Preview");
        return nb::none();
    });

    // ---- deletions -----------------------------------------------------------------
    b.method("_delete_model_", {arg("self"), arg("model")}, [](Call& c) -> object {
        handle self = c.self();
        deleting(self, [&] {
            object row = listed_row(self.attr("models"), c["model"], "Name", "model");
            // The model is deleted by its name and the processed dataset, without a version, and
            // through the experiment class, not the bare MLflow client.
            experiment_class()(nb::arg("name") = self.attr("exp").attr("name"))
                .attr("delete_model")(nb::arg("name") = row["Name"], nb::arg("dataset") = self.attr("ds_name"));
            // Opens the model page again from the stored row, which reads `models` and `params`
            // afresh, so the next deletion is checked against the current list.
            self.attr("_view_model_")(self.attr("exp_dict"));
        });
        return nb::none();
    });

    b.method("_delete_vazuzovod_", {arg("self"), arg("fs")}, [](Call& c) -> object {
        handle self = c.self();
        deleting(self, [&] {
            // Matched on the run id because a name may occur more than once; the name passed on is
            // the one from the listed row.
            object row = listed_row(self.attr("fs_list"), c["fs"], "ID", "test result");
            experiment_class()(nb::arg("name") = self.attr("exp").attr("name"))
                .attr("delete_vazuzovod")(nb::arg("name") = row["Name"], nb::arg("run_id") = row["ID"]);
            self.attr("_view_vazuzovod_")(self.attr("exp_dict"));
        });
        return nb::none();
    });

    b.method("_delete_detail_", {arg("self"), arg("detail")}, [mod](Call& c) -> object {
        handle self = c.self();
        deleting(self, [&] {
            object parent = self.attr("dataset_name")["Name"];
            // The splits are read again for this check instead of being taken from the page's
            // table, so a split that has gone since is refused. So is "main", which carries the
            // "disable_delete" mark.
            object row = listed_row(self.attr("_get_data_splits")(nb::arg("ds_name") = parent), c["detail"], "Name",
                                    "data split");
            object ds = mod.attr("WorkspaceDataset")();
            ds.attr("load_registered_data")(parent);
            // A split that the loaded dataset does not have is passed over without an error; the
            // dataset is registered again in either case.
            if (truthy(ds.attr("get_data_list")().attr("__contains__")(row["Name"])))
                ds.attr("delete_extra_data")(row["Name"]);
            // The dataset goes back under its own name, which is taken already, so the override is
            // needed.
            ds.attr("register")(nb::arg("name") = parent, nb::arg("override") = true);
            self.attr("_view_dataset_")(self.attr("dataset_name"));
        });
        return nb::none();
    });

    b.method("_delete_dataset_", {arg("self"), arg("dataset")}, [mod](Call& c) -> object {
        handle self = c.self();
        deleting(self, [&] {
            object name = listed_row(self.attr("all_dataset_list"), c["dataset"], "Name", "dataset")["Name"];
            // The experiments built on the dataset are found first and reset only once
            // the dataset is gone: a deletion that fails leaves them as they were.
            self.attr("_get_experiments_")();
            nb::list affected;
            for (handle row : self.attr("exps")) {
                // A cheap first test on the listed row, so that experiments on other datasets are
                // never opened here.
                if (!row["dataset"].equal(name)) continue;
                object exp = experiment_class()(nb::arg("name") = row["name"]);
                object tags = exp.attr("get_mlflow_experiment")().attr("tags");
                // The opened experiment's own tags decide, not the row: opening it may have
                // changed its state since the list was read.
                if (has(tags, "raw_dataset") && name.equal(tags["raw_dataset"])) affected.append(exp);
            }
            mod.attr("WorkspaceDataset")().attr("delete_registered_data")(name);
            // Reached only if the deletion above did not raise. Each experiment found is cleared
            // and the reset is printed, so the output shows which ones were affected.
            for (handle exp : affected) {
                exp.attr("clear")();
                g_print(nb::str("Experiment ") + str_of(exp.attr("name")) +
                        nb::str(" is reset because it is related to data ") + str_of(name));
            }
            self.attr("_dataset_page_")();
        });
        return nb::none();
    });

    // ---- the DataSet tab: upload and registration ----------------------------------
    b.method("_datasets_panel", {arg("self")}, [mod, modname, qual](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["datasets"];
        // The form is built once; later visits return here and find the widgets as they were left,
        // with any text typed into them.
        if (nb::len(object(entry["output_area"]))) return nb::none();
        // Needed before the form is built, since the choice of parent datasets is filled from this
        // list.
        self.attr("_get_all_datasets")();
        object v = nb::borrow(g_v);
        // Takes the panel as an argument instead of capturing it: `register_data` keeps a copy of
        // this lambda, and it holds the panel weakly.
        auto names = [](handle panel) {
            nb::list out;
            for (handle row : panel.attr("all_dataset_list")) out.append(row["Name"]);
            return out;
        };
        // Disabled until `observe_upload` sees a file, because registering reads the first
        // uploaded file and needs one to be there.
        object register_btn = v.attr("Btn")(nb::arg("color") = "primary", nb::arg("class_") = "mt-3",
                                            nb::arg("style_") = "flex: 1 1 auto;", nb::arg("children") = list_of({nb::str("Register")}),
                                            nb::arg("disabled") = true);
        object cancel_btn = v.attr("Btn")(nb::arg("text") = true, nb::arg("class_") = "mt-3 mr-2",
                                          nb::arg("children") = list_of({nb::str("Cancel")}));
        object actions = v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = "d-flex",
                                        nb::arg("children") = list_of({cancel_btn, register_btn}));
        // The dialog's contents are set below; the handlers reach it weakly.
        object popup = v.attr("Dialog")(nb::arg("width") = "450px", nb::arg("v_model") = false);
        object popup_ref = g_weakref(popup);
        // Copied into two handlers, which is why it captures the weak reference by value and does
        // nothing once the dialog is gone.
        auto close_popup = [popup_ref]() {
            object dialog = popup_ref();
            if (!dialog.is_none()) put(dialog, "v_model", false);
        };
        // Starts on "Main", the same form that the direct call to `observe_data_load` draws
        // further down; the two have to agree.
        object data_type_select =
            v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("required") = true, nb::arg("dense") = true,
                             nb::arg("outlined") = true, nb::arg("hide_details") = true, nb::arg("label") = "Data Type",
                             nb::arg("items") = list_of({nb::str("Main"), nb::str("Extra")}), nb::arg("v_model") = "Main");
        object parent_dataset_wid =
            v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("required") = true, nb::arg("dense") = true,
                             nb::arg("outlined") = true, nb::arg("hide_details") = true, nb::arg("label") = "Dataset",
                             nb::arg("items") = names(self), nb::arg("v_model") = nb::none());
        object register_name_wid =
            v.attr("TextField")(nb::arg("label") = "Data Name", nb::arg("class_") = "", nb::arg("v_model") = "Dataset",
                                nb::arg("required") = true, nb::arg("hide_details") = true, nb::arg("dense") = true,
                                nb::arg("outlined") = true);
        object override_ = v.attr("Checkbox")(nb::arg("label") = "Override", nb::arg("hide_details") = true,
                                              nb::arg("dense") = true, nb::arg("v_model") = false);
        object file_input_wid = mod.attr("VelkorFileInput")(
            nb::arg("label") = "CSV File", nb::arg("style_") = "width: 100%", nb::arg("loading") = false,
            nb::arg("hide_details") = true, nb::arg("placeholder") = "Select a csv file");
        object snackbar = mod.attr("custom_snackbar")("Data Registered", nb::arg("absolute") = true, nb::arg("left") = false);
        // The text is a starting value; a failed registration replaces it with the message of its
        // own error.
        object error_snackbar = mod.attr("custom_snackbar")(
            "This name is registered before. Please check \"Override\" to register.", nb::arg("color") = "error",
            nb::arg("absolute") = true, nb::arg("left") = false);
        // The part that both forms share. It is copied whenever a form is put together, so adding
        // the other fields does not make this list grow with each switch.
        nb::list fix_widgets = list_of({file_input_wid, data_type_select});
        object row_widgets = v.attr("Col")(nb::arg("style_") = "padding: 10px 24px 20px 24px;",
                                           nb::arg("children") = kit::builtin("list")(fix_widgets));
        object self_ref = g_weakref(nb::borrow(self));

        object observe_data_load = kit::function(
            {"observe_data_load", qual("_datasets_panel", "observe_data_load"), modname,
             {arg("widget"), arg("event"), arg("data")}},
            [=](Call& cc) -> object {
                handle data = cc["data"];
                // A change event whose data is not text, as when a selection is cleared, leaves
                // the form as it is.
                if (!PyUnicode_Check(data.ptr())) return nb::none();
                std::string kind = kit::str_of(data);
                nb::list children = nb::borrow<nb::list>(kit::builtin("list")(fix_widgets));
                if (kind == "Main") {
                    put(register_name_wid, "label", "Data Name");
                    for (object w : {register_name_wid, override_, actions}) children.append(w);
                } else if (kind == "Extra") {
                    put(register_name_wid, "label", "Extra Data Name");
                    // The extra form differs by the choice of parent dataset, placed before the
                    // name. The name and override fields are the same widgets in both forms, so
                    // what was typed survives a switch.
                    for (object w : {parent_dataset_wid, register_name_wid, override_, actions}) children.append(w);
                } else {
                    return nb::none();
                }
                // A newly built list is assigned; appending to the one on show would change it
                // without the widget noticing, so the browser would not be told.
                nb::setattr(row_widgets, "children", children);
                return nb::none();
            });
        object observe_upload = kit::function(
            {"observe_upload", qual("_datasets_panel", "observe_upload"), modname, {arg("widget"), arg("event"), arg("data")}},
            [=](Call& cc) -> object {
                handle data = cc["data"];
                // Clearing the file input sends nothing or an empty list, and the button is locked
                // again.
                if (data.is_none() || !nb::len(data)) {
                    put(register_btn, "disabled", true);
                    return nb::none();
                }
                object fname = str_of(data[0]["name"]);
                // Proposes the file name without its last four characters, so "sales.csv" gives
                // "sales". The user can still edit it before registering.
                nb::setattr(register_name_wid, "v_model", fname[nb::slice(nb::none(), nb::int_(-4), nb::none())]);
                put(register_btn, "disabled", false);
                return nb::none();
            });
        object register_data = kit::function(
            {"register_data", qual("_datasets_panel", "register_data"), modname, {arg("widget"), arg("event"), arg("data")}},
            [=](Call&) -> object {
                // Holds the panel strongly until the handler returns, so it cannot vanish between
                // reading the file and refreshing the list.
                object panel = self_ref();
                if (panel.is_none()) return nb::none();
                object ds = mod.attr("WorkspaceDataset")();
                // Read once at the start, so every step below uses the same name even if the field
                // changes meanwhile.
                object name = register_name_wid.attr("v_model");
                // The button turns while the file is read and registered.
                put(register_btn, "loading", true);
                try {
                    // The upload is read as CSV text and nothing else.
                    object upload = file_input_wid.attr("get_files")()[0];
                    // The bytes must be UTF-8. Any other encoding that fails to decode raises, and
                    // the message appears in the dialog like other failures.
                    object raw = upload["file_obj"].attr("read")().attr("decode")("utf-8");
                    object frame = g_pd.attr("read_csv")(g_StringIO(raw));
                    if (kit::str_of(str_of(data_type_select.attr("v_model"))) == "Main") {
                        ds.attr("load_dataframe")(frame);
                        // For a main dataset the checkbox goes straight to `register`, which comes
                        // before any experiment is touched: if it raises, none of them is cleared.
                        ds.attr("register")(nb::arg("name") = name, nb::arg("override") = override_.attr("v_model"));
                        panel.attr("_get_experiments_")();
                        for (handle row : panel.attr("exps")) {
                            // Only the experiments on this name are opened: one whose
                            // dataset was deleted cannot be.
                            if (!row["dataset"].equal(name)) continue;
                            object exp = experiment_class()(nb::arg("name") = row["name"]);
                            object tags = exp.attr("get_mlflow_experiment")().attr("tags");
                            if (has(tags, "raw_dataset") && name.equal(tags["raw_dataset"])) {
                                // The experiment was built on data that this name no longer stands
                                // for, so its state is cleared.
                                exp.attr("clear")();
                                g_print(nb::str("Experiment ") + str_of(exp.attr("name")) +
                                        nb::str(" is reset because it is related to data ") + str_of(name));
                            }
                        }
                    } else {
                        object parent = parent_dataset_wid.attr("v_model");
                        ds.attr("load_registered_data")(parent);
                        if (truthy(ds.attr("get_data_list")().attr("__contains__")(name))) {
                            // With the override, the old extra data is removed before the new one
                            // is set under the same name; without it, the error below ends the
                            // registration before anything is stored.
                            if (truthy(override_.attr("v_model"))) ds.attr("delete_extra_data")(name);
                            else
                                kit::raise(PyExc_ValueError,
                                           "This name is registered before. Please check \"Override\" to register.");
                        }
                        ds.attr("set_raw_extra_data")(nb::arg("data") = frame, nb::arg("name") = name);
                        // The override is fixed to true because the parent is registered already;
                        // the checkbox decides about the extra data's name, not about the parent.
                        ds.attr("register")(nb::arg("name") = parent, nb::arg("override") = true);
                    }
                    panel.attr("_get_all_datasets")();
                    // The refresh above bound a new list, so the table has to be given it again.
                    nb::setattr(panel.attr("ds_registry_widget"), "items", panel.attr("all_dataset_list"));
                } catch (nb::python_error& e) {
                    // Done before the error is sorted, so the button stops turning even when the
                    // error is passed on to the caller.
                    put(register_btn, "loading", false);
                    if (!e.matches(PyExc_Exception)) throw;
                    // The dialog stays open with the form and says why.
                    nb::setattr(error_snackbar, "children", list_of({str_of(e.value())}));
                    // Hides a success message that may still be on show from an earlier upload, so
                    // the two do not contradict each other.
                    put(snackbar, "v_model", false);
                    put(error_snackbar, "v_model", true);
                    return nb::none();
                }
                put(register_btn, "loading", false);
                // Clears the error left by an earlier attempt, which would otherwise be there when
                // the dialog is next opened.
                put(error_snackbar, "v_model", false);
                // Done: the dialog closes and the tab says so.
                close_popup();
                put(snackbar, "v_model", true);
                // Lets a dataset registered just now be chosen as the parent of extra data without
                // rebuilding the form.
                nb::setattr(parent_dataset_wid, "items", names(panel));
                return nb::none();
            });
        register_btn.attr("on_event")("click", register_data);
        object cancel_upload = kit::function(
            {"cancel_upload", qual("_datasets_panel", "cancel_upload"), modname, {arg("widget"), arg("event"), arg("data")}},
            [close_popup](Call&) -> object {
                close_popup();
                return nb::none();
            });
        cancel_btn.attr("on_event")("click", cancel_upload);
        // Called directly, because setting the initial choice fires no change event and the dialog
        // would otherwise hold just the file input and the type.
        observe_data_load(nb::none(), nb::none(), "Main");
        data_type_select.attr("on_event")("change", observe_data_load);
        file_input_wid.attr("on_event")("change", observe_upload);

        // "x.on" refers to the slot variable "x" named below, which is how Vuetify hands the
        // dialog's opening events to this button; the two names have to match.
        object activator = v.attr("Btn")(nb::arg("v_on") = "x.on", nb::arg("color") = "info", nb::arg("class_") = "my-1",
                                         nb::arg("dark") = true, nb::arg("children") = list_of({nb::str("Upload Data")}));
        // Escape closes the dialog: the dialog does so itself once the focus
        // is in it, and the opening button keeps the focus until then.
        activator.attr("on_event")("keydown.esc", cancel_upload);
        nb::dict slot;
        slot["name"] = "activator";
        slot["variable"] = "x";
        slot["children"] = activator;
        object title = v.attr("CardTitle")(nb::arg("class_") = "headline gray lighten-2", nb::arg("primary_title") = true,
                                           nb::arg("children") = list_of({nb::str("Upload Data")}));
        object card = v.attr("Card")(nb::arg("children") = list_of({title, row_widgets}));
        nb::setattr(popup, "v_slots", list_of({slot}));
        // A failure is told inside the dialog, which stays open; the success
        // is told in the tab, as the dialog closes.
        nb::setattr(popup, "children", list_of({card, error_snackbar}));
        // Kept for the tests and for a later look at the form.
        nb::setattr(self, "upload_widgets",
                    [&] {
                        // The keys name widgets, not their values. "override" holds the checkbox
                        // itself, so its state is read from `v_model`.
                        nb::dict d;
                        d["register_btn"] = register_btn;
                        d["data_type_select"] = data_type_select;
                        d["parent_dataset_wid"] = parent_dataset_wid;
                        d["register_name_wid"] = register_name_wid;
                        d["override"] = override_;
                        d["file_input_wid"] = file_input_wid;
                        d["snackbar"] = snackbar;
                        d["error_snackbar"] = error_snackbar;
                        d["row_widgets"] = row_widgets;
                        d["popup_widget"] = popup;
                        d["cancel_btn"] = cancel_btn;
                        return d;
                    }());
        // Filled as the last step, since a non-empty area marks the tab as built. If anything
        // above raises, the area stays empty and the next visit builds the form again.
        entry["output_area"] = list_of({v.attr("Card")(nb::arg("style_") = "padding: 20px",
                                                      nb::arg("children") = list_of({popup, snackbar, self.attr("ds_registry_widget")}))});
        return nb::none();
    });

    b.finish();
}
