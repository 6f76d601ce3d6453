// The steps every tuner's `run` shares: the metric list and the scoring
// mapping, the data part, the ranked table of the candidates, the box plots,
// the categorical parameters, the parallel chart and the result.
#pragma once

#include <velkor/kit.h>
#include <velkor/data_view.h>
#include <velkor/model_threads.h>

#include <string>
#include <vector>

namespace velkor::tune {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

// What the tuners import when their module loads.
struct Shared {
    object np, pd, mc, metric_dict, parallel, result, regression, classification, reg_default, cls_default;
};

inline Shared load_shared() {
    Shared s;
    s.np = kit::import("numpy");
    s.pd = kit::import("pandas");
    s.mc = kit::import("plotvane");
    object utils = kit::import("velkor.models.tune.utils");
    s.metric_dict = utils.attr("METRIC_DICT");
    s.parallel = utils.attr("visualize_parallel_plot");
    object constants = kit::import("velkor.utils.constants");
    s.regression = constants.attr("REGRESSION");
    s.classification = constants.attr("CLASSIFICATION");
    s.reg_default = constants.attr("REGRESSION_METRIC_DEFAULT");
    s.cls_default = constants.attr("CLASSIFICATION_METRIC_DEFAULT");
    s.result = kit::import_attr("velkor.utils.results", "ValidationResult");
    return s;
}

inline bool equal(handle a, handle b) {
    int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Step 3: the metric names (the task's default when none is given).
inline object metric_list(const Shared& s, handle metric, handle dataset) {
    if (metric.is_none()) {
        object task = dataset.attr("task_type");
        nb::list one;
        if (equal(task, s.regression)) {
            one.append(s.reg_default);
            return one;
        }
        if (equal(task, s.classification)) {
            one.append(s.cls_default);
            return one;
        }
        return nb::none();
    }
    if (PyUnicode_Check(metric.ptr())) {
        nb::list one;
        one.append(metric);
        return one;
    }
    return nb::borrow(metric);
}

// Step 4: metric name -> scorer (KeyError for a name the table lacks).
inline nb::dict scoring_of(const Shared& s, handle metrics) {
    nb::dict scoring;
    object it = nb::steal(PyObject_GetIter(metrics.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object name = nb::steal(item);
        scoring[name] = s.metric_dict[name];
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return scoring;
}

// Step 5: features, target and weights of the data part (the dataset's
// cached read-only arrays: the search only reads them), unpacked as
// `X, y, w = ...` unpacks.
struct Part {
    object X, y, w;
};

inline Part data_part(handle dataset, handle part) {
    object got = kit::X_y_view(dataset, part);
    object items = kit::builtin("tuple")(got);
    const size_t k = nb::len(items);
    if (k > 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (k < 3) kit::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(k) + ")");
    return Part{items[0], items[1], items[2]};
}

// Step 7: fit the search on the part. The candidates' fits get the CPUs the
// package's own workers would take, as the zoo's do.
inline void fit_search(handle search, const Part& p) {
    kit::ModelThreads threads(true);
    search.attr("fit")(nb::arg("X") = p.X, nb::arg("y") = p.y.attr("ravel")(), nb::arg("sample_weight") = p.w);
}

// Steps 9 to 12: the table of the candidates: the parameters, the signed mean
// test score of each metric, its rank, and the mean fit time (named
// `time_name`), sorted by the first metric's rank.
inline object ranked_table(const Shared& s, handle results, const std::vector<object>& params, handle metrics,
                           handle scoring, const char* time_name) {
    nb::dict columns;
    nb::list names;
    for (const object& p : params) {
        columns[nb::str(("param_" + nb::cast<std::string>(nb::str(p))).c_str())] =
            results[nb::str(("param_" + nb::cast<std::string>(nb::str(p))).c_str())];
        names.append(p);
    }
    for (handle m : metrics) {
        std::string k = "mean_test_" + nb::cast<std::string>(nb::str(m));
        columns[k.c_str()] = results[k.c_str()];
        names.append(m);
    }
    for (handle m : metrics) {
        std::string k = "rank_test_" + nb::cast<std::string>(nb::str(m));
        columns[k.c_str()] = results[k.c_str()];
        names.append(nb::str((nb::cast<std::string>(nb::str(m)) + "_rank").c_str()));
    }
    columns["mean_fit_time"] = results["mean_fit_time"];
    names.append(time_name);
    object table = s.pd.attr("DataFrame")(columns);
    table.attr("columns") = names;
    for (handle m : metrics) table.attr("__setitem__")(m, table[m] * scoring[m].attr("_sign"));
    object first = metrics[0];
    return table.attr("sort_values")(nb::str((nb::cast<std::string>(nb::str(first)) + "_rank").c_str()));
}

// Step 13: one box plot per (parameter, metric); with skip_sequences a
// parameter whose best value is a list, tuple or array gets none.
inline void box_plots(const Shared& s, nb::dict& options, handle table, const std::vector<object>& params, handle metrics,
                      const char* title, bool skip_sequences) {
    for (const object& p : params) {
        for (handle m : metrics) {
            object column = table[p];
            if (skip_sequences) {
                object first = column.attr("iloc")[0];
                if (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr()) ||
                    PyObject_IsInstance(first.ptr(), s.np.attr("ndarray").ptr()) == 1)
                    continue;
            }
            object chart = s.mc.attr("boxplot")(nb::arg("x") = column.attr("values"), nb::arg("y") = table[m].attr("values"),
                                                nb::arg("orient") = "vertical");
            chart.attr("set_yaxis")(nb::arg("axis_name") = m);
            chart.attr("set_xaxis")(nb::arg("axis_name") = p);
            chart.attr("set_title")(title);
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            options[nb::make_tuple(p, m)] = chart.attr("render")();
        }
    }
}

// Step 14: the parameters whose candidates are a list or tuple without
// numbers (booleans count as numbers).
inline nb::dict categorical_params(handle space) {
    nb::dict out;
    for (auto [name, values] : nb::borrow<nb::dict>(space)) {
        if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) continue;
        bool numbers = false;
        for (handle v : values)
            if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) numbers = true;
        if (!numbers) out[name] = values;
    }
    return out;
}

// The searched parameters with a one-dimensional result column, in the
// order of the search results.
inline std::vector<object> scalar_params(handle results, handle space) {
    std::vector<object> out;
    for (auto [key, column] : nb::borrow<nb::dict>(results)) {
        std::string k = nb::cast<std::string>(nb::str(key));
        if (k.rfind("param_", 0) != 0) continue;
        object name = nb::str(k.substr(6).c_str());
        if (PySequence_Contains(space.ptr(), name.ptr()) != 1) continue;
        object ndim = nb::getattr(column, "ndim", nb::none());
        if (!ndim.is_none() && nb::cast<long>(ndim) == 1) out.push_back(name);
    }
    return out;
}

// Steps 15 and 16: the parallel chart and the result.
inline object finish(const Shared& s, handle tuner, handle results, handle table, nb::dict& options, handle space,
                     handle metrics, handle inputs) {
    nb::dict cats = categorical_params(space);
    options["parallel"] = s.parallel(nb::arg("search_result") = results, nb::arg("categorical_params_dict") = cats,
                                     nb::arg("metric_list") = kit::builtin("list")(metrics), nb::arg("index") = true);
    return s.result(nb::arg("key") = tuner.attr("key"), nb::arg("data") = tuner.attr("dataset").attr("name"),
                    nb::arg("model") = nb::getattr(tuner.attr("model"), "name", nb::none()), nb::arg("value") = results,
                    nb::arg("table") = table, nb::arg("options") = options, nb::arg("inputs") = inputs);
}

// The tuners' constructor: dataset and model, and the result key.
inline void define_tuner_init(kit::ClassBuilder& b, const char* key) {
    b.method("__init__", {kit::arg("self"), kit::arg("dataset"), kit::arg("model")}, [key](kit::Call& c) -> object {
        nb::setattr(c.self(), "dataset", c["dataset"]);
        nb::setattr(c.self(), "model", c["model"]);
        nb::setattr(c.self(), "key", nb::str(key));
        return nb::none();
    });
}

}  // namespace velkor::tune
