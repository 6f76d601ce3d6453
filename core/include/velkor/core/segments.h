// velkor core: segments of a data part and metrics per segment.
//
// A segment test puts every row of a data part into one segment of a feature
// (a bin of numbers or dates, or a category) or into one cell of a feature
// pair, and scores a model on the rows of every segment.  Here one pass gives
// every row its segment number, one counting sort groups the rows by segment
// (rows of a segment stay in ascending order), and the metrics that have a
// closed form are computed for every group with the arithmetic of the array
// library and of scikit-learn, so that a group's value is the value the
// scorer gives for the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velkor::core::segments {

// The 64-bit form of a missing date (not-a-time).
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// ---------------------------------------------------------------------------
// Memory for row-sized arrays
// ---------------------------------------------------------------------------

// Row-sized arrays are written once and mostly read once; large ones are
// placed on large memory pages where the system offers them, which makes
// fresh memory much cheaper to fill.
void* allocate(size_t bytes);
void release(void* p);
// Large blocks given back are kept for the next requests; this frees the
// oldest of them until they hold at most `bytes` (their headers not
// counted), after work that ran on several threads at once and left more
// behind than one thread would.
void keep_cached_at_most(size_t bytes);
// While a hold is open, the blocks given back are kept beside the largest of
// them, whatever its size, so that work going through long columns one after
// another fills the memory of its row-sized arrays once instead of once a
// column; when the last hold closes, the cache keeps its usual bytes again.
class CacheHold {
public:
    CacheHold();
    ~CacheHold();
    CacheHold(const CacheHold&) = delete;
    CacheHold& operator=(const CacheHold&) = delete;
};

