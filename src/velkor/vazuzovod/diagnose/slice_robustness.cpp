// SliceRobustness: the segments where the model's performance under perturbed
// inputs is at or worse than over the whole data part.  The perturbation test
// predicts every perturbed copy of the part once; every segment is scored by
// the mean, over the copies, of the metric on its rows of that one
// prediction matrix.
#include "../test_class.h"
#include "../utils/segment_columns.h"
#include "stress_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace seg = velkor::core::segments;
namespace sl = velkor::slicing;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The text of `run`'s docstring, handed over as the last argument of `b.method`. The raw literals
// and the VELKOR_SEGMENT_*_DOC macros are joined by the compiler, so each macro has to expand to a
// string literal, and the defaults quoted here have to be kept in step with the `arg(...)` list of
// `run`.
const char* const kDoc = R"doc(Find the segments where the model is least robust: its metric per segment under perturbed inputs.

The robustness test perturbs the features in `perturb_features` of the data part
`n_repeats` times at the noise level `noise_levels` and predicts every perturbed copy;
every segment is scored by the mean, over the copies, of the metric on the segment's rows.
A batch of feature pairs is not supported.

Parameters
----------
)doc" VELKOR_SEGMENT_FEATURES_DOC R"doc(dataset : str, default="test"
    The data part on which everything is computed: the bins, the perturbation, the
    threshold and the segments.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
)doc" VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The score at or beyond which a segment counts as weak; None uses the perturbed
    metric of the whole data part (the mean over the perturbed copies).
)doc" VELKOR_SEGMENT_PERTURB_DOC R"doc(
Returns
-------
ValidationResult
    key : "diagnose_slice_robustness"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows (feature, segment, size, score, threshold and the weak
        flag of each segment)
    table : data frame of the segments, worst first
    options : the segment chart of one slicing; for a batch, a dict of charts by feature name
)doc";

using AnyMatrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;

