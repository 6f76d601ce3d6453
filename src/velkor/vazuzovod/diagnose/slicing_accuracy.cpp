// SlicingAccuracy: the model's performance metric on the segments of one or
// two features of a data part; segments at or worse than a threshold (by
// default the metric on the whole part) are weak.
#include <velkor/data_view.h>
#include <velkor/model_threads.h>
#include "../test_class.h"
#include "slice_common.h"
#include <velkor/records_table.h>

#include <velkor/core/parallel.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sl = velkor::slicing;
namespace seg = velkor::core::segments;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Find the weak segments of the model: its performance metric on the segments of one or two features.

Rows whose value of a sliced feature is missing form one more segment, "Missing".

Parameters
----------
)doc" VELKOR_SEGMENT_FEATURES_DOC R"doc(dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
)doc" VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The score at or beyond which a segment counts as weak, in the metric's sense;
    None lets the test choose it (the score on the whole data part).

Returns
-------
ValidationResult
    key : "diagnose_slicing_accuracy"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows (feature, segment, size, score, threshold and the weak
        flag of each segment)
    table : data frame of the segments, worst first
    options : segment chart, or a dict of charts by feature name for several features
)doc";

// Bins of the sliced features only, each cut on its own column.
object bins_of(handle get_bins, handle data, const nb::list& names, handle dataset, handle method, handle bins,
               handle n_estimators) {
    object all_names = dataset.attr("all_feature_names"), all_types = dataset.attr("all_feature_types");
    nb::dict out;
    if (nb::len(names) > 1 && nb::isinstance<nb::str>(method) && nb::cast<std::string>(method) == "uniform") {
        // Even bins depend on nothing but the column's range: one call cuts
        // every sliced column (the others typed None, which it passes over)
        // and takes their ranges at once.
        nb::set sliced;
        for (handle name : names) sliced.add(name);
        nb::list every, types;
        const size_t count = nb::len(all_names);
        for (size_t j = 0; j < count; ++j) {
            every.append(all_names[j]);
            types.append(sliced.contains(all_names[j]) ? object(all_types[j]) : object(nb::none()));
        }
        object edges = get_bins(nb::arg("X") = data, nb::arg("residuals") = nb::none(), nb::arg("sample_weight") = nb::none(),
                               nb::arg("feature_names") = every, nb::arg("feature_types") = types,
                               nb::arg("method") = method, nb::arg("bins") = bins, nb::arg("n_estimators") = n_estimators);
        nb::dict cut = nb::borrow<nb::dict>(edges);
        for (handle name : names)
            if (cut.contains(name)) out[name] = cut[name];
        return out;
    }
    for (handle name : names) {
        object j = all_names.attr("index")(name);
        nb::list one_name, one_type;
        one_name.append(name);
        one_type.append(all_types[j]);
        object col = data[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                         nb::slice(j, j.attr("__add__")(1), nb::none()))];
        object edges = get_bins(nb::arg("X") = col, nb::arg("residuals") = nb::none(), nb::arg("sample_weight") = nb::none(),
                               nb::arg("feature_names") = one_name, nb::arg("feature_types") = one_type,
                               nb::arg("method") = method, nb::arg("bins") = bins, nb::arg("n_estimators") = n_estimators);
        out.update(nb::borrow<nb::dict>(edges));
    }
    return out;
}

