// The dashboard's application object. An `Experiment` binds one
// tracking-store experiment by name and keeps the dashboard's state in four
// tags of it ("raw_dataset", "pp_datasets", "models", "single_dataset"),
// read afresh by every operation; it holds the working dataset `ds`, a model
// zoo `mz` and a test suite `fs` named after it, registers the built-in
// example data sets and opens the panels.
//
// The name lists of the tags are joined with "," and a model entry is
// "<dataset>:<model>", so names holding "," or ":" are refused before
// anything is written; so is such an experiment name, which ends the name
// of every processed dataset of the experiment.
//
// A model registered from the experiment carries the version tag
// "experiment" (its name): two experiments working on one dataset list, load
// and delete only their own versions of a model name.
#include <velkor/kit.h>
#include "../utils/store_write.h"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Pairs the name a built-in data set carries in the dataset registry with the name the dataset
// object's `load` takes: "Demo-TwCredit" is what users see and link, "TaiwanCredit" is what gets
// loaded.
struct Names {
    const char* registered;
    const char* builtin;
};
const Names kBuiltin[] = {{"Demo-BikeShare", "BikeSharing"},
                          {"Demo-CalHouse", "CaliforniaHousing"},
                          {"Demo-MockLending", "MockLending"},
                          {"Demo-TwCredit", "TaiwanCredit"}};

// The length is passed along, so the Python string is built from the whole of `s` and not just up
// to a first null character.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// Goes through Python's own `bool`, so empty containers, None and numbers follow Python's truth
// rules; a direct cast to a C++ bool accepts only True and False. An error raised by the object's
// truth test propagates.
bool truthy(handle v) { return nb::cast<bool>(kit::builtin("bool")(v)); }

bool has(handle tags, const char* key) { return truthy(tags.attr("__contains__")(key)); }

// A missing tag and a tag holding "" both read as "". Callers that must tell the two apart ask
// `has` first.
std::string tag(handle tags, const char* key) { return has(tags, key) ? kit::str_of(tags[key]) : std::string(); }

// Gives one element more than there are separators, so the result is never empty: "" yields one
// empty string, "a,b" yields two, "a,,b" yields three with an empty middle. Callers rely on this
// when they take element 0 or compare the size.
std::vector<std::string> split(const std::string& value, char sep) {
    std::vector<std::string> out(1);
    for (char ch : value) {
        if (ch == sep) out.emplace_back();
        else out.back() += ch;
    }
    return out;
}

// The entries of a name-list tag value ("{}" and "" hold none).
std::vector<std::string> entries(const std::string& value) {
    // "{}" is the value a new experiment starts with and "" is what `clear` and `unlink_dataset`
    // write; both mean no entries. Without this test `split` would report one entry, named "{}" or
    // "".
    if (value == "{}" || value.empty()) return {};
    return split(value, ',');
}

// A name that goes into the tags: "," and ":" would split it.
void check_tag_name(handle name, const char* what) {
    // Works on the string form of the name, and raises ValueError before returning to the caller,
    // so callers place it ahead of their first write. `what` only opens the message.
    std::string s = kit::str_of(name);
    if (s.find(',') != std::string::npos || s.find(':') != std::string::npos)
        kit::raise(PyExc_ValueError, std::string(what) + " name '" + s +
                                         "' cannot hold ',' or ':': they separate the entries of the experiment's tags.");
}

// Strings pass through as they are; anything else is replaced by its `str()`, so the result can be
// used as a tag value.
object ident(handle v) { return PyUnicode_Check(v.ptr()) ? nb::borrow(v) : kit::builtin("str")(v); }

// The experiment's store can be read but not written (velkor.utils.store).
bool read_only_store(handle self) {
    // Needs `mlflow_client` on the object, so within construction it can run only after
    // `_init_mlflow_settings` has set the client.
    object uri = self.attr("mlflow_client").attr("tracking_uri");
    return truthy(kit::import_attr("velkor.utils.store", "is_read_only")(uri));
}

// The three state tags of a new experiment ("single_dataset" is added by the
// constructor).
nb::dict initial_tags() {
    // The two list tags start as "{}", which `entries` reads as none; "raw_dataset" starts as "",
    // because the constructor tests it by its length.
    nb::dict tags;
    tags["pp_datasets"] = "{}";
    tags["raw_dataset"] = "";
    tags["models"] = "{}";
    return tags;
}

// The experiment's id, for a write that does `action`: the experiment bound
// when the object was made, or, when the store had no space for it then,
// created now with the state a new experiment has.
object experiment_of(handle self, const std::string& action) {
    // The usual path: an experiment is already bound and its id is returned without touching the
    // store. None means that opening found nothing to bind and could not create it.
    if (!self.attr("experiment_id").is_none()) return self.attr("experiment_id");
    object id = velkor::experiment_for_write(self, self.attr("name"), initial_tags(), action);
    object client = self.attr("mlflow_client");
    velkor::store_write(client.attr("tracking_uri"), action, [&] {
        // The tag is added only when absent, so an experiment that already carries "False" here
        // keeps its multiple-dataset mode.
        if (!has(client.attr("get_experiment")(id).attr("tags"), "single_dataset"))
            client.attr("set_experiment_tag")(id, "single_dataset", "True");
    });
    return id;
}

