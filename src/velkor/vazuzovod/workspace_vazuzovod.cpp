// The test suite: the one object through which a dataset's models are
// explained, diagnosed, compared and interpreted.  It holds the dataset, the
// model and an optional list of models, builds the four test engines on them,
// guards every call against a missing dataset, model or model list, and
// forwards each test method by keyword to the engine method of the same name.
#include "catalogue.h"
#include <velkor/model_threads.h>
#include "../utils/store_write.h"
#include "../dashboard/report_tables.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

using velkor::catalogue::Family;
using velkor::catalogue::TestMethod;
using velkor::catalogue::explain_methods;
using velkor::catalogue::diagnose_methods;
using velkor::catalogue::compare_methods;
using velkor::catalogue::interpret_methods;

// str(value), the interpreter's text form.
object text_of(handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}


const char* const kDatasetAttr = "_WorkspaceVazuZovod__dataset";
const char* const kModelAttr = "_WorkspaceVazuZovod__model";
const char* const kModelsAttr = "_WorkspaceVazuZovod__models";
const char* const kExplainerAttr = "_WorkspaceVazuZovod__explainer";
const char* const kDiagnoserAttr = "_WorkspaceVazuZovod__diagnoser";
const char* const kInterpreterAttr = "_WorkspaceVazuZovod__interpreter";
const char* const kComparerAttr = "_WorkspaceVazuZovod__comparer";
const char* const kCheckCompare = "_WorkspaceVazuZovod__check_compare";

const char* engine_attr(Family f) {
    switch (f) {
        case Family::Explain: return kExplainerAttr;
        case Family::Diagnose: return kDiagnoserAttr;
        case Family::Compare: return kComparerAttr;
        default: return kInterpreterAttr;
    }
}

