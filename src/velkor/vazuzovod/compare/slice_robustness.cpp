// CompareSliceRobustness: the models' metric under perturbed inputs on the
// segments of one feature.  The segments are cut once, on the data part;
// every model is scored on them by the segment robustness test.
#include "../pending_test.h"
#include "compare_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
namespace st = velkor::slice_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Compare the models' metric under perturbed inputs on the segments of one feature.

The segments are cut once, on the data part ("auto-xgb1": from the first model's
residuals); every model's inputs are perturbed alike (the same seed) and every model is
scored on the same segments by the mean metric over its perturbed copies.

Parameters
----------
features : str
    The one feature whose segments are compared.
dataset : str, default="test"
    The data part on which everything is computed.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
method : str, default="uniform"
    How the segments are cut: "uniform" (equal-width bins), "quantile" (equal-count
    bins), "auto-xgb1" (the split points of boosted stumps) or "precompute" (the edges
    given in `bins`).
bins : int or dict, default=10
    The number of bins per feature, or with the method "precompute" a dict from feature
    name to its bin edges (its categories for a categorical feature).
n_estimators : int, default=1000
    The number of boosting rounds of the "auto-xgb1" bins.
threshold : float or int, default=None
    The score at or beyond which a segment counts as weak, drawn on the chart; None lets
    each model's test choose it (its perturbed metric on the whole part).
n_repeats : int, default=10
    The number of perturbed copies of the data part.
perturb_features : str or tuple, default=None
    The features to perturb: one name or a tuple of names; None perturbs every feature.
perturb_method : str, default="normal"
    How numerical features are perturbed: "normal" (Gaussian noise scaled by the
    feature's standard deviation) or "quantile" (uniform noise in quantile space).
    Categorical features are resampled.
noise_levels : float or int, default=0.1
    The perturbation level (one level).
random_state : int, default=0
    The seed of the perturbation.

Returns
-------
ValidationResult
    key : "compare_slice_robustness"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows
    table : data frame of every model's segments side by side (the model names as the
        outer column level)
    options : segment chart with one series per model
)doc";

}  // namespace

VELKOR_MODULE(slice_robustness, m) {
    object base = kit::import_attr("velkor.vazuzovod.utils.slice_base", "SlicingTestBase");
    m.attr("SliceRobustness") = kit::import_attr("velkor.vazuzovod.diagnose.slice_robustness", "SliceRobustness");
    handle module = m;
    kit::ClassBuilder b(m, "CompareSliceRobustness", {base});
    pending::test_init(b, "compare_slice_robustness", "Slicing Robustness Comparison");
    b.method(
        "run",
        {arg("self"), arg("features").type("str"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"), arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]"), arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"), arg("perturb_method", "normal").type("str"),
         arg("noise_levels", 0.1).type("Union[float, int]"), arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            st::check_method(c["method"]);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), models = self.attr("model");
            ct::check_feature(c["features"], dataset, c["method"]);
            object metric = st::default_metric(self, c["metric"]);
            if (nb::len(models) == 0) kit::raise(PyExc_ValueError, "There is no model to compare.");
            object bins = ct::shared_bins(dataset, models, c["dataset"], c["method"], c["bins"], c["n_estimators"]);
            auto runs = ct::run_models(models, [&](handle model) {
                object test = module.attr("SliceRobustness")(nb::arg("dataset") = dataset, nb::arg("model") = model);
                return test.attr("run")(
                    nb::arg("features") = c["features"], nb::arg("dataset") = c["dataset"], nb::arg("metric") = metric,
                    nb::arg("method") = "precompute", nb::arg("bins") = bins, nb::arg("threshold") = c["threshold"],
                    nb::arg("n_repeats") = c["n_repeats"], nb::arg("perturb_features") = c["perturb_features"],
                    nb::arg("perturb_method") = c["perturb_method"], nb::arg("noise_levels") = c["noise_levels"],
                    nb::arg("random_state") = c["random_state"]);
            });
            return ct::segment_comparison(self, inputs, runs, c["features"], nb::cast<std::string>(metric).c_str(),
                                          "Size", c["threshold"], metric);
        },
        kDoc);
    b.finish();
}
