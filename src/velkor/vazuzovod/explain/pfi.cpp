// PFIExplainer: permutation feature importance.  On a sample of the rows of a
// data part, scikit-learn's permutation_importance shuffles one feature at a
// time and scores the model (its own `score`) on the shuffled copies; a
// feature's importance is the mean loss of score, floored at 0.
#include "explain_common.h"
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kRunDoc = R"doc(Calculate the permutation feature importance of the model.

Each feature of the data part is shuffled `n_repeats` times; its importance is the mean
drop of the model's score (its own `score` method) over the shuffles, floored at 0.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random after
    numpy's global generator is seeded with `random_state`.
n_repeats : int, default=10
    The number of times each feature is shuffled.
random_state : int, default=0
    The seed of the row sample and of the shuffles.

Returns
-------
ValidationResult
    key : "explain_pfi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" (feature names) and "Importance" (mean importances), in the
        dataset's feature order
    table : data frame of the feature names and their importances
    options : horizontal bar chart of the importances, the most important last
)doc";

}  // namespace

VELKOR_MODULE(pfi, m) {
    m.attr("plotvane") = kit::import("plotvane");
    m.attr("np") = ex::np();
    m.attr("pd") = ex::pd();
    m.attr("permutation_importance") = kit::import_attr("sklearn.inspection", "permutation_importance");
    m.attr("TestBase") = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");
    handle mod = m;

    kit::ClassBuilder b(m, "PFIExplainer", {m.attr("TestBase")}, "Permutation feature importance of the model.");
    velkor::pending::test_init(b, "explain_pfi");
    b.staticmethod("_visualize", {arg("feature_names"), arg("feature_importance")}, [mod](Call& c) -> object {
        object chart = mod.attr("plotvane").attr("barplot")(nb::arg("x") = c["feature_names"],
                                                           nb::arg("y") = c["feature_importance"],
                                                           nb::arg("orient") = "horizontal");
        chart.attr("set_title")("Permutation Feature Importance");
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        return chart.attr("render")();
    }, "Horizontal bar chart of the importances, in the order given; returns its options.");
    b.method("run",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_size", 5000).type("int"),
              arg("n_repeats", 10), arg("random_state", 0)},
             [mod](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        nb::dict inputs = ex::inputs_record(c);
        object dataset = self.attr("dataset"), model = self.attr("model");
        object numpy = mod.attr("np");
        object data = dataset.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"]);
        object X = data[0], y = data[1];
        size_t n = nb::len(X);
        object subidx;
        if ((long long) n > kit::to_integer(c["sample_size"], "sample_size")) {
            // Seeded, so that the same arguments give the same rows and importances.
            numpy.attr("random").attr("seed")(c["random_state"]);
            subidx = numpy.attr("random").attr("choice")(n, c["sample_size"], nb::arg("replace") = false);
        } else {
            subidx = numpy.attr("arange")(n);
        }
        object resdata = mod.attr("permutation_importance")(
            nb::arg("estimator") = model, nb::arg("X") = X[subidx], nb::arg("y") = y[subidx].attr("ravel")(),
            nb::arg("n_repeats") = c["n_repeats"], nb::arg("random_state") = c["random_state"]);
        object names = numpy.attr("array")(dataset.attr("feature_names"));
        object importance = numpy.attr("clip")(numpy.attr("array")(resdata.attr("importances_mean")), 0,
                                               numpy.attr("inf"));
        object sort_idx = numpy.attr("argsort")(importance);
        object options = self.attr("_visualize")(names[sort_idx], importance[sort_idx]);
        nb::dict value;
        value["Name"] = names;
        value["Importance"] = importance;
        object table = mod.attr("pd").attr("DataFrame")(value);
        return mod.attr("ValidationResult")(
            nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
            nb::arg("model") = nb::getattr(model, "name", nb::none()), nb::arg("inputs") = inputs,
            nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
    }, kRunDoc);
    b.finish();
}
