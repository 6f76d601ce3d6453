#include <velkor/core/grid_effects.h>
#include <velkor/core/parallel.h>

#include "set_column.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velkor::core {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> distinct(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Grids
// ---------------------------------------------------------------------------

namespace {

// sorted_quantile with the ascending values read through s(i).
template <class Get>
double quantile_at(size_t n, double q, const Get& s) {
    if (n == 1) return s(0);
    // Virtual index and interpolation written as numpy's linear method
    // computes them, so that grids agree with numpy.quantile to the last bit.
    double virtual_index = ((double) n - 1.0) * q;
    double previous = std::floor(virtual_index);
    double gamma = virtual_index - previous;
    long lo = (long) previous;
    if (lo < 0) lo = 0, gamma = 0.0;
    if (lo >= (long) n - 1) return s(n - 1);
    double a = s((size_t) lo), b = s((size_t) lo + 1);
    double diff = b - a;
    if (gamma >= 0.5) return b - diff * (1.0 - gamma);
    return a + diff * gamma;
}

}  // namespace

double sorted_quantile(const double* s, size_t n, double q) {
    return quantile_at(n, q, [s](size_t i) { return s[i]; });
}

namespace {

// Puts the order statistics at the ascending, distinct positions idx[0..m)
// of [b, e) in place (recursive selection around the middle position);
// positions count from `offset`.
void select_positions(double* b, double* e, const size_t* ib, const size_t* ie, size_t offset) {
    if (ib == ie || e - b <= 1) return;
    const size_t* mid = ib + (ie - ib) / 2;
    double* nth = b + (*mid - offset);
    std::nth_element(b, nth, e);
    select_positions(b, nth, ib, mid, offset);
    select_positions(nth + 1, e, mid + 1, ie, offset + (size_t) (nth - b) + 1);
}

std::vector<double> finite_copy(const double* x, size_t n) {
    std::vector<double> s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) s.push_back(x[i]);
    return s;
}

// Columns shorter than this are copied and their order statistics selected
// in the copy; longer ones are selected by buckets of keys.
constexpr size_t kSelectInCopy = 4096;

// The key of a finite double whose unsigned order is the values' order.
inline uint64_t order_key(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    const uint64_t sign = uint64_t(1) << 63;
    return (u & sign) ? ~u : (u | sign);
}

// The finite values of x[0..n) counted by the top 16 bits of their keys,
// block by block (a fixed split: n alone sets it); the counts are integers, so
// their totals do not depend on how the blocks are shared out.
constexpr size_t kBuckets = size_t(1) << 16;

struct KeyCounts {
    Blocks blocks{0, 1};
    std::vector<uint32_t> per_block;  // blocks.count() x kBuckets
    std::vector<size_t> start;        // kBuckets + 1: where each bucket starts among the sorted values
    size_t finite() const { return start.back(); }
};

KeyCounts count_keys(const double* x, size_t n) {
    KeyCounts c;
    // At most 32 blocks: the counts of a block take 256 kB.
    c.blocks = Blocks(n, std::max(kRowGrain, (n + 31) / 32));
    const size_t nb = c.blocks.count();
    c.per_block.assign(nb * kBuckets, 0);
    parallel_blocks(c.blocks, [&](size_t a, size_t b, size_t k) {
        uint32_t* count = c.per_block.data() + k * kBuckets;
        for (size_t i = a; i < b; ++i)
            if (std::isfinite(x[i])) ++count[order_key(x[i]) >> 48];
    });
    c.start.assign(kBuckets + 1, 0);
    for (size_t d = 0; d < kBuckets; ++d) {
        size_t total = 0;
        for (size_t k = 0; k < nb; ++k) total += c.per_block[k * kBuckets + d];
        c.start[d + 1] = c.start[d] + total;
    }
    return c;
}

