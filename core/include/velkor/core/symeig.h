// velkor core: eigen decomposition of small dense symmetric matrices.
//
// Householder reduction to tridiagonal form followed by implicit QR steps
// with Wilkinson shifts.  Matrices are row-major m x m; only the full
// symmetric storage is read (both triangles must hold the same values).
#pragma once

#include <cstddef>

namespace velkor::core {

// Eigenvalues of the symmetric matrix a (m x m) in ascending order into
// values[0..m).  When `vectors` is not null it receives the eigenvectors as
// the columns of an m x m row-major matrix, column j belonging to values[j].
void symmetric_eigen(const double* a, size_t m, double* values, double* vectors);

// Pseudo-inverse of the symmetric matrix a (m x m) into out (m x m): the
// eigen directions whose eigenvalue is at most rcond times the largest
// absolute eigenvalue are left out (as a singular-value cut-off would).
void symmetric_pinv(const double* a, size_t m, double* out, double rcond = 1e-15);

}  // namespace velkor::core
