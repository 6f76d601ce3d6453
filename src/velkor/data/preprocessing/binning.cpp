// Binning of numerical columns: a step of the dataset's preprocessing
// pipeline.
//
// `run` takes the bin edges of the selected columns from the segment-bin
// builder `get_slicing_bins` (on a data part as the pipeline delivers it to
// this step) and keeps them in `config`:
//   column -> {"fidx": its position among the step's input columns,
//              "bins": the ascending edges e0 <= e1 <= ... <= ek of k bins,
//              "feature_names_out": [the column]}
// together with `all_feature_names_in_`, `all_feature_names_out_` (the same
// names) and `fitted_`, all in the instance's __dict__.
//
// Bin i holds the values v with e(i) <= v < e(i+1), bin 0 everything below e1
// and bin k-1 everything from e(k-1) on (the outer edges do not limit the
// bins); a missing value gets the last bin, k-1.  `transform` replaces each
// value by its bin number (in the core, on whole columns) and
// `inverse_transform` a bin number (truncated) by the mid-point of its bin.
#include "../analysis_common.h"

#include <velkor/array.h>
#include <velkor/core/assoc.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Both handles stay null until the module body below fills them. A nanobind handle owns no
// reference, so the objects go through kit::keep before they are stored here.
handle NUMERICAL, CATEGORICAL;

const char* kRunDoc = R"doc(Bin numerical columns.

A step of the dataset's preprocessing pipeline: the bin edges of each column
are computed on the data part as the pipeline delivers it to this step, and
the pipeline replaces the column's values by their bin numbers in every table
it transforms (`preprocess`, `transform`) and the bin numbers by the
mid-points of their bins in `inverse_transform`. With edges e0 <= ... <= ek,
bin 0 holds the values below e1, bin i the values from e(i) up to e(i+1)
(excluded) and bin k-1 the values from e(k-1) on; a missing value gets the
last bin number.

Parameters
----------
features : str, list or tuple, default=None
    The columns to bin (a name, or a list or tuple of names); None means every
    numerical column. A name that is not a column is refused, and so is a
    column that is not numerical (categorical columns are never binned).
dataset : str, default="main"
    The data part whose values decide the edges: "main", "train", "test" or an
    extra data set.
method : str, default="uniform"
    "uniform": `bins` bins of equal width from the column's minimum to its
    maximum.
    "quantile": at most `bins` bins holding equal numbers of rows (edges at
    the distinct quantiles).
    "precompute": the edges given in the dict `bins`, sorted, without
    duplicates; a column that is not in it gets one bin from its minimum to
    its maximum.
bins : int or dict, default=10
    The number of bins, or with "precompute" a dict from column name to a list
    of edges.

Returns
-------
ValidationResult
    key : "data_preprocess_binning"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : the step's configuration, a dict from each binned column to
        "fidx" (its position among the step's input columns), "bins" (its
        edges) and "feature_names_out" (the column's name)
)doc";

// A column as float64 numbers (missing where not a number).
object numbers_of(handle frame) {
    // Shared by `run`, `transform` and `inverse_transform`, so the values the edges were computed
    // from and the values binned later are converted in the same way. Only the first column of
    // `frame` is read, by position, so its name does not matter.
    handle np = vd::np(), pd = vd::pd();
    object col = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    // Float, integer and boolean columns convert directly, a boolean becoming 0.0 or 1.0. Any
    // other kind takes the parsing path below.
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b")
        return col.attr("to_numpy")(nb::arg("dtype") = "float64");
    // Text is parsed value by value: "3.5" becomes 3.5, while "abc" becomes NaN instead of
    // raising. The cast to object comes first because a pandas categorical column also reports
    // kind "O", and it is its values that must be parsed. `na_value` turns pandas' own missing
    // marker into NaN, which float64 can hold.
    return pd.attr("to_numeric")(col.attr("astype")("object"), nb::arg("errors") = "coerce")
        .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
}

}  // namespace

