// Accumulated local effects (ALE) of one feature or a pair of numerical
// features, for any prediction function.
//
// One numerical feature: the grid is the distinct quantiles of the feature at
// `grid_size` + 1 evenly spaced levels; every row is scored at both ends of
// the interval it falls in, the mean difference per interval is the local
// effect, the local effects are accumulated from the first grid point and
// centred so that their row-weighted mean is 0.  A categorical feature steps
// through its categories in sorted order (each step scored on the rows of
// both categories).  A pair gives the pure second-order effect on the grid of
// both features.  The perturbed rows are built in the core and scored in
// large batches.
#include "batches.h"

#include <velkor/core/parallel.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

bool is_categorical_type(handle feature_type, bool convertible) {
    if (!convertible) return true;
    if (PyUnicode_Check(feature_type.ptr())) {
        std::string t = nb::cast<std::string>(feature_type);
        return t == "categorical" || t == "discrete";
    }
    return false;
}

// The position of a column among the table's columns (any label type).
size_t column_position(handle columns, handle name) {
    long i = 0;
    for (handle c : columns) {
        if (c.equal(name)) return (size_t) i;
        ++i;
    }
    kit::raise(PyExc_ValueError, "Feature " + kit::repr_of(name) + " is not a column of X.");
}

object ci_name(const char* side, double level) {
    object pct = nb::float_(level * 100.0);
    return nb::str("{}CI_{:g}%").format(side, pct);
}

}  // namespace

