// What the comparison tests share: every comparison runs one single-model
// test per model of its list and shows the models side by side, one table
// and one chart with a series per model.  The results are keyed by the
// models' names (a later model of the same name replaces the earlier one).
#pragma once

#include "../diagnose/stress_common.h"
#include "../engine.h"
#include "../test_class.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace velkor::compare_tests {

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
using nb::handle;
using nb::object;

// One model's run of the single-model test.
struct Run {
    object name, result;
};

// The models of the comparison, each run through `run_one(model)`.
template <typename F>
std::vector<Run> run_models(handle models, F&& run_one) {
    if (nb::len(models) == 0) kit::raise(PyExc_ValueError, "There is no model to compare.");
    std::vector<Run> runs;
    for (handle model : models) runs.push_back({model.attr("name"), run_one(model)});
    return runs;
}

// The models' names in list order (duplicates included).
inline nb::list names_of(const std::vector<Run>& runs) {
    nb::list names;
    for (auto& r : runs) names.append(r.name);
    return names;
}

// Model name -> what `part` gives of its result.
template <typename F>
nb::dict by_name(const std::vector<Run>& runs, F&& part) {
    nb::dict d;
    for (auto& r : runs) d[r.name] = part(r.result);
    return d;
}

// Frames side by side, the model names as the outer column level.
inline object side_by_side(const nb::dict& frames) {
    nb::list tables, keys;
    for (auto [k, v] : frames) {
        keys.append(k);
        tables.append(v);
    }
    return sx::pd().attr("concat")(tables, nb::arg("axis") = 1, nb::arg("keys") = keys);
}

// The table of segment rows in their own (segment) order, without the
// bookkeeping columns and without the weak flags and threshold, which may
// differ between models.
inline object segment_table(handle rows) {
    object table = sx::pd().attr("DataFrame")(rows);
    nb::list drop;
    for (const char* col : {"Sample_ID", "Sample_Dataset", "Segment_Info", "Weak", "Threshold"})
        if (st::truthy(table.attr("columns").attr("__contains__")(col))) drop.append(col);
    return table.attr("drop")(nb::arg("columns") = drop);
}