// The order statistics at the ascending, distinct positions need[] of the
// finite values of x[0..n) (their ascending order), one per position, from
// the counts of their keys: the counts tell the bucket of values every
// position falls in; one more pass gathers the values of those buckets only
// (each block into its own place, so a bucket holds its values in row order),
// and the positions are selected within each bucket.
std::vector<double> select_by_buckets(const double* x, const KeyCounts& counts, const std::vector<size_t>& need) {
    const std::vector<size_t>& start = counts.start;
    std::vector<int32_t> slot(kBuckets, -1);
    std::vector<size_t> buckets;  // the buckets holding needed positions, ascending
    std::vector<size_t> first;    // per bucket, its first entry of need[]
    for (size_t at = 0; at < need.size(); ++at) {
        size_t d = (size_t) (std::upper_bound(start.begin(), start.end(), need[at]) - start.begin()) - 1;
        if (slot[d] < 0) {
            slot[d] = (int32_t) buckets.size();
            buckets.push_back(d);
            first.push_back(at);
        }
    }
    first.push_back(need.size());
    const size_t nb = counts.blocks.count(), nt = buckets.size();
    // offset[k * nt + t]: where block k's values of bucket t go.
    std::vector<size_t> offset(nb * nt);
    std::vector<std::vector<double>> values(nt);
    for (size_t t = 0; t < nt; ++t) {
        size_t at = 0;
        for (size_t k = 0; k < nb; ++k) {
            offset[k * nt + t] = at;
            at += counts.per_block[k * kBuckets + buckets[t]];
        }
        values[t].resize(at);
    }
    parallel_blocks(counts.blocks, [&](size_t a, size_t b, size_t k) {
        std::vector<size_t> cursor(offset.begin() + (ptrdiff_t) (k * nt), offset.begin() + (ptrdiff_t) ((k + 1) * nt));
        for (size_t i = a; i < b; ++i) {
            if (!std::isfinite(x[i])) continue;
            int32_t t = slot[order_key(x[i]) >> 48];
            if (t >= 0) values[(size_t) t][cursor[(size_t) t]++] = x[i];
        }
    });
    std::vector<double> out(need.size());
    parallel_for(nt, [&](size_t t) {
        const size_t base = start[buckets[t]];
        std::vector<size_t> local;
        for (size_t at = first[t]; at < first[t + 1]; ++at) local.push_back(need[at] - base);
        std::vector<double>& v = values[t];
        select_positions(v.data(), v.data() + v.size(), local.data(), local.data() + local.size(), 0);
        for (size_t k = 0; k < local.size(); ++k) out[first[t] + k] = v[local[k]];
    });
    return out;
}

// The positions of the sorted m values that sorted_quantile reads for the
// levels, ascending and distinct; with `ends`, the first and last as well.
std::vector<size_t> quantile_positions(size_t m, const std::vector<double>& levels, bool ends) {
    std::vector<size_t> need;
    for (double q : levels) {
        size_t lo = (size_t) std::floor(((double) m - 1.0) * q);
        if (lo > m - 1) lo = m - 1;
        need.push_back(lo);
        if (lo + 1 < m) need.push_back(lo + 1);
    }
    if (ends) {
        need.push_back(0);
        need.push_back(m - 1);
    }
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    return need;
}

// Quantiles of s at the levels, as sorted_quantile gives them, by selecting
// only the order statistics they need (s is reordered).
std::vector<double> select_quantiles(std::vector<double>& s, const std::vector<double>& levels) {
    const size_t n = s.size();
    const std::vector<size_t> need = quantile_positions(n, levels, false);
    select_positions(s.data(), s.data() + n, need.data(), need.data() + need.size(), 0);
    std::vector<double> out;
    out.reserve(levels.size());
    for (double q : levels) {
        size_t lo = (size_t) std::floor(((double) n - 1.0) * q);
        if (lo > n - 1) lo = n - 1;
        // Only s[lo] and s[lo + 1] are read, both in their sorted places.
        out.push_back(sorted_quantile(s.data(), n, q));
    }
    return out;
}

}  // namespace

std::vector<double> quantile_grid(const double* x, size_t n, size_t n_intervals) {
    if (n_intervals < 1) n_intervals = 1;
    double step = 1.0 / (double) n_intervals;
    std::vector<double> levels;
    for (size_t k = 0; k <= n_intervals; ++k) levels.push_back(k == n_intervals ? 1.0 : (double) k * step);
    if (n < kSelectInCopy) {
        std::vector<double> s = finite_copy(x, n);
        if (s.empty()) return {};
        return distinct(select_quantiles(s, levels));
    }
    // The order statistics the quantiles read, selected by buckets without a
    // copy of the column.
    const KeyCounts counts = count_keys(x, n);
    const size_t m = counts.finite();
    if (m == 0) return {};
    const std::vector<size_t> need = quantile_positions(m, levels, true);
    const std::vector<double> at = select_by_buckets(x, counts, need);
    auto get = [&](size_t i) { return at[(size_t) (std::lower_bound(need.begin(), need.end(), i) - need.begin())]; };
    std::vector<double> out;
    out.reserve(levels.size());
    for (double q : levels) out.push_back(quantile_at(m, q, get));
    return distinct(std::move(out));
}

