// CompareSliceOverfit: the models' overfit gap (test metric minus training
// metric) on the segments of one feature.  The segments are cut once, on the
// training part; every model is scored on them by the segment overfit test.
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

const char* const kDoc = R"doc(Compare the models' overfit gap on the segments of one feature.

The segments are cut once, on the training part ("auto-xgb1": from the first model's
residuals); every model's gap (its test metric minus its training metric) is computed on
the same segments.

Parameters
----------
features : str
    The one feature whose segments are compared.
train_dataset : str, default="train"
    The data part that is cut into segments; the subtrahend of every gap.
test_dataset : str, default="test"
    The data part on which the models are tested; it must differ from `train_dataset`.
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
    The gap at or beyond which a segment counts as weak, drawn on the chart; None lets
    each model's test choose it (its gap on the whole data).

Returns
-------
ValidationResult
    key : "compare_slice_overfit"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows (train and test metrics and gap)
    table : data frame of every model's segments side by side (the model names as the
        outer column level)
    options : gap chart with one series per model
)doc";

}  // namespace

VELKOR_MODULE(slice_overfit, m) {
    object base = kit::import_attr("velkor.vazuzovod.utils.slice_base", "SlicingTestBase");
    m.attr("SliceOverfit") = kit::import_attr("velkor.vazuzovod.diagnose.slice_overfit", "SliceOverfit");
    handle module = m;
    kit::ClassBuilder b(m, "CompareSliceOverfit", {base});
    pending::test_init(b, "compare_slice_overfit", "Slicing Overfit Comparison");
    b.method(
        "run",
        {arg("self"), arg("features").type("str"), arg("train_dataset", "train").type("str"),
         arg("test_dataset", "test").type("str"), arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"), arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"), arg("threshold", nullptr).type("Union[float, int]")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            st::check_method(c["method"]);
            if (c["train_dataset"].equal(c["test_dataset"]))
                kit::raise(PyExc_ValueError, "train_dataset and test_dataset must name two different data parts; both are '" +
                                                 kit::str_of(c["train_dataset"]) + "'.");
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), models = self.attr("model");
            ct::check_feature(c["features"], dataset, c["method"]);
            object metric = st::default_metric(self, c["metric"]);
            if (nb::len(models) == 0) kit::raise(PyExc_ValueError, "There is no model to compare.");
            object bins =
                ct::shared_bins(dataset, models, c["train_dataset"], c["method"], c["bins"], c["n_estimators"]);
            nb::tuple features = nb::make_tuple(c["features"]);
            auto runs = ct::run_models(models, [&](handle model) {
                object test = module.attr("SliceOverfit")(nb::arg("dataset") = dataset, nb::arg("model") = model);
                return test.attr("run")(nb::arg("features") = features, nb::arg("train_dataset") = c["train_dataset"],
                                        nb::arg("test_dataset") = c["test_dataset"], nb::arg("metric") = metric,
                                        nb::arg("method") = "precompute", nb::arg("bins") = bins,
                                        nb::arg("threshold") = c["threshold"]);
            });
            return ct::segment_comparison(self, inputs, runs, c["features"], "GAP",
                                          kit::str_of(c["train_dataset"]) + "-Size", c["threshold"],
                                          nb::str(metric) + nb::str(" GAP"));
        },
        kDoc);
    b.finish();
}
