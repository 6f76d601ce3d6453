// velkor core: numeric kernels without any Python dependency.  Interfaces take
// plain pointers and lengths so that modules can call them on NumPy buffers
// with the GIL released.
#pragma once

#include <cstddef>

namespace velkor::core {

// Sum and count of the finite values of x[0..n).
struct FiniteSum {
    double sum = 0.0;
    size_t count = 0;
};
FiniteSum finite_sum(const double* x, size_t n);

// True when every value of x[0..n) is finite (blocks of rows on the call's
// workers).
bool all_finite(const double* x, size_t n);

// memcpy(dst, src, n) on the workers its memory traffic takes: fresh memory
// at dst is faulted in by the workers that write it, side by side.
void copy_bytes(void* dst, const void* src, size_t n);

// copy_bytes of `rows` runs of n doubles (a block of a table's float
// columns, a column per run), noting whether each run holds a NaN:
// has_nan[r] for run r.  Each piece is looked at while the cache holds it,
// so that knowing costs no second pass over memory.
void copy_doubles_noting_nan(double* dst, const double* src, size_t rows, size_t n, char* has_nan);

}  // namespace velkor::core
