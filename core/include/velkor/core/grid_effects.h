// Grid-based effects of a model: accumulated local effects (ALE), partial
// dependence and Friedman's H-statistic.
//
// The model itself is scored by the caller.  These routines describe which
// rows to score (a "plan": copies of rows of the feature table with one or two
// columns set to grid values), fill those rows in large batches, and turn the
// scores into effects.  Tables are read in place, row- or column-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core {

// ---------------------------------------------------------------------------
// Grids
// ---------------------------------------------------------------------------

// Quantile of the ascending values s[0..n) at level q, linearly interpolated
// (the rule of numpy.quantile's default method).  n must be at least 1.
double sorted_quantile(const double* s, size_t n, double q);

// ALE grid: the distinct quantiles of the finite values at the levels
// k / n_intervals, k = 0..n_intervals, ascending.  Empty without finite values.
std::vector<double> quantile_grid(const double* x, size_t n, size_t n_intervals);

// Quantiles of the finite values at the levels (in [0, 1]) by the plotting
// positions alpha = beta = 0.4 (the empirical percentiles of scikit-learn's
// partial dependence): with the values sorted s[0..m), aleph = m p + 0.4 +
// 0.2 p, k = floor(aleph clipped to [1, m - 1]), gamma = aleph - k clipped to
// [0, 1], and the quantile is (1 - gamma) s[k - 1] + gamma s[k].  The levels 0
// and 1 give the smallest and the largest value.
std::vector<double> plotting_position_quantiles(const double* x, size_t n, const std::vector<double>& levels);

// Partial-dependence grid: the distinct finite values when there are fewer
// than `resolution`, else `resolution` evenly spaced points from the `lo` to
// the `hi` plotting-position quantile above (levels in [0, 1]), as
// scikit-learn's partial dependence builds it.
std::vector<double> pdp_grid(const double* x, size_t n, double lo, double hi, size_t resolution);

// ALE interval of every value against the ascending grid z[0..m): k in
// 1..m-1 with z[k-1] < x <= z[k] (x == z[0] falls into interval 1, values
// beyond the ends into the end intervals); -1 for a NaN.  Needs m >= 2.
void ale_intervals(const double* x, size_t n, const double* z, size_t m, int64_t* out);

// ale_intervals of every value on the call's workers (every interval -1 when
// m < 2), and the rows whose interval is at least 1, ascending, into `kept`
// (left empty when every row is kept).  Returns the number of rows kept.
size_t ale_kept_intervals(const double* x, size_t n, const double* z, size_t m, int64_t* out,
                          std::vector<int64_t>& kept);

// Index of the nearest point of the ascending grid z[0..m) for every value
// (ties to the lower point); -1 for a NaN.
void nearest_grid(const double* x, size_t n, const double* z, size_t m, int64_t* out);

// ---------------------------------------------------------------------------
// Plans: the rows to score
// ---------------------------------------------------------------------------

// Every batch row t is a copy of source row src(t) of the table with column
// cols[0] set to grid0[a(t)] and, for two columns, cols[1] to grid1[b(t)].
//
// Cartesian plan: every source row with every grid combination, one whole
// copy of the table per combination: t = combo * n_rows + row, combo = a *
// n_grid[1] + b.
// Explicit plan: the lists src, a and b themselves.
struct GridPlan {
    size_t n_cols = 1;
    bool cartesian = false;
    // cartesian
    size_t n_rows = 0;
    size_t n_grid[2] = {0, 1};
    // explicit
    std::vector<int64_t> src;
    std::vector<int32_t> a, b;

    size_t n_combos() const { return n_grid[0] * (n_cols == 2 ? n_grid[1] : 1); }
    size_t size() const { return cartesian ? n_rows * n_combos() : src.size(); }
    void at(size_t t, int64_t& row, int32_t& ia, int32_t& ib) const {
        if (cartesian) {
            size_t combo = t / n_rows;
            row = (int64_t) (t % n_rows);
            if (n_cols == 2) {
                ia = (int32_t) (combo / n_grid[1]);
                ib = (int32_t) (combo % n_grid[1]);
            } else {
                ia = (int32_t) combo;
                ib = 0;
            }
        } else {
            row = src[t];
            ia = a[t];
            ib = n_cols == 2 ? b[t] : 0;
        }
    }
};

