// Statistics behind the charts of the plotvane package: histograms, kernel
// densities, box statistics, polynomial trend curves, down-sampling and the
// projection of 3-D scatters.  Plain pointer/length interfaces; non-finite
// values are skipped everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core::charts {

// Smallest and largest finite value and the number of finite values.
struct Range {
    double lo = 0.0;
    double hi = 0.0;
    size_t count = 0;
};
Range finite_range(const double* x, size_t n);

// Bin count of NumPy's "auto" rule (the larger of Sturges and
// Freedman-Diaconis) over the finite values; at least 1.
size_t auto_bins(const double* x, size_t n);

// Counts of the finite values in `bins` equal bins over [lo, hi]; the last bin
// is closed on the right.  `counts` has room for `bins` values.
void histogram(const double* x, size_t n, size_t bins, double lo, double hi, double* counts);

// The edges of `bins` even bins over the finite values of range `r` (0..1
// without any; a single value v, v - 0.5..v + 0.5), spaced as NumPy spaces
// them, interpolated from both ends where hi - lo overflows; the outer edges
// are the range itself, so that the largest value is always counted.
// `edges` has room for bins + 1 values.
void even_bin_edges(const Range& r, size_t bins, double* edges);

// Counts of x[0..n) in the bins between the ascending finite edges
// e[0..bins]: bin b holds e[b] <= v < e[b + 1], the last bin also its upper
// edge; values that are not finite or lie outside [e[0], e[bins]] are not
// counted.  `even`: the edges are evenly spaced, so a value's bin is first
// guessed by arithmetic and then corrected against the edges themselves
// (the bin the search would find).  With `codes`, value i counts in
// counts[codes[i] * bins + b] (a negative code: not counted; codes below
// `groups`), else in counts[b]; the counts are added to what `counts` holds.
void add_bin_counts(const double* x, size_t n, const double* e, size_t bins, bool even, const int64_t* codes,
                    size_t groups, double* counts);

// Linear-interpolation quantile (NumPy's default) of sorted finite values.
double sorted_quantile(const double* sorted, size_t n, double q);

// Gaussian kernel densities of the groups of x (codes[i] in [0, groups); a
// negative code or a non-finite x leaves the row out).  Every group uses
// Scott's bandwidth of its own values times `bw_adjust` and is evaluated on
// the m points `grid`.  out[g * m + j] is the density of group g at grid[j],
// integrating to one; counts[g] receives the group's row count.
void kde_groups(const double* x, const int64_t* codes, size_t n, size_t groups, double bw_adjust,
                const double* grid, size_t m, double* out, size_t* counts);

// Scott's bandwidth of the finite values (0 when fewer than two or constant).
double scott_bandwidth(const double* x, size_t n);

// Box statistics of the groups of y (codes as in kde_groups).  Whiskers reach
// the most extreme values within `whis` inter-quartile ranges of the box;
// the rows beyond them are appended to `outliers`.
struct BoxStats {
    double low = 0.0, q1 = 0.0, median = 0.0, q3 = 0.0, high = 0.0;
    size_t count = 0;
};
void box_stats(const double* y, const int64_t* codes, size_t n, size_t groups, double whis, BoxStats* out,
               std::vector<size_t>* outliers);

// Least-squares polynomial of the given order through (x, y) per group,
// evaluated on m evenly spaced points from the group's smallest to largest x.
// gx and gy have room for groups * m values; ok[g] is 0 when the group has
// too few distinct x values for the order (its points are left untouched).
void trend_groups(const double* x, const double* y, const int64_t* codes, size_t n, size_t groups, int order,
                  size_t m, double* gx, double* gy, uint8_t* ok);

// k distinct row positions out of n, ascending, drawn with a fixed seed.
std::vector<size_t> sample_rows(size_t n, size_t k, uint64_t seed);

// Decimals that show the spread of the finite values: 0 for whole numbers
// and wide ranges, more for narrow ones (at most 8).
int round_digits(const double* x, size_t n);

// Orthographic view of points in a box of the given size: each coordinate is
// scaled from its [lo, hi] to the box, the box turned by `beta` degrees about
// the vertical axis and tilted by `alpha` degrees towards the viewer.
struct View3D {
    double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    double box[3] = {100, 100, 100};  // width (x), depth (y), height (z)
    double alpha = 20.0, beta = 40.0;
};
void project3d(const View3D& view, const double* x, const double* y, const double* z, size_t n, double* px, double* py);

}  // namespace velkor::core::charts