std::vector<double> plotting_position_quantiles(const double* x, size_t n, const std::vector<double>& levels) {
    KeyCounts counts;
    size_t m = 0;
    if (n < kSelectInCopy) {
        for (size_t i = 0; i < n; ++i) m += std::isfinite(x[i]) ? 1 : 0;
    } else {
        counts = count_keys(x, n);
        m = counts.finite();
    }
    std::vector<double> out;
    if (m == 0) return out;
    const double alphap = 0.4, betap = 0.4;
    std::vector<size_t> need;
    std::vector<double> gammas;
    std::vector<size_t> ks;
    for (double p : levels) {
        if (m == 1) {
            ks.push_back(0);
            gammas.push_back(0.0);
            need.push_back(0);
            continue;
        }
        // Written in the order of operations of the usual formula, so that
        // the grid agrees with the reference implementation to the last bit.
        double shift = alphap + p * (1.0 - alphap - betap);
        double aleph = (double) m * p + shift;
        double clipped = std::min(std::max(aleph, 1.0), (double) (m - 1));
        size_t k = (size_t) std::floor(clipped);
        double gamma = std::min(std::max(aleph - (double) k, 0.0), 1.0);
        ks.push_back(k);
        gammas.push_back(gamma);
        need.push_back(k - 1);
        need.push_back(k);
    }
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    // The order statistics at the positions needed: selected in a copy of a
    // short column; in a long one by buckets of keys, without a copy.
    std::vector<double> at;
    if (n < kSelectInCopy) {
        std::vector<double> s = finite_copy(x, n);
        select_positions(s.data(), s.data() + m, need.data(), need.data() + need.size(), 0);
        for (size_t pos : need) at.push_back(s[pos]);
    } else {
        at = select_by_buckets(x, counts, need);
    }
    auto value = [&](size_t pos) { return at[(size_t) (std::lower_bound(need.begin(), need.end(), pos) - need.begin())]; };
    for (size_t i = 0; i < levels.size(); ++i) {
        if (m == 1) {
            out.push_back(value(0));
            continue;
        }
        const size_t k = ks[i];
        const double gamma = gammas[i];
        out.push_back((1.0 - gamma) * value(k - 1) + gamma * value(k));
    }
    return out;
}

std::vector<double> pdp_grid(const double* x, size_t n, double lo, double hi, size_t resolution) {
    // Fewer distinct values than points: the values themselves.  Counting
    // stops at `resolution` distinct values (kept sorted, so that a value is
    // looked up in a number of steps that grows with the log of the grid).
    std::vector<double> seen;
    bool any = false;
    for (size_t i = 0; i < n && seen.size() < resolution; ++i) {
        const double v = x[i];
        if (!std::isfinite(v)) continue;
        any = true;
        auto at = std::lower_bound(seen.begin(), seen.end(), v);
        if (at == seen.end() || *at != v) seen.insert(at, v);
    }
    if (!any) return {};
    if (seen.size() < resolution || resolution < 2) return distinct(finite_copy(x, n));
    std::vector<double> ends = plotting_position_quantiles(x, n, {lo, hi});
    double a = ends[0], b = ends[1];
    std::vector<double> g(resolution);
    // numpy.linspace: start + i * step, the last point exactly the end.
    double step = (b - a) / (double) (resolution - 1);
    for (size_t i = 0; i < resolution; ++i) g[i] = a + (double) i * step;
    g[resolution - 1] = b;
    return g;
}

namespace {

// below[i] = the number of the m grid points below v[i], counted in doubles
// (exact for any grid of this size) so that the rows go side by side.
void count_below(const double* __restrict v, size_t len, const double* __restrict z, size_t m,
                 double* __restrict below) {
    for (size_t i = 0; i < len; ++i) below[i] = 0.0;
    for (size_t j = 0; j < m; ++j) {
        const double zj = z[j];
        for (size_t i = 0; i < len; ++i) below[i] += zj < v[i] ? 1.0 : 0.0;
    }
}

}  // namespace

void ale_intervals(const double* x, size_t n, const double* z, size_t m, int64_t* out) {
    if (m <= 48) {
        // A short grid: the position is the count of grid points below the
        // value (the lower bound), counted without branches, one grid point
        // at a time over a block of rows (so that the rows go side by side).
        constexpr size_t kBlock = 512;
        double below[kBlock];
        for (size_t i0 = 0; i0 < n; i0 += kBlock) {
            const size_t len = std::min(n - i0, kBlock);
            count_below(x + i0, len, z, m, below);
            for (size_t i = 0; i < len; ++i) {
                int64_t k = (int64_t) below[i];
                if (k < 1) k = 1;
                if (k > (int64_t) m - 1) k = (int64_t) m - 1;
                out[i0 + i] = std::isnan(x[i0 + i]) ? -1 : k;
            }
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) {
            out[i] = -1;
            continue;
        }
        // Branch-free lower bound: the first grid point not below x.
        const double* base = z;
        size_t len = m;
        while (len > 1) {
            size_t half = len / 2;
            base = base[half - 1] < x[i] ? base + half : base;
            len -= half;
        }
        int64_t k = (int64_t) (base - z) + (*base < x[i] ? 1 : 0);
        if (k < 1) k = 1;
        if (k > (int64_t) m - 1) k = (int64_t) m - 1;
        out[i] = k;
    }
}

