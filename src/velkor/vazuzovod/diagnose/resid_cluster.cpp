// ResidClusterTest: groups of rows on which the model errs alike, and what
// sets them apart.  A response is computed for (a sample of) the rows of a
// data part — the model's absolute or squared residual, the same after the
// inputs are perturbed, or the width of conformal prediction intervals — and
// a random forest of the response on the features is fitted.  Rows that the
// forest puts into the same leaves are close (distance: the share of trees
// that separate them); k-medoids on that distance forms the clusters, which
// are numbered by their mean response, the highest first.  The forest's
// feature importance tells which features distinguish them.
//
// The pairwise distances and the k-medoids search are the core's
// (velkor/core/kmedoids.h).
#include <velkor/array.h>
#include <velkor/core/kmedoids.h>
#include <velkor/data_view.h>
#include <velkor/limits.h>

#include "fairness_common.h"
#include "resid_charts.h"
#include "slice_common.h"
#include "stress_common.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ft = velkor::fairness_tests;
namespace sx = velkor::stress_tests;
namespace km = velkor::core::kmedoids;
namespace rc = velkor::resid_charts;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Passed as the docstring of run at the end of the module. The checks in run and the parameter
// list from rc::run_params() are written separately, so a changed default, bound or option has to
// be carried over into this text by hand.
const char* const kDoc =
    "Cluster the data points by the model's residual and explain the clusters.\n\n"
    "A response is computed for up to `sample_size` rows of the data part and a random\n"
    "forest of the response on the features is fitted.  Rows that the forest's trees put\n"
    "into the same leaves are close; k-medoids on that closeness forms `n_clusters` clusters,\n"
    "numbered by their mean response, the highest first.  The forest's feature importance\n"
    "shows which features distinguish the clusters.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "response_type : str, default=\"abs_residual\"\n"
    "    \"abs_residual\" (absolute residual; for classification of the class-1 probability),\n"
    "    \"sq_residual\" (squared residual), \"abs_residual_perturb\" and \"sq_residual_perturb\"\n"
    "    (the same averaged over `n_repeats` perturbed copies of the inputs), or \"pi_width\"\n"
    "    (the width of split-conformal prediction intervals at level 1 - `alpha`, calibrated on\n"
    "    the \"test\" part; with the data part \"test\" a random half of it calibrates and the\n"
    "    other half is clustered).\n"
    "metric : str, default=None\n"
    "    The performance metric reported per cluster: \"ACC\", \"AUC\", \"F1\", \"LogLoss\" or\n"
    "    \"Brier\" for classification, \"MSE\", \"MAE\" or \"R2\" for regression; None means the\n"
    "    default of the task type, \"MSE\" for regression and \"AUC\" for classification.\n"
    "n_clusters : int, default=10\n"
    "    The number of clusters (at most the number of rows clustered).\n"
    "cluster_method : str, default=\"pam\"\n"
    "    \"pam\" (partitioning around medoids: more accurate) or \"alternate\" (alternating\n"
    "    k-medoids from a k-medoids++ start: faster).\n"
    "sample_size : int, default=2000\n"
    "    The largest number of rows clustered (a random sample beyond it); at most 20000.\n"
    "rf_n_estimators : int, default=100\n"
    "    The number of trees of the random-forest residual model.\n"
    "rf_max_depth : int, default=5\n"
    "    The depth of the trees of the random-forest residual model (and of the tree that\n"
    "    scales the conformal intervals of \"pi_width\").\n"
    "random_state : int, default=0\n"
    "    The seed of the random number generator.\n"
    "n_repeats : int, default=10\n"
    "    The number of perturbed copies (perturbation responses only), from 1 to 10000.\n"
    "perturb_features : str or tuple, default=None\n"
    "    The features to perturb: one name or a tuple of names; None perturbs every feature.\n"
    "perturb_method : str, default=\"normal\"\n"
    "    How numerical features are perturbed: \"normal\" (Gaussian noise of `noise_level`\n"
    "    times the feature's standard deviation) or \"quantile\" (uniform noise of width\n"
    "    2 * `noise_level` in quantile space).  A categorical value is replaced by a random\n"
    "    value of its column with probability `noise_level`.\n"
    "noise_level : float or int, default=0.1\n"
    "    The perturbation level (perturbation responses only).\n"
    "alpha : float, default=0.1\n"
    "    The miscoverage level of the prediction intervals (\"pi_width\" only).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"diagnose_resid_cluster\"\n"
    "    data : the dataset's name\n"
    "    model : the model's name\n"
    "    inputs : the arguments of this call\n"
    "    value : dict with \"cluster_X\", \"cluster_y\", \"cluster_sample_weight\" (the rows\n"
    "        clustered), \"cluster_labels\" (the cluster of each row), \"response\", \"sample_idx\"\n"
    "        (the rows' positions in the data part), \"medoids\" (the medoid of each cluster, a\n"
    "        position among the rows clustered) and \"feature_importance\" (of the forest, one\n"
    "        per feature)\n"
    "    table : data frame indexed by cluster id: the metric, the mean response and \"size\"\n"
    "    options : dict of the charts \"cluster_residual\", \"cluster_performance\" and\n"
    "        \"feature_importance\"\n";