// Equal-width bins of the sliced columns of `data` when each is a numerical
// float64 column, from one pass over the columns (a column per worker) that
// also reads every column of the model's input X: `finite` tells whether all
// of X is finite, the answer of the model's own input check, so that its
// predict need not read the table again.  A column of X that is one of the
// sliced columns (the same memory, as the dataset's views of one table
// block are) is read once.  An invalid object, and nothing read, when a
// sliced column is of another kind.
object uniform_bins(const nb::list& names, handle dataset, handle data, handle X, handle bins, bool& finite) {
    static handle numerical = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    finite = false;
    object all_names = dataset.attr("all_feature_names"), all_types = dataset.attr("all_feature_types");
    std::vector<sl::Numbers> cols;
    for (handle name : names) {
        object at = all_names.attr("index")(name);
        long j = nb::cast<long>(at);
        sl::Numbers x;
        if (!handle(all_types[at]).equal(numerical) || !sl::float64_column(data, j, x)) return object();
        cols.push_back(std::move(x));
    }
    const size_t num = sl::edge_count(bins);
    const size_t sliced = cols.size();
    // X's columns: the position in `cols` of each, reading a sliced one once.
    std::vector<size_t> input;
    bool readable = true;
    if (!nb::hasattr(X, "iloc") && nb::hasattr(X, "shape") && nb::len(object(X.attr("shape"))) == 2) {
        const long p = nb::cast<long>(X.attr("shape")[1]);
        for (long i = 0; i < p && readable; ++i) {
            sl::Numbers x;
            if (!sl::float64_column(X, i, x)) {
                readable = false;
                break;
            }
            size_t k = 0;
            while (k < sliced && !(cols[k].data == x.data && cols[k].n == x.n && cols[k].stride == x.stride)) ++k;
            if (k == sliced) {
                k = cols.size();
                cols.push_back(std::move(x));
            }
            input.push_back(k);
        }
    } else {
        readable = false;
    }
    if (!readable) cols.resize(sliced);
    std::vector<seg::Range> ranges(cols.size());
    {
        kit::nogil release;
        velkor::core::parallel_for(cols.size(), [&](size_t i) {
            ranges[i] = seg::value_range(cols[i].data, cols[i].n, cols[i].stride);
        });
    }
    nb::dict out;
    for (size_t i = 0; i < sliced; ++i) out[names[i]] = kit::to_numpy(sl::uniform_edges(ranges[i], num));
    finite = readable;
    for (size_t k : input) {
        const seg::Range& r = ranges[k];
        finite = finite && r.count == cols[k].n && std::isfinite(r.lo) && std::isfinite(r.hi);
    }
    return out;
}

}  // namespace

