// CompareSliceReliability: the width or coverage of several models'
// prediction intervals on the segments of one feature, side by side.  The
// bins are built once, on `train_dataset` (for "auto-xgb1" from the first
// model's residuals), and every model's segment reliability test receives
// them with the method "precompute", so that all models are scored on the
// same segments.
#include "../test_class.h"
#include "compare_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The interval and segment texts are macros placed between raw literals, and two of them follow
// each other directly. Each must expand to a string literal and end with a newline, or the next
// parameter's heading would run on from the previous line.
const char* const kDoc = R"doc(Compare the reliability of the models' prediction intervals on the segments of one feature.

The segments are cut once, on `train_dataset` (with "auto-xgb1" from the residuals of the
first model), and every model's segment reliability test (`diagnose_slice_reliability`)
scores its intervals on the same segments.

Parameters
----------
features : str
    The one feature whose segments are compared.
train_dataset : str, default="test"
    The data part on which the shared bins and the residuals are computed; it also
    calibrates every model's intervals.
)doc" VELKOR_INTERVAL_PARTS_DOC VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The width (or coverage) marked on the chart and passed to every model's test; None
    lets each test choose its own and draws no line.
metric : str, default="width"
    "width" (mean interval width) or "coverage" (interval coverage rate).
)doc" VELKOR_INTERVAL_MODEL_DOC R"doc(random_state : int, default=0
    The seed of the random split into calibration and evaluation rows.

Returns
-------
ValidationResult
    key : "compare_slice_reliability"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows ("Width" or "Coverage" per segment)
    table : data frame of every model's segments side by side (the model names as the
        outer column level), rows matched by position
    options : segment chart with one series per model
)doc";

// The one description of run's parameters, used both to bind calls and to publish the signature.
// Its order is the positional order, with self in slot 0. As a local static it is built on first
// use, and the default objects in it are then shared by every call, so they must not be modified.
const kit::Params& run_params() {
    static const kit::Params params = {
        arg("self"),
        arg("features").type("str"),
        arg("train_dataset", "test").type("str"),
        arg("test_dataset", "test").type("str"),
        arg("test_size", 0.5).type("float"),
        arg("method", "uniform").type("str"),
        arg("bins", 10).type("Union[int, Dict]"),
        arg("n_estimators", 1000).type("int"),
        arg("threshold", nullptr).type("Union[float, int]"),
        arg("metric", "width").type("str"),
        arg("alpha", 0.1).type("float"),
        arg("max_depth", 5).type("int"),
        arg("random_state", 0).type("int"),
    };
    return params;
}

// Binds run's arguments; counts of positional arguments are reported as
// "run() takes at least 2 ..." / "at most 13 ..." (both counting the object).
kit::Call bind_run(handle self, const nb::tuple& args, const nb::dict& kwargs) {
    const kit::Params& ps = run_params();
    const size_t total = ps.size();
    // The object itself counts as one argument. There are 13 slots, so 12 positional arguments
    // after self still fit, while 13 make given 14 and raise the error.
    size_t given = 1 + nb::len(args);
    if (given > total)
        kit::raise(PyExc_TypeError, test_class::positional_count_message("run", "at most", total, given));
    // A default-constructed object is invalid and here means "not given yet". That differs from an
    // explicit None, which is a valid object and so is not replaced by a default.
    std::vector<object> values(total);
    values[0] = nb::borrow(self);
    for (size_t i = 0; i < nb::len(args); ++i) values[i + 1] = args[i];
    for (auto [k, v] : kwargs) {
        std::string name = nb::cast<std::string>(k);
        // Slot 0 belongs to self and is never searched, which frees 0 to mean "no such parameter".
        // The search therefore has to start at 1.
        size_t at = 0;
        for (size_t i = 1; i < total; ++i)
            if (ps[i].name == name) at = i;
        if (at == 0) kit::raise(PyExc_TypeError, "run() got an unexpected keyword argument '" + name + "'");
        // The slot may already be filled by position: run("age", features="age") puts "age" in
        // slot 1 first, and the keyword then finds it taken.
        if (values[at].is_valid()) kit::raise(PyExc_TypeError, "run() got multiple values for argument '" + name + "'");
        values[at] = nb::borrow(v);
    }
    for (size_t i = 1; i < total; ++i) {
        if (values[i].is_valid()) continue;
        // The fixed 2 stands for self and features, the one parameter after self without a
        // default; giving another parameter no default would make this message wrong. The reported
        // count covers positional arguments only, so run(method="uniform") is told that 1 was
        // given.
        if (!ps[i].has_default) kit::raise(PyExc_TypeError, test_class::positional_count_message("run", "at least", 2, given));
        values[i] = ps[i].default_value;
    }
    return kit::Call(ps, std::move(values));
}

}  // namespace