inline object comparison_result(handle self, handle inputs, const std::vector<Run>& runs, handle value, handle table,
                                handle options) {
    return st::validation_result()(nb::arg("key") = self.attr("key"),
                                   nb::arg("data") = self.attr("dataset").attr("name"),
                                   nb::arg("model") = names_of(runs), nb::arg("inputs") = inputs,
                                   nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
}

// ---------------------------------------------------------------------------
// Segment comparisons
// ---------------------------------------------------------------------------

// The bins every model is scored on: cut once on the data part, the
// "auto-xgb1" split points following the first model's residuals.
inline object shared_bins(handle dataset, handle models, handle part, handle method, handle bins, handle n_estimators) {
    static handle get_bins = kit::keep(kit::import_attr("velkor.vazuzovod.utils.slice_utils", "get_slicing_bins"));
    object X = nb::none(), data = nb::none(), resid = nb::none(), weight = nb::none();
    if (st::auto_xgb1(method)) {
        std::vector<object> xyw = sx::unpack(kit::X_y_view(dataset, part), 3);
        st::require_target(xyw[1]);
        X = xyw[0];
        weight = xyw[2];
        resid = st::residuals(xyw[1], st::residual_prediction(models[0], dataset.attr("task_type"), X));
    } else {
        data = kit::data_view(dataset, part);
    }
    return st::slicing_bins(get_bins, dataset, method, X, data, resid, weight, bins, n_estimators)[0];
}

// One chart of the models' segment scores of one feature, a series per model.
inline object segment_chart(handle self, handle feature, const nb::dict& rows_by_model, const char* score_key,
                            const std::string& size_key, handle threshold, handle metric_axis) {
    handle np = sx::np();
    object dataset = self.attr("dataset");
    object type = dataset.attr("all_feature_types")[dataset.attr("all_feature_names").attr("index")(feature)];
    object constants = nb::borrow(st::constants());
    nb::dict scores, labels;
    object ticks, counts;
    for (auto [name, rows] : rows_by_model) {
        nb::list values, segs, sizes, names;
        for (handle row : rows) {
            values.append(row[score_key]);
            segs.append(row["Segment"]);
            sizes.append(row[size_key.c_str()]);
            names.append(name);
        }
        scores[name] = np.attr("array")(values, nb::arg("dtype") = "float64");
        labels[name] = np.attr("array")(names);
        ticks = np.attr("array")(segs, nb::arg("dtype") = "object");
        counts = np.attr("array")(sizes, nb::arg("dtype") = "float64");
    }
    const char* builder;
    if (type.equal(constants.attr("CATEGORICAL"))) {
        builder = "_visualize_1D_categorical_multi";
        ticks = ticks.attr("astype")("str");
    } else if (type.equal(constants.attr("NUMERICAL")) || type.equal(constants.attr("DATE"))) {
        builder = "_visualize_1D_numerical_multi";
    } else {
        kit::raise(PyExc_ValueError, "The feature '" + kit::str_of(feature) + "' has the type '" + kit::str_of(type) +
                                         "', which cannot be charted.");
    }
    return self.attr(builder)(nb::arg("scores") = scores, nb::arg("ticks") = ticks, nb::arg("counts") = counts,
                              nb::arg("labels") = labels, nb::arg("threshold") = threshold,
                              nb::arg("feature_name") = feature, nb::arg("name") = self.attr("name"),
                              nb::arg("metric") = metric_axis);
}

// The feature of a segment comparison: one name, checked like the
// single-model tests check theirs.
inline void check_feature(handle feature, handle dataset, handle method) {
    static handle validate = kit::keep(kit::import_attr("velkor.utils.arg_checks", "validate_features"));
    validate(nb::arg("features") = feature, nb::arg("feature_names") = st::feature_universe(dataset, method));
}

// The class `name` of a comparison (its key `key`) on the tests' base; the
// single-model test `test_class` of the module `test_module` is kept as a
// global of the module `m`.
inline kit::ClassBuilder comparison_class(nb::module_& m, const char* name, const char* key, const char* test_module,
                                          const char* test_class) {
    m.attr(test_class) = kit::import_attr(test_module, test_class);
    kit::ClassBuilder b(m, name, {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    velkor::test_class::test_init(b, key);
    return b;
}

// The class `name` of a segment comparison (its key `key`, shown as `title`)
// on the segment tests' base; the single-model test `test_class` of the
// module `test_module` is kept as a global of the module `m`.
inline kit::ClassBuilder segment_comparison_class(nb::module_& m, const char* name, const char* key, const char* title,
                                                  const char* test_module, const char* test_class) {
    object base = kit::import_attr("velkor.vazuzovod.utils.slice_base", "SlicingTestBase");
    m.attr(test_class) = kit::import_attr(test_module, test_class);
    kit::ClassBuilder b(m, name, {base});
    velkor::test_class::test_init(b, key, title);
    return b;
}

// What a segment comparison has before it runs the models on one feature:
// the call's record, the metric, and the bins every model is scored on, cut
// on the data part `part`.
struct SegmentCall {
    nb::dict inputs;
    object dataset, models, metric, bins;
};

inline SegmentCall segment_call(kit::Call& c, const char* part) {
    SegmentCall s;
    s.inputs = st::inputs_record(c);
    handle self = c.self();
    s.dataset = self.attr("dataset");
    s.models = self.attr("model");
    check_feature(c["features"], s.dataset, c["method"]);
    s.metric = st::default_metric(self, c["metric"]);
    if (nb::len(s.models) == 0) kit::raise(PyExc_ValueError, "There is no model to compare.");
    s.bins = shared_bins(s.dataset, s.models, c[part], c["method"], c["bins"], c["n_estimators"]);
    return s;
}

// The call's own values of the named parameters, as keywords.
inline nb::dict keywords(const kit::Call& c, std::initializer_list<const char*> names) {
    nb::dict kwargs;
    for (const char* name : names) kwargs[name] = c[name];
    return kwargs;
}

// Every model's run of the single-model test `test_class` (a global of
// `module`) on `dataset`, with the keywords `kwargs`.
inline std::vector<Run> run_tests(handle module, const char* test_class, handle dataset, handle models,
                                  const nb::dict& kwargs) {
    return run_models(models, [&](handle model) {
        object test = module.attr(test_class)(nb::arg("dataset") = dataset, nb::arg("model") = model);
        return velkor::engine::call_with(test.attr("run"), kwargs);
    });
}

// Every model's run of the single-model segment test `test_class` with the
// keywords `kwargs`, scored on the shared bins with the comparison's metric.
inline std::vector<Run> run_segment_tests(handle module, const char* test_class, const SegmentCall& s,
                                          nb::dict kwargs) {
    kwargs["metric"] = s.metric;
    kwargs["method"] = "precompute";
    kwargs["bins"] = s.bins;
    return run_tests(module, test_class, s.dataset, s.models, kwargs);
}

// A line chart of one value per model over a shared x (noise levels, shares).
inline object lines_by_model(handle x_by_model, handle y_by_model, const char* x_name, handle y_name, handle title) {
    nb::list xs, ys, labels;
    for (auto [name, x] : nb::borrow<nb::dict>(x_by_model)) {
        object y = y_by_model[name];
        for (handle v : x) {
            xs.append(v);
            labels.append(name);
        }
        for (handle v : y) ys.append(v);
    }
    object chart = sx::mc().attr("lineplot")(nb::arg("x") = xs, nb::arg("y") = ys, nb::arg("label") = labels);
    chart.attr("set_xaxis")(nb::arg("axis_name") = x_name);
    chart.attr("set_yaxis")(nb::arg("axis_name") = y_name);
    chart.attr("set_title")(title);
    chart.attr("set_legend")();
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return chart.attr("render")();
}

// The result of a comparison of curves: every model's result table holds the
// metric against `x` (noise levels, shares); the table of the metric by model
// over the first model's `x`, and one line per model.
inline object curve_comparison(handle self, handle inputs, const std::vector<Run>& runs, const char* x, handle metric,
                               const std::string& title) {
    nb::dict value = by_name(runs, [](handle r) { return object(r.attr("value")); });
    nb::dict xs, ys;
    for (auto& r : runs) {
        object table = r.result.attr("table");
        xs[r.name] = table[x].attr("to_numpy")();
        ys[r.name] = table[metric].attr("to_numpy")();
    }
    nb::dict columns;
    for (auto [name, y] : ys) columns[name] = y;
    object first = runs.front().result.attr("table");
    object index = sx::pd().attr("Index")(first[x], nb::arg("name") = x);
    object table = sx::pd().attr("DataFrame")(columns, nb::arg("index") = index);
    object chart = lines_by_model(xs, ys, x, metric, nb::str(title.c_str()));
    return comparison_result(self, inputs, runs, value, table, chart);
}

}  // namespace velkor::compare_tests

namespace velkor::compare_tests {

// The result of a segment comparison: every model's segment rows, their
// tables side by side (rows matched segment by segment: every model is scored
// on the same segments, in the same order) and one chart.
inline object segment_comparison(handle self, handle inputs, const std::vector<Run>& runs, handle feature,
                                 const char* score_key, const std::string& size_key, handle threshold,
                                 handle metric_axis) {
    nb::dict rows = by_name(runs, [](handle r) { return object(r.attr("value")); });
    nb::dict tables;
    for (auto [name, value] : rows) tables[name] = segment_table(value);
    object chart = segment_chart(self, feature, rows, score_key, size_key, threshold, metric_axis);
    return comparison_result(self, inputs, runs, rows, side_by_side(tables), chart);
}

}  // namespace velkor::compare_tests
