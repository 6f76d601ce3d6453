// Writing one column of a row-major table, a line of memory per row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// Rows of a column-major table are copied into a row-major one a tile of
// this many rows at a time, column by column: a tile's rows (32 of them, a
// few kilobytes at the usual widths) stay in the core's first cache while
// every column writes into them.  (Tiles of 256 rows spilled to the second
// cache: a tenth to a fifth slower on four threads.)
constexpr size_t kTransposeTile = 32;

// Column `col` of the n x p row-major table `out` set to values[row(i) *
// stride], i < n, row(i) = at[i] (at null: i); stride 0 writes values[0]
// down the column.
//
// Compiled with PREFETCHW, so that the lines come in owned, ready for the
// store: the threads of a model's predict have just read them, and a line
// fetched for reading would then be asked for again for the write.  (A
// processor without the instruction takes it as a no-op.)
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("prfchw")))
#endif
inline void set_column(double* out, size_t n, size_t p, size_t col, const double* values, int64_t stride,
                       const int64_t* at = nullptr) {
    // Every store lands on a line of its own: the lines a few rows ahead are
    // fetched for writing while these are stored.
    constexpr size_t kAhead = 64;
    auto row = [at](size_t i) { return at ? at[i] : (int64_t) i; };
    size_t i = 0;
    for (; i + kAhead < n; ++i) {
        __builtin_prefetch(out + (i + kAhead) * p + col, 1);
        out[i * p + col] = values[row(i) * stride];
    }
    for (; i < n; ++i) out[i * p + col] = values[row(i) * stride];
}

}  // namespace velkor::core
