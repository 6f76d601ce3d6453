// CompareResilience: the models' performance on their worst shares of the
// data part, one curve of the metric over the shares per model.
#include "../pending_test.h"
#include "compare_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Compare the models' performance on their worst-performing shares of the data.

Every model is tested by `diagnose_resilience` with the same arguments; each model's worst
rows are its own.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
method : str, default="worst-sample"
    "worst-sample", "worst-cluster", "outer-sample" or "hard-sample".
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
alphas : tuple, default=None
    The shares of worst rows evaluated, each in (0, 1]; None uses 0.1, 0.2, ... 0.9.
n_clusters : int, default=10
    The number of clusters of the "worst-cluster" method.
random_state : int, default=0
    The seed of the clustering and of the folds.

Returns
-------
ValidationResult
    key : "compare_resilience"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to the value of its resilience test (by share)
    table : data frame of every model's metric (columns) at each share (rows; the share
        1.0 is the whole part)
    options : line chart of the metric by share, one line per model
)doc";

}  // namespace

VELKOR_MODULE(resilience, m) {
    m.attr("ResilienceTest") = kit::import_attr("velkor.vazuzovod.diagnose.resilience", "ResilienceTest");
    handle module = m;
    kit::ClassBuilder b(m, "CompareResilience", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    pending::test_init(b, "compare_resilience");
    b.method(
        "run",
        {arg("self"), arg("dataset", "test").type("str"), arg("method", "worst-sample").type("str"),
         arg("metric", nullptr).type("str"), arg("alphas", nullptr).type("tuple"), arg("n_clusters", 10).type("int"),
         arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset");
            object metric = st::default_metric(self, c["metric"]);
            auto runs = ct::run_models(self.attr("model"), [&](handle model) {
                object test = module.attr("ResilienceTest")(nb::arg("dataset") = dataset, nb::arg("model") = model);
                return test.attr("run")(nb::arg("dataset") = c["dataset"], nb::arg("method") = c["method"],
                                        nb::arg("metric") = metric, nb::arg("alphas") = c["alphas"],
                                        nb::arg("n_clusters") = c["n_clusters"],
                                        nb::arg("random_state") = c["random_state"]);
            });
            nb::dict value = ct::by_name(runs, [](handle r) { return object(r.attr("value")); });
            nb::dict ratios, scores;
            for (auto& r : runs) {
                object table = r.result.attr("table");
                ratios[r.name] = table["Worst Ratio"].attr("to_numpy")();
                scores[r.name] = table[metric].attr("to_numpy")();
            }
            nb::dict columns;
            object first = runs.front().result.attr("table");
            for (auto [name, s] : scores) columns[name] = s;
            object table = sx::pd().attr("DataFrame")(
                columns, nb::arg("index") = sx::pd().attr("Index")(first["Worst Ratio"], nb::arg("name") = "Worst Ratio"));
            object chart = ct::lines_by_model(
                ratios, scores, "Worst Ratio", metric,
                nb::str(("Resilience (" + kit::str_of(c["method"]) + "): " + kit::str_of(metric) + " on the worst samples").c_str()));
            return ct::comparison_result(self, inputs, runs, value, table, chart);
        },
        kDoc);
    b.finish();
}