// The scores of the columns of prediction at the rows idx, in the core; false
// when the inputs are not what the core reads (the caller then uses the scorer).
bool native_scores(seg::Metric code, handle idx_obj, handle y, handle prediction, handle w, std::vector<double>& out,
                   std::vector<uint8_t>& status) {
    // All checks come first and touch neither `out` nor `status`; both are filled only once
    // nothing can return false any more. The fallback in `segment_scorer` depends on this, as it
    // appends to a `scores` vector that must still be empty.
    handle np = sx::np();
    object arr = np.attr("asarray")(prediction);
    if (nb::cast<int>(arr.attr("ndim")) != 2) return false;
    AnyMatrix P;
    // The `false` forbids conversion, so a matrix of another dtype is refused here rather than
    // copied. `run` turns numeric matrices into float64 beforehand and so passes this test.
    if (!nb::try_cast<AnyMatrix>(arr, P, false)) return false;
    object idx = np.attr("asarray")(idx_obj);
    if (nb::cast<int>(idx.attr("ndim")) != 1) return false;
    // Only integer positions are read as row numbers. A boolean mask has kind "b" and goes to the
    // scorer path, where indexing treats it as a mask; read as integers, [True, False, True] would
    // mean rows 1, 0, 1.
    std::string kind = nb::cast<std::string>(idx.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u") return false;
    object yy = np.attr("asarray")(y);
    if (nb::cast<int>(yy.attr("ndim")) != 1 || !sx::numeric_dtype(yy)) return false;
    const size_t n = P.shape(0), r = P.shape(1);
    if ((size_t) nb::len(yy) != n) return false;
    auto rows = kit::column<int64_t>(idx);
    // The positions go straight into pointer arithmetic below, so each must lie in 0..n-1. A
    // negative one, which numpy counts from the end, is left to the scorer path.
    for (size_t i = 0; i < rows.size; ++i)
        if (rows.data[i] < 0 || (size_t) rows.data[i] >= n) return false;
    // `ys` is already cut down to the segment: its entry i belongs to row `rows.data[i]`, not to
    // row i of the part. `ws` and `column` follow the same order.
    auto ys = kit::column<double>(yy[idx]);
    kit::Column<double> ws;
    bool weighted = !w.is_none();
    if (weighted) {
        object ww = np.attr("asarray")(w);
        if (nb::cast<int>(ww.attr("ndim")) != 1 || !sx::numeric_dtype(ww) || (size_t) nb::len(ww) != n) return false;
        ws = kit::column<double>(ww[idx]);
    }
    const size_t k = rows.size;
    // Every copy starts as NaN and deferred, so a column that the core does not mark as scored is
    // picked up again by the caller.
    out.assign(r, sx::kNaN);
    status.assign(r, seg::kDeferred);
    {
        // The loop below works on raw buffers only and makes no Python calls, so it can run
        // without the GIL. The objects that own the buffers are declared outside this block and
        // outlive it.
        kit::nogil release;
        // nanobind gives strides in elements, not bytes. For a column-major matrix of 1000 rows s0
        // is 1 and s1 is 1000, so row 3 of copy 2 is at base[3 * 1 + 2 * 1000] = base[2003].
        const int64_t s0 = P.stride(0), s1 = P.stride(1);
        const double* base = P.data();
        std::vector<double> column(k);
        std::vector<int64_t> order(k);
        // The gathered rows form a single group: `order` is the identity and `offsets` spans 0 to
        // k, because the selection by `idx` has already been made.
        for (size_t i = 0; i < k; ++i) order[i] = (int64_t) i;
        int64_t offsets[2] = {0, (int64_t) k};
        for (size_t j = 0; j < r; ++j) {
            // Gathers copy j into one buffer that is reused for all copies. With rows {4, 0, 7} it
            // holds P[4, j], P[0, j], P[7, j], in line with `ys`.
            for (size_t i = 0; i < k; ++i) column[i] = base[rows.data[i] * s0 + (int64_t) j * s1];
            seg::score_groups(code, ys.data, column.data(), weighted ? ws.data : nullptr, order.data(), offsets, 1,
                              &out[j], &status[j]);
        }
    }
    return true;
}

// The mean of the per-copy scores, as an array mean (a NaN makes it NaN).
object array_mean(std::vector<double>&& scores) {
    // numpy's mean of an empty array is also NaN but raises a RuntimeWarning; a matrix without
    // columns gets its NaN here quietly.
    if (scores.empty()) return nb::float_(sx::kNaN);
    return kit::to_numpy(std::move(scores)).attr("mean")();
}

// Wraps `scorer` in a Python function that scores one segment. It tries the core first and calls
// `scorer` for whatever the core refuses or defers, so both routes end in the same mean over the
// copies. The lambda holds its own reference to `scorer`, which therefore lives as long as the
// returned function.
object segment_scorer(object scorer) {
    kit::FunctionDef fdef;
    fdef.name = "_score_func";
    fdef.qualname = "SliceRobustness._get_score_func.<locals>._score_func";
    fdef.module = "velkor.vazuzovod.diagnose.slice_robustness";
    fdef.params = {arg("sample_idx"), arg("y"), arg("prediction"), arg("sample_weight", nullptr)};
    fdef.doc = "The mean over the columns of `prediction` of the metric on the rows `sample_idx`.";
    fdef.has_doc = true;
    return kit::function(std::move(fdef), [scorer](Call& c) -> object {
        handle idx = c["sample_idx"], y = c["y"], prediction = c["prediction"], w = c["sample_weight"];
        seg::Metric code;
        std::vector<double> scores;
        std::vector<uint8_t> status;
        // The order of the two calls matters: `code` has no value until `scorer_code` recognises
        // the scorer, and the short circuit keeps `native_scores` from reading it before that.
        bool native = sl::scorer_code(scorer, code) && native_scores(code, idx, y, prediction, w, scores, status);
        object seg_w = w.is_none() ? object(nb::none()) : object(w[idx]);
        object y_seg, p_seg;
        // Scores copy j through the Python scorer. The segment's rows of `y` and `prediction` are
        // gathered on the first call and reused, so a segment scored wholly by the core never pays
        // for them.
        auto by_scorer = [&](size_t j) {
            if (!y_seg.is_valid()) {
                y_seg = y[idx];
                p_seg = prediction[idx];
            }
            object col = p_seg[nb::make_tuple(kit::builtin("slice")(nb::none()), j)];
            return sx::as_double(scorer(y_seg, col, nb::arg("sample_weight") = seg_w));
        };
        if (native) {
            // Only deferred copies are scored again. If copy 3 of 10 was deferred, scores[3] alone
            // is replaced and the mean still runs over all 10.
            for (size_t j = 0; j < scores.size(); ++j)
                if (status[j] != seg::kScored) scores[j] = by_scorer(j);
            return array_mean(std::move(scores));
        }
        // The second entry of the shape is the number of copies, so `prediction` has to be
        // two-dimensional on this route as well.
        size_t r = nb::cast<size_t>(sx::np().attr("shape")(prediction)[1]);
        for (size_t j = 0; j < r; ++j) scores.push_back(by_scorer(j));
        return array_mean(std::move(scores));
    });
}

}  // namespace

