// What the segment tests' `run` methods share: the record of the call's
// arguments, the feature argument in its normal form, the default metric,
// the model's prediction for the residuals, and the segment bins.
#pragma once

#include <velkor/kit.h>

#include "../utils/segment_columns.h"

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

// The documentation of the features a segment test slices by.
#define VELKOR_SEGMENT_FEATURES_DOC                                                         \
    "features : str or tuple, default=None\n"                                               \
    "    The feature to slice by, a tuple of one or two features (one slicing over that\n"  \
    "    feature or pair), or a tuple of one-feature tuples (each feature sliced alone);\n" \
    "    None slices by every feature, one at a time.\n"

// The documentation of the parameters that say how the segments are cut.
#define VELKOR_SEGMENT_CUT_DOC \
    "method : str, default=\"uniform\"\n" \
    "    How the segments are cut: \"uniform\" (equal-width bins), \"quantile\" (equal-count\n" \
    "    bins), \"auto-xgb1\" (the split points of boosted stumps) or \"precompute\" (the edges\n" \
    "    given in `bins`).\n" \
    "bins : int or dict, default=10\n" \
    "    The number of bins per feature, or with the method \"precompute\" a dict from feature\n" \
    "    name to its bin edges (its categories for a categorical feature).\n" \
    "n_estimators : int, default=1000\n" \
    "    The number of boosting rounds of the \"auto-xgb1\" bins.\n"

