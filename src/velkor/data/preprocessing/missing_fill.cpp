// Imputation of missing and special values: the transformer `IndicatorImputer`
// and the pipeline step `DataImputation` built on it.
//
// `IndicatorImputer` learns one fill value per column of a table (mean,
// median, most frequent value or a constant) and, when transforming, first
// adds indicator columns that mark where a column was missing or held one of
// the special values, then fills those cells.  A column that converts to
// numbers as a whole is numeric; a numeric column without any value gets the
// fill value 0 (the indicator keeps the information), as scikit-learn's
// imputer does for empty features it keeps.
//
// `DataImputation` fits one imputer per selected column on a data part as the
// dataset's preprocessing pipeline delivers it, and keeps them in `config`:
//   column -> {"fidx": its position among the step's input columns,
//              "imputer": the fitted IndicatorImputer,
//              "feature_names_out": the column, then its indicator columns}
// together with `all_feature_names_in_`, `all_feature_names_out_` and
// `fitted_`, all in the instance's __dict__ so that the pipeline can pickle
// the step.  Imputation is not reversed: `inverse_transform` gives nothing.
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

// The one list of accepted names: both the imputer's `fit` and the pipeline step's `run` check
// against it through `check_strategy`. `fit` compares the names again as plain strings, so a new
// name also needs a branch there.
const char* kStrategies[] = {"mean", "median", "most_frequent", "constant"};

// Set once by the module initialiser at the end, before a method can run. An nb::handle owns no
// reference, so the imported objects go through `kit::keep` there.
handle CATEGORICAL, check_is_fitted;

const char* kRunDoc = R"doc(Impute missing and special values of columns, adding indicator columns.

A step of the dataset's preprocessing pipeline: one imputer per column is
fitted on the data part as the pipeline delivers it to this step, and the
pipeline applies them to every table it transforms (`preprocess`,
`transform`). Each imputed column is followed by its indicator columns: one
"<column>_missing_<missing_values>" (1.0 where the value was missing) when the
fitted part had a missing value in it, and one "<column>_special_<value>" per
special value that occurred in it. Imputation is not reversed by
`inverse_transform`.

Parameters
----------
features : str, list or tuple, default=None
    The columns to impute (a name, or a list or tuple of names); None means
    every column, whatever its type. A name that is not a column is refused.
dataset : str, default="main"
    The data part on which the imputers are fitted: "main", "train", "test" or
    an extra data set.
method : str, default="mean"
    "mean", "median", "most_frequent" or "constant". A categorical column is
    imputed with its most frequent value under "mean" and "median"; a column
    of text values accepts only "most_frequent" and "constant". A numeric
    column without any value is filled with 0.
fill_value : int, float or str, default=None
    The value of the "constant" method (required by it).
missing_values : int, float or str, default=np.nan
    The value that marks a missing cell (cells that are NaN or None are
    missing as well).
special_values : list or tuple, default=None
    Further values that count as missing, each with its own indicator.
add_indicators : bool, default=True
    Whether the indicator columns are added.

Returns
-------
ValidationResult
    key : "data_preprocess_imputing"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : the step's configuration, a dict from each imputed column to
        "fidx" (its position among the step's input columns), "imputer" (the
        fitted IndicatorImputer) and "feature_names_out" (the column and its
        indicator columns)
)doc";

// Decided by attributes, not by type. A pandas Series has `iloc` but no `columns`, so it counts as
// an array and `as_frame` rebuilds it as a one-column table, losing its name and index.
bool is_frame(handle X) { return nb::hasattr(X, "iloc") && nb::hasattr(X, "columns"); }

// A table of the imputer: a data frame as it is, an array with the given
// labels (None: 0, 1, 2, ...).
object as_frame(handle X, handle labels) {
    // This is the caller's own frame, not a copy, so the code that uses it must not write into it.
    if (is_frame(X)) return nb::borrow(X);
    object arr = vd::np().attr("asarray")(X);
    if (labels.is_none()) return vd::pd().attr("DataFrame")(arr);
    // pandas raises a ValueError when the number of labels differs from the number of array
    // columns, so `transform` refuses an array of another width than the fitted table.
    return vd::pd().attr("DataFrame")(arr, nb::arg("columns") = labels);
}