// At most this many rows are clustered (their distances take 8 bytes per pair).
constexpr size_t kMaxClustered = 20000;

// The accepted spellings of response_type, matched exactly, case included. A new entry also needs
// its own branch where run computes the response, because the last branch there takes whatever the
// earlier ones did not as "pi_width". The error text in run repeats this list by hand.
const char* const kResponses[] = {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb",
                                  "pi_width"};

// Imports numpy at the first call and hands out the same module afterwards. A handle owns no
// reference, hence the kit::keep around the import.
handle np() {
    static handle m = kit::keep(kit::import("numpy"));
    return m;
}

// Python's slice(None), the ":" of numpy indexing. Paired with a column number in a tuple it
// selects a whole column, as in X[:, 1].
object all_rows() { return kit::builtin("slice")(nb::none()); }

// Sample weights may be None. None is passed on as None instead of being indexed, so a data part
// without weights needs no special case in run.
object rows_of(handle values, handle idx) { return values.is_none() ? object(nb::none()) : object(values[idx]); }

// What the residuals are taken from: `predict`, or the class-1 probability.
object response_prediction(handle model, bool classification, handle X) {
    // Column 1 of the (rows, classes) array is the class-1 probability, so a classification
    // residual is a graded error rather than just right or wrong.
    if (classification) return model.attr("predict_proba")(X)[nb::make_tuple(all_rows(), 1)];
    return model.attr("predict")(X);
}

