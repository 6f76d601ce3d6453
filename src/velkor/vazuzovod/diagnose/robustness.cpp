// RobustnessTest: the model's performance when its inputs are perturbed.
//
// For every noise level the chosen features of the data part are perturbed
// `n_repeats` times and the model predicts every perturbed copy; the metric
// of every copy, their mean and spread, and the per-sample predictions of the
// copies make the result.  Copies are made in the core, several at a time,
// and predicted together; the metric of every copy is computed in the core
// from the one prediction matrix of the level.
#include "../test_class.h"
#include "stress_common.h"
#include <velkor/limits.h>

#include <algorithm>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace cs = velkor::core::stress;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Measure the model's performance when its inputs are perturbed.

At every noise level the features in `perturb_features` are perturbed `n_repeats` times
and the model predicts every perturbed copy of the data part. Numerical features get
noise ("normal": Gaussian noise of standard deviation noise level x the feature's
standard deviation; "quantile": the value moved in the feature's quantile space by a
uniform amount of at most the noise level); categorical features are resampled (with
probability noise level, a row takes the value of a row drawn at random).

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
threshold : float, default=0.1
    The share of samples whose predictions move the most under perturbation (the least
    robust samples); "data_info" compares them with the other samples.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
n_repeats : int, default=10
    The number of perturbed copies of the data part per noise level, from 1 to 10000.
perturb_features : str or tuple, default=None
    The features to perturb: one name or a tuple of names; None (or "All Features")
    perturbs every feature.
perturb_method : str, default="normal"
    How numerical features are perturbed: "normal" or "quantile".
noise_levels : float, int or tuple, default=0.1
    One perturbation level or a tuple of levels.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "diagnose_robustness"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from noise level to a dict with "score" (the predictions of every
        perturbed copy, one column "Pred 0", "Pred 1", ... per copy), "metric_values"
        (the metric of every copy), "mean", "std" and "data_info" (the keyword arguments of
        the dataset's drift test comparing the least robust samples with the others)
    table : data frame of the metric's mean and standard deviation at each noise level
        (noise level 0: the unperturbed data)
    options : box chart of the metric of the copies by noise level (noise level 0: the
        unperturbed data)
)doc";

bool is_number(handle v) {
    // Most numpy scalars, such as int64 and float32, are not subclasses of Python's int or float,
    // so they need the check against `numpy.number`.
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
           nb::isinstance(v, sx::np().attr("number"));
}

// The levels and the objects they are keyed by.
std::vector<std::pair<object, double>> noise_levels_of(handle levels) {
    // Each level is kept twice: the caller's object, which becomes the key in the result, and its
    // double, which is used for computing. An int level 1 therefore stays an int key.
    std::vector<std::pair<object, double>> out;
    auto add = [&](handle v) {
        if (!is_number(v))
            kit::raise(PyExc_ValueError, "noise_levels must be a number or a tuple of numbers; got " + kit::repr_of(v) + ".");
        double d = sx::as_double(v);
        // `isfinite` is needed besides the sign test, because NaN < 0 is false and NaN would
        // otherwise pass.
        if (!std::isfinite(d) || d < 0)
            kit::raise(PyExc_ValueError, "A noise level must be a finite number of at least 0; got " + kit::repr_of(v) + ".");
        // Levels are compared as numbers and the first one wins: (0, 0.0) yields one level keyed
        // by the int 0. The `return` leaves only the lambda, so the remaining levels are still
        // read.
        for (auto& p : out)
            if (p.second == d) return;
        out.emplace_back(nb::borrow(v), d);
    };
    if (PyTuple_Check(levels.ptr()) || PyList_Check(levels.ptr())) {
        for (handle v : levels) add(v);
        if (out.empty()) kit::raise(PyExc_ValueError, "noise_levels holds no level.");
    } else {
        add(levels);
    }
    return out;
}