object call_with(handle method, const nb::dict& kwargs) {
    PyObject* r = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Unpacks an iterable into exactly `n` items, with the interpreter's texts.
std::vector<object> unpack(handle iterable, size_t n) {
    std::vector<object> items;
    for (handle item : nb::iter(iterable)) {
        if (items.size() == n) kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(nb::borrow(item));
    }
    if (items.size() < n)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}


// ---------------------------------------------------------------------------
// Registered test results
// ---------------------------------------------------------------------------

const char* const kLevelSeparator = "_-_-_";

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A register name is the run's name and gives the name of the run's JSON
// file (velkor.utils.test_registry.registered_file_name).  An empty name is
// refused, as the store would give the run a generated name; so are names
// that no file can carry (NUL, too long), before anything is written.
void check_register_name(handle name) {
    if (kit::str_of(name).empty())
        kit::raise(PyExc_ValueError, "A register name may not be empty");
    static handle check = kit::keep(kit::import_attr("velkor.utils.store", "check_register_name"));
    static handle file_name = kit::keep(kit::import_attr("velkor.utils.test_registry", "registered_file_name"));
    object file = file_name(name);
    check(kit::builtin("str")(name), "register name", file.attr("removesuffix")(".json"));
}

object artifact_file_name(handle name) {
    static handle file_name = kit::keep(kit::import_attr("velkor.utils.test_registry", "registered_file_name"));
    return file_name(name);
}

// A data frame as the registered JSON stores it: column label -> row label ->
// value, with a multi-level column label joined into one text.
object frame_to_stored(handle frame) {
    nb::dict stored;
    object as_dict = frame.attr("to_dict")();
    for (auto kv : nb::borrow<nb::dict>(as_dict)) {
        object key = nb::borrow(kv.first);
        if (PyTuple_Check(key.ptr())) {
            std::string joined;
            bool first = true;
            for (handle part : key) {
                if (!first) joined += kLevelSeparator;
                joined += kit::str_of(part);
                first = false;
            }
            key = nb::str(joined.c_str(), joined.size());
        }
        stored[key] = kv.second;
    }
    return stored;
}

// A result's table as the registered JSON stores it: a data frame as above,
// a dict of data frames as a dict of such tables, a list (or tuple) of tables
// as a list of them; anything else as it is.
object stored_table(handle pd, handle table) {
    kit::NestingGuard guard(table, " while storing a table");
    if (nb::isinstance(table, pd.attr("DataFrame"))) return frame_to_stored(table);
    if (PyDict_Check(table.ptr())) {
        nb::dict converted;
        for (auto kv : nb::borrow<nb::dict>(table))
            converted[kv.first] = nb::isinstance(kv.second, pd.attr("DataFrame")) ? frame_to_stored(kv.second)
                                                                                 : nb::borrow(kv.second);
        return converted;
    }
    if (PyList_Check(table.ptr()) || PyTuple_Check(table.ptr())) {
        nb::list converted;
        for (handle item : table) converted.append(stored_table(pd, item));
        return converted;
    }
    return nb::borrow(table);
}

// Depth of nested dicts: 0 for a non-dict, 1 for an empty dict, else 1 plus
// the deepest value.
long depth_of(handle value) {
    kit::NestingGuard guard(value, " while reading a stored table");
    if (!PyDict_Check(value.ptr())) return 0;
    long deepest = 0;
    for (auto kv : nb::borrow<nb::dict>(value)) deepest = std::max(deepest, depth_of(kv.second));
    return 1 + deepest;
}

// A stored column label: a joined multi-level label comes back as the tuple
// of its parts.
object column_label(handle key) {
    if (!PyUnicode_Check(key.ptr())) return nb::borrow(key);
    std::string k = nb::cast<std::string>(key);
    if (k.find(kLevelSeparator) == std::string::npos) return nb::borrow(key);
    nb::list parts;
    size_t start = 0, at;
    const size_t sep = std::strlen(kLevelSeparator);
    while ((at = k.find(kLevelSeparator, start)) != std::string::npos) {
        parts.append(nb::str(k.substr(start, at - start).c_str()));
        start = at + sep;
    }
    parts.append(nb::str(k.substr(start).c_str()));
    return nb::tuple(parts);
}

object stored_to_frame(handle pd, handle stored) {
    nb::dict columns;
    for (auto kv : nb::borrow<nb::dict>(stored)) columns[column_label(kv.first)] = kv.second;
    return pd.attr("DataFrame")(columns);
}

// The stored "table" rebuilt: one data frame from a stored table (columns of
// depth 1), a dict of data frames from a stored dict of tables (any entry of
// depth 2 makes it one; an entry without columns becomes an empty frame), and
// an empty dict from an empty stored table.
object rebuild_table(handle pd, handle stored) {
    if (PyList_Check(stored.ptr())) {
        // A list of tables: each rebuilt on its own.
        kit::NestingGuard guard(stored, " while reading a stored table");
        nb::list out;
        for (handle item : stored) out.append(rebuild_table(pd, item));
        return out;
    }
    if (!PyDict_Check(stored.ptr())) return nb::borrow(stored);
    nb::dict d = nb::borrow<nb::dict>(stored);
    if (nb::len(d) == 0) return nb::dict();
    bool tables = false;
    for (auto kv : d)
        if (depth_of(kv.second) == 2) tables = true;
    if (tables) {
        nb::dict out;
        for (auto kv : d) {
            if (PyDict_Check(kv.second.ptr())) out[kv.first] = stored_to_frame(pd, kv.second);
            else out[kv.first] = pd.attr("DataFrame")(kv.second);
        }
        return out;
    }
    // One table, built column by column on the row labels of the first.
    object frame;
    for (auto kv : d) {
        object label = column_label(kv.first);
        if (!frame.is_valid()) {
            nb::dict first;
            first[label] = kv.second;
            frame = pd.attr("DataFrame")(first);
        } else {
            frame.attr("__setitem__")(label, pd.attr("Series")(kv.second));
        }
    }
    return frame;
}

// The charts of a result's options, in stored order: the options themselves
// when they are one chart, else every chart among their values and the
// values of their dict values.  Missing charts (None) are left out.
bool is_chart(handle o) {
    return PyDict_Check(o.ptr()) && (PyDict_GetItemString(o.ptr(), "chart_id") != nullptr ||
                                     PyDict_GetItemString(o.ptr(), "series") != nullptr);
}

nb::list charts_of(handle options) {
    nb::list charts;
    if (options.is_none() || !truthy(options)) return charts;
    if (is_chart(options)) {
        charts.append(options);
        return charts;
    }
    if (!PyDict_Check(options.ptr())) return charts;
    for (auto kv : nb::borrow<nb::dict>(options)) {
        if (is_chart(kv.second)) {
            charts.append(kv.second);
        } else if (PyDict_Check(kv.second.ptr())) {
            for (auto inner : nb::borrow<nb::dict>(kv.second))
                if (PyDict_Check(inner.second.ptr())) charts.append(inner.second);
        }
    }
    return charts;
}

// JSON text as the browser's parser takes it and as a script element can
// hold it: the non-numbers NaN, Infinity and -Infinity (which Python's
// serialiser writes as bare tokens) become null, and "<", ">" and "&" inside
// texts are written as \u escapes.  Texts themselves are never rewritten
// (a text "nan" stays "nan").
std::string strict_json(const std::string& in) {
    std::string out;
    out.reserve(in.size() + 16);
    bool in_text = false;
    for (size_t i = 0; i < in.size(); ++i) {
        char ch = in[i];
        if (in_text) {
            if (ch == '\\') {
                out += ch;
                if (i + 1 < in.size()) out += in[++i];
            } else if (ch == '"') {
                in_text = false;
                out += ch;
            } else if (ch == '<') {
                out += "\\u003c";
            } else if (ch == '>') {
                out += "\\u003e";
            } else if (ch == '&') {
                out += "\\u0026";
            } else {
                out += ch;
            }
            continue;
        }
        if (ch == '"') {
            in_text = true;
            out += ch;
        } else if (in.compare(i, 3, "NaN") == 0) {
            out += "null";
            i += 2;
        } else if (in.compare(i, 9, "-Infinity") == 0) {
            out += "null";
            i += 8;
        } else if (in.compare(i, 8, "Infinity") == 0) {
            out += "null";
            i += 7;
        } else {
            out += ch;
        }
    }
    return out;
}

// JSON text of a value the page shows as it stands (its data set, model and
// inputs): every character as itself, as the notebook card shows it, but a
// lone surrogate, which UTF-8 cannot hold, as its JSON escape.
object shown_json(handle json, handle value) {
    object text = json.attr("dumps")(value, nb::arg("ensure_ascii") = false);
    return text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
}

// Axis names placed "auto"matically are given the fixed gap 40 on the page.
std::string fixed_name_gap(std::string text) {
    const std::string from = "\"nameGap\": \"auto\"", to = "\"nameGap\": 40";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The distinct values of a listing's column "Name", in order of first appearance.
object distinct_names(handle listing) {
    object names = listing["Name"].attr("tolist")();
    return kit::builtin("list")(kit::builtin("dict").attr("fromkeys")(names));
}

// The artifact folder of the store the suite was created under (the store its
// client is bound to), whatever MLFLOW_HOME names now: one suite, one store.
object store_root(handle module, handle self) {
    object uri = nb::getattr(self.attr("mlflow_client"), "tracking_uri", nb::none());
    if (PyUnicode_Check(uri.ptr())) return module.attr("artifact_root_of")(uri);
    return unpack(module.attr("get_mlflow_config")(), 3)[2];
}

// The tags of a new suite experiment.  Tags are stored as text: the flag is
// written as the store keeps it ("True"), which the pinned tracking library
// requires of tag values.
nb::dict suite_tags(handle module) {
    nb::dict tags;
    tags["type"] = module.attr("VELKOR_TEST_TAG");
    tags["register_purpose"] = kit::str_of(nb::bool_(true));
    return tags;
}

// The suite's experiment, for a write that does `action` (created then
// when the store had no space for it when the suite was made).
object experiment_of(handle module, handle self, const std::string& action) {
    return velkor::experiment_for_write(self, self.attr("experiment_name"), suite_tags(module), action);
}

// The registration of the test result as a run of the experiment
// `experiment_id` named `register_name`, inside its store write.
void register_test(handle module, handle self, Call& c, handle register_name, handle tags, handle experiment_id) {
    object client = self.attr("mlflow_client");
    object run_id = nb::borrow(c["run_id"]);
    bool created = false;
    if (run_id.is_none()) {
        object run = client.attr("create_run")(experiment_id, nb::arg("run_name") = register_name,
                                               nb::arg("tags") = tags);
        run_id = run.attr("info").attr("run_id");
        created = true;
    }
    try {
        handle result = c["test_result"];
        object pd = module.attr("pd");
        object table = stored_table(pd, result.attr("table"));
        nb::dict document;
        document["key"] = result.attr("key");
        document["inputs"] = result.attr("inputs");
        document["model"] = result.attr("model");
        document["data"] = result.attr("data");
        document["value"] = result.attr("value");
        document["options"] = result.attr("options");
        document["table"] = table;

        object folder = module.attr("tempfile").attr("mkdtemp")();
        object rmtree = module.attr("shutil").attr("rmtree");
        try {
            object path = module.attr("os").attr("path").attr("join")(folder, artifact_file_name(register_name));
            object file = kit::builtin("open")(path, "w", nb::arg("encoding") = "utf-8");
            try {
                // Values that JSON cannot hold (a model, a data set) are
                // written as descriptions of what they were.
                module.attr("json").attr("dump")(document, file, nb::arg("cls") = module.attr("ResultEncoder"));
            } catch (nb::python_error&) {
                try {
                    file.attr("close")();  // clean-up only: the error shown is the dump's
                } catch (nb::python_error&) {
                }
                throw;
            }
            file.attr("close")();
            velkor::upload_artifact(client, run_id, path);
            // The finished run marks the registration complete:
            // until then no lookup sees it.
            if (created) client.attr("set_terminated")(run_id);
        } catch (nb::python_error&) {
            rmtree(folder, nb::arg("ignore_errors") = true);
            throw;
        }
        rmtree(folder, nb::arg("ignore_errors") = true);
    } catch (nb::python_error&) {
        // A run this call created never stays behind without its file, nor
        // its files without it: whatever was uploaded goes, then the run,
        // ended as failed.
        if (created) velkor::discard_run(client, run_id, "FAILED");
        throw;
    }
}

}  // namespace

VELKOR_MODULE(workspace_vazuzovod, m) {
    // Standard library.
    for (const char* name : {"json", "os", "shutil", "tempfile", "uuid"}) m.attr(name) = kit::import(name);
    m.attr("Path") = kit::import_attr("pathlib", "Path");
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) m.attr(name) = kit::import_attr("typing", name);
    // Tracking store and tables.
    m.attr("mlflow") = kit::import("mlflow");
    m.attr("pd") = kit::import("pandas");
    m.attr("MlflowException") = kit::import_attr("mlflow.exceptions", "MlflowException");
    m.attr("MlflowClient") = kit::import_attr("mlflow.tracking", "MlflowClient");
    // The engines and the tests whose documentation the methods carry.
    auto import_all = [&m](const char* package, std::initializer_list<std::pair<const char*, const char*>> names) {
        for (auto& [module, name] : names)
            m.attr(name) = kit::import_attr((std::string("velkor.vazuzovod.") + package + "." + module).c_str(), name);
    };
    import_all("compare", {{"accuracy", "CompareAccuracyTable"}, {"base", "Comparer"}, {"fairness", "CompareFairness"},
                           {"reliability", "CompareReliability"}, {"resid_cluster", "CompareResidCluster"},
                           {"resilience", "CompareResilience"}, {"robustness", "CompareRobustness"},
                           {"slicing_accuracy", "CompareSlicingAccuracy"}, {"slice_fairness", "CompareSliceFairness"},
                           {"slice_overfit", "CompareSliceOverfit"}, {"slice_reliability", "CompareSliceReliability"},
                           {"slice_robustness", "CompareSliceRobustness"}});
    import_all("diagnose", {{"accuracy", "AccuracyTable"}, {"base", "Diagnoser"}, {"fairness", "FairnessTest"},
                            {"mitigate_unfair_bins", "MitigateUnFairBins"},
                            {"mitigate_unfair_thresholds", "MitigateUnFairThresholds"},
                            {"reliability", "ReliabilityTest"}, {"residual", "ResidualAnalysis"},
                            {"resid_cluster", "ResidClusterTest"}, {"resid_interpret", "ResidInterpret"},
                            {"resilience", "ResilienceTest"}, {"robustness", "RobustnessTest"},
                            {"slicing_accuracy", "SlicingAccuracy"}, {"slice_fairness", "SliceFairness"},
                            {"slice_overfit", "SliceOverfit"}, {"slice_reliability", "SliceReliability"},
                            {"slice_robustness", "SliceRobustness"}});
    import_all("explain", {{"ale", "ALEExplainer"}, {"base", "Explainer"}, {"hstatistic", "HStatistics"},
                           {"lime", "LIMEExplainer"}, {"pdp", "PDPExplainer"}, {"pfi", "PFIExplainer"},
                           {"shap", "SHAPExplainer"}});
    import_all("interpret", {{"kalindra.base", "InterpretReLUDNN"}, {"base", "Interpreter"},
                             {"dec_tree", "InterpretDecTree"}, {"fanova.base", "InterpretFANOVA"},
                             {"fanova.overall_fi", "GlobalFeatureImportance"},
                             {"fanova.pointwise_fi", "LocalFeatureImportance"},
                             {"fanova.pointwise_linear_fi", "LocalLinearFeatureImportance"},
                             {"lin_model.base", "InterpretLinModel"}, {"moe", "InterpretMoeFANOVA"}});
    // The package's dataset and model modules (declared types), exceptions and helpers.
    m.attr("workspace_dataset") = kit::import("velkor.data.workspace_dataset");
    for (const char* name : {"EmptyDataset", "EmptyModel", "ComparisonNotEnable"})
        m.attr(name) = kit::import_attr("velkor.exceptions", name);
    m.attr("base") = kit::import("velkor.models.base");
    m.attr("VELKOR_TEST_TAG") = kit::import_attr("velkor.utils.constants", "VELKOR_TEST_TAG");
    for (const char* name : {"hash_list_dict", "add_docs", "convert_timestamp_to_datetime", "NumpyEncoder", "ResultEncoder"})
        m.attr(name) = kit::import_attr("velkor.utils.helper", name);
    m.attr("get_mlflow_config") = kit::import_attr("velkor.utils.mlflow", "get_mlflow_config");
    m.attr("open_store") = kit::import_attr("velkor.utils.store", "open_store");
    m.attr("artifact_root_of") = kit::import_attr("velkor.utils.store", "artifact_root_of");
    m.attr("open_experiment") = kit::import_attr("velkor.utils.store", "open_experiment");
    m.attr("artifact_path") = kit::import_attr("velkor.utils.store", "artifact_path");
    m.attr("list_registered_tests_") = kit::import_attr("velkor.utils.registry", "list_registered_tests_");
    m.attr("find_registered_run") = kit::import_attr("velkor.utils.test_registry", "find_registered_run");
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");
    m.attr("ReportLayout") = kit::import_attr("velkor.dashboard.report_layout", "ReportLayout");
    m.attr("create_html_reprt") = kit::import_attr("velkor.dashboard.utils.report", "create_html_reprt");

