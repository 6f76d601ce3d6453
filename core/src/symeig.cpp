/*
 * Computes eigenvalues and eigenvectors of a dense symmetric matrix, and from them its
 * pseudo-inverse. symmetric_eigen copies the input, reduces the copy to tridiagonal form, then
 * drives the sub-diagonal to zero with shifted QR steps. Both stages update the same Q, which must
 * start as the identity, so its columns end up as the eigenvectors. Matrices are row-major and
 * both triangles of the input are read.
 */
#include <velkor/core/symeig.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace velkor::core {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Euclidean norm of v[0..n), scaled against overflow.
double norm_of(const double* v, size_t n) {
    double scale = 0.0;
    for (size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(v[i]));
    if (scale == 0.0 || !std::isfinite(scale)) return scale;
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Dividing by the largest magnitude keeps each square at or below 1, so large entries
        // cannot overflow the sum.
        double t = v[i] / scale;
        ss += t * t;
    }
    return scale * std::sqrt(ss);
}

// Reduces the symmetric A (m x m, overwritten) to tridiagonal form
// T = Q^T A Q by Householder reflections: diag into d, sub-diagonal into e
// (e[i] couples i and i + 1).  Q (m x m) is accumulated when not null.
void tridiagonalize(std::vector<double>& A, size_t m, std::vector<double>& d, std::vector<double>& e, double* Q) {
    std::vector<double> v(m), p(m), w(m);
    // Stops two short of m because the last 2 x 2 block is already tridiagonal.
    for (size_t k = 0; k + 2 < m; ++k) {
        const size_t n2 = m - k - 1;  // size of the trailing block
        for (size_t i = 0; i < n2; ++i) v[i] = A[(k + 1 + i) * m + k];
        double alpha = norm_of(v.data(), n2);
        if (alpha == 0.0) continue;
        double sign = v[0] >= 0.0 ? 1.0 : -1.0;
        // Adding alpha with the sign of v[0] avoids cancellation. For the column (3, 4), alpha is
        // 5 and v becomes (8, 4), a reflection that maps the column to (-5, 0).
        v[0] += sign * alpha;
        double vv = 0.0;
        for (size_t i = 0; i < n2; ++i) vv += v[i] * v[i];
        // The squares of tiny entries can underflow to zero although alpha did not, and beta would
        // then divide by zero.
        if (vv == 0.0) continue;
        double beta = 2.0 / vv;
        // p = beta * B v over the trailing block B = A[k+1.., k+1..]
        for (size_t i = 0; i < n2; ++i) {
            const double* row = &A[(k + 1 + i) * m + k + 1];
            double s = 0.0;
            for (size_t j = 0; j < n2; ++j) s += row[j] * v[j];
            p[i] = beta * s;
        }
        double pv = 0.0;
        for (size_t i = 0; i < n2; ++i) pv += p[i] * v[i];
        double K = 0.5 * beta * pv;
        // With this w, subtracting v w^T + w v^T equals reflecting B from both sides, without
        // forming the reflection matrix.
        for (size_t i = 0; i < n2; ++i) w[i] = p[i] - K * v[i];
        for (size_t i = 0; i < n2; ++i) {
            double* row = &A[(k + 1 + i) * m + k + 1];
            for (size_t j = 0; j < n2; ++j) row[j] -= v[i] * w[j] + w[i] * v[j];
        }
        A[(k + 1) * m + k] = A[k * m + k + 1] = -sign * alpha;
        for (size_t i = 1; i < n2; ++i) A[(k + 1 + i) * m + k] = A[k * m + k + 1 + i] = 0.0;
        if (Q) {
            // Multiplies Q by the reflection from the right, row by row; only columns k + 1 and up
            // change.
            for (size_t r = 0; r < m; ++r) {
                double* row = Q + r * m + k + 1;
                double s = 0.0;
                for (size_t i = 0; i < n2; ++i) s += row[i] * v[i];
                s *= beta;
                if (s != 0.0)
                    for (size_t i = 0; i < n2; ++i) row[i] -= s * v[i];
            }
        }
    }
    for (size_t i = 0; i < m; ++i) d[i] = A[i * m + i];
    for (size_t i = 0; i + 1 < m; ++i) e[i] = A[(i + 1) * m + i];
}

bool negligible(const std::vector<double>& d, const std::vector<double>& e, size_t i) {
    double bound = kEps * (std::fabs(d[i]) + std::fabs(d[i + 1]));
    // The second test covers neighbouring diagonal entries that are both zero, where the relative
    // bound would be zero too.
    return std::fabs(e[i]) <= bound || std::fabs(e[i]) < std::numeric_limits<double>::min();
}

