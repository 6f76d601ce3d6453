// The package's LightGBM, CatBoost and random-forest models: the library's
// estimator behind the scikit-learn adapter, with the functional-ANOVA
// mix-in (`extract_model_info`, `interpret`).  The trees default to depth 2,
// the deepest an ensemble can be and still decompose into main effects and
// pairwise interactions.  LightGBM and CatBoost are imported when a model is
// made, so the package loads without them.
#include <velkor/kit.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// One row of the table at the end of the module: the Python class to create, the adapter it
// derives from and the estimator it wraps. The members point at string literals; define_model
// copies the ones its lambda needs into std::string, so the created class does not depend on the
// row.
struct Twin {
    const char* cls;
    const char* adapter;
    const char* library;    // module to import
    const char* estimator;  // class in it
    // Selects the branch in both estimator_kwargs and class_doc. Any value other than "lgbm" and
    // "catboost" takes the forest branch, so a new family needs a branch in each of the two.
    const char* family;     // "lgbm", "catboost", "forest"
};

// Keyword arguments of the library's estimator: the caller's, with the
// package's defaults for those it did not give.
nb::dict estimator_kwargs(const std::string& family, nb::dict given) {
    // Renames and defaults go into a fresh dictionary: an nb::dict is a reference to a Python
    // object, so writing through given would change the caller's.
    nb::dict kw;
    for (auto [k, v] : given) kw[k] = v;
    if (family == "lgbm") {
        // LightGBM's own name is linear_tree; the dispatcher reads linear_trees.
        if (kw.contains("linear_tree")) {
            // Tested before the rename, because the assignment below would otherwise overwrite the
            // caller's linear_trees without a word.
            if (kw.contains("linear_trees"))
                kit::raise(PyExc_TypeError, "Give either linear_tree or linear_trees, not both.");
            kw["linear_trees"] = kw["linear_tree"];
            PyDict_DelItemString(kw.ptr(), "linear_tree");
        }
        // Only an absent key gets the default. An explicit max_depth=-1 or None stays as given.
        if (!kw.contains("max_depth")) kw["max_depth"] = 2;
        // LightGBM takes verbosity and verbose as names of one setting, so either of them keeps
        // the default out.
        if (!kw.contains("verbose") && !kw.contains("verbosity")) kw["verbose"] = -1;
    } else if (family == "catboost") {
        // CatBoost's depth, under the name the dispatcher reads.
        if (kw.contains("depth")) {
            // The rename comes before the default: depth=6 becomes max_depth=6, and the test
            // further down then finds the key and does not add 2.
            if (kw.contains("max_depth")) kit::raise(PyExc_TypeError, "Give either depth or max_depth, not both.");
            kw["max_depth"] = kw["depth"];
            PyDict_DelItemString(kw.ptr(), "depth");
        }
        if (!kw.contains("max_depth")) kw["max_depth"] = 2;
        bool quiet_given = false;
        // CatBoost accepts only one of these four at a time. Adding verbose=False beside a
        // caller's silent=True would make it reject the arguments.
        for (const char* k : {"verbose", "silent", "logging_level", "verbose_eval"}) quiet_given |= kw.contains(k);
        if (!quiet_given) kw["verbose"] = false;
        // A caller who names train_dir expects files there, so writing is then left to CatBoost's
        // own default.
        if (!kw.contains("allow_writing_files") && !kw.contains("train_dir")) kw["allow_writing_files"] = false;
    } else {
        if (!kw.contains("max_depth")) kw["max_depth"] = 2;
    }
    return kw;
}

