// CompareRobustness: the models' performance under perturbed inputs, one
// curve of the mean metric over the noise levels per model.
#include "compare_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Compare the models' performance under perturbed inputs.

Every model is tested by `diagnose_robustness` with the same arguments (and so the same
perturbed copies of the data part).

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
n_repeats : int, default=10
    The number of perturbed copies of the data part per noise level.
perturb_features : str or tuple, default=None
    The features to perturb: one name or a tuple of names; None perturbs every feature.
perturb_method : str, default="normal"
    How numerical features are perturbed: "normal" (Gaussian noise scaled by the
    feature's standard deviation) or "quantile" (uniform noise in quantile space).
    Categorical features are resampled.
noise_levels : float, int or tuple, default=0.1
    One perturbation level or a tuple of levels.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "compare_robustness"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to the value of its robustness test (by noise level)
    table : data frame of every model's mean metric (columns) at each noise level (rows;
        noise level 0: the unperturbed data)
    options : line chart of the mean metric by noise level, one line per model
)doc";

}  // namespace

// run resolves the metric, runs one robustness test per model with a single set of keyword
// arguments, and hands the collected runs to the shared curve helper. The lambda captures the
// module as a handle, which takes no reference: the module must outlive the function, and the
// function does not in turn keep the module alive.
VELKOR_MODULE(robustness, m) {
    handle module = m;
    kit::ClassBuilder b =
        ct::comparison_class(m, "CompareRobustness", "compare_robustness", "velkor.vazuzovod.diagnose.robustness", "RobustnessTest");
    b.method(
        "run",
        {arg("self"), arg("dataset", "test").type("str"), arg("metric", nullptr).type("str"),
         arg("n_repeats", 10).type("int"), arg("perturb_features", nullptr).type("Union[str, Tuple]"),
         arg("perturb_method", "normal").type("str"), arg("noise_levels", 0.1).type("Union[float, int, Tuple]"),
         arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            // Recorded before the default metric is resolved, so the result's inputs show what the
            // caller passed, for example None rather than "AUC".
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset");
            // Resolved once, ahead of the runs, because the name is needed three times: as the
            // tests' argument, for the curve comparison and in the chart title.
            object metric = st::default_metric(self, c["metric"]);
            // The metric is left out of this list on purpose, since c["metric"] may still be None;
            // the next statement adds the resolved name instead. A new parameter of run reaches
            // the models' tests only if its name is added here as well.
            nb::dict kwargs = ct::keywords(
                c, {"dataset", "n_repeats", "perturb_features", "perturb_method", "noise_levels", "random_state"});
            kwargs["metric"] = metric;
            auto runs = ct::run_tests(module, "RobustnessTest", dataset, self.attr("model"), kwargs);
            // With metric=None on a classification task the resolved name is "AUC", so the title
            // reads "Robustness: AUC under perturbation".
            return ct::curve_comparison(self, inputs, runs, "Noise Level", metric,
                                        "Robustness: " + kit::str_of(metric) + " under perturbation");
        },
        kDoc);
    b.finish();
}
