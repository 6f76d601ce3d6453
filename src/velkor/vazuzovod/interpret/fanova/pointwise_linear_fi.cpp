// Local linear feature importance of one sample.
#include "view_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace vw = velkor::views;
using nb::handle;
using kit::arg;
using kit::Call;
using nb::object;


namespace {

// The sample's value of every feature, less the split's mean when centred:
// numbers as they are; a column of categories (text, or a categorical
// feature of a host whose coefficient is the sample's category's,
// `_categorical_as_indicator`) as the indicator of the sample's category:
// 1, less the category's share of the split.
object level_of(handle host, handle X, handle row, bool centered) {
    // Works column by column: a value is first tried as a number, and a column flagged as
    // categorical, or one that fails the conversion, takes the indicator branch at the end of the
    // loop. The result has one entry per feature, in the order of the row, ready to be multiplied
    // by the coefficients.
    object numpy = vw::np();
    object table = numpy.attr("asarray")(X);
    object x = numpy.attr("asarray")(row);
    size_t p = nb::len(x);
    // With no flag set, the choice between number and category rests on whether the conversion
    // succeeds. The flags matter for categories stored as numeric codes, which would otherwise
    // convert and be treated as quantities.
    std::vector<bool> indicator(p, false);
    if (nb::cast<bool>(kit::builtin("bool")(nb::getattr(host, "_categorical_as_indicator", nb::bool_(false))))) {
        object types = host.attr("dataset").attr("feature_types");
        object categorical = kit::import_attr("velkor.utils.constants", "CATEGORICAL");
        // Bounded by both lengths: types beyond the row's features are ignored, and features
        // without a type keep the flag false.
        for (size_t j = 0; j < p && j < nb::len(types); ++j) indicator[j] = types[nb::int_(j)].equal(categorical);
    }
    std::vector<double> out(p);
    for (size_t j = 0; j < p; ++j) {
        // The Python equivalent is table[:, j], the feature's values over the whole split.
        object col = table[nb::make_tuple(kit::builtin("slice")(nb::none()), nb::int_(j))];
        object value = x[nb::int_(j)];
        if (!indicator[j]) {
            try {
                double v = nb::cast<double>(kit::to_float(value));
                // With a value of 5 and a split mean of 3 the level is 2 when centred and 5
                // otherwise. The mean converts the entire column, so when centring, a single text
                // entry in it sends the feature to the indicator branch even if the sample's own
                // value is numeric.
                double mean = centered ? nb::cast<double>(kit::to_float(numpy.attr("mean")(col.attr("astype")("float64")))) : 0.0;
                out[j] = v - mean;
                continue;
            } catch (nb::python_error& e) {
                // These two exceptions mean that something is not a number and let control fall
                // through to the indicator branch; any other Python error is passed on.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            }
        }
        // Calling __eq__ as a method compares element by element and yields an array, where
        // nanobind's equal would yield a single bool. For a column a, b, a, a and a sample with a,
        // the share is 0.75 and the level 0.25; uncentred the level is 1.
        double share = centered ? nb::cast<double>(kit::to_float(numpy.attr("mean")(col.attr("__eq__")(value)))) : 0.0;
        out[j] = 1.0 - share;
    }
    return kit::to_numpy(std::move(out));
}

}  // namespace

// The class registered here turns a sample's local linear coefficients into scores. Its run method
// fetches the row, has the host compute the coefficients, multiplies them by the output of
// level_of and passes the scores to the chart method, which sorts them and labels the stems.
VELKOR_MODULE(pointwise_linear_fi, m) {
    m.attr("abstractmethod") = kit::import_attr("abc", "abstractmethod");
    kit::ClassBuilder b(m, "LocalLinearFeatureImportance", {},
                        R"doc(Mix-in of interpreters that give the local linear coefficients of a sample
(`run_pointwise_linear_fi`).
)doc");
    test_class::abstract_primitive(b, "calculate_pointwise_linear_fi", {arg("X")},
        R"doc(Return the feature names, their scores, the local linear coefficients of one row and the prediction.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    One row of features.

Returns
-------
tuple
    (names, scores, coefficients, prediction).
)doc");
    b.staticmethod("_visualize_pointwise_linear_fi",
                   {arg("feature_names"), arg("feature_values"), arg("target"), arg("prediction"), arg("scores"),
                    arg("coefs")},
                   [](Call& c) -> object {
                       object numpy = vw::np();
                       // Scores of 0.2, -3 and 1 give the order 0, 2, 1, so the largest magnitude
                       // comes last. Names, scores, values and coefficients are all indexed with
                       // this one order, which keeps each bar with its own feature. The names are
                       // made an array first because a Python list cannot be indexed by an array.
                       object order = numpy.attr("argsort")(numpy.attr("abs")(c["scores"]));
                       object chart = vw::plotvane().attr("barstemplot")(
                           nb::arg("x") = numpy.attr("array")(c["feature_names"])[order],
                           nb::arg("y") = c["scores"][order], nb::arg("value") = c["feature_values"][order],
                           nb::arg("stem_value") = c["coefs"][order]);
                       // The stems' bar positions become the bars' labels.
                       object labels;
                       // The loop depends on the order of the series: a bar series has to come
                       // before the stems, since it provides the labels they look up. Without one
                       // the call raises ValueError.
                       for (handle s : chart.attr("series")) {
                           std::string type = nb::cast<std::string>(nb::str(s["type"]));
                           if (type == "bar") {
                               labels = s["x_value"];
                           } else if (type == "line") {
                               if (!labels.is_valid())
                                   kit::raise(PyExc_ValueError, "The chart has a stem before any bar.");
                               // Both end points of a stem carry the bar's position as their
                               // second coordinate. A position of 2 is replaced by labels[2], in
                               // place, so this has to happen before the chart is rendered.
                               for (int k = 0; k < 2; ++k) {
                                   object point = s["data"][k];
                                   long at = nb::cast<long>(kit::builtin("int")(point[1]));
                                   point[1] = labels[at];
                               }
                           }
                       }
                       chart.attr("set_title")(vw::title_of(c["prediction"], c["target"]));
                       chart.attr("set_tooltip")(nb::arg("precision") = 4);
                       return chart.attr("render")();
                   },
                   "Horizontal bar-stem chart of the contributions by ascending magnitude, each bar with its "
                   "feature value and its coefficient as a stem; returns its options.");
    b.method("run_pointwise_linear_fi",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int"),
              arg("centered", true).type("bool")},
             [](Call& c) -> object {
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["sample_index"], "sample_index");
                 handle self = c.self();
                 nb::dict inputs;
                 inputs["centered"] = c["centered"];
                 inputs["dataset"] = c["dataset"];
                 inputs["sample_index"] = c["sample_index"];
                 std::vector<object> split = vw::split_of(self, c["dataset"]);
                 object X = split[0], y = split[1];
                 object target = y[c["sample_index"]];
                 object row = X[c["sample_index"]];
                 // The tuple is read by index: names, scores, coefficients, prediction. The
                 // coefficients at index 2 are the basis of the scores reported below.
                 std::vector<object> got = vw::unpack(self.attr("calculate_pointwise_linear_fi")(nb::arg("X") = row), 4);
                 object numpy = vw::np();
                 // coefficients x (x - centered * split means); a column of
                 // categories counts as the indicator of the sample's category.
                 int centered = PyObject_IsTrue(c["centered"].ptr());
                 if (centered < 0) throw nb::python_error();
                 // Multiplied feature by feature. A coefficient of 2 with value 5 and mean 3
                 // scores 4 when centred and 10 when not; a category with coefficient 1.5 and a
                 // share of 0.75 scores 0.375 when centred.
                 object scores = got[2] * level_of(self, X, row, centered != 0);
                 // Values holds the raw row, not the centred levels, so with centring on,
                 // Coefficients times Values does not reproduce the Importance column.
                 nb::dict value;
                 value["Name"] = got[0];
                 value["Importance"] = scores;
                 value["Values"] = row;
                 value["Coefficients"] = got[2];
                 object table = vw::pd().attr("DataFrame")(value);
                 // The call goes through the instance and by keyword, so a subclass may override
                 // the chart method as long as it keeps these parameter names.
                 object options = self.attr("_visualize_pointwise_linear_fi")(
                     nb::arg("feature_names") = got[0], nb::arg("feature_values") = row, nb::arg("target") = target,
                     nb::arg("prediction") = got[3], nb::arg("scores") = scores, nb::arg("coefs") = got[2]);
                 return vw::result({{"key", nb::str("interpret_pointwise_linear_fi")},
                                    {"data", self.attr("dataset").attr("name")},
                                    {"model", self.attr("model").attr("name")},
                                    {"inputs", inputs},
                                    {"value", value},
                                    {"table", table},
                                    {"options", options}});
             },
             R"doc(Calculate and visualize local feature importance for a specific data sample using linear approximation.

The local feature importance scores of a sample of the chosen split are computed with
the sample's local linear model (coefficient times feature value) and shown beside the
sample's feature values and the coefficients.

Parameters
----------
dataset : str, default="test"
    Specifies which dataset partition to use for the analysis; one of
    {"main", "train", "test"}.
sample_index : int, default=0
    Index of the specific sample in the selected dataset to analyze.
centered : bool, default=True
    If True, features are centered by subtracting their mean values before
    calculating importance scores.

Returns
-------
ValidationResult
    key : "interpret_pointwise_linear_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with
        "Name" ("List of feature names"),
        "Importance" ("Feature importance scores"),
        "Values" ("Original feature values") and
        "Coefficients" ("Linear coefficients")
    table : data frame of the feature names, scores, values and coefficients
    options : horizontal bar-stem plot with the importance on the x-axis and the feature
        names on the y-axis, drawn by `results.plot()`

Notes
-----
See the example galleries of the GLM and ReLU-network models.
)doc");
    b.finish();
}
