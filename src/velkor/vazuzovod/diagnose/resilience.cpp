// ResilienceTest: the model's performance on the worst shares of a data part,
// against its performance on the whole part.  The rows are ordered from the
// worst to the best by one of four methods; every share takes the rows at
// the head of that order.
#include "../test_class.h"
#include "stress_common.h"

#include <algorithm>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The parameter section comes from a macro placed between two raw strings. Adjacent literals are
// joined at compile time, so the macro has to expand to a string literal and must supply its own
// line breaks.
const char* const kDoc = R"doc(Measure the model's performance on its worst-performing shares of the data.

The rows of the data part are ordered from the worst to the best, and the metric is
computed on the worst share of the rows for every share in `alphas`:
- "worst-sample": by each row's absolute error (the target minus the prediction; the
  class-1 probability for classification);
- "worst-cluster": the rows are clustered (k-means on the standardised features, with
  `n_clusters` clusters), the clusters taken from the highest mean absolute error down,
  the rows of a cluster by their own error;
- "outer-sample": by each row's distance from the centre of the data (standardised
  numerical features; for categorical features the rarity of the row's level);
- "hard-sample": by the absolute error that a depth-5 tree, fitted on the other rows
  (five folds), predicts for each row from its features.

Parameters
----------
)doc" VELKOR_RESILIENCE_PARAMS_DOC R"doc(
Returns
-------
ValidationResult
    key : "diagnose_resilience"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from share (a float) to a dict with "score" (the metric on the worst rows
        of that share), "size" (their number) and "data_info" (the keyword arguments of the
        dataset's drift test comparing those rows with the others)
    table : data frame of the metric at each share; the share 1.0 is the whole part
    options : line chart of the metric by share, with the whole part's metric dashed
)doc";

// `run` checks the method against this list and then branches by name, with "hard-sample" as the
// final else. A name added here without a branch of its own would pass the check and run as
// "hard-sample".
const char* const kMethods[] = {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"};

// Standardised columns (mean 0, standard deviation 1, missing values 0).
object standardised(handle Z) {
    handle np = sx::np();
    // Mean and deviation skip missing values, so one NaN does not spoil its column. For [1, 3,
    // NaN] the mean is 2, the deviation 1 and the result [-1, 1, 0].
    object mean = np.attr("nanmean")(Z, nb::arg("axis") = 0);
    object sd = np.attr("nanstd")(Z, nb::arg("axis") = 0);
    // A constant column has deviation 0 and a column with no values has NaN; neither is greater
    // than 0, so both are divided by 1 instead.
    sd = np.attr("where")(sd.attr("__gt__")(0), sd, 1.0);
    object out = Z.attr("__sub__")(mean).attr("__truediv__")(sd);
    // After centring, 0 is the column's mean, so a missing value adds nothing to a row's distance
    // from the centre.
    return np.attr("nan_to_num")(out, nb::arg("nan") = 0.0);
}

}  // namespace

VELKOR_MODULE(resilience, m) {
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    handle module = m;

    kit::ClassBuilder b(m, "ResilienceTest", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    test_class::test_init(b, "diagnose_resilience");
    b.method(
        "run",
        {arg("self"), arg("dataset", "test").type("str"), arg("method", "worst-sample").type("str"),
         arg("metric", nullptr).type("str"), arg("alphas", nullptr).type("tuple"), arg("n_clusters", 10).type("int"),
         arg("random_state", 0).type("int")},
        [module, np, pd](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            std::string method = nb::cast<std::string>(c["method"]);
            bool known = false;
            // Method, cluster count and shares are all checked before the data is fetched or the
            // model predicts, so a bad argument fails early.
            for (const char* k : kMethods) known = known || method == k;
            if (!known)
                kit::raise(PyExc_ValueError, "method should be one of 'worst-sample', 'worst-cluster', 'outer-sample' "
                                             "or 'hard-sample'; got " + kit::repr_of(c["method"]) + ".");
            sx::check_positive(c["n_clusters"], "n_clusters");
            // Shares as floats of their own decimal text (0.3, not 3 * 0.1).
            std::vector<double> alphas;
            if (c["alphas"].is_none()) {
                // The default shares stop at 0.9; the row for 1.0 is added to the table after the
                // loop, from the metric of the whole part.
                for (int i = 1; i <= 9; ++i) alphas.push_back(i / 10.0);
            } else {
                for (handle a : c["alphas"]) {
                    double v = sx::share(a, "Every share of alphas", true, false);
                    // A repeated share is dropped, because `value` is keyed by share and the table
                    // would otherwise show the row twice: (0.2, 0.1, 0.2) becomes 0.2, 0.1.
                    if (std::find(alphas.begin(), alphas.end(), v) == alphas.end()) alphas.push_back(v);
                }
                if (alphas.empty()) kit::raise(PyExc_ValueError, "alphas holds no share.");
            }
            object metric = st::default_metric(self, c["metric"]);
            handle part = c["dataset"];
            std::vector<object> xyw = sx::unpack(kit::X_y_view(dataset, part), 3);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            st::require_target(y);
            const size_t n = nb::len(y);
            // The loop over the shares takes at least one row for each, which an empty part could
            // not supply.
            if (n == 0) kit::raise(PyExc_ValueError, "The data part " + kit::repr_of(part) + " has no rows.");
            std::vector<object> funcs = sx::unpack(module.attr("get_scorer_funcs")(model, metric), 3);
            object scorer = funcs[1];
            // The model's output for the metric is computed once for all rows. Each share then
            // indexes into it, so adding shares does not add predictions.
            object scored = funcs[2](X);

            // Each row's absolute error: target minus the prediction (the class-1
            // probability for classification).
            object task = dataset.attr("task_type");
            object yf = sx::float_array(y);
            // The error comes from `residual_prediction`, not from `scored`, so the ordering of
            // the rows stays the same whichever metric is chosen.
            object error = np.attr("abs")(yf.attr("__sub__")(sx::float_array(st::residual_prediction(model, task, X))));

            object order;
            object random_state = nb::borrow(c["random_state"]);
            if (method == "worst-sample") {
                order = sx::descending_order(error);
            } else if (method == "worst-cluster") {
                // K-means compares rows by Euclidean distance, so without standardising a feature
                // with large values would dominate the clusters. It also needs the missing values
                // filled.
                object Z = standardised(sx::numeric_rows(X));
                object kmeans = kit::import_attr("sklearn.cluster", "KMeans")(
                    nb::arg("n_clusters") = c["n_clusters"], nb::arg("n_init") = 3, nb::arg("random_state") = random_state);
                object labels = kmeans.attr("fit_predict")(Z);
                // Sums the errors by cluster label. `minlength` fixes the length at `n_clusters`,
                // which keeps sums and counts aligned even if a cluster received no row.
                object sums = np.attr("bincount")(labels, nb::arg("weights") = error, nb::arg("minlength") = c["n_clusters"]);
                object counts = np.attr("bincount")(labels, nb::arg("minlength") = c["n_clusters"]);
                // The floor of 1 avoids dividing by zero; a cluster without rows gets mean 0.
                object means = sums.attr("__truediv__")(np.attr("maximum")(counts, 1));
                // Clusters from the highest mean error down; within one, rows by error.
                object cluster_rank = np.attr("empty_like")(counts);
                // Inverts the ordering, so that each cluster number maps to its place. Means [0.2,
                // 0.9, 0.5] give the order [1, 2, 0] and the ranks [2, 0, 1]: cluster 1 comes
                // first.
                cluster_rank[sx::descending_order(means)] = np.attr("arange")(nb::len(counts));
                nb::list keys;
                keys.append(error.attr("__neg__")());
                keys.append(cluster_rank[labels]);
                // `lexsort` treats its last key as the main one, so the cluster rank has to be
                // appended after the negated error. Sorting is ascending, and the negation puts
                // the largest error of a cluster first. A share may end in the middle of a
                // cluster.
                order = np.attr("lexsort")(keys);
            } else if (method == "outer-sample") {
                object Z = sx::numeric_rows(X);
                object types = dataset.attr("feature_types");
                object categorical = st::constants().attr("CATEGORICAL");
                object all_rows = kit::builtin("slice")(nb::none());
                size_t m = nb::cast<size_t>(Z.attr("shape")[1]);
                for (size_t j = 0; j < m; ++j) {
                    if (!object(types[j]).equal(categorical)) continue;
                    // A categorical level counts by its rarity.
                    object col = Z[nb::make_tuple(all_rows, j)];
                    // `factorize` numbers the levels from 0 and gives missing values -1. Adding 1
                    // makes missing values a level of their own, as `bincount` rejects negative
                    // numbers.
                    object codes = pd.attr("factorize")(col)[0];
                    object freq = np.attr("bincount")(codes.attr("__add__")(1)).attr("__truediv__")((double) n);
                    // The code is replaced by 1 minus the level's frequency. For [2, 2, 5, NaN]
                    // the shifted codes are [1, 1, 2, 0], the frequencies [0.25, 0.5, 0.25] and
                    // the result [0.5, 0.5, 0.75, 0.75].
                    Z[nb::make_tuple(all_rows, j)] = np.attr("subtract")(1.0, freq[codes.attr("__add__")(1)]);
                }
                // Standardising waits until the rarities are in place, so that they and the
                // numerical features enter the distance on the same scale.
                object S = standardised(Z);
                // The standardised columns are centred at 0, so the root of the summed squares is
                // the row's distance from the centre.
                object distance = np.attr("sqrt")(S.attr("__mul__")(S).attr("sum")(nb::arg("axis") = 1));
                order = sx::descending_order(distance, error);
            } else {
                object Z = sx::numeric_rows(X);
                // `KFold` needs at least two folds and no more folds than rows: n = 3 gives 3
                // folds and n = 100 gives 5. For n = 1 the object is built with 2 but never split.
                object folds = kit::import_attr("sklearn.model_selection", "KFold")(
                    nb::arg("n_splits") = std::min<size_t>(5, std::max<size_t>(2, n)), nb::arg("shuffle") = true,
                    nb::arg("random_state") = random_state);
                object predicted = np.attr("zeros")(n);
                object tree_cls = kit::import_attr("sklearn.tree", "DecisionTreeRegressor");
                // Leaves hold at least 1% of the rows, and never fewer than 5: n = 2000 gives 20,
                // n = 300 gives 5.
                long leaf = std::max<long>(5, (long) (n / 100));
                if (n < 2) {
                    predicted = error;
                } else {
                    // Each row is held out in exactly one fold, so every zero in `predicted` is
                    // overwritten, and by a tree that did not see that row's error.
                    for (handle split : folds.attr("split")(Z)) {
                        object fit = split[0], held = split[1];
                        // The tree's own seed is fixed; the caller's `random_state` affects this
                        // method through the shuffling of the folds.
                        object tree = tree_cls(nb::arg("max_depth") = 5, nb::arg("min_samples_leaf") = leaf,
                                               nb::arg("random_state") = 0);
                        tree.attr("fit")(Z[fit], error[fit]);
                        predicted[held] = tree.attr("predict")(Z[held]);
                    }
                }
                order = sx::descending_order(predicted, error);
            }

            // Labels, predictions and weights are picked with the same positions, so they stay
            // matched. Without weights None is passed on, since None cannot be indexed.
            auto score_of = [&](handle rows) -> object {
                object wr = w.is_none() ? object(nb::none()) : object(sx::np().attr("asarray")(w)[rows]);
                return scorer(sx::np().attr("asarray")(y)[rows], sx::np().attr("asarray")(scored)[rows],
                              nb::arg("sample_weight") = wr);
            };
            object whole = scorer(y, scored, nb::arg("sample_weight") = w);
            nb::dict value;
            nb::list ratio_col, size_col, score_col;
            bool has_whole = false;
            for (double a : alphas) {
                // A small share of a small part could round to no rows; the floor of 1 leaves the
                // metric something to work on.
                size_t k = std::max<size_t>(1, sx::share_count(a, n));
                auto [worst, rest] = sx::split_order(order, k);
                object score = score_of(worst);
                nb::dict entry;
                entry["score"] = score;
                entry["size"] = k;
                entry["data_info"] = sx::data_info(part, part, worst, rest, "Worst Samples", "Remaining");
                value[nb::float_(a)] = entry;
                ratio_col.append(a);
                size_col.append(k);
                score_col.append(score);
                // The exact comparison works because 1.0 has an exact floating-point form.
                has_whole = has_whole || a == 1.0;
            }
            // This row goes to the table and chart alone; `value` holds just the requested shares.
            if (!has_whole) {
                ratio_col.append(1.0);
                size_col.append(n);
                score_col.append(whole);
            }
            nb::dict columns;
            columns["Worst Ratio"] = ratio_col;
            columns["Size"] = size_col;
            columns[metric] = score_col;
            // Shares may be given in any order. Sorting here makes the line run from left to
            // right, since the chart below reads its points from this table, while `value` keeps
            // the caller's order.
            object table = pd.attr("DataFrame")(columns)
                               .attr("sort_values")("Worst Ratio", nb::arg("kind") = "stable")
                               .attr("reset_index")(nb::arg("drop") = true);

            object chart = sx::mc().attr("lineplot")(table["Worst Ratio"].attr("to_numpy")(),
                                                     table[metric].attr("to_numpy")(), nb::arg("symbol") = "circle");
            chart.attr("add_hline")(whole, nb::arg("line_type") = "dashed", nb::arg("color") = "grey",
                                    nb::arg("label") = "Whole Part");
            chart.attr("set_grid")(nb::arg("right") = "18%");
            chart.attr("set_xaxis")(nb::arg("axis_name") = "Worst Ratio");
            chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
            chart.attr("set_title")("Resilience (" + method + "): " + kit::str_of(metric) + " on the worst samples");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            return st::test_result(self, dataset, model, inputs, value, table, chart.attr("render")());
        },
        kDoc);
    b.finish();
}