size_t ale_kept_intervals(const double* x, size_t n, const double* z, size_t m, int64_t* out,
                          std::vector<int64_t>& kept) {
    const Blocks blocks(n, kRowGrain);
    std::vector<size_t> at(blocks.count() + 1, 0);  // rows kept before each block
    parallel_blocks(blocks, [&](size_t a, size_t b, size_t k) {
        if (m >= 2) ale_intervals(x + a, b - a, z, m, out + a);
        else std::fill(out + a, out + b, -1);
        size_t count = 0;
        for (size_t i = a; i < b; ++i) count += out[i] >= 1;
        at[k + 1] = count;
    });
    for (size_t k = 0; k < blocks.count(); ++k) at[k + 1] += at[k];
    const size_t total = at.back();
    kept.clear();
    if (total < n && total > 0) {
        kept.resize(total);
        parallel_blocks(blocks, [&](size_t a, size_t b, size_t k) {
            size_t to = at[k];
            for (size_t i = a; i < b; ++i)
                if (out[i] >= 1) kept[to++] = (int64_t) i;
        });
    }
    return total;
}

void nearest_grid(const double* x, size_t n, const double* z, size_t m, int64_t* out) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i]) || m == 0) {
            out[i] = -1;
            continue;
        }
        size_t k = (size_t) (std::lower_bound(z, z + m, x[i]) - z);
        if (k == 0) {
            out[i] = 0;
        } else if (k == m) {
            out[i] = (int64_t) m - 1;
        } else {
            out[i] = (x[i] - z[k - 1] <= z[k] - x[i]) ? (int64_t) k - 1 : (int64_t) k;
        }
    }
}

// ---------------------------------------------------------------------------
// Plans
// ---------------------------------------------------------------------------

GridPlan cartesian_plan(size_t n_rows, size_t n_grid0, size_t n_grid1) {
    GridPlan p;
    p.cartesian = true;
    p.n_rows = n_rows;
    p.n_cols = n_grid1 > 0 ? 2 : 1;
    p.n_grid[0] = n_grid0;
    p.n_grid[1] = n_grid1 > 0 ? n_grid1 : 1;
    return p;
}

namespace {

// Source rows row(0..m) of X into out (m x p): whole rows one after the other
// from a row-major table; from another, tiles of rows read column by column,
// so that every line of a column is fetched once.  With `Check`, returns
// whether a value copied is NaN or infinite (its exponent bits all ones).
template <bool Check, class Row>
bool copy_rows(const TableView& X, size_t m, const Row& row, double* out) {
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
    const size_t p = X.cols;
    uint64_t bad = 0;
    auto put = [&](double* to, double v) {
        if (Check) {
            uint64_t u;
            std::memcpy(&u, &v, sizeof u);
            bad |= (u & kExponent) == kExponent;
        }
        *to = v;
    };
    if (X.row_major()) {
        for (size_t t = 0; t < m; ++t) {
            const double* from = X.data + row(t) * p;
            if (Check)
                for (size_t c = 0; c < p; ++c) put(out + t * p + c, from[c]);
            else
                std::memcpy(out + t * p, from, p * sizeof(double));
        }
        return bad != 0;
    }
    constexpr size_t kTile = kTransposeTile;
    for (size_t t0 = 0; t0 < m; t0 += kTile) {
        const size_t t1 = std::min(m, t0 + kTile);
        for (size_t c = 0; c < p; ++c) {
            const double* col = X.data + (ptrdiff_t) c * X.col_stride;
            for (size_t t = t0; t < t1; ++t) put(out + t * p + c, col[(ptrdiff_t) row(t) * X.row_stride]);
        }
    }
    return bad != 0;
}

}  // namespace

void fill_batch(const TableView& X, const GridPlan& plan, const size_t* cols, const double* const* grids,
                size_t start, size_t end, double* out, bool grid_columns_only) {
    const size_t p = X.cols;
    const size_t c0 = cols[0], c1 = plan.n_cols == 2 ? cols[1] : 0;
    const double* g0 = grids[0];
    const double* g1 = plan.n_cols == 2 ? grids[1] : nullptr;
    if (plan.cartesian) {
        // Runs of one grid combination: a block copy of the table's rows,
        // then the grid values written down the perturbed columns.
        const size_t n = plan.n_rows;
        size_t t = start;
        while (t < end) {
            size_t combo = t / n, r = t % n;
            size_t run = std::min(end - t, n - r);
            double* dst = out + (t - start) * p;
            if (!grid_columns_only) copy_rows<false>(X, run, [r](size_t i) { return r + i; }, dst);
            const double v0 = plan.n_cols == 2 ? g0[combo / plan.n_grid[1]] : g0[combo];
            set_column(dst, run, p, c0, &v0, 0);
            if (plan.n_cols == 2) {
                const double v1 = g1[combo % plan.n_grid[1]];
                set_column(dst, run, p, c1, &v1, 0);
            }
            t += run;
        }
        return;
    }
    copy_rows<false>(X, end - start, [&plan, start](size_t i) { return (size_t) plan.src[start + i]; }, out);
    for (size_t t = start; t < end; ++t) {
        double* dst = out + (t - start) * p;
        dst[c0] = g0[plan.a[t]];
        if (plan.n_cols == 2) dst[c1] = g1[plan.b[t]];
    }
}