VELKOR_MODULE(PyALE, m) {
    object pandas = ex::pd();
    object numpy = ex::np();

    kit::def(
        m, "ale",
        {arg("X"), arg("predict_func"), arg("feature"), arg("feature_type", "auto"), arg("grid_size", 20),
         arg("include_CI", false), arg("C", 0.95), arg("encode_fun", nullptr), arg("predictors", nullptr),
         arg("plot", false)},
        [pandas, numpy](Call& c) -> object {
            object X = nb::borrow(c["X"]);
            bool frame = nb::isinstance(X, pandas.attr("DataFrame"));
            ex::Table t = ex::Table::of(X);
            object columns;
            if (frame) {
                columns = ex::as_list(X.attr("columns"));
            } else if (!c["predictors"].is_none()) {
                columns = ex::as_list(c["predictors"]);
                if (nb::len(columns) != t.cols)
                    kit::raise(PyExc_ValueError, "predictors must name every column of X.");
            } else {
                columns = ex::as_list(kit::builtin("range")(t.cols));
            }
            object predictors = c["predictors"].is_none() ? columns : ex::as_list(c["predictors"]);
            bool subset = frame && !predictors.equal(columns);

            nb::list features;
            if (PyUnicode_Check(c["feature"].ptr())) features.append(c["feature"]);
            else features = ex::as_list(c["feature"]);
            if (nb::len(features) < 1 || nb::len(features) > 2)
                kit::raise(PyExc_ValueError, "feature must name one feature or a pair of features.");
            long long grid_size = ex::grid_size(c["grid_size"], "grid_size", nb::len(features) == 2, false);

            object predict = nb::borrow(c["predict_func"]);
            object encode = nb::borrow(c["encode_fun"]);
            bool numeric = t.numeric;
            std::function<object(object)> score = [&](object batch) -> object {
                object input = batch;
                if (frame) {
                    input = pandas.attr("DataFrame")(batch, nb::arg("columns") = columns, nb::arg("copy") = false);
                    if (!numeric) input = input.attr("infer_objects")();
                    if (subset) input = input[predictors];
                }
                if (!encode.is_none()) input = encode(input);
                return predict(input);
            };

            object result;
            if (nb::len(features) == 1) {
                handle name = features[0];
                size_t j = column_position(columns, name);
                // A column of a numeric table holds numbers; another is read as
                // numbers when it converts.
                object as_float = t.numeric ? object() : ex::float_column(t.column(j));
                ex::PlanColumns pc;
                pc.col[0] = j;
                if (is_categorical_type(c["feature_type"], t.numeric || as_float.is_valid())) {
                    ex::Categories cats = ex::categories_of(t.column(j));
                    size_t k = cats.size();
                    if (t.numeric) {
                        auto lv = kit::column<double>(cats.levels);
                        pc.grid[0].assign(lv.data, lv.data + lv.size);
                    } else {
                        pc.levels[0] = cats.levels;
                    }
                    core::GridPlan plan;
                    {
                        kit::nogil release;
                        plan = core::ale_categorical_plan(cats.codes.data(), cats.codes.size(), k);
                    }
                    std::vector<double> pred = ex::score_all(t, plan, pc, score);
                    core::Ale1D r;
                    {
                        kit::nogil release;
                        r = core::ale_categorical_effects(pred.data(), cats.codes.data(), cats.codes.size(), k);
                    }
                    nb::dict cols;
                    cols["eff"] = kit::to_numpy(std::move(r.effect));
                    cols["size"] = kit::to_numpy(std::move(r.size));
                    result = pandas.attr("DataFrame")(cols, nb::arg("index") =
                                                      pandas.attr("Index")(cats.levels, nb::arg("name") = name));
                } else {
                    const size_t n = t.rows;
                    // The column's values: in place when they lie one after
                    // the other, else copied on the workers from a numeric
                    // table (into NumPy's memory, whose large arrays take
                    // huge pages) or converted by NumPy.
                    kit::Column<double> converted;
                    std::pair<object, double*> own;
                    const double* x;
                    if (t.numeric && t.view().column(j)) {
                        x = t.view().column(j);
                    } else if (t.numeric) {
                        own = ex::scratch<double>(n);
                        kit::nogil release;
                        core::copy_column(t.view(), j, own.second);
                        x = own.second;
                    } else {
                        converted = kit::column<double>(as_float);
                        x = converted.data;
                    }
                    std::vector<double> grid;
                    {
                        kit::nogil release;
                        grid = core::quantile_grid(x, n, (size_t) grid_size);
                    }
                    if (grid.empty()) kit::raise(PyExc_ValueError, "Feature " + kit::repr_of(name) + " has no finite values.");
                    const size_t mpts = grid.size();
                    auto [interval_array, interval] = ex::scratch<int64_t>(n);
                    std::vector<int64_t> rows;  // the rows kept, when a missing value leaves one out
                    size_t kept;
                    {
                        kit::nogil release;
                        kept = core::ale_kept_intervals(x, n, grid.data(), mpts, interval, rows);
                    }
                    core::Ale1D r;
                    if (t.numeric) {
                        // Every row kept scored at both ends of its interval:
                        // two copies of its row that differ in one column.
                        const int64_t* kept_rows = rows.empty() ? nullptr : rows.data();
                        const size_t p = t.cols;
                        const core::TableView view = t.view();
                        // In a batch laid out row by row the upper ends are copied from
                        // the lower ones (the table is read once); one laid out by column
                        // reads them from the table again, from lines its lower ends left
                        // in the cache.
                        auto fill = [&](size_t v, size_t a, size_t m, double* out, const double* first,
                                        bool first_finite, size_t ld) {
                            if (ld)
                                return core::fill_grid_column(view, kept_rows, a, m, j, grid.data(), interval,
                                                              first ? 0 : -1, out, ld);
                            if (first)
                                return core::copy_grid_variant(first, first_finite, kept_rows, a, m, p, j,
                                                               grid.data(), interval, 0, out);
                            return core::fill_grid_column(view, kept_rows, a, m, j, grid.data(), interval, -1, out);
                        };
                        core::AleNumericSums sums(mpts);
                        auto consume = [&](size_t a, size_t m, const double* const* pred) {
                            sums.add(interval, kept_rows, a, m, pred[0], pred[1]);
                        };
                        ex::score_column_variants(view, kept, 2, fill, score, consume);
                        r = sums.result();
                    } else {
                        core::GridPlan plan;
                        if (mpts >= 2) plan = core::ale_numeric_plan(interval, n);
                        pc.grid[0] = grid;
                        pc.levels[0] = kit::to_numpy(std::vector<double>(grid)).attr("astype")("object");
                        std::vector<double> pred = ex::score_all(t, plan, pc, score);
                        kit::nogil release;
                        r = core::ale_numeric_effects(pred.data(), interval, n, mpts);
                    }
                    nb::dict cols;
                    std::vector<double> eff = r.effect;
                    cols["eff"] = kit::to_numpy(std::move(r.effect));
                    cols["size"] = kit::to_numpy(std::vector<double>(r.size));
                    if (ex::truthy(c["include_CI"])) {
                        double level = nb::cast<double>(kit::to_float(c["C"]));
                        object tdist = kit::import_attr("scipy.stats", "t");
                        std::vector<double> lo(mpts), hi(mpts);
                        for (size_t k = 0; k < mpts; ++k) {
                            double half = 0.0;
                            if (k > 0 && r.size[k] > 1)
                                half = nb::cast<double>(tdist.attr("ppf")((1.0 + level) / 2.0, r.size[k] - 1.0)) *
                                       r.sd[k] / std::sqrt(r.size[k]);
                            lo[k] = eff[k] - half;
                            hi[k] = eff[k] + half;
                        }
                        cols[ci_name("lower", level)] = kit::to_numpy(std::move(lo));
                        cols[ci_name("upper", level)] = kit::to_numpy(std::move(hi));
                    }
                    result = pandas.attr("DataFrame")(
                        cols, nb::arg("index") = pandas.attr("Index")(kit::to_numpy(std::move(grid)), nb::arg("name") = name));
                }
                if (ex::truthy(c["plot"])) {
                    object pv = kit::import("plotvane");
                    object chart = pv.attr("lineplot")(nb::arg("x") = numpy.attr("asarray")(result.attr("index")),
                                                       nb::arg("y") = result["eff"].attr("to_numpy")());
                    chart.attr("set_xaxis")(nb::arg("axis_name") = name);
                    chart.attr("set_title")("Accumulated Local Effects");
                    pv.attr("plotvane_plot")(chart.attr("render")());
                }
                return result;
            }

            handle n1 = features[0], n2 = features[1];
            size_t j1 = column_position(columns, n1), j2 = column_position(columns, n2);
            if (j1 == j2) kit::raise(PyExc_ValueError, "A pair of features needs two different columns.");
            object f1 = ex::float_column(t.column(j1)), f2 = ex::float_column(t.column(j2));
            if (!f1.is_valid() || !f2.is_valid())
                kit::raise(PyExc_ValueError, "2D ALE does not support categorical features.");
            auto x1 = kit::column<double>(f1), x2 = kit::column<double>(f2);
            std::vector<double> z1, z2;
            std::vector<int64_t> i1(x1.size, -1), i2(x2.size, -1);
            core::GridPlan plan;
            plan.n_cols = 2;
            {
                kit::nogil release;
                z1 = core::quantile_grid(x1.data, x1.size, (size_t) grid_size);
                z2 = core::quantile_grid(x2.data, x2.size, (size_t) grid_size);
                if (z1.size() >= 2 && z2.size() >= 2) {
                    core::parallel_blocks(core::Blocks(x1.size, core::kRowGrain), [&](size_t a, size_t b, size_t) {
                        core::ale_intervals(x1.data + a, b - a, z1.data(), z1.size(), i1.data() + a);
                        core::ale_intervals(x2.data + a, b - a, z2.data(), z2.size(), i2.data() + a);
                    });
                    plan = core::ale_pair_plan(i1.data(), i2.data(), x1.size);
                }
            }
            if (z1.empty() || z2.empty()) kit::raise(PyExc_ValueError, "A feature of the pair has no finite values.");
            ex::PlanColumns pc;
            pc.col[0] = j1;
            pc.col[1] = j2;
            pc.grid[0] = z1;
            pc.grid[1] = z2;
            if (!t.numeric) {
                pc.levels[0] = kit::to_numpy(std::vector<double>(z1)).attr("astype")("object");
                pc.levels[1] = kit::to_numpy(std::vector<double>(z2)).attr("astype")("object");
            }
            std::vector<double> pred = ex::score_all(t, plan, pc, score);
            std::vector<double> g;
            {
                kit::nogil release;
                g = core::ale_pair_effects(pred.data(), i1.data(), i2.data(), x1.size, z1.data(), z1.size(), z2.data(),
                                           z2.size());
            }
            size_t r1 = z1.size(), r2 = z2.size();
            object effect = kit::to_numpy(std::move(g), r1, r2);
            result = pandas.attr("DataFrame")(
                effect, nb::arg("index") = pandas.attr("Index")(kit::to_numpy(std::move(z1)), nb::arg("name") = n1),
                nb::arg("columns") = pandas.attr("Index")(kit::to_numpy(std::move(z2)), nb::arg("name") = n2));
            if (ex::truthy(c["plot"])) {
                object pv = kit::import("plotvane");
                object chart = pv.attr("heatmap")(nb::arg("data") = effect,
                                                  nb::arg("row_names") = ex::label_texts(result.attr("index")),
                                                  nb::arg("col_names") = ex::label_texts(result.attr("columns")));
                chart.attr("set_xaxis")(nb::arg("axis_name") = n1);
                chart.attr("set_yaxis")(nb::arg("axis_name") = n2);
                chart.attr("set_title")("Accumulated Local Effects");
                pv.attr("plotvane_plot")(chart.attr("render")());
            }
            return result;
        },
        R"doc(Accumulated local effects (ALE) of one feature or a pair of numerical features.

Parameters
----------
X : pandas.DataFrame or 2-D array
    The rows on which the effects are measured.
predict_func : callable
    Takes a table like X (a data frame with X's columns when X is one) and returns one
    number per row.
feature : list
    One column name, or two for a pair.
feature_type : str, default="auto"
    "categorical" (or "discrete") steps through the categories in sorted order; any
    other value treats a column of numbers as numerical ("auto": numerical when the
    column holds numbers, categorical otherwise).
grid_size : int, default=20
    The number of quantile intervals of a numerical feature: from 1 to 10000 for one
    feature, to 100 for a pair.
include_CI : bool, default=False
    Add the confidence bounds of the local effects of a numerical feature, at level `C`.
C : float, default=0.95
    The confidence level.
encode_fun : callable, default=None
    Applied to every batch of rows before `predict_func`.
predictors : list, default=None
    The columns handed to `predict_func`, in its order; None: every column of X.
plot : bool, default=False
    Draw the effect.

Returns
-------
pandas.DataFrame
    One feature: one row per grid point (category), labelled by it, with the centred
    effect "eff" and the number of rows "size" of the interval ending at the point (of
    the category); with `include_CI` also the columns "lowerCI_95%" and "upperCI_95%".
    A pair: the effect on the grid, rows the first feature's grid points and columns
    the second feature's.

Raises
------
ValueError
    For a pair with a column that does not hold numbers: "2D ALE does not support
    categorical features."
)doc");
}
