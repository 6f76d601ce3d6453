// Scaling of numerical columns: a step of the dataset's preprocessing
// pipeline.
//
// `run` fits one scikit-learn transformer per selected column on a data part
// as the pipeline delivers it to this step and keeps them in `config`:
//   column -> {"fidx": its position among the step's input columns,
//              "scaler": the fitted transformer,
//              "feature_names_out": [the column]}
// together with `all_feature_names_in_`, `all_feature_names_out_` (the same
// names: a scaled column keeps its name) and `fitted_`, all in the instance's
// __dict__ so that the pipeline can pickle the step.  `transform` scales the
// step's columns of a table and `inverse_transform` maps them back.
#include "../analysis_common.h"

#include <cmath>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Registers the `NumericalScaling` step class, whose methods `run`, `transform` and
// `inverse_transform` share state through the instance alone. `run` checks its arguments, picks
// the columns, fits a new transformer for each and leaves the records and the name lists on
// `self`. The other two read them back, so `run` has to come first, and they apply the stored
// transformers without fitting again. Both walk over `config` rather than the table's columns, so
// a column that was not selected is absent from their results. Values pass through `numbers_of`
// before they reach a transformer.
handle NUMERICAL;

const char* kRunDoc = R"doc(Scale numerical columns.

A step of the dataset's preprocessing pipeline: one scikit-learn transformer
per column is fitted on the data part as the pipeline delivers it to this
step, and the pipeline applies them to every table it transforms
(`preprocess`, `transform`) and maps them back in `inverse_transform`. A
scaled column keeps its name.

Parameters
----------
features : str, list or tuple, default=None
    The columns to scale (a name, or a list or tuple of names); None means
    every numerical column. A name that is not a column is refused, and so is
    a column whose values are not numbers.
dataset : str, default="main"
    The data part on which the transformers are fitted: "main", "train",
    "test" or an extra data set.
method : str, default="minmax"
    "standardize": centred on the mean and divided by the standard deviation
    (StandardScaler).
    "minmax": mapped linearly so that the part's minimum and maximum become
    the ends of `minmax_range` (MinMaxScaler; later values outside the fitted
    range map outside it).
    "quantile": mapped to the uniform distribution on [0, 1] through the part's
    quantiles (QuantileTransformer with random_state 0).
    "log1p": log(1 + x), inverted by exp(x) - 1.
    "square": x * x, inverted by the square root (so a negative value comes
    back as its absolute value).
minmax_range : tuple, default=(0, 1)
    The target range (min, max) of "minmax": finite numbers, min below max.
n_quantiles : int, default=1000
    The number of quantiles of "quantile" (at most the number of rows are
    used).

Returns
-------
ValidationResult
    key : "data_preprocess_scaling"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : the step's configuration, a dict from each scaled column to
        "fidx" (its position among the step's input columns), "scaler" (the
        fitted transformer) and "feature_names_out" (the column's name)
)doc";

// The column(s) as float64; a column whose values are not numbers is refused.
object numbers_of(handle frame, handle name) {
    try {
        return frame.attr("astype")("float64");
    } catch (nb::python_error& e) {
        // Just the two errors that a failed conversion raises are reworded; anything else, such as
        // a MemoryError, travels on unchanged. Text that reads as a number converts: "12" becomes
        // 12.0, while "abc" raises ValueError and ends in the message below.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        kit::raise(PyExc_ValueError, "The column " + kit::repr_of(name) +
                                         " holds values that are not numbers; only numerical columns can be scaled.");
    }
}

