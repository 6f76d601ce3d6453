// Numeric encoding of a raw feature matrix for the numeric data analyses
// (outlier detection, clustering): every column becomes one standardised
// number column.
//
//   numerical columns    read as numbers (text that is no number, infinities
//                        and missing values become missing), centred by their
//                        mean and divided by their standard deviation;
//   any other column     ordinal codes of its values' text forms, in ascending
//                        order of the texts, standardised the same way; a
//                        value not seen when fitting is missing;
//   missing values       the column's mean, 0 after standardising.
//
// `preprocess_data` fits a `FeatureEncoder` on a matrix and returns the
// encoded matrix with the encoder's `transform`, which encodes further
// matrices of the same layout identically.  The encoder keeps its state in
// its `__dict__`, so results that hold it can be copied and pickled.
//
// `clean_nan_inf` drops the rows of a sample that hold a missing or infinite
// value in the columns an explorer is about to use.
#include <velkor/array.h>
#include <velkor/core/assoc.h>
#include <velkor/kit.h>

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle np, pd, NUMERICAL;

bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Column j of a data frame or a 2-D array, as a 1-D array.
object column_of(handle X, size_t j) {
    if (nb::hasattr(X, "iloc")) return X.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)].attr("to_numpy")();
    return X[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

size_t n_columns(handle X) {
    nb::tuple shape = nb::borrow<nb::tuple>(X.attr("shape"));
    if (nb::len(shape) != 2) kit::raise(PyExc_ValueError, "The feature matrix must be two-dimensional.");
    return nb::cast<size_t>(shape[1]);
}

object as_matrix(handle X) {
    if (nb::hasattr(X, "iloc")) return nb::borrow(X);
    return np.attr("asarray")(X);
}

// Numbers of a column as float64, missing where not a finite number.
object numbers_of(handle col) {
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    object v;
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
        v = col.attr("astype")("float64");
    else
        v = pd.attr("to_numeric")(pd.attr("Series")(col, nb::arg("dtype") = "object"), nb::arg("errors") = "coerce")
                .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    object bad = np.attr("logical_not")(np.attr("isfinite")(v));
    v[bad] = np.attr("nan");
    return v;
}

// Text forms of a column's values (None where missing).
object texts_of(handle col) {
    object s = pd.attr("Series")(col, nb::arg("dtype") = "object");
    object missing = s.attr("isna")().attr("to_numpy")();
    object keys = s.attr("astype")("str").attr("to_numpy")(nb::arg("dtype") = "object");
    keys[missing] = nb::none();
    return nb::make_tuple(keys, missing);
}

// Ordinal codes of texts against the known categories; NaN where missing or unknown.
object codes_of(handle keys, handle categories) {
    object codes = pd.attr("Categorical")(keys, nb::arg("categories") = categories).attr("codes").attr("astype")("float64");
    codes[codes.attr("__lt__")(0)] = np.attr("nan");
    return codes;
}

// Mean and standard deviation of the non-missing values (0 and 1 without any;
// a zero spread becomes 1).
std::pair<double, double> center_scale(handle v) {
    object ok = np.attr("logical_not")(np.attr("isnan")(v));
    object sel = v[ok];
    if (nb::len(sel) == 0) return {0.0, 1.0};
    double mean = nb::cast<double>(sel.attr("mean")());
    double sd = nb::cast<double>(sel.attr("std")());
    if (!(sd > 0.0) || !std::isfinite(sd)) sd = 1.0;
    return {mean, sd};
}


// ---------------------------------------------------------------------------
// Row cleaning of the explorers: clean_nan_inf
// ---------------------------------------------------------------------------

// The rows of a 2-D array without a missing or infinite value in any of the
// listed columns (all columns when `clean_features` is None).
object clean_rows(handle rows, handle clean_features) {
    object arr = nb::borrow(rows);
    if (nb::hasattr(arr, "iloc")) arr = arr.attr("to_numpy")();
    if (!nb::isinstance(arr, np.attr("ndarray"))) arr = np.attr("asarray")(arr);
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    if (nb::len(shape) != 2)
        kit::raise(PyExc_ValueError, "clean_nan_inf needs a two-dimensional array; got " +
                                         std::to_string(nb::len(shape)) + " dimension(s).");
    size_t n = nb::cast<size_t>(shape[0]);
    long p = nb::cast<long>(shape[1]);
    std::vector<long> cols;
    if (clean_features.is_none()) {
        for (long j = 0; j < p; ++j) cols.push_back(j);
    } else {
        for (handle f : clean_features) {
            if (PyBool_Check(f.ptr()) || !PyIndex_Check(f.ptr()))
                kit::raise_arg_type("clean_features", "list of int", f);
            long j = nb::cast<long>(nb::int_(f));
            if (j < -p || j >= p)
                kit::raise(PyExc_IndexError, "Column position " + std::to_string(j) + " is out of range for " +
                                                 std::to_string(p) + " columns.");
            cols.push_back(j < 0 ? j + p : j);
        }
    }
    if (cols.empty() || n == 0) return arr;
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "b") return arr;  // no missing or infinite integers
    std::vector<uint8_t> bad(n, 0);
    if (kind == "f") {
        for (long j : cols) {
            object col = arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
            kit::Column<double> x = kit::column<double>(col);
            kit::nogil release;
            velkor::core::assoc::flag_nonfinite(x.data, x.size, 1, bad.data());
        }
    } else {
        static handle check_nan = kit::keep(kit::import_attr("velkor.data.utils.checks", "check_nan"));
        static handle check_inf = kit::keep(kit::import_attr("velkor.data.utils.checks", "check_inf"));
        nb::list positions;
        for (long j : cols) positions.append(j);
        object sub = arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), positions)];
        object mask = np.attr("logical_or")(check_nan(sub), check_inf(sub)).attr("any")(nb::arg("axis") = 1);
        kit::Column<uint8_t> m = kit::column<uint8_t>(mask.attr("view")("uint8"));
        for (size_t i = 0; i < n; ++i) bad[i] = m.data[i];
    }
    size_t kept = 0;
    for (uint8_t b : bad) kept += !b;
    if (kept == n) return arr;
    std::vector<int64_t> keep;
    keep.reserve(kept);
    for (size_t i = 0; i < n; ++i)
        if (!bad[i]) keep.push_back((int64_t) i);
    return arr[kit::to_numpy(std::move(keep))];
}

}  // namespace