// One perturbed copy of X (floats) for the listed columns, from numpy's
// global generator.
object perturbed(handle X, const std::vector<long>& columns, const std::vector<bool>& categorical, bool quantile,
                 double noise) {
    // The explicit copy keeps the perturbation out of the caller's rows. run calls this once per
    // repeat with the same X, and every repeat has to start from the unperturbed values.
    object out = np().attr("array")(X, nb::arg("dtype") = "float64", nb::arg("copy") = true);
    object random = np().attr("random");
    const size_t n = nb::len(out);
    // columns[k] and categorical[k] describe the same feature, so the two vectors must have equal
    // length. The draws are made column by column from one generator, so listing the same features
    // in another order gives other noise under the same seed.
    for (size_t k = 0; k < columns.size(); ++k) {
        object at = nb::make_tuple(all_rows(), columns[k]);
        // Selecting a column with a slice gives a view in numpy. The copy lets the categorical
        // branch write into col while out still holds the old values, until the whole column is
        // stored back at the end of the loop body.
        object col = np().attr("array")(out[at], nb::arg("copy") = true);
        if (categorical[k]) {
            // One uniform draw from [0, 1) per row, compared with the noise level. A level of 0
            // picks no row, a level of 1 picks every row, and 0.1 picks about 100 of 1000.
            object swap = random.attr("random_sample")(n).attr("__lt__")(noise);
            size_t count = nb::cast<size_t>(swap.attr("sum")());
            // The new values are drawn with replacement from the column itself, so frequent
            // categories come up more often. In a column 1, 1, 1, 2 the value 1 is drawn with
            // probability 3/4. A picked row can therefore receive the value it already had.
            if (count > 0) col[swap] = random.attr("choice")(col, count);
        } else if (quantile) {
            object sorted = np().attr("sort")(col);
            // The share of the column's values that are not greater than the row's own, which lies
            // in (0, 1]. In the column 10, 20, 20, 40 the value 20 has three such values and gets
            // 3/4 = 0.75.
            object u = np().attr("searchsorted")(sorted, col, nb::arg("side") = "right").attr("__truediv__")(n);
            object shift = random.attr("uniform")(-noise, noise, n);
            // np.quantile rejects levels outside 0 to 1, hence the clip. Continuing the example
            // with noise 0.1, the level falls between 0.65 and 0.85, and interpolation in the
            // sorted column gives a value between 20 and 31. The results stay within the column's
            // observed range.
            object level = np().attr("clip")(u.attr("__add__")(shift), 0.0, 1.0);
            col = np().attr("quantile")(sorted, level);
        } else {
            // The deviation comes from the rows passed in, not from the whole data part. With a
            // deviation of 4 and a noise level of 0.1 the added noise has deviation 0.4. A
            // constant column has deviation 0 and stays as it is.
            object sd = np().attr("std")(col);
            col = col.attr("__add__")(random.attr("standard_normal")(n).attr("__mul__")(sd.attr("__mul__")(noise)));
        }
        out[at] = col;
    }
    return out;
}

}  // namespace

