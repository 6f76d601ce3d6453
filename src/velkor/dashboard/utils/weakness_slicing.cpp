// WeaknessSlicing: the segment diagnosis behind the weakness panel. One
// object holds the working dataset and the target model; `slicing_diagnose`
// runs the suite's slicing test of the chosen weakness type (performance,
// overfit, reliability or robustness) over every feature and keeps its result,
// and the two chart methods draw the marginal view of one segment: the
// feature's segments with the chosen one marked, for the target model alone
// or beside the comparison models (the suite's comparison test, whose bins are
// shared by all models).
#include <velkor/kit.h>

#include <algorithm>
#include <limits>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Both handles are filled by the module body at import, before a method of the class can run, so
// the methods use them without a null check.
handle g_result_cls, g_deepcopy;

// The test suite imports the dashboard helpers (its report): it is fetched at
// the first use, not when this module loads.
object suite_cls() { return kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod"); }

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }
// Goes through the object's own `__contains__`, so it works on other mappings as well as on plain
// dicts.
bool has(handle mapping, const char* key) { return truthy(mapping.attr("__contains__")(key)); }
std::string text_of(handle v) { return kit::str_of(kit::builtin("str")(v)); }

// Ties a weakness type, as callers write it, to the stem of the suite's test methods. The callers
// put the prefix on: "overfit" runs `diagnose_slice_overfit` for the target model and
// `compare_slice_overfit` for several models.
struct Kind {
    const char* metric;
    const char* test;  // the suite's single-model test; "compare_" + the same stem for several models
};
// The table order is also the order of the names in the error text of `test_of`. A type added here
// needs a look at `test_kwargs` too, where a type without a branch of its own gets the `dataset`
// and `metric` keywords.
const Kind kKinds[] = {{"performance", "slicing_accuracy"},
                       {"overfit", "slice_overfit"},
                       {"reliability", "slice_reliability"},
                       {"robustness", "slice_robustness"}};

// The keywords of the test of `kind` for one run.
nb::dict test_kwargs(const std::string& kind, handle settings, handle features) {
    // `features` comes apart from `settings` because the two callers differ in it: the diagnosis
    // passes on what its caller asked for, the comparison passes the one feature being charted.
    // The other values are the same for both, which keeps the two runs alike.
    nb::dict kw;
    kw["features"] = features;
    kw["method"] = settings["method"];
    kw["bins"] = settings["bins"];
    object part = settings["dataset"];
    object perf = settings["performance_metric"];
    // The gap is measured from the fixed "train" part to the chosen one; with the default setting
    // that is "train" against "test".
    if (kind == "overfit") {
        kw["train_dataset"] = "train";
        kw["test_dataset"] = part;
        kw["metric"] = perf;
    } else if (kind == "reliability") {
        // Calibrated and tested on halves of the chosen part.
        kw["train_dataset"] = part;
        // No `metric` is passed in this branch, so a performance metric given by the user has no
        // effect on a reliability run.
        kw["test_dataset"] = part;
    } else {
        kw["dataset"] = part;
        kw["metric"] = perf;
    }
    return kw;
}

// Returns a pointer into the constant table, so it stays valid for the life of the module. An
// unknown type raises ValueError here, which lets `slicing_diagnose` stop before it builds a suite
// or changes the object.
const char* test_of(const std::string& kind) {
    for (const Kind& k : kKinds)
        if (kind == k.metric) return k.test;
    std::string known;
    for (const Kind& k : kKinds) known += std::string(known.empty() ? "" : ", ") + "\"" + k.metric + "\"";
    kit::raise(PyExc_ValueError, "Unknown weakness type " + kind + ": expected one of " + known + ".");
}

// The column of a series' list points that `encode` names for `dim`, or -1.
long encoded_column(handle s, const char* dim) {
    if (!has(s, "encode")) return -1;
    object encode = s["encode"];
    if (!PyDict_Check(encode.ptr()) || !has(encode, dim)) return -1;
    object k = encode[dim];
    // The exact type check turns away booleans and lists of columns; both give -1, like a missing
    // entry. With `encode` {"x": 0, "itemName": 2}, asking for "itemName" gives 2 and asking for
    // "y" gives -1.
    return PyLong_CheckExact(k.ptr()) ? PyLong_AsLong(k.ptr()) : -1;
}

