// What the model stress tests (robustness, reliability, resilience) share:
// argument checks, metric scores of whole prediction columns, numeric forms of
// a data part, the sample sets they hand to the drift test, and the conformal
// prediction intervals of the reliability tests.
#pragma once

#include <velkor/array.h>
#include <velkor/data_view.h>
#include <velkor/core/segments.h>
#include <velkor/core/stress.h>

#include "slice_common.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

// The documentation of the resilience test's parameters, which its comparison takes too.
#define VELKOR_RESILIENCE_PARAMS_DOC                                                          \
    "dataset : str, default=\"test\"\n"                                                       \
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n" \
    "method : str, default=\"worst-sample\"\n"                                                \
    "    \"worst-sample\", \"worst-cluster\", \"outer-sample\" or \"hard-sample\".\n"         \
    "metric : str, default=None\n"                                                            \
    "    The performance metric; None means the default of the task type, \"MSE\" for\n"      \
    "    regression and \"AUC\" for classification.\n"                                        \
    "alphas : tuple, default=None\n"                                                          \
    "    The shares of worst rows evaluated, each in (0, 1]; None uses 0.1, 0.2, ... 0.9.\n"  \
    "n_clusters : int, default=10\n"                                                          \
    "    The number of clusters of the \"worst-cluster\" method.\n"                           \
    "random_state : int, default=0\n"                                                         \
    "    The seed of the clustering and of the folds.\n"

// The documentation of the segment robustness test's perturbation, which its comparison takes too.
#define VELKOR_SEGMENT_PERTURB_DOC                                                              \
    "n_repeats : int, default=10\n"                                                             \
    "    The number of perturbed copies of the data part, from 1 to 10000.\n"                   \
    "perturb_features : str or tuple, default=None\n"                                           \
    "    The features to perturb: one name or a tuple of names; None perturbs every feature.\n" \
    "perturb_method : str, default=\"normal\"\n"                                                \
    "    How numerical features are perturbed: \"normal\" (Gaussian noise scaled by the\n"      \
    "    feature's standard deviation) or \"quantile\" (uniform noise in quantile space).\n"    \
    "    Categorical features are resampled.\n"                                                 \
    "noise_levels : float or int, default=0.1\n"                                                \
    "    The perturbation level (one level).\n"                                                 \
    "random_state : int, default=0\n"                                                           \
    "    The seed of the perturbation.\n"

// The documentation of where the prediction intervals are evaluated.
#define VELKOR_INTERVAL_PARTS_DOC                                                                \
    "test_dataset : str, default=\"test\"\n"                                                     \
    "    The data part on which the intervals are evaluated.\n"                                  \
    "test_size : float, default=0.5\n"                                                           \
    "    The share of `train_dataset` that calibrates the intervals; when both data parts are\n" \
    "    the same, the other rows are evaluated.\n"

// The documentation of the prediction intervals' level and scale model.
#define VELKOR_INTERVAL_MODEL_DOC                                                        \
    "alpha : float, default=0.1\n"                                                       \
    "    The miscoverage level of the prediction intervals (0.1 gives 90% intervals).\n" \
    "max_depth : int, default=5\n"                                                       \
    "    The depth of the tree that scales the regression intervals.\n"