void copy_column(const TableView& X, size_t col, double* out) {
    const size_t n = X.rows;
    const double* x = X.data + (ptrdiff_t) col * X.col_stride;
    const ptrdiff_t stride = X.row_stride;
    // A strided read takes a line of memory per value.
    const size_t line = stride == 1 ? sizeof(double) : 64;
    parallel_blocks(Blocks(n, kRowGrain), [&](size_t a, size_t b, size_t) {
        for (size_t i = a; i < b; ++i) out[i] = x[(ptrdiff_t) i * stride];
    }, memory_bound(n * (line + sizeof(double)), X.data, X.rows * X.cols * sizeof(double)));
}

namespace {

// Rows of out (m x p) whose copied values may hold something beyond the
// finite (`suspect`) get column `col` set to grid[index[r] + shift]; returns
// whether every value is then finite.  The copied values count only outside
// the column, whose values are replaced.
bool set_grid_column(double* out, size_t m, size_t p, size_t col, bool suspect, const int64_t* rows, size_t first,
                     const double* grid, const int64_t* index, int64_t shift) {
    bool bad = false;
    if (suspect)
        for (size_t t = 0; t < m; ++t)
            for (size_t c = 0; c < p; ++c)
                if (c != col && !std::isfinite(out[t * p + c])) bad = true;
    for (size_t t = 0; t < m; ++t) {
        const double v = grid[index[rows ? (size_t) rows[first + t] : first + t] + shift];
        bad |= !std::isfinite(v);
        out[t * p + col] = v;
    }
    return !bad;
}

}  // namespace

bool fill_grid_column(const TableView& X, const int64_t* rows, size_t first, size_t m, size_t col,
                      const double* grid, const int64_t* index, int64_t shift, double* out) {
    auto source = [rows, first](size_t t) { return rows ? (size_t) rows[first + t] : first + t; };
    // The rows copied and checked in one pass, then the column written.
    const bool suspect = copy_rows<true>(X, m, source, out);
    return set_grid_column(out, m, X.cols, col, suspect, rows, first, grid, index, shift);
}

bool copy_grid_variant(const double* like, bool like_finite, const int64_t* rows, size_t first, size_t m, size_t p,
                       size_t col, const double* grid, const int64_t* index, int64_t shift, double* out) {
    std::memcpy(out, like, m * p * sizeof(double));
    // The first variant's verdict also counted its own column, which is replaced here.
    return set_grid_column(out, m, p, col, !like_finite, rows, first, grid, index, shift);
}

namespace {

// A batch of more bytes than this is written past the cache: the model reads
// it from memory in any case, and the stores then need not read the lines
// they fill first.
constexpr size_t kStreamBytes = size_t(32) << 20;

// x[0..m) into to[0..m); returns whether one of them is NaN or infinite
// (exponent bits all ones: adding one to the exponent carries into the sign
// bit).  With `stream`, stores that bypass the cache (the caller fences).
bool copy_checked(const double* x, double* to, size_t m, bool stream) {
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL, kOne = 0x0010000000000000ULL;
    uint64_t carried = 0;
    size_t t = 0;
    auto one = [&](size_t i) {
        uint64_t u;
        std::memcpy(&u, x + i, sizeof u);
        carried |= (u & kExponent) + kOne;
        to[i] = x[i];
    };
#if defined(__SSE2__)
    if (((uintptr_t) to & 15) != 0 && t < m) one(t++);
    const __m128i exponent = _mm_set1_epi64x((long long) kExponent), add = _mm_set1_epi64x((long long) kOne);
    __m128i acc = _mm_setzero_si128();
    for (; t + 2 <= m; t += 2) {
        const __m128d v = _mm_loadu_pd(x + t);
        acc = _mm_or_si128(acc, _mm_add_epi64(_mm_and_si128(_mm_castpd_si128(v), exponent), add));
        if (stream)
            _mm_stream_pd(to + t, v);
        else
            _mm_store_pd(to + t, v);
    }
    // Either lane's sign bit.
    if (_mm_movemask_pd(_mm_castsi128_pd(acc)) != 0) carried |= uint64_t(1) << 63;
#else
    (void) stream;
#endif
    for (; t < m; ++t) one(t);
    return (carried >> 63) != 0;
}

}  // namespace

