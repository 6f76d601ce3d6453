// CompareResidCluster: several models on one common set of residual
// clusters.  The residual-cluster test forms the clusters from the first
// model's response; every model is then measured cluster by cluster on the
// rows clustered: its metric, its mean absolute residual and the cluster's
// size.
#include "../diagnose/fairness_common.h"
#include "../diagnose/resid_charts.h"
#include "../diagnose/slice_common.h"
#include "../engine.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ft = velkor::fairness_tests;
namespace rc = velkor::resid_charts;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The Returns section lists no `value`, in line with `run`, which builds its result without one.
const char* const kDoc =
    "Compare the models on one common set of residual clusters.\n\n"
    "The clusters are formed by the residual-cluster test (see `diagnose_resid_cluster`) from\n"
    "the response of the first model of the list; every model is then measured cluster by\n"
    "cluster on the rows clustered: its metric on its `predict` output, its mean absolute\n"
    "residual (whatever `response_type`, which names that column) and the cluster's size.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "response_type : str, default=\"abs_residual\"\n"
    "    The response the clusters are formed from: \"abs_residual\" (absolute residual),\n"
    "    \"sq_residual\" (squared residual), \"abs_residual_perturb\" and \"sq_residual_perturb\"\n"
    "    (the same after the features are perturbed as in the robustness test), or\n"
    "    \"pi_width\" (the width of prediction intervals as in the reliability test; with the\n"
    "    data part \"test\" that part is split for calibration and the calibration rows are\n"
    "    left out of the results).\n"
    "metric : str, default=None\n"
    "    The performance metric measured per cluster: \"ACC\", \"AUC\", \"F1\", \"LogLoss\" or\n"
    "    \"Brier\" for classification, \"MSE\", \"MAE\" or \"R2\" for regression; None means the\n"
    "    default of the task type.\n"
    "n_clusters : int, default=10\n"
    "    The number of clusters.\n"
    "cluster_method : str, default=\"pam\"\n"
    "    \"alternate\" (faster) or \"pam\" (more accurate).\n"
    "sample_size : int, default=2000\n"
    "    The largest number of rows clustered.\n"
    "rf_n_estimators : int, default=100\n"
    "    The number of trees of the random-forest residual model.\n"
    "rf_max_depth : int, default=5\n"
    "    The depth of the trees of the random-forest residual model.\n"
    "random_state : int, default=0\n"
    "    The seed of the random number generator.\n"
    "n_repeats : int, default=10\n"
    "    The number of perturbation repeats (perturbation responses only).\n"
    "perturb_features : str or tuple, default=None\n"
    "    The perturbed features (perturbation responses only); None perturbs every feature.\n"
    "perturb_method : str, default=\"normal\"\n"
    "    \"normal\" (Gaussian noise scaled by each feature's standard deviation) or\n"
    "    \"quantile\" (uniform noise in quantile space); perturbation responses only.\n"
    "noise_level : float or int, default=0.1\n"
    "    The perturbation level (perturbation responses only).\n"
    "alpha : float, default=0.1\n"
    "    The miscoverage level of the prediction intervals (\"pi_width\" only).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"compare_resid_cluster\"\n"
    "    data : the dataset's name\n"
    "    model : the list of the models' names\n"
    "    inputs : the arguments of this call\n"
    "    table : data frame of the metric, mean absolute residual and size of every cluster and\n"
    "        model (columns: model name, then the column)\n"
    "    options : dict of the charts \"cluster_residual\", \"cluster_performance\" and\n"
    "        \"feature_importance\"\n";

}  // namespace

