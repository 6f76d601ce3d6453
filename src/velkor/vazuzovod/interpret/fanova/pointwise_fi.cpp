// Feature contributions to one prediction of a functional-ANOVA interpreter.
#include "local_importance.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
namespace test_class = velkor::test_class;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// Builds a mix-in class that explains one prediction by one contribution per feature. The run
// method takes a sample from a split, asks the host for its contributions and, when centring is
// on, subtracts each feature's average over the whole split. The adjusted scores then feed the
// dict, the data frame and the chart alike, so the three agree. The host must supply two methods,
// though the second is needed only for centring.
VELKOR_MODULE(pointwise_fi, m) {
    m.attr("abstractmethod") = kit::import_attr("abc", "abstractmethod");
    kit::ClassBuilder b(m, "LocalFeatureImportance", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the feature contributions of one sample
(`run_pointwise_fi`).

The host supplies `dataset`, `model`, `calculate_pointwise_fi` and `predict_main_effect`.
)doc");
    test_class::abstract_primitive(b, "calculate_pointwise_fi", {arg("X")},
        R"doc(Return the feature names, their contributions to the prediction of one row, and the prediction.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    One row of features (1-D).

Returns
-------
tuple
    (names, contributions, prediction).
)doc");
    // The columns must follow the feature order of calculate_pointwise_fi, because the centring
    // step subtracts their means from the contributions by position.
    test_class::abstract_primitive(b, "predict_main_effect", {arg("X")},
        R"doc(Return the contribution of every feature at every row of `X`, one column per feature.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    A feature table.

Returns
-------
numpy.ndarray
)doc");
    b.staticmethod("_visualize_pointwise_fi",
                   {arg("names"), arg("values"), arg("scores"), arg("target"), arg("prediction")},
                   [](Call& c) -> object {
                       return vw::barstem_chart(c["names"], c["values"], c["scores"], c["target"], c["prediction"]);
                   },
                   "Horizontal bar-stem chart of the contributions, by ascending magnitude, titled with the "
                   "prediction and the actual response; returns its options.");
    b.method("run_pointwise_fi",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int"),
              arg("centered", true).type("bool")},
             [](Call& c) -> object {
                 vw::check_sample_args(c);
                 handle self = c.self();
                 nb::dict inputs;
                 // The argument is recorded as the caller passed it, not as the truth value worked
                 // out further down.
                 inputs["centered"] = c["centered"];
                 inputs["dataset"] = c["dataset"];
                 inputs["sample_index"] = c["sample_index"];
                 std::vector<object> split = vw::split_of(self, c["dataset"]);
                 object X = split[0], y = split[1];
                 // A plain index gives a one-dimensional row, the form calculate_pointwise_fi asks
                 // for. The same row later serves as the Values column, with one entry per
                 // feature.
                 object row = X[c["sample_index"]];
                 std::vector<object> got = vw::unpack(self.attr("calculate_pointwise_fi")(nb::arg("X") = row), 3);
                 object names = got[0], scores = got[1], prediction = got[2];
                 // Truthiness is evaluated by Python, so objects other than True and False work
                 // too. A result of -1 means that the evaluation itself raised; the pending Python
                 // exception is then passed on instead of being taken for true.
                 int centered = PyObject_IsTrue(c["centered"].ptr());
                 if (centered < 0) throw nb::python_error();
                 if (centered) {
                     // Averaging along axis 0 gives one mean per feature over all rows of the
                     // split, not just the sample. If a feature contributes 1, 3 and 5 over three
                     // rows, its mean is 3, and the row with 5 gets the score 2. This runs the
                     // host on the full split, a cost that an uncentred call avoids.
                     object mean = vw::np().attr("mean")(self.attr("predict_main_effect")(X), nb::arg("axis") = 0);
                     scores = vw::np().attr("asarray")(scores) - mean;
                 }
                 // Names, scores and the raw row are joined by position, so the host must name the
                 // features in the column order of X. The scores stored here are already centred
                 // if that was requested.
                 nb::dict value;
                 value["Name"] = names;
                 value["Importance"] = scores;
                 value["Values"] = row;
                 object table = vw::pd().attr("DataFrame")(value);
                 // The prediction is passed on unchanged even when the scores are centred, so the
                 // bars then do not add up to the prediction less the intercept.
                 object options = self.attr("_visualize_pointwise_fi")(
                     nb::arg("names") = names, nb::arg("values") = row, nb::arg("scores") = scores,
                     nb::arg("target") = y[c["sample_index"]], nb::arg("prediction") = prediction);
                 return vw::result({{"key", nb::str("interpret_fi_local")},
                                    {"data", self.attr("dataset").attr("name")},
                                    {"model", self.attr("model").attr("name")},
                                    {"inputs", inputs},
                                    {"value", value},
                                    {"table", table},
                                    {"options", options}});
             },
             R"doc(Calculates and visualizes feature importance scores for a single sample.

Each feature's contribution is its share of the model's effects at the sample (its
main effect plus half of each interaction it takes part in), centred by default on the
feature's average contribution over the split; the contributions add up to the
prediction less the intercept when not centred.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split (negative counts from the end).
centered : bool, default=True
    If True, each contribution is less the feature's mean contribution over the split.

Returns
-------
ValidationResult
    key : "interpret_fi_local"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call ("centered", "dataset", "sample_index")
    value : dict with "Name" (the feature names), "Importance" (the contributions) and
        "Values" (the sample's feature values)
    table : data frame with the columns "Name", "Importance" and "Values"
    options : a horizontal bar-stem plot where x-axis is importance, and y-axis is the feature
        names, titled with the prediction and the sample's actual response
)doc");
    b.finish();
}