// Mark the segment named `segment` on a chart of segments: the span of the
// points that carry its name is shaded, and the title names it.  A point is
// {"value": [x, ...], "name": ...}, or a list whose columns its series'
// `encode` names (the x and the item name).
void mark_segment(handle options, handle feature, handle segment) {
    if (!PyDict_Check(options.ptr())) return;
    object series = nb::borrow<nb::dict>(options).attr("get")("series");
    // The span starts out inverted, from plus to minus infinity, so `lo <= hi` holds only once a
    // point has matched.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    if (!series.is_none()) {
        for (handle s : series) {
            if (!PyDict_Check(s.ptr()) || !has(s, "data")) continue;
            // The two fallbacks differ: without an encoded x, column 0 is read, but without an
            // encoded name the index stays -1 and the series' list points are passed over.
            const long name_at = encoded_column(s, "itemName"), x_at = std::max(encoded_column(s, "x"), 0L);
            for (handle point : s["data"]) {
                // The point's name and x, whichever form it has.
                object name, x;
                if (PyDict_Check(point.ptr())) {
                    if (!has(point, "name") || !has(point, "value")) continue;
                    object value = point["value"];
                    if (!PyList_Check(value.ptr()) || nb::len(value) < 1) continue;
                    name = point["name"];
                    x = value[0];
                } else if (PyList_Check(point.ptr()) && name_at >= 0 && name_at < (long) nb::len(point) &&
                           x_at < (long) nb::len(point)) {
                    name = point[(size_t) name_at];
                    x = point[(size_t) x_at];
                } else {
                    continue;
                }
                // Python equality between the point's name and the table's "Segment" cell: a label
                // of another type or spelling does not match and leaves the chart unshaded.
                if (!name.equal(segment)) continue;
                // An x that is text, as on a category axis, has no place in a numeric span. The
                // point is skipped, and the title still names the segment.
                if (!PyFloat_Check(x.ptr()) && !PyLong_Check(x.ptr())) continue;
                double v = nb::cast<double>(kit::builtin("float")(x));
                // Matches at 1.0, 2.5 and 1.5 give the span 1.0 to 2.5. A NaN changes neither
                // bound, since its comparisons are false.
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        // Points are searched in every series, but the shade goes on the first one alone, so the
        // translucent colour is laid down once. A single matching point gives `lo == hi`, a span
        // without width.
        if (lo <= hi && nb::len(series) > 0 && PyDict_Check(object(series[0]).ptr())) {
            nb::dict from, to, style, area;
            from["xAxis"] = lo;
            to["xAxis"] = hi;
            style["color"] = "rgba(255, 127, 14, 0.15)";
            // A silent area takes no mouse events, so it does not get in the way of the tooltips
            // of the points it covers.
            area["silent"] = true;
            area["itemStyle"] = style;
            // ECharts expects a list of areas, each a pair of corners, hence the nesting:
            // [[{"xAxis": 1.0}, {"xAxis": 2.5}]]. With no y given, the shade runs over the full
            // height of the plot.
            nb::list span;
            span.append(from);
            span.append(to);
            nb::list data;
            data.append(span);
            area["data"] = data;
            series[0]["markArea"] = area;
        }
    }
    nb::dict title;
    object old = nb::borrow<nb::dict>(options).attr("get")("title");
    // The title is rebuilt on a shallow copy, so its other keys, such as a subtitle, survive; a
    // title that is not a dict is replaced.
    if (PyDict_Check(old.ptr())) title = nb::borrow<nb::dict>(kit::builtin("dict")(old));
    title["text"] = kit::builtin("str")(feature) + nb::str(": ") + kit::builtin("str")(segment);
    if (!has(title, "left")) title["left"] = "center";
    options["title"] = title;
}

void set_size(handle options, handle figsize) {
    // Without a figsize the chart keeps the size that the test gave it.
    if (figsize.is_none() || !PyDict_Check(options.ptr())) return;
    if (nb::len(figsize) < 2) kit::raise(PyExc_ValueError, "figsize must hold (width, height)");
    nb::dict size;
    size["width"] = figsize[0];
    size["height"] = figsize[1];
    options["figsize"] = size;
    // Marks the size as the user's own choice. `chartHeight` in report.cpp counts `figsize` only
    // while `auto_size` is not false, so a height set here does not enlarge a report block.
    options["auto_size"] = false;
}

}  // namespace