bool fill_grid_column(const TableView& X, const int64_t* rows, size_t first, size_t m, size_t col,
                      const double* grid, const int64_t* index, int64_t shift, double* out, size_t ld) {
    const bool stream = ld * X.cols * sizeof(double) >= kStreamBytes;
    bool bad = false;
    for (size_t c = 0; c < X.cols; ++c) {
        double* to = out + c * ld;
        if (c == col) {
            for (size_t t = 0; t < m; ++t) {
                const double v = grid[index[rows ? (size_t) rows[first + t] : first + t] + shift];
                bad |= !std::isfinite(v);
                to[t] = v;
            }
            continue;
        }
        const double* from = X.data + (ptrdiff_t) c * X.col_stride;
        if (!rows && X.row_stride == 1) {
            bad |= copy_checked(from + first, to, m, stream);
        } else {
            for (size_t t = 0; t < m; ++t) {
                const double v = from[(ptrdiff_t) (rows ? (size_t) rows[first + t] : first + t) * X.row_stride];
                bad |= !std::isfinite(v);
                to[t] = v;
            }
        }
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();
#endif
    return !bad;
}

void plan_indices(const GridPlan& plan, size_t start, size_t end, int64_t* src, int64_t* a, int64_t* b) {
    for (size_t t = start; t < end; ++t) {
        int64_t row;
        int32_t ia, ib;
        plan.at(t, row, ia, ib);
        src[t - start] = row;
        a[t - start] = ia;
        b[t - start] = ib;
    }
}

void accumulate_combos(const GridPlan& plan, const double* pred, size_t start, size_t end, double* sums) {
    const size_t n = plan.n_rows;
    size_t t = start;
    while (t < end) {
        size_t combo = t / n, run = std::min(end - t, n - t % n);
        double s = 0.0;
        for (size_t i = 0; i < run; ++i) s += pred[t - start + i];
        sums[combo] += s;
        t += run;
    }
}

void accumulate_combo_pieces(const GridPlan& plan, const double* pred, size_t start, size_t end, size_t run,
                             double* sums, double* open) {
    const size_t n = plan.n_rows;
    size_t t = start;
    while (t < end) {
        const size_t combo = t / n;
        const size_t stop = std::min({end, (t / run + 1) * run, (combo + 1) * n});
        double s = open[combo];
        for (size_t i = t; i < stop; ++i) s += pred[i - start];
        if (stop % run == 0 || stop % n == 0) {
            sums[combo] += s;
            s = 0.0;
        }
        open[combo] = s;
        t = stop;
    }
}

// ---------------------------------------------------------------------------
// Accumulated local effects
// ---------------------------------------------------------------------------

GridPlan ale_numeric_plan(const int64_t* interval, size_t n) {
    GridPlan p;
    p.src.reserve(2 * n);
    p.a.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        if (interval[i] < 1) continue;
        p.src.push_back((int64_t) i);
        p.a.push_back((int32_t) (interval[i] - 1));
        p.src.push_back((int64_t) i);
        p.a.push_back((int32_t) interval[i]);
    }
    return p;
}

AleNumericSums::AleNumericSums(size_t m) : m_(m), count_(m, 0.0), sum_(m, 0.0), sq_(m, 0.0) {}

void AleNumericSums::add(const int64_t* interval, const int64_t* rows, size_t first, size_t m, const double* lo,
                         const double* hi, size_t stride) {
    // The batch's own counts, sums and squared deviations (about the batch's
    // mean of the interval), then merged into the totals.
    std::vector<double> count(m_, 0.0), sum(m_, 0.0), sq(m_, 0.0);
    auto interval_of = [&](size_t i) { return interval[rows ? (size_t) rows[first + i] : first + i]; };
    size_t t = 0;
    for (size_t i = 0; i < m; ++i) {
        const int64_t k = interval_of(i);
        if (k < 1 || (size_t) k >= m_) continue;
        sum[k] += hi[t * stride] - lo[t * stride];
        count[k] += 1.0;
        ++t;
    }
    t = 0;
    for (size_t i = 0; i < m; ++i) {
        const int64_t k = interval_of(i);
        if (k < 1 || (size_t) k >= m_) continue;
        const double d = hi[t * stride] - lo[t * stride] - sum[k] / count[k];
        sq[k] += d * d;
        ++t;
    }
    for (size_t k = 1; k < m_; ++k) {
        if (count[k] == 0) continue;
        if (count_[k] > 0) {
            // Two groups' squared deviations together: their own plus the
            // spread of the two means.
            const double delta = sum[k] / count[k] - sum_[k] / count_[k];
            sq_[k] += sq[k] + delta * delta * count_[k] * count[k] / (count_[k] + count[k]);
        } else {
            sq_[k] = sq[k];
        }
        sum_[k] += sum[k];
        count_[k] += count[k];
    }
}