// Positions (among the active features) of the features to perturb.
std::vector<size_t> perturbed_columns(handle perturb_features, handle names) {
    size_t m = nb::len(names);
    std::vector<size_t> cols;
    auto all = [&] {
        for (size_t j = 0; j < m; ++j) cols.push_back(j);
    };
    auto one = [&](handle name) {
        // Testing membership first gives an error that names the argument, instead of the one
        // `index` would raise.
        if (!st::truthy(names.attr("__contains__")(name)))
            kit::raise(PyExc_ValueError, "perturb_features names " + kit::repr_of(name) +
                                             ", which is not an active feature of the dataset.");
        size_t j = nb::cast<size_t>(names.attr("index")(name));
        // A feature named twice is perturbed once; in the object path a second entry would add a
        // second source column for the same target.
        if (std::find(cols.begin(), cols.end(), j) == cols.end()) cols.push_back(j);
    };
    if (perturb_features.is_none()) {
        all();
    } else if (PyUnicode_Check(perturb_features.ptr())) {
        // "All Features" has this meaning only as the whole argument. Inside a tuple it is looked
        // up like any other name.
        if (nb::cast<std::string>(perturb_features) == "All Features")
            all();
        else
            one(perturb_features);
    } else if (PyTuple_Check(perturb_features.ptr()) || PyList_Check(perturb_features.ptr())) {
        for (handle f : perturb_features) one(f);
    } else {
        kit::raise(PyExc_ValueError, "perturb_features must be None, a feature name or a tuple of names; got " +
                                         kit::repr_of(perturb_features) + ".");
    }
    // Sorting makes the result independent of the order in which the features were named: ("b",
    // "a") and ("a", "b") give the same column layout.
    std::sort(cols.begin(), cols.end());
    return cols;
}

uint64_t seed_of(handle random_state) {
    // Python's `&` on a negative int acts as on two's complement, so the result lies between 0 and
    // 2^63 - 1 for an int of any size and fits the cast below. For example, 7 stays 7 and -1
    // becomes 2^63 - 1.
    object masked = kit::builtin("int")(random_state).attr("__and__")(nb::int_(0x7FFFFFFFFFFFFFFFLL));
    return (uint64_t) nb::cast<long long>(masked);
}

// How every column of a copy is made, before the noise level scales it.
struct Setup {
    bool fast = true;             // the part is numeric: copies are whole float matrices
    object source;                // float64 matrix the core perturbs
    // Entry t is the part's column that source column t came from. It stays empty in the fast
    // path, where both have the same columns.
    std::vector<size_t> target;   // object path: the part's column of every source column
    // `kind`, `spread`, `sorted` and `position` run in parallel, with one entry per source column.
    // Whoever adds a column must append to all four.
    std::vector<cs::Perturb> kind;
    std::vector<double> spread;   // Normal: the column's standard deviation
    // Filled for Quantile columns and empty for the others. The plans point into this and
    // `position`, so the Setup must outlive them and stay unchanged while they are in use.
    std::vector<std::vector<double>> sorted;
    std::vector<std::vector<double>> position;
};

