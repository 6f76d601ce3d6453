// MitigateUnFairBins: a what-if test of fairness.  One feature at a time is
// coarsened (its values cut into bins, each value replaced by the mean of
// its bin), the model predicts again, and the fairness of every group and the
// model's performance are measured on the new predictions; the unchanged
// data is the baseline drawn as a dashed red line.
//
// Only the rows of a bin are predicted again; the rows are grouped by bin in
// one sort per feature.
#include <velkor/data_view.h>

#include "fairness_common.h"
#include "slice_common.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ft = velkor::fairness_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Measures what happens to fairness and performance when a feature loses its fine detail. The run
// method cuts the bins once on the unchanged data, then goes through a list of entries whose first
// one, None, is the baseline. For each feature it works on fresh copies of the data and of two
// prediction arrays, overwriting them bin by bin before scoring. The scores collect in one dict,
// from which the baseline is taken out before the tables and charts are built.
const char* const kDoc =
    "Mitigate unfairness by coarsening features into bins.\n\n"
    "Each binning feature in turn is cut into bins and every value is replaced by the mean\n"
    "of its bin, the other features unchanged; the model predicts again, and the fairness of\n"
    "every group and the model's performance are measured on the new predictions.  The\n"
    "model on the unchanged data is the baseline, drawn as a dashed red line.\n\n"
    "Parameters\n----------\n" VELKOR_GROUP_CONFIG_DOC
    "favorable_label : int, default=1\n"
    "    The favourable outcome: the preferred class, or for regression 1 when larger\n"
    "    predictions are favourable and 0 when smaller ones are.\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "metric : str, default=None\n"
    "    The fairness metric: \"AIR\", \"SMD\", \"PR\" or \"RR\"; None means \"AIR\" for\n"
    "    classification and \"SMD\" for regression.  Classification is measured on the\n"
    "    class-1 probabilities.\n"
    "performance_metric : str, default=None\n"
    "    The performance metric: \"ACC\", \"AUC\", \"F1\", \"LogLoss\" or \"Brier\" for\n"
    "    classification, \"MSE\", \"MAE\" or \"R2\" for regression; None means \"AUC\" for\n"
    "    classification and \"MSE\" for regression.\n"
    "binning_features : str, tuple or list, default=None\n"
    "    The features to coarsen, one at a time; None coarsens every feature.\n"
    "binning_method : str, default=\"uniform\"\n"
    "    How the bins are cut: \"uniform\", \"quantile\", \"auto-xgb1\" or \"precompute\".\n"
    "bins : int or dict, default=10\n"
    "    The number of bins per feature, or with the method \"precompute\" a dict from feature\n"
    "    name to its bin edges.  A categorical feature is cut at its sorted values.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"diagnose_mitigate_unfair_bins\"\n"
    "    data : the dataset's name\n"
    "    model : the model's name\n"
    "    inputs : the arguments of this call\n"
    "    value : dict from binning feature to {\"Fairness\": {group: score}, \"Performance\":\n"
    "        {metric: score}}\n"
    "    table : dict of two data frames, \"Fairness\" (one column per group) and \"Performance\",\n"
    "        one row per binning feature\n"
    "    options : dict from group name to its chart: performance and fairness bars per\n"
    "        binning feature, the baseline as a dashed red line\n";

// Wraps one value in a list, which keeps a feature name whole where list() would split the string
// into characters.
object single(handle v) {
    nb::list l;
    l.append(v);
    return l;
}

// Builds a pair of integer lists for the subplot layout: cells({1, 5}, {0, 9}) gives [[1, 5], [0,
// 9]].
object cells(std::initializer_list<double> a, std::initializer_list<double> b) {
    nb::list outer, l1, l2;
    for (double v : a) l1.append(nb::int_((long) v));
    for (double v : b) l2.append(nb::int_((long) v));
    outer.append(l1);
    outer.append(l2);
    return outer;
}

}  // namespace