VELKOR_MODULE(slicing_accuracy, m) {
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    object base = st::segment_test_base(m);
    m.attr("_get_slicing_edges") = kit::import_attr("velkor.vazuzovod.utils.slice_utils", "_get_slicing_edges");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    handle module = m;

    kit::ClassBuilder b(m, "SlicingAccuracy", {base});
    test_class::test_init(b, "diagnose_slicing_accuracy", "Slicing Accuracy Test");
    b.method(
        "run",
        {arg("self"), arg("features", nullptr).type("Union[str, Tuple]"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"), arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]")},
        [module, np, pd](Call& c) -> object {
            kit::check_declared(c);
            st::check_method(c["method"]);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            handle part = c["dataset"], method = c["method"];
            st::validate(c["features"], dataset, method);
            nb::list feats = st::normalised_features(c["features"], dataset);
            object metric = st::default_metric(self, c["metric"]);
            object all_names = dataset.attr("all_feature_names");
            st::Shape shape = st::shape_of(feats, all_names);

            object data = kit::data_view(dataset, part);
            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            st::require_target(y);
            object scorer_funcs = module.attr("get_scorer_funcs")(model, metric);
            object sign = scorer_funcs[0], scorer = scorer_funcs[1];

            nb::list sliced;
            if (shape == st::Shape::One)
                sliced = feats;
            else
                for (handle f : feats) sliced.append(f[0]);
            // The edges come before the model's predictions where they do not
            // need them: the columns' ranges then run on the workers before a
            // multithreaded predict leaves its threads spinning.  The model
            // and the passes over the rows after it share the CPUs: the pool
            // spins on the model's share for a while after its call, and the
            // passes keep to the other.
            const velkor::core::ModelFillSplit split = velkor::core::split_model_and_fill(velkor::core::worker_count());
            auto predict = [&](bool finite) {
                kit::ModelThreads threads(false, split.model);
                return finite ? kit::call_on_finite(scorer_funcs[2], X) : scorer_funcs[2](X);
            };
            object bins_dict, prediction;
            if (st::auto_xgb1(method)) {
                prediction = predict(false);
                object resid = st::residuals(y, st::residual_prediction(model, dataset.attr("task_type"), X));
                bins_dict = module.attr("_get_slicing_edges")(
                    nb::arg("X") = X, nb::arg("residuals") = resid, nb::arg("sample_weight") = w,
                    nb::arg("feature_names") = dataset.attr("feature_names"),
                    nb::arg("feature_types") = dataset.attr("feature_types"), nb::arg("method") = method,
                    nb::arg("bins") = c["bins"], nb::arg("n_estimators") = c["n_estimators"]);
            } else {
                bool finite = false;
                if (nb::isinstance<nb::str>(method) && nb::cast<std::string>(method) == "uniform")
                    bins_dict = uniform_bins(sliced, dataset, data, X, c["bins"], finite);
                if (!bins_dict.is_valid())
                    bins_dict = bins_of(module.attr("_get_slicing_edges"), data, sliced, dataset, method, c["bins"],
                                        c["n_estimators"]);
                prediction = predict(finite);
            }
            velkor::core::WorkerCap passes(split.fill);

            object score_func = self.attr("_get_metric_score_func")(scorer);
            kit::GcPause building_rows;  // the model has been called: from here on only rows and charts are built
            // Several features are sliced ahead, which can also give the
            // score of the whole part (the default threshold) from the same
            // pass over the rows.
            std::optional<st::SegmentsAhead> ahead;
            if (shape != st::Shape::One) ahead.emplace(dataset, data, sliced, bins_dict, score_func, y, prediction, w);
            object threshold = c["threshold"].is_none() && ahead && ahead->whole.is_valid()
                                   ? ahead->whole
                                   : st::threshold_or_whole(self, c["threshold"], np, y, score_func, y, prediction, w);
            // (`_run_segments`: the rows of one of several features, tabulated together below)
            auto run_one = [&](handle features, const char* driver = "_run") {
                return self.attr(driver)(nb::arg("X") = data, nb::arg("dataset") = part, nb::arg("features") = features,
                                         nb::arg("bins_dict") = bins_dict, nb::arg("metric") = metric,
                                         nb::arg("threshold") = threshold, nb::arg("score_sign") = sign,
                                         nb::arg("score_func") = score_func, nb::arg("y") = y,
                                         nb::arg("prediction") = prediction, nb::arg("sample_weight") = w);
            };
            object value, table, options;
            if (shape == st::Shape::One) {
                object res = run_one(feats);
                value = res[0];
                table = res[1];
                options = res[2];
            } else {
                nb::list rows;
                nb::dict charts;
                for (handle name : sliced) {
                    nb::list one;
                    one.append(name);
                    object res = run_one(one, "_run_segments");
                    for (handle r : res[0]) rows.append(r);
                    charts[name] = res[1];
                }
                nb::list columns;
                for (const char* col : {"Feature", "Segment", "Size"}) columns.append(col);
                columns.append(metric);
                columns.append("Threshold");
                columns.append("Weak");
                bool ascending = st::truthy(sign.attr("__gt__")(0));
                table = velkor::records_table::sorted_table(rows, columns, metric, ascending, true);
                if (!table.is_valid())
                    table = pd.attr("DataFrame")(rows, nb::arg("columns") = columns)
                                .attr("sort_values")(metric, nb::arg("ascending") = ascending, nb::arg("na_position") = "last")
                                .attr("reset_index")(nb::arg("drop") = true);
                value = rows;
                options = charts;
            }
            return st::test_result(self, dataset, model, inputs, value, table, options);
        },
        kDoc);
    b.finish();
}