    // Every call looks the module's globals up afresh (engines, helpers,
    // tracking library), as a Python module body would.
    handle module = m;

    kit::ClassBuilder b(m, "WorkspaceVazuZovod", {}, R"doc(A comprehensive model evaluation and analysis toolkit that provides methods for explaining, diagnosing, comparing, and interpreting machine learning models.

The suite holds a dataset and a model (and, for comparisons, a list of models) and
offers every test of the package as one method:

- explain: model-agnostic explanations (permutation importance, H-statistic, partial
  dependence, accumulated local effects, LIME, SHAP), methods `explain_*`;
- diagnose: accuracy, residuals, weak segments, overfit, robustness, reliability,
  resilience, fairness and its mitigation, methods `diagnose_*`;
- compare: the same tests run side by side on a list of models, methods `compare_*`;
- interpret: the effects and importances of inherently interpretable models, methods
  `interpret_*`, `get_main_effects` and `get_interactions`;
- register and manage results: every result can be registered in the tracking store
  (MLflow), listed, loaded back, displayed and exported as an HTML report.

Parameters
----------
dataset : WorkspaceDataset, default=None
    The dataset the tests run on.
model : ModelBase, default=None
    The model that the explain, diagnose and interpret methods study.
models : list of ModelBase, default=None
    The models that the compare methods compare.
name : str, default="vazuzovod"
    The name of the suite, also the name of its tracking-store experiment; None
    gives a generated name "vazuzovod-" followed by 8 hexadecimal digits.

Examples
--------
>>> vz = WorkspaceVazuZovod(dataset=ds, model=model)
>>> result = vz.diagnose_accuracy_table()
>>> result.table

>>> vz = WorkspaceVazuZovod(dataset=ds, models=[model_a, model_b])
>>> result = vz.compare_accuracy_table()
>>> result.plot()
)doc");