VELKOR_MODULE(mitigate_unfair_bins, m) {
    m.attr("deepcopy") = kit::import_attr("copy", "deepcopy");
    st::TestGlobals g = st::test_globals(m, {"Dict", "Union", "Tuple"});
    object mc = g.mc, np = g.np, pd = g.pd, test_base = g.test_base;
    object fairness_utils = kit::import("velkor.vazuzovod.utils.fairness_utils");
    m.attr("calculate_metric") = fairness_utils.attr("calculate_metric");
    m.attr("parse_group_config") = fairness_utils.attr("parse_group_config");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    m.attr("get_slicing_bins") = kit::import_attr("velkor.vazuzovod.utils.slice_utils", "get_slicing_bins");
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    handle module = m;

    kit::ClassBuilder b(m, "MitigateUnFairBins", {test_base});
    test_class::test_init(b, "diagnose_mitigate_unfair_bins");
    // The default metrics are class attributes read through self, so a subclass can replace them
    // without touching run.
    b.attr("FAIRNESS_METRIC_REGRESSION", nb::str("SMD"));
    b.attr("FAIRNESS_METRIC_CLASSIFICATION", nb::str("AIR"));

    b.method(
        "run",
        {arg("self"), arg("group_config"), arg("favorable_label", 1).type("int"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("performance_metric", nullptr).type("str"),
         arg("binning_features", nullptr).type("Union[str, Tuple]"), arg("binning_method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]")},
        [module, np, pd, mc](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            object task = dataset.attr("task_type");
            handle part = c["dataset"];

            // The features to coarsen, after the baseline entry None.
            object features = nb::borrow(c["binning_features"]);
            // Each accepted form is brought to a list, because the concatenation below joins two
            // lists. A list from the caller passes through as it is.
            if (features.is_none()) features = kit::builtin("list")(dataset.attr("feature_names"));
            else if (PyUnicode_Check(features.ptr())) features = single(features);
            else if (PyTuple_Check(features.ptr())) features = kit::builtin("list")(features);
            // The sum is a new list, so the caller's own list is not changed: "AGE" becomes [None,
            // "AGE"]. PyNumber_Add returns a new reference, which steal takes over, or null with a
            // Python error set, which is thrown on.
            object entries = nb::steal(PyNumber_Add(single(nb::none()).ptr(), features.ptr()));
            if (!entries.is_valid()) throw nb::python_error();

            object metric = nb::borrow(c["metric"]);
            // There is a default just for regression and classification; for another task type the
            // metric stays None here. The performance metric below follows the same pattern.
            if (metric.is_none()) {
                if (ft::is_regression(task)) metric = self.attr("FAIRNESS_METRIC_REGRESSION");
                else if (ft::is_classification(task)) metric = self.attr("FAIRNESS_METRIC_CLASSIFICATION");
            }
            object performance = nb::borrow(c["performance_metric"]);
            if (performance.is_none()) {
                if (ft::is_regression(task)) performance = self.attr("REGRESSION_METRIC_DEFAULT");
                else if (ft::is_classification(task)) performance = self.attr("CLASSIFICATION_METRIC_DEFAULT");
            }

            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            object protected_data = dataset.attr("get_protected_data")(nb::arg("dataset") = part);
            object scorer_funcs = module.attr("get_scorer_funcs")(model, performance);
            // The scorer and its prediction function come as a pair for the chosen metric, so the
            // scorer has to be fed with the output of this predict_func and not with the fairness
            // prediction.
            object scorer = scorer_funcs[1], predict_func = scorer_funcs[2];
            object groups = module.attr("parse_group_config")(
                nb::arg("data") = protected_data, nb::arg("feature_names") = dataset.attr("protected_feature_names"),
                nb::arg("group_config") = c["group_config"]);

            const bool classification = !ft::is_regression(task) && ft::is_classification(task);
            // Classification takes column 1 of predict_proba, the probability of class 1, so a
            // small shift of the model shows up even where no predicted class flips. Other tasks
            // use predict.
            auto fairness_prediction = [&](handle rows_X) -> object {
                if (classification)
                    return model.attr("predict_proba")(rows_X)[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
                return model.attr("predict")(rows_X);
            };
            // The target is needed for the residuals just below, so this check has to come before
            // them.
            st::require_target(y);
            // This array serves twice, for the residuals and as the starting values of
            // fairness_copy. It must hold the same quantity as fairness_prediction returns, since
            // the loop overwrites parts of it with that function's output.
            object prediction = np.attr("asarray")(st::residual_prediction(model, task, X));
            object residuals = st::residuals(y, prediction);
            // The edges of the features are computed in one call on the unchanged data, so
            // coarsening one feature cannot move the bins of another. Element 0 of the result is
            // the dict from feature name to edges.
            object bins_dict = module.attr("get_slicing_bins")(
                nb::arg("X") = X, nb::arg("residuals") = residuals, nb::arg("sample_weight") = w,
                nb::arg("feature_names") = dataset.attr("feature_names"),
                nb::arg("feature_types") = dataset.attr("feature_types"), nb::arg("method") = c["binning_method"],
                nb::arg("bins") = c["bins"])[0];

            // A table of whole numbers is coarsened as floats, so that a bin's
            // mean is kept as it is.
            std::string kind = nb::cast<std::string>(np.attr("asarray")(X).attr("dtype").attr("kind"));
            // Assigning into an integer array drops the fraction: the ages 20 and 25 have the mean
            // 22.5, which would be stored as 22. Boolean tables are converted for the same reason.
            const bool to_float = kind == "i" || kind == "u" || kind == "b";
            object feature_names = dataset.attr("feature_names");
            object all_rows = kit::builtin("slice")(nb::none());

            nb::dict value;
            for (handle entry : entries) {
                // A fresh copy per entry keeps the effects apart: the coarsening of the previous
                // feature must not carry over. A dtype of None leaves the type of the table as it
                // is.
                object X_copy = np.attr("array")(X, nb::arg("dtype") = to_float ? object(np.attr("float64")) : object(nb::none()),
                                                 nb::arg("copy") = true);
                object fairness_copy = np.attr("array")(prediction, nb::arg("copy") = true);
                // Both prediction arrays start from the unchanged data. For the baseline, and for
                // a feature without bins, nothing overwrites them and the scores are those of the
                // original model.
                object performance_copy = np.attr("array")(predict_func(X), nb::arg("copy") = true);
                object name;
                if (entry.is_none()) {
                    // This label is the key under which the baseline is taken out of the results
                    // after the loop, so the two strings must stay the same.
                    name = nb::str("No Binning");
                } else {
                    name = nb::borrow(entry);
                    object edges = bins_dict[entry];
                    object col = feature_names.attr("index")(entry);
                    size_t n_edges = nb::len(edges);
                    // Fewer than two edges enclose no bin; such a feature is left as it is and
                    // scores like the baseline.
                    if (n_edges >= 2) {
                        // The outer edges are dropped so that values beyond them fall into the
                        // first or last bin. Edges [0, 10, 20, 30] leave [10, 20]: 9 goes to bin
                        // 0, 10 to bin 1, and both 30 and 35 to bin 2. The bin numbers thus run
                        // from 0 to n_edges - 2.
                        object inner = np.attr("asarray")(edges)[kit::builtin("slice")(1, -1)];
                        object column = np.attr("asarray")(X)[nb::make_tuple(all_rows, col)];
                        object bin_of = np.attr("digitize")(column, inner, nb::arg("right") = false);
                        // Rows grouped by bin: one stable sort, then a slice per bin.
                        object order = np.attr("argsort")(bin_of, nb::arg("kind") = "stable");
                        // minlength gives empty bins at the end a zero count; without it counts[k]
                        // could run past the array. With 5 edges and bin_of [2, 0, 0] the counts
                        // are [2, 0, 1, 0] and the order is [1, 2, 0], so bin 0 holds rows 1 and
                        // 2, and bin 2 holds row 0.
                        object counts = np.attr("bincount")(bin_of, nb::arg("minlength") = n_edges - 1);
                        size_t start = 0;
                        for (size_t k = 0; k + 1 < n_edges; ++k) {
                            size_t count = nb::cast<size_t>(counts[k]);
                            // An empty bin has no mean and no rows to predict. Skipping it before
                            // start moves is harmless, as its count would add zero.
                            if (count == 0) continue;
                            object rows = order[kit::builtin("slice")(start, start + count)];
                            // start has to grow by the count of each bin in turn, because the
                            // sorted order holds the bins one after another without gaps.
                            start += count;
                            object at = nb::make_tuple(rows, col);
                            // The plain mean of the bin's rows replaces their values in this one
                            // column; the sample weights play no part. Values 12, 14 and 19 all
                            // become 15.
                            X_copy[at] = X_copy[at].attr("mean")();
                            // Taken after the assignment above, so the model sees the coarsened
                            // column together with the unchanged other columns. Indexing with an
                            // array of rows yields a copy in the order of rows, which is also the
                            // order in which the predictions are written back.
                            object rows_X = X_copy[rows];
                            fairness_copy[rows] = fairness_prediction(rows_X);
                            performance_copy[rows] = predict_func(rows_X);
                        }
                    }
                }
                nb::dict fairness;
                // Fairness is computed over the whole data part once the bins are done, not per
                // bin, so the group weights line up with the full prediction array.
                for (auto [group, info] : nb::borrow<nb::dict>(groups))
                    fairness[group] = module.attr("calculate_metric")(
                        nb::arg("metric") = metric, nb::arg("y") = y, nb::arg("prediction") = fairness_copy,
                        nb::arg("protected") = info["protected"], nb::arg("reference") = info["reference"],
                        nb::arg("favorable_label") = c["favorable_label"]);
                nb::dict perf;
                perf[performance] = scorer(nb::arg("y") = y, nb::arg("prediction") = performance_copy,
                                           nb::arg("sample_weight") = w);
                nb::dict scores;
                scores["Fairness"] = fairness;
                scores["Performance"] = perf;
                // A feature listed twice is computed twice but keeps one entry, since the dict is
                // keyed by its name.
                value[name] = scores;
            }
            // pop both fetches the baseline and removes it, so the tables and bars below cover the
            // features alone while the baseline serves for the dashed lines.
            object baseline = value.attr("pop")("No Binning");

            nb::list ticks, perf_values;
            nb::dict fairness_rows;
            // The ticks, the performance values and the fairness rows are filled in one pass over
            // the dict, which keeps its insertion order; the tables and charts rely on equal
            // positions in them.
            for (auto [feature, scores] : value) {
                ticks.append(feature);
                perf_values.append(scores["Performance"][performance]);
                fairness_rows[feature] = scores["Fairness"];
            }
            nb::list group_names = nb::borrow<nb::list>(kit::builtin("list")(groups));
            // Each row is a dict from group to score, and the explicit columns put the groups in
            // the order of the configuration.
            object fairness_table = pd.attr("DataFrame")(
                kit::builtin("list")(fairness_rows.attr("values")()), nb::arg("index") = ticks,
                nb::arg("columns") = group_names);
            fairness_table.attr("index").attr("name") = "Features";
            nb::dict perf_column;
            perf_column[performance] = perf_values;
            object performance_table = pd.attr("DataFrame")(perf_column, nb::arg("index") = ticks);
            performance_table.attr("index").attr("name") = "Features";
            nb::dict table;
            table["Fairness"] = fairness_table;
            table["Performance"] = performance_table;

            // Both charts of a group share the ticks, so a feature has its bar at the same place
            // in each. The bars are horizontal, so the value axis is x and the baseline is a
            // vertical line.
            auto bars = [&](handle values, handle axis_name, handle base_line) {
                object chart = mc.attr("barplot")(ticks, values, nb::arg("orient") = "horizontal");
                chart.attr("set_xaxis")(nb::arg("axis_name") = axis_name);
                nb::setattr(chart.attr("xAxis")[0], "splitNumber", nb::int_(3));
                chart.attr("add_vline")(base_line, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
                return chart;
            };
            nb::dict options;
            for (handle group : group_names) {
                nb::list group_values;
                for (auto [feature, scores] : value) group_values.append(scores["Fairness"][group]);
                // The performance bars do not depend on the group and are repeated in each group's
                // figure, next to the fairness bars that do.
                object performance_chart = bars(perf_values, performance, baseline["Performance"][performance]);
                object fairness_chart = bars(group_values, metric, baseline["Fairness"][group]);
                nb::list charts;
                charts.append(performance_chart);
                charts.append(fairness_chart);
                nb::list grid;
                grid.append(10);
                grid.append(10);
                nb::list positions;
                // The two panels take [1, 5] and [6, 10] of the 10 by 10 grid in the first pair
                // and share [0, 9] in the second, so they do not overlap. The positions follow the
                // order of charts: performance first, then fairness.
                positions.append(cells({1, 5}, {0, 9}));
                positions.append(cells({6, 10}, {0, 9}));
                object sub = mc.attr("SubPlots")(charts, nb::arg("subplots_grid") = grid, nb::arg("sharey") = "row",
                                                 nb::arg("subplots_position") = positions);
                sub.attr("set_title")(group);
                sub.attr("set_yaxis")(nb::arg("axis_name") = "Binning Features", nb::arg("name_location") = "end",
                                      nb::arg("name_gap") = 5);
                sub.attr("set_tooltip")(nb::arg("precision") = 4);
                options[group] = sub.attr("render")();
            }
            return st::test_result(self, dataset, model, inputs, value, table, options);
        },
        kDoc);
    b.finish();
}