// Overwrites the whole tag; nothing is merged here, so code that adds to or removes from a list
// reads the old value first and passes the complete new one. `key` is one of the state tags, or
// the resource name given to `_set_experiment_tag_`.
void set_tag(handle self, const char* key, const std::string& value) {
    const std::string action = "changing the experiment's state";
    // The id is resolved before the write below, as this step may itself have to create the
    // experiment.
    object id = experiment_of(self, action);
    velkor::store_write(self.attr("mlflow_client").attr("tracking_uri"), action,
                        [&] { self.attr("mlflow_client").attr("set_experiment_tag")(id, key, text(value)); });
}

// A write made while the experiment opens, left undone when the store has no
// space for it: the experiment then opens for reading, as on a read-only
// store.  Whether it was made.
template <class Write>
bool written_unless_full(handle self, Write&& write) {
    kit::QuietStore quiet;
    try {
        write();
        return true;
    } catch (nb::python_error& e) {
        // Only a full disk is turned into a false result. Every other error, a Python error from
        // inside `write` included, is thrown on unchanged.
        if (!velkor::is_disk_full(e.value(), self.attr("mlflow_client").attr("tracking_uri"))) throw;
        return false;
    }
}


}  // namespace

VELKOR_MODULE(experiment, m) {
    object mlflow = kit::import("mlflow");
    // The collaborators are stored as attributes of the module, and the methods below look most of
    // them up there when they run. Replacing such an attribute therefore changes what later calls
    // use.
    m.attr("mlflow") = mlflow;
    m.attr("MlflowClient") = kit::import_attr("mlflow", "MlflowClient");
    m.attr("MlflowException") = kit::import_attr("mlflow.exceptions", "MlflowException");
    m.attr("pd") = kit::import("pandas");
    object panels = kit::import("velkor.dashboard.panels");
    const char* panel_classes[] = {"SummaryView",  "PrepView",     "Explore2DView",  "Scatter3DView", "ExploreMultivarView",
                                   "ModelComparePanel", "ZooView", "TuningView",     "ModelRankingView", "ModelTestsView",
                                   "ExplainView",  "WeakSpotView", "FairnessPanel"};
    // The launchers at the end find their panel class by name on this module, so a class named in
    // their table must also be in this list.
    for (const char* cls : panel_classes) m.attr(cls) = panels.attr(cls);
    m.attr("WorkspaceDataset") = kit::import_attr("velkor.data.workspace_dataset", "WorkspaceDataset");
    m.attr("WorkspaceModelZoo") = kit::import_attr("velkor.models.workspace_model_zoo", "WorkspaceModelZoo");
    m.attr("WorkspaceVazuZovod") = kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod");
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");
    m.attr("get_mlflow_config") = kit::import_attr("velkor.utils.mlflow", "get_mlflow_config");
    m.attr("convert_timestamp_to_datetime") = kit::import_attr("velkor.utils.helper", "convert_timestamp_to_datetime");
    m.attr("VELKOR_DATASET_TAG") = kit::import_attr("velkor.utils.constants", "VELKOR_DATASET_TAG");
    m.attr("delete_registered_model_") = kit::import_attr("velkor.utils.registry", "delete_registered_model_");
    m.attr("list_registered_models_") = kit::import_attr("velkor.utils.registry", "list_registered_models_");
    // A plain handle holds no reference. The methods capture it by value, which avoids a cycle
    // from the module through the class and its methods back to the module.
    handle mod = m;

    // Instances keep their state as Python attributes: `name`, `clear_tag`, `experiment_id` and
    // `mlflow_client` come first, then `ds`, `mz` and `fs`, which the other methods use.
    // `pp_data_name` is set only once a raw dataset is linked, and `register_name` is None until
    // `data_load` receives a dataset object.
    kit::ClassBuilder b(m, "Experiment", {}, R"doc(The dashboard: one tracking-store experiment, its working dataset, model zoo and test suite, and the panels.

Parameters
----------
name : str, default="Experiment"
    Name of the tracking-store experiment to bind: created when missing, reused when active, restored and cleared
    when deleted. Two objects of one name share one state.

Examples
--------
>>> exp = Experiment("credit-review")
>>> exp.data_load("Demo-TwCredit")
>>> exp.data_summary()
)doc");

    // ---- construction --------------------------------------------------------------
    b.method("__init__", {arg("self"), arg("name", "Experiment").type("str")}, [mod](Call& c) -> object {
        kit::check_declared(c);
        check_tag_name(c["name"], "Experiment");
        handle self = c.self();
        // `name` and `clear_tag` must be set before `_init_mlflow_settings` runs: it looks the
        // experiment up by the name, and switches `clear_tag` to True when it restores a deleted
        // one.
        nb::setattr(self, "name", c["name"]);
        nb::setattr(self, "clear_tag", nb::bool_(false));
        self.attr("_init_mlflow_settings")();
        nb::setattr(self, "ds", mod.attr("WorkspaceDataset")());
        // The zoo gets a dataset object of its own, not `self.ds`, so what is loaded into the
        // working dataset below does not go into the zoo's.
        nb::setattr(self, "mz", mod.attr("WorkspaceModelZoo")(nb::arg("dataset") = mod.attr("WorkspaceDataset")()));
        nb::setattr(self, "fs", mod.attr("WorkspaceVazuZovod")(nb::arg("name") = c["name"]));
        // A restored experiment still has the tags and test results from before its deletion.
        // `clear` deletes those results through `fs`, so it cannot run earlier, and the tags are
        // read only afterwards so that no old dataset is loaded.
        if (truthy(self.attr("clear_tag"))) self.attr("clear")();
        object tags = self.attr("get_mlflow_experiment")().attr("tags");
        if (has(tags, "raw_dataset") && nb::len(object(tags["raw_dataset"])) > 0) {
            std::string raw = tag(tags, "raw_dataset");
            // With the raw dataset "Demo-TwCredit" and the experiment "credit-review" this gives
            // "Demo-TwCredit_pp_credit-review". `data_load` builds the name by the same rule,
            // which is how a reopened experiment finds its processed data again.
            std::string processed = raw + "_pp_" + kit::str_of(c["name"]);
            nb::setattr(self, "pp_data_name", text(processed));
            // The working dataset is the one the experiment was left with:
            // its processed variant once processing registered and linked it
            // (the panels' models are trained on it), else the raw dataset.
            bool linked = false;
            // Whole entries are compared, so a processed dataset whose name merely begins with
            // this one does not count as linked.
            for (const std::string& e : entries(tag(tags, "pp_datasets"))) linked = linked || e == processed;
            object ds = self.attr("ds");
            // Both conditions are needed: a link can outlast the registration it points to, and in
            // that case the raw dataset is loaded instead.
            if (linked && nb::len(ds.attr("list_registered_data")(text(processed))) > 0)
                ds.attr("load_registered_data")(text(processed));
            else
                ds.attr("load_registered_data")(tags["raw_dataset"]);
        }
        // Reset on every construction; only `data_load` with a dataset object gives it a name.
        nb::setattr(self, "register_name", nb::none());
        // On a store that cannot be written (read-only, or a full disk) the
        // experiment opens for reading: nothing is written.
        if (read_only_store(self) || self.attr("experiment_id").is_none()) return nb::none();
        // When the tag exists, the first test is false and nothing is written. When it is missing
        // and the disk is full, construction ends here, without going on to the built-in data
        // sets, which would need space as well.
        if (!has(tags, "single_dataset") && !written_unless_full(self, [&] {
                self.attr("mlflow_client").attr("set_experiment_tag")(self.attr("experiment_id"), "single_dataset", "True");
            }))
            return nb::none();
        // The result is ignored on purpose: if space runs out while the built-in data sets are
        // registered, the experiment is still usable for reading.
        written_unless_full(self, [&] { self.attr("_register_bulitin_dataset")(); });
        return nb::none();
    });

    // ---- working dataset -----------------------------------------------------------
    b.method("get_dataset", {arg("self"), arg("processed", false)}, [mod](Call& c) -> object {
        // A separate object is filled, so the experiment's working dataset `ds` stays as it was.
        object ds = mod.attr("WorkspaceDataset")();
        object tags = c.self().attr("get_mlflow_experiment")().attr("tags");
        std::string name = truthy(c["processed"]) ? split(tag(tags, "pp_datasets"), ',')[0] : tag(tags, "raw_dataset");
        ds.attr("load_registered_data")(text(name));
        return ds;
    }, "A new dataset loaded from the registry: the linked raw dataset, or (`processed`) the first linked "
       "processed one.");

    b.method("get_models", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        object ds = mod.attr("WorkspaceDataset")();
        std::string pp = split(tag(self.attr("get_mlflow_experiment")().attr("tags"), "pp_datasets"), ',')[0];
        ds.attr("load_registered_data")(text(pp));
        // The zoo is named "<dataset>:<experiment>", for example
        // "Demo-TwCredit_pp_credit-review:credit-review", so zoos of two experiments on one
        // dataset have different names.
        object zoo = mod.attr("WorkspaceModelZoo")(
            nb::arg("dataset") = ds,
            nb::arg("experiment_name") = text(kit::str_of(ds.attr("name")) + ":" + kit::str_of(self.attr("name"))));
        // One model per name: the newest version registered for the dataset
        // from this experiment.
        object rows = mod.attr("list_registered_models_")(
            nb::arg("mlflow_client") = zoo.attr("mlflow_client"), nb::arg("format") = "records",
            nb::arg("dataset") = text(pp), nb::arg("experiment") = self.attr("name"));
        for (handle row : rows) {
            // The version comes from the listed row, so the model loaded is the one the listing
            // chose; it is then added to the zoo under its registered name.
            object model = zoo.attr("load_registered_model")(row["Name"], nb::arg("version") = row["Version"]);
            zoo.attr("add_model")(model, nb::arg("name") = row["Name"]);
        }
        return zoo;
    }, "A new model zoo on the first processed dataset holding the models registered for it from this experiment "
       "(the newest version of each).");

    b.method("get_dataset_info", {arg("self")}, [](Call& c) -> object {
        object ds = c.self().attr("ds");
        nb::dict info;
        // With no data loaded the caller still gets the same four keys, holding placeholders: two
        // empty column names, the task "Classification", no features and an empty target.
        if (ds.attr("data").is_none()) {
            nb::list two;
            two.append(nb::str(""));
            two.append(nb::str(""));
            info["all_feature_names"] = two;
            info["task_type"] = "Classification";
            info["feature_names"] = nb::list();
            info["target_name"] = "";
        } else {
            info["all_feature_names"] = ds.attr("all_feature_names");
            info["task_type"] = ds.attr("task_type");
            info["feature_names"] = ds.attr("feature_names");
            info["target_name"] = ds.attr("target_feature_name");
        }
        return info;
    }, "Columns and task of the working dataset: \"all_feature_names\", \"task_type\", \"feature_names\", "
       "\"target_name\".");

    b.method("support_multiple_datasets", {arg("self")}, [](Call& c) -> object {
        // The choice lasts across reopening, since the constructor writes "True" only when the tag
        // is missing. `clear` sets it back to "True".
        set_tag(c.self(), "single_dataset", "False");
        return nb::none();
    }, "Let the panels choose among the experiment's datasets (\"single_dataset\" becomes \"False\").");

    // ---- tracking store --------------------------------------------------------------
    b.method("_init_mlflow_settings", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        kit::QuietStore quiet;  // a new store's schema notices are not the user's business
        // Three items are expected and item 1 is the tracking URI; the length is checked before
        // the item is used.
        object config = mod.attr("get_mlflow_config")();
        if (nb::len(config) != 3) kit::raise(PyExc_ValueError, "the tracking-store settings must hold three items");
        object mlflow = mod.attr("mlflow");
        // The URI has to be set before `MlflowClient()` is made below, because a client built
        // without arguments takes the URI that is current at that moment.
        mlflow.attr("set_tracking_uri")(config[1]);
        kit::import_attr("velkor.utils.store", "open_store")(config[1]);  // schema created in turn with other processes
        nb::setattr(self, "mlflow_client", mod.attr("MlflowClient")());
        // A store that cannot be written (read-only, or without space for
        // what opening would write) is only read: an active experiment of
        // this name is bound, none is created or restored (without one the
        // state is empty, see get_mlflow_experiment, until something is
        // written: experiment_of).
        auto bind_for_reading = [&] {
            // Sets the id to None when there is no active experiment of this name.
            // `get_mlflow_experiment` and `experiment_of` both handle that value.
            nb::setattr(self, "experiment_id", velkor::active_experiment_id(mlflow, self.attr("name")));
            return nb::none();
        };
        if (read_only_store(self)) return bind_for_reading();
        handle exc = mod.attr("MlflowException");
        try {
            // Creation is tried first, without a look-up. A name already taken, even by a deleted
            // experiment, makes it raise, and the handler below works out which case applies.
            nb::setattr(self, "experiment_id",
                        mlflow.attr("create_experiment")(self.attr("name"), nb::arg("tags") = initial_tags()));
        } catch (nb::python_error& e) {
            if (!e.matches(exc)) throw;
            if (velkor::is_disk_full(e.value(), config[1])) return bind_for_reading();
            // The look-up by name also finds deleted experiments. If it finds none, the name was
            // not the reason for the failure, so the original error is thrown on.
            object record = mlflow.attr("get_experiment_by_name")(self.attr("name"));
            if (record.is_none()) throw;
            // Set before the restore, which reads the id from the object.
            nb::setattr(self, "experiment_id", record.attr("experiment_id"));
            try {
                // The restore doubles as the test for deletion: if it succeeds, the experiment was
                // deleted and its old state must be cleared; if it raises a store error other than
                // a full disk, the experiment is taken as active.
                self.attr("mlflow_client").attr("restore_experiment")(self.attr("experiment_id"));
                nb::setattr(self, "clear_tag", nb::bool_(true));
            } catch (nb::python_error& e2) {
                if (!e2.matches(exc)) throw;
                if (velkor::is_disk_full(e2.value(), config[1])) return bind_for_reading();
                // Reached only for an experiment that was already active; makes it the one MLflow
                // uses by default in this process. Its tags are left alone.
                mlflow.attr("set_experiment")(self.attr("name"));
            }
        }
        return nb::none();
    });

    b.method("get_mlflow_experiment", {arg("self")}, [](Call& c) -> object {
        if (c.self().attr("experiment_id").is_none())  // a read-only store without this experiment: no state
            return kit::import_attr("mlflow.entities", "Experiment")(nb::none(), c.self().attr("name"), "", "active",
                                                                     nb::list());
        // Fetched anew on each call. A `tags` object taken from it is a snapshot: a method that
        // writes a tag afterwards has to fetch again to see the change.
        return c.self().attr("mlflow_client").attr("get_experiment")(c.self().attr("experiment_id"));
    }, "The store's record of the bound experiment (its `tags` hold the dashboard state).");

    b.method("list_experiments", {arg("self")}, [mod](Call& c) -> object {
        nb::list rows;
        object convert = mod.attr("convert_timestamp_to_datetime");
        std::string registry = kit::str_of(mod.attr("VELKOR_DATASET_TAG"));
        // Without arguments this search returns active experiments only, so deleted ones are not
        // in the table.
        for (handle e : c.self().attr("mlflow_client").attr("search_experiments")()) {
            object created = convert(e.attr("creation_time"));
            object updated = convert(e.attr("last_update_time"));
            object tags = e.attr("tags");
            // An experiment is left out when it carries the tag "register_purpose", whatever its
            // value, or when its name is that of the dataset registry.
            if (has(tags, "register_purpose") || kit::str_of(e.attr("name")) == registry) continue;
            nb::dict row;
            row["id"] = e.attr("experiment_id");
            row["name"] = e.attr("name");
            row["creation_time"] = created;
            row["last_update_time"] = updated;
            // The tags become one string, so they fill a single table cell instead of a nested
            // mapping.
            row["tags"] = kit::builtin("str")(tags);
            rows.append(row);
        }
        // With no matching experiment this is an empty frame that has no columns either.
        return mod.attr("pd").attr("DataFrame")(rows);
    }, "The dashboard experiments of the store (not those of model zoos, test suites or the dataset registry).");

    b.method("_set_experiment_tag_", {arg("self"), arg("resources").type("str"), arg("name").type("str")},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 std::string key = kit::str_of(c["resources"]), name = kit::str_of(c["name"]);
                 if (key == "models") {
                     // A model entry must hold exactly one ":". "loans:tree" splits into two parts
                     // and passes; "loans" gives one part and "a:b:c" three, so both are refused.
                     if (name.find(',') != std::string::npos || split(name, ':').size() != 2)
                         kit::raise(PyExc_ValueError, "Model entry '" + name +
                                                          "' must be '<dataset>:<model>' with no other ',' or ':'.");
                 } else {
                     check_tag_name(c["name"], "Dataset");
                 }
                 object tags = self.attr("get_mlflow_experiment")().attr("tags");
                 std::string value = name;
                 // "raw_dataset" holds a single name, so a new one replaces it. The other tags are
                 // lists, and the new name is merged into what is there.
                 if (key != "raw_dataset" && has(tags, key.c_str())) {
                     std::vector<std::string> current = entries(tag(tags, key.c_str()));
                     if (!current.empty()) {
                         // The set drops duplicates, so linking a name twice has no further
                         // effect: "a,b" plus "b" still holds two entries. A set has no fixed
                         // order, so the first entry of the joined list need not be the one linked
                         // first.
                         nb::set set;
                         for (const std::string& e : current) set.add(text(e));
                         set.add(text(name));
                         value = kit::str_of(nb::str(",").attr("join")(set));
                     }
                 }
                 // With an empty list or a missing tag, `value` is still the bare name, so adding
                 // "a" to "{}" stores "a".
                 set_tag(self, key.c_str(), value);
                 return nb::none();
             });

    b.method("delete_vazuzovod", {arg("self"), arg("name").type("str"), arg("run_id").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        c.self().attr("fs").attr("delete_registed_test")(nb::arg("name") = c["name"], nb::arg("run_id") = c["run_id"]);
        return nb::none();
    }, "Delete the registered test result `name` of run `run_id`.");

    b.method("link_dataset", {arg("self"), arg("name").type("str"), arg("pp", false)}, [](Call& c) -> object {
        kit::check_declared(c);
        // Only the tag changes. The working dataset is not reloaded, and the name is not looked up
        // in the registry here.
        c.self().attr("_set_experiment_tag_")(truthy(c["pp"]) ? "pp_datasets" : "raw_dataset", c["name"]);
        return nb::none();
    }, "Link a registered dataset: the raw dataset, or (`pp`) one more processed dataset.");

    b.method("unlink_dataset", {arg("self"), arg("name").type("str"), arg("pp", false)}, [](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        object tags = self.attr("get_mlflow_experiment")().attr("tags");
        std::string name = kit::str_of(c["name"]);
        if (!truthy(c["pp"])) {
            // The name has to match the linked raw dataset; any other name is ignored without an
            // error.
            if (has(tags, "raw_dataset") && tag(tags, "raw_dataset") == name) self.attr("clear")();
            return nb::none();
        }
        if (!has(tags, "pp_datasets")) return nb::none();
        for (const std::string& e : entries(tag(tags, "pp_datasets"))) {
            if (e != name) continue;
            // Matching one entry empties the whole list: with "a,b" linked, unlinking "a" leaves
            // "". The model entries go too, since each begins with the name of a dataset. A name
            // that is not in the list changes nothing.
            set_tag(self, "pp_datasets", "");
            if (has(tags, "models")) set_tag(self, "models", "");
            break;
        }
        return nb::none();
    }, "Undo a link: unlinking the raw dataset clears the experiment; unlinking a processed dataset drops every "
       "processed dataset and model link.");

    b.method("delete_model", {arg("self"), arg("name").type("str"), arg("dataset").type("str")}, [mod](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        // The registration goes first: a failed deletion leaves the model
        // listed in the experiment, as it still exists.
        object mz = self.attr("mz");
        // Passing the experiment's name limits the deletion to versions this experiment
        // registered; another experiment's versions of the same model name stay.
        mod.attr("delete_registered_model_")(nb::arg("mlflow_client") = mz.attr("mlflow_client"), nb::arg("name") = c["name"],
                                             nb::arg("dataset") = c["dataset"], nb::arg("experiment_id") = mz.attr("experiment_id"),
                                             nb::arg("experiment") = self.attr("name"));
        object tags = self.attr("get_mlflow_experiment")().attr("tags");
        if (has(tags, "models")) {
            nb::set set;
            // `split` is used here and not `entries`, so an empty value of "{}" or "" becomes a
            // single element and is joined back unchanged.
            for (const std::string& e : split(tag(tags, "models"), ',')) set.add(text(e));
            object entry = text(kit::str_of(c["dataset"]) + ":" + kit::str_of(c["name"]));
            // `discard` accepts an entry that is not there, where `remove` would raise, so a model
            // missing from the tag can still be deleted.
            set.discard(entry);
            set_tag(self, "models", kit::str_of(nb::str(",").attr("join")(set)));
        }
        return nb::none();
    }, "Delete the experiment's registration of the model `name` for `dataset`, then drop it from the experiment.");

    b.method("register_model", {arg("self"), arg("name").type("str"), arg("modelzoo", nullptr)}, [](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        object zoo = c["modelzoo"].is_none() ? object(self.attr("mz")) : nb::borrow(c["modelzoo"]);
        // The entry is recorded under the dataset of the zoo that trained the model, which need
        // not be the experiment's working dataset.
        object dataset_name = zoo.attr("dataset").attr("name");
        // Both names are checked before the registration, so no model gets registered under a name
        // the "models" tag could not record.
        check_tag_name(c["name"], "Model");
        check_tag_name(dataset_name, "Dataset");
        nb::dict owner;
        owner["experiment"] = self.attr("name");
        // Registration comes before the tag: if it fails, the experiment lists no model that does
        // not exist. The owner tag is what `get_models` and `delete_model` later select by.
        zoo.attr("register")(c["name"], nb::arg("tags") = owner);
        self.attr("_set_experiment_tag_")("models", text(kit::str_of(dataset_name) + ":" + kit::str_of(c["name"])));
        return nb::none();
    }, "Register the trained model `name` of a model zoo (default: `mz`) and record it in the experiment.");

    // ---- registered test results -------------------------------------------------------------
    b.method("register_vazuzovod", {arg("self"), arg("name").type("str"), arg("test_result")}, [](Call& c) -> object {
        kit::check_declared(c);
        handle result = c["test_result"];
        nb::dict tags;
        // The data, model and inputs of a result may be strings or other objects; `ident` makes
        // each a string for the tags of the registered result.
        tags["dataset"] = ident(result.attr("data"));
        tags["model"] = ident(result.attr("model"));
        tags["inputs"] = ident(result.attr("inputs"));
        // The results are runs of the experiment: it exists before the first.
        experiment_of(c.self(), "registering the test result '" + kit::str_of(c["name"]) + "'");
        c.self().attr("fs").attr("register")(nb::arg("name") = c["name"], nb::arg("test_result") = result,
                                              nb::arg("tags") = tags);
        return nb::none();
    }, "Register a test result in the experiment under `name`.");

    b.method("list_vazuzovod", {arg("self")}, [](Call& c) -> object {
        object table = c.self().attr("fs").attr("list_registered_tests")();
        // Equivalent to `table.iloc[:, 1:]`: every row is kept and the first column is dropped.
        return table.attr("iloc")[nb::make_tuple(kit::builtin("slice")(nb::none()), kit::builtin("slice")(1, nb::none()))];
    }, "The experiment's registered test results.");

    b.method("export_report", {arg("self"), arg("path", "report.html").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        c.self().attr("fs").attr("export_report")(nb::arg("path") = c["path"]);
        return nb::none();
    }, "Write the HTML report of every registered result of the experiment to `path`, and print where it went.");

    b.method("report", {arg("self"), arg("testsuites", nullptr).type("Optional[list]")}, [](Call& c) -> object {
        kit::check_list(c["testsuites"], "testsuites", true);
        // The suite was created under the experiment's name, so the same name selects its results
        // here.
        return c.self().attr("fs").attr("display_test_results")(nb::arg("vazuzovod_name") = c.self().attr("name"),
                                                                 nb::arg("test_list") = c["testsuites"]);
    }, "The notebook report of the registered results named in `testsuites` (all when None).");

    b.method("clear", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        // The working dataset is replaced, not emptied: code that still holds the old object keeps
        // its data, and callers must read `self.ds` again after a clear.
        nb::setattr(self, "ds", mod.attr("WorkspaceDataset")());
        // These writes undo links only. The registered datasets and models themselves are not
        // deleted by this method, and can be linked again.
        set_tag(self, "pp_datasets", "");
        set_tag(self, "raw_dataset", "");
        set_tag(self, "models", "");
        set_tag(self, "single_dataset", "True");
        object fs = self.attr("fs");
        object table = fs.attr("list_registered_tests")();
        // The rows are copied into a list before the first deletion, so deleting results does not
        // disturb the loop.
        for (handle row : table.attr("to_dict")("records"))
            fs.attr("delete_registed_test")(nb::arg("name") = row["Name"], nb::arg("run_id") = row["Id"]);
        return nb::none();
    }, "Reset the experiment: no linked dataset or model, single-dataset mode, no registered test results.");

    b.method("_register_bulitin_dataset", {arg("self")}, [mod](Call&) -> object {
        // Uses a dataset object of its own, so registering the examples leaves the experiment's
        // working dataset untouched.
        object local = mod.attr("WorkspaceDataset")();
        for (const Names& n : kBuiltin) {
            // The registry is listed again for each data set, so one registered in the meantime by
            // another process is noticed. Names already there are skipped before the costly load,
            // which keeps later openings quick.
            object listed = local.attr("list_registered_data")().attr("__getitem__")("Name").attr("tolist")();
            if (truthy(listed.attr("__contains__")(n.registered))) continue;
            local.attr("load")(n.builtin);
            try {
                local.attr("register")(nb::arg("name") = n.registered);
            } catch (nb::python_error& e) {
                // Another process registered it since the look-up: theirs stands.
                if (!e.matches(PyExc_ValueError) ||
                    nb::len(local.attr("list_registered_data")(nb::arg("name") = n.registered)) == 0)
                    throw;
            }
        }
        return nb::none();
    });

    b.method("data_load", {arg("self"), arg("dataset"), arg("register_name", nullptr).type("str"), arg("override", false)},
             [mod](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 handle dataset = c["dataset"];
                 bool by_name = PyUnicode_Check(dataset.ptr());
                 // Refuse a name that would corrupt the tags before anything changes.
                 if (by_name) check_tag_name(dataset, "Dataset");
                 else check_tag_name(c["register_name"].is_none() ? object(dataset.attr("name")) : nb::borrow(c["register_name"]), "Dataset");
                 // Filled only when a dataset object was passed; the branch for a registered name
                 // does not use it.
                 object object_name;
                 if (!by_name) {
                     // The name is checked before anything changes: the tags, the
                     // registered results and the working dataset stay as they are.
                     object_name = c["register_name"].is_none() ? object(dataset.attr("name")) : nb::borrow(c["register_name"]);
                     // For a dataset object the name must be new to the registry. This holds with
                     // `override` too, since clearing the experiment does not remove registered
                     // datasets.
                     object listed = dataset.attr("list_registered_data")().attr("__getitem__")("Name").attr("tolist")();
                     if (truthy(listed.attr("__contains__")(object_name)))
                         kit::raise(PyExc_ValueError, "Register name is exist, please change another one");
                 }
                 if (truthy(c["override"])) {
                     // The mode has to be read before `clear`, which resets it to "True". With
                     // "False" stored, `multi` is true, `clear` writes "True", and the call after
                     // it puts "False" back.
                     bool multi = tag(self.attr("get_mlflow_experiment")().attr("tags"), "single_dataset") == "False" &&
                                  has(self.attr("get_mlflow_experiment")().attr("tags"), "single_dataset");
                     self.attr("clear")();
                     if (multi) self.attr("support_multiple_datasets")();
                 } else {
                     object tags = self.attr("get_mlflow_experiment")().attr("tags");
                     std::string raw = tag(tags, "raw_dataset");
                     // Without `override` a linked raw dataset blocks the load. After a clear the
                     // tag is "", so the load goes ahead.
                     if (has(tags, "single_dataset") && raw != "{}" && !raw.empty())
                         kit::raise(PyExc_ValueError, "run exp.clear() or set override to True first");
                 }
                 std::string exp_name = kit::str_of(self.attr("name"));
                 if (by_name) {
                     // Read at this point and not earlier, because `clear` in the `override`
                     // branch puts a new object in `self.ds`.
                     object ds = self.attr("ds");
                     object listed = ds.attr("list_registered_data")().attr("__getitem__")("Name").attr("tolist")();
                     if (!truthy(listed.attr("__contains__")(dataset)))
                         kit::raise(PyExc_ValueError, "No registered dataset " + kit::str_of(dataset));
                     ds.attr("load_registered_data")(dataset);
                     // The link is written after the load, so a load that fails does not link the
                     // dataset. The name stored is the one the loaded dataset reports.
                     self.attr("_set_experiment_tag_")("raw_dataset", ds.attr("name"));
                     nb::setattr(self, "pp_data_name", text(kit::str_of(ds.attr("name")) + "_pp_" + exp_name));
                 } else {
                     object name = object_name;
                     // The caller's own object becomes the working dataset, not a copy, so later
                     // changes made through either reference are seen by both.
                     nb::setattr(self, "ds", dataset);
                     nb::setattr(self, "register_name", name);
                     // Registered before it is linked: if this raises, the "raw_dataset" tag is
                     // not pointed at a name the registry lacks.
                     dataset.attr("register")(nb::arg("name") = name);
                     self.attr("_set_experiment_tag_")("raw_dataset", name);
                     // The name comes from the registered name, not the object's original one:
                     // registered as "loans" in "credit-review", it becomes
                     // "loans_pp_credit-review".
                     nb::setattr(self, "pp_data_name", text(kit::str_of(name) + "_pp_" + exp_name));
                 }
                 return nb::none();
             },
             "Make a dataset the experiment's working dataset: a registered name, or a dataset object, which is "
             "registered under `register_name` (default: its name). A second dataset needs `override` (which "
             "clears the experiment first).");

    // ---- panels ------------------------------------------------------------------------------
    struct Launcher {
        const char* method;
        const char* cls;
        // True for panels whose dataset choice depends on the "single_dataset" tag; false for
        // those that always leave it enabled.
        bool from_tag;
        const char* doc;
    };
    // Each row becomes one method of the class. The second column is looked up on the module when
    // the method is called, so a wrong class name shows up only when that panel is opened.
    const Launcher launchers[] = {
        {"data_summary", "SummaryView", false, "Open the data summary panel."},
        {"data_process", "PrepView", true, "Open the data processing panel."},
        {"explore_2d", "Explore2DView", false, "Open the two-variable exploration panel."},
        {"explore_3d", "Scatter3DView", false, "Open the three-dimensional scatter panel."},
        {"eda_multivariate", "ExploreMultivarView", false, "Open the multivariate exploration panel."},
        {"model_compare", "ModelComparePanel", true, "Open the model comparison panel."},
        {"model_train", "ZooView", true, "Open the model zoo panel (training and registration)."},
        {"model_tune", "TuningView", true, "Open the model tuning panel."},
        {"model_leaderboard", "ModelRankingView", true, "Open the leaderboard of registered models."},
        {"model_test", "ModelTestsView", true, "Open the model test panel."},
        {"test_explainability", "ExplainView", true, "Open the explainability panel."},
        {"test_weakness", "WeakSpotView", true, "Open the weakness panel."},
        {"test_fairness", "FairnessPanel", true, "Open the fairness panel."},
    };
    for (const Launcher& l : launchers) {
        // The values are copied out of the row and captured by value, since the table is a local
        // that is gone by the time the method runs.
        std::string cls = l.cls;
        bool from_tag = l.from_tag;
        b.method(l.method, {arg("self")}, [mod, cls, from_tag](Call& c) -> object {
            handle self = c.self();
            bool disable = false;
            // The tag is read on every call, so `support_multiple_datasets` affects the next panel
            // opened. If the tag is missing, the dataset choice stays enabled.
            if (from_tag && has(self.attr("get_mlflow_experiment")().attr("tags"), "single_dataset"))
                disable = tag(self.attr("get_mlflow_experiment")().attr("tags"), "single_dataset") == "True";
            // Each call builds a new panel and hands it the experiment itself, so the panel works
            // on the live object and its current `ds`, `mz` and `fs`.
            object panel = mod.attr(cls.c_str())(nb::arg("experiment") = self, nb::arg("data_select_disable") = nb::bool_(disable));
            return panel.attr("show_panel")();
        }, l.doc);
    }
    b.finish();
}
