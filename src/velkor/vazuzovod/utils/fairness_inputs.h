// The inputs of the fairness metrics as the core takes them: the metric's
// code, the favourable indicator of the target and the favourable score of
// the predictions.  Shared by the fairness helpers and the tests that sweep
// a probability cut-off.
#pragma once

#include <velkor/array.h>
#include <velkor/core/fairness.h>
#include <velkor/kit.h>

#include <string>
#include <vector>

namespace velkor::fairness_inputs {

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace fair = velkor::core::fairness;
using nb::handle;
using nb::object;

inline handle numpy() {
    static handle m = kit::keep(kit::import("numpy"));
    return m;
}

inline const char* const kMetricNames = "'AIR', 'SMD', 'PR' or 'RR'";

// The code of a fairness metric name; false for any other value.
inline bool metric_code(handle name, fair::Metric& out) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string s = nb::cast<std::string>(name);
    if (s == "AIR") out = fair::Metric::AIR;
    else if (s == "SMD") out = fair::Metric::SMD;
    else if (s == "PR") out = fair::Metric::PR;
    else if (s == "RR") out = fair::Metric::RR;
    else return false;
    return true;
}

inline fair::Metric require_metric(handle name) {
    fair::Metric m;
    if (!metric_code(name, m))
        kit::raise(PyExc_ValueError, "Unknown fairness metric " + kit::repr_of(name).substr(0, 200) +
                                         "; use one of " + kMetricNames + ".");
    return m;
}

// Values of one row each, flattened; `what` names them in errors.
inline object flat(handle values, const char* what) {
    if (values.is_none()) kit::raise(PyExc_ValueError, std::string("The fairness metric needs ") + what + "; got None.");
    return numpy().attr("asarray")(values).attr("reshape")(-1);
}

inline kit::Column<double> as_numbers(handle values, const char* what) {
    object arr = flat(values, what);
    try {
        return kit::column<double>(arr);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        kit::raise(PyExc_ValueError, std::string("The ") + what + " of a fairness metric must be numbers.");
    }
}

// 1.0 where the target's label is the favourable one, else 0.0.
inline kit::Column<double> favourable_target(handle y, handle favorable_label) {
    object arr = flat(y, "the target");
    object hit = arr.attr("__eq__")(favorable_label);
    if (hit.is(nb::handle(Py_NotImplemented)) || !nb::hasattr(hit, "astype"))
        hit = numpy().attr("zeros")(nb::len(arr), nb::arg("dtype") = "bool");
    return kit::column<double>(hit.attr("astype")("float64"));
}

// The favourable score of every prediction for the ratio metrics: 1.0 where a
// predicted label is the favourable one; for class probabilities, the
// probability of the favourable label.  Anything else is refused.
inline std::vector<double> favourable_score(const kit::Column<double>& p, long favorable_label, const char* metric) {
    fair::PredictionKind kind;
    {
        kit::nogil release;
        kind = fair::prediction_kind(p.data, p.size);
    }
    std::vector<double> s(p.size);
    if (kind.integral) {
        const double fav = (double) favorable_label;
        for (size_t i = 0; i < p.size; ++i) s[i] = p.data[i] != p.data[i] ? p.data[i] : (p.data[i] == fav ? 1.0 : 0.0);
        return s;
    }
    if (kind.unit && (favorable_label == 0 || favorable_label == 1)) {
        for (size_t i = 0; i < p.size; ++i) s[i] = favorable_label == 1 ? p.data[i] : 1.0 - p.data[i];
        return s;
    }
    kit::raise(PyExc_ValueError,
               std::string("The fairness metric '") + metric +
                   "' compares predicted labels or class probabilities, and the predictions are neither; use 'SMD' "
                   "for the predictions of a regression model.");
}

inline long favourable_label_value(handle favorable_label) {
    kit::check_int(favorable_label, "favorable_label");
    return (long) kit::to_integer(favorable_label, "favorable_label", LONG_MIN, LONG_MAX);
}

}  // namespace velkor::fairness_inputs
