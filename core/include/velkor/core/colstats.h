// velkor core: statistics of table columns.
//
// Numbers follow the array library's own arithmetic so that results are the
// same values it gives: the mean and standard deviation use its pairwise
// summation order, quantiles its default linear interpolation (found by
// selection, not by sorting), distinct counts its notion of equality (NaN
// equal to NaN, -0.0 equal to 0.0).  Categories and repeated rows are found
// by hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core::colstats {

// ---------------------------------------------------------------------------
// Cell masks: out[i] = 1 where the test holds, 0 elsewhere
// ---------------------------------------------------------------------------

void flag_nan(const double* x, size_t n, uint8_t* out);
void flag_inf(const double* x, size_t n, uint8_t* out);
void flag_equal(const int64_t* x, size_t n, int64_t value, uint8_t* out);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// Sum of x[0..n) in the array library's pairwise order (np.add.reduce on a
// contiguous float64 array).
double pairwise_sum(const double* x, size_t n);
// The same summation without its final 0.0 + (a -0.0 sum stays -0.0): the
// part a sum of several runs of values is built from, run by run.
double pairwise_partial(const double* x, size_t n);
// pairwise_sum of the squared differences (a[i] - b[i])^2, i < n, without
// storing them: np.sum((a - b) ** 2) bit for bit.
double pairwise_sum_squared_differences(const double* a, const double* b, size_t n);

// np.mean and np.std (ddof 0) of x[0..n); NaN when n is 0.
void mean_std(const double* x, size_t n, double* mean, double* std);

// np.quantile(x, q) with the linear method for each of the nq levels in
// [0, 1]; x is reordered.  NaN for every level when n is 0 or x holds a NaN.
void quantiles(double* x, size_t n, const double* q, size_t nq, double* out);

// Number of distinct values: NaNs count once, -0.0 equals 0.0.
size_t count_distinct(const double* x, size_t n);
// Same for integers; values equal to `skip` are left out when skip_value.
size_t count_distinct(const int64_t* x, size_t n, bool skip_value = false, int64_t skip = 0);

// Whether there are at most `limit` distinct values (the count stops as soon
// as it passes the limit).
bool at_most_distinct(const double* x, size_t n, size_t limit);
bool at_most_distinct(const int64_t* x, size_t n, size_t limit);

// The figures of one numeric column.
struct Summary {
    size_t missing = 0;  // NaN values
    size_t inf = 0;      // +-inf values
    size_t count = 0;    // values summarised
    size_t unique = 0;   // distinct summarised values
    double mean = 0, std = 0;
    double q[5] = {0, 0, 0, 0, 0};  // levels 0, .25, .5, .75, 1
    // When asked for: the counts of the summarised values in `bins` even bins
    // over their range, as charts::even_bin_edges and charts::add_bin_counts
    // give them (empty when no value is summarised).
    std::vector<double> edges, counts;
};

// A float64 column: NaN is missing, +-inf infinite, every other value is
// summarised.  The mean and deviation are taken in the array library's
// summation order over the summarised values in row order, without a copy of
// them; quantiles and distinct values from the values spread over ranges of
// their order.  `bins` > 0 asks for the histogram too.
Summary summarize_column(const double* x, size_t n, size_t bins = 0);
// An integer column, each value taken as its float64 conversion.
Summary summarize_column(const int64_t* x, size_t n, size_t bins = 0);

// Values already selected, each taken as it is (NaN and infinities too, as
// the array library treats them); v is reordered.
Summary summarize_values(double* v, size_t n);

// ---------------------------------------------------------------------------
// Categories
// ---------------------------------------------------------------------------

// Distinct values in ascending order, each with the position of its first
// occurrence and its number of occurrences.
struct Counts {
    std::vector<size_t> first;
    std::vector<int64_t> count;
};

// Numbers; NaN values are skipped when skip_nan (else they form one value,
// placed last); -0.0 and 0.0 are one value.
Counts count_values(const double* x, size_t n, bool skip_nan);
Counts count_values(const int64_t* x, size_t n);
Counts count_values(const uint64_t* x, size_t n);

// A text given as its code points stored at a fixed width of 1, 2 or 4 bytes
// (equal texts have equal widths and bytes).  Width 0 marks a value that is
// not a text (skipped by the functions below).
struct Text {
    const void* data = nullptr;
    uint32_t length = 0;  // code points
    uint8_t width = 0;
};

bool text_equal(const Text& a, const Text& b);
// Code-point order.
bool text_less(const Text& a, const Text& b);

// Dense ids of distinct texts in order of first appearance (hashing; a text
// stored at the same address as a recently seen one is found without hashing
// it, so the texts must stay unchanged while the index is in use).
class TextIndex {
public:
    explicit TextIndex(size_t expected = 8);
    // Id of the text: a new one (equal to size() before the call) when unseen.
    size_t id(const Text& t);
    size_t size() const { return reps_.size(); }

private:
    static constexpr uint32_t kNone = ~(uint32_t) 0;
    struct Slot {
        uint64_t hash = 0;
        uint32_t id = kNone;
        uint32_t shape = 0;         // length and width of the text
        uint64_t head[2] = {0, 0};  // its first 16 bytes
    };
    struct Recent {
        const void* data = nullptr;
        uint32_t shape = 0;
        uint32_t id = 0;
    };
    static constexpr unsigned kRecentBits = 8;
    static constexpr size_t kRecent = size_t(1) << kRecentBits;
    size_t lookup(const Text& t, uint32_t shape);
    void grow();
    Recent recent_[kRecent];
    std::vector<Slot> slots_;
    std::vector<Text> reps_;
    size_t mask_ = 0;
};

// Texts; values of width 0 are skipped.  Ascending code-point order.
Counts count_texts(const Text* t, size_t n);
// The same result from distinct texts already counted: text k, first seen at
// first[k], occurs count[k] times.
Counts order_text_counts(const Text* texts, const std::vector<size_t>& first, const std::vector<int64_t>& count);
// Positions of the first occurrence of each distinct text, in order of
// appearance (values of width 0 are skipped).
std::vector<size_t> first_texts(const Text* t, size_t n);
// Whether there are at most `limit` distinct texts (stops past the limit).
bool at_most_distinct_texts(const Text* t, size_t n, size_t limit);

// Positions of the counts from the most to the least frequent: a stable
// ascending order of the counts, reversed (equal counts: later first).
std::vector<size_t> rank_by_count(const int64_t* counts, size_t n);

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

// One column of a table as a row key.  Float values are equal when == or
// both NaN; Int values when equal; Text values when equal texts or both
// missing (width 0).
struct KeyColumn {
    enum Kind { Float, Int, Texts } kind = Int;
    const double* f = nullptr;
    const int64_t* i = nullptr;
    const Text* t = nullptr;
};

// True when the rows are certainly pairwise different over these columns
// (all row hashes differ), so that no row of a wider table can repeat.
bool rows_distinct(const KeyColumn* cols, size_t ncols, size_t nrows);

// flags[r] = 1 when row r has an identical row elsewhere in the table.
void duplicated_rows(const KeyColumn* cols, size_t ncols, size_t nrows, uint8_t* flags);

// ---------------------------------------------------------------------------
// Timestamps (int64 ticks, INT64_MIN for a missing value)
// ---------------------------------------------------------------------------

struct DateSummary {
    size_t missing = 0;
    size_t unique = 0;
    long long argmin = -1, argmax = -1;  // first position of the earliest / latest value
};
DateSummary summarize_dates(const int64_t* x, size_t n);

}  // namespace velkor::core::colstats
