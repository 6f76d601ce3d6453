// What the data analyses share: the library handles, the recorded inputs,
// argument range checks, the result object and the outlier result layout.
#pragma once

#include <velkor/analysis.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace velkor::data {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

inline handle np() {
    static handle h = kit::keep(kit::import("numpy"));
    return h;
}

inline handle pd() {
    static handle h = kit::keep(kit::import("pandas"));
    return h;
}

inline handle plotvane() {
    static handle h = kit::keep(kit::import("plotvane"));
    return h;
}

inline bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline nb::list list_of(std::initializer_list<handle> items) {
    nb::list l;
    for (handle h : items) l.append(h);
    return l;
}

inline std::string text(handle v) { return kit::str_of(v); }

// The call's arguments (all but self) with their keys in alphabetical order.
inline nb::dict sorted_inputs(const kit::Call& c) {
    nb::dict all = c.as_kwargs();
    std::vector<std::string> keys;
    for (auto kv : all) keys.push_back(nb::cast<std::string>(kv.first));
    std::sort(keys.begin(), keys.end());
    nb::dict out;
    for (const std::string& k : keys) out[k.c_str()] = all[k.c_str()];
    return out;
}

// A number in [lo, hi] (NaN refused); `what` names the argument.
inline double check_range(handle v, const char* what, double lo, double hi, bool lo_open = false) {
    double d = nb::cast<double>(v);
    bool ok = !std::isnan(d) && (lo_open ? d > lo : d >= lo) && d <= hi;
    if (!ok) {
        auto num = [](double x) { return kit::repr_of(nb::float_(x)); };
        kit::raise(PyExc_ValueError, std::string(what) + " must lie in " + (lo_open ? "(" : "[") + num(lo) + ", " + num(hi) +
                                         "]; got " + kit::repr_of(v) + ".");
    }
    return d;
}

// `value` must be one of `allowed` (exact text).
inline std::string check_choice(handle v, const char* what, std::initializer_list<const char*> allowed) {
    std::string s = nb::cast<std::string>(v);
    std::string names;
    size_t i = 0;
    for (const char* a : allowed) {
        if (s == a) return s;
        names += (i ? (i + 1 == allowed.size() ? " or " : ", ") : "") + std::string("\"") + a + "\"";
        ++i;
    }
    kit::raise(PyExc_ValueError, std::string(what) + " must be " + names + "; got " + kit::repr_of(v) + ".");
}

// Seeds the array library's global generator, as every random procedure does.
inline void seed_global(handle random_state) { np().attr("random").attr("seed")(random_state); }

inline object make_result(const char* key, handle dataset, handle inputs, handle value, handle table, handle options,
                          handle func = handle()) {
    static handle cls = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    nb::dict kw;
    kw["key"] = key;
    kw["data"] = nb::getattr(dataset, "name", nb::none());
    kw["inputs"] = inputs;
    kw["value"] = value;
    kw["table"] = table;
    kw["options"] = options;
    if (func.is_valid() && !func.is_none()) kw["func"] = func;
    return cls(**kw);
}

// Strips the chart's first y axis line, as every one-axis chart of the data
// analyses does.
inline void hide_y_axis_line(handle chart) {
    nb::dict line;
    line["show"] = false;
    nb::setattr(chart.attr("yAxis")[0], "axisLine", line);
}

// The result of an outlier detection: the rows of the part whose score lies
// strictly above the `threshold`-quantile of all scores are outliers.
//   value: "outlier_idx" (positions within the part, ascending),
//          "raw_outlier_idx" (their positions in the main table, or in the
//          extra table for an extra data set), "scores", "cutoff"
//   table: "outliers" and "non-outliers", the raw feature rows labelled by
//          their positions within the part
//   options: histogram of the scores with the cut-off marked
inline object outlier_result(const char* key, handle dataset, handle inputs, handle part, handle X, object scores,
                             handle threshold, nb::dict extra_value, handle func) {
    handle N = np();
    object cutoff = nb::float_(N.attr("quantile")(scores, nb::arg("q") = threshold));
    object flags = scores.attr("__gt__")(cutoff);
    object out_pos = N.attr("flatnonzero")(flags);
    object in_pos = N.attr("flatnonzero")(N.attr("logical_not")(flags));
    object names = dataset.attr("feature_names");
    auto rows = [&](handle pos) {
        return pd().attr("DataFrame")(X[pos], nb::arg("columns") = names, nb::arg("index") = pos);
    };
    nb::dict table;
    table["outliers"] = rows(out_pos);
    table["non-outliers"] = rows(in_pos);

    object sample_idx = dataset.attr("get_sample_idx")(nb::arg("dataset") = part);
    nb::dict value;
    value["outlier_idx"] = out_pos;
    value["raw_outlier_idx"] = sample_idx[out_pos];
    value["scores"] = scores;
    value["cutoff"] = cutoff;
    for (auto kv : extra_value) value[kv.first] = kv.second;

    handle pv = plotvane();
    object chart = pv.attr("histplot")(scores);
    chart.attr("set_xaxis")(nb::arg("axis_name") = "Outlier Scores");
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Counts");
    chart.attr("add_vline")(cutoff, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
    chart.attr("set_title")("Score Distribution");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    hide_y_axis_line(chart);
    return make_result(key, dataset, inputs, value, table, chart.attr("render")(), func);
}

}  // namespace velkor::data
