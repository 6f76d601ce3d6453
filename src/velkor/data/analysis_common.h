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

// ---------------------------------------------------------------------------
// Preprocessing steps
// ---------------------------------------------------------------------------

inline bool contains(handle container, handle item) { return truthy(container.attr("__contains__")(item)); }

// The data part as the dataset's preprocessing pipeline delivers it to a step
// appended now: the unprocessed table passed through the steps already in the
// pipeline, at the part's rows.
inline object step_fit_table(handle ds, handle part) {
    object rows = ds.attr("get_sample_idx")(nb::arg("dataset") = part);  // validates the part
    std::string p = nb::cast<std::string>(part);
    bool main_part = p == "main" || p == "train" || p == "test";
    object raw = main_part ? object(ds.attr("raw_data")) : object(ds.attr("raw_extra_data")[part]);
    object table = raw;
    if (nb::hasattr(ds, "get_preprocessor")) {
        object pipeline = ds.attr("get_preprocessor")();
        if (nb::len(nb::getattr(pipeline, "steps", nb::list())) > 0) table = pipeline.attr("transform")(raw);
    }
    if (main_part) table = table.attr("iloc")[rows];
    return table;
}

// The feature type of each column of a table: the dataset's own type of a
// column it knows, the type detected from the values for any other column
// (such as the indicator or one-hot columns of an earlier step).
inline nb::list column_types(handle ds, handle table) {
    nb::list names = nb::borrow<nb::list>(ds.attr("all_feature_names"));
    nb::list types = nb::borrow<nb::list>(ds.attr("all_feature_types"));
    nb::dict known;
    for (size_t j = 0; j < nb::len(names) && j < nb::len(types); ++j) known[names[j]] = types[j];
    nb::list unknown;
    for (handle col : table.attr("columns"))
        if (!contains(known, col)) unknown.append(col);
    if (nb::len(unknown)) {
        static handle check_type = kit::keep(kit::import_attr("velkor.data.utils.checks", "check_type"));
        object detected = check_type(table[unknown])[0];
        for (size_t j = 0; j < nb::len(unknown); ++j) known[unknown[j]] = detected[j];
    }
    nb::list out;
    for (handle col : table.attr("columns")) out.append(known[col]);
    return out;
}

// A step's `features` as a list of column names: None gives `defaults`; a
// name, or a list or tuple of names, must name columns of `columns` (an
// unknown name is refused; a repeated one counts once).
inline nb::list step_features(handle features, handle columns, handle defaults) {
    if (features.is_none()) return nb::list(defaults);
    nb::list given;
    if (PyUnicode_CheckExact(features.ptr())) {
        given.append(features);
    } else if (PyTuple_CheckExact(features.ptr()) || PyList_CheckExact(features.ptr())) {
        for (handle f : features) given.append(f);
    } else {
        kit::raise_arg_type("features", "str, list or tuple", features);
    }
    nb::list out;
    for (handle f : given) {
        if (!contains(columns, f))
            kit::raise(PyExc_ValueError, "Unknown feature " + kit::repr_of(f) + ": it is not a column of the data.");
        if (!contains(out, f)) out.append(f);
    }
    return out;
}

// A table handed to a step's transform: a data frame as it is (its columns
// are found by name), or a 2-D array whose columns are, in order, `names`.
inline object step_table(handle data, handle names) {
    if (nb::hasattr(data, "iloc") && nb::hasattr(data, "columns")) return nb::borrow(data);
    object arr = np().attr("asarray")(data);
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    if (nb::len(shape) != 2 || nb::cast<size_t>(shape[1]) != nb::len(names))
        kit::raise(PyExc_ValueError, "The step expects a data frame, or a 2-D array of " + std::to_string(nb::len(names)) +
                                         " columns " + kit::str_of(names) + "; got an array of shape " +
                                         kit::str_of(shape) + ".");
    return pd().attr("DataFrame")(arr, nb::arg("columns") = names);
}

// Column `name` of a step's input table; a missing column is refused.
inline object step_column(handle table, handle name, const char* step) {
    if (!contains(table.attr("columns"), name))
        kit::raise(PyExc_ValueError, "The table lacks the column " + kit::repr_of(name) + " that the " + step +
                                         " step works on.");
    nb::list key;
    key.append(name);
    return table[key];
}

// A step's attribute set by `run`; a step that has not run is refused.
inline object fitted_attr(handle self, const char* name, const char* step) {
    if (!nb::hasattr(self, name))
        kit::raise(PyExc_ValueError, std::string("The ") + step + " step is not fitted yet; call run first.");
    return nb::getattr(self, name);
}

