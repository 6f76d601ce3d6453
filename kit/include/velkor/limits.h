// Bounds of the counts that set how much a call allocates or how long it runs
// (bins, grid levels, repeats, trees).  Each is checked before any work, and
// the error names the argument and the bound.
#pragma once

#include <velkor/kit.h>

#include <climits>
#include <string>

namespace velkor::limits {

// Shuffles or perturbed copies of the data (`n_repeats`).
constexpr long long kMaxRepeats = 10000;
// Trees of a model a test or an analysis fits itself (`n_estimators`).
constexpr long long kMaxTrees = 100000;
// Levels of an effect grid along one feature (`grid_resolution`).
constexpr long long kMaxGrid = 1000;

// A count from 1 to `most`: TypeError for what is not an integer, ValueError
// "<name> must be at least 1, got ..." or "<name> must be at most <most>,
// got ..." outside the range (integers of any size included).
inline long long count(nanobind::handle value, const char* name, long long most) {
    long long v = kit::to_integer(value, name, LLONG_MIN, most);
    if (v < 1) kit::raise(PyExc_ValueError, std::string(name) + " must be at least 1, got " + std::to_string(v));
    return v;
}

}  // namespace velkor::limits
