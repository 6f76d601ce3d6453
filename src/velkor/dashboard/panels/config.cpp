// The model catalogue of the dashboard: which built-in model types the
// panels offer, their classes and the settings of their parameters.
//
//   MODEL_NAME_GENERAL  type key -> display name (also the default model name)
//   MODEL_NAME_DICT     type key -> (regression class name, classification class name)
//   MODEL_PARAM_DICT    class name -> parameter key -> {"default", "type", "info", "label"}
//   MODEL_DICT          class name -> model class (constructed with keyword arguments only)
//
// A model family is one entry of `kFamilies`. Its parameter keys are
// constructor keywords that the model's `get_params` reports; "default" is a
// text (the panels convert it by "type"), "info" is a list of choices or
// {"step", "min", "max"} for a number. The monotone-capable families end with
// the two list entries "mono_increasing_list" and "mono_decreasing_list",
// whose choices (the dataset's features) the panels fill in (panels/model_params.h).
//
// A family whose outside library is not installed (an optional extra) is
// left out; a missing module of the package itself is an error.
#include <velkor/kit.h>

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

namespace {

// Decides both the Python type stored under "type" and the shape of "info" in spec_of.
enum class Kind { Text, Int, Float, List };
// Both puts a parameter into the settings of the regression and the classification class; the
// other two values limit it to one.
enum class Task { Both, Regression, Classification };

// An aggregate that the helpers below fill by position, so moving a field means changing their
// braces too. The pointers refer to string literals, which live as long as the process.
struct Param {
    const char* key;
    const char* label;
    // Text for numbers as well, and passed on as it stands, so "0.00001" keeps its spelling.
    const char* dflt;
    Kind kind;
    std::vector<const char*> choices;  // Text and List kinds
    // NaN marks a missing bound because 0 is a real one, used for instance as the minimum of
    // "alpha".
    double step = 0, min = NAN, max = NAN;  // Int and Float kinds (NaN: no bound)
    // Lets a key occur twice in a family as long as the tasks differ, as "criterion" does for the
    // trees.
    Task task = Task::Both;
};

// The step is fixed at 1. The bounds are doubles even here, so that NAN can be passed; number()
// turns the others into integers.
Param integer(const char* key, const char* label, const char* dflt, double min, double max, Task task = Task::Both) {
    return Param{key, label, dflt, Kind::Int, {}, 1, min, max, task};
}

// The step comes before the bounds, unlike in integer(), which has none. In the "alpha" entry,
// 0.001 is the step, 0 the minimum and NAN stands for no maximum.
Param real(const char* key, const char* label, const char* dflt, double step, double min, double max,
           Task task = Task::Both) {
    return Param{key, label, dflt, Kind::Float, {}, step, min, max, task};
}

// `choices` is taken by value and moved into the Param. Step and bounds are fillers here, as
// spec_of does not read them for texts.
Param choice(const char* key, const char* label, const char* dflt, std::vector<const char*> choices,
             Task task = Task::Both) {
    return Param{key, label, dflt, Kind::Text, std::move(choices), 0, NAN, NAN, task};
}

// One definition for all families with a seed, so the default 0 and the lower bound 0 are the same
// everywhere.
Param seed() { return integer("random_state", "Random State", "0", 0, NAN); }

// Both class names serve twice: as keys of the parameter and model dicts and as attributes looked
// up in `module`. They must therefore exist in that module and be unique over all families, as
// must `key`, or a later entry would replace an earlier one.
struct Family {
    const char* key;
    const char* display;
    const char* module;
    const char* regressor;
    const char* classifier;
    bool monotone;
    std::vector<Param> params;
};

// Display names are default model names: no spaces, no "," or ":".
const std::vector<Family>& families() {
    // Built once, on the first call, and then shared by reference. The order of the families and
    // of their parameters carries over into the Python dicts, which keep insertion order. A
    // parameter that exists for one task, such as "C" of "glm" for classification, must carry that
    // Task, or it would appear in the settings of the other class too.
    static const std::vector<Family> table = {
        {"glm", "GLM", "velkor.models.wrappers.builtin.lin_model", "VkElasticNet", "VkLogisticRegression", false,
         {real("alpha", "Alpha", "0.01", 0.001, 0, NAN, Task::Regression),
          real("l1_ratio", "L1 Ratio", "0.5", 0.1, 0, 1, Task::Regression),
          real("C", "C (Inverse Regularization)", "1.0", 0.1, 0, NAN, Task::Classification),
          integer("max_iter", "Max Iterations", "1000", 1, 100000)}},
        {"tree", "DecisionTree", "velkor.models.wrappers.builtin.dec_tree", "VkDecTreeRegressor", "VkDecTreeClassifier",
         false,
         {integer("max_depth", "Max Depth", "3", 1, 30),
          integer("min_samples_leaf", "Min Samples Leaf", "1", 1, NAN),
          choice("criterion", "Criterion", "squared_error", {"squared_error", "friedman_mse", "absolute_error"},
                 Task::Regression),
          choice("criterion", "Criterion", "gini", {"gini", "entropy", "log_loss"}, Task::Classification),
          seed()}},
        {"rf", "RandomForest", "velkor.models.wrappers.builtin.tree_ensembles", "VkRandForestRegressor",
         "VkRandForestClassifier", false,
         {integer("n_estimators", "Num of Estimators", "100", 1, 5000),
          integer("max_depth", "Max Depth", "2", 1, 30),
          integer("min_samples_leaf", "Min Samples Leaf", "1", 1, NAN),
          choice("criterion", "Criterion", "squared_error", {"squared_error", "friedman_mse", "absolute_error"},
                 Task::Regression),
          choice("criterion", "Criterion", "gini", {"gini", "entropy", "log_loss"}, Task::Classification),
          seed()}},
        {"gbdt", "GBDT", "velkor.models.wrappers.builtin.gradboosting", "VkGradBoostingRegressor",
         "VkGradBoostingClassifier", false,
         {integer("n_estimators", "Num of Estimators", "100", 1, 5000),
          real("learning_rate", "Learning Rate", "0.1", 0.01, 0, 1),
          integer("max_depth", "Max Depth", "3", 1, 20),
          integer("min_samples_leaf", "Min Samples Leaf", "1", 1, NAN),
          real("subsample", "Subsample", "1.0", 0.1, 0, 1),
          seed()}},
        {"xgboost", "XGBoost", "velkor.models.wrappers.builtin.xgb_model", "VkXGBRegressor", "VkXGBClassifier", true,
         {integer("n_estimators", "Num of Estimators", "100", 1, 5000),
          real("learning_rate", "Learning Rate", "0.3", 0.01, 0, 1),
          integer("max_depth", "Max Depth", "2", 1, 20),
          real("min_child_weight", "Min Child Weight", "1.0", 0.1, 0, NAN),
          real("subsample", "Subsample", "1.0", 0.1, 0, 1),
          real("colsample_bytree", "Colsample by Tree", "1.0", 0.1, 0, 1),
          real("reg_lambda", "L2 Regularization", "1.0", 0.1, 0, NAN),
          real("reg_alpha", "L1 Regularization", "0.0", 0.1, 0, NAN),
          seed()}},
        {"lgbm", "LightGBM", "velkor.models.wrappers.builtin.tree_ensembles", "VkLGBMRegressor", "VkLGBMClassifier",
         true,
         {integer("n_estimators", "Num of Estimators", "100", 1, 5000),
          real("learning_rate", "Learning Rate", "0.1", 0.01, 0, 1),
          integer("max_depth", "Max Depth", "2", 1, 20),
          integer("num_leaves", "Num of Leaves", "31", 2, 4096),
          integer("min_child_samples", "Min Child Samples", "20", 1, NAN),
          real("colsample_bytree", "Colsample by Tree", "1.0", 0.1, 0, 1),
          real("reg_lambda", "L2 Regularization", "0.0", 0.1, 0, NAN),
          real("reg_alpha", "L1 Regularization", "0.0", 0.1, 0, NAN),
          seed()}},
        {"catboost", "CatBoost", "velkor.models.wrappers.builtin.tree_ensembles", "VkCatBoostRegressor",
         "VkCatBoostClassifier", false,
         {integer("iterations", "Num of Iterations", "300", 1, 10000),
          real("learning_rate", "Learning Rate", "0.1", 0.01, 0, 1),
          integer("max_depth", "Max Depth", "2", 1, 16),
          real("l2_leaf_reg", "L2 Regularization", "3.0", 0.1, 0, NAN),
          seed()}},
        {"reludnn", "ReLUDNN", "velkor.models.wrappers.builtin.relu_dnn", "VkReLUDNNRegressor", "VkReLUDNNClassifier",
         false,
         {integer("max_epochs", "Max Epochs", "200", 1, 10000),
          real("learning_rate", "Learning Rate", "0.001", 0.0001, 0, 1),
          integer("batch_size", "Batch Size", "500", 1, NAN),
          real("l1_reg", "L1 Regularization", "0.00001", 0.00001, 0, NAN),
          real("val_ratio", "Validation Ratio", "0.2", 0.05, 0, 1),
          integer("n_epoch_no_change", "Epochs without Improvement", "20", 1, NAN),
          seed()}},
        {"glmtree", "GLMTreeBoost", "velkor.models.glmtree.glmtreesboost", "VkGLMTreesBoostRegressor",
         "VkGLMTreesBoostClassifier", false,
         {integer("n_estimators", "Num of Estimators", "100", 1, 5000),
          real("learning_rate", "Learning Rate", "1.0", 0.1, 0, 1),
          integer("max_depth", "Max Depth", "1", 1, 10),
          integer("min_samples_leaf", "Min Samples Leaf", "50", 1, NAN),
          real("reg_lambda", "L1 Regularization of Leaves", "0.1", 0.01, 0, NAN),
          real("val_ratio", "Validation Ratio", "0.2", 0.05, 0, 1),
          integer("n_epoch_no_change", "Rounds without Improvement", "5", 1, NAN),
          seed()}},
        {"nn_tree", "NeuralTree", "velkor.models.wrappers.builtin", "VkNnTreeRegressor", "VkNnTreeClassifier", false,
         {integer("n_estimators", "Num of Estimators", "20", 1, 500),
          real("nn_temperature", "Temperature", "0.1", 0.01, 0.0001, 100),
          integer("max_epochs", "Max Epochs", "100", 1, 10000),
          real("learning_rate", "Learning Rate", "0.01", 0.001, 0.00001, 1),
          integer("batch_size", "Batch Size", "500", 1, 100000),
          seed()}},
        {"moe", "MoE", "velkor.models.wrappers.builtin", "VkMoERegressor", "VkMoEClassifier", true,
         {integer("n_clusters", "Num of Clusters", "3", 1, 20),
          choice("expert_type", "Expert Type", "boosting", {"boosting", "linear"}),
          integer("n_estimators", "Num of Estimators", "100", 1, 2000),
          real("learning_rate", "Learning Rate", "0.1", 0.01, 0.0001, 1),
          seed()}},
    };
    return table;
}

// Gives Python an int for integer parameters, so a bound reads 30 and not 30.0. NaN must be sorted
// out by the caller, because converting it to an integer is undefined in C++.
object number(double x, bool integral) {
    if (integral) return nb::int_((long long) x);
    return nb::float_(x);
}

// Creates a new dict on each call, so the settings of the two classes of a family share nothing
// and can be changed separately.
object spec_of(const Param& p) {
    nb::dict setting;
    setting["default"] = nb::str(p.dflt);
    // Stores the builtin type object itself and not its name, which is what the identity test
    // behind get_param_widget needs.
    switch (p.kind) {
        case Kind::Text: setting["type"] = kit::builtin("str"); break;
        case Kind::Int: setting["type"] = kit::builtin("int"); break;
        case Kind::Float: setting["type"] = kit::builtin("float"); break;
        case Kind::List: setting["type"] = kit::builtin("list"); break;
    }
    // Numbers get a dict and the other kinds a list; get_param_widget uses this difference to
    // choose between a number field and a select.
    if (p.kind == Kind::Int || p.kind == Kind::Float) {
        nb::dict info;
        bool integral = p.kind == Kind::Int;
        info["step"] = number(p.step, integral);
        // A missing bound leaves the key out instead of storing a NaN. "min_samples_leaf" with
        // minimum 1 and no maximum gives {"step": 1, "min": 1}.
        if (!std::isnan(p.min)) info["min"] = number(p.min, integral);
        if (!std::isnan(p.max)) info["max"] = number(p.max, integral);
        setting["info"] = info;
    } else {
        nb::list info;
        for (const char* c : p.choices) info.append(nb::str(c));
        setting["info"] = info;
    }
    setting["label"] = nb::str(p.label);
    return setting;
}

// Filters the family's parameters for one task. For "tree", regression gets the "criterion" that
// starts at "squared_error" and classification the one at "gini". Without the filter both would be
// written under the same key and the second would win.
nb::dict class_specs(const Family& f, Task task) {
    nb::dict specs;
    for (const Param& p : f.params)
        if (p.task == Task::Both || p.task == task) specs[p.key] = spec_of(p);
    // Added after the loop so that they come last. The default text "None" is what
    // get_param_widget turns into an empty selection.
    if (f.monotone) {
        specs["mono_increasing_list"] = spec_of(Param{"mono_increasing_list", "Monotone Increasing", "None", Kind::List, {}});
        specs["mono_decreasing_list"] = spec_of(Param{"mono_decreasing_list", "Monotone Decreasing", "None", Kind::List, {}});
    }
    return specs;
}

// The family's module, or None when an outside library it needs is missing.
object family_module(const Family& f) {
    // Importing the module also runs its own imports, which is where a missing outside library
    // shows up.
    try {
        return kit::import(f.module);
    } catch (nb::python_error& e) {
        // Just a module that cannot be found may count as a missing extra. Other errors, including
        // a plain ImportError from a library that is installed but fails to load, are passed on.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // The exception's `name` tells which module was not found, and this need not be the one
        // asked for here.
        object missing = nb::getattr(e.value(), "name", nb::none());
        std::string name = missing.is_none() ? std::string() : kit::str_of(missing);
        // Without a name the cause is unknown, so the error is passed on. rfind with position 0 is
        // a prefix test, and the dot in it matters: "velkor.models" counts as part of the package,
        // while a separate "velkor_extra" would count as an outside library.
        if (name.empty() || name == "velkor" || name.rfind("velkor.", 0) == 0) throw;
        return nb::none();
    }
}

}  // namespace

