// velkor core: clusters of rows by k-medoids on a distance matrix, and the
// distance of rows by the leaves of a random forest.
//
// Two rows are close for a forest when many of its trees put them into the
// same leaf: distance = 1 - (trees sharing a leaf) / trees.  Rows clustered on
// it form regions of the feature space that the forest treats alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core::kmedoids {

// d[i * n + j] = 1 - (number of trees t with leaves[i * T + t] ==
// leaves[j * T + t]) / T for the n rows of a leaves table (n rows by T trees).
// Rows are split over the call's workers.
void forest_distance(const int64_t* leaves, size_t n, size_t trees, double* d);

struct Clustering {
    std::vector<int64_t> medoids;  // k row positions
    std::vector<int32_t> labels;   // n: the position of each row's medoid in `medoids`
    double cost = 0;               // sum over the rows of the distance to their medoid
    size_t iterations = 0;
};

// Partitioning around medoids: the greedy BUILD start, then the best
// improving swap of a medoid and a row until none improves the cost
// (each pass scores every swap from the rows' nearest and second-nearest
// medoids; candidates are split over the call's workers).  k is at most n.
// Ties go to the lowest row position; the result does not depend on the
// number of workers.
Clustering pam(const double* d, size_t n, size_t k, size_t max_iter = 100);

// Alternating k-medoids: a k-medoids++ start drawn with `seed`, then rows are
// assigned to their nearest medoid and each cluster's medoid moved to its row
// of least total distance, until the medoids stay.
Clustering alternate(const double* d, size_t n, size_t k, uint64_t seed, size_t max_iter = 100);

}  // namespace velkor::core::kmedoids