VELKOR_MODULE(resid_cluster, m) {
    st::TestGlobals g = st::test_globals(m, {"Tuple", "Union"});
    object mc = g.mc, pd = g.pd, test_base = g.test_base;
    m.attr("RandomForestRegressor") = kit::import_attr("sklearn.ensemble", "RandomForestRegressor");
    m.attr("DecisionTreeRegressor") = kit::import_attr("sklearn.tree", "DecisionTreeRegressor");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    m.attr("CATEGORICAL") = constants.attr("CATEGORICAL");
    // A plain handle, which run captures to look up the estimators and constants as module
    // attributes at call time. It holds no reference, so the method adds no reference cycle to the
    // module that contains its class.
    handle module = m;

    kit::ClassBuilder b(m, "ResidClusterTest", {test_base});
    test_class::test_init(b, "diagnose_resid_cluster");

    // run goes through fixed stages: check the arguments, choose the rows, compute one response
    // value per row, fit the forest, cluster on its leaves, renumber the clusters and report. The
    // choice and count arguments are checked before any data is read, so a misspelt option fails
    // before any model is called.
    b.method(
        "run",
        rc::run_params(),
        [module, mc, pd](Call& c) -> object {
            kit::check_declared(c);
            const std::string response = nb::cast<std::string>(c["response_type"]);
            if (std::find_if(std::begin(kResponses), std::end(kResponses),
                             [&](const char* r) { return response == r; }) == std::end(kResponses))
                kit::raise(PyExc_ValueError, "response_type must be one of 'abs_residual', 'sq_residual', "
                                             "'abs_residual_perturb', 'sq_residual_perturb' or 'pi_width'; got '" +
                                                 response + "'.");
            const std::string method = nb::cast<std::string>(c["cluster_method"]);
            if (method != "pam" && method != "alternate")
                kit::raise(PyExc_ValueError, "cluster_method must be 'pam' or 'alternate'; got '" + method + "'.");
            const std::string perturb_method = nb::cast<std::string>(c["perturb_method"]);
            if (perturb_method != "normal" && perturb_method != "quantile")
                kit::raise(PyExc_ValueError, "perturb_method must be 'normal' or 'quantile'; got '" + perturb_method + "'.");
            // Only the lower bounds are checked here. n_clusters is later cut to the number of
            // rows, and the upper limit of sample_size has to wait until the size of the data part
            // is known. These checks also make the later casts to size_t valid, as a negative
            // value cannot reach them.
            for (const char* name : {"n_clusters", "sample_size", "rf_max_depth"})
                if (kit::to_integer(c[name], name) < 1) kit::raise(PyExc_ValueError, std::string(name) + " must be at least 1.");
            // Counts that set the work (and the memory) of the call are bounded.
            velkor::limits::count(c["rf_n_estimators"], "rf_n_estimators", velkor::limits::kMaxTrees);
            velkor::limits::count(c["n_repeats"], "n_repeats", velkor::limits::kMaxRepeats);
            const double alpha = nb::cast<double>(c["alpha"]);
            // Written as a negation so that NaN, for which both comparisons are false, is rejected
            // too. The other responses do not use alpha, so its range is not checked for them.
            if (response == "pi_width" && !(alpha > 0.0 && alpha < 1.0))
                kit::raise(PyExc_ValueError, "alpha must lie strictly between 0 and 1.");
            nb::dict inputs = st::inputs_record(c);

            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            object task = dataset.attr("task_type");
            // A task type that both predicates accept is treated as regression.
            const bool classification = ft::is_classification(task) && !ft::is_regression(task);
            if (!classification && !ft::is_regression(task))
                kit::raise(PyExc_ValueError, "The dataset's task type " + kit::repr_of(task) +
                                                 " is neither regression nor classification.");
            object metric = st::default_metric(self, c["metric"]);
            // Item 2 turns rows into the prediction that the metric needs and item 1 does the
            // scoring. Both are used further down, separately from the prediction behind the
            // residuals.
            object scorer_funcs = module.attr("get_scorer_funcs")(model, metric);
            object feature_names = dataset.attr("feature_names");

            // The features perturbed, as columns of X.
            std::vector<long> columns;
            // Parallel to columns: entry k says whether columns[k] is categorical. Both stay empty
            // unless the response is one of the two perturbation types.
            std::vector<bool> categorical;
            const bool perturb = response == "abs_residual_perturb" || response == "sq_residual_perturb";
            if (perturb) {
                nb::list names;
                handle pf = c["perturb_features"];
                // The string test has to come before the general case, because list("age") would
                // give the three names "a", "g" and "e".
                if (pf.is_none()) names = nb::borrow<nb::list>(kit::builtin("list")(feature_names));
                else if (PyUnicode_Check(pf.ptr())) names.append(pf);
                else names = nb::borrow<nb::list>(kit::builtin("list")(pf));
                object types = dataset.attr("feature_types");
                for (handle name : names) {
                    if (!st::truthy(feature_names.attr("__contains__")(name)))
                        kit::raise(PyExc_ValueError, "The feature " + kit::repr_of(name) +
                                                         " to perturb is not an active feature of the dataset.");
                    // The position in feature_names serves both as the column of X and as the
                    // index into feature_types, so those three must share one order. A name listed
                    // twice is stored twice, and its column is then perturbed twice in each copy.
                    long j = nb::cast<long>(feature_names.attr("index")(name));
                    columns.push_back(j);
                    categorical.push_back(object(types[j]).equal(module.attr("CATEGORICAL")));
                }
            }

            // The rows clustered, and for prediction intervals the rows that calibrate them.
            handle part = c["dataset"];
            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            st::require_target(y);
            const long seed = nb::cast<long>(c["random_state"]);
            object random = np().attr("random");
            // Positions, within the data part, of the rows that may be clustered. That is every
            // row, unless the "pi_width" branch below gives half of them to calibration.
            object eval_idx = np().attr("arange")(nb::len(X));
            object X_cal, y_cal;
            if (response == "pi_width") {
                if (nb::cast<std::string>(part) == "test") {
                    // Seeded before the permutation so that the split can be repeated. The two
                    // halves share no row, so the intervals are not calibrated on rows that are
                    // then clustered. With 101 rows, 50 calibrate and 51 remain. Sorting the
                    // positions restores the row order of the data part within each half.
                    random.attr("seed")(seed);
                    object perm = random.attr("permutation")(nb::len(X));
                    size_t half = nb::len(X) / 2;
                    object cal = np().attr("sort")(perm[kit::builtin("slice")(nb::none(), half)]);
                    eval_idx = np().attr("sort")(perm[kit::builtin("slice")(half, nb::none())]);
                    X_cal = X[cal];
                    y_cal = y[cal];
                } else {
                    // For any other data part the whole "test" part calibrates and every row of
                    // the requested part stays available for clustering.
                    object cal = kit::X_y_view(dataset, nb::str("test"));
                    X_cal = cal[0];
                    y_cal = cal[1];
                }
                // The calibration rows are split again into alternating halves, and four is the
                // least that leaves two rows for each. When the data part is "test" itself this
                // means at least 8 rows, since only half of them calibrate.
                if (nb::len(X_cal) < 4) kit::raise(PyExc_ValueError, "Too few rows to calibrate the prediction intervals.");
            }
            // Seeded again so that the sampling and the perturbations start from the same state
            // whether or not a permutation was drawn above. This is numpy's global generator, so
            // draws made elsewhere in the process after this call are affected as well.
            random.attr("seed")(seed);
            const size_t n_eval = nb::len(eval_idx), sample_size = nb::cast<size_t>(c["sample_size"]);
            if (n_eval < 2) kit::raise(PyExc_ValueError, "The data part has too few rows to cluster.");
            // The clustering keeps the distances of every pair of rows clustered.
            if (std::min(n_eval, sample_size) > kMaxClustered)
                kit::raise(PyExc_ValueError, "sample_size must be at most " + std::to_string(kMaxClustered) +
                                                 ": the clustering keeps a distance for every pair of rows.");
            // Drawn without replacement, so no row is clustered twice, and sorted to keep the row
            // order of the data part. When all rows fit, nothing is drawn and the generator stays
            // at its seeded state. The limit above looks at the rows really used: a sample_size of
            // 50000 is accepted for a part of 3000 rows.
            object pick = n_eval > sample_size ? np().attr("sort")(random.attr("choice")(n_eval, sample_size,
                                                                                         nb::arg("replace") = false))
                                               : object(np().attr("arange")(n_eval));
            // pick counts within eval_idx, so it is mapped back to positions in the data part.
            // With eval_idx 1, 4, 6, 9 and pick 0, 2 the positions are 1 and 6. The same positions
            // are returned as "sample_idx".
            object positions = eval_idx[pick];
            object Xs = X[positions], ys = y[positions], ws = rows_of(w, positions);

            // The response of every row clustered.
            object resp;
            object ys_flat = np().attr("asarray")(ys, nb::arg("dtype") = "float64").attr("reshape")(-1);
            // Either form drops the sign, so over- and underestimates of equal size count alike. A
            // label of 1 with a predicted probability of 0.7 gives 0.3, or 0.09 when squared.
            auto residual_of = [&](handle Xin, bool squared) {
                object r = st::residuals(ys, response_prediction(model, classification, Xin));
                return squared ? r.attr("__pow__")(2) : np().attr("abs")(r);
            };
            if (response == "abs_residual" || response == "sq_residual") {
                resp = residual_of(Xs, response == "sq_residual");
            } else if (perturb) {
                const bool squared = response == "sq_residual_perturb";
                const double noise = nb::cast<double>(kit::builtin("float")(c["noise_level"]));
                const long repeats = nb::cast<long>(c["n_repeats"]);
                resp = np().attr("zeros")(nb::len(Xs));
                // The targets stay fixed while the inputs are perturbed afresh in every round. The
                // square is taken before averaging: residuals of 0.2 and 0.4 in two rounds give
                // (0.04 + 0.16) / 2 = 0.1, not the square of their mean.
                for (long r = 0; r < repeats; ++r)
                    resp = resp.attr("__add__")(
                        residual_of(perturbed(Xs, columns, categorical, perturb_method == "quantile", noise), squared));
                resp = resp.attr("__truediv__")(repeats);
            } else {
                // Split-conformal intervals calibrated on the calibration rows, the scale
                // tree fitted on every other one and the quantile taken on the rest:
                // width 2 q scale(x) for regression, the size of the prediction set for
                // classification.
                object tree = module.attr("DecisionTreeRegressor")(nb::arg("max_depth") = c["rf_max_depth"],
                                                                  nb::arg("random_state") = seed);
                // The two slices are [::2] and [1::2]. Of five calibration rows, 0, 2 and 4 form
                // the first half and 1 and 3 the second, so no row serves both steps.
                sx::Calibration cal{X_cal, y_cal, kit::builtin("slice")(nb::none(), nb::none(), 2),
                                    kit::builtin("slice")(1, nb::none(), 2), tree, true};
                sx::Intervals iv = sx::calibrated_intervals(model, !classification, cal, Xs, ys, c["alpha"]);
                // An interval reaches q times the row's scale to either side, hence the factor 2:
                // with q = 1.5 and a scale of 2 the width is 6.
                resp = classification ? iv.width : iv.sigma.attr("__mul__")(iv.q).attr("__mul__")(2.0);
            }
            // Every branch ends here as a flat float64 vector with one value per clustered row.
            // The forest takes it as target, and it is read again as a column of doubles when the
            // clusters are ranked.
            resp = np().attr("asarray")(resp, nb::arg("dtype") = "float64").attr("reshape")(-1);

            // The forest of the response, and its closeness of the rows.
            object forest = module.attr("RandomForestRegressor")(
                nb::arg("n_estimators") = c["rf_n_estimators"], nb::arg("max_depth") = c["rf_max_depth"],
                nb::arg("random_state") = seed);
            forest.attr("fit")(Xs, resp);
            object importance = forest.attr("feature_importances_");
            // One row per clustered row and one column per tree, holding the index of the leaf
            // reached. Leaf indices mean something only within their own tree, so they are
            // compared column by column. Two rows that share a leaf in 80 of 100 trees are at
            // distance 0.2.
            auto leaves = kit::matrix<int64_t>(forest.attr("apply")(Xs));
            // More clusters than rows cannot be formed: a request for 10 clusters of 6 rows gives
            // 6.
            const size_t n = leaves.rows, k = std::min<size_t>(nb::cast<size_t>(c["n_clusters"]), n);
            km::Clustering cl;
            {
                // The interpreter lock is released until the end of this block, so no Python
                // object may be touched inside it. The block works on the raw leaf data, on
                // numbers and on method, which was converted to a C++ string earlier.
                kit::nogil release;
                // The full square matrix: 2000 rows take 32 MB, and the limit of 20000 rows takes
                // 3.2 GB. It is freed at the end of the block, before the result is assembled.
                std::vector<double> d(n * n);
                km::forest_distance(leaves.data, n, leaves.cols, d.data());
                // Only the alternating method receives the seed, for its random start.
                cl = method == "pam" ? km::pam(d.data(), n, k) : km::alternate(d.data(), n, k, (uint64_t) seed);
            }

            // Clusters numbered by mean response, the highest first (empty ones last).
            auto r = kit::column<double>(resp);
            // Totals under the numbers that k-medoids gave. The labels are used directly as
            // indices, so they must lie in 0 to k - 1.
            std::vector<double> sum(k, 0.0);
            std::vector<size_t> count(k, 0);
            for (size_t i = 0; i < n; ++i) {
                sum[(size_t) cl.labels[i]] += r.data[i];
                count[(size_t) cl.labels[i]] += 1;
            }
            std::vector<size_t> order(k);
            for (size_t i = 0; i < k; ++i) order[i] = i;
            // Empty clusters are set apart before the division, since 0 / 0 would give NaN and
            // break the ordering that the sort relies on. Two empty clusters compare as equal, and
            // clusters with equal means keep their k-medoids order. Means of 0.2, none and 0.9
            // give the order 2, 0, 1.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b2) {
                if ((count[a] == 0) != (count[b2] == 0)) return count[b2] == 0;
                if (count[a] == 0) return false;
                return sum[a] / (double) count[a] > sum[b2] / (double) count[b2];
            });
            std::vector<int64_t> new_id(k), medoids(k);
            // order leads from the new number to the old one and new_id is its inverse: the order
            // 2, 0, 1 gives new_id 1, 2, 0, so old cluster 2 becomes cluster 0. The medoids change
            // places with their clusters, but their values remain positions among the clustered
            // rows.
            for (size_t i = 0; i < k; ++i) {
                new_id[order[i]] = (int64_t) i;
                medoids[i] = cl.medoids[order[i]];
            }
            std::vector<int64_t> labels(n);
            for (size_t i = 0; i < n; ++i) labels[i] = new_id[(size_t) cl.labels[i]];
            object label_array = kit::to_numpy(std::move(labels));

            // Per cluster: the model's metric, the mean response and the size.
            object metric_prediction = np().attr("asarray")(scorer_funcs[2](Xs)).attr("reshape")(-1);
            nb::list ids;
            // Every number up to k - 1 is listed, an empty cluster included, so that the table
            // rows, the chart bars and the medoids line up by cluster id.
            for (size_t id = 0; id < k; ++id) ids.append(nb::int_(id));
            rc::ClusterScores scores =
                rc::cluster_scores(np(), label_array, ids, scorer_funcs[1], ys_flat, metric_prediction, ws, resp);
            nb::list metric_values = scores.metric, means = scores.mean, sizes = scores.size;
            nb::dict columns_of;
            // The insertion order of the dict sets the column order of the table. The first two
            // columns are named after the metric and the chosen response type, so their names vary
            // between calls.
            columns_of[metric] = metric_values;
            columns_of[c["response_type"]] = means;
            columns_of["size"] = sizes;
            object table = pd.attr("DataFrame")(columns_of, nb::arg("index") = ids);

            object texts = np().attr("asarray")(ids).attr("astype")("str");
            // The model's name once per cluster, giving each bar its series label.
            nb::list labels_series;
            for (size_t id = 0; id < k; ++id) labels_series.append(model.attr("name"));
            nb::dict options;
            options["cluster_residual"] = rc::cluster_chart(mc, texts, means, sizes, labels_series, c["response_type"],
                                                            nb::str("Cluster Residual"));
            options["cluster_performance"] = rc::cluster_chart(mc, texts, metric_values, sizes, labels_series, metric,
                                                               nb::str("Cluster Performance"));
            options["feature_importance"] = rc::importance_chart(mc, np(), feature_names, importance,
                                                                 nb::str("Feature Importance for RF Residual Model"));

            // The per-row entries share one order: entry i of the features, target, labels,
            // response and "sample_idx" belongs to the same row, and "medoids" indexes into them.
            // The weights entry is None when the data part has no weights.
            nb::dict value;
            value["cluster_X"] = Xs;
            value["cluster_y"] = ys;
            value["cluster_sample_weight"] = ws;
            value["cluster_labels"] = label_array;
            value["response"] = resp;
            value["sample_idx"] = positions;
            value["medoids"] = kit::to_numpy(std::move(medoids));
            value["feature_importance"] = importance;
            return st::test_result(self, dataset, model, inputs, value, table, options);
        },
        kDoc);
    b.finish();
}
