// The dispatcher that picks the functional-ANOVA extractor of a tree-ensemble
// model by the model's class name, refuses trees deeper than that extractor
// supports, builds the extractor and keeps it in `__unp__`.  Attribute reads
// that the dispatcher cannot answer go to the extractor.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The model families, tested in this order; the first whose names hold the
// model's class name decides.  limit 0: no depth test.
struct Family {
    // Compared for exact equality with the class name. Both slots are always read, so a family
    // with a single class repeats its name instead of leaving a null pointer, which the string
    // comparison could not take.
    const char* names[2];
    // The greatest `max_depth` accepted: with limit 2, depth 2 passes and depth 3 is refused.
    int limit;
    // Must be the name of a class that the module init copies onto this module, since the
    // constructor looks it up there.
    const char* extractor;
    // `no_tolerance` leaves the tolerance out of the extractor's arguments, `is_boost` adds
    // `is_boost=True`, and `linear_choice` lets the model's `linear_trees` parameter select the
    // linear extractor.
    bool no_tolerance, is_boost, linear_choice;
};

// The initialisers are positional: names, limit, extractor, then the three flags in their declared
// order.
const Family kFamilies[] = {
    {{"VkCatBoostRegressor", "VkCatBoostClassifier"}, 2, "InterpretCATBoost", false, false, false},
    {{"VkXGBRegressor", "VkXGBClassifier"}, 2, "InterpretXGBoot", false, false, false},
    {{"VkGLMTreesBoostRegressor", "VkGLMTreesBoostClassifier"}, 1, "InterpretBGLMTree", true, true, false},
    {{"VkNnTreeRegressor", "VkNnTreeClassifier"}, 1, "InterpretNnTree", true, false, false},
    {{"VkLGBMRegressor", "VkLGBMClassifier"}, 2, "InterpretLGBM", false, false, true},
    {{"VkRandForestRegressor", "VkRandForestRegressor"}, 2, "InterpretRFRegressor", false, false, false},
    {{"VkRandForestClassifier", "VkRandForestClassifier"}, 2, "InterpretRFClassifier", false, false, false},
    // The regressor is tested like its classifier twin: a deeper ensemble has
    // interactions of three or more features, which the decomposition cannot hold.
    {{"VkGradBoostingRegressor", "VkGradBoostingRegressor"}, 2, "InterpretGBDTRegressor", false, false, false},
    {{"VkGradBoostingClassifier", "VkGradBoostingClassifier"}, 2, "InterpretGBDTClassifier", false, false, false},
};

}  // namespace