// Boolean array: where the series equals `value` (pandas' own comparison).
object equal_mask(handle s, handle value) { return s.attr("eq")(value).attr("to_numpy")(nb::arg("dtype") = "bool"); }

void check_strategy(handle strategy) {
    // The exact check lets only plain str through to the cast; a str subclass or any other type
    // falls to the same ValueError as an unknown name.
    if (PyUnicode_CheckExact(strategy.ptr())) {
        std::string s = nb::cast<std::string>(strategy);
        for (const char* k : kStrategies)
            if (s == k) return;
    }
    kit::raise(PyExc_ValueError, "strategy must be \"mean\", \"median\", \"most_frequent\" or \"constant\"; got " +
                                     kit::repr_of(strategy) + ".");
}

// The special values as a list (None: none).
nb::list special_list(handle special) {
    if (special.is_none()) return nb::list();
    // A bare string is refused here; otherwise "NA" would be read as the two special values "N"
    // and "A".
    if (!PyList_Check(special.ptr()) && !PyTuple_Check(special.ptr()))
        kit::raise_arg_type("special_values", "list or tuple", special);
    return nb::list(special);
}

// These names also serve as keys: `fit` stores them and `transform` builds them again to find out
// which flags a name stands for, so both must format alike. Column "age" with a NaN marker gives
// "age_missing_nan"; the special value 999 gives "age_special_999", but 999.0 gives
// "age_special_999.0".
std::string missing_name(handle label, handle missing) { return kit::str_of(label) + "_missing_" + kit::str_of(missing); }
std::string special_name(handle label, handle value) { return kit::str_of(label) + "_special_" + kit::str_of(value); }

// Cells of `s` that are missing: missing in pandas' sense or equal to the marker.
object missing_mask(handle s, handle missing) {
    // Both tests are needed. NaN equals nothing, itself included, so with the default marker the
    // comparison finds no cell and `isna` does all the work; with a marker such as -1 the
    // comparison adds those cells to the NaN and None ones.
    object m = s.attr("isna")().attr("to_numpy")(nb::arg("dtype") = "bool");
    return vd::np().attr("logical_or")(m, equal_mask(s, missing));
}

// `s` with the cells under `mask` set to `value`, keeping its dtype where the
// value fits and becoming an object column where it does not.
object filled(handle s, handle mask, handle value) {
    handle np = vd::np();
    // With nothing to fill the series itself comes back, so an integer column without marked cells
    // keeps its integer dtype.
    if (!vd::truthy(np.attr("any")(mask))) return nb::borrow(s);
    // The copy keeps the write below out of the caller's table, which `transform` still reads for
    // its indicators. A plain array also accepts a fill value that a pandas categorical column
    // would refuse because it is not one of its categories.
    object arr = s.attr("to_numpy")(nb::arg("copy") = true);
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    // numpy scalars such as int64 are not Python ints, hence the extra test against `np.number`.
    bool number = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                  vd::truthy(kit::builtin("isinstance")(value, np.attr("number")));
    // Only a float column is filled in place. An integer column becomes an object column even for
    // a whole-number fill, since a mean such as 2.5 would be cut to 2 in an integer array; the
    // conversion at the end of `transform` makes it float64 if the whole table converts.
    if (kind == "f" && number) {
        arr[mask] = value;
    } else {
        arr = arr.attr("astype")("object");
        arr[mask] = value;
    }
    // Index and name are put back because the array has lost both, and `transform` joins the
    // pieces by index and takes the column labels from the names.
    return vd::pd().attr("Series")(arr, nb::arg("index") = s.attr("index"), nb::arg("name") = s.attr("name"));
}

// Try to convert a series (or frame) to float64; give it back unchanged when it does not convert.
object try_float(handle x) {
    // Conversion is all or nothing: one text cell leaves the whole series, or the whole frame, as
    // it was. Text that reads as a number converts, so "3" becomes 3.0, and None in an object
    // column becomes NaN.
    try {
        return x.attr("astype")("float64");
    } catch (nb::python_error& e) {
        return nb::borrow(x);
    }
}

