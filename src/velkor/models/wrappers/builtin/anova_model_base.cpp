// The functional-ANOVA mix-in of the tree-ensemble models: it has the
// ensemble dispatcher decompose the model and copies the effects dictionary,
// the intercept and the effect-prediction operation onto the model.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

VELKOR_MODULE(anova_model_base, m) {
    // Both classes are imported while this module loads, so an import error in either interpreter
    // module stops this module from loading too.
    object fanova = kit::import_attr("velkor.vazuzovod.interpret.fanova.base", "InterpretFANOVA");
    object ensemble = kit::import_attr("velkor.vazuzovod.interpret.fanova.ensemble_trees", "InterpretEnsembleTree");
    // The lambdas below find the classes under these two attribute names. Renaming or dropping one
    // still lets the module load, but the next call that needs it raises AttributeError.
    m.attr("InterpretFANOVA") = fanova;
    m.attr("InterpretEnsembleTree") = ensemble;

    // The dispatcher and the interpreter are looked up on the module at every
    // call, as module globals are.
    object mod = nb::borrow(m);
    kit::ClassBuilder b(m, "FANOVATreeInterpretBase", {}, "Interpret function for ensemble tree models.");
    // Builds a fresh extractor around the model on each call, fits it to X, then moves the results
    // onto the model. It returns None, so callers read the results from the model's attributes.
    b.method("extract_model_info", {arg("self"), arg("X"), arg("feature_names"), arg("feature_types")},
             [mod](Call& c) -> object {
                 handle self = c.self();
                 // Purification is fixed to true here, and a caller of this method has no argument
                 // to change it.
                 object extractor = mod.attr("InterpretEnsembleTree")(self, nb::arg("purification") = true,
                                             nb::arg("feature_names") = c["feature_names"],
                                             nb::arg("feature_types") = c["feature_types"]);
                 extractor.attr("fit")(c["X"]);
                 // These reads must come after the fit above, since the extractor's results belong
                 // to that fit.
                 nb::setattr(self, "velkor_effects_", extractor.attr("effects_"));
                 nb::setattr(self, "velkor_intercept_", extractor.attr("intercept_"));
                 // This is stored on the instance, not the class. The mix-in itself defines no
                 // predict_effect, so a model gets one from here once the extraction has run, and
                 // a later extraction on other data replaces it.
                 nb::setattr(self, "predict_effect", extractor.attr("_predict_effect"));
                 return nb::none();
             },
             "Extract the tree information as functional ANOVA format.\n\n"
             "The decomposition is computed on X and replaces the model's `velkor_effects_`,\n"
             "`velkor_intercept_` and `predict_effect`.\n\n"
             "Parameters\n----------\n"
             "X : np.ndarray\n    Feature table.\n"
             "feature_names : list of str\n    Names of the columns of X.\n"
             "feature_types : list of str\n    Types of the columns of X.");
    b.method("interpret", {arg("self"), arg("dataset")}, [mod](Call& c) -> object {
        handle self = c.self(), dataset = c["dataset"];
        // The call goes through the Python attribute, so a subclass that overrides
        // extract_model_info is honoured, provided it keeps the keyword names X, feature_names and
        // feature_types.
        self.attr("extract_model_info")(nb::arg("X") = dataset.attr("train_x"),
                                        nb::arg("feature_names") = dataset.attr("feature_names"),
                                        nb::arg("feature_types") = dataset.attr("feature_types"));
        // The extraction has to come first, because the model handed over here already carries the
        // effects of this dataset. Interpreting a second dataset overwrites those of the first.
        return mod.attr("InterpretFANOVA")(nb::arg("model") = self, nb::arg("dataset") = dataset);
    },
             "Interpret the ensemble tree model with given dataset using functional ANOVA framework.\n\n"
             "The decomposition is extracted afresh on the dataset's training features.\n\n"
             "Parameters\n----------\n"
             "dataset : WorkspaceDataset\n    The dataset the model is interpreted on.\n\n"
             "Returns\n-------\nInterpretFANOVA\n    An instance of InterpretFANOVA");
    b.finish();
}