// A rows x cols table of doubles read in place: value (i, c) is
// data[i * row_stride + c * col_stride] (row-major: row_stride = cols and
// col_stride = 1; column-major, a data frame's block: 1 and rows).
struct TableView {
    const double* data = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = 1;

    bool row_major() const { return col_stride == 1 && row_stride == (ptrdiff_t) cols; }
    // Column c where its values lie one after the other, else null.
    const double* column(size_t c) const { return row_stride == 1 ? data + (ptrdiff_t) c * col_stride : nullptr; }
};

// Cartesian plan over source rows 0..n_rows-1 and one or two grids.
GridPlan cartesian_plan(size_t n_rows, size_t n_grid0, size_t n_grid1 = 0);

// Fill batch rows [start, end) of the plan into out ((end - start) x p, p
// the table's columns).  cols: the perturbed columns; grids: their grid
// values.  With `grid_columns_only`, `out` already holds the source rows of
// these batch rows (a cartesian batch of whole table copies filled before)
// and only the perturbed columns are written.
void fill_batch(const TableView& X, const GridPlan& plan, const size_t* cols, const double* const* grids,
                size_t start, size_t end, double* out, bool grid_columns_only = false);

// Column `col` of X into out[0..rows), on the call's workers.
void copy_column(const TableView& X, size_t col, double* out);

// Batch rows [first, first + m) of X into out (m x p): batch row t is source
// row r = rows[first + t] (r = first + t when rows is null), with column
// `col` set to grid[index[r] + shift] (a valid grid position for every row
// taken).  Returns whether every value written is finite.
bool fill_grid_column(const TableView& X, const int64_t* rows, size_t first, size_t m, size_t col,
                      const double* grid, const int64_t* index, int64_t shift, double* out);

// The rows fill_grid_column wrote into `like` (m x p; `like_finite` what it
// returned), with column `col` set to grid[index[r] + shift] instead: a
// second variant of the same rows, copied from the first rather than read
// from the table again.  Returns whether every value written is finite.
bool copy_grid_variant(const double* like, bool like_finite, const int64_t* rows, size_t first, size_t m, size_t p,
                       size_t col, const double* grid, const int64_t* index, int64_t shift, double* out);

// fill_grid_column for a batch laid out column by column, as a column-major
// table's columns are copied fastest: value (t, c) of the batch at
// out[c * ld + t], ld its rows.  A batch larger than the last-level cache of
// most processors is written past the cache (every variant then read from
// the table, whose lines its first variant's copy left in the cache).
bool fill_grid_column(const TableView& X, const int64_t* rows, size_t first, size_t m, size_t col,
                      const double* grid, const int64_t* index, int64_t shift, double* out, size_t ld);

// Source rows and grid indices of batch rows [start, end) (for tables that
// are not numeric, assembled by the caller).
void plan_indices(const GridPlan& plan, size_t start, size_t end, int64_t* src, int64_t* a, int64_t* b);

// Add the scores of batch rows [start, end) of a cartesian plan to the sum of
// their grid combination: sums[combo] += pred[t - start].
void accumulate_combos(const GridPlan& plan, const double* pred, size_t start, size_t end, double* sums);

// The same sums when the scores come in pieces [start, end) of the plan,
// each within one combination and every combination's rows in order: the
// scores are summed in runs that end at a multiple of `run` or at the end of
// a combination, each run from 0.0 and then added to its combination's sum
// (exactly what accumulate_combos gives over batches of `run` rows).  open[c]
// holds the sum of combination c's run in progress.
void accumulate_combo_pieces(const GridPlan& plan, const double* pred, size_t start, size_t end, size_t run,
                             double* sums, double* open);

