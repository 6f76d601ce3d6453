// The dispatcher that picks the functional-ANOVA extractor of a tree-ensemble
// model.  Its module loads every extractor module; the choice of the extractor
// itself is not available yet: construction checks its arguments and raises
// NotImplementedError.  Attribute reads that the dispatcher cannot answer go
// to the extractor it keeps in `__unp__`.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

VELKOR_MODULE(ensemble_trees, m) {
    const char* base = "velkor.vazuzovod.interpret.fanova.";
    struct Source {
        const char* module;
        std::vector<const char*> classes;
    };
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
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("tolerance", 0.001).ann("float"), arg("sample_size", 1000).ann("int")},
             [](Call& c) -> object {
                 kit::to_float(c["tolerance"]);
                 kit::check_int(c["sample_size"], "sample_size");
                 kit::raise(PyExc_NotImplementedError,
                            "The functional-ANOVA extraction of tree ensembles is not available yet.");
             });
    b.method("__getattr__", {arg("self"), arg("attr")}, [](Call& c) -> object {
        handle self = c.self();
        PyObject* unp = PyObject_GenericGetAttr(self.ptr(), nb::str("__unp__").ptr());
        if (!unp) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            kit::raise(PyExc_AttributeError,
                       "'" + kit::type_name_of(self) + "' object has no attribute '" + kit::str_of(c["attr"]) + "'");
        }
        return nb::getattr(nb::steal(unp), c["attr"]);
    });
    b.finish();
}