    b.method("__init__",
             {arg("self"), arg("dataset", nullptr).ann("WorkspaceDataset"), arg("model", nullptr).ann("ModelBase"),
              arg("models", nullptr).ann("List[ModelBase]"), arg("name", "vazuzovod").ann("str")},
             [module](Call& c) -> object {
                 kit::check_list(c["models"], "models", true);
                 kit::check_str(c["name"], "name", true);
                 handle self = c.self();
                 nb::setattr(self, "name", c["name"]);
                 nb::setattr(self, kDatasetAttr, c["dataset"]);
                 nb::setattr(self, kModelAttr, c["model"]);
                 nb::setattr(self, kModelsAttr, c["models"]);
                 self.attr("_setup")();
                 object experiment_name;
                 if (!c["name"].is_none()) {
                     experiment_name = nb::borrow(c["name"]);
                 } else {
                     std::string id = kit::str_of(module.attr("uuid").attr("uuid4")());
                     experiment_name = nb::str(("vazuzovod-" + id.substr(0, 8)).c_str());
                 }
                 nb::setattr(self, "experiment_name", experiment_name);
                 self.attr("_init_mlflow")();
                 return nb::none();
             });

    // Engines exist only where their inputs do: explain, diagnose and
    // interpret on (dataset, model), compare on (dataset, models).  An engine
    // is replaced, never removed.
    b.method("_setup", {arg("self")}, [module](Call& c) -> object {
        handle self = c.self();
        auto dataset = [&] { return nb::getattr(self, kDatasetAttr); };
        auto model = [&] { return nb::getattr(self, kModelAttr); };
        if (!dataset().is_none() && !model().is_none()) {
            nb::setattr(self, kExplainerAttr, module.attr("Explainer")(dataset(), model()));
            nb::setattr(self, kDiagnoserAttr, module.attr("Diagnoser")(dataset(), model()));
            nb::setattr(self, kInterpreterAttr, module.attr("Interpreter")(dataset(), model()));
        }
        if (dataset().is_none()) return nb::none();
        object models = nb::getattr(self, kModelsAttr);
        if (models.is_none()) return nb::none();
        nb::setattr(self, kComparerAttr, module.attr("Comparer")(dataset(), models));
        return nb::none();
    });

