// Outlier detection in the principal-component space of a data part.
//
// The part's input features are encoded numerically (velkor.data.utils.
// preprocess: standardised numbers and ordinal codes), a PCA keeps the leading
// components that together explain `cumulative_variance_threshold` of the
// variance (or a sparse PCA with that many components), and every row is
// scored by its Mahalanobis distance in the component space or by the norm of
// its reconstruction error.  Rows above the `threshold`-quantile of the scores
// are outliers.
#include "../analysis_common.h"

#include <velkor/model_threads.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Serves as the docstring of `run`; the defaults and ranges it states are those of the argument
// list and checks below, and need changing together with them.
const char* kRunDoc = R"doc(Detect outliers in the principal-component space.

The input features of the data part are encoded as standardised numbers
(categorical columns by the ordinal codes of their values); a PCA keeps the
fewest leading components whose explained variance reaches
`cumulative_variance_threshold` (with `sparse_pca`, a sparse PCA with that
many components is fitted instead, to a relative tolerance of 1e-4). Each row
is scored by its Mahalanobis distance in the component space ("mahalanobis")
or by the Euclidean norm of its reconstruction error ("reconstruction"); rows
whose score lies strictly above the `threshold`-quantile of all scores are
outliers.

Parameters
----------
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
threshold : float, default=0.99
    The score quantile above which a row is an outlier, in [0, 1].
cumulative_variance_threshold : float, default=0.9
    The share of variance the kept components explain, in (0, 1].
method : str, default="mahalanobis"
    "mahalanobis" or "reconstruction".
sparse_pca : bool, default=False
    Use sparse PCA.
alpha : float, default=1.0
    The sparsity of sparse PCA (its L1 penalty, at least 0).
random_state : int, default=0
    The random seed.

Returns
-------
ValidationResult
    key : "data_outlier_pca"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict with "outlier_idx" (positions of the outliers within the
        part), "raw_outlier_idx" (their positions in the main table, or in
        the extra data set), "scores", "cutoff" (the score quantile),
        "n_components" and "explained_variance_ratio" (of the kept components)
    table : dict with "outliers" and "non-outliers", the rows' raw input
        features labelled by their positions within the part
    func : callable scoring new rows of raw input features the same way
    options : histogram of the scores with the cut-off marked
)doc";

}  // namespace

