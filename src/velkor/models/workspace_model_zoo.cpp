// The model zoo: the named models of one dataset, trained with timing logs,
// ranked on a leaderboard, registered in the tracking store's model registry
// and loaded back from it.
//
// Registration record of one model: a run of the zoo's experiment holding the
// pickled model as the artifact "<registered name>.pkl", a registered model
// tagged "artifact_type" and "experiment_id", and a model version whose source
// is "<experiment id>/<run id>" with the version tags plus "dataset".  Loading
// reads the pickle straight from the artifact folder at
// <artifact folder>/<experiment id>/<run id>/artifacts/<registered name>.pkl.
#include <velkor/kit.h>
#include <velkor/model_threads.h>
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

// Defines the Python class that holds the models of one dataset, trains and scores them, and moves
// them to and from the MLflow registry. The constructor keeps the dataset and the model dictionary
// under mangled names and then binds the tracking store. Training writes one log per model into
// `run_logs`, which the leaderboard turns into a table. Registering passes from `register` through
// `_register_model` to the helper register_model, which runs inside a store write and removes what
// it created if a Python error stops it. Loading goes the other way: it rebuilds the file's path
// from the registered name and the version's source, so the two sides must agree on both.
const char* const kClass = "WorkspaceModelZoo";

// Python rewrites names with two leading underscores inside a class body: `__models` in this class
// becomes `_WorkspaceModelZoo__models`. Code outside a class body gets no such rewriting, so it is
// done by hand here.
std::string mangled(const char* attr) { return kit::mangle(kClass, attr); }

object attr(handle o, const char* name) { return nb::getattr(o, name); }