// ---------------------------------------------------------------------------
// Explorers
// ---------------------------------------------------------------------------

// Position of a feature among the dataset's feature names (an unknown name
// raises the list's own ValueError).
inline size_t feature_position(handle names, handle name) { return nb::cast<size_t>(names.attr("index")(name)); }

// The rows of a data part restricted to the named columns (in the given
// order, a name may repeat): the array the dataset's `get_data` gives for the
// part, at those columns, read without the other columns.
inline object part_matrix(handle ds, handle part, handle names) {
    object rows = ds.attr("get_sample_idx")(nb::arg("dataset") = part);  // validates the part
    std::string p = nb::cast<std::string>(part);
    bool main_part = p == "main" || p == "train" || p == "test";
    object table = main_part ? object(ds.attr("data")) : object(ds.attr("extra_data")[part]);
    size_t n = nb::len(table);
    // The main part's rows are the active rows in stored order: all of them
    // when there are as many as the table has.
    bool every_row = nb::len(rows) == n &&
                     (p == "main" || truthy(np().attr("array_equal")(rows, np().attr("arange")(n))));
    nb::list cols(names);
    if (nb::len(cols) == 1) {  // one column: a view of the table's own array
        object col = table[cols[0]];
        if (nb::hasattr(col, "to_numpy") && !nb::hasattr(col, "columns")) {
            object values = col.attr("to_numpy")();
            if (!every_row) values = values.attr("take")(rows);
            return values.attr("reshape")(-1, 1);
        }
    }
    // Every column in the table's order: the table's own array (a view when
    // the columns share one dtype).
    bool whole = every_row && truthy(table.attr("columns").attr("equals")(pd().attr("Index")(cols)));
    if (whole) return table.attr("to_numpy")();
    object sub = table[cols];
    if (!every_row) sub = sub.attr("iloc")[rows];
    return sub.attr("to_numpy")();
}

// The explorers' row sample of a part of n rows: when `sample_size` is given
// and smaller than n, the array library's global generator is seeded with
// `random_state` and `sample_size` distinct positions are drawn (in the order
// drawn); otherwise None: every row, in order, and the generator untouched.
inline object sample_positions(size_t n, handle sample_size, handle random_state) {
    if (sample_size.is_none()) return nb::none();
    if (nb::cast<long long>(sample_size) >= (long long) n) return nb::none();
    seed_global(random_state);
    return np().attr("random").attr("choice")(nb::int_(n), sample_size, nb::arg("replace") = false);
}

inline bool sample_due(size_t n, handle sample_size) {
    return !sample_size.is_none() && nb::cast<long long>(sample_size) < (long long) n;
}

// The rows at `positions` (None: every row).
inline object take_rows(handle data, handle positions) {
    if (positions.is_none()) return nb::borrow(data);
    return data[positions];
}

// Rows of a 2-D array without a missing or infinite value in the columns at
// the given positions.
inline object clean_rows(handle data, const std::vector<size_t>& positions) {
    static handle clean = kit::keep(kit::import_attr("velkor.data.utils.preprocess", "clean_nan_inf"));
    nb::list cols;
    for (size_t j : positions) cols.append(j);
    return clean(data, nb::arg("clean_features") = cols);
}

// Column j of a 2-D array.
inline object column(handle data, size_t j) {
    return data[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

// A column as float64 numbers (values that are no number become NaN).
inline object as_float(handle col) {
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") return col.attr("astype")("float64", nb::arg("copy") = false);
    return pd().attr("to_numeric")(pd().attr("Series")(col, nb::arg("dtype") = "object"), nb::arg("errors") = "coerce")
        .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np().attr("nan"));
}

// Hides the line of the chart's first x axis.
inline void hide_x_axis_line(handle chart) {
    nb::dict line;
    line["show"] = false;
    nb::setattr(chart.attr("xAxis")[0], "axisLine", line);
}

// The result of an explorer (built with the keywords an explorer gives).
inline object explore_result(handle key, handle ds, handle inputs, handle table, handle options) {
    static handle cls = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    nb::dict kw;
    kw["key"] = key;
    kw["data"] = nb::getattr(ds, "name", nb::none());
    kw["inputs"] = inputs;
    if (table.is_valid()) kw["table"] = table;
    if (options.is_valid()) kw["options"] = options;
    return cls(**kw);
}

}  // namespace velkor::data