VELKOR_MODULE(pca, m) {
    // `np` is a bare handle, so the lambdas that copy it take no reference of their own.
    handle np = vd::np();
    object PCA = kit::import_attr("sklearn.decomposition", "PCA");
    object SparsePCA = kit::import_attr("sklearn.decomposition", "SparsePCA");
    object preprocess_data = kit::import_attr("velkor.data.utils.preprocess", "preprocess_data");

    // The scoring function handed out with the result.
    kit::ClassBuilder s(m, "PCAOutlierScorer", {},
                        "Scores rows of raw input features by their distance in a fitted principal-component space.");
    // `variances` holds one value per component, in the column order of the model's `transform`
    // output. The Mahalanobis branch relies on that order when it divides column by column.
    s.method("__init__", {arg("self"), arg("transform"), arg("model"), arg("method"), arg("variances")},
             [](Call& c) -> object {
                 for (const char* k : {"transform", "model", "method", "variances"}) nb::setattr(c.self(), k, c[k]);
                 return nb::none();
             });
    // Encodes the rows, projects them on the components and then measures either the distance
    // there or what the projection lost. `run` uses it for the fitted rows too, so both go through
    // the same arithmetic.
    s.method("__call__", {arg("self"), arg("X")}, [np](Call& c) -> object {
        handle self = c.self();
        object E = nb::getattr(self, "transform")(c["X"]);
        object model = nb::getattr(self, "model");
        // The decomposition's thread pools (BLAS) take the CPUs the package's own workers would.
        kit::ModelThreads threads(true);
        object Z = model.attr("transform")(E);
        if (nb::cast<std::string>(nb::getattr(self, "method")) == "mahalanobis") {
            object var = nb::getattr(self, "variances");
            // Components whose variance is at most 1e-12 of the largest are left out, since
            // dividing by them would blow up rounding noise. With variances (4, 1, 0) the bound is
            // 4e-12 and the first two stay. When all variances are 0 none stays, and the empty sum
            // gives each row the score 0.
            object keep = var.attr("__gt__")(nb::float_(1e-12) * var.attr("max")());
            // Squares each kept coordinate, divides it by its component's variance and sums over
            // the row. Coordinates (2, 3) with variances (4, 1) give 4/4 + 9/1 = 10, so the
            // distance is about 3.16.
            object d2 = np.attr("sum")(np.attr("square")(Z[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), keep)]) /
                                           var[keep],
                                       nb::arg("axis") = 1);
            return np.attr("sqrt")(d2);
        }
        // Maps the components back to the encoded features; the difference is the part of the row
        // that the kept components cannot express. Its norm is in encoded units, not in those of
        // the raw table.
        object back = model.attr("inverse_transform")(Z);
        object R = E - back;
        return np.attr("sqrt")(np.attr("sum")(np.attr("square")(R), nb::arg("axis") = 1));
    }, "Return one outlier score per row of `X` (raw input features in the dataset's feature order).");
    object scorer_cls = s.finish();

    kit::ClassBuilder b(m, "ODPCA");
    kit::analysis_init(b, "data_outlier_pca");
    b.method(
        "run",
        {arg("self"), arg("dataset", "main").type("str"), arg("threshold", 0.99).type("float"),
         arg("cumulative_variance_threshold", 0.9).type("float"), arg("method", "mahalanobis").type("str"),
         arg("sparse_pca", false).type("bool"), arg("alpha", 1.0).type("float"), arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle ds = nb::getattr(c.self(), "dataset");
            vd::check_range(c["threshold"], "threshold", 0.0, 1.0);
            double cvt = vd::check_range(c["cumulative_variance_threshold"], "cumulative_variance_threshold", 0.0, 1.0, true);
            std::string method = vd::check_choice(c["method"], "method", {"mahalanobis", "reconstruction"});
            bool sparse = vd::truthy(c["sparse_pca"]);
            // `alpha` matters to the sparse fit alone, so an out-of-range value is not reported
            // when `sparse_pca` is off.
            if (sparse) vd::check_range(c["alpha"], "alpha", 0.0, HUGE_VAL);
            vd::seed_global(c["random_state"]);

            object X = ds.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"])[0];
            size_t n = nb::len(X), p = nb::cast<size_t>(X.attr("shape")[1]);
            if (p == 0) kit::raise(PyExc_ValueError, "The dataset has no input feature to analyse.");
            if (n < 2) kit::raise(PyExc_ValueError, "At least two rows are needed for outlier detection.");
            object enc = preprocess_data(X, nb::arg("feature_types") = ds.attr("feature_types"));
            object E = enc[0], transform = enc[1];

            // Written as a negated comparison so that a NaN total is refused as well as 0: `NaN >
            // 0` is false. Without variance the explained ratios would be 0/0 and no component
            // count could follow from them.
            if (!(nb::cast<double>(E.attr("var")(nb::arg("axis") = 0).attr("sum")()) > 0.0))
                kit::raise(PyExc_ValueError, "The input features do not vary in this data part; no component can be found.");
            // The fits' thread pools (BLAS) take the CPUs the package's own workers would.
            object full = PCA(nb::arg("random_state") = c["random_state"]);
            {
                kit::ModelThreads threads(true);
                // This first fit keeps all components and serves to choose `k`; the model used for
                // scoring is fitted separately below.
                full = full.attr("fit")(E);
            }
            object ratio = full.attr("explained_variance_ratio_");
            object cum = np.attr("cumsum")(ratio);
            // `searchsorted` finds the first position whose cumulative share reaches the target,
            // and 1 turns the position into a count. Shares (0.6, 0.25, 0.1, 0.05) accumulate to
            // (0.6, 0.85, 0.95, 1.0); a target of 0.9 lands on position 2, so `k` is 3. The factor
            // just below 1 lets a sum that rounding left slightly short still count as reaching
            // the target.
            size_t k = nb::cast<size_t>(np.attr("searchsorted")(cum, nb::float_(cvt * (1.0 - 1e-12)))) + 1;
            // If no cumulative share reaches the target, the position is the length of the array
            // and `k` would be one too many; this caps it at the number of components.
            k = std::min(k, (size_t) nb::len(ratio));

            object model, variances;
            if (sparse) {
                model = SparsePCA(nb::arg("n_components") = k, nb::arg("alpha") = c["alpha"],
                                  nb::arg("tol") = 1e-4, nb::arg("random_state") = c["random_state"]);
                object Z;
                {
                    kit::ModelThreads threads(true);
                    model = model.attr("fit")(E);
                    Z = model.attr("transform")(E);
                }
                // A sparse PCA has no `explained_variance_`, so the variances are taken from the
                // projected rows. `ddof=1` divides by n - 1, the same convention as the ordinary
                // PCA's attribute in the other branch.
                variances = Z.attr("var")(nb::arg("axis") = 0, nb::arg("ddof") = 1);
            } else {
                // Fitting again with `k` components gives a model whose `transform` and
                // `inverse_transform` work on just those, which the scorer needs.
                model = PCA(nb::arg("n_components") = k, nb::arg("random_state") = c["random_state"]);
                {
                    kit::ModelThreads threads(true);
                    model = model.attr("fit")(E);
                }
                variances = model.attr("explained_variance_");
            }
            object scorer = scorer_cls(transform, model, c["method"], variances);
            object scores = scorer(X);

            nb::dict extra;
            extra["n_components"] = nb::int_(k);
            // The ratios come from the full PCA in both branches, so with `sparse_pca` they
            // describe the ordinary components that determined `k`.
            extra["explained_variance_ratio"] = ratio[nb::slice(nb::none(), nb::int_(k), nb::none())];
            return vd::outlier_result("data_outlier_pca", ds, inputs, c["dataset"], X, scores, c["threshold"], extra, scorer);
        },
        kRunDoc);
    b.finish();
}