VELKOR_MODULE(resid_cluster, m) {
    st::TestGlobals g = st::test_globals(m, {"Tuple", "Union"});
    // Own references are taken because `g` is gone once this function returns, while the lambda
    // that captures `mc`, `np` and `pd` by value is called later.
    object mc = g.mc, np = g.np, pd = g.pd, test_base = g.test_base;
    // `run` looks up this class and `get_scorer_funcs` on the module at every call, so these
    // attribute names are part of its working and must not be renamed alone.
    m.attr("ResidClusterTest") = kit::import_attr("velkor.vazuzovod.diagnose.resid_cluster", "ResidClusterTest");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    handle module = m;

    kit::ClassBuilder b(m, "CompareResidCluster", {test_base});
    test_class::test_init(b, "compare_resid_cluster");

    // The parameters come from `rc::run_params()` instead of being listed here. The body reads
    // "metric" and "response_type" by name, so both must remain among them.
    b.method(
        "run",
        rc::run_params(),
        [module, mc, np, pd](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset");
            object models = self.attr("model");
            object task = dataset.attr("task_type");
            // Taking a reference of its own lets this variable be rebound to a default below; the
            // argument held by the call is not changed.
            object metric = nb::borrow(c["metric"]);
            // None has to be resolved here because the name is needed several times later: for the
            // clustering run, the scorer lookup, a table column and a chart axis. The defaults are
            // attributes of the test object, chosen by task type.
            if (metric.is_none()) {
                if (ft::is_regression(task)) metric = self.attr("REGRESSION_METRIC_DEFAULT");
                else if (ft::is_classification(task)) metric = self.attr("CLASSIFICATION_METRIC_DEFAULT");
            }
            // The order of the list matters: putting another model first changes the clusters on
            // which all of them are compared. The list must hold at least one model.
            object first = models[0];

            object cluster_test = module.attr("ResidClusterTest")(nb::arg("dataset") = dataset, nb::arg("model") = first);
            nb::dict kwargs = c.as_kwargs();
            // `as_kwargs` still carries the metric as the caller gave it, possibly None, so it is
            // overwritten with the resolved name. The clustering run and the scoring below then
            // use the same metric.
            kwargs["metric"] = metric;
            object clusters = velkor::engine::call_with(cluster_test.attr("run"), kwargs);
            object value = clusters.attr("value");
            // Features, target, weights and labels all come from the clustering result and
            // describe the same rows, in the same order. Reading them from the dataset instead
            // could bring in rows that were not clustered, for instance when `sample_size` is
            // smaller than the data part.
            object X = value["cluster_X"], y = value["cluster_y"], w = value["cluster_sample_weight"];
            object labels = value["cluster_labels"];
            // The index of the test's table supplies the cluster ids and their order, which every
            // model's frame and the chart lists below follow.
            object ids = clusters.attr("table").attr("index");
            // Flattening both target and prediction keeps the subtraction row by row. A target of
            // shape (2000, 1) minus a prediction of shape (2000,) would broadcast to a 2000 by
            // 2000 matrix.
            object y_flat = np.attr("asarray")(y).attr("reshape")(-1);

            nb::dict tables;
            // Parallel lists for the charts: position k describes one pair of model and cluster in
            // all five, running through the clusters of one model before the next. With 10
            // clusters, positions 10 to 19 belong to the second model.
            nb::list id_series, metric_series, resid_series, size_series, label_series;
            // From here on the response serves only as a label, for the residual column and the
            // chart axis; it does not select what is computed for the models.
            handle response = c["response_type"];
            for (handle model : models) {
                object prediction = model.attr("predict")(X);
                // The lookup is repeated for each model because it takes the model as well as the
                // metric; the second item of what it returns is used as the scorer.
                object scorer_func = module.attr("get_scorer_funcs")(model, metric)[1];
                object predicted = np.attr("asarray")(prediction).attr("reshape")(-1);
                // The residual is absolute for every response type. With a target of 3 and a
                // prediction of 5 it is 2, also under "sq_residual", where the column bears that
                // name but holds the mean of the 2s, not of the 4s.
                object residual = np.attr("abs")(y_flat.attr("__sub__")(predicted));
                // `ids` is passed so that the scores come back in the order of the clusters. Each
                // of the three lists needs one entry per id, since they become columns of a frame
                // indexed by `ids`, and pandas rejects lengths that differ.
                rc::ClusterScores scores = rc::cluster_scores(np, labels, ids, scorer_func, y_flat, predicted, w, residual);
                nb::list metric_values = scores.metric, means = scores.mean, sizes = scores.size;
                nb::dict columns;
                columns[metric] = metric_values;
                columns[response] = means;
                columns["size"] = sizes;
                object frame = pd.attr("DataFrame")(columns, nb::arg("index") = ids);
                // The model's name is the dict key and later the outer column label. A second
                // model with an equal name would replace the first one's frame, so the names need
                // to be distinct.
                tables[model.attr("name")] = frame;
                // Ids and names are repeated for each model, to keep step with the three value
                // lists extended just below.
                for (handle id : ids) {
                    id_series.append(id);
                    label_series.append(model.attr("name"));
                }
                for (handle v : metric_values) metric_series.append(v);
                for (handle v : means) resid_series.append(v);
                for (handle v : sizes) size_series.append(v);
            }

            // The ids become text so that the charts can treat them as category names. The
            // conversion comes after the loop, when the lists are complete.
            object texts = np.attr("asarray")(id_series).attr("astype")("str");
            object labels_text = np.attr("asarray")(label_series).attr("astype")("str");
            nb::dict options;
            // This chart and the next share clusters, sizes and model labels; only the plotted
            // values and the name of their axis differ.
            options["cluster_residual"] = rc::cluster_chart(mc, texts, resid_series, size_series, labels_text, response,
                                                            nb::str("Cluster Residual"));
            options["cluster_performance"] = rc::cluster_chart(mc, texts, metric_series, size_series, labels_text, metric,
                                                               nb::str("Cluster Performance"));
            // The importances are those of the clustering run, which saw only the first model, so
            // there is one such chart for the whole comparison and not one per model.
            options["feature_importance"] =
                rc::importance_chart(mc, np, dataset.attr("feature_names"), value["feature_importance"],
                                     nb::str("Feature Importance for RF Residual Model"));

            nb::list names;
            for (handle model : models) names.append(model.attr("name"));
            // Joining along the columns lines the frames up on their common cluster index and
            // turns the dict keys into an outer column level. Three models and 10 clusters give 10
            // rows and 9 columns, each addressed by a pair such as model name and "size".
            object table = pd.attr("concat")(tables, nb::arg("axis") = 1);
            return st::validation_result()(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                           nb::arg("model") = names, nb::arg("inputs") = inputs,
                                           nb::arg("table") = table, nb::arg("options") = options);
        },
        kDoc);
    b.finish();
}