Setup prepare(handle X, handle types, const std::vector<size_t>& cols, bool quantile) {
    Setup s;
    object arr = sx::np().attr("asarray")(X);
    // A numeric part takes the fast path, in which whole matrices go to the model. Any other part
    // goes column by column, so that texts and dates keep their values.
    s.fast = sx::numeric_dtype(arr);
    object numerical = st::constants().attr("NUMERICAL");
    size_t n = nb::cast<size_t>(arr.attr("shape")[0]);
    size_t m = nb::cast<size_t>(arr.attr("shape")[1]);
    object all_rows = kit::builtin("slice")(nb::none());
    nb::list source_cols;
    // Appends one entry to each of the parallel vectors before anything else, so the indices stay
    // aligned even for a column that needs no further figures.
    auto plan_column = [&](handle column, bool is_numerical, bool has_values) {
        cs::Perturb k = cs::Perturb::Resample;
        if (is_numerical && has_values) k = quantile ? cs::Perturb::Quantile : cs::Perturb::Normal;
        s.kind.push_back(k);
        s.spread.push_back(0.0);
        s.sorted.emplace_back();
        s.position.emplace_back();
        // Resampling needs neither a spread nor quantiles, so the values are not read.
        if (k == cs::Perturb::Keep || k == cs::Perturb::Resample) return;
        auto v = kit::column<double>(column);
        if (k == cs::Perturb::Normal) {
            double sd;
            {
                // The view `v` is taken while the interpreter lock is still held; the computation
                // works on plain memory and can run without it.
                kit::nogil release;
                sd = cs::nan_std(v.data, v.size, 1);
            }
            s.spread.back() = sd;
        } else {
            // The core writes the positions through a raw pointer, so the vector must have its
            // full length, one entry per row, before the call.
            s.position.back().resize(v.size);
            kit::nogil release;
            cs::quantile_positions(v.data, v.size, 1, s.sorted.back(), s.position.back().data());
        }
    };
    if (s.fast) {
        // The core reads plain row-major doubles. If the array already has that form, numpy
        // returns it without a copy, so `source` may share memory with `X` and must not be written
        // to.
        s.source = sx::np().attr("ascontiguousarray")(arr, nb::arg("dtype") = "float64");
        for (size_t j = 0; j < m; ++j) {
            bool perturbed = std::find(cols.begin(), cols.end(), j) != cols.end();
            if (!perturbed) {
                // Columns that are not perturbed still belong to the matrix, since the model needs
                // every feature. They are marked Keep, with placeholder entries that keep the
                // vectors aligned.
                s.kind.push_back(cs::Perturb::Keep);
                s.spread.push_back(0.0);
                s.sorted.emplace_back();
                s.position.emplace_back();
                continue;
            }
            object col = s.source[nb::make_tuple(all_rows, j)];
            plan_column(col, object(types[j]).equal(numerical), true);
        }
        return s;
    }
    // Texts or dates among the columns: only the perturbed columns go to the
    // core, numbers as numbers, any other column as its row positions (a
    // resampled row then names the row whose value it takes).
    for (size_t j : cols) {
        object col = arr[nb::make_tuple(all_rows, j)];
        bool is_numerical = object(types[j]).equal(numerical);
        object values;
        if (is_numerical) {
            // A feature declared numerical may hold values that do not convert to numbers. It is
            // then resampled like a categorical one instead of ending the test.
            try {
                values = col.attr("astype")("float64");
            } catch (nb::python_error&) {
                is_numerical = false;
            }
        }
        // The core sees row numbers in place of values: with four rows, 0, 1, 2, 3. If a copy
        // comes back as 2, 1, 2, 3, row 0 takes the value of row 2.
        if (!is_numerical) values = sx::np().attr("arange")(n, nb::arg("dtype") = "float64");
        s.target.push_back(j);
        source_cols.append(values);
        plan_column(values, is_numerical, true);
    }
    // `column_stack` fails on an empty list, so with nothing to perturb the source is a matrix of
    // n rows and no columns.
    if (cols.empty())
        s.source = sx::np().attr("empty")(nb::make_tuple(n, 0), nb::arg("dtype") = "float64");
    else
        s.source = sx::np().attr("ascontiguousarray")(sx::np().attr("column_stack")(source_cols), nb::arg("dtype") = "float64");
    return s;
}

std::vector<cs::ColumnPlan> plans_at(const Setup& s, double level) {
    // Built anew for each level from the unchanged Setup; switching a kind to Keep below affects
    // this level alone.
    std::vector<cs::ColumnPlan> plans(s.kind.size());
    for (size_t j = 0; j < s.kind.size(); ++j) {
        cs::ColumnPlan& p = plans[j];
        p.kind = s.kind[j];
        switch (p.kind) {
            case cs::Perturb::Normal:
                // The noise follows the feature's own scale: level 0.1 and a standard deviation of
                // 2.0 give 0.2.
                p.scale = level * s.spread[j];
                // Written as a negation so that NaN is caught as well as 0: a constant column, or
                // one without a usable deviation, is left as it is.
                if (!(p.scale > 0)) p.kind = cs::Perturb::Keep;
                break;
            case cs::Perturb::Quantile:
                p.scale = level;
                // Borrowed pointers into the Setup, not copies.
                p.sorted = s.sorted[j].data();
                p.n_sorted = s.sorted[j].size();
                p.position = s.position[j].data();
                if (!(level > 0)) p.kind = cs::Perturb::Keep;
                break;
            case cs::Perturb::Resample:
                // The level serves as a probability here, so it is capped: level 1.5 resamples as
                // 1.0 does, while numerical noise goes on growing.
                p.scale = std::min(level, 1.0);
                if (!(p.scale > 0)) p.kind = cs::Perturb::Keep;
                break;
            default:
                break;
        }
    }
    return plans;
}

using WritableMatrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FortranMatrix = nb::ndarray<double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;

// Predictions of the `repeats` copies of one level, one column per copy
// (n by repeats, column-major).
object perturbed_predictions(const Setup& s, handle X, size_t n, double level, size_t level_index, size_t repeats,
                             uint64_t seed, handle predict) {
    std::vector<cs::ColumnPlan> plans = plans_at(s, level);
    auto src = kit::matrix<double>(s.source);
    const size_t m = src.cols;
    // Column-major order puts the n predictions of one copy next to each other, so each can be
    // filled with one block copy.
    object P = sx::np().attr("empty")(nb::make_tuple(n, repeats), nb::arg("dtype") = "float64", nb::arg("order") = "F");
    // The false forbids conversion. A converted array would be a separate copy, and the
    // predictions written through `pdata` would not reach `P`.
    FortranMatrix Pv = nb::cast<FortranMatrix>(P, false);
    double* pdata = Pv.data();
    // Copies made (and predicted) together, up to about 8 million values.
    const size_t per_copy = std::max<size_t>(1, n * std::max<size_t>(m, 1));
    // With 100,000 rows and 20 features a copy has 2 million values, so 4 fit in a batch and 10
    // repeats run as 4, 4 and 2. One copy is the minimum however large the part. The object path
    // rebuilds each copy separately and takes one at a time.
    const size_t batch = s.fast ? std::max<size_t>(1, std::min(repeats, (size_t) 8000000 / per_copy)) : 1;
    // One buffer serves all batches and is overwritten each time, so the predictions of a batch
    // must be stored before the next begins.
    object buffer = sx::np().attr("empty")(nb::make_tuple(batch * n, m), nb::arg("dtype") = "float64");
    WritableMatrix bv = nb::cast<WritableMatrix>(buffer, false);
    double* bdata = bv.data();
    object original = s.fast ? object() : object(sx::np().attr("asarray")(X));
    object all_rows = kit::builtin("slice")(nb::none());
    for (size_t r0 = 0; r0 < repeats; r0 += batch) {
        const size_t k = std::min(batch, repeats - r0);
        {
            kit::nogil release;
            // The copies are numbered across levels: with 10 repeats, the batch at level index 1
            // that starts at `r0` = 4 begins at number 14. The batch start is part of the number,
            // so levels and batches do not begin at the same one.
            cs::perturb_copies(src.data, n, m, plans.data(), seed, level_index * repeats + r0, k, bdata);
        }
        object pred;
        if (s.fast) {
            // The last batch may be smaller than the buffer. The slice keeps rows left from the
            // batch before out of the prediction.
            object rows = buffer[kit::builtin("slice")(nb::none(), k * n)];
            pred = sx::float_array(predict(rows));
        } else {
            // A fresh copy for every repeat, so no change carries over from the last one and the
            // untouched columns keep their original values.
            object copy = original.attr("copy")();
            for (size_t t = 0; t < s.target.size(); ++t) {
                object col = buffer[nb::make_tuple(all_rows, t)];
                object where = nb::make_tuple(all_rows, s.target[t]);
                // The test uses the Setup's kind, not the plan's. At level 0 the plan says Keep,
                // but the column still holds row numbers that must be turned into values.
                if (s.kind[t] == cs::Perturb::Resample) {
                    // The core returns doubles, and numpy accepts only integers as row indices.
                    object rows = col.attr("astype")("int64");
                    copy[where] = original[nb::make_tuple(rows, s.target[t])];
                } else {
                    copy[where] = col;
                }
            }
            pred = sx::float_array(predict(copy));
        }
        // The block copy below reads k * n values through a raw pointer, so a shorter prediction
        // has to be refused first.
        if ((size_t) nb::len(pred) != k * n)
            kit::raise(PyExc_ValueError, "The model gave " + std::to_string(nb::len(pred)) + " predictions for " +
                                             std::to_string(k * n) + " rows.");
        auto pv = kit::column<double>(pred);
        {
            kit::nogil release;
            // The model predicts the batch as k stacked blocks of n rows. Block c belongs to copy
            // `r0` + c and fills that column of `P`.
            for (size_t c = 0; c < k; ++c)
                std::copy(pv.data + c * n, pv.data + (c + 1) * n, pdata + (r0 + c) * n);
        }
    }
    return P;
}

}  // namespace