namespace velkor::stress_tests {

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace st = velkor::slice_tests;
namespace seg = velkor::core::segments;
namespace cs = velkor::core::stress;
using nb::handle;
using nb::object;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline handle np() {
    static handle m = kit::keep(kit::import("numpy"));
    return m;
}

inline handle pd() {
    static handle m = kit::keep(kit::import("pandas"));
    return m;
}

inline handle mc() {
    static handle m = kit::keep(kit::import("plotvane"));
    return m;
}

inline double as_double(handle v) { return nb::cast<double>(kit::builtin("float")(v)); }

// A number given as a share must lie in [lo, hi] (open ends when strict).
inline double share(handle value, const char* name, bool strict_low, bool strict_high) {
    double v = as_double(value);
    bool ok = std::isfinite(v) && (strict_low ? v > 0.0 : v >= 0.0) && (strict_high ? v < 1.0 : v <= 1.0);
    if (!ok)
        kit::raise(PyExc_ValueError, std::string(name) + " must lie in " + (strict_low ? "(0" : "[0") + ", 1" +
                                         (strict_high ? ")" : "]") + "; got " + kit::repr_of(value) + ".");
    return v;
}

inline void check_positive(handle value, const char* name) {
    if (kit::to_integer(value, name) < 1)  // ValueError for integers beyond 64 bits
        kit::raise(PyExc_ValueError, std::string(name) + " must be at least 1; got " + kit::repr_of(value) + ".");
}

// Host-style unpacking of an n-tuple result.
inline std::vector<object> unpack(handle value, size_t n) {
    std::vector<object> out;
    for (handle v : value) {
        if (out.size() == n) kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(nb::borrow(v));
    }
    if (out.size() < n)
        kit::raise(PyExc_ValueError, "need more than " + std::to_string(out.size()) + " value" +
                                         (out.size() == 1 ? "" : "s") + " to unpack");
    return out;
}

inline object float_array(handle v) { return np().attr("asarray")(v, nb::arg("dtype") = "float64").attr("reshape")(-1); }

inline object int_list(handle positions) { return np().attr("asarray")(positions, nb::arg("dtype") = "int64").attr("tolist")(); }

// ---------------------------------------------------------------------------
// Metrics
// ---------------------------------------------------------------------------

// The core's code of a metric name of the package's vocabulary.
inline bool metric_code(handle name, seg::Metric& out) {
    static const char* names[] = {"MSE", "MAE", "R2", "ACC", "F1", "LogLoss", "Brier", "AUC"};
    static const seg::Metric codes[] = {seg::Metric::MSE, seg::Metric::MAE,     seg::Metric::R2,
                                        seg::Metric::ACC, seg::Metric::F1,      seg::Metric::LogLoss,
                                        seg::Metric::Brier, seg::Metric::AUC};
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string n = nb::cast<std::string>(name);
    for (size_t i = 0; i < 8; ++i)
        if (n == names[i]) {
            out = codes[i];
            return true;
        }
    return false;
}

// The metric of every column of P (n rows by r columns, column-major float64)
// against y: computed in the core where it has the metric's closed form,
// otherwise by the scorer.
inline std::vector<double> score_columns(handle metric, handle scorer, handle y, handle w, handle P_obj, const double* P,
                                         size_t n, size_t r) {
    std::vector<double> out(r, kNaN);
    std::vector<uint8_t> status(r, seg::kDeferred);
    seg::Metric code;
    if (metric_code(metric, code) && n > 0) {
        auto yy = kit::column<double>(y);
        kit::Column<double> ww;
        bool weighted = !w.is_none();
        if (weighted) ww = kit::column<double>(w);
        if (yy.size == n && (!weighted || ww.size == n)) {
            kit::nogil release;
            std::vector<int64_t> order(n);
            for (size_t i = 0; i < n; ++i) order[i] = (int64_t) i;
            int64_t offsets[2] = {0, (int64_t) n};
            for (size_t j = 0; j < r; ++j)
                seg::score_groups(code, yy.data, P + j * n, weighted ? ww.data : nullptr, order.data(), offsets, 1,
                                  &out[j], &status[j]);
        }
    }
    for (size_t j = 0; j < r; ++j) {
        if (status[j] == seg::kScored) continue;
        object col = P_obj[nb::make_tuple(kit::builtin("slice")(nb::none()), j)];
        out[j] = as_double(scorer(y, col, nb::arg("sample_weight") = w));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

inline bool numeric_dtype(handle arr) {
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// A new float64 matrix of the feature matrices X1 (and X2), rows stacked: numbers
// as they are, any other column (texts, dates) by the codes of its values
// (missing values NaN), the codes shared by both matrices.
inline object numeric_rows(handle X1, handle X2 = handle()) {
    object a = np().attr("asarray")(X1);
    bool both = X2.is_valid() && !X2.is_none();
    object stacked = a;
    if (both) {
        nb::list parts;
        parts.append(a);
        parts.append(np().attr("asarray")(X2));
        stacked = np().attr("concatenate")(parts, nb::arg("axis") = 0);
    }
    if (numeric_dtype(stacked)) return np().attr("array")(stacked, nb::arg("dtype") = "float64", nb::arg("order") = "C");
    size_t cols = nb::cast<size_t>(stacked.attr("shape")[1]);
    nb::list columns;
    object all_rows = kit::builtin("slice")(nb::none());
    for (size_t j = 0; j < cols; ++j) {
        object col = stacked[nb::make_tuple(all_rows, j)];
        object converted;
        try {
            converted = col.attr("astype")("float64");
        } catch (nb::python_error&) {
            object codes = pd().attr("factorize")(col)[0].attr("astype")("float64");
            codes[codes.attr("__lt__")(0)] = nb::float_(kNaN);
            converted = codes;
        }
        columns.append(converted);
    }
    return np().attr("ascontiguousarray")(np().attr("column_stack")(columns), nb::arg("dtype") = "float64");
}

// ---------------------------------------------------------------------------
// Sample sets for the drift test
// ---------------------------------------------------------------------------

// The keyword arguments of the dataset's two-sample drift test comparing the
// rows `first` of part1 with the rows `second` of part2 (positions in each).
inline nb::dict data_info(handle part1, handle part2, handle first, handle second, const char* name1,
                          const char* name2) {
    nb::dict d;
    d["dataset1"] = part1;
    d["dataset2"] = part2;
    d["sample_idx1"] = int_list(first);
    d["sample_idx2"] = int_list(second);
    d["name1"] = name1;
    d["name2"] = name2;
    return d;
}

// The count of rows a share of n stands for (half up), within [0, n].
inline size_t share_count(double fraction, size_t n) {
    double k = std::floor(fraction * (double) n + 0.5);
    if (k < 0) k = 0;
    if (k > (double) n) k = (double) n;
    return (size_t) k;
}

// Positions (into `rows`, or 0..n-1) ordered from the largest key to the
// smallest, ties by position; `tie` (optional) orders equal keys, largest first.
inline object descending_order(handle key, handle tie = handle()) {
    object k = float_array(key);
    object neg = k.attr("__neg__")();
    if (tie.is_valid() && !tie.is_none()) {
        nb::list keys;
        keys.append(float_array(tie).attr("__neg__")());
        keys.append(neg);
        return np().attr("lexsort")(keys);
    }
    return np().attr("argsort")(neg, nb::arg("kind") = "stable");
}

// The `count` first positions of an order and the others, each ascending,
// as row positions of `rows` (an int array) when given.
inline std::pair<object, object> split_order(handle order, size_t count, handle rows = handle()) {
    object first = np().attr("sort")(order[kit::builtin("slice")(nb::none(), count)]);
    object rest = np().attr("sort")(order[kit::builtin("slice")(count, nb::none())]);
    if (rows.is_valid() && !rows.is_none()) {
        first = rows[first];
        rest = rows[rest];
    }
    return {first, rest};
}

// ---------------------------------------------------------------------------
// Conformal prediction intervals
// ---------------------------------------------------------------------------

// Split-conformal intervals.  Regression: |residual| scaled by a tree
// fitted to the absolute residuals of some calibration rows, the quantile of
// the scaled residuals taken on the others; classification: prediction sets
// from the class-1 probability.
struct Intervals {
    bool regression = true;
    object eval_rows;  // positions in the part `test`
    object prediction;  // regression: predict; classification: class-1 probability
    object width, covered;
    object lower, upper;  // regression only (None otherwise)
    object sigma;         // regression only: the scale of every evaluated row
    double q = kNaN, coverage = kNaN, avg_width = kNaN;
};

// The calibration rows X, y and how the intervals are calibrated on them.
struct Calibration {
    object X, y;
    object fit, quant;  // regression: the rows (positions in X) that fit the scale tree and that give the quantile
    object tree;        // regression: the unfitted scale tree
    // The residual clusters' calibration in place of the reliability tests':
    // the quantile is numpy's "higher" quantile at level
    // min(1, ceil((n + 1) (1 - alpha)) / n) (one rank above the conformal
    // one), a classification score is |y - p| (not 1 - p of the true class),
    // and the scale is floored at 1e-6 of the mean absolute residual of every
    // calibration row (at least 1e-12), not at 1% of that of the rows `fit`.
    bool cluster_rule = false;
};

inline object rows_of(handle X, handle rows) { return np().attr("asarray")(X)[rows]; }

// A model's output must hold one value per row.
inline object per_row(handle values, size_t n) {
    object v = float_array(values);
    if ((size_t) nb::len(v) != n)
        kit::raise(PyExc_ValueError, "The model gave " + std::to_string(nb::len(v)) + " values for " +
                                         std::to_string(n) + " rows.");
    return v;
}

// The intervals of the rows X_eval, y_eval at miscoverage `alpha_obj`,
// calibrated on `cal`.
inline Intervals calibrated_intervals(handle model, bool regression, const Calibration& cal, handle X_eval,
                                      handle y_eval, handle alpha_obj) {
    Intervals out;
    out.regression = regression;
    object y_obs = float_array(y_eval), y_cal = float_array(cal.y);
    const double alpha = as_double(alpha_obj);
    const size_t n_cal = nb::len(y_cal), n_eval = nb::len(y_obs);

    std::vector<double> width(n_eval), covered(n_eval);
    auto too_few = [&](size_t have) {
        size_t need = (size_t) std::ceil((1.0 - alpha) / alpha);
        kit::raise(PyExc_ValueError, "Too few calibration rows (" + std::to_string(have) + ") for alpha " +
                                         kit::repr_of(alpha_obj) + ": at least " + std::to_string(need) +
                                         " are needed; raise test_size or alpha.");
    };
    auto quantile = [&](handle scores) {
        if (cal.cluster_rule) {
            const size_t n = nb::len(scores);
            double level = std::min(1.0, std::ceil((double) (n + 1) * (1.0 - alpha)) / (double) n);
            return as_double(np().attr("quantile")(scores, level, nb::arg("method") = "higher"));
        }
        auto s = kit::column<double>(float_array(scores));
        double q;
        {
            kit::nogil release;
            q = cs::conformal_quantile(s.data, s.size, alpha);
        }
        if (std::isinf(q)) too_few(s.size);
        return q;
    };
    if (regression) {
        object pred_cal = per_row(model.attr("predict")(cal.X), n_cal);
        out.prediction = per_row(model.attr("predict")(X_eval), n_eval);
        object resid = np().attr("abs")(y_cal.attr("__sub__")(pred_cal));
        object fit_resid = resid[cal.fit], quant_resid = resid[cal.quant];
        if (nb::len(fit_resid) == 0) too_few(nb::len(quant_resid));
        object num = numeric_rows(cal.X, X_eval);
        object num_cal = num[kit::builtin("slice")(nb::none(), n_cal)];
        object num_eval = num[kit::builtin("slice")(n_cal, nb::none())];
        double floor;
        if (cal.cluster_rule) {
            floor = std::max(as_double(np().attr("mean")(resid)) * 1e-6, 1e-12);
        } else {
            double mean_abs = as_double(fit_resid.attr("mean")());
            floor = mean_abs > 0 ? 0.01 * mean_abs : 1.0;
        }
        cal.tree.attr("fit")(num_cal[cal.fit], fit_resid);
        object sigma_q = np().attr("maximum")(cal.tree.attr("predict")(num_cal[cal.quant]), floor);
        out.sigma = per_row(np().attr("maximum")(cal.tree.attr("predict")(num_eval), floor), n_eval);
        out.q = quantile(quant_resid.attr("__truediv__")(sigma_q));
        std::vector<double> lower(n_eval), upper(n_eval);
        auto y = kit::column<double>(y_obs), p = kit::column<double>(out.prediction),
             s = kit::column<double>(out.sigma);
        {
            kit::nogil release;
            cs::regression_intervals(y.data, p.data, s.data, n_eval, out.q, lower.data(), upper.data(), width.data(),
                                     covered.data());
        }
        out.lower = kit::to_numpy(std::move(lower));
        out.upper = kit::to_numpy(std::move(upper));
    } else {
        auto proba = [&](handle X, size_t n) {
            return per_row(model.attr("predict_proba")(X)[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)], n);
        };
        object p_cal = proba(cal.X, n_cal);
        out.prediction = proba(X_eval, n_eval);
        if (cal.cluster_rule) {
            out.q = quantile(np().attr("abs")(y_cal.attr("__sub__")(p_cal)));
        } else {
            // Score: one minus the probability of the true class.
            object is_one = y_cal.attr("__eq__")(1.0);
            object p_true = np().attr("where")(is_one, p_cal, np().attr("subtract")(1.0, p_cal));
            out.q = quantile(np().attr("subtract")(1.0, p_true));
        }
        auto y = kit::column<double>(y_obs), p = kit::column<double>(out.prediction);
        {
            kit::nogil release;
            cs::classification_sets(y.data, p.data, n_eval, out.q, width.data(), covered.data());
        }
        out.lower = nb::none();
        out.upper = nb::none();
    }
    double sw = 0, sc = 0;
    for (size_t i = 0; i < n_eval; ++i) {
        sw += width[i];
        sc += covered[i];
    }
    out.avg_width = sw / (double) n_eval;
    out.coverage = sc / (double) n_eval;
    out.width = kit::to_numpy(std::move(width));
    out.covered = kit::to_numpy(std::move(covered));
    return out;
}

// The intervals of the reliability tests: calibrated on a `test_size` share
// of the part `train`, evaluated on the part `test` (the other rows of the
// part when both are the same); the scale tree of depth `max_depth` fitted on
// a random half of the calibration rows, the quantile taken on the other.
inline Intervals conformal_intervals(handle dataset, handle model, handle train, handle test, handle test_size_obj,
                                     handle alpha_obj, handle max_depth, handle random_state) {
    double test_size = share(test_size_obj, "test_size", true, true);
    share(alpha_obj, "alpha", true, true);
    check_positive(max_depth, "max_depth");
    bool regression;
    object task = dataset.attr("task_type");
    if (task.equal(st::constants().attr("REGRESSION")))
        regression = true;
    else if (task.equal(st::constants().attr("CLASSIFICATION")))
        regression = false;
    else
        kit::raise(PyExc_ValueError, "The dataset's task type " + kit::repr_of(task) +
                                         " is neither regression nor classification.");

    std::vector<object> tr = unpack(kit::X_y_view(dataset, train), 3);
    st::require_target(tr[1]);
    size_t n_tr = nb::len(tr[1]);
    object rng = np().attr("random").attr("default_rng")(random_state);
    object perm = rng.attr("permutation")(n_tr);
    size_t n_cal = (size_t) std::llround(test_size * (double) n_tr);
    object cal_rows = np().attr("sort")(perm[kit::builtin("slice")(nb::none(), n_cal)]);
    object eval_rows, X_te, y_te;
    if (train.equal(test)) {
        eval_rows = np().attr("sort")(perm[kit::builtin("slice")(n_cal, nb::none())]);
        X_te = tr[0];
        y_te = tr[1];
    } else {
        std::vector<object> te = unpack(kit::X_y_view(dataset, test), 3);
        st::require_target(te[1]);
        X_te = te[0];
        y_te = te[1];
        eval_rows = np().attr("arange")(nb::len(te[1]));
    }
    if (nb::len(eval_rows) == 0)
        kit::raise(PyExc_ValueError, "No rows are left to evaluate the prediction intervals on.");
    Calibration cal{rows_of(tr[0], cal_rows), rows_of(tr[1], cal_rows)};
    if (regression) {
        // One half of the calibration rows fits the local scale, the other
        // gives the quantile.
        size_t half = n_cal / 2;
        object order = rng.attr("permutation")(n_cal);
        cal.fit = order[kit::builtin("slice")(nb::none(), half)];
        cal.quant = order[kit::builtin("slice")(half, nb::none())];
        long leaf = std::max<long>(5, (long) (half / 100));
        cal.tree = kit::import_attr("sklearn.tree", "DecisionTreeRegressor")(
            nb::arg("max_depth") = max_depth, nb::arg("min_samples_leaf") = leaf, nb::arg("random_state") = 0);
    }
    Intervals out = calibrated_intervals(model, regression, cal, rows_of(X_te, eval_rows), rows_of(y_te, eval_rows),
                                         alpha_obj);
    out.eval_rows = eval_rows;
    return out;
}

// The evaluation rows ordered from the widest interval to the narrowest; for
// prediction sets, equal sizes by how close the probability is to 1/2.
inline object widest_first(const Intervals& iv) {
    if (iv.regression) return descending_order(iv.width);
    object p = iv.prediction;
    object closeness = np().attr("minimum")(p, np().attr("subtract")(1.0, p));
    return descending_order(iv.width, closeness);
}

}  // namespace velkor::stress_tests
