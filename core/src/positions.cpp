/*
 * Splits, complements and filters lists of row positions by means of one byte mark per position of
 * [0, n), which avoids sorting or searching. Results follow the order of the scanned rows or
 * positions, not that of the index lists. split_positions rejects bad indices, while the other two
 * functions ignore them in the set.
 */
#include <velkor/core/positions.h>

namespace velkor::core {

namespace {

// A mark for every position of [0, n) that set[0..k) holds.
std::vector<uint8_t> marks_of(const int64_t* set, size_t k, size_t n) {
    std::vector<uint8_t> marks(n, 0);
    for (size_t i = 0; i < k; ++i)
        if (set[i] >= 0 && (size_t) set[i] < n) marks[set[i]] = 1;
    return marks;
}

}  // namespace

bool split_positions(const int64_t* rows, size_t n, const int64_t* a_at, size_t n_a, const int64_t* b_at,
                     size_t n_b, std::vector<int64_t>& out_a, std::vector<int64_t>& out_b) {
    // Subtracting instead of adding n_a + n_b avoids overflow, and the first test keeps the
    // subtraction from wrapping.
    if (n_a > n || n_b > n - n_a) return false;
    // 0: in neither part, 1: part a, 2: part b.
    std::vector<uint8_t> part(n, 0);
    auto mark = [&](const int64_t* at, size_t count, uint8_t which) {
        for (size_t i = 0; i < count; ++i) {
            // A nonzero mark means a repeat, within one list or across both.
            if (at[i] < 0 || (size_t) at[i] >= n || part[at[i]]) return false;
            part[at[i]] = which;
        }
        return true;
    };
    if (!mark(a_at, n_a, 1) || !mark(b_at, n_b, 2)) return false;
    // The marks are distinct: exactly n_a ones and n_b twos.
    out_a.resize(n_a);
    // Rows {7, 8, 9} with a_at {2, 0} and b_at {1} give {7, 9} and {8}.
    out_b.resize(n_b);
    size_t ia = 0, ib = 0;
    for (size_t j = 0; j < n; ++j) {
        if (part[j] == 1) out_a[ia++] = rows[j];
        else if (part[j] == 2) out_b[ib++] = rows[j];
    }
    return true;
}

std::vector<int64_t> missing_positions(const int64_t* set, size_t k, size_t n) {
    const std::vector<uint8_t> marks = marks_of(set, k, n);
    size_t count = 0;
    for (uint8_t m : marks) count += !m;
    std::vector<int64_t> out(count);
    size_t at = 0;
    for (size_t j = 0; j < n; ++j)
        if (!marks[j]) out[at++] = (int64_t) j;
    return out;
}

std::vector<int64_t> select_positions(const int64_t* rows, size_t m, const int64_t* set, size_t k, size_t n,
                                      bool held) {
    const std::vector<uint8_t> marks = marks_of(set, k, n);
    // Out-of-range rows count as not held: with set {1}, n = 3 and held false, rows {5, 1, -1}
    // yield {5, -1}.
    auto in = [&](int64_t r) { return (r >= 0 && (size_t) r < n && marks[r]) == held; };
    size_t count = 0;
    for (size_t i = 0; i < m; ++i) count += in(rows[i]);
    std::vector<int64_t> out(count);
    size_t at = 0;
    for (size_t i = 0; i < m; ++i)
        if (in(rows[i])) out[at++] = rows[i];
    return out;
}

}  // namespace velkor::core
