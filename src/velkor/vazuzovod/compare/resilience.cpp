// CompareResilience: the models' performance on their worst shares of the
// data part, one curve of the metric over the shares per model.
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

// VELKOR_RESILIENCE_PARAMS_DOC must expand to a string literal, as it is joined with the raw
// literals around it at compile time.
const char* const kDoc = R"doc(Compare the models' performance on their worst-performing shares of the data.

Every model is tested by `diagnose_resilience` with the same arguments; each model's worst
rows are its own.

Parameters
----------
)doc" VELKOR_RESILIENCE_PARAMS_DOC R"doc(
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
    handle module = m;
    // The class name given last must match the one passed to `ct::run_tests` in `run`.
    kit::ClassBuilder b =
        ct::comparison_class(m, "CompareResilience", "compare_resilience", "velkor.vazuzovod.diagnose.resilience", "ResilienceTest");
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
            // The metric is settled once, before the tests run, because the same name is also
            // needed for the comparison and its title; a None left to the tests would not be
            // available there.
            object metric = st::default_metric(self, c["metric"]);
            // "metric" is missing from this list on purpose: the next line adds the resolved name
            // in place of the raw argument, which may be None. Any other new parameter of `run`
            // has to be added here to reach the tests.
            nb::dict kwargs = ct::keywords(c, {"dataset", "method", "alphas", "n_clusters", "random_state"});
            kwargs["metric"] = metric;
            auto runs = ct::run_tests(module, "ResilienceTest", dataset, self.attr("model"), kwargs);
            // The title is put together from the call: method "worst-sample" with metric "MSE"
            // reads "Resilience (worst-sample): MSE on the worst samples".
            return ct::curve_comparison(self, inputs, runs, "Worst Ratio", metric,
                                        "Resilience (" + kit::str_of(c["method"]) + "): " + kit::str_of(metric) +
                                            " on the worst samples");
        },
        kDoc);
    b.finish();
}