VELKOR_MODULE(preprocess, m) {
    m.doc() = "Numeric encoding of raw feature matrices for the numeric data analyses, and row cleaning.";
    np = kit::keep(kit::import("numpy"));
    pd = kit::keep(kit::import("pandas"));
    NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));

    kit::ClassBuilder b(m, "FeatureEncoder", {},
                        "Encodes a raw feature matrix as standardised numbers: numerical columns as numbers, every other "
                        "column as ordinal codes of its values' texts; missing and unknown values become the column "
                        "mean (0).");
    b.method("__init__", {arg("self"), arg("feature_types", nullptr)}, [](Call& c) -> object {
        nb::setattr(c.self(), "feature_types", c["feature_types"]);
        return nb::none();
    });

    b.method("fit", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle s = c.self();
        object X = as_matrix(c["X"]);
        size_t p = n_columns(X);
        object types = nb::getattr(s, "feature_types");
        if (types.is_none()) {
            // Without types, numeric columns are numerical and the others are codes.
            nb::list inferred;
            for (size_t j = 0; j < p; ++j) {
                std::string kind = nb::cast<std::string>(column_of(X, j).attr("dtype").attr("kind"));
                inferred.append(kind == "b" || kind == "i" || kind == "u" || kind == "f" ? nb::borrow(NUMERICAL) : object(nb::str("categorical")));
            }
            types = inferred;
        }
        if (nb::len(types) != p)
            kit::raise(PyExc_ValueError, "feature_types has " + std::to_string(nb::len(types)) + " entries for " +
                                             std::to_string(p) + " columns.");
        nb::list numeric, categories;
        std::vector<double> centers, scales;
        for (size_t j = 0; j < p; ++j) {
            object col = column_of(X, j);
            bool is_num = nb::borrow(types[j]).equal(NUMERICAL);
            object v;
            if (is_num) {
                v = numbers_of(col);
                categories.append(nb::none());
            } else {
                nb::tuple km = nb::borrow<nb::tuple>(texts_of(col));
                object keys = km[0];
                object known = np.attr("unique")(keys[np.attr("logical_not")(km[1])].attr("astype")("str")).attr("astype")("object");
                categories.append(known);
                v = codes_of(keys, known);
            }
            numeric.append(nb::bool_(is_num));
            auto [c0, s0] = center_scale(v);
            centers.push_back(c0);
            scales.push_back(s0);
        }
        nb::setattr(s, "numeric_", numeric);
        nb::setattr(s, "categories_", categories);
        nb::setattr(s, "center_", np.attr("asarray")(nb::cast(centers)));
        nb::setattr(s, "scale_", np.attr("asarray")(nb::cast(scales)));
        nb::setattr(s, "n_features_in_", nb::int_(p));
        return nb::borrow(s);
    }, "Fit the encoding on `X` (a 2-D array or a data frame); returns the encoder.");

    b.method("transform", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle s = c.self();
        if (!nb::hasattr(s, "numeric_")) kit::raise(PyExc_ValueError, "The encoder is not fitted yet; call fit first.");
        object X = as_matrix(c["X"]);
        size_t p = n_columns(X);
        size_t expected = nb::cast<size_t>(nb::getattr(s, "n_features_in_"));
        if (p != expected)
            kit::raise(PyExc_ValueError, "X has " + std::to_string(p) + " columns; the encoder was fitted on " +
                                             std::to_string(expected) + ".");
        object numeric = nb::getattr(s, "numeric_"), categories = nb::getattr(s, "categories_");
        object center = nb::getattr(s, "center_"), scale = nb::getattr(s, "scale_");
        size_t n = nb::len(X);
        object out = np.attr("empty")(nb::make_tuple(n, p), nb::arg("dtype") = "float64");
        for (size_t j = 0; j < p; ++j) {
            object col = column_of(X, j);
            object v = truthy(numeric[j]) ? numbers_of(col) : codes_of(texts_of(col)[0], categories[j]);
            object z = (v - center[j]) / scale[j];
            z[np.attr("isnan")(z)] = 0.0;
            out[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)] = z;
        }
        return out;
    }, "Encode `X` (same columns as when fitted) as a float64 matrix.");

    b.method("fit_transform", {arg("self"), arg("X")}, [](Call& c) -> object {
        return c.self().attr("fit")(c["X"]).attr("transform")(c["X"]);
    }, "Fit on `X` and return its encoding.");
    object encoder_cls = b.finish();

    kit::def(m, "preprocess_data", {arg("X"), arg("feature_types", nullptr)}, [encoder_cls](Call& c) -> object {
        object encoder = encoder_cls(c["feature_types"]);
        object E = encoder.attr("fit_transform")(c["X"]);
        return nb::make_tuple(E, encoder.attr("transform"));
    }, "Encode a raw feature matrix numerically.\n\nParameters\n----------\nX : array-like of shape (n_samples, "
       "n_features)\n    The raw features (a 2-D array, numbers or objects, or a data frame).\nfeature_types : list, "
       "default=None\n    One type per column; NUMERICAL columns are read as numbers, every other column is coded "
       "by\n    the ascending order of its values' texts. None: numeric columns are numerical.\n\nReturns\n-------\n"
       "E : np.ndarray of shape (n_samples, n_features)\n    The standardised float64 encoding; missing values are 0.\n"
       "transform : callable\n    Encodes further matrices of the same layout the same way.\n");

    // ---- row cleaning of the explorers ------------------------------------
    kit::def(m, "clean_nan_inf", {arg("rows"), arg("clean_features", nullptr)},
             [](Call& c) -> object { return clean_rows(c["rows"], c["clean_features"]); },
             "Remove the rows that hold a missing or infinite value in any of the given columns.\n\n"
             "Parameters\n----------\nrows : np.ndarray of shape (n_samples, n_columns)\n    The rows (numbers or "
             "objects; None, NaN, NaT and NA are missing).\nclean_features : list of int, default=None\n"
             "    Positions of the columns to check; None checks every column.\n\nReturns\n-------\n"
             "np.ndarray\n    The rows without a missing or infinite value in those columns, in their order, with "
             "every\n    column at its position; the array given itself when no row is removed.\n");
}