Ale1D AleNumericSums::result() const {
    Ale1D r;
    r.effect.assign(m_, 0.0);
    r.size = count_;
    r.sd.assign(m_, 0.0);
    double acc = 0.0;
    for (size_t k = 1; k < m_; ++k) {
        if (count_[k] > 0) {
            acc += sum_[k] / count_[k];
            r.sd[k] = count_[k] > 1 ? std::sqrt(sq_[k] / (count_[k] - 1.0)) : 0.0;
        }
        r.effect[k] = acc;
    }
    double weighted = 0.0, total = 0.0;
    for (size_t k = 1; k < m_; ++k) {
        weighted += count_[k] * (r.effect[k - 1] + r.effect[k]) / 2.0;
        total += count_[k];
    }
    if (total > 0)
        for (double& e : r.effect) e -= weighted / total;
    return r;
}

Ale1D ale_numeric_effects(const double* pred, const int64_t* interval, size_t n, size_t m) {
    AleNumericSums sums(m);
    sums.add(interval, nullptr, 0, n, pred, pred + 1, 2);
    return sums.result();
}

GridPlan ale_categorical_plan(const int64_t* codes, size_t n, size_t k) {
    GridPlan p;
    p.src.reserve(3 * n);
    p.a.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        if (c < 0) continue;
        for (int64_t v = c - 1; v <= c + 1; ++v) {
            if (v < 0 || v >= (int64_t) k) continue;
            p.src.push_back((int64_t) i);
            p.a.push_back((int32_t) v);
        }
    }
    return p;
}

Ale1D ale_categorical_effects(const double* pred, const int64_t* codes, size_t n, size_t k) {
    Ale1D r;
    r.effect.assign(k, 0.0);
    r.size.assign(k, 0.0);
    r.sd.assign(k, 0.0);
    if (k == 0) return r;
    // step[c]: sum of f(c) - f(c-1) over the rows of categories c-1 and c.
    std::vector<double> step(k, 0.0), rows(k, 0.0);
    size_t t = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        if (c < 0) continue;
        double below = 0, own, above = 0;
        if (c > 0) below = pred[t++];
        own = pred[t++];
        if (c + 1 < (int64_t) k) above = pred[t++];
        r.size[c] += 1.0;
        if (c > 0) step[c] += own - below;
        if (c + 1 < (int64_t) k) step[c + 1] += above - own;
    }
    double acc = 0.0;
    for (size_t c = 1; c < k; ++c) {
        double m = r.size[c - 1] + r.size[c];
        if (m > 0) acc += step[c] / m;
        r.effect[c] = acc;
    }
    double weighted = 0.0, total = 0.0;
    for (size_t c = 0; c < k; ++c) {
        weighted += r.size[c] * r.effect[c];
        total += r.size[c];
    }
    if (total > 0)
        for (double& e : r.effect) e -= weighted / total;
    return r;
}

GridPlan ale_pair_plan(const int64_t* interval1, const int64_t* interval2, size_t n) {
    GridPlan p;
    p.n_cols = 2;
    p.src.reserve(4 * n);
    p.a.reserve(4 * n);
    p.b.reserve(4 * n);
    for (size_t i = 0; i < n; ++i) {
        int64_t k = interval1[i], m = interval2[i];
        if (k < 1 || m < 1) continue;
        for (int da = 0; da < 2; ++da)
            for (int db = 0; db < 2; ++db) {
                p.src.push_back((int64_t) i);
                p.a.push_back((int32_t) (k - 1 + da));
                p.b.push_back((int32_t) (m - 1 + db));
            }
    }
    return p;
}

