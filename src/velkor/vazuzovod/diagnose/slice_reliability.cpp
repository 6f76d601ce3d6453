// SliceReliability: the width or the coverage of the model's split-conformal
// prediction intervals on the segments of one or two features; segments at
// or worse than a threshold (by default the value over all evaluated rows)
// are weak.  The segments are cut on `train_dataset` and the evaluated rows
// of `test_dataset` are put into them.
#include "../test_class.h"
#include "stress_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace cs = velkor::core::stress;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Find the segments where the model's prediction intervals are wide or miss their coverage.

Split-conformal prediction intervals (see `diagnose_reliability`) are calibrated on a
`test_size` share of `train_dataset` and evaluated on `test_dataset` (on the other rows of
the part when both name the same part); every segment is scored by the mean interval
width or the coverage of its evaluated rows. The segments are cut on `train_dataset`.
Rows whose value of a sliced feature is missing form one more segment, "Missing".

Parameters
----------
)doc" VELKOR_SEGMENT_FEATURES_DOC R"doc(train_dataset : str, default="test"
    The data part whose rows calibrate the intervals and on which the segments are cut.
)doc" VELKOR_INTERVAL_PARTS_DOC VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The width at or above which (the coverage at or below which) a segment counts as
    weak; None uses the value over all evaluated rows.
metric : str, default="width"
    "width" (mean interval width; prediction-set size for classification) or "coverage"
    (interval coverage rate).
)doc" VELKOR_INTERVAL_MODEL_DOC R"doc(random_state : int, default=0
    The seed of the random split into calibration and evaluation rows.

Returns
-------
ValidationResult
    key : "diagnose_slice_reliability"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows (feature, segment, size, "Width" or "Coverage",
        threshold and the weak flag of each segment; "Sample_ID" the positions of its rows
        in `test_dataset`)
    table : data frame of the segments, in segment order
    options : segment chart, or a dict of charts by feature name for several features
)doc";

// `_score_func(sample_idx, values)`: the mean of `values` at the positions.
object mean_score_func() {
    // Builds a Python-callable function from C++. `run` passes it to `_run` together with the
    // per-row values, and it scores a segment from the positions of its rows.
    kit::FunctionDef fdef;
    fdef.name = "_score_func";
    fdef.qualname = "SliceReliability._score_func";
    fdef.module = "velkor.vazuzovod.diagnose.slice_reliability";
    fdef.params = {arg("sample_idx"), arg("values")};
    fdef.doc = "The mean of `values` at the positions `sample_idx` (NaN for none).";
    fdef.has_doc = true;
    return kit::function(std::move(fdef), [](Call& c) -> object {
        auto v = kit::column<double>(c["values"]);
        auto idx = kit::column<int64_t>(c["sample_idx"]);
        // The positions are checked before the kernel reads through raw pointers. With 5 values, 0
        // to 4 pass and 5 raises; -1 raises too, where numpy would count from the end.
        for (size_t i = 0; i < idx.size; ++i)
            if (idx.data[i] < 0 || (size_t) idx.data[i] >= v.size)
                kit::raise(PyExc_IndexError, "index " + std::to_string(idx.data[i]) + " is out of bounds for " +
                                                 std::to_string(v.size) + " rows");
        double mean;
        {
            // The interpreter lock is released for the numeric loop only. Raising the index error
            // above and creating the float below both need it.
            kit::nogil release;
            mean = cs::mean_at(v.data, idx.data, idx.size);
        }
        return nb::float_(mean);
    });
}

}  // namespace