VELKOR_MODULE(ensemble_trees, m) {
    const char* base = "velkor.vazuzovod.interpret.fanova.";
    struct Source {
        const char* module;
        std::vector<const char*> classes;
    };
    // Every extractor named in `kFamilies` has to appear here, and so does `InterpretLGBMLinear`,
    // which the constructor names directly.
    const Source sources[] = {
        {"tree_constant.extractor.catboost", {"InterpretCATBoost"}},
        {"tree_constant.extractor.gradboosting", {"InterpretGBDTRegressor", "InterpretGBDTClassifier"}},
        {"tree_constant.extractor.lightgbm", {"InterpretLGBM"}},
        {"tree_constant.extractor.randforest", {"InterpretRFRegressor", "InterpretRFClassifier"}},
        {"tree_constant.extractor.xgboost", {"InterpretXGBoot"}},
        {"tree_linear.extractor.glmtreesboost", {"InterpretBGLMTree"}},
        {"tree_linear.extractor.lightgbm", {"InterpretLGBMLinear"}},
        {"tree_linear.extractor.nn_tree", {"InterpretNnTree"}},
    };
    // Imports every extractor at load time, not on first use, so one failing import fails this
    // module too. Copying the classes onto the module also makes them importable from here.
    for (const Source& s : sources) {
        object mod = kit::import((std::string(base) + s.module).c_str());
        for (const char* cls : s.classes) m.attr(cls) = mod.attr(cls);
    }

    kit::ClassBuilder b(m, "InterpretEnsembleTree", {},
                        "Functional-ANOVA decomposition of a fitted tree-ensemble model.\n\n"
                        "Parameters\n----------\n"
                        "model : object\n    A fitted ensemble tree model.\n"
                        "feature_names : list of str\n    Names of the features, in column order.\n"
                        "feature_types : list of str\n    Types of the features, in column order.\n"
                        "purification : bool, default=True\n    Whether to perform purification.\n"
                        "tolerance : float, default=1e-3\n    Stopping threshold of the purification algorithm.\n"
                        "sample_size : int, default=1000\n    Number of pseudo inputs used by the purification.\n\n"
                        "Attributes\n----------\n"
                        "intercept_ : float\n    The intercept of the decomposition.\n"
                        "effects_ : dict\n    The dictionary of all extracted information.\n\n"
                        "Notes\n-----\n"
                        "The random-forest classifier is decomposed on the probability level; results for the\n"
                        "other classifiers may therefore not be exactly correct.");
    // Captured by the constructor so that it can find extractor classes by name when it runs. A
    // handle is a non-owning pointer, so the capture adds no reference to the module.
    handle module = m;
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("tolerance", 0.001).ann("float"), arg("sample_size", 1000).ann("int")},
             [module](Call& c) -> object {
                 // Converted before the model is looked at, so a bad tolerance is reported even
                 // for a family whose extractor does not take one.
                 object tolerance = kit::to_float(c["tolerance"]);
                 kit::check_int(c["sample_size"], "sample_size");
                 object model = nb::borrow(c["model"]);
                 // The bare class name decides, not inheritance: a subclass under another name is
                 // refused, and the model's own class need not be imported here.
                 std::string name = nb::cast<std::string>(model.attr("__class__").attr("__name__"));
                 const Family* family = nullptr;
                 for (const Family& f : kFamilies)
                     if (name == f.names[0] || name == f.names[1]) {
                         family = &f;
                         break;
                     }
                 if (!family) kit::raise(PyExc_ValueError, "Not supported estimator.");
                 const char* extractor = family->extractor;
                 if (family->limit > 0) {
                     object params = model.attr("get_params")();
                     // A `max_depth` missing from the parameters also reads as None here and is
                     // therefore refused.
                     object depth = params.attr("get")("max_depth");
                     std::string message = "Does not support max_depth > " + std::to_string(family->limit) + ".";
                     // No depth limit at all (None) is refused like a depth above the limit.
                     if (depth.is_none()) kit::raise(PyExc_ValueError, message);
                     // The comparison is Python's own, so any number type works. It gives 1, 0 or
                     // -1, and -1 means that a Python exception is already set and has to be
                     // passed on.
                     int above = PyObject_RichCompareBool(depth.ptr(), nb::int_(family->limit).ptr(), Py_GT);
                     if (above < 0) throw nb::python_error();
                     if (above) kit::raise(PyExc_ValueError, message);
                     // Consulted only inside the depth test, so a family needs a non-zero limit
                     // for its `linear_choice` to count. A missing `linear_trees` reads as None,
                     // which is false and keeps the constant-leaf extractor.
                     if (family->linear_choice) {
                         object linear = params.attr("get")("linear_trees");
                         int truth = PyObject_IsTrue(linear.ptr());
                         if (truth < 0) throw nb::python_error();
                         if (truth) extractor = "InterpretLGBMLinear";
                     }
                 }
                 nb::dict kw;
                 kw["model"] = model;
                 kw["feature_names"] = c["feature_names"];
                 kw["feature_types"] = c["feature_types"];
                 kw["purification"] = c["purification"];
                 // True for any extractor that takes no tolerance, not just the linear LightGBM
                 // one. `VkLGBMRegressor` with `linear_trees` set gets no tolerance argument,
                 // while the same model without it does.
                 bool linear = std::string(extractor) == "InterpretLGBMLinear" || family->no_tolerance;
                 if (!linear) kw["tolerance"] = tolerance;
                 kw["sample_size"] = c["sample_size"];
                 if (family->is_boost) kw["is_boost"] = nb::bool_(true);
                 object cls = module.attr(extractor);
                 // All arguments go by keyword, so the extractors may order their parameters
                 // differently. The call returns a new reference, or null with the exception set.
                 PyObject* made = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr());
                 if (!made) throw nb::python_error();
                 // Reached only when the extractor was built, so an object whose constructor
                 // failed has no `__unp__`. `nb::steal` takes over the new reference and the
                 // attribute then keeps the extractor alive.
                 nb::setattr(c.self(), "__unp__", nb::steal(made));
                 return nb::none();
             });
    // Python calls this only after normal lookup has failed, so the dispatcher's own attributes
    // win over the extractor's. Reads alone are forwarded: an assignment lands on the dispatcher.
    b.method("__getattr__", {arg("self"), arg("attr")}, [](Call& c) -> object {
        handle self = c.self();
        // The generic lookup does not fall back to `__getattr__`. An ordinary read of a missing
        // `__unp__` would re-enter this method without end, for example on an object made without
        // running `__init__`.
        PyObject* unp = PyObject_GenericGetAttr(self.ptr(), nb::str("__unp__").ptr());
        if (!unp) {
            // Only a missing `__unp__` is turned into the usual message about the requested
            // attribute; any other error is passed on unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            kit::raise(PyExc_AttributeError,
                       "'" + kit::type_name_of(self) + "' object has no attribute '" + kit::str_of(c["attr"]) + "'");
        }
        // If the extractor lacks the attribute too, its own AttributeError reaches the caller.
        return nb::getattr(nb::steal(unp), c["attr"]);
    });
    b.finish();
}