VELKOR_MODULE(config, m) {
    m.doc() = "The dashboard's model catalogue: the built-in model types, their classes and parameter settings.";
    // Filled as local dicts and attached to the module at the end, so an error in the loop leaves
    // no half-filled catalogue behind.
    nb::dict names, classes, params, models;
    for (const Family& f : families()) {
        // Imports each family's module while this one is being imported, so the set of offered
        // models is fixed from then on.
        object module = family_module(f);
        // Skipped before the first write, so the four dicts cover the same families.
        if (module.is_none()) continue;
        names[f.key] = nb::str(f.display);
        classes[f.key] = nb::make_tuple(nb::str(f.regressor), nb::str(f.classifier));
        // Keyed by class name and not by family, since the two classes of a family can have
        // different parameters.
        params[f.regressor] = class_specs(f, Task::Regression);
        params[f.classifier] = class_specs(f, Task::Classification);
        // If the module loads but lacks the class, the lookup raises an error; the family is not
        // quietly left out.
        models[f.regressor] = module.attr(f.regressor);
        models[f.classifier] = module.attr(f.classifier);
    }
    m.attr("MODEL_NAME_GENERAL") = names;
    m.attr("MODEL_NAME_DICT") = classes;
    m.attr("MODEL_PARAM_DICT") = params;
    m.attr("MODEL_DICT") = models;
}