VELKOR_MODULE(weakness_slicing, m) {
    g_result_cls = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    m.attr("ValidationResult") = g_result_cls;

    // Calls go in order: `slicing_diagnose` first, then the chart methods, which read what it
    // stored. `dataset` and `model` are read from the object at each call, so replacing either
    // calls for a new diagnosis; otherwise `plot_marginal` labels the old result with the new
    // names.
    kit::ClassBuilder b(m, "WeaknessSlicing", {}, R"doc(Weak segments of a model on its dataset, and the marginal charts of one segment.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the model works on.
model : model object
    The target model.
)doc");

    b.method("__init__", {arg("self"), arg("dataset"), arg("model")}, [](Call& c) -> object {
        handle self = c.self();
        nb::setattr(self, "dataset", c["dataset"]);
        nb::setattr(self, "model", c["model"]);
        // None means that no diagnosis has run; `segment_of` tests for it.
        nb::setattr(self, "result", nb::none());
        nb::setattr(self, "compared_models", nb::list());
        nb::setattr(self, "settings", nb::none());
        return nb::none();
    });

    b.method("slicing_diagnose",
             {arg("self"), arg("compared_models", nullptr), arg("dataset", "test").type("str"),
              arg("method", "uniform").type("str"), arg("features", nullptr), arg("bins", 10),
              arg("metric", "performance").type("str"), arg("performance_metric", nullptr)},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 std::string kind = kit::str_of(c["metric"]);
                 const char* test = test_of(kind);
                 // Kept on the object so that `plot_compare_marginal` can repeat the run with the
                 // same part, method, bins and metric. The weakness type is stored as "kind",
                 // apart from "performance_metric".
                 nb::dict settings;
                 settings["kind"] = c["metric"];
                 settings["dataset"] = c["dataset"];
                 settings["method"] = c["method"];
                 settings["bins"] = c["bins"];
                 settings["performance_metric"] = c["performance_metric"];
                 // A new list, so later changes to the caller's list do not reach the object and a
                 // one-time iterator is used up just once.
                 object compared = c["compared_models"].is_none() ? object(nb::list()) : kit::builtin("list")(c["compared_models"]);
                 object suite = suite_cls()(self.attr("dataset"), nb::arg("model") = self.attr("model"));
                 nb::dict kw = test_kwargs(kind, settings, c["features"]);
                 // With the default arguments this calls `diagnose_slicing_accuracy` with method
                 // "uniform", 10 bins and dataset "test".
                 object result = suite.attr((std::string("diagnose_") + test).c_str())(**kw);
                 // The three attributes change together, after the test has returned. If it
                 // raises, the previous diagnosis stays whole and can still be charted.
                 nb::setattr(self, "settings", settings);
                 nb::setattr(self, "compared_models", compared);
                 nb::setattr(self, "result", result);
                 return result;
             },
             R"doc(Find the weak segments of the model: the suite's slicing test of one weakness type.

Parameters
----------
compared_models : list, default=None
    Models to set beside the target model in `plot_compare_marginal`.
dataset : str, default="test"
    The data part.
method : str, default="uniform"
    How segments are cut: "uniform", "quantile" or "auto-xgb1".
features : str or tuple, default=None
    The features to slice by; None slices by every feature.
bins : int, default=10
    The number of bins per feature.
metric : str, default="performance"
    The weakness type: "performance", "overfit" (the gap to the "train" part),
    "reliability" (prediction interval width) or "robustness" (under perturbation).
performance_metric : str, default=None
    The performance metric of the test (None: the task type's default).

Returns
-------
ValidationResult
    Kept as `result`; its table lists the segments, worst first, with the column
    "Feature" and the segment ids as index.
)doc");

    // Shared by both chart methods: turns a segment id of the stored diagnosis into its label, the
    // text by which `mark_segment` finds the points.
    auto segment_of = [](handle self, handle segment_id) -> object {
        object result = self.attr("result");
        if (result.is_none()) kit::raise(PyExc_RuntimeError, "Run slicing_diagnose before charting a segment.");
        object table = result.attr("table");
        if (!truthy(table.attr("index").attr("__contains__")(segment_id)))
            kit::raise(PyExc_KeyError, "No segment " + kit::repr_of(segment_id) + " in the diagnosis.");
        // The ids must be unique in the index: for a repeated one, pandas' `loc` returns a Series
        // instead of a single cell.
        return table.attr("loc")[nb::make_tuple(segment_id, "Segment")];
    };

    b.method("plot_marginal", {arg("self"), arg("feature"), arg("segment_id"), arg("figsize", nullptr)},
             [segment_of](Call& c) -> object {
                 handle self = c.self();
                 object segment = segment_of(self, c["segment_id"]);
                 object result = self.attr("result");
                 object options = result.attr("options");
                 // One chart per feature when several were sliced.
                 if (PyDict_Check(options.ptr()) && has(options, kit::str_of(kit::builtin("str")(c["feature"])).c_str()) &&
                     !has(options, "series"))
                     options = options[c["feature"]];
                 // `mark_segment` and `set_size` write into the options. Without the copy, the
                 // shade and title of one call would stay in the stored result and show up in
                 // later charts.
                 options = g_deepcopy(options);
                 mark_segment(options, c["feature"], segment);
                 set_size(options, c["figsize"]);
                 // Copied for the same reason: the feature and segment id belong to this chart and
                 // must not enter the stored settings.
                 nb::dict inputs = nb::borrow<nb::dict>(g_deepcopy(self.attr("settings")));
                 inputs["feature"] = c["feature"];
                 inputs["segment_id"] = c["segment_id"];
                 // No test is run again; the table is the stored one cut down to the rows of this
                 // feature.
                 return g_result_cls(nb::arg("key") = "weakness_marginal",
                                     nb::arg("data") = self.attr("dataset").attr("name"),
                                     nb::arg("model") = self.attr("model").attr("name"), nb::arg("inputs") = inputs,
                                     nb::arg("table") = result.attr("table")[result.attr("table")["Feature"].attr("__eq__")(c["feature"])],
                                     nb::arg("options") = options);
             },
             "The segments of `feature` for the target model, with the segment `segment_id` of the diagnosis "
             "marked; `figsize` is (width, height) in pixels.");

    b.method("plot_compare_marginal", {arg("self"), arg("feature"), arg("segment_id"), arg("figsize", nullptr)},
             [segment_of](Call& c) -> object {
                 handle self = c.self();
                 // The label comes from the diagnosis of the target model, while the chart below
                 // comes from a fresh comparison run. The shade appears where that run names a
                 // segment identically.
                 object segment = segment_of(self, c["segment_id"]);
                 object settings = self.attr("settings");
                 std::string kind = kit::str_of(settings["kind"]);
                 nb::list models;
                 // The target model goes first, and the comparison models follow in the order
                 // given to `slicing_diagnose`; with none given, the suite gets a list of one.
                 models.append(self.attr("model"));
                 for (handle model : self.attr("compared_models")) models.append(model);
                 object suite = suite_cls()(self.attr("dataset"), nb::arg("models") = models);
                 nb::dict kw = test_kwargs(kind, settings, c["feature"]);
                 object compared = suite.attr((std::string("compare_") + test_of(kind)).c_str())(**kw);
                 object options = g_deepcopy(compared.attr("options"));
                 mark_segment(options, c["feature"], segment);
                 set_size(options, c["figsize"]);
                 nb::dict inputs = nb::borrow<nb::dict>(g_deepcopy(settings));
                 inputs["feature"] = c["feature"];
                 inputs["segment_id"] = c["segment_id"];
                 // Here `model` is a list of names in the order of `models`, whereas
                 // `plot_marginal` passes a single name.
                 nb::list names;
                 for (handle model : models) names.append(model.attr("name"));
                 return g_result_cls(nb::arg("key") = "weakness_compare_marginal",
                                     nb::arg("data") = self.attr("dataset").attr("name"), nb::arg("model") = names,
                                     nb::arg("inputs") = inputs, nb::arg("table") = compared.attr("table"),
                                     nb::arg("options") = options);
             },
             "The segments of `feature` for the target and the comparison models (shared bins), with the segment "
             "`segment_id` of the diagnosis marked.");

    b.finish();
}