VELKOR_MODULE(slice_robustness, m) {
    object typing = kit::import("typing");
    for (const char* t : {"Tuple", "Dict", "Union"}) m.attr(t) = typing.attr(t);
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    // `run` looks this class, `get_scorer_funcs` and the task constants up on the module at each
    // call, so replacing a module attribute changes what later calls use.
    m.attr("RobustnessTest") = kit::import_attr("velkor.vazuzovod.diagnose.robustness", "RobustnessTest");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    object base = st::segment_test_base(m);
    m.attr("validate_features") = kit::import_attr("velkor.utils.arg_checks", "validate_features");
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    // A borrowed handle: the lambda of `run` captures it without adding a reference to the module.
    handle module = m;

    kit::ClassBuilder b(m, "SliceRobustness", {base});
    test_class::test_init(b, "diagnose_slice_robustness", "Slicing Robustness Test");

    // `borrow` takes a new reference, so the scorer outlives the argument list of this call. `run`
    // reaches this method through `self`, which lets a subclass supply another segment scorer.
    b.staticmethod("_get_score_func", {arg("score_func")},
                   [](Call& c) -> object { return segment_scorer(nb::borrow(c["score_func"])); },
                   "Segment scorer of a metric scorer: `_score_func(sample_idx, y, prediction,\n"
                   "sample_weight=None)` gives the mean, over the columns of the prediction matrix, of the\n"
                   "metric on the rows `sample_idx`.\n\n"
                   "Parameters\n----------\nscore_func : callable\n"
                   "    A scorer taking (y, prediction, sample_weight=...).\n\n"
                   "Returns\n-------\ncallable\n    The segment scorer.");

    // Two sets of predictions are used: those on the unperturbed inputs serve only to form the
    // residuals for the bins, while the threshold and all segment scores come from the matrix of
    // perturbed predictions. That matrix is computed once, before any slicing, so all segments are
    // compared on the same perturbed copies.
    b.method(
        "run",
        {arg("self"), arg("features", nullptr).type("Union[str, Tuple]"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"), arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]"), arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"), arg("perturb_method", "normal").type("str"),
         arg("noise_levels", 0.1).type("Union[float, int]"), arg("random_state", 0).type("int")},
        [module, np, pd](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            handle part = c["dataset"], method = c["method"];
            bool xgb = st::auto_xgb1(method);
            // A batch of one-name tuples is checked name by name, so that it may be
            // of any length, as in the other segment tests.
            st::validate(c["features"], dataset, method);
            nb::list feats = st::normalised_features(c["features"], dataset);
            object metric = st::default_metric(self, c["metric"]);

            object data = kit::data_view(dataset, part);
            std::vector<object> xyw = sx::unpack(kit::X_y_view(dataset, part), 3);
            object task = dataset.attr("task_type");
            object prediction;
            // The residuals need one number per row: the prediction itself for regression, column
            // 1 of `predict_proba` for classification.
            if (task.equal(module.attr("REGRESSION")))
                prediction = model.attr("predict")(xyw[0]);
            else if (task.equal(module.attr("CLASSIFICATION")))
                prediction = model.attr("predict_proba")(xyw[0])[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
            else
                st::unbound("prediction");
            st::require_target(xyw[1]);
            object residuals = st::residuals(xyw[1], prediction);

            object bins_dict;
            std::string m = nb::cast<std::string>(method);
            // For any other method `bins_dict` stays an invalid object, which is tested before the
            // first slicing.
            if (m == "uniform" || m == "quantile" || m == "precompute" || xgb)
                bins_dict = st::slicing_bins(module.attr("get_slicing_bins"), dataset, method, xyw[0], data, residuals,
                                             xyw[2], c["bins"], c["n_estimators"])[0];

            object perturbation = module.attr("RobustnessTest")(nb::arg("dataset") = dataset, nb::arg("model") = model);
            object perturbed = perturbation.attr("run")(
                nb::arg("dataset") = part, nb::arg("perturb_features") = c["perturb_features"],
                nb::arg("metric") = metric, nb::arg("n_repeats") = c["n_repeats"],
                nb::arg("perturb_method") = c["perturb_method"], nb::arg("noise_levels") = c["noise_levels"],
                nb::arg("random_state") = c["random_state"]);
            nb::list columns;
            const long repeats = nb::cast<long>(c["n_repeats"]);
            // With `n_repeats` = 3 the names are "Pred 0", "Pred 1" and "Pred 2". Selecting by
            // name leaves out any other column of the score table and fixes the order of the
            // copies.
            for (long j = 0; j < repeats; ++j) columns.append(nb::str(("Pred " + std::to_string(j)).c_str()));
            // `noise_levels` is also the key under which the result is looked up, so it has to be
            // a single level here, not a list of them.
            object frame = pd.attr("DataFrame")(perturbed.attr("value")[c["noise_levels"]]["score"]);
            object matrix = frame[columns].attr("to_numpy")();
            // Column-major order keeps each copy contiguous, which suits scoring copy by copy, and
            // float64 is the only type `native_scores` accepts. A matrix that is not numeric stays
            // as it is and is scored by the Python scorer.
            if (sx::numeric_dtype(matrix))
                matrix = np.attr("asfortranarray")(matrix, nb::arg("dtype") = "float64");

            std::vector<object> funcs = sx::unpack(module.attr("get_scorer_funcs")(model, metric), 3);
            object sign = funcs[0], scorer = funcs[1];
            std::vector<object> again = sx::unpack(kit::X_y_view(dataset, part), 3);
            object X = again[0], y = again[1], w = again[2];
            object score_func = self.attr("_get_score_func")(scorer);
            // Without a given threshold the whole part is scored with the same `score_func` and
            // matrix as the segments, so the two are directly comparable.
            object threshold = st::threshold_or_whole(self, c["threshold"], np, X, score_func, y, matrix, w);

            object all_names = dataset.attr("all_feature_names");
            // Tells two forms of `feats` apart. ["a", "b"] consists of names and is one slicing by
            // both features; [("a",), ("b",)] consists of tuples and is a batch with one slicing
            // per entry. A mixture clears both flags.
            bool names = true, batch = true;
            for (handle f : feats) {
                names = names && st::truthy(all_names.attr("__contains__")(f));
                batch = batch && (PyTuple_Check(f.ptr()) || PyList_Check(f.ptr())) && nb::len(f) >= 1 &&
                        st::truthy(all_names.attr("__contains__")(f[0]));
            }
            if (!names && !batch) st::unbound("result");
            if (!bins_dict.is_valid()) st::unbound("bins_dict");
            // Runs one slicing through the `_run` of the class and unpacks its rows, table and
            // chart. Only `features` varies between calls; bins, threshold and predictions are
            // shared by the whole batch.
            auto run_one = [&](handle features) {
                return sx::unpack(self.attr("_run")(nb::arg("X") = data, nb::arg("dataset") = part,
                                                    nb::arg("features") = features, nb::arg("bins_dict") = bins_dict,
                                                    nb::arg("metric") = metric, nb::arg("threshold") = threshold,
                                                    nb::arg("score_sign") = sign, nb::arg("score_func") = score_func,
                                                    nb::arg("y") = y, nb::arg("prediction") = matrix,
                                                    nb::arg("sample_weight") = w),
                                  3);
            };
            object result_class = st::validation_result();
            // An empty list would leave both flags true, and being tested first this branch would
            // take it, so the batch code below has at least one entry to concatenate.
            if (names) {
                std::vector<object> res = run_one(feats);
                return result_class(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                    nb::arg("model") = model.attr("name"), nb::arg("value") = res[0],
                                    nb::arg("table") = res[1], nb::arg("options") = res[2],
                                    nb::arg("inputs") = inputs);
            }
            nb::dict charts;
            nb::list rows, tables, table_columns;
            // These names label the fields of each row from `_run` by position, so their order
            // must match it. The score column is named after the metric, which is also the sort
            // key below.
            for (const char* col : {"Feature", "Segment", "Size"}) table_columns.append(col);
            table_columns.append(metric);
            table_columns.append("Threshold");
            table_columns.append("Weak");
            for (handle f : feats) {
                object name = f[0];
                nb::list one;
                one.append(name);
                std::vector<object> res = run_one(one);
                object table = pd.attr("DataFrame")(res[0], nb::arg("columns") = table_columns);
                // Charts are keyed by name while rows are appended: if a name came twice, its
                // later chart would replace the earlier one but both sets of rows would stay.
                charts[name] = res[2];
                for (handle r : res[0]) rows.append(r);
                tables.append(table);
            }
            // A positive sign means that a larger score is better, so ascending order puts the
            // worst first: 0.62 before 0.81. Otherwise the order is descending, 4.0 before 1.5.
            bool ascending = st::truthy(sign.attr("__gt__")(0));
            // Sorting across all features needs the joined table, and `reset_index` then renumbers
            // it from 0. Segments with a NaN score go last in either direction. `rows` is not
            // sorted and keeps the order of the slicings.
            object table = pd.attr("concat")(tables)[table_columns]
                               .attr("sort_values")(metric, nb::arg("ascending") = ascending,
                                                    nb::arg("na_position") = "last")
                               .attr("reset_index")(nb::arg("drop") = true);
            return result_class(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                nb::arg("model") = model.attr("name"), nb::arg("inputs") = inputs,
                                nb::arg("value") = rows, nb::arg("table") = table, nb::arg("options") = charts);
        },
        kDoc);
    b.finish();
}
