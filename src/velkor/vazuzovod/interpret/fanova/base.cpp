// The functional-ANOVA interpreter of a model that carries its decomposition
// (`velkor_effects_`, `velkor_intercept_`, `predict_effect`).  Only its
// interface exists so far: construction keeps the model and the dataset, and
// every analysis raises NotImplementedError.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::object;

namespace {

object not_available(Call&) {
    kit::raise(PyExc_NotImplementedError, "The functional-ANOVA interpreter is not available yet.");
}

}  // namespace

VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "InterpretFANOVA", {},
                        "Interpreter of a model decomposed into functional-ANOVA effects.\n\n"
                        "Parameters\n----------\n"
                        "model : object\n"
                        "    A fitted model carrying `velkor_effects_`, `velkor_intercept_` and `predict_effect`.\n"
                        "dataset : WorkspaceDataset\n    The dataset the model is interpreted on.");
    b.method("__init__", {arg("self"), arg("model"), arg("dataset")}, [](Call& c) -> object {
        nb::setattr(c.self(), "model", c["model"]);
        nb::setattr(c.self(), "dataset", c["dataset"]);
        return nb::none();
    });
    b.method("get_main_effects", {arg("self")}, not_available,
             "List the names of the model's main effects.\n\n"
             "Returns\n-------\nlist of str\n    One name per main effect (the feature's name).");
    b.method("get_interactions", {arg("self")}, not_available,
             "List the names of the model's pairwise interactions.\n\n"
             "Returns\n-------\nlist of str\n    One name per interaction (the two feature names joined by \" & \").");
    b.method("calculate_fi", {arg("self"), arg("X")}, not_available,
             "Compute the importance of every feature on X.\n\n"
             "Parameters\n----------\nX : np.ndarray\n    Feature table.\n\n"
             "Returns\n-------\ntuple\n    The feature names and their importances.");
    b.method("calculate_ei", {arg("self"), arg("X")}, not_available,
             "Compute the importance of every effect on X.\n\n"
             "Parameters\n----------\nX : np.ndarray\n    Feature table.\n\n"
             "Returns\n-------\ntuple\n    The effect names and their importances.");
    b.method("run_effects",
             {arg("self"), arg("features", nullptr), arg("dataset", "test"), arg("grid_size", 200)}, not_available,
             "Plot the main effect of one feature or the interaction of two.\n\n"
             "Parameters\n----------\n"
             "features : str or tuple, default=None\n    One feature name, or a tuple of two for an interaction.\n"
             "dataset : str, default=\"test\"\n    The data part whose values span the grid.\n"
             "grid_size : int, default=200\n    Number of grid points per feature.\n\n"
             "Returns\n-------\nValidationResult\n    The effect values and their chart.");
    b.method("run_ei", {arg("self"), arg("dataset", "test")}, not_available,
             "Effect importance: the share of the model's variation that each effect explains.\n\n"
             "Parameters\n----------\ndataset : str, default=\"test\"\n    The data part to evaluate on.\n\n"
             "Returns\n-------\nValidationResult\n    The importances and their chart.");
    b.method("run_pointwise_ei", {arg("self"), arg("dataset", "test"), arg("sample_index", 0)}, not_available,
             "Contribution of every effect to the prediction of one sample.\n\n"
             "Parameters\n----------\n"
             "dataset : str, default=\"test\"\n    The data part the sample is taken from.\n"
             "sample_index : int, default=0\n    Position of the sample in that part.\n\n"
             "Returns\n-------\nValidationResult\n    The contributions and their chart.");
    b.finish();
}