    b.method("_validate", {arg("self")}, [module](Call& c) -> object {
        if (nb::getattr(c.self(), kDatasetAttr).is_none())
            kit::raise(object(module.attr("EmptyDataset")),
                       "Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
                       "load_dataset.");
        if (nb::getattr(c.self(), kModelAttr).is_none())
            kit::raise(object(module.attr("EmptyModel")),
                       "Model cannot be empty. Set the model using set_model or load registered model using load_model.");
        return nb::none();
    });

    // WorkspaceVazuZovod(name='credit-tests', dataset='credit', model='XGB', models=['XGB', 'GLM'])
    b.method("__repr__", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // An object by its name (`name` attribute), else by its type.
        auto named = [](handle o) -> object {
            if (o.is_none()) return nb::none();
            object n = nb::getattr(o, "name", nb::none());
            if (n.is_none() || !PyUnicode_Check(n.ptr())) return nb::str(nb::getattr(o.type(), "__name__"));
            return n;
        };
        object models = nb::getattr(self, kModelsAttr, nb::none());
        object shown_models = nb::none();
        if (!models.is_none()) {
            nb::list names;
            for (handle m : models) names.append(named(m));
            shown_models = names;
        }
        return nb::str("{}(name={!r}, dataset={!r}, model={!r}, models={!r})")
            .format(nb::getattr(self.type(), "__name__"), nb::getattr(self, "name", nb::none()),
                    named(nb::getattr(self, kDatasetAttr, nb::none())), named(nb::getattr(self, kModelAttr, nb::none())),
                    shown_models);
    });

    b.method("get_dataset", {arg("self")}, [](Call& c) { return nb::getattr(c.self(), kDatasetAttr); },
             "Return the dataset of the suite.\n\nReturns\n-------\nWorkspaceDataset or None\n");
    b.method("set_dataset", {arg("self"), arg("dataset").ann("WorkspaceDataset")}, [](Call& c) -> object {
        nb::setattr(c.self(), kDatasetAttr, c["dataset"]);
        c.self().attr("_setup")();
        return nb::none();
    }, "Set the dataset of the suite and rebuild the test engines on it.\n\n"
       "Parameters\n----------\ndataset : WorkspaceDataset\n    The dataset the tests run on.\n");
    b.method("get_model", {arg("self")}, [](Call& c) { return nb::getattr(c.self(), kModelAttr); },
             "Return the model of the suite.\n\nReturns\n-------\nModelBase or None\n");
    b.method("set_model", {arg("self"), arg("model").ann("ModelBase")}, [](Call& c) -> object {
        nb::setattr(c.self(), kModelAttr, c["model"]);
        c.self().attr("_setup")();
        return nb::none();
    }, "Set the model of the suite and rebuild the test engines on it.\n\n"
       "Parameters\n----------\nmodel : ModelBase\n    The model that the explain, diagnose and interpret methods study.\n");

    // One public method per test: declared types checked (float arguments
    // converted first), the family's guard, the listed arguments made
    // hashable, then every parameter forwarded by keyword to the engine
    // method of the same name, whose result is returned unchanged.
    auto add_test_method = [&b, module](TestMethod t) {
        std::string name = t.name;
        Family family = t.family;
        std::vector<std::string> hashed(t.hashed.begin(), t.hashed.end());
        kit::Params params = std::move(t.params);
        params.insert(params.begin(), arg("self"));
        object f = kit::function(b.fdef(t.name, std::move(params), nullptr),
                                 [module, name, family, hashed](Call& c) -> object {
            kit::check_declared(c);
            handle self = c.self();
            self.attr(family == Family::Compare ? kCheckCompare : "_validate")();
            if (!hashed.empty()) {
                object hash_list_dict = module.attr("hash_list_dict");
                for (const std::string& h : hashed) c.set(h.c_str(), hash_list_dict(c[h.c_str()]));
            }
            nb::dict kwargs = c.as_kwargs();
            // The model's fits and predictions of the test get the CPUs the
            // package's own workers would take.
            kit::ModelThreads threads(true);
            return call_with(nb::getattr(self, engine_attr(family)).attr(name.c_str()), kwargs);
        });
        // The documentation of the test that the engine runs.
        object doc = nb::getattr(module.attr(t.doc_class).attr(t.doc_method), "__doc__", nb::none());
        b.attr(t.name, module.attr("add_docs")(doc)(f));
    };
    for (TestMethod& t : explain_methods()) add_test_method(std::move(t));
    for (TestMethod& t : diagnose_methods()) add_test_method(std::move(t));

    // Comparisons need the compare engine, which exists once the suite was
    // given a dataset and a list of models.
    object check_compare = kit::function(b.fdef("__check_compare", {arg("self")}, nullptr), [module](Call& c) -> object {
        PyObject* comparer = PyObject_GetAttrString(c.self().ptr(), kComparerAttr);
        if (comparer) {
            Py_DECREF(comparer);
            return nb::none();
        }
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) PyException_SetTraceback(value, traceback);
        object error = module.attr("ComparisonNotEnable")("Please enable model comparison by running the compare_models function.");
        PyException_SetContext(error.ptr(), value);  // steals `value`: the failed read is the context
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        kit::raise_object(error);
    });
    b.attr(kCheckCompare, check_compare);  // the name as a Python class body mangles it
    for (TestMethod& t : compare_methods()) add_test_method(std::move(t));
    for (TestMethod& t : interpret_methods()) add_test_method(std::move(t));

    // Binds the suite to the tracking-store experiment named `experiment_name`:
    // created with the test-suite tags, or reused (and made active) when an
    // experiment of that name exists.
    b.method("_init_mlflow", {arg("self")}, [module](Call& c) -> object {
        kit::QuietStore quiet;
        handle self = c.self();
        object mlflow = module.attr("mlflow");
        std::vector<object> config = unpack(module.attr("get_mlflow_config")(), 3);
        mlflow.attr("set_tracking_uri")(config[1]);
        module.attr("open_store")(config[1]);  // schema created in turn with other processes
        nb::setattr(self, "mlflow_client", module.attr("MlflowClient")());
        nb::setattr(self, "mlflow_tag", module.attr("VELKOR_TEST_TAG"));
        // A store that cannot be written (read-only, or a full disk) is only
        // read: an active experiment of that name is bound, none is created
        // until a registration needs it (experiment_of).
        nb::setattr(self, "experiment_id", module.attr("open_experiment")(self.attr("experiment_name"), suite_tags(module)));
        return nb::none();
    });


    // Every test-suite experiment of the store (those tagged with the
    // test-suite type), with its creation time.
    b.classmethod("list", {arg("cls")}, [module](Call&) -> object {
        kit::QuietStore quiet;
        std::string filter = "tags.type = '" + kit::str_of(module.attr("VELKOR_TEST_TAG")) + "'";
        object found = module.attr("mlflow").attr("search_experiments")(nb::arg("filter_string") = filter);
        object to_text = module.attr("convert_timestamp_to_datetime");
        nb::list rows;
        for (handle e : found) rows.append(nb::make_tuple(e.attr("name"), to_text(e.attr("creation_time"))));
        nb::list columns;
        columns.append("Name");
        columns.append("Creation Time");
        return module.attr("pd").attr("DataFrame")(rows, nb::arg("columns") = columns);
    }, "List the test-suite experiments of the tracking store.\n\n"
       "Returns\n-------\npandas.DataFrame\n    One row per experiment, with the columns \"Name\" and \"Creation Time\".\n");

    b.method("register",
             {arg("self"), arg("name").ann("str"), arg("test_result"), arg("register_name", nullptr).ann("str"),
              arg("description", nullptr).ann("str"), arg("tags", nullptr).ann("dict"), arg("run_id", nullptr).ann("str")},
             [](Call& c) -> object {
                 kit::check_str(c["name"], "name");
                 kit::check_str(c["register_name"], "register_name", true);
                 kit::check_str(c["description"], "description", true);
                 kit::check_dict(c["tags"], "tags", true);
                 kit::check_str(c["run_id"], "run_id", true);
                 object tags = c["tags"].is_none() ? object(nb::dict()) : nb::borrow(c["tags"]);
                 c.self().attr("_register_test")(
                     nb::arg("name") = c["name"], nb::arg("test_result") = c["test_result"],
                     nb::arg("register_name") = c["register_name"], nb::arg("description") = c["description"],
                     nb::arg("tags") = tags, nb::arg("experiment_id") = c.self().attr("experiment_id"),
                     nb::arg("run_id") = c["run_id"]);
                 return nb::none();
             },
             R"doc(Register a test result in the tracking store.

The result becomes a run of the suite's experiment, named after the register name, holding
one JSON file "<register name>.json" with the result's key, inputs, model, data, value,
chart options and tables (a data frame, a dict of them or a list of them).  Values that
JSON cannot hold are written as descriptions of what they were: a model as its class,
name and parameters (velkor.utils.helper.ResultEncoder).

Parameters
----------
name : str
    The name of the result.
test_result : ValidationResult
    The result of a test of the suite.
register_name : str, default=None
    The register name (the run's name, and the file "<register name>.json"); None uses
    `name`. It may not be empty; in the file name the path separators "/" and "\" are
    written as %2F and %5C, so the file always lies in the run's folder.
description : str, default=None
    Accepted for compatibility; not stored.
tags : dict, default=None
    Tags of the new run.
run_id : str, default=None
    Add the file to this existing run instead of creating one (its name and tags stay).
)doc");

    b.method("_register_test",
             {arg("self"), arg("name").ann("str"), arg("test_result"), arg("register_name", nullptr).ann("str"),
              arg("description", nullptr).ann("str"), arg("tags", nullptr).ann("dict"),
              arg("experiment_id", nullptr).ann("str"), arg("run_id", nullptr).ann("str")},
             [module](Call& c) -> object {
                 kit::check_str(c["name"], "name");
                 kit::check_str(c["register_name"], "register_name", true);
                 kit::check_str(c["description"], "description", true);
                 kit::check_dict(c["tags"], "tags", true);
                 kit::check_str(c["experiment_id"], "experiment_id", true);
                 kit::check_str(c["run_id"], "run_id", true);
                 handle self = c.self();
                 object register_name = c["register_name"].is_none() ? nb::borrow(c["name"]) : nb::borrow(c["register_name"]);
                 object tags = c["tags"].is_none() ? object(nb::dict()) : nb::borrow(c["tags"]);
                 check_register_name(register_name);
                 object client = self.attr("mlflow_client");
                 std::string action = "registering the test result '" + kit::str_of(register_name) + "'";
                 velkor::store_write(client.attr("tracking_uri"), action, [&] {
                     register_test(module, self, c, register_name, tags, experiment_of(module, self, action));
                 });
                 return nb::none();
             });

    b.method("load_registered_test", {arg("self"), arg("name").ann("str"), arg("run_id", nullptr).ann("str")},
             [module](Call& c) -> object {
                 kit::check_str(c["name"], "name");
                 kit::check_str(c["run_id"], "run_id", true);
                 handle self = c.self();
                 object root = store_root(module, self);
                 object experiment_id = self.attr("experiment_id");
                 object run = module.attr("find_registered_run")(self.attr("mlflow_client"), experiment_id, c["name"], c["run_id"]);
                 if (run.is_none()) return nb::none();
                 object info = run.attr("info");
                 // Only a file inside the store's artifact folder is read.
                 object path = module.attr("artifact_path")(root, text_of(experiment_id), info.attr("run_id"),
                                                            "artifacts", artifact_file_name(c["name"]));
                 object file = kit::builtin("open")(path, "rb");
                 object loaded;
                 try {
                     loaded = module.attr("json").attr("load")(file);
                 } catch (nb::python_error&) {
                     file.attr("close")();
                     throw;
                 }
                 file.attr("close")();
                 if (PyDict_Check(loaded.ptr())) {
                     PyObject* table = PyDict_GetItemString(loaded.ptr(), "table");
                     if (table && table != Py_None) loaded["table"] = rebuild_table(module.attr("pd"), table);
                     loaded["name"] = text_of(c["name"]) + nb::str("-") + text_of(info.attr("start_time"));
                 }
                 return loaded;
             },
             R"doc(Load a registered test result.

Parameters
----------
name : str
    The register name.
run_id : str, default=None
    The run to read, when several results share the name; None reads the first run that the
    store's search returns for the name.

Returns
-------
dict or None
    The stored "key", "inputs", "model", "data", "value", "options" and "table" (rebuilt as a
    data frame, a dict of data frames or a list of them), and "name": the register name, "-"
    and the run's start time. None when nothing is registered under the name. Values that
    JSON cannot hold were stored as descriptions (velkor.utils.helper.ResultEncoder): a model
    comes back as a dict of its "class", "name" and "params".
)doc");

    b.method("list_registered_tests", {arg("self"), arg("name", nullptr).ann("str")}, [module](Call& c) -> object {
        kit::check_str(c["name"], "name", true);
        handle self = c.self();
        return module.attr("list_registered_tests_")(nb::arg("mlflow_client") = self.attr("mlflow_client"),
                                                     nb::arg("name") = c["name"],
                                                     nb::arg("experiment_id") = self.attr("experiment_id"));
    },
             R"doc(List the registered test results of the suite.

Parameters
----------
name : str, default=None
    Only the results registered under this name; None lists all.

Returns
-------
pandas.DataFrame
    One row per registered result, oldest first, with the columns "Id" (run id), "Name"
    (register name), "Start Time" and "Tags".
)doc");

    b.method("delete_registed_test", {arg("self"), arg("name"), arg("run_id", nullptr).ann("str")},
             [module](Call& c) -> object {
                 kit::check_str(c["run_id"], "run_id", true);
                 handle self = c.self();
                 object root = store_root(module, self);
                 object experiment_id = self.attr("experiment_id");
                 object client = self.attr("mlflow_client");
                 object run = module.attr("find_registered_run")(client, experiment_id, text_of(c["name"]), c["run_id"]);
                 if (run.is_none()) return nb::none();
                 std::string action = "deleting the test result '" + kit::str_of(text_of(c["name"])) + "'";
                 velkor::store_write(client.attr("tracking_uri"), action, [&] {
                     object run_id = run.attr("info").attr("run_id");
                     object os = module.attr("os");
                     object path = os.attr("path");
                     object experiment_dir = path.attr("join")(root, text_of(experiment_id));
                     object run_dir = path.attr("join")(experiment_dir, run_id);
                     // The files are set aside, the run is deleted, and only then
                     // are the files removed for good; a failed deletion puts them
                     // back, so no run is left without its files.
                     object doomed = run_dir;
                     bool moved = false;
                     if (truthy(path.attr("isdir")(run_dir))) {
                         object aside = path.attr("join")(
                             experiment_dir, nb::str(".deleting-") + text_of(run_id) + nb::str("-") +
                                                 module.attr("uuid").attr("uuid4")().attr("hex"));
                         try {
                             os.attr("rename")(run_dir, aside);
                             doomed = aside;
                             moved = true;
                         } catch (nb::python_error& e) {
                             if (!e.matches(PyExc_OSError)) throw;
                         }
                     }
                     try {
                         client.attr("delete_run")(run_id);
                     } catch (nb::python_error&) {
                         if (moved) {
                             try {
                                 os.attr("rename")(doomed, run_dir);
                             } catch (nb::python_error&) {
                             }
                         }
                         throw;
                     }
                     module.attr("shutil").attr("rmtree")(doomed, nb::arg("ignore_errors") = true);
                 });
                 return nb::none();
             },
             R"doc(Delete a registered test result: its run and its files.

Parameters
----------
name : str
    The register name.
run_id : str, default=None
    The run to delete, when several results share the name; None deletes the first run that
    the store's search returns for the name.

Nothing happens when no result matches.
)doc");

    b.method("display_test_results", {arg("self"), arg("vazuzovod_name", nullptr), arg("test_list", nullptr)},
             [module](Call& c) -> object {
                 // The report is of a named suite: a None name would make a
                 // new suite of a generated name, which holds nothing.
                 kit::check_str(c["vazuzovod_name"], "name");
                 object suite = module.attr("WorkspaceVazuZovod")(nb::arg("name") = c["vazuzovod_name"]);
                 object layout = module.attr("ReportLayout")(nb::arg("ts") = suite);
                 object components = c["test_list"].is_none() ? distinct_names(suite.attr("list_registered_tests")())
                                                              : nb::borrow(c["test_list"]);
                 return layout.attr("show_panel")(nb::arg("component_list") = components);
             },
             R"doc(Show the registered test results of a suite as a report card in the notebook.

Parameters
----------
vazuzovod_name : str
    The name of the suite whose results are shown (an unknown name gives an empty report).
test_list : list, default=None
    The results to show: register names, or dicts with "name", "display_table",
    "display_plot" and optionally "run_id". None shows every registered name once.

Returns
-------
ipyvuetify.Card
    The report card.
)doc");

    b.method("export_report", {arg("self"), arg("path", "report.html").ann("str")}, [module](Call& c) -> object {
        kit::check_str(c["path"], "path");
        handle self = c.self();
        object json = module.attr("json");
        object names = distinct_names(self.attr("list_registered_tests")());
        nb::list entries;
        for (handle name : kit::builtin("reversed")(names)) {
            object result = self.attr("load_registered_test")(nb::arg("name") = name);
            if (result.is_none()) kit::raise(PyExc_ValueError, "No registered testsuite " + kit::str_of(name));
            nb::list tables;
            object table = result["table"];
            auto add_table = [&tables](handle frame) {
                // Numbers rounded to 6 decimals, in mixed columns and labels too.
                object rounded = velkor::report::round_cells(frame.attr("copy")(), 6);
                velkor::report::round_labels(rounded, 6);
                tables.append(rounded.attr("to_dict")(nb::arg("orient") = "split"));
            };
            if (PyDict_Check(table.ptr())) {
                for (auto kv : nb::borrow<nb::dict>(table)) add_table(kv.second);
            } else if (PyList_Check(table.ptr())) {
                for (handle frame : table)
                    if (nb::isinstance(frame, module.attr("pd").attr("DataFrame"))) add_table(frame);
            } else if (!table.is_none()) {
                add_table(table);
            }
            std::string tables_text = nb::cast<std::string>(json.attr("dumps")(tables));
            std::string plots_text = nb::cast<std::string>(json.attr("dumps")(charts_of(result["options"])));
            nb::dict entry;
            entry["name"] = name;
            entry["data"] = shown_json(json, result["data"]);
            entry["model"] = shown_json(json, result["model"]);
            entry["inputs"] = shown_json(json, result["inputs"]);
            entry["tables"] = nb::str(strict_json(tables_text).c_str());
            entry["plots"] = nb::str(strict_json(fixed_name_gap(plots_text)).c_str());
            entries.append(entry);
        }
        object page = module.attr("create_html_reprt")(self.attr("name"), entries);
        object os = module.attr("os");
        object folder = os.attr("path").attr("dirname")(c["path"]);
        if (nb::len(folder) > 0) os.attr("makedirs")(folder, nb::arg("exist_ok") = true);
        // Written whole under a temporary name and renamed over the old page.
        object write = nb::cpp_function([page](handle file) { file.attr("write")(page); });
        kit::import_attr("velkor.utils.store", "replace_file")(c["path"], write, "w", "utf-8");
        // Where the page went, so that a notebook user can open it.
        kit::builtin("print")(nb::str("Report written to ") + os.attr("path").attr("abspath")(c["path"]));
        return nb::none();
    },
             R"doc(Export every registered test result of the suite as one stand-alone HTML page.

Parameters
----------
path : str, default="report.html"
    The file to write (replaced whole when it exists: an export that fails leaves the
    earlier page); missing folders are created. A line printed at the end gives its full path.

The page shows, per result (the latest registered first), its name, data set, model, inputs,
tables and charts; the charts are drawn by ECharts 5.5.1, loaded from the address set in
velkor.dashboard.utils.report.
)doc");

    b.finish();
}