// ---------------------------------------------------------------------------
// Accumulated local effects
// ---------------------------------------------------------------------------

struct Ale1D {
    std::vector<double> effect;  // one per grid point (category), centred
    std::vector<double> size;    // rows per interval (ending at the point) or per category
    std::vector<double> sd;      // standard deviation of the local effects of the interval (numeric); 0 elsewhere
};

// Numerical feature.  interval[i] from ale_intervals against a grid of m
// points (-1: row left out).  The plan scores every row at the lower and the
// upper end of its interval.
GridPlan ale_numeric_plan(const int64_t* interval, size_t n);
// pred: the plan's scores.  Local effect of interval k = mean over its rows of
// f(upper) - f(lower); accumulated from 0 at the first point, then centred so
// that the row-weighted mean of the interval midpoints' effects is 0.
Ale1D ale_numeric_effects(const double* pred, const int64_t* interval, size_t n, size_t m);

// The same effects from scores that come batch by batch: every batch adds
// the counts, sums and squared deviations of its rows' local effects per
// interval, merged with those of the batches before it (so the result
// depends on the batches' bounds, never on threads).
class AleNumericSums {
public:
    explicit AleNumericSums(size_t m);
    // A batch of rows [first, first + m) as fill_grid_column takes them (row
    // r = rows[first + t], or first + t when rows is null), with intervals
    // interval[r]: the t-th of them whose interval is at least 1 scores
    // lo[t * stride] at the lower and hi[t * stride] at the upper end of it.
    void add(const int64_t* interval, const int64_t* rows, size_t first, size_t m, const double* lo, const double* hi,
             size_t stride = 1);
    Ale1D result() const;

private:
    size_t m_;
    std::vector<double> count_, sum_, sq_;  // sq_: squared deviations from the interval's mean
};

// Categorical feature with codes[i] in 0..k-1 (the categories in their
// order; -1: row left out).  Each row is scored at its own category and at
// the neighbouring ones.
GridPlan ale_categorical_plan(const int64_t* codes, size_t n, size_t k);
// Effect of the step from category c-1 to c: mean of f(c) - f(c-1) over the
// rows of both categories; accumulated from 0 at the first category, then
// centred so that the row-weighted mean effect is 0.
Ale1D ale_categorical_effects(const double* pred, const int64_t* codes, size_t n, size_t k);

// Pair of numerical features: intervals against grids of m1 and m2 points.
// Each row is scored at the four corners of its cell.
GridPlan ale_pair_plan(const int64_t* interval1, const int64_t* interval2, size_t n);
// The pure second-order effect on the m1 x m2 grid (row-major): the
// accumulated mean second differences of the cells (empty cells take the
// value of the nearest cell with rows, distances measured between cell
// centres scaled by each grid's range), less both accumulated main effects,
// centred on the row-weighted mean over the cells.
std::vector<double> ale_pair_effects(const double* pred, const int64_t* interval1, const int64_t* interval2, size_t n,
                                     const double* z1, size_t m1, const double* z2, size_t m2);

// ---------------------------------------------------------------------------
// H-statistic
// ---------------------------------------------------------------------------

// Friedman's H of a pair from partial dependences on a grid: pd_pair (g1 x
// g2, row-major), pd1 (g1), pd2 (g2), and the weight of every grid cell
// (rows nearest to it).  With every function centred on the weighted mean,
// H^2 = sum w (pd_pair - pd1 - pd2)^2 / sum w pd_pair^2; returns H (0 when the
// pair's dependence is constant).
double h_statistic(const double* pd_pair, const double* pd1, const double* pd2, const double* weight, size_t g1,
                   size_t g2);

// Joint counts of two index lists (cells g1 x g2); entries < 0 are skipped.
std::vector<double> joint_counts(const int64_t* i1, const int64_t* i2, size_t n, size_t g1, size_t g2);

}  // namespace velkor::core