VELKOR_MODULE(binning, m) {
    // The lambda of `run` captures this object by value, so the builder stays alive as long as the
    // method does.
    object get_slicing_bins = kit::import_attr("velkor.vazuzovod.utils.slice_utils", "get_slicing_bins");
    NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    CATEGORICAL = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));

    kit::ClassBuilder b(m, "NumericalBinning", {}, "Binning step of the dataset's preprocessing pipeline.");
    kit::analysis_init(b, "data_preprocess_binning", true);

    b.method(
        "run",
        {arg("self"), arg("features", nullptr), arg("dataset", "main").type("str"), arg("method", "uniform").type("str"),
         arg("bins", 10)},
        [get_slicing_bins](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            handle np = vd::np();
            // This method name is refused before any table is built. Other names are not checked
            // here but passed on to get_slicing_bins with the columns.
            if (nb::cast<std::string>(c["method"]) == "auto-xgb1")
                kit::raise(PyExc_ValueError, "The method 'auto-xgb1' needs model residuals; the binning step takes "
                                             "'uniform', 'quantile' or 'precompute'.");

            object table = vd::step_fit_table(ds, c["dataset"]);
            nb::list names_in = nb::list(table.attr("columns").attr("tolist")());
            // `types` runs parallel to `names_in`: types[j] is the type of column j of the table
            // being fitted on, which earlier steps may have changed. The loops below rely on this
            // shared index.
            nb::list types = vd::column_types(ds, table);
            nb::list numerical;
            for (size_t j = 0; j < nb::len(names_in); ++j)
                if (nb::borrow(types[j]).equal(NUMERICAL)) numerical.append(names_in[j]);
            nb::list features = vd::step_features(c["features"], names_in, numerical);
            // Only columns named explicitly can fail here, because the default selection is built
            // from the numerical ones alone. The refusal comes before any edge is computed.
            for (size_t j = 0; j < nb::len(names_in); ++j) {
                if (!vd::contains(features, names_in[j]) || nb::borrow(types[j]).equal(NUMERICAL)) continue;
                kit::raise(PyExc_ValueError, "The column " + kit::repr_of(names_in[j]) + " is " +
                                                 kit::str_of(types[j]) + "; only numerical columns can be binned.");
            }

            // Edges of the selected columns, in the input order.
            nb::list selected, selected_types;
            // `columns`, `selected` and `selected_types` grow together, so column j of X belongs
            // to selected[j]. The loop walks `names_in` and not `features`, so asking for ("c",
            // "a") on a table a, b, c still gives the order a, c.
            nb::list columns;
            for (handle name : names_in) {
                if (!vd::contains(features, name)) continue;
                selected.append(name);
                // The type can be written as a constant because the loop above has refused every
                // selected column of another type.
                selected_types.append(NUMERICAL);
                columns.append(numbers_of(vd::step_column(table, name, "binning")));
            }
            // np.column_stack raises on an empty list, so a selection without columns becomes a
            // matrix of n rows and 0 columns. The step is then fitted with an empty `config`, and
            // `transform` returns an empty dict.
            object X = nb::len(columns) ? object(np.attr("column_stack")(columns))
                                        : object(np.attr("empty")(nb::make_tuple(nb::len(table), 0)));
            // Only the first item of the result is used: the edges, looked up by column name
            // below.
            object edges = get_slicing_bins(nb::arg("X") = X, nb::arg("feature_names") = selected,
                                            nb::arg("feature_types") = selected_types, nb::arg("method") = c["method"],
                                            nb::arg("bins") = c["bins"])[0];

            nb::dict config;
            nb::list names_out;
            for (size_t j = 0; j < nb::len(names_in); ++j) {
                handle name = names_in[j];
                // The name is added before the selection test, so columns that are not binned also
                // stay in the output names. Binning changes values, not the set or order of
                // columns.
                names_out.append(name);
                if (!vd::contains(features, name)) continue;
                object e = edges[name];
                // Two edges make one bin, the least the other methods can work with:
                // `inverse_transform` numbers its bins 0 to k-1 with k = edges - 1, so one edge
                // would leave no bin at all.
                if (nb::len(e) < 2)
                    kit::raise(PyExc_ValueError, "The column " + kit::repr_of(name) + " gets " +
                                                     std::to_string(nb::len(e)) +
                                                     " bin edge(s); binning needs at least two (a column without "
                                                     "values, or fewer than two edges given).");
                nb::dict record;
                // The position counts all input columns, not just the selected ones: with columns
                // a, b, c and only c binned, c gets 2.
                record["fidx"] = nb::int_(j);
                record["bins"] = e;
                record["feature_names_out"] = vd::list_of({name});
                config[name] = record;
            }
            // The attributes are set only after every check above has passed, so a refused call
            // leaves an earlier fit of this instance as it was. `config` and the two name lists
            // must change together, since `transform` and `inverse_transform` combine them.
            nb::setattr(self, "config", config);
            nb::setattr(self, "all_feature_names_in_", names_in);
            nb::setattr(self, "all_feature_names_out_", names_out);
            nb::setattr(self, "fitted_", nb::bool_(true));
            return vd::make_result("data_preprocess_binning", ds, inputs, config, nb::none(), nb::none());
        },
        kRunDoc);

    b.method("transform", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        nb::dict config = nb::borrow<nb::dict>(vd::fitted_attr(self, "config", "binning"));
        // The input names serve to label the columns when `data` is a plain 2-D array; after that,
        // columns are found by name.
        object table = vd::step_table(c["data"], nb::getattr(self, "all_feature_names_in_"));
        nb::dict out;
        // Only binned columns get an entry in the result; the caller has to carry the others over
        // itself.
        for (auto [name, record] : config) {
            kit::Column<double> x = kit::column<double>(numbers_of(vd::step_column(table, name, "binning")));
            kit::Column<double> e = kit::column<double>(record["bins"]);
            std::vector<int64_t> bins(x.size);
            // Only the inner edges e1 to e(k-1) separate bins, so the search starts at e.data + 1
            // and covers size - 2 edges. With edges 0, 10, 20, 30 these are 10 and 20: -5 falls in
            // bin 0, 15 in bin 1, and 25 and 35 both in bin 2. The test for size 2 keeps the
            // unsigned subtraction from wrapping.
            size_t inner = e.size >= 2 ? e.size - 2 : 0;
            {
                // While the GIL is released, only raw buffers may be touched. The output vector is
                // allocated before this scope, and the Python objects are built after it closes.
                kit::nogil release;
                velkor::core::assoc::bin_numbers(x.data, x.size, e.data + 1, inner, bins.data());
            }
            // `bins` is moved into the array and must not be used afterwards. Reusing the table's
            // index keeps the rows aligned when the caller puts the frames together.
            out[name] = vd::pd().attr("DataFrame")(kit::to_numpy(std::move(bins)).attr("reshape")(-1, 1),
                                                   nb::arg("columns") = record["feature_names_out"],
                                                   nb::arg("index") = table.attr("index"));
        }
        return out;
    }, "Bin the step's columns of `data` (a data frame, or a 2-D array of the step's input columns): a dict from\n"
       "each binned column to a one-column data frame of its bin numbers (int64).");

    b.method("inverse_transform", {arg("self"), arg("transformed_data")}, [](Call& c) -> object {
        handle self = c.self();
        handle np = vd::np();
        nb::dict config = nb::borrow<nb::dict>(vd::fitted_attr(self, "config", "binning"));
        object table = vd::step_table(c["transformed_data"], nb::getattr(self, "all_feature_names_out_"));
        nb::dict out;
        for (auto [name, record] : config) {
            handle out_name = record["feature_names_out"][0];
            object v = numbers_of(vd::step_column(table, out_name, "binning"));
            object e = np.attr("asarray")(record["bins"], nb::arg("dtype") = "float64");
            // k is the number of bins, one less than the number of edges; `run` guarantees at
            // least one.
            size_t k = nb::len(e) - 1;
            // Neighbouring edges are averaged by adding the array without its last edge to the
            // array without its first: 0, 10, 20, 30 gives 5, 15, 25.
            object mids = (e[nb::slice(nb::none(), nb::int_(-1), nb::none())] + e[nb::slice(nb::int_(1), nb::none(), nb::none())]) / nb::float_(2.0);
            object present = np.attr("logical_not")(np.attr("isnan")(v));
            object t = np.attr("trunc")(v);
            // The lower limit is tested on the raw value and the upper one on the truncated value.
            // -0.5 would truncate to zero and pass as bin 0, so it has to be caught before
            // truncation. With 3 bins, 2.9 is accepted as bin 2 and 3.0 is refused. Infinities are
            // refused too, which matters because they have no int64 value.
            object bad = np.attr("logical_and")(
                present, np.attr("logical_or")(np.attr("less")(v, 0.0), np.attr("greater_equal")(t, (double) k)));
            if (vd::truthy(np.attr("any")(bad))) {
                // The message shows the value as it was given, not truncated, so that it can be
                // found in the data.
                object first = nb::float_(v[np.attr("flatnonzero")(bad)[0]]);
                kit::raise(PyExc_IndexError, "Bin number " + kit::repr_of(first) + " of the column " + kit::repr_of(name) +
                                                 " is out of range: it has " + std::to_string(k) + " bins, numbered 0 to " +
                                                 std::to_string(k - 1) + ".");
            }
            // Rows start as NaN and only present ones are filled, because NaN cannot be cast to an
            // index. With the mid-points 5, 15, 25, the input 1.7, NaN gives 15, NaN. A value that
            // was missing before `transform` carries the last bin's number by now, so it comes
            // back as that bin's mid-point.
            object res = np.attr("full")(nb::len(v), np.attr("nan"));
            res[present] = mids[t[present].attr("astype")("int64")];
            nb::dict frame;
            frame[name] = res;
            out[name] = vd::pd().attr("DataFrame")(frame, nb::arg("index") = table.attr("index"));
        }
        return out;
    }, "Map the step's bin numbers in `transformed_data` (a data frame, or a 2-D array of the step's output\n"
       "columns) back: a dict from each binned column to a one-column data frame of the mid-points of the bins\n"
       "(a fractional bin number is truncated; a missing one stays missing; a number outside the column's bins\n"
       "is refused).");
    b.finish();
}
