// Row positions of a table of n rows: the two parts of a random split, and
// the selections of rows by a set of positions, in linear time (a mark per
// row instead of sorting or hashing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core {

// The two parts of a split of the ascending positions rows[0..n): part a
// holds rows[a_at[i]] (i < n_a), part b rows[b_at[i]] (i < n_b), each in
// ascending order.  a_at and b_at are positions into rows, disjoint and
// within [0, n) (two slices of one permutation); false, with the outputs
// unspecified, when they are not.
bool split_positions(const int64_t* rows, size_t n, const int64_t* a_at, size_t n_a, const int64_t* b_at,
                     size_t n_b, std::vector<int64_t>& out_a, std::vector<int64_t>& out_b);

// The positions of [0, n) that set[0..k) does not hold (set in any order,
// repeats allowed), ascending: np.setdiff1d(np.arange(n), set).
std::vector<int64_t> missing_positions(const int64_t* set, size_t k, size_t n);

// The positions rows[0..m) that set[0..k) holds (`held`) or does not hold,
// in their order: rows[np.isin(rows, set, invert=not held)].  Membership is
// decided within [0, n): a position outside it is held by no set.
std::vector<int64_t> select_positions(const int64_t* rows, size_t m, const int64_t* set, size_t k, size_t n,
                                      bool held);

}  // namespace velkor::core
