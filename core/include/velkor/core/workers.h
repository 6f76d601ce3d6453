// velkor core: how many worker threads a kernel may split its work over.
#pragma once

#include <cstddef>

namespace velkor::core {

// The CPUs available to the process, at most OMP_NUM_THREADS when that is set
// to a positive number; at least 1.
size_t worker_threads();

}  // namespace velkor::core