// The target range of "minmax": a pair of finite numbers, the first below the
// second.  A NaN or an infinite end would turn every value into NaN, and a
// reversed or empty range is no range.  None is left to the scaler, which
// refuses it when fitting.
void check_minmax_range(handle range) {
    if (range.is_none()) return;
    // The size is read only after the tuple test has passed, because PyTuple_GET_SIZE does not
    // check its argument. A list such as [0, 1] is therefore refused too.
    bool ok = PyTuple_Check(range.ptr()) && PyTuple_GET_SIZE(range.ptr()) == 2;
    double lo = 0.0, hi = 0.0;
    for (Py_ssize_t i = 0; ok && i < 2; ++i) {
        PyObject* v = PyTuple_GET_ITEM(range.ptr(), i);
        // PyNumber_Check also accepts complex numbers, which have no order, so they are excluded
        // separately. Text such as "0" fails the first test.
        if (!PyNumber_Check(v) || PyComplex_Check(v)) {
            ok = false;
            break;
        }
        double d = PyFloat_AsDouble(v);
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a proper end, as in (-1, 1);
        // only a pending Python error tells the two apart. It is cleared so that the caller sees
        // the ValueError raised below instead.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
            break;
        }
        (i == 0 ? lo : hi) = d;
    }
    if (!ok || !std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
        kit::raise(PyExc_ValueError, "minmax_range must be a pair (min, max) of finite numbers with min < max; got " +
                                         kit::repr_of(range) + ".");
}

}  // namespace