// Meant for a series that has been through `try_float`, where float64 means that the whole column
// converted.
bool is_float64(handle s) { return kit::str_of(object(s.attr("dtype"))) == "float64"; }

// ---------------------------------------------------------------------------
// IndicatorImputer
// ---------------------------------------------------------------------------

object imputer_fit(Call& c) {
    // For each column, `fit` blanks the marked cells in a working copy, learns the fill value from
    // what is left, then goes back to the untouched column to decide the indicators. These are
    // recorded even when `add_indicators` is off; that switch is read by `transform` and
    // `get_feature_names_out`.
    handle self = c.self();
    handle np = vd::np();
    object strategy = nb::getattr(self, "strategy");
    object fill_value = nb::getattr(self, "fill_value");
    object missing = nb::getattr(self, "missing_values");
    check_strategy(strategy);
    nb::list special = special_list(nb::getattr(self, "special_values"));
    std::string how = nb::cast<std::string>(strategy);
    if (how == "constant" && fill_value.is_none())
        kit::raise(PyExc_ValueError, "`fill_value` must be specified when `strategy='constant'`.");

    object X = as_frame(c["X"], nb::none());
    nb::dict values, indicators;
    // Both dicts are attached while still empty, and the loop below fills these same objects.
    nb::setattr(self, "imputation_values_", values);
    nb::setattr(self, "indicator_columns_", indicators);
    for (handle label : X.attr("columns")) {
        // The result is used as a single series, so column labels must be unique: for a repeated
        // label pandas returns a frame.
        object s = X[label];
        // Working copy: the marker and the special values become missing.
        object w = s.attr("mask")(equal_mask(s, missing));
        for (handle v : special) w = w.attr("mask")(equal_mask(w, v));
        // Converting comes after the masking because a text marker would block it. With the marker
        // "?", the cells "1", "?", "3" become "1", NaN, "3", then floats with mean 2.0; in the
        // other order the column would stay text and "mean" would be refused.
        w = try_float(w);
        bool numeric = is_float64(w);
        object value;
        if (how == "constant") {
            // The constant is taken for every column without a look at its type; a text constant
            // turns a numeric column with marked cells into an object column in `filled`.
            value = fill_value;
        } else if (numeric) {
            // This test must come first: the mean and median of an empty column are NaN, which
            // would fill nothing, and its mode is an empty series, on which `iloc[0]` raises an
            // IndexError.
            if (!vd::truthy(w.attr("notna")().attr("any")())) value = nb::float_(0.0);  // no value: the indicator tells
            else if (how == "mean") value = w.attr("mean")();
            else if (how == "median") value = w.attr("median")();
            else value = w.attr("mode")().attr("iloc")[0];
        } else if (how == "most_frequent") {
            // `mode` returns ties in sorted order, so the first is the smallest: "b", "a", "b",
            // "a" gives "a". An object column holding only NaN or None has converted to float64
            // and took the numeric branch.
            value = w.attr("mode")().attr("iloc")[0];
        } else {
            kit::raise(PyExc_TypeError, "Imputation strategy '" + how + "' is not supported for non-numeric data types.");
        }
        values[label] = value;

        // Indicators, decided on the column as given.
        nb::list names;
        // The working copy would not do here, since special cells are NaN in it and would count as
        // missing. NaN, 999 and 5 in column "a" with special value 999 give "a_missing_nan" and
        // "a_special_999". Only what occurs in the fitted data gets an indicator, so the set of
        // output columns does not depend on the table transformed later.
        if (vd::truthy(np.attr("any")(missing_mask(s, missing)))) names.append(nb::str(missing_name(label, missing).c_str()));
        for (handle v : special)
            if (vd::truthy(np.attr("any")(equal_mask(s, v)))) names.append(nb::str(special_name(label, v).c_str()));
        // A column without indicators gets no key, so readers must test for the label before
        // looking it up.
        if (nb::len(names)) indicators[label] = names;
    }
    // These labels name the columns of a plain array given to `transform` and are the default
    // input of `get_feature_names_out`.
    nb::setattr(self, "feature_names_", X.attr("columns"));
    // scikit-learn's `fit_transform` chains `fit(X).transform(X)`, which relies on the imputer
    // being returned.
    return nb::borrow(self);
}