namespace velkor::slice_tests {

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::Call;
using nb::handle;
using nb::object;

inline bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The globals a test module keeps for its charts and tables, where its code
// and its users find them by name: the `typing` names it annotates with,
// `mc` (plotvane), `np`, `pd` and the tests' base class `TestBase`.
struct TestGlobals {
    object mc, np, pd, test_base;
};

inline TestGlobals test_globals(nb::module_& m, std::initializer_list<const char*> typing_names) {
    TestGlobals g;
    if (typing_names.size() > 0) {
        object typing = kit::import("typing");
        for (const char* t : typing_names) m.attr(t) = typing.attr(t);
    }
    g.mc = kit::import("plotvane");
    m.attr("mc") = g.mc;
    g.np = kit::import("numpy");
    g.pd = kit::import("pandas");
    m.attr("np") = g.np;
    m.attr("pd") = g.pd;
    g.test_base = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("TestBase") = g.test_base;
    return g;
}

// The result class, fetched when a result is built: the results module draws
// with the charting package, which itself loads this package, so importing it
// while the package loads would close a circle.
inline object validation_result() { return kit::import_attr("velkor.utils.results", "ValidationResult"); }

// The segment tests' base class, kept as a global of the test module `m`
// together with the slicing helper.
inline object segment_test_base(nb::module_& m) {
    object base = kit::import_attr("velkor.vazuzovod.utils.slice_base", "SlicingTestBase");
    m.attr("SlicingTestBase") = base;
    m.attr("get_slicing_bins") = kit::import_attr("velkor.vazuzovod.utils.slice_utils", "get_slicing_bins");
    return base;
}

// The result of a single-model test of `model` on `dataset`.
inline object test_result(handle self, handle dataset, handle model, handle inputs, handle value, handle table,
                          handle options) {
    return validation_result()(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                               nb::arg("model") = model.attr("name"), nb::arg("inputs") = inputs,
                               nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
}

inline handle constants() {
    static handle m = kit::keep(kit::import("velkor.utils.constants"));
    return m;
}

// The arguments of the call as received (defaults included, nothing
// normalised), keyed in alphabetical order of their names.
inline nb::dict inputs_record(Call& c) {
    nb::list names;
    for (const kit::Param& p : c.params())
        if (p.name != "self") names.append(nb::str(p.name.c_str()));
    names.attr("sort")();
    nb::dict d;
    for (handle n : names) d[n] = c[nb::cast<std::string>(n).c_str()];
    return d;
}

inline const char* method_error() {
    return "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.";
}

// An unknown binning method is refused before any work.
inline void check_method(handle method) {
    std::string m = nb::cast<std::string>(method);
    if (m != "uniform" && m != "quantile" && m != "auto-xgb1" && m != "precompute")
        kit::raise(PyExc_ValueError, method_error());
}

// A test that sets two data parts against each other needs two different ones.
inline std::string same_parts_error(const std::string& part) {
    return "train_dataset and test_dataset must name two different data parts; both are '" + part + "'.";
}

inline void check_two_parts(Call& c) {
    if (c["train_dataset"].equal(c["test_dataset"]))
        kit::raise(PyExc_ValueError, same_parts_error(kit::str_of(c["train_dataset"])));
}

// The threshold of a segment test: the one given, or else the score of the
// whole data part (the rows of `rows_of`).
// A metric scorer of the package scores the whole part in the core, with the
// arithmetic `_evaluate_segment` gives all its positions.
inline object threshold_or_whole(handle self, handle threshold, handle np, handle rows_of, handle score_func, handle y,
                                 handle prediction, handle weight) {
    if (!threshold.is_none()) return nb::borrow(threshold);
    const size_t n = nb::len(rows_of);
    nb::dict kwargs;
    kwargs["y"] = y;
    kwargs["prediction"] = prediction;
    kwargs["sample_weight"] = weight;
    velkor::slicing::Native in;
    double value;
    if (n > 0 && velkor::slicing::native_inputs(score_func, kwargs, in) && in.n == n &&
        velkor::slicing::score_whole(in, value))
        return nb::float_(value);
    object rows = np.attr("arange")(n);
    return self.attr("_evaluate_segment")(nb::arg("score_func") = score_func, nb::arg("sample_idx") = rows,
                                          nb::arg("y") = y, nb::arg("prediction") = prediction,
                                          nb::arg("sample_weight") = weight)[1];
}

// The numerical features of a several-feature test binned, grouped and
// scored ahead, on the call's workers (the evaluators then take their
// segments instead of slicing one feature at a time); what no evaluator took
// is dropped when the test ends, also on an error.
struct SegmentsAhead {
    object drop;
    object whole;  // the score of all the rows, when the work ahead took it (a float), else invalid
    SegmentsAhead(handle dataset, handle data, const nb::list& names, handle bins_dict, handle score_func, handle y,
                  handle prediction, handle weight) {
        static handle prepare = kit::keep(kit::import_attr("velkor.vazuzovod.utils.slice_base", "_prepare_segments"));
        static handle numerical = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
        object all_names = dataset.attr("all_feature_names"), all_types = dataset.attr("all_feature_types");
        nb::list idx, edges;
        for (handle name : names) {
            object j = all_names.attr("index")(name);
            if (!all_types[j].equal(numerical) || !truthy(bins_dict.attr("__contains__")(name))) continue;
            idx.append(j);
            edges.append(bins_dict[name]);
        }
        if (nb::len(idx) < 2) return;
        drop = kit::import_attr("velkor.vazuzovod.utils.slice_base", "_drop_prepared_segments");
        object score = prepare(data, idx, edges, score_func, nb::arg("y") = y, nb::arg("prediction") = prediction,
                               nb::arg("sample_weight") = weight);
        if (!score.is_none()) whole = score;
    }
    ~SegmentsAhead() {
        if (!drop.is_valid()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* r = PyObject_CallNoArgs(drop.ptr());
        if (r) Py_DECREF(r); else PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    SegmentsAhead(const SegmentsAhead&) = delete;
    SegmentsAhead& operator=(const SegmentsAhead&) = delete;
};

inline bool auto_xgb1(handle method) { return nb::cast<std::string>(method) == "auto-xgb1"; }

// The result (bins and counts) of the slicing helper `get_bins` on a data
// part: with "auto-xgb1" the active features of its matrix X, cut where
// boosted stumps split the residuals; every column of its `data` otherwise.
inline object slicing_bins(handle get_bins, handle dataset, handle method, handle X, handle data, handle resid,
                           handle weight, handle bins, handle n_estimators) {
    bool xgb = auto_xgb1(method);
    return get_bins(nb::arg("X") = xgb ? X : data, nb::arg("residuals") = resid, nb::arg("sample_weight") = weight,
                    nb::arg("feature_names") = dataset.attr(xgb ? "feature_names" : "all_feature_names"),
                    nb::arg("feature_types") = dataset.attr(xgb ? "feature_types" : "all_feature_types"),
                    nb::arg("method") = method, nb::arg("bins") = bins, nb::arg("n_estimators") = n_estimators);
}

// The names the feature argument is checked against: the active features for
// "auto-xgb1" (its stump fit sees only them), every column otherwise.
inline object feature_universe(handle dataset, handle method) {
    return auto_xgb1(method) ? object(dataset.attr("feature_names")) : object(dataset.attr("all_feature_names"));
}

// A batch (a tuple of one-name tuples, of any length) is checked one name at
// a time; any other form as a whole.
inline void validate(handle features, handle dataset, handle method) {
    static handle validate_features = kit::keep(kit::import_attr("velkor.utils.arg_checks", "validate_features"));
    object names = feature_universe(dataset, method);
    bool batch = PyTuple_Check(features.ptr()) && nb::len(features) > 0;
    if (batch)
        for (handle f : features) batch = batch && PyTuple_Check(f.ptr()) && nb::len(f) == 1;
    if (!batch) {
        validate_features(nb::arg("features") = features, nb::arg("feature_names") = names);
        return;
    }
    for (handle f : features) validate_features(nb::arg("features") = f, nb::arg("feature_names") = names);
}

// None: every active feature sliced alone (a batch of one-name tuples); a
// name: that name alone; then repeats dropped, first occurrences kept.
inline nb::list normalised_features(handle features, handle dataset) {
    nb::list items;
    if (features.is_none()) {
        for (handle n : dataset.attr("feature_names")) items.append(nb::make_tuple(n));
    } else if (PyUnicode_Check(features.ptr())) {
        items.append(features);
    } else {
        for (handle f : features) items.append(f);
    }
    nb::list out;
    for (handle f : items)
        if (!truthy(out.attr("__contains__")(f))) out.append(f);
    return out;
}

// Whether the normalised features are one slicing (names) or a batch
// (one-name tuples); anything else is refused.
enum class Shape { One, Batch };
inline Shape shape_of(const nb::list& features, handle all_names) {
    bool names = true, batch = true;
    for (handle f : features) {
        bool is_name = truthy(all_names.attr("__contains__")(f));
        bool is_single = (PyTuple_Check(f.ptr()) || PyList_Check(f.ptr())) && nb::len(f) >= 1 &&
                         truthy(all_names.attr("__contains__")(f[0]));
        names = names && is_name;
        batch = batch && is_single;
    }
    if (names) return Shape::One;
    if (batch) return Shape::Batch;
    kit::raise(PyExc_ValueError,
               "features must be one or two feature names, or a tuple of one-feature tuples, not a mix of both.");
}

// `metric` None: the test's default metric of the dataset's task type.
inline object default_metric(handle self, handle metric) {
    if (!metric.is_none()) return nb::borrow(metric);
    object task = self.attr("dataset").attr("task_type");
    object m = nb::none();
    if (task.equal(constants().attr("REGRESSION")))
        m = self.attr("REGRESSION_METRIC_DEFAULT");
    else if (task.equal(constants().attr("CLASSIFICATION")))
        m = self.attr("CLASSIFICATION_METRIC_DEFAULT");
    if (!m.is_none() && !PyUnicode_Check(m.ptr()))
        kit::raise(PyExc_TypeError, "Expected unicode, got " + kit::type_name_of(m).substr(0, 200));
    return m;
}

// The prediction the residuals are taken from: `predict` for regression, the
// class-1 probability for classification.
inline object residual_prediction(handle model, handle task, handle X) {
    if (task.equal(constants().attr("REGRESSION"))) return model.attr("predict")(X);
    if (task.equal(constants().attr("CLASSIFICATION")))
        return model.attr("predict_proba")(X)[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
    kit::raise(PyExc_ValueError, "The dataset's task type " + kit::repr_of(task) +
                                     " is neither regression nor classification.");
}

// Signed residuals: target minus prediction, both flattened.
inline object residuals(handle y, handle prediction) {
    static handle np = kit::keep(kit::import("numpy"));
    object yy = np.attr("asarray")(y).attr("flatten")();
    object pp = np.attr("asarray")(prediction).attr("flatten")();
    return yy.attr("__sub__")(pp).attr("astype")("float64");
}

// The colour range of a heat map of segment scores against a threshold:
// from 0.1 below the smallest score to the threshold when larger scores are
// better, else from the threshold to 0.1 above the largest (NaN scores left
// out).
inline nb::list heat_map_range(handle threshold, bool larger_better, const std::vector<double>& scores) {
    double extreme = std::numeric_limits<double>::quiet_NaN();
    for (double x : scores) {
        if (x != x) continue;
        if (extreme != extreme || (larger_better ? x < extreme : x > extreme)) extreme = x;
    }
    nb::list r;
    if (larger_better) {
        r.append(nb::float_(extreme - 0.1));
        r.append(threshold);
    } else {
        r.append(threshold);
        r.append(nb::float_(extreme + 0.1));
    }
    return r;
}

// The error of a name used before it was set, in the host's words.
[[noreturn]] inline void unbound(const char* name) {
    kit::raise(PyExc_UnboundLocalError, std::string("local variable '") + name + "' referenced before assignment");
}

inline void require_target(handle y) {
    if (y.is_none()) kit::raise(PyExc_ValueError, "The dataset has no target; set one with set_target.");
}

}  // namespace velkor::slice_tests