VELKOR_MODULE(slice_reliability, m) {
    m.attr("np") = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("pd") = pd;
    object base = st::segment_test_base(m);
    handle module = m;

    kit::ClassBuilder b(m, "SliceReliability", {base});
    test_class::test_init(b, "diagnose_slice_reliability", "Slicing Reliability Test");
    b.method(
        "run",
        {arg("self"), arg("features", nullptr).type("Union[str, Tuple]"), arg("train_dataset", "test").type("str"),
         arg("test_dataset", "test").type("str"), arg("test_size", 0.5).type("float"),
         arg("method", "uniform").type("str"), arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"), arg("threshold", nullptr).type("Union[float, int]"),
         arg("metric", "width").type("str"), arg("alpha", 0.1).type("float"), arg("max_depth", 5).type("int"),
         arg("random_state", 0).type("int")},
        [module, pd](Call& c) -> object {
            // The cheap argument checks come before the intervals are fitted, so a wrong method or
            // metric name fails early.
            kit::check_declared(c);
            st::check_method(c["method"]);
            std::string metric = nb::cast<std::string>(c["metric"]);
            if (metric != "width" && metric != "coverage")
                kit::raise(PyExc_ValueError, "metric should be 'width' or 'coverage'; got " + kit::repr_of(c["metric"]) + ".");
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            handle method = c["method"], train = c["train_dataset"], test = c["test_dataset"];
            st::validate(c["features"], dataset, method);
            nb::list feats = st::normalised_features(c["features"], dataset);
            st::Shape shape = st::shape_of(feats, dataset.attr("all_feature_names"));

            // Yields the per-row widths and coverage marks, their overall values, and `eval_rows`,
            // the positions of the evaluated rows in the test part. Everything below counts rows
            // in the order of `eval_rows`.
            sx::Intervals iv = sx::conformal_intervals(dataset, model, train, test, c["test_size"], c["alpha"],
                                                       c["max_depth"], c["random_state"]);
            bool width = metric == "width";
            object values = width ? iv.width : iv.covered;
            object title = nb::str(width ? "Width" : "Coverage");
            // Tells `_run` which direction is worse: a large width is bad, hence -1, while a large
            // coverage is good, hence 1.
            object sign = nb::int_(width ? -1 : 1);

            // The segments, cut on the calibration part.
            object train_data = kit::data_view(dataset, train);
            // These stay None unless the method cuts on residuals, so the other methods work
            // without a target and spare the extra model prediction.
            object bin_X = nb::none(), resid = nb::none(), weight = nb::none();
            if (st::auto_xgb1(method)) {
                std::vector<object> xyw = sx::unpack(kit::X_y_view(dataset, train), 3);
                st::require_target(xyw[1]);
                bin_X = xyw[0];
                weight = xyw[2];
                resid = st::residuals(xyw[1], st::residual_prediction(model, dataset.attr("task_type"), xyw[0]));
            }
            // Only the bins are kept; the counts that come with them describe the training part,
            // while the rows reported here are those of the evaluated part.
            object bins_dict = st::slicing_bins(module.attr("get_slicing_bins"), dataset, method, bin_X, train_data, resid,
                                                weight, c["bins"], c["n_estimators"])[0];

            object test_data = kit::data_view(dataset, test);
            // Row k of `data` belongs to entry k of `values`. The score function looks values up
            // by position, so taking the rows in any other order would give segments the wrong
            // scores.
            object data = sx::np().attr("asarray")(test_data)[iv.eval_rows];
            object score_func = mean_score_func();
            object threshold = nb::borrow(c["threshold"]);
            // Fixed once before the runs, so in a batch the segments of every feature are judged
            // against the same number.
            if (threshold.is_none()) threshold = nb::float_(width ? iv.avg_width : iv.coverage);

            // Scores one feature selection on the evaluated rows. Of the result, item 0 (the
            // segment rows) and item 2 (the chart) are used below.
            auto run_one = [&](handle features) {
                return self.attr("_run")(nb::arg("X") = data, nb::arg("dataset") = test, nb::arg("features") = features,
                                         nb::arg("bins_dict") = bins_dict, nb::arg("metric") = title,
                                         nb::arg("threshold") = threshold, nb::arg("score_sign") = sign,
                                         nb::arg("score_func") = score_func, nb::arg("values") = values);
            };
            nb::list rows;
            object options;
            // Shape::One passes the whole selection through a single run and returns its chart
            // directly; otherwise each entry gets a run of its own and the charts are collected by
            // feature name.
            if (shape == st::Shape::One) {
                object res = run_one(feats);
                for (handle r : res[0]) rows.append(r);
                options = res[2];
            } else {
                nb::dict charts;
                for (handle f : feats) {
                    nb::list one;
                    // `_run` expects a list of names, so the name is unwrapped from its batch
                    // entry and put into a fresh list.
                    one.append(f[0]);
                    object res = run_one(one);
                    for (handle r : res[0]) rows.append(r);
                    charts[f[0]] = res[2];
                }
                options = charts;
            }
            // Segment rows name the rows by their position in the evaluated part.
            for (handle r : rows) r["Sample_ID"] = iv.eval_rows[r["Sample_ID"]];
            // Built from the collected rows, so a batch gets one table over all its features, in
            // the order they were run.
            object table = pd.attr("DataFrame")(rows);
            nb::list drop;
            // Only columns that exist are listed, as pandas raises an error when asked to drop an
            // unknown one. The rows in the result's value keep these entries; just the table loses
            // them.
            for (const char* col : {"Sample_ID", "Sample_Dataset", "Segment_Info"})
                if (st::truthy(table.attr("columns").attr("__contains__")(col))) drop.append(col);
            table = table.attr("drop")(nb::arg("columns") = drop);
            return st::test_result(self, dataset, model, inputs, rows, table, options);
        },
        kDoc);
    b.finish();
}