// The text states the defaults that estimator_kwargs sets, so a default changed there has to be
// changed here as well.
std::string class_doc(const Twin& t) {
    std::string lib = t.library;
    std::string doc = std::string("A lightweight wrapper of :class:`") + lib + "." + t.estimator + "`.\n\n";
    if (std::string(t.family) == "lgbm")
        doc += "Trees of depth 2 at most keep the model decomposable into main effects and pairwise\n"
               "interactions (`extract_model_info`, `interpret`); the depth defaults to 2.  Linear leaves are\n"
               "trained with `linear_trees=True` (LightGBM's `linear_tree` is accepted under that name).\n"
               "LightGBM's messages are off unless `verbose` is given.\n\n";
    else if (std::string(t.family) == "catboost")
        doc += "Trees of depth 2 at most keep the model decomposable into main effects and pairwise\n"
               "interactions (`extract_model_info`, `interpret`); the depth (`max_depth`, or CatBoost's `depth`)\n"
               "defaults to 2.  Training prints nothing and writes no files unless `verbose` (or `silent`,\n"
               "`logging_level`) and `train_dir` (or `allow_writing_files`) are given.\n\n";
    else
        doc += "Trees of depth 2 at most keep the model decomposable into main effects and pairwise\n"
               "interactions (`extract_model_info`, `interpret`); the depth defaults to 2.  A classifier is\n"
               "decomposed on the probability level: the forest's probability of the second class.\n\n";
    doc += std::string("Parameters\n----------\n"
                       "name : str, default=None\n    Identifier for the model instance.\n"
                       "**kwargs\n    Arbitrary keyword arguments passed to the underlying ") +
           t.estimator + " model.";
    return doc;
}

// The adapter is the first base, so where both bases define a method the adapter's is the one
// found. Only __init__ and get_params are defined here; the rest is inherited.
void define_model(nb::module_& m, const Twin& t) {
    object adapter = m.attr(t.adapter);
    std::string family = t.family, library = t.library, estimator = t.estimator;
    std::string doc = class_doc(t);
    kit::ClassBuilder b(m, t.cls, {adapter, m.attr("FANOVATreeInterpretBase")}, doc.c_str());
    b.method("__init__", {arg("self"), arg("name", nullptr).ann("str"), kit::varkw("kwargs")},
             [adapter, family, library, estimator](Call& c) -> object {
                 kit::check_str(c["name"], "name", true);
                 nb::dict kw = estimator_kwargs(family, nb::borrow<nb::dict>(c["kwargs"]));
                 object cls = kit::import_attr(library.c_str(), estimator.c_str());
                 // Returns a new reference, or null with the Python error set, which python_error
                 // picks up and carries on to the caller. nb::steal below takes over that
                 // reference without adding another.
                 PyObject* est = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr());
                 if (!est) throw nb::python_error();
                 // Called on the adapter class with self passed explicitly: self.__init__ would
                 // find this same method again and recurse.
                 adapter.attr("__init__")(c.self(), nb::arg("name") = c["name"], nb::arg("estimator") = nb::steal(est));
                 return nb::none();
             });
    // Answers with the library estimator's parameters, not the wrapper's: a depth given to
    // CatBoost shows up under max_depth, and name is not added.
    b.method("get_params", {arg("self"), arg("deep", true)}, [](Call& c) -> object {
        return nb::getattr(c.self(), "estimator").attr("get_params")(nb::arg("deep") = c["deep"]);
    },
             "Get parameters for this estimator.\n\n"
             "Parameters\n----------\n"
             "deep : bool, default=True\n    Passed to the estimator's get_params.\n\n"
             "Returns\n-------\nparams : dict\n    The estimator's parameters.");
    b.finish();
}

}  // namespace

VELKOR_MODULE(tree_ensembles, m) {
    // The mix-in and both adapters must be attributes of m before the loop below, since
    // define_model looks its bases up there by name.
    m.attr("FANOVATreeInterpretBase") =
        kit::import_attr("velkor.models.wrappers.builtin.anova_model_base", "FANOVATreeInterpretBase");
    object adapters = kit::import("velkor.models.wrappers.sklearn");
    m.attr("VkSKLearnRegressor") = adapters.attr("VkSKLearnRegressor");
    m.attr("VkSKLearnClassifier") = adapters.attr("VkSKLearnClassifier");

    const Twin twins[] = {
        {"VkLGBMRegressor", "VkSKLearnRegressor", "lightgbm", "LGBMRegressor", "lgbm"},
        {"VkLGBMClassifier", "VkSKLearnClassifier", "lightgbm", "LGBMClassifier", "lgbm"},
        {"VkCatBoostRegressor", "VkSKLearnRegressor", "catboost", "CatBoostRegressor", "catboost"},
        {"VkCatBoostClassifier", "VkSKLearnClassifier", "catboost", "CatBoostClassifier", "catboost"},
        {"VkRandForestRegressor", "VkSKLearnRegressor", "sklearn.ensemble", "RandomForestRegressor", "forest"},
        {"VkRandForestClassifier", "VkSKLearnClassifier", "sklearn.ensemble", "RandomForestClassifier", "forest"},
    };
    for (const Twin& t : twins) define_model(m, t);
}