// The test class, the bin function and the type constants are read back from the module each time
// run is called, so replacing them there affects later calls. numpy is captured by the lambda
// instead.
VELKOR_MODULE(slice_reliability, m) {
    object typing = kit::import("typing");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("Union") = typing.attr("Union");
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    m.attr("SliceReliability") = kit::import_attr("velkor.vazuzovod.diagnose.slice_reliability", "SliceReliability");
    // The chart helpers that run calls through self are not defined on this class, so they have to
    // come from this base.
    object base = st::segment_test_base(m);
    object constants = kit::import("velkor.utils.constants");
    for (const char* t : {"NUMERICAL", "CATEGORICAL", "DATE", "REGRESSION", "CLASSIFICATION"})
        m.attr(t) = constants.attr(t);
    handle module = m;

    kit::ClassBuilder b(m, "CompareSliceReliability", {base});
    test_class::test_init(b, "compare_slice_reliability", "Slicing Reliability Comparison");

    // The Python function accepts any arguments and leaves the binding to bind_run, so that errors
    // over argument counts carry its wording. The docstring is attached here because the visible
    // parameters do not come from this definition.
    object run = kit::function(
        b.fdef("run", {arg("self"), kit::varargs("args"), kit::varkw("kwargs")}, kDoc),
        [module, np](Call& outer) -> object {
            // outer holds self, the positional tuple and the keyword dict, in that order. From
            // here on only c is used, in which every parameter has a value.
            kit::Call c = bind_run(outer.self(), nb::borrow<nb::tuple>(outer[1]), nb::borrow<nb::dict>(outer[2]));
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), models = self.attr("model");
            handle features = c["features"], train = c["train_dataset"], method = c["method"];

            // Metric title, feature position, the part read twice.
            std::string metric = nb::cast<std::string>(c["metric"]);
            // For a metric other than the two names this stays invalid, and that is noticed only
            // inside the model loop, after the first model's test has run. The same pattern of a
            // late validity check applies to prediction, bins_dict and options.
            object metric_name;
            if (metric == "width") metric_name = nb::str("Width");
            else if (metric == "coverage") metric_name = nb::str("Coverage");
            object all_names = dataset.attr("all_feature_names");
            // Looked up early so that an unknown feature name raises before any model predicts;
            // the position is used again at the end to find the feature's type.
            object position = all_names.attr("index")(features);
            object data = kit::data_view(dataset, train);
            std::vector<object> xyw = sx::unpack(kit::X_y_view(dataset, train), 3);
            object X = xyw[0], y = xyw[1], w = xyw[2];

            // The first model's prediction and residuals.
            object task = dataset.attr("task_type"), prediction;
            // Regression uses the predicted values, classification the second column of
            // predict_proba. The index is Python's [:, 1], so the rows (0.8, 0.2) and (0.3, 0.7)
            // give 0.2 and 0.7.
            if (task.equal(module.attr("REGRESSION")))
                prediction = models[0].attr("predict")(X);
            else if (task.equal(module.attr("CLASSIFICATION")))
                prediction = models[0].attr("predict_proba")(X)[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
            if (!prediction.is_valid()) st::unbound("prediction");
            // Both sides are flattened first: subtracting a vector of length n from a column of
            // shape (n, 1) would broadcast to an n by n matrix. A target of 1 with a predicted 0.7
            // leaves a residual of 0.3.
            object residuals = y.attr("ravel")().attr("__sub__")(prediction.attr("ravel")());

            // The bins every model is scored on.
            std::string mth = nb::cast<std::string>(method);
            // Left invalid for a method outside the four names; the loop then stops at its check
            // before the first model's run is called.
            object bins_dict;
            if (mth == "uniform" || mth == "quantile" || mth == "precompute" || mth == "auto-xgb1")
                bins_dict = st::slicing_bins(module.attr("get_slicing_bins"), dataset, method, X, data, residuals, w,
                                             c["bins"], c["n_estimators"])[0];

            // All four dicts are keyed by model name, so names must be distinct for each model to
            // keep its own series and table.
            nb::dict scores_all, label_all, res_value_all, res_table_all;
            nb::list names;
            object ticks, counts;
            for (handle model : models) {
                object name = model.attr("name");
                names.append(name);
                object test = module.attr("SliceReliability")(nb::arg("dataset") = dataset, nb::arg("model") = model);
                if (!bins_dict.is_valid()) st::unbound("bins_dict");
                // n_estimators is not forwarded, since with "precompute" the edges are already
                // given. The same random_state goes to every model, so the seed of the calibration
                // split does not differ between them.
                object res = test.attr("run")(
                    nb::arg("features") = nb::make_tuple(features), nb::arg("train_dataset") = train,
                    nb::arg("test_dataset") = c["test_dataset"], nb::arg("test_size") = c["test_size"],
                    nb::arg("method") = "precompute", nb::arg("bins") = bins_dict, nb::arg("threshold") = c["threshold"],
                    nb::arg("metric") = c["metric"], nb::arg("alpha") = c["alpha"], nb::arg("max_depth") = c["max_depth"],
                    nb::arg("random_state") = c["random_state"]);
                object rows = res.attr("value"), table = res.attr("table");
                // These two columns are removed so that the side-by-side table holds the segments
                // and their scores. Presence is tested first because drop raises a KeyError for a
                // missing column. drop returns a new frame, so the test's own table and the rows
                // stored as the value keep their content.
                for (const char* col : {"Weak", "Threshold"})
                    if (st::truthy(table.attr("columns").attr("__contains__")(col)))
                        table = table.attr("drop")(nb::arg("columns") = col).attr("reset_index")(nb::arg("drop") = true);
                if (!metric_name.is_valid()) st::unbound("metric_name");
                nb::list values, sizes, segments;
                // rows is walked three times and also stored in the result, so it must be a
                // sequence and not a one-pass iterator.
                for (handle row : rows) values.append(row[metric_name]);
                for (handle row : rows) sizes.append(row["Size"]);
                for (handle row : rows) segments.append(row["Segment"]);
                object value_arr = np.attr("array")(values);
                scores_all[name] = value_arr;
                res_value_all[name] = rows;
                res_table_all[name] = table;
                // One label per segment: the name "A" with three values gives an array of three
                // "A".
                label_all[name] = np.attr("repeat")(nb::make_tuple(name), nb::len(values));
                // Overwritten on every pass, so the chart takes its ticks and counts from the last
                // model. That works because all models share the same bins; the scores of the
                // others are matched to these ticks by position.
                ticks = np.attr("array")(segments);
                counts = np.attr("array")(sizes);
            }

            object type = dataset.attr("all_feature_types")[position];
            object options;
            // Categorical ticks are converted to text as labels, while numerical and date segments
            // are passed as they are. Any other type leaves options invalid, which is caught after
            // the table is built.
            if (type.equal(module.attr("CATEGORICAL")))
                options = self.attr("_visualize_1D_categorical_multi")(
                    nb::arg("scores") = scores_all, nb::arg("ticks") = ticks.attr("astype")("str"),
                    nb::arg("counts") = counts, nb::arg("labels") = label_all, nb::arg("threshold") = c["threshold"],
                    nb::arg("feature_name") = features, nb::arg("name") = self.attr("name"),
                    nb::arg("metric") = metric_name);
            else if (type.equal(module.attr("NUMERICAL")) || type.equal(module.attr("DATE")))
                options = self.attr("_visualize_1D_numerical_multi")(
                    nb::arg("scores") = scores_all, nb::arg("ticks") = ticks, nb::arg("counts") = counts,
                    nb::arg("labels") = label_all, nb::arg("threshold") = c["threshold"],
                    nb::arg("feature_name") = features, nb::arg("name") = self.attr("name"),
                    nb::arg("metric") = metric_name);

            object table = ct::side_by_side(res_table_all);
            if (!options.is_valid()) st::unbound("options");
            return st::validation_result()(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                           nb::arg("model") = names, nb::arg("inputs") = inputs,
                                           nb::arg("value") = res_value_all, nb::arg("table") = table,
                                           nb::arg("options") = options);
        });
    // inspect.signature honours this attribute, so help and tools show the named parameters and
    // defaults instead of *args and **kwargs. Taking it from run_params keeps the published
    // signature in line with what bind_run accepts.
    nb::setattr(run, "__signature__", kit::detail::signature_of(run_params()));
    b.attr("run", run);
    b.finish();
}