// `transform` learns nothing: fill values and indicator names come from `fit`, while the marker,
// the special values and `add_indicators` are read from the instance as they are now. A marker or
// special value first seen in this table is still filled, but gets no indicator column.
object imputer_transform(Call& c) {
    handle self = c.self();
    check_is_fitted(self, "imputation_values_");
    object missing = nb::getattr(self, "missing_values");
    nb::list special = special_list(nb::getattr(self, "special_values"));
    nb::dict values = nb::borrow<nb::dict>(nb::getattr(self, "imputation_values_"));
    nb::dict indicators = nb::borrow<nb::dict>(nb::getattr(self, "indicator_columns_"));
    object names = nb::getattr(self, "feature_names_");
    object X = as_frame(c["X"], names);
    handle np = vd::np(), pd = vd::pd();
    // The output is assembled from whole columns (no assignment into a frame):
    // every column of X in its order, the fitted ones filled, then the indicators.
    nb::list pieces;
    object columns = X.attr("columns");
    for (size_t i = 0; i < nb::len(columns); ++i) {
        // Taken by position, which yields one series whatever the label is.
        object s = X.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
        object label = columns[i];
        // Columns that were not in the fitted table pass through unchanged.
        if (vd::contains(values, label)) {
            object mask = missing_mask(s, missing);
            for (handle v : special) mask = np.attr("logical_or")(mask, equal_mask(s, v));
            s = filled(s, mask, values[label]);
        }
        pieces.append(s);
    }
    if (vd::truthy(nb::getattr(self, "add_indicators"))) {
        // The dict keeps the order of the fitted columns, so the indicators follow that order even
        // if the columns of `X` are arranged differently.
        for (auto [label, list] : indicators) {
            // `X` still holds the original values here because `filled` works on copies. A fitted
            // column that has indicators must be present, or pandas raises a KeyError.
            object s = X[label];
            std::string miss = missing_name(label, missing);
            for (handle name : list) {
                object flags;
                if (nb::cast<std::string>(name) == miss) {
                    flags = missing_mask(s, missing).attr("astype")("int64");
                } else {
                    for (handle v : special)
                        if (special_name(label, v) == nb::cast<std::string>(name)) flags = equal_mask(s, v);
                }
                // `flags` stays unset when no current special value gives this name, for instance
                // because `special_values` was changed after `fit`; such an indicator is left out.
                if (!flags.is_valid()) continue;
                // With the index of `X` on every piece, `concat` has no rows to realign or add.
                pieces.append(pd.attr("Series")(flags, nb::arg("index") = X.attr("index"), nb::arg("name") = name));
            }
        }
    }
    // `concat` raises an error on an empty list, so a table without columns is answered with a
    // copy.
    if (nb::len(pieces) == 0) return X.attr("copy")();
    object out = pd.attr("concat")(pieces, nb::arg("axis") = 1);
    // The frame converts as a whole: a single text column leaves all the others with the dtypes
    // they have at this point.
    return try_float(out);
}

// Keeps the order of `transform`, with all columns first and all indicators after them. Columns
// "a" and "b" where only "a" had missing cells give "a", "b", "a_missing_nan". Names passed as
// `input_features` replace the fitted ones, and one that is not a fitted label simply brings no
// indicators.
object imputer_names_out(Call& c) {
    handle self = c.self();
    check_is_fitted(self, "imputation_values_");
    handle given = c["input_features"];
    nb::list names = given.is_none() ? nb::list(nb::getattr(self, "feature_names_")) : nb::list(given);
    nb::list out(names);
    if (vd::truthy(nb::getattr(self, "add_indicators"))) {
        nb::dict indicators = nb::borrow<nb::dict>(nb::getattr(self, "indicator_columns_"));
        for (handle name : names)
            if (vd::contains(indicators, name))
                for (handle ind : indicators[name]) out.append(ind);
    }
    // The object dtype keeps integer labels as integers next to the indicator strings.
    return vd::np().attr("asarray")(out, nb::arg("dtype") = "object");
}