bool truthy(handle o) {
    // A result of -1 means the object's truth test raised. It is nonzero, so a plain C++ test
    // would take the failure for "true".
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// A value taken from an object where text is expected.
void expect_text(handle value, bool none_ok = false) {
    if (value.is_none() && none_ok) return;
    // The check is exact, so an instance of a subclass of str is refused too. None passes only if
    // the caller asks for it, and the type's name is cut to 200 characters in the message.
    if (!PyUnicode_CheckExact(value.ptr())) kit::raise(PyExc_TypeError, "Expected unicode, got " + kit::type_name_of(value).substr(0, 200));
}

// Unpacks an iterable into exactly `n` items, with the interpreter's texts.
std::vector<object> unpack(handle iterable, size_t n) {
    std::vector<object> items;
    for (handle item : nb::iter(iterable)) {
        // Tested before the item is stored, so with n = 3 the fourth item ends the loop at once,
        // and an endless iterator cannot keep it running.
        if (items.size() == n) kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(nb::borrow(item));
    }
    if (items.size() < n)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

// A registered name becomes a file name in the artifact folder, so it may
// not name a folder or step out of one.  Names the model registry refuses
// (a ':', a leading "..", nothing but blanks) are refused here as well,
// before anything is written.
void check_registered_name(handle name) {
    std::string s = nb::cast<std::string>(name);
    // The search finds nothing in an empty text as well, so an empty name counts as blank.
    bool blank = s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    // rfind with position 0 tests just the beginning: "..model" is refused, while "model..v2"
    // passes this test. Both kinds of slash are refused whatever the platform, since a name may be
    // registered on one system and loaded on another.
    if (blank || s == "." || s.rfind("..", 0) == 0 || s.find_first_of("/\\:") != std::string::npos ||
        s.find('\0') != std::string::npos)
        kit::raise(PyExc_ValueError, "Invalid registered model name '" + s +
                                         "': it must not be blank, be '.' or begin with '..', or contain '/', '\\' "
                                         "or ':'.");
    // Imported on the first call and kept for later ones, so loading this module does not need the
    // function yet.
    static handle check = kit::keep(kit::import_attr("velkor.utils.store", "check_register_name"));
    check(name, "registered model name");
}

// One segment of a stored version source that becomes a folder name.
bool plain_segment(const std::string& s) {
    // There is no test for '/', because the source has already been split at it. An empty segment,
    // "." or ".." would change which folder the joined path names, and a ':' could be read as a
    // drive on Windows.
    return !s.empty() && s != "." && s != ".." && s.find('\\') == std::string::npos && s.find('\0') == std::string::npos &&
           s.find(':') == std::string::npos;
}

// The artifact folder of the store the zoo was created under (the store its
// client is bound to), whatever MLFLOW_HOME names now.
object store_root(handle module, handle self) {
    // A client without a text `tracking_uri` falls back to the current configuration, whose third
    // item is taken as the artifact folder.
    object uri = nb::getattr(self.attr("mlflow_client"), "tracking_uri", nb::none());
    if (PyUnicode_Check(uri.ptr())) return module.attr("artifact_root_of")(uri);
    return unpack(module.attr("get_mlflow_config")(), 3)[2];
}

// The tags of a new zoo experiment.  The tracking store keeps tag values as
// text (and the pinned tracking library refuses a boolean), so the flag is
// written as "True".
nb::dict zoo_tags() {
    nb::dict tags;
    tags["register_purpose"] = kit::str_of(nb::bool_(true));
    return tags;
}

// The zoo's experiment, for a write that does `action` (created then when
// the store had no space for it when the zoo was made).
object experiment_of(handle self, const std::string& action) {
    return velkor::experiment_for_write(self, self.attr("experiment_name"), zoo_tags(), action);
}

// The registration of `model` under `register_name` as a run of the
// experiment `experiment_id`, inside its store write.
void register_model(handle module, handle self, Call& c, handle register_name, handle experiment_id,
                    const std::string& dataset_attr) {
    // The version's tags: a copy of the caller's, which stay as given.
    nb::dict version_tags;
    if (!c["tags"].is_none()) {
        // PyDict_Copy returns a new reference, or null with an error set. The result is stolen so
        // that the reference is released exactly once.
        PyObject* copy = PyDict_Copy(c["tags"].ptr());
        if (!copy) throw nb::python_error();
        version_tags = nb::steal<nb::dict>(copy);
    }
    // Set after the copy, so the zoo's own dataset name replaces a "dataset" tag given by the
    // caller.
    version_tags["dataset"] = attr(nb::getattr(self, dataset_attr.c_str()), "name");

    object client = self.attr("mlflow_client");
    object run_id = nb::borrow(c["run_id"]);
    // These flags record what this call made itself. The cleanup below goes by them, so a run
    // passed in by the caller or a model that was already registered is not deleted.
    bool created_run = false, created_model = false;
    if (run_id.is_none()) {
        run_id = attr(attr(client.attr("create_run")(experiment_id), "info"), "run_id");
        expect_text(run_id);
        created_run = true;
    }
    try {
        object folder = module.attr("tempfile").attr("TemporaryDirectory")();
        try {
            // The file's name becomes the artifact's name, and load_registered_model looks for
            // "<registered name>.pkl". Changing one without the other would leave registered
            // models that cannot be loaded.
            object path = attr(folder, "name") + nb::str("/") + register_name + nb::str(".pkl");
            c["model"].attr("save")(path);
            velkor::upload_artifact(client, run_id, path);
        } catch (...) {
            // The handler catches C++ exceptions as well as Python errors, so the temporary folder
            // goes in either case. The error continues to the outer handler, which undoes the run.
            folder.attr("cleanup")();
            throw;
        }
        folder.attr("cleanup")();

        nb::dict model_tags;
        model_tags["artifact_type"] = self.attr("mlflow_tag");
        model_tags["experiment_id"] = c["experiment_id"];
        try {
            client.attr("create_registered_model")(register_name, nb::arg("tags") = model_tags);
            // Set only after the call has succeeded. When the name already exists the flag stays
            // false, and a later failure leaves the existing model alone.
            created_model = true;
        } catch (nb::python_error& e) {
            // A registered model of that name exists: the version is added to it.
            if (!e.matches(module.attr("MlflowException"))) throw;
            // The code is read with a default because other errors of this class may lack it.
            // Anything but "already exists" is a real failure and goes on to the cleanup.
            object code = nb::getattr(e.value(), "error_code", nb::none());
            if (code.is_none() || kit::str_of(code) != "RESOURCE_ALREADY_EXISTS") throw;
        }
        // With the experiment "7" and the run "ab12" the source is "7/ab12"; without an experiment
        // id it is "runs:/ab12". load_registered_model splits this text at the slashes, so its
        // form has to stay in step with the parsing there.
        object source = c["experiment_id"].is_none() ? nb::str("runs:/") + run_id
                                                     : nb::borrow(c["experiment_id"]) + nb::str("/") + run_id;
        // The version comes last: a registration is visible only once complete.
        client.attr("create_model_version")(register_name, source, run_id,
                                            nb::arg("description") = c["description"],
                                            nb::arg("tags") = version_tags);
    } catch (nb::python_error&) {
        // What this call created goes again: the registered model
        // (while it has no version), the run and its files.
        try {
            // The version count is asked for again because another process may have added a
            // version to the new model in the meantime; deleting the model would take that version
            // with it. A Python error in this step is dropped, so that the run is still discarded
            // and the first error still reported.
            if (created_model &&
                nb::len(attr(client.attr("get_registered_model")(register_name), "latest_versions")) == 0)
                client.attr("delete_registered_model")(register_name);
        } catch (nb::python_error&) {
        }
        // The run is deleted as it is (a model's run is never ended).
        if (created_run) velkor::discard_run(client, run_id);
        // The inner handler is finished by now, so this passes on the error that stopped the
        // registration and not one from the cleanup.
        throw;
    }
}

}  // namespace

VELKOR_MODULE(workspace_model_zoo, m) {
    // The names the zoo works with, looked up on the module at each call.
    for (const char* name : {"pickle", "tempfile", "time", "uuid"}) m.attr(name) = kit::import(name);
    m.attr("Path") = kit::import_attr("pathlib", "Path");
    for (const char* name : {"Union", "Dict", "Any", "Optional"}) m.attr(name) = kit::import_attr("typing", name);
    m.attr("mlflow") = kit::import("mlflow");
    m.attr("pd") = kit::import("pandas");
    m.attr("tqdm") = kit::import("tqdm");
    m.attr("MlflowException") = kit::import_attr("mlflow.exceptions", "MlflowException");
    m.attr("MlflowClient") = kit::import_attr("mlflow.tracking", "MlflowClient");
    m.attr("BaseEstimator") = kit::import_attr("sklearn.base", "BaseEstimator");
    m.attr("ModelBase") = kit::import_attr("velkor.models.base", "ModelBase");
    m.attr("ModelNotSupported") = kit::import_attr("velkor.exceptions", "ModelNotSupported");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    for (const char* name : {"VELKOR_MODEL_TAG", "REGRESSION_METRICS", "CLASSIFICATION_METRICS", "REGRESSION", "CLASSIFICATION"})
        m.attr(name) = kit::import_attr("velkor.utils.constants", name);
    m.attr("get_mlflow_config") = kit::import_attr("velkor.utils.mlflow", "get_mlflow_config");
    m.attr("open_store") = kit::import_attr("velkor.utils.store", "open_store");
    m.attr("artifact_path") = kit::import_attr("velkor.utils.store", "artifact_path");
    m.attr("artifact_root_of") = kit::import_attr("velkor.utils.store", "artifact_root_of");
    m.attr("open_experiment") = kit::import_attr("velkor.utils.store", "open_experiment");
    m.attr("list_registered_models_") = kit::import_attr("velkor.utils.registry", "list_registered_models_");
    m.attr("delete_registered_model_") = kit::import_attr("velkor.utils.registry", "delete_registered_model_");

    // The lambdas below capture this handle by value. It owns no reference, so the module has to
    // live for as long as the class's methods are called.
    handle module = m;
    // The three names are worked out once and copied into the lambdas. Capturing them by reference
    // would leave them dangling once this initialisation returns.
    const std::string dataset_attr = mangled("__dataset");
    const std::string models_attr = mangled("__models");
    const std::string validate_attr = mangled("__validate_model");

    kit::ClassBuilder b(m, kClass, {}, R"doc(A class for managing multiple models, their training, and evaluation.

WorkspaceModelZoo provides functionality to:

- Add and manage multiple models
- Train models on a given dataset
- Track model performance metrics
- Register models with MLflow for experiment tracking
- Compare model performance through a leaderboard

Parameters
----------
dataset : Dataset
    The dataset object to be used for model training and evaluation.
models : Dict, default=None
    Dictionary of models to initialize with. If None, starts with empty dict.
name : str, default=None
    Name for the model zoo. If None, a UUID-based name will be generated.
random_state : int, default=0
    Random seed for reproducibility.
experiment_name : str, default=None
    Name for the MLflow experiment. If None, will use name parameter or generate UUID-based name.

Examples
--------
See the example gallery of the documentation ("Model zoo").
)doc");

    // ------------------------------------------------------------ collection
    b.method("__init__",
             {arg("self"), arg("dataset"), arg("models", nullptr).type("dict").ann(m.attr("Dict")),
              arg("name", nullptr).type("str"), arg("random_state", 0).type("int"),
              arg("experiment_name", nullptr).type("str")},
             [module, dataset_attr, models_attr](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 nb::setattr(self, dataset_attr.c_str(), c["dataset"]);
                 // A given dictionary is used itself and not copied, so models added to the zoo
                 // later also appear in the caller's dictionary, and changes made there appear in
                 // the zoo.
                 nb::setattr(self, models_attr.c_str(), c["models"].is_none() ? object(nb::dict()) : nb::borrow(c["models"]));
                 nb::setattr(self, "random_state", c["random_state"]);
                 object experiment_name = nb::borrow(c["experiment_name"]);
                 // The order of preference is experiment_name, then name, then a generated one.
                 // The generated name takes the first 8 characters of a random UUID, as in
                 // "modelzoo-1a2b3c4d".
                 if (experiment_name.is_none()) {
                     if (!c["name"].is_none()) {
                         experiment_name = nb::borrow(c["name"]);
                     } else {
                         std::string id = kit::str_of(module.attr("uuid").attr("uuid4")());
                         experiment_name = nb::str(("modelzoo-" + id.substr(0, 8)).c_str());
                     }
                 }
                 nb::setattr(self, "experiment_name", experiment_name);
                 // Has to follow the assignment of `experiment_name`, which _init_mlflow reads
                 // from the object. It is called through the instance, so a subclass can replace
                 // it.
                 self.attr("_init_mlflow")();
                 nb::setattr(self, "run_logs", nb::dict());
                 return nb::none();
             });

    {
        object annotation = m.attr("Union")[nb::make_tuple(kit::builtin("str"), m.attr("ModelBase"), m.attr("BaseEstimator"))];
        b.method(validate_attr.c_str(), {arg("self"), arg("model").ann(annotation)}, [module](Call& c) -> object {
            // An instance of ModelBase is accepted at once. The call gives -1 when the check
            // itself fails, which the next line tells apart from a plain "no".
            if (PyObject_IsInstance(c["model"].ptr(), module.attr("ModelBase").ptr()) == 1) return nb::none();
            if (PyErr_Occurred()) throw nb::python_error();
            // The task type does not affect whether a model is accepted; it just selects which
            // wrappers the message recommends. A task that is neither of the two gets the general
            // text at the end.
            object task = c.self().attr("dataset").attr("task_type");
            std::string prefix = "Model not supported. Make sure to wrap your model using velkor.models.wrappers.api.";
            if (task.equal(module.attr("REGRESSION")))
                kit::raise(object(module.attr("ModelNotSupported")), prefix + "velkor_sklearn_regressor or velkor_arbitrary_regressor");
            if (task.equal(module.attr("CLASSIFICATION")))
                kit::raise(object(module.attr("ModelNotSupported")), prefix + "velkor_sklearn_classifier or velkor_arbitrary_classifier");
            kit::raise(object(module.attr("ModelNotSupported")),
                       "Model not supported. Make sure to wrap your model using the wrappers of velkor.models.wrappers.api.");
        });
    }

    b.property("dataset", [dataset_attr](Call& c) { return nb::getattr(c.self(), dataset_attr.c_str()); }, nullptr,
               "Return the dataset object.");
    b.property("models", [models_attr](Call& c) { return nb::getattr(c.self(), models_attr.c_str()); }, nullptr,
               "Return the model dictionary.");

    b.method("add_model", {arg("self"), arg("model"), arg("name", nullptr).type("str"), arg("replace", false).type("bool")},
             [models_attr, validate_attr](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 object name = nb::borrow(c["name"]);
                 // Without an explicit name the model's own `name` is used. load_registered_model
                 // sets that attribute, so a loaded model can be added under a name such as
                 // "churn-3" without giving one.
                 if (name.is_none()) {
                     name = attr(c["model"], "name");
                     expect_text(name, true);
                 }
                 object models = nb::getattr(self, models_attr.c_str());
                 // Both checks come before the assignment, so a refused model leaves the
                 // dictionary as it was. The name is tested first: a taken name is reported even
                 // if the model is of an unsupported kind.
                 if (!truthy(c["replace"]) && truthy(models.attr("__contains__")(name)))
                     kit::raise(PyExc_NameError, "Model name " + kit::str_of(name) + " exists, please provide a new name.");
                 self.attr(validate_attr.c_str())(c["model"]);
                 // Replacing an existing entry keeps its place in the dictionary, so the order in
                 // which train_all runs does not change.
                 models[name] = c["model"];
                 return nb::none();
             },
             "Add a new model together with its name to models dictionary.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The name of model.\n"
             "model : object\n    The model object.\n"
             "replace : bool\n    Whether to replace old model when new model with same name\n");

    b.method("list_model_names", {arg("self")}, [](Call& c) -> object {
        // Iterating a dictionary gives its keys, so this is a new list of names in the order they
        // were added; changing it does not affect the zoo.
        return kit::builtin("list")(c.self().attr("models"));
    }, "Return the list of model names.");

    b.method("get_model", {arg("self"), arg("name").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        object models = c.self().attr("models");
        // Tested first so that an unknown name gives a ValueError with a readable text and not a
        // bare KeyError. The model returned is the stored object itself, so fitting it changes the
        // zoo's model.
        if (truthy(models.attr("__contains__")(c["name"]))) return models[c["name"]];
        kit::raise(PyExc_ValueError, "Model " + kit::str_of(c["name"]) + " not found");
    },
             "Return a model object.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The name of model to be extracted.\n");

    // -------------------------------------------------------------- training
    b.method("train", {arg("self"), arg("name").type("str")}, [module, dataset_attr](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        object dataset = nb::getattr(self, dataset_attr.c_str());
        object task = dataset.attr("task_type");
        // Stays None for a task that is neither regression nor classification, which is tested
        // after the fit.
        object metrics = nb::none();
        if (task.equal(module.attr("REGRESSION"))) metrics = module.attr("REGRESSION_METRICS");
        else if (task.equal(module.attr("CLASSIFICATION"))) metrics = module.attr("CLASSIFICATION_METRICS");
        nb::dict log;
        object model = self.attr("get_model")(nb::arg("name") = c["name"]);
        // Each part is features, target and sample weights, in that order. Both are fetched before
        // the clock starts, so the time spent preparing data does not count towards the duration.
        std::vector<object> train = unpack(dataset.attr("get_X_y_data")(nb::arg("dataset") = "train"), 3);
        std::vector<object> test = unpack(dataset.attr("get_X_y_data")(nb::arg("dataset") = "test"), 3);

        object time = module.attr("time");
        object start = time.attr("time")();
        {
            // The model library's thread pools take the CPUs the package's own workers would.
            kit::ModelThreads threads(true);
            // The surrounding braces end the thread guard together with the fit, so it does not
            // reach into the scoring, which makes guards of its own.
            model.attr("fit")(train[0], train[1], nb::arg("sample_weight") = train[2]);
        }
        object end = time.attr("time")();
        auto stamp = [&](handle t) {
            // int() drops the fraction, so the stamps show whole seconds of local time while the
            // duration keeps the fraction. A fit from 10.9 to 12.1 is stamped at seconds 10 and
            // 12, with a duration of about 1.2.
            return time.attr("strftime")("%Y-%m-%d %H:%M:%S", time.attr("localtime")(kit::builtin("int")(t)));
        };
        log["start_time"] = stamp(start);
        log["end_time"] = stamp(end);
        log["Duration"] = end - start;

        // The model has been fitted by this point, but the log is stored at the very end, so an
        // unknown task type leaves `run_logs` unchanged.
        if (metrics.is_none())
            kit::raise(PyExc_ValueError, "No metric list for the task type " + kit::repr_of(task) +
                                             "; the dataset's task type must be regression or classification.");
        // Fetched by name again, so the scoring uses whatever the zoo holds under that name once
        // the fit is over.
        model = self.attr("get_model")(nb::arg("name") = c["name"]);
        object scorers = module.attr("get_scorer_funcs");
        // Metrics fed by the same prediction function share one prediction per
        // part.  The function object itself is the key (equal objects: the
        // model's bound `predict` each time it is looked up); two functions that
        // merely share a name (two lambdas) are two predictions.  The prediction
        // functions the scorer table makes for this model are fresh objects per
        // metric but one function per kind, so they are matched by that kind.
        std::vector<std::pair<object, object>> predicted_train, predicted_test;
        // Decides whether two distinct function objects give the same prediction. Both must come
        // from the metric tools' get_predict_func, recognised by module and by the start of the
        // qualified name, and the full qualified names must match. This is sound because the
        // caches live for one call of `train` and so serve one model.
        auto same_kind = [](handle a, handle b) {
            auto made_by_tools = [](handle f) {
                return nb::hasattr(f, "__module__") && nb::hasattr(f, "__qualname__") &&
                       nb::getattr(f, "__module__").equal(nb::str("velkor.vazuzovod.utils.metric_tools")) &&
                       nb::cast<std::string>(nb::str(nb::getattr(f, "__qualname__")))
                               .rfind("get_predict_func.<locals>.", 0) == 0;
            };
            return made_by_tools(a) && made_by_tools(b) &&
                   nb::getattr(a, "__qualname__").equal(nb::getattr(b, "__qualname__"));
        };
        // Returns the stored prediction for a function or computes and stores it. The cache does
        // not record X, so training and test data need a cache each; sharing one would return
        // training predictions for the test part.
        auto predicted = [&same_kind](std::vector<std::pair<object, object>>& cache, handle func, handle X) -> object {
            for (auto& [f, p] : cache)
                if (f.is(func) || f.equal(func) || same_kind(f, func)) return p;
            object p;
            {
                // The predictions get the CPUs the fit got.
                kit::ModelThreads threads;
                p = func(X);
            }
            cache.emplace_back(nb::borrow(func), p);
            // The same prediction object goes to several metrics, so a metric function that
            // changed it in place would alter the results of those that follow.
            return p;
        };
        for (handle metric : metrics) {
            // The second item computes the metric from the target and a prediction, and the third
            // makes the prediction from the features. The first is not used here, but unpack
            // insists on exactly three.
            std::vector<object> funcs = unpack(scorers(model, metric), 3);
            // The one-element tuple keeps a metric that is itself a tuple in one piece; passed
            // bare, its items would be spread over the placeholders. The metric "AUC" ends up in
            // the log as "train AUC" and "test AUC".
            object label = nb::str("%s").attr("__mod__")(nb::make_tuple(metric));
            log[nb::str("train ") + label] =
                funcs[1](nb::arg("y") = train[1], nb::arg("prediction") = predicted(predicted_train, funcs[2], train[0]),
                         nb::arg("sample_weight") = train[2]);
            log[nb::str("test ") + label] =
                funcs[1](nb::arg("y") = test[1], nb::arg("prediction") = predicted(predicted_test, funcs[2], test[0]),
                         nb::arg("sample_weight") = test[2]);
        }
        // Stored last, so an error while fitting or scoring leaves the log of an earlier training
        // in place. Training the same name again replaces its log.
        self.attr("run_logs")[c["name"]] = log;
        return nb::none();
    },
             "Train a model on the dataset's \"train\" part and score it on \"train\" and \"test\".\n\n"
             "The fit is timed, and the training log of the model (start and end time, duration and\n"
             "every metric of the dataset's task on both parts) is kept in `run_logs`.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The name of the model to train.\n");

    b.method("train_all", {arg("self"), arg("silent", false).type("bool")}, [module](Call& c) -> object {
        handle self = c.self();
        // This is a live view of the dictionary: adding or removing a model while the loop runs
        // makes Python raise an error for the changed size.
        object pairs = self.attr("models").attr("items")();
        if (!truthy(c["silent"])) pairs = module.attr("tqdm").attr("tqdm")(pairs, nb::arg("leave") = true);
        // Goes through the instance's `train`, so a subclass's version is used. An error stops the
        // loop, with the logs of the models trained before it already stored.
        for (handle pair : pairs) self.attr("train")(pair[0]);
        return nb::none();
    },
             "Train all models of the zoo, in the order in which they were added.\n\n"
             "Parameters\n----------\n"
             "silent : bool, default=False\n    Whether to hide the progress bar.\n");

    b.method("leaderboard", {arg("self"), arg("order_by", nullptr).type("str"), arg("ascending", false)},
             [module](Call& c) -> object {
                 kit::check_declared(c);
                 // pandas makes the outer keys, here the model names, into columns, so the table
                 // is transposed to get one row per model. Before any training it is empty.
                 object table = module.attr("pd").attr("DataFrame")(c.self().attr("run_logs")).attr("T");
                 if (c["order_by"].is_none()) return table;
                 // The default order puts the largest value first, which suits scores such as
                 // accuracy. For a loss or the duration, ascending=True puts the best model on
                 // top.
                 return table.attr("sort_values")(nb::arg("by") = c["order_by"], nb::arg("ascending") = c["ascending"]);
             },
             "Return the training logs as a table, one row per trained model.\n\n"
             "Parameters\n----------\n"
             "order_by : str, default=None\n    The column to sort the rows by; None keeps the order of training.\n"
             "ascending : bool, default=False\n    Whether to sort in ascending order.\n\n"
             "Returns\n-------\npandas.DataFrame\n");

    // --------------------------------------------------------- tracking store
    b.method("_init_mlflow", {arg("self")}, [module](Call& c) -> object {
        kit::QuietStore quiet;
        handle self = c.self();
        object mlflow = module.attr("mlflow");
        std::vector<object> config = unpack(module.attr("get_mlflow_config")(), 3);
        // The client below is created without an address and takes the one set here, so this has
        // to come first. The setting holds for the whole process, while the client keeps the
        // address it was created with.
        mlflow.attr("set_tracking_uri")(config[1]);
        module.attr("open_store")(config[1]);  // schema created in turn with other processes
        nb::setattr(self, "mlflow_client", module.attr("MlflowClient")());
        nb::setattr(self, "mlflow_tag", module.attr("VELKOR_MODEL_TAG"));
        // A store that cannot be written (read-only, or a full disk) is only
        // read: an active experiment of that name is bound, none is created
        // until a registration needs it (experiment_of).
        nb::setattr(self, "experiment_id", module.attr("open_experiment")(self.attr("experiment_name"), zoo_tags()));
        return nb::none();
    });

    b.method("_register_model",
             {arg("self"), arg("name"), arg("model"), arg("register_name", nullptr).type("str"),
              arg("description", nullptr).type("str"), arg("tags", nullptr).type("dict"),
              arg("experiment_id", nullptr).type("str"), arg("run_id", nullptr).type("str")},
             [module, dataset_attr](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 object register_name = nb::borrow(c["register_name"]);
                 if (register_name.is_none()) {
                     register_name = nb::borrow(c["name"]);
                     expect_text(register_name);
                 }
                 // Done after the fallback to `name`, so the name that is really used is the one
                 // checked, and before the store write, so a refused name leaves no run behind.
                 check_registered_name(register_name);
                 std::string action = "registering the model '" + kit::str_of(register_name) + "'";
                 object client = self.attr("mlflow_client");
                 velkor::store_write(client.attr("tracking_uri"), action, [&] {
                     // The experiment is asked for inside the write, so creating it, if that is
                     // needed, belongs to the same guarded action as the run, the model and the
                     // version.
                     register_model(module, self, c, register_name, experiment_of(self, action), dataset_attr);
                 });
                 return nb::none();
             });

    b.method("register",
             {arg("self"), arg("name").type("str"), arg("register_name", nullptr).type("str"),
              arg("description", nullptr).type("str"), arg("tags", nullptr).type("dict"), arg("run_id", nullptr).type("str")},
             [module](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 object model = self.attr("get_model")(c["name"]);
                 // Used for the error text alone. The original argument, possibly None, is passed
                 // on, and _register_model applies the same fallback to `name`.
                 handle register_name = c["register_name"].is_none() ? c["name"] : c["register_name"];
                 object experiment_id = self.attr("experiment_id");
                 if (experiment_id.is_none())  // the store had no space for it when the zoo was made
                     experiment_id = experiment_of(self, "registering the model '" + kit::str_of(register_name) + "'");
                 // Passing the experiment id gives the version a source of the form "<experiment
                 // id>/<run id>". Loading can then find the file from a zoo bound to a different
                 // experiment, which "runs:/<run id>" would not allow.
                 self.attr("_register_model")(nb::arg("name") = c["name"], nb::arg("model") = model,
                                              nb::arg("register_name") = c["register_name"],
                                              nb::arg("description") = c["description"], nb::arg("tags") = c["tags"],
                                              nb::arg("experiment_id") = experiment_id, nb::arg("run_id") = c["run_id"]);
                 return nb::none();
             },
             "Register a model into MLFlow.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The current name of the model to be registered.\n"
             "register_name : str, default=None\n    The register name of the model in MLFlow.\n"
             "    If None, will be the same as name.\n"
             "description : str, default=None\n    The description of this model.\n"
             "tags : dict, default=None\n    The tags.\n"
             "run_id : str, default=None\n    The run id in MLFLow.\n");

    b.method("load_registered_model", {arg("self"), arg("name").type("str"), arg("version", nullptr).type("int")},
             [module](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 handle name = c["name"];
                 std::string name_text = nb::cast<std::string>(name);
                 // The name becomes the last part of the file's path below, so it meets the same
                 // rules as at registration, before the store is asked anything.
                 check_registered_name(name);
                 object root = store_root(module, self);
                 object client = self.attr("mlflow_client");
                 object exc = module.attr("MlflowException");

                 object registered;
                 try {
                     registered = client.attr("get_registered_model")(name);
                 } catch (nb::python_error& e) {
                     // Errors of MLflow's own class are reported as an unknown model; others pass
                     // through unchanged.
                     if (!e.matches(exc)) throw;
                     kit::raise(PyExc_ValueError, "Cannot find registered model " + name_text + ".");
                 }
                 object version = nb::borrow(c["version"]);
                 // Begins as a null object, which is different from None; is_valid() tells below
                 // whether a version has been picked yet.
                 object found;
                 if (version.is_none()) {
                     // The newest of the latest versions (one per stage).
                     for (handle mv : attr(registered, "latest_versions")) {
                         object number = attr(mv, "version");
                         // The comparison below has to be between numbers: as texts, "9" would
                         // rank above "10", and an old version would be taken for the newest.
                         if (!PyLong_CheckExact(number.ptr()))
                             kit::raise(PyExc_TypeError, "Expected int, got " + kit::type_name_of(number).substr(0, 200));
                         // Keeps the highest number seen so far, whatever order the versions come
                         // in: 3, 7, 5 leaves 7.
                         if (!found.is_valid() || number > attr(found, "version")) found = nb::borrow(mv);
                     }
                     if (!found.is_valid())
                         kit::raise(PyExc_ValueError, "Registered model " + name_text + " has no version to load.");
                     // Filled in so that the messages and the loaded model's name below show the
                     // actual number and not None.
                     version = attr(found, "version");
                 } else {
                     try {
                         // The client is given the version as text, although the caller passes a
                         // number.
                         found = client.attr("get_model_version")(name, kit::builtin("str")(version));
                     } catch (nb::python_error& e) {
                         if (!e.matches(exc)) throw;
                         kit::raise(PyExc_ValueError, "Cannot find registered dataset version " + kit::str_of(version) + ".");
                     }
                 }

                 // The version's source names the experiment and the run
                 // ("runs:/<run id>": the zoo's own experiment).
                 std::string source = kit::str_of(attr(found, "source"));
                 std::vector<std::string> parts;
                 // Splits at each slash and keeps empty pieces: "7/ab12" gives "7" and "ab12", and
                 // "/ab12" gives an empty first piece, which plain_segment refuses. The last piece
                 // is stored before the loop ends, so a source without a slash gives one part and
                 // fails the count below.
                 for (size_t at = 0;;) {
                     size_t slash = source.find('/', at);
                     parts.push_back(source.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
                     if (slash == std::string::npos) break;
                     at = slash + 1;
                 }
                 std::string where = "Version " + kit::str_of(version) + " of registered model " + name_text;
                 if (parts.size() < 2)
                     kit::raise(PyExc_ValueError, where + " has the source '" + source + "', which names no run of this store.");
                 // The "runs:" form does not say which experiment the run belongs to, so the zoo's
                 // own is assumed. Otherwise the first part is the experiment id itself.
                 object experiment_id = parts[0] == "runs:" ? kit::builtin("str")(self.attr("experiment_id"))
                                                            : object(nb::str(parts[0].c_str()));
                 std::string run_id = parts[1];
                 // Both texts come from the store's records and are about to become folder names,
                 // so each must be a single plain name. Parts after the second are ignored.
                 if (!plain_segment(kit::str_of(experiment_id)) || !plain_segment(run_id))
                     kit::raise(PyExc_ValueError, where + " has the source '" + source + "', which names no run of this store.");

                 // Only a file inside the store's artifact folder is read.
                 object real = module.attr("artifact_path")(kit::builtin("str")(root), experiment_id,
                                                            nb::str(run_id.c_str()), "artifacts", name + nb::str(".pkl"));

                 object file = kit::builtin("open")(real, "rb");
                 object model;
                 try {
                     // Unpickling imports the classes the model was built from, so the modules
                     // that define them have to be importable in this process.
                     model = module.attr("pickle").attr("load")(file);
                 } catch (...) {
                     // The handler catches all exceptions, so the file is closed whether loading
                     // fails in Python or in C++; the error is then passed on.
                     file.attr("close")();
                     throw;
                 }
                 file.attr("close")();
                 // Version 3 of "churn" is named "churn-3". The model is handed back without being
                 // added to the zoo; the caller does that with add_model if it is wanted there.
                 nb::setattr(model, "name", name + nb::str("-") + kit::builtin("str")(version));
                 return model;
             },
             "Load a registered model from MLFlow.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The registered name of the model.\n"
             "version : int, default=None\n    Model version.\n    If None, the latest version is loaded.\n\n"
             "Returns\n-------\n"
             "The model object, named after the registered name and the version (\"name-version\").\n");

    b.method("list_registered_models",
             {arg("self"), arg("name", nullptr).type("str"), arg("format", "frame").type("str"), arg("flat", false).type("bool")},
             [module](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 // The listing is tied to the zoo's experiment, and that id is None for as long as
                 // no experiment could be bound.
                 return module.attr("list_registered_models_")(
                     nb::arg("mlflow_client") = self.attr("mlflow_client"), nb::arg("name") = c["name"],
                     nb::arg("experiment_id") = self.attr("experiment_id"), nb::arg("format") = c["format"],
                     nb::arg("flat") = c["flat"]);
             },
             "Return the list all registered models.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The name of model used for filtering.\n"
             "format : str, default=\"frame\"\n    The format of displayed model list.\n"
             "flat : bool, default=False\n    Whether to flatting the results.\n");

    b.method("delete_registered_model", {arg("self"), arg("name").type("str"), arg("dataset").type("str")},
             [module](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 // Deleting changes the store just as registering does, so it goes through the
                 // same store_write, with a text that names the action for error messages.
                 velkor::store_write(self.attr("mlflow_client").attr("tracking_uri"),
                                     "deleting the registered model '" + kit::str_of(c["name"]) + "'", [&] {
                                         // Both the dataset's name and the zoo's experiment id are
                                         // passed along with the model's name; registration
                                         // records the same two, as a tag of the version and a tag
                                         // of the model.
                                         module.attr("delete_registered_model_")(
                                             nb::arg("mlflow_client") = self.attr("mlflow_client"), nb::arg("name") = c["name"],
                                             nb::arg("dataset") = c["dataset"], nb::arg("experiment_id") = self.attr("experiment_id"));
                                     });
                 return nb::none();
             },
             "Delete registered model.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The model name to delete\n"
             "dataset : str\n    The dataset name to trained model\n");

    b.finish();
}