// Diagonalises the tridiagonal (d, e) by implicit QR steps with Wilkinson
// shifts; the rotations are applied to the columns of Q (m x m) when given.
void tridiagonal_qr(std::vector<double>& d, std::vector<double>& e, size_t m, double* Q) {
    if (m < 2) return;
    size_t hi = m - 1;
    size_t budget = 60 * m + 60;  // sweeps; convergence is cubic, this is never reached in practice
    while (hi > 0 && budget > 0) {
        // lo moves up to the start of the unreduced block that ends at hi; entries outside lo..hi
        // are left alone in this sweep.
        size_t lo = hi;
        while (lo > 0 && !negligible(d, e, lo - 1)) --lo;
        // The last coupling is negligible, so d[hi] is final and the block shrinks without using
        // up budget.
        if (lo == hi) {
            e[hi - 1] = 0.0;
            --hi;
            continue;
        }
        --budget;
        // Wilkinson shift: the eigenvalue of the trailing 2 x 2 block nearer d[hi].
        double dd = 0.5 * (d[hi - 1] - d[hi]);
        double b = e[hi - 1];
        double root = std::hypot(dd, b);
        // The sign given to root avoids cancellation, and b is not zero here, so the divisor is
        // not either. For d = (2, 2) and e = 1, dd is 0, root is 1 and mu is 1, an eigenvalue of
        // that block.
        double mu = d[hi] - b * b / (dd + (dd >= 0.0 ? root : -root));
        double x = d[lo] - mu, z = e[lo];
        // Each rotation removes the out-of-place entry z left by the one before and creates the
        // next one a row further down, until it leaves the block at hi.
        for (size_t k = lo; k < hi; ++k) {
            double r = std::hypot(x, z);
            double c = 1.0, s = 0.0;
            if (r != 0.0) {
                c = x / r;
                s = z / r;
            }
            if (k > lo) e[k - 1] = r;
            // The three old values are saved first because each of the updates below needs them.
            double a = d[k], bk = e[k], an = d[k + 1];
            d[k] = c * c * a + 2.0 * c * s * bk + s * s * an;
            d[k + 1] = s * s * a - 2.0 * c * s * bk + c * c * an;
            e[k] = c * s * (an - a) + (c * c - s * s) * bk;
            if (k + 1 < hi) {
                z = s * e[k + 1];
                e[k + 1] = c * e[k + 1];
                x = e[k];
            }
            if (Q) {
                for (size_t row = 0; row < m; ++row) {
                    double* q = Q + row * m;
                    double qk = q[k], qk1 = q[k + 1];
                    q[k] = c * qk + s * qk1;
                    q[k + 1] = -s * qk + c * qk1;
                }
            }
        }
    }
}

}  // namespace

void symmetric_eigen(const double* a, size_t m, double* values, double* vectors) {
    if (m == 0) return;
    std::vector<double> A(a, a + m * m);
    // e keeps one element even for m = 1, where there is no coupling.
    std::vector<double> d(m), e(m > 1 ? m - 1 : 1, 0.0);
    std::vector<double> Q;
    if (vectors) {
        Q.assign(m * m, 0.0);
        for (size_t i = 0; i < m; ++i) Q[i * m + i] = 1.0;
    }
    tridiagonalize(A, m, d, e, vectors ? Q.data() : nullptr);
    tridiagonal_qr(d, e, m, vectors ? Q.data() : nullptr);
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts indices rather than values, so that column j of vectors can be picked to match
    // values[j], in ascending order.
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return d[i] < d[j]; });
    for (size_t j = 0; j < m; ++j) values[j] = d[order[j]];
    if (vectors)
        for (size_t r = 0; r < m; ++r)
            for (size_t j = 0; j < m; ++j) vectors[r * m + j] = Q[r * m + order[j]];
}

void symmetric_pinv(const double* a, size_t m, double* out, double rcond) {
    if (m == 0) return;
    std::vector<double> lam(m), V(m * m);
    symmetric_eigen(a, m, lam.data(), V.data());
    double top = 0.0;
    for (double l : lam) top = std::max(top, std::fabs(l));
    // The cutoff is relative to the largest magnitude, so negative eigenvalues count as well. For
    // an all-zero matrix it is 0, no eigenvalue exceeds it, and the result is all zeros.
    double cutoff = rcond * top;
    std::vector<double> inv(m, 0.0);
    for (size_t j = 0; j < m; ++j)
        if (std::fabs(lam[j]) > cutoff) inv[j] = 1.0 / lam[j];
    for (size_t r = 0; r < m; ++r)
        for (size_t c = r; c < m; ++c) {
            double s = 0.0;
            for (size_t j = 0; j < m; ++j) s += V[r * m + j] * inv[j] * V[c * m + j];
            // Only the upper triangle is computed; mirroring it makes the result exactly
            // symmetric.
            out[r * m + c] = out[c * m + r] = s;
        }
}

}  // namespace velkor::core