// ---------------------------------------------------------------------------
// DataImputation
// ---------------------------------------------------------------------------

object imputation_run(Call& c, handle imputer_cls) {
    kit::check_declared(c);
    nb::dict inputs = vd::sorted_inputs(c);
    handle self = c.self();
    handle ds = nb::getattr(self, "dataset");
    object method = nb::borrow(c["method"]);
    // The arguments are checked before the table is fetched and before this function sets an
    // attribute, so a call refused here does not overwrite an earlier configuration.
    check_strategy(method);
    // Called only for its type check; each imputer reads the special values for itself.
    special_list(c["special_values"]);
    if (nb::cast<std::string>(method) == "constant" && c["fill_value"].is_none())
        kit::raise(PyExc_ValueError, "`fill_value` must be specified when `strategy='constant'`.");

    object table = vd::step_fit_table(ds, c["dataset"]);
    nb::list names_in = nb::list(table.attr("columns").attr("tolist")());
    nb::list features = vd::step_features(c["features"], names_in, names_in);
    nb::list types = vd::column_types(ds, table);

    nb::dict config;
    nb::list names_out;
    nb::setattr(self, "config", config);
    nb::setattr(self, "all_feature_names_out_", names_out);
    nb::setattr(self, "all_feature_names_in_", names_in);
    std::string how = nb::cast<std::string>(method);
    // Every input column is visited in table order, selected or not, because `j` is both the index
    // into `types` and the recorded "fidx". As each imputer sees one column, its indicators come
    // directly after that column: "a", "a_missing_nan", "b", unlike the order of one imputer
    // fitted on both.
    for (size_t j = 0; j < nb::len(names_in); ++j) {
        handle name = names_in[j];
        if (!vd::contains(features, name)) {
            names_out.append(name);
            continue;
        }
        bool categorical = nb::borrow(types[j]).equal(CATEGORICAL);
        // An average of categories stored as numbers may be no category at all: 0 and 1 would give
        // 0.5. The most frequent value is one that occurs.
        object strategy = categorical && (how == "mean" || how == "median") ? object(nb::str("most_frequent")) : method;
        object imputer = imputer_cls(nb::arg("strategy") = strategy, nb::arg("fill_value") = c["fill_value"],
                                     nb::arg("add_indicators") = c["add_indicators"],
                                     nb::arg("missing_values") = c["missing_values"],
                                     nb::arg("special_values") = c["special_values"]);
        // The conversion makes a text column of digits match numeric codes: "999" becomes 999.0,
        // which equals the special value 999. The step's `transform` converts in the same way
        // before it calls the imputer, so both compare like with like.
        imputer.attr("fit")(try_float(vd::step_column(table, name, "imputation")));
        nb::list outs = nb::list(imputer.attr("get_feature_names_out")().attr("tolist")());
        for (handle o : outs) names_out.append(o);
        nb::dict record;
        record["fidx"] = nb::int_(j);
        record["imputer"] = imputer;
        record["feature_names_out"] = outs;
        config[name] = record;
    }
    // Set last, so a first run that fails on some column does not get as far as setting it.
    nb::setattr(self, "fitted_", nb::bool_(true));
    return vd::make_result("data_preprocess_imputing", ds, inputs, config, nb::none(), nb::none());
}

}  // namespace