std::vector<double> ale_pair_effects(const double* pred, const int64_t* interval1, const int64_t* interval2, size_t n,
                                     const double* z1, size_t m1, const double* z2, size_t m2) {
    std::vector<double> g(m1 * m2, 0.0);
    if (m1 < 2 || m2 < 2) return g;
    const size_t K = m1 - 1, L = m2 - 1;
    // Cells (k, l), k in 1..K, l in 1..L, stored at (k-1) * L + (l-1).
    std::vector<double> delta(K * L, 0.0), count(K * L, 0.0);
    size_t t = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t k = interval1[i], l = interval2[i];
        if (k < 1 || l < 1) continue;
        // corners in plan order: (k-1,l-1), (k-1,l), (k,l-1), (k,l)
        double d = pred[t + 3] - pred[t + 2] - pred[t + 1] + pred[t];
        t += 4;
        size_t cell = (size_t) (k - 1) * L + (size_t) (l - 1);
        delta[cell] += d;
        count[cell] += 1.0;
    }
    for (size_t c = 0; c < K * L; ++c)
        if (count[c] > 0) delta[c] /= count[c];
    // Empty cells: the mean of the nearest cell with rows.
    double r1 = z1[m1 - 1] - z1[0], r2 = z2[m2 - 1] - z2[0];
    if (!(r1 > 0)) r1 = 1.0;
    if (!(r2 > 0)) r2 = 1.0;
    std::vector<double> filled(delta);
    for (size_t k = 0; k < K; ++k)
        for (size_t l = 0; l < L; ++l) {
            if (count[k * L + l] > 0) continue;
            double ck = (z1[k] + z1[k + 1]) / 2, cl = (z2[l] + z2[l + 1]) / 2;
            double best = std::numeric_limits<double>::infinity();
            for (size_t kk = 0; kk < K; ++kk)
                for (size_t ll = 0; ll < L; ++ll) {
                    if (count[kk * L + ll] <= 0) continue;
                    double dk = ((z1[kk] + z1[kk + 1]) / 2 - ck) / r1, dl = ((z2[ll] + z2[ll + 1]) / 2 - cl) / r2;
                    double dist = dk * dk + dl * dl;
                    if (dist < best) {
                        best = dist;
                        filled[k * L + l] = delta[kk * L + ll];
                    }
                }
        }
    // Accumulate over both axes: h[k][l], h[0][*] = h[*][0] = 0.
    std::vector<double> h(m1 * m2, 0.0);
    for (size_t k = 1; k < m1; ++k)
        for (size_t l = 1; l < m2; ++l)
            h[k * m2 + l] = filled[(k - 1) * L + (l - 1)] + h[(k - 1) * m2 + l] + h[k * m2 + l - 1] -
                            h[(k - 1) * m2 + l - 1];
    // Main effects carried by h, removed so that only the interaction stays.
    std::vector<double> f1(m1, 0.0), f2(m2, 0.0);
    for (size_t k = 1; k < m1; ++k) {
        double s = 0, w = 0;
        for (size_t l = 1; l < m2; ++l) {
            double c = count[(k - 1) * L + (l - 1)];
            s += c * ((h[k * m2 + l] - h[(k - 1) * m2 + l]) + (h[k * m2 + l - 1] - h[(k - 1) * m2 + l - 1])) / 2;
            w += c;
        }
        f1[k] = f1[k - 1] + (w > 0 ? s / w : 0.0);
    }
    for (size_t l = 1; l < m2; ++l) {
        double s = 0, w = 0;
        for (size_t k = 1; k < m1; ++k) {
            double c = count[(k - 1) * L + (l - 1)];
            s += c * ((h[k * m2 + l] - h[k * m2 + l - 1]) + (h[(k - 1) * m2 + l] - h[(k - 1) * m2 + l - 1])) / 2;
            w += c;
        }
        f2[l] = f2[l - 1] + (w > 0 ? s / w : 0.0);
    }
    for (size_t k = 0; k < m1; ++k)
        for (size_t l = 0; l < m2; ++l) g[k * m2 + l] = h[k * m2 + l] - f1[k] - f2[l];
    double weighted = 0, total = 0;
    for (size_t k = 1; k < m1; ++k)
        for (size_t l = 1; l < m2; ++l) {
            double c = count[(k - 1) * L + (l - 1)];
            weighted += c * (g[(k - 1) * m2 + l - 1] + g[(k - 1) * m2 + l] + g[k * m2 + l - 1] + g[k * m2 + l]) / 4;
            total += c;
        }
    if (total > 0)
        for (double& v : g) v -= weighted / total;
    return g;
}

// ---------------------------------------------------------------------------
// H-statistic
// ---------------------------------------------------------------------------

std::vector<double> joint_counts(const int64_t* i1, const int64_t* i2, size_t n, size_t g1, size_t g2) {
    std::vector<double> w(g1 * g2, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (i1[i] < 0 || i2[i] < 0 || (size_t) i1[i] >= g1 || (size_t) i2[i] >= g2) continue;
        w[(size_t) i1[i] * g2 + (size_t) i2[i]] += 1.0;
    }
    return w;
}

double h_statistic(const double* pd_pair, const double* pd1, const double* pd2, const double* weight, size_t g1,
                   size_t g2) {
    double W = 0, m12 = 0, m1 = 0, m2 = 0;
    for (size_t a = 0; a < g1; ++a)
        for (size_t b = 0; b < g2; ++b) {
            double w = weight[a * g2 + b];
            W += w;
            m12 += w * pd_pair[a * g2 + b];
            m1 += w * pd1[a];
            m2 += w * pd2[b];
        }
    if (!(W > 0)) return kNaN;
    m12 /= W;
    m1 /= W;
    m2 /= W;
    double num = 0, den = 0, scale = 0;
    for (size_t c = 0; c < g1 * g2; ++c) scale = std::max(scale, std::fabs(pd_pair[c]));
    for (size_t a = 0; a < g1; ++a)
        for (size_t b = 0; b < g2; ++b) {
            double w = weight[a * g2 + b];
            if (w == 0) continue;
            double joint = pd_pair[a * g2 + b] - m12;
            double rest = joint - (pd1[a] - m1) - (pd2[b] - m2);
            num += w * rest * rest;
            den += w * joint * joint;
        }
    // A dependence that varies no more than rounding does has no interaction.
    double noise = 1e-10 * scale;
    if (!(den > W * noise * noise)) return 0.0;
    return std::sqrt(num / den);
}

}  // namespace velkor::core
