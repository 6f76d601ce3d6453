// ResidualAnalysis: the model's residuals (target minus prediction) against
// one column of a data part, or against the prediction.
#include <velkor/data_view.h>
#include "../test_class.h"
#include "slice_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Plot the model's residuals against a feature or against the prediction.

The residual of a row is its target minus the model's prediction (for classification,
minus the predicted probability of class 1).

Parameters
----------
features : str, default=None
    The column on the x-axis: a feature, or any other column of the data (the target
    too); None uses the first feature.
use_prediction : bool, default=False
    Whether the prediction, not a feature, goes on the x-axis.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=2000
    The largest number of rows used; a larger data part is sampled at random.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "diagnose_residual_analysis"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "x" (the name on the x-axis), "x_values", "residuals" and
        "sample_idx" (the rows drawn, positions in the data part)
    table : data frame of the rows drawn: their x values and residuals
    options : scatter chart of the residuals
)doc";

}  // namespace

VELKOR_MODULE(residual, m) {
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    m.attr("mc") = kit::import("plotvane");
    m.attr("validate_features") = kit::import_attr("velkor.utils.arg_checks", "validate_features");
    object constants = kit::import("velkor.utils.constants");
    // A borrowed handle, which owns no reference: the lambda below reads `validate_features` and
    // `mc` through it at call time, so replacing either attribute on the module takes effect in
    // later calls. `np`, `pd` and `constants` are captured as objects and do not follow such a
    // change.
    handle module = m;

    kit::ClassBuilder b(m, "ResidualAnalysis", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    test_class::test_init(b, "diagnose_residual_analysis");
    b.method(
        "run",
        {arg("self"), arg("features", nullptr).type("str"), arg("use_prediction", false).type("bool"),
         arg("dataset", "test").type("str"), arg("sample_size", 2000).type("int"), arg("random_state", 0).type("int")},
        [module, np, pd, constants](Call& c) -> object {
            kit::check_declared(c);
            // Taken before the None of `features` is resolved; the fallback below changes only the
            // local `feature`, not the call's arguments.
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            handle part = c["dataset"];
            object all_names = dataset.attr("all_feature_names");
            object feature = nb::borrow(c["features"]);
            // The fallback comes from the active features, while the check further down accepts
            // names from `all_feature_names`. A column that is not an active feature can therefore
            // be asked for by name but is not picked by default.
            if (feature.is_none()) {
                object active = dataset.attr("feature_names");
                if (nb::len(active) == 0) kit::raise(PyExc_ValueError, "The dataset has no feature.");
                feature = active[0];
            }
            module.attr("validate_features")(nb::arg("features") = feature, nb::arg("feature_names") = all_names);

            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1];
            st::require_target(y);
            // Flattening makes a prediction of shape (n, 1) one-dimensional, so `prediction[idx]`
            // further down gives one x value per drawn row.
            object prediction = np.attr("asarray")(st::residual_prediction(model, dataset.attr("task_type"), X)).attr("flatten")();
            object resid = st::residuals(y, prediction);
            const size_t n = nb::len(resid);

            // The rows drawn: all of them, or a sample from the seeded global generator.
            object idx = np.attr("arange")(n);
            // Sampling needs a size from 0 up to n - 1. With n = 5000 and size 2000, 2000 rows are
            // drawn; with n = 1500 the same size keeps all 1500, and so does a negative size.
            long long size = kit::to_integer(c["sample_size"], "sample_size");
            if (size >= 0 && (size_t) size < n) {
                // The seed is set only when rows are drawn, so a call that uses the whole part
                // does not reseed numpy's global generator here.
                np.attr("random").attr("seed")(c["random_state"]);
                // Drawing without replacement gives distinct rows; sorting puts them back in the
                // order of the data part.
                idx = np.attr("sort")(np.attr("random").attr("choice")(n, size, nb::arg("replace") = false));
            }
            bool on_prediction = st::truthy(c["use_prediction"]);
            object x_name = on_prediction ? object(nb::str("Prediction")) : feature;
            object x_values, chart_x;
            if (on_prediction) {
                x_values = prediction[idx];
            } else {
                object data = kit::data_view(dataset, part);
                // The position counts in `all_feature_names`, not in the active features, because
                // both the data view and `all_feature_types` are indexed with it. An index into
                // the columns of `X` could name another column.
                object j = all_names.attr("index")(feature);
                x_values = data[nb::make_tuple(idx, j)];
                object type = dataset.attr("all_feature_types")[j];
                if (type.equal(constants.attr("DATE"))) {
                    // The chart takes the dates themselves; value and table their text.
                    object dates = pd.attr("to_datetime")(x_values);
                    chart_x = dates.attr("to_numpy")();
                    x_values = dates.attr("astype")("str").attr("to_numpy")();
                } else if (type.equal(constants.attr("CATEGORICAL")) || type.equal(constants.attr("MIXED"))) {
                    // Categories as text; whole numbers (codes read from a table of numbers) without ".0".
                    object arr = np.attr("asarray")(x_values);
                    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
                    // The whole-number test also protects the cast: NaN is not equal to itself, so
                    // a column with a missing value stays float. [1.0, 2.0] becomes "1" and "2",
                    // whereas [1.0, 2.5] keeps "1.0" and "2.5".
                    if (kind == "f" && st::truthy(np.attr("all")(np.attr("equal")(arr, np.attr("round")(arr)))))
                        arr = arr.attr("astype")("int64");
                    x_values = arr.attr("astype")("str");
                } else {
                    // Any other type has to convert to float64; a value that cannot be read as a
                    // number raises here instead of reaching the chart.
                    x_values = np.attr("asarray")(x_values, nb::arg("dtype") = "float64");
                }
            }
            // The same `idx` selects the residuals and the x values, which keeps each pair on one
            // row.
            object r = resid[idx];

            object mc = module.attr("mc");
            // Only the date branch fills `chart_x`. Otherwise it is still a null object, which is
            // not the same as Python's None, hence the test with `is_valid`.
            if (!chart_x.is_valid()) chart_x = x_values;
            object chart = mc.attr("scatterplot")(nb::arg("x") = chart_x, nb::arg("y") = r);
            chart.attr("set_xaxis")(nb::arg("axis_name") = x_name);
            chart.attr("set_yaxis")(nb::arg("axis_name") = "Residual");
            chart.attr("add_hline")(0, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
            chart.attr("set_title")(nb::str("Residuals against {}").attr("format")(x_name));
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            object options = chart.attr("render")();

            nb::dict value;
            value["x"] = x_name;
            value["x_values"] = x_values;
            value["residuals"] = r;
            value["sample_idx"] = idx;
            nb::dict columns;
            // Insertion order sets the column order of the table: x values first, then residuals.
            columns[x_name] = x_values;
            columns["Residual"] = r;
            object table = pd.attr("DataFrame")(columns);
            return st::test_result(self, dataset, model, inputs, value, table, options);
        },
        kDoc);
    b.finish();
}