template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t n) : data_(n ? static_cast<T*>(allocate(n * sizeof(T))) : nullptr), size_(n) {}
    ~Buffer() { release(data_); }
    Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    Buffer& operator=(Buffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    // Hands the memory over; the new owner frees it with release().
    T* take() {
        T* p = data_;
        data_ = nullptr;
        size_ = 0;
        return p;
    }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Kernel forms
// ---------------------------------------------------------------------------

// Binning and bounds run on two lanes of doubles, or on four where the
// processor has AVX2 with fused multiply-add; binning also on eight where it
// has AVX-512 (from Ice Lake on).  Every form gives the same results.  The
// widest the processor has is used unless a smaller number of lanes is set,
// for tests of the other forms.
int kernel_lanes();              // the lanes in use: 2, 4 or 8
void set_kernel_lanes(int most);  // at most `most` lanes (-1: as many as the processor has)

// ---------------------------------------------------------------------------
// Segment numbers
// ---------------------------------------------------------------------------

// seg[i] = the number of inner edges e[0..k) at or below x[i * stride]
// (the edges ascending; the lower edge of a segment belongs to it); a missing
// value (NaN, resp. kNaT) gets `missing`.  When `counts` is given (k + 1
// entries, and one more for `missing` when missing > k), counts[s] is raised
// by the number of rows put into segment s.
// The rows per segment within each block of rows: counts[b * width + s] for
// block b of `grain` rows and segment s < width (no row of a block lies in
// a segment at or past width).  Grouping reads it instead of counting again.
struct BlockCounts {
    size_t grain = 0, width = 0;
    std::vector<int64_t> counts;
};

// `per_block`, when given, receives the rows per segment of every block of
// rows (when the tally fits in one; it is left empty otherwise).
void assign_bins(const double* x, size_t n, size_t stride, const double* inner, size_t k, int32_t missing,
                 int32_t* seg, int64_t* counts = nullptr, BlockCounts* per_block = nullptr);
// The same with segment numbers of one byte, a quarter of the memory to
// write and read again: k <= 255 and 0 <= missing <= 255 (else
// std::invalid_argument).
void assign_bins(const double* x, size_t n, size_t stride, const double* inner, size_t k, int32_t missing,
                 uint8_t* seg, int64_t* counts = nullptr, BlockCounts* per_block = nullptr);
void assign_bins(const int64_t* x, size_t n, size_t stride, const int64_t* inner, size_t k, int32_t missing,
                 int32_t* seg, int64_t* counts = nullptr);

// Whether e[0..k) never decreases.
bool ascending(const double* e, size_t k);
bool ascending(const int64_t* e, size_t k);

// Hash keys of numbers under numeric equality (-0.0 equals 0.0); NaN marks a
// missing value (absent[i] = 1).
void number_keys(const double* x, size_t n, size_t stride, uint64_t* keys, uint8_t* absent);

// seg[i] = the position of keys[i] among the category keys c[0..k) (a key
// listed twice: its later position); `missing` for an absent row and for a
// key that is none of the categories.  `absent` may be null.
void assign_categories(const uint64_t* keys, const uint8_t* absent, size_t n, const uint64_t* c, size_t k,
                       int32_t missing, int32_t* seg, int64_t* counts = nullptr);

// cell[i] = a[i] * len2 + b[i]: the cell of a feature pair, rows first by the
// first feature's segment; a row outside the segments of either feature
// (a negative number) gets `dropped`.
void combine_cells(const int32_t* a, const int32_t* b, size_t n, int32_t len2, int32_t dropped, int32_t* cell);

// counts[s] = the number of rows in segment s, for s in [0, n_seg).
void count_segments(const int32_t* seg, size_t n, size_t n_seg, int64_t* counts);

// Rows grouped by segment: the rows of segment s are
// order[offsets[s] .. offsets[s + 1]), ascending.  The positions are 32-bit
// numbers (`order32`) when every row number fits in one, else 64-bit
// (`order64`); the other buffer stays empty.  `counts` (the rows per
// segment, when the caller has them already) may be null.
struct Groups {
    std::vector<int64_t> offsets;  // n_seg + 1 entries
    Buffer<int32_t> order32;       // n entries, or none
    Buffer<int64_t> order64;       // n entries, or none
    bool wide() const { return order64.size() > 0; }
    int64_t row(size_t j) const { return wide() ? order64[j] : (int64_t) order32[j]; }
};
// Whether `group_rows` and `group_and_score` keep the positions of n rows in
// 32-bit numbers.
inline bool narrow_positions(size_t n) { return n <= (size_t) INT32_MAX; }
Groups group_rows(const int32_t* seg, size_t n, size_t n_seg, const int64_t* counts = nullptr,
                  const BlockCounts* per_block = nullptr);

// ---------------------------------------------------------------------------
// Bin edges
// ---------------------------------------------------------------------------

// Smallest and largest value; NaN (resp. kNaT) left out.  count = the number
// of values taken; lo and hi are NaN (resp. kNaT) when it is 0.
struct Range {
    double lo, hi;
    size_t count;
};
Range value_range(const double* x, size_t n, size_t stride);
struct TimeRange {
    int64_t lo, hi;
    size_t count;
};
TimeRange time_range(const int64_t* x, size_t n, size_t stride);

// np.linspace(start, stop, num): start + i * ((stop - start) / (num - 1)),
// the last value exactly `stop`.
void linspace(double start, double stop, size_t num, double* out);

// np.quantile(values, q) (linear interpolation) of the values of x that are
// not NaN, for each of the nq levels; NaN for every level when none is left.
void quantiles(const double* x, size_t n, size_t stride, const double* q, size_t nq, double* out);
// The same for dates (kNaT left out; kNaT for every level when none is
// left); an interpolated value is truncated to a whole nanosecond.
void time_quantiles(const int64_t* x, size_t n, size_t stride, const double* q, size_t nq, int64_t* out);

// ---------------------------------------------------------------------------
// Metrics per group
// ---------------------------------------------------------------------------

enum class Metric : int { MSE = 0, MAE, R2, ACC, F1, LogLoss, Brier, AUC };

// Outcome of one group.
enum Status : uint8_t {
    kScored = 0,    // out holds the metric's value (NaN where the scorer fails, e.g. AUC of one class)
    kDeferred = 1,  // the inputs are outside what is computed here: score the group with the scorer
};

// The metric of every group of rows of (y, p, w): y the targets, p the
// predictions, w the sample weights or null (every row weighs 1); the rows of
// group g are order[offsets[g] .. offsets[g + 1]).  Values follow scikit-learn
// (regression metrics, and classification metrics of binary 0/1 targets: AUC
// of scores, the others of labels or probabilities as the metric takes
// them).  A group without rows gets NaN.  A null `order` stands for the
// rows in their own order (order[j] = j), e.g. one group of a whole column.
void score_groups(Metric metric, const double* y, const double* p, const double* w, const int64_t* order,
                  const int64_t* offsets, size_t n_groups, double* out, uint8_t* status);

// The rows grouped by segment as group_rows groups them, and the metric of
// every segment as score_groups gives it, in one pass over the rows.
// `per_block` (the rows per segment of every block, as assign_bins gives
// them) may be null.  With `stream_sums`, a metric that is a sum of row terms
// over at most kMaxStreamedSegments segments is summed as the rows are
// placed, on the calling thread, and no term is stored: for callers that
// group many columns at once and count their memory (the same values).
// `terms`, when given, are the row terms of (y, p, w) for this metric (see
// row_terms): unless the sums are streamed, they are read instead of being
// computed again.
constexpr size_t kMaxStreamedSegments = 64;
struct RowTerms;
Groups group_and_score(Metric metric, const int32_t* seg, size_t n, size_t n_seg, const double* y, const double* p,
                       const double* w, double* out, uint8_t* status, const int64_t* counts = nullptr,
                       const BlockCounts* per_block = nullptr, bool stream_sums = false,
                       const RowTerms* terms = nullptr);
// The same with segment numbers of one byte (as assign_bins gives them).
Groups group_and_score(Metric metric, const uint8_t* seg, size_t n, size_t n_seg, const double* y, const double* p,
                       const double* w, double* out, uint8_t* status, const int64_t* counts = nullptr,
                       const BlockCounts* per_block = nullptr, bool stream_sums = false,
                       const RowTerms* terms = nullptr);

// Whether the metric is a sum of one term per row (weighted: of the term
// times the row's weight, over the sum of the weights).
bool additive(Metric metric);

// The term of every row of an additive metric (times the row's weight when
// w is given), taken once for several groupings of the same rows, and
// whether some row may have inputs the metric cannot use.
struct RowTerms {
    Buffer<double> terms;
    bool any_flag = false;
};
RowTerms row_terms(Metric metric, const double* y, const double* p, const double* w, size_t n);
// The metric of all n rows from their terms taken already: what
// score_groups gives one group of every row in its own order.
void score_all_rows(Metric metric, const RowTerms& terms, const double* y, const double* p, const double* w, size_t n,
                    double* out, uint8_t* status);

}  // namespace velkor::core::segments