VELKOR_MODULE(robustness, m) {
    m.attr("np") = kit::import("numpy");
    m.attr("pd") = kit::import("pandas");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    handle module = m;

    kit::ClassBuilder b(m, "RobustnessTest", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    test_class::test_init(b, "diagnose_robustness");
    b.method(
        "run",
        {arg("self"), arg("dataset", "test").type("str"), arg("threshold", 0.1).type("float"),
         arg("metric", nullptr).type("str"), arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"), arg("perturb_method", "normal").type("str"),
         arg("noise_levels", 0.1).type("Union[float, int, Tuple]"), arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            double threshold = sx::share(c["threshold"], "threshold", false, false);
            velkor::limits::count(c["n_repeats"], "n_repeats", velkor::limits::kMaxRepeats);
            std::string method = nb::cast<std::string>(c["perturb_method"]);
            if (method != "normal" && method != "quantile")
                kit::raise(PyExc_ValueError, "perturb_method should be 'normal' or 'quantile'; got " +
                                                 kit::repr_of(c["perturb_method"]) + ".");
            // Like the other argument checks above, this comes before the first prediction, so a
            // wrong level fails without the cost of running the model.
            auto levels = noise_levels_of(c["noise_levels"]);
            object metric = st::default_metric(self, c["metric"]);
            handle part = c["dataset"];
            std::vector<object> xyw = sx::unpack(kit::X_y_view(dataset, part), 3);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            st::require_target(y);
            const size_t n = nb::len(y);
            if (n == 0) kit::raise(PyExc_ValueError, "The data part " + kit::repr_of(part) + " has no rows.");
            std::vector<size_t> cols = perturbed_columns(c["perturb_features"], dataset.attr("feature_names"));
            std::vector<object> funcs = sx::unpack(module.attr("get_scorer_funcs")(model, metric), 3);
            object sign = funcs[0], scorer = funcs[1], predict = funcs[2];
            const size_t repeats = nb::cast<size_t>(c["n_repeats"]);
            const uint64_t seed = seed_of(c["random_state"]);

            // The unperturbed prediction serves twice: it gives the reference score, and each
            // row's change is measured against it.
            object base = sx::float_array(predict(X));
            if ((size_t) nb::len(base) != n)
                kit::raise(PyExc_ValueError, "The model gave " + std::to_string(nb::len(base)) + " predictions for " +
                                                 std::to_string(n) + " rows.");
            auto bv = kit::column<double>(base);
            // `score_columns` works on a matrix with one column per copy, so the single prediction
            // is reshaped to n by 1 and the first score taken.
            double base_score = sx::score_columns(metric, scorer, y, w, base.attr("reshape")(-1, 1), bv.data, n, 1)[0];

            // Done once, ahead of the levels: deviations and quantile positions depend on the data
            // alone, and each level only scales them.
            Setup setup = prepare(X, dataset.attr("feature_types"), cols, method == "quantile");
            nb::dict value;
            nb::list level_col, mean_col, std_col, box_x, box_y;
            bool has_zero = false;
            for (auto& lv : levels) has_zero = has_zero || lv.second == 0.0;
            // Without a level 0 from the caller, the reference score stands in for it, with spread
            // 0 and a single point in the box chart. `value` gets no entry for it. If the caller
            // asks for level 0, the loop supplies the row instead.
            if (!has_zero) {
                level_col.append(0.0);
                mean_col.append(base_score);
                std_col.append(0.0);
                box_x.append(0.0);
                box_y.append(base_score);
            }
            for (size_t l = 0; l < levels.size(); ++l) {
                double level = levels[l].second;
                // The level's index goes along with its value, because the numbering of the copies
                // is built on it.
                object P = perturbed_predictions(setup, X, n, level, l, repeats, seed, predict);
                FortranMatrix Pv = nb::cast<FortranMatrix>(P, false);
                std::vector<double> scores = sx::score_columns(metric, scorer, y, w, P, Pv.data(), n, repeats);
                double mean = 0, var = 0;
                for (double s : scores) mean += s;
                mean /= (double) repeats;
                for (double s : scores) var += (s - mean) * (s - mean);
                // The divisor is the number of copies, not one less, so a single repeat gives 0
                // rather than a division by zero. Scores 0.8 and 0.9 give mean 0.85 and deviation
                // 0.05.
                double sd = std::sqrt(var / (double) repeats);
                std::vector<double> change(n);
                {
                    kit::nogil release;
                    // Reduces the copies to one figure per row, its change against the unperturbed
                    // prediction, which ranks the rows below.
                    cs::mean_abs_change(Pv.data(), n, repeats, bv.data, change.data());
                }
                // `change` is moved into the numpy array and must not be read afterwards.
                object order = sx::descending_order(kit::to_numpy(std::move(change)));
                auto [worst, rest] = sx::split_order(order, sx::share_count(threshold, n));
                nb::dict columns;
                object all_rows = kit::builtin("slice")(nb::none());
                // Slicing a column gives a view on `P`, so the returned columns share its memory
                // and keep it alive after this pass of the loop.
                for (size_t j = 0; j < repeats; ++j)
                    columns[nb::str(("Pred " + std::to_string(j)).c_str())] = P[nb::make_tuple(all_rows, j)];
                nb::list metric_values;
                for (double s : scores) {
                    metric_values.append(s);
                    // The level is repeated for every score, as the box chart takes pairs of
                    // equal-length lists: 10 repeats add 10 points.
                    box_x.append(level);
                    box_y.append(s);
                }
                nb::dict entry;
                entry["score"] = columns;
                entry["metric_values"] = metric_values;
                entry["mean"] = mean;
                entry["std"] = sd;
                entry["data_info"] = sx::data_info(part, part, worst, rest, "Worst Samples", "Remaining");
                // Keyed by the caller's own object, while the table and the chart use the double.
                value[levels[l].first] = entry;
                level_col.append(level);
                mean_col.append(mean);
                std_col.append(sd);
            }
            nb::dict table_columns;
            table_columns["Noise Level"] = level_col;
            table_columns[metric] = mean_col;
            table_columns["Std"] = std_col;
            // Levels may come in any order, and the table is sorted by noise. `value` and the
            // chart's lists keep the order in which they were filled.
            object table = module.attr("pd").attr("DataFrame")(table_columns)
                               .attr("sort_values")("Noise Level", nb::arg("kind") = "stable")
                               .attr("reset_index")(nb::arg("drop") = true);

            object chart = sx::mc().attr("boxplot")(nb::arg("x") = box_x, nb::arg("y") = box_y);
            chart.attr("add_hline")(base_score, nb::arg("line_type") = "dashed", nb::arg("color") = "grey",
                                    nb::arg("label") = "Unperturbed");
            chart.attr("set_grid")(nb::arg("right") = "18%");
            chart.attr("set_xaxis")(nb::arg("axis_name") = "Noise Level");
            chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
            chart.attr("set_title")("Robustness: " + kit::str_of(metric) + " under perturbation");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            (void) sign;
            return st::test_result(self, dataset, model, inputs, value, table, chart.attr("render")());
        },
        kDoc);
    b.finish();
}
