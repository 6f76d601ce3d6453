// Outlier detection with an isolation forest.
//
// The part's input features are encoded numerically (velkor.data.utils.
// preprocess), scikit-learn's IsolationForest (seed 0) is fitted on them and
// every row is scored by its anomaly score (the negated `score_samples`:
// higher is more anomalous).  Rows above the `threshold`-quantile of the
// scores are outliers.
#include "../analysis_common.h"
#include <velkor/limits.h>
#include <velkor/model_threads.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The text becomes the docstring of `run`, so its defaults and ranges have to stay in step with
// the arguments declared there (0.99, 100, [0, 1]) and with the check of `threshold`.
const char* kRunDoc = R"doc(Detect outliers with an isolation forest.

The input features of the data part are encoded as standardised numbers
(categorical columns by the ordinal codes of their values) and an isolation
forest of `n_estimators` trees (random seed 0) is fitted on them. Each row is
scored by its anomaly score, higher for rows that are isolated sooner; rows
whose score lies strictly above the `threshold`-quantile of all scores are
outliers.

Parameters
----------
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
threshold : float, default=0.99
    The score quantile above which a row is an outlier, in [0, 1].
n_estimators : int, default=100
    The number of trees.

Returns
-------
ValidationResult
    key : "data_outlier_isolation_forest"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict with "outlier_idx" (positions of the outliers within the
        part), "raw_outlier_idx" (their positions in the main table, or in
        the extra data set), "scores" and "cutoff" (the score quantile)
    table : dict with "outliers" and "non-outliers", the rows' raw input
        features labelled by their positions within the part
    func : callable scoring new rows of raw input features the same way
    options : histogram of the scores with the cut-off marked
)doc";

}  // namespace

// Both imported callables are looked up once, when the module is set up. The `run` lambda captures
// them and the scorer class by value, so it holds its own references after this function has
// returned.
VELKOR_MODULE(isolation_forest, m) {
    object IsolationForest = kit::import_attr("sklearn.ensemble", "IsolationForest");
    object preprocess_data = kit::import_attr("velkor.data.utils.preprocess", "preprocess_data");

    kit::ClassBuilder s(m, "IsolationForestScorer", {},
                        "Scores rows of raw input features by the anomaly score of a fitted isolation forest.");
    s.method("__init__", {arg("self"), arg("transform"), arg("model")}, [](Call& c) -> object {
        nb::setattr(c.self(), "transform", c["transform"]);
        nb::setattr(c.self(), "model", c["model"]);
        return nb::none();
    });
    // Encodes the raw rows with the stored transform before asking the model for scores. `run`
    // scores the fitted rows through this same method, so the returned callable and the reported
    // scores come from one path.
    s.method("__call__", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle self = c.self();
        object E = nb::getattr(self, "transform")(c["X"]);
        // `scores` is declared outside the inner block so that it outlives the thread guard, whose
        // scope covers the forest's work alone.
        object model = nb::getattr(self, "model"), scores;
        {
            // The forest's thread pools take the CPUs the package's own workers would.
            kit::ModelThreads threads(true);
            scores = model.attr("score_samples")(E);
        }
        // scikit-learn gives lower values to more anomalous rows; the sign is turned so that the
        // upper quantile picks the outliers. A row with `score_samples` of -0.7 scores 0.7 and
        // ranks above one with -0.4, which scores 0.4.
        return -scores;
    }, "Return one anomaly score per row of `X` (raw input features in the dataset's feature order).");
    object scorer_cls = s.finish();

    kit::ClassBuilder b(m, "ODIsolationForest");
    kit::analysis_init(b, "data_outlier_isolation_forest");
    b.method(
        "run",
        {arg("self"), arg("dataset", "main").type("str"), arg("threshold", 0.99).type("float"),
         arg("n_estimators", 100).type("int")},
        [=](Call& c) -> object {
            // The arguments are checked before the table is fetched, so a bad threshold or tree
            // count fails before the costly work starts.
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle ds = nb::getattr(c.self(), "dataset");
            vd::check_range(c["threshold"], "threshold", 0.0, 1.0);
            velkor::limits::count(c["n_estimators"], "n_estimators", velkor::limits::kMaxTrees);
            vd::seed_global(nb::int_(0));

            object X = ds.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"])[0];
            // A table without columns gives nothing to split on, and with a single row there is
            // nothing to isolate it from; both cases end in a ValueError before the encoding.
            size_t n = nb::len(X), p = nb::cast<size_t>(X.attr("shape")[1]);
            if (p == 0) kit::raise(PyExc_ValueError, "The dataset has no input feature to analyse.");
            if (n < 2) kit::raise(PyExc_ValueError, "At least two rows are needed for outlier detection.");
            object enc = preprocess_data(X, nb::arg("feature_types") = ds.attr("feature_types"));
            // `E` feeds the fit, while `transform` goes into the scorer, which needs it to encode
            // new rows like the fitted ones.
            object E = enc[0], transform = enc[1];

            object forest = IsolationForest(nb::arg("n_estimators") = c["n_estimators"], nb::arg("random_state") = 0);
            object model;
            {
                kit::ModelThreads threads(true);
                model = forest.attr("fit")(E);
            }
            object scorer = scorer_cls(transform, model);
            // The raw `X` is passed, not `E`, because the scorer does its own encoding; passing
            // `E` would encode the rows twice.
            object scores = scorer(X);
            // The empty dict stands where the principal-component analysis passes its additional
            // result values; this analysis has none to add.
            return vd::outlier_result("data_outlier_isolation_forest", ds, inputs, c["dataset"], X, scores,
                                      c["threshold"], nb::dict(), scorer);
        },
        kRunDoc);
    b.finish();
}
