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
// Levels of an effect grid along one feature (`grid_size` of the functional
// ANOVA effects, whose pairs take every combination of levels).
constexpr long long kMaxGrid = 1000;
// Points of the grid of an explanation of one feature (ALE, partial
// dependence): the grid is held and drawn, and partial dependence scores
// every row at every point (at the default 5,000 rows, a few seconds).
constexpr long long kMaxFeatureGrid = 10000;
// Points along each feature of the grid of a pair of features (ALE, partial
// dependence, H-statistic): every cell of the grid is computed, and partial
// dependence scores every row in every cell.
constexpr long long kMaxPairGrid = 100;

// A count from 1 to `most`: TypeError for what is not an integer, ValueError
// "<name> must be at least 1, got ..." or "<name> must be at most <most>,
// got ..." outside the range (integers of any size included).
inline long long count(nanobind::handle value, const char* name, long long most) {
    long long v = kit::to_integer(value, name, LLONG_MIN, most);
    if (v < 1) kit::raise(PyExc_ValueError, std::string(name) + " must be at least 1, got " + std::to_string(v));
    return v;
}

// The same, the error of a count beyond `most` followed by what the bound
// protects: "<name> must be at most <most>, got <value> (<protects>)".
inline long long count(nanobind::handle value, const char* name, long long most, const std::string& protects) {
    try {
        return count(value, name, most);
    } catch (nanobind::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        std::string text = nanobind::cast<std::string>(nanobind::str(e.value()));
        if (text.rfind(std::string(name) + " must be at most ", 0) != 0) throw;
        kit::raise(PyExc_ValueError, text + " (" + protects + ")");
    }
}

}  // namespace velkor::limits