VELKOR_MODULE(scaling, m) {
    object pre = kit::import("sklearn.preprocessing");
    object np = kit::import("numpy");
    // A handle owns no reference, so the constant goes through `kit::keep` before it is stored for
    // later calls of `run`.
    NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));

    kit::ClassBuilder b(m, "NumericalScaling", {}, "Scaling step of the dataset's preprocessing pipeline.");
    kit::analysis_init(b, "data_preprocess_scaling", true);

    // Serves as the `feature_names_out` callable of FunctionTransformer, which scikit-learn calls
    // with the transformer and its input names. It has to stay static: a bound method would
    // receive the step as an extra first argument.
    b.staticmethod("_trans_feature_names_out", {arg("transformer"), arg("input_features")}, [](Call& c) -> object {
        return nb::list(c["input_features"]);
    }, "Output names of the function transformers: the input names, unchanged.");

    b.method(
        "run",
        {arg("self"), arg("features", nullptr), arg("dataset", "main").type("str"), arg("method", "minmax").type("str"),
         arg("minmax_range", nb::make_tuple(0, 1)).type("Optional[tuple]"), arg("n_quantiles", 1000).type("int")},
        [pre, np](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            std::string method =
                vd::check_choice(c["method"], "method", {"standardize", "minmax", "quantile", "log1p", "square"});
            // The range is tested for "minmax" alone, the one method that uses it. Testing it here
            // refuses a bad pair before the fit table is fetched or anything is stored on `self`.
            if (method == "minmax") check_minmax_range(c["minmax_range"]);

            object table = vd::step_fit_table(ds, c["dataset"]);
            nb::list names_in = nb::list(table.attr("columns").attr("tolist")());
            nb::list types = vd::column_types(ds, table);
            nb::list numerical;
            // `types` runs parallel to `names_in`, so index j means the same column in both lists.
            for (size_t j = 0; j < nb::len(names_in); ++j)
                if (nb::borrow(types[j]).equal(NUMERICAL)) numerical.append(names_in[j]);
            nb::list features = vd::step_features(c["features"], names_in, numerical);

            nb::dict config;
            nb::list names_out;
            // The empty containers are attached first and then filled by the loop through the same
            // Python objects, so they need not be stored again afterwards.
            nb::setattr(self, "config", config);
            nb::setattr(self, "all_feature_names_out_", names_out);
            nb::setattr(self, "all_feature_names_in_", names_in);
            object names_rule = nb::getattr(self, "_trans_feature_names_out");
            // Walking over the input columns, not over `features`, keeps the output in table order
            // whatever order the caller named. With columns a, b, c and features [c, a], `config`
            // gets a with fidx 0 and then c with fidx 2, while `names_out` becomes a, b, c.
            for (size_t j = 0; j < nb::len(names_in); ++j) {
                handle name = names_in[j];
                if (!vd::contains(features, name)) {
                    names_out.append(name);
                    continue;
                }
                object scaler;
                if (method == "standardize") {
                    scaler = pre.attr("StandardScaler")();
                } else if (method == "minmax") {
                    // A column fitted on values from 10 to 20 with the range (0, 1) maps 15 to
                    // 0.5, and a later 25 to 1.5.
                    scaler = pre.attr("MinMaxScaler")(nb::arg("feature_range") = c["minmax_range"]);
                } else if (method == "quantile") {
                    // The transformer may fit on a random subset of a long column; the fixed seed
                    // makes repeated fits on the same data agree.
                    scaler = pre.attr("QuantileTransformer")(nb::arg("n_quantiles") = c["n_quantiles"],
                                                             nb::arg("random_state") = 0);
                } else {
                    bool log = method == "log1p";
                    // "log1p" and "square" remain for this branch. Each function is paired with
                    // its inverse: 3 becomes log(4), about 1.386, and expm1 gives 3 again; -3
                    // becomes 9 and returns as 3. FunctionTransformer offers
                    // `get_feature_names_out` only when `feature_names_out` is set, and the call
                    // after the fit needs it.
                    scaler = pre.attr("FunctionTransformer")(
                        nb::arg("func") = np.attr(log ? "log1p" : "square"),
                        nb::arg("inverse_func") = np.attr(log ? "expm1" : "sqrt"),
                        nb::arg("feature_names_out") = names_rule);
                }
                scaler.attr("fit")(numbers_of(vd::step_column(table, name, "scaling"), name));
                // Called without arguments, this answers from the column names the transformer
                // remembered while fitting, so it has to follow `fit`.
                nb::list outs = nb::list(scaler.attr("get_feature_names_out")().attr("tolist")());
                for (handle o : outs) names_out.append(o);
                nb::dict record;
                record["fidx"] = nb::int_(j);
                record["scaler"] = scaler;
                record["feature_names_out"] = outs;
                config[name] = record;
            }
            // Set after the loop, so an exception while fitting a column skips this line.
            nb::setattr(self, "fitted_", nb::bool_(true));
            return vd::make_result("data_preprocess_scaling", ds, inputs, config, nb::none(), nb::none());
        },
        kRunDoc);

    b.method("transform", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        nb::dict config = nb::borrow<nb::dict>(vd::fitted_attr(self, "config", "scaling"));
        object table = vd::step_table(c["data"], nb::getattr(self, "all_feature_names_in_"));
        nb::dict out;
        for (auto [name, record] : config) {
            object col = numbers_of(vd::step_column(table, name, "scaling"), name);
            // Some transformers return an array, while a function transformer can hand back a data
            // frame. Reduced to a plain array, the values take the names given below by position;
            // a frame would have its columns matched by label instead.
            object values = vd::np().attr("asarray")(record["scaler"].attr("transform")(col));
            out[name] = vd::pd().attr("DataFrame")(values, nb::arg("columns") = record["feature_names_out"],
                                                   nb::arg("index") = table.attr("index"));
        }
        return out;
    }, "Scale the step's columns of `data` (a data frame, or a 2-D array of the step's input columns): a dict\n"
       "from each scaled column to a one-column data frame of its scaled values.");

    b.method("inverse_transform", {arg("self"), arg("transformed_data")}, [](Call& c) -> object {
        handle self = c.self();
        nb::dict config = nb::borrow<nb::dict>(vd::fitted_attr(self, "config", "scaling"));
        // The table is read by the output names here, whereas `transform` uses the input names.
        object table = vd::step_table(c["transformed_data"], nb::getattr(self, "all_feature_names_out_"));
        nb::dict out;
        for (auto [name, record] : config) {
            nb::list outs = nb::borrow<nb::list>(record["feature_names_out"]);
            for (handle o : outs) vd::step_column(table, o, "scaling");
            // Indexing with a list yields a data frame even for a single name, which gives the
            // scaler the 2-D input it requires.
            object cols = numbers_of(table[outs], name);
            // Undoes the fitted mapping: with a fit on 10 to 20 and the range (0, 1), 0.5 comes
            // back as 15. For "square", a negative input has no real root and gives NaN.
            object values = vd::np().attr("asarray")(record["scaler"].attr("inverse_transform")(cols));
            // The result is labelled with the original column name, the key of `config`, and keeps
            // the table's index so that rows can be matched with the input.
            out[name] = vd::pd().attr("DataFrame")(values, nb::arg("columns") = vd::list_of({name}),
                                                   nb::arg("index") = table.attr("index"));
        }
        return out;
    }, "Map the step's scaled columns of `transformed_data` (a data frame, or a 2-D array of the step's output\n"
       "columns) back: a dict from each scaled column to a one-column data frame of its unscaled values.");
    b.finish();
}