VELKOR_MODULE(missing_fill, m) {
    object base = kit::import("sklearn.base");
    check_is_fitted = kit::keep(kit::import_attr("sklearn.utils.validation", "check_is_fitted"));
    CATEGORICAL = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));

    kit::ClassBuilder ib(m, "IndicatorImputer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                         "Imputer of missing and special values that adds indicator columns.\n\n"
                         "Parameters\n----------\nstrategy : str, default=\"mean\"\n"
                         "    \"mean\", \"median\", \"most_frequent\" (the smallest most frequent value) or \"constant\".\n"
                         "fill_value : object, default=None\n    The value of the \"constant\" strategy.\n"
                         "add_indicators : bool, default=True\n    Whether transform adds the indicator columns.\n"
                         "missing_values : object, default=np.nan\n    The marker of a missing cell.\n"
                         "special_values : list or tuple, default=None\n    Further values that count as missing.\n");
    // The attributes bear the names of the parameters because scikit-learn's `get_params` and
    // `set_params` read and write them by name. Values are not checked here but in `fit`, which
    // also covers changes made through `set_params`.
    ib.method("__init__",
              {arg("self"), arg("strategy", "mean"), arg("fill_value", nullptr), arg("add_indicators", true),
               arg("missing_values", nb::float_(NAN)), arg("special_values", nullptr)},
              [](Call& c) -> object {
                  handle s = c.self();
                  nb::setattr(s, "strategy", c["strategy"]);
                  nb::setattr(s, "fill_value", c["fill_value"]);
                  nb::setattr(s, "add_indicators", c["add_indicators"]);
                  nb::setattr(s, "missing_values", c["missing_values"]);
                  // None becomes a new list for each instance, so no two imputers share one.
                  nb::setattr(s, "special_values", c["special_values"].is_none() ? object(nb::list()) : nb::borrow(c["special_values"]));
                  return nb::none();
              });
    ib.method("fit", {arg("self"), arg("X"), arg("y", nullptr)}, imputer_fit,
              "Learn the fill value of each column of `X` (a data frame, or a 2-D array whose columns are labelled\n"
              "0, 1, 2, ...) and which indicator columns it needs; `y` is ignored. Returns the imputer.");
    ib.method("transform", {arg("self"), arg("X")}, imputer_transform,
              "Add the indicator columns (computed on the values as given) at the end of a copy of `X`, then fill\n"
              "the missing and special cells of the fitted columns. The table is float64 when every column converts.");
    ib.method("get_feature_names_out", {arg("self"), arg("input_features", nullptr)}, imputer_names_out,
              "The output columns of transform: the input columns, then the indicator columns of each.");
    // The finished class is captured by the lambda of `run` below, so this builder has to be
    // completed before that method is defined.
    object imputer_cls = ib.finish();

    kit::ClassBuilder b(m, "DataImputation", {}, "Imputation step of the dataset's preprocessing pipeline.");
    kit::analysis_init(b, "data_preprocess_imputing", true);
    b.method("run",
             {arg("self"), arg("features", nullptr), arg("dataset", "main").type("str"), arg("method", "mean").type("str"),
              arg("fill_value", nullptr), arg("missing_values", nb::float_(NAN)), arg("special_values", nullptr),
              arg("add_indicators", true).type("bool")},
             [imputer_cls](Call& c) -> object { return imputation_run(c, imputer_cls); }, kRunDoc);

    b.method("transform", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        nb::dict config = nb::borrow<nb::dict>(vd::fitted_attr(self, "config", "imputation"));
        object table = vd::step_table(c["data"], nb::getattr(self, "all_feature_names_in_"));
        nb::dict out;
        for (auto [name, record] : config) {
            object col = vd::step_column(table, name, "imputation");
            // The fill values were learnt in `run`; nothing is fitted again on the data given
            // here.
            object result = record["imputer"].attr("transform")(try_float(col));
            // Given a frame, pandas picks these labels out of it, so the columns come in the order
            // recorded by `run`.
            out[name] = vd::pd().attr("DataFrame")(result, nb::arg("columns") = record["feature_names_out"]);
        }
        return out;
    }, "Impute the step's columns of `data` (a data frame, or a 2-D array of the step's input columns): a dict\n"
       "from each imputed column to a data frame of the column and its indicator columns.");

    // Neither `data` nor the fitted state is looked at, so this also works before `run`.
    b.method("inverse_transform", {arg("self"), arg("data")}, [](Call&) -> object { return nb::dict(); },
             "Imputation is not reversed: an empty dict.");
    b.finish();
}
