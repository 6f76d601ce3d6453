// Outlier detection by the cluster-based local outlier factor (CBLOF).
//
// The part's features are encoded numerically (velkor.data.utils.preprocess)
// and clustered (k-means or a Gaussian mixture).  A cluster is large when it
// holds more than `cluster_threshold` of the rows.  A row of a large cluster
// scores its distance to its own centre, a row of a small cluster the
// distance to the nearest large centre; optionally scores are multiplied by
// the size of the row's cluster.  Rows above the `threshold`-quantile of the
// scores are outliers.  Cluster sizes and the large/small lists are indexed by
// cluster label (a label without rows has size 0 and is small), so that a
// scoring function built from them can look clusters up by the labels that
// the model predicts.
#include "../analysis_common.h"

#include <velkor/array.h>
#include <velkor/core/distances.h>
#include <velkor/model_threads.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
namespace cd = velkor::core::distances;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* kRunDoc = R"doc(Detect outliers by the cluster-based local outlier factor (CBLOF).

The features of the data part are encoded as standardised numbers
(categorical columns by the ordinal codes of their values) and the rows are
clustered by k-means or a Gaussian mixture. A cluster is large when it holds
more than `cluster_threshold` of the rows, small otherwise. A row of a large
cluster scores its distance to the centre of its cluster; a row of a small
cluster scores its distance to the nearest centre of a large cluster; with
`use_weights` every score is multiplied by the size of the row's cluster.
Rows whose score lies strictly above the `threshold`-quantile of all scores
are outliers.

Parameters
----------
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
threshold : float, default=0.99
    The score quantile above which a row is an outlier, in [0, 1].
method : str, default="kmeans"
    The clustering: "kmeans" (k-means) or "gmm" (Gaussian mixture).
n_clusters : int, default=10
    The number of clusters (mixture components).
cluster_threshold : float, default=0.1
    The share of the rows above which a cluster is large. At least one
    cluster must be large.
use_weights : bool, default=False
    Whether scores are multiplied by the size of the row's cluster.
random_state : int, default=0
    The seed of the clustering.

Returns
-------
ValidationResult
    key : "data_outlier_cblof"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    table : dict with "outliers" and "non-outliers", the rows' raw features
        labelled by their positions within the part
    func : the scoring function: called with rows of raw features (the
        dataset's feature order), it returns their scores
    options : histogram of the scores with the cut-off marked
)doc";

// Null until the module body below sets it. It sits at file scope because scores_of is a free
// function and has no captures to carry it.
handle np;

// Formats through Python's repr, so an error message shows 0.1 where std::to_string would give
// 0.100000.
std::string num_text(double v) { return kit::repr_of(nb::float_(v)); }

// Encodes the raw rows, lets the model predict a cluster label for each, and passes plain arrays
// to cluster_scores. The centres, the sizes and the small and large lists must all be indexed by
// the label that the model predicts. run reaches this through decision_function, and so does
// whoever calls the returned func later with new rows.
object scores_of(handle data, handle transform, handle model, handle small, handle large, handle centers, handle sizes,
                 handle use_weights) {
    // The scoring loop reads raw double pointers, so the rows must be contiguous float64 whatever
    // the transform returns. The arrays are held in named objects that live until the function
    // ends, past the last use of those pointers.
    object T = np.attr("ascontiguousarray")(transform(data), nb::arg("dtype") = "float64");
    if (nb::cast<int>(T.attr("ndim")) != 2)
        kit::raise(PyExc_ValueError, "The transformed rows must form a two-dimensional array; got shape " +
                                         kit::repr_of(T.attr("shape")) + ".");
    object predicted;
    {
        // The clustering's thread pools take the CPUs the package's own workers would.
        kit::ModelThreads threads(true);
        predicted = model.attr("predict")(T);
    }
    // The reshape accepts labels given as a single column as well as a flat array, and int64
    // matches the element type that is read below.
    object labels = np.attr("ascontiguousarray")(predicted, nb::arg("dtype") = "int64").attr("reshape")(-1);
    object C = np.attr("ascontiguousarray")(centers, nb::arg("dtype") = "float64");
    // The dimension test comes first, so shape[1] is read only when it exists. The widths must
    // agree because cluster_scores gets one column count for both arrays: rows of shape (100, 8)
    // need centres of shape (k, 8).
    if (nb::cast<int>(C.attr("ndim")) != 2 || !C.attr("shape")[1].equal(T.attr("shape")[1]))
        kit::raise(PyExc_ValueError, "The cluster centres (shape " + kit::repr_of(C.attr("shape")) +
                                         ") do not match the transformed rows (shape " + kit::repr_of(T.attr("shape")) + ").");
    auto t = kit::matrix<double>(T);
    auto lab = kit::column<int64_t>(labels);
    auto c = kit::matrix<double>(C);
    // cluster_scores is told only the number of rows and takes the labels as a bare pointer, so
    // there must be exactly one label per row.
    if (lab.size != t.rows)
        kit::raise(PyExc_ValueError, "The model gave " + std::to_string(lab.size) + " labels for " + std::to_string(t.rows) + " rows.");
    size_t k = c.rows;
    // Marks each cluster as 1 for large, 0 for small and -1 for in neither list. With k = 4, small
    // [1, 3] and large [0, 2] give [1, 0, 1, 0]. Large is written last, so a label found in both
    // lists counts as large. The int64 dtype matters for an empty list, which numpy would
    // otherwise make a float array and refuse as an index.
    object kind = np.attr("full")(k, -1, nb::arg("dtype") = "int64");
    kind[np.attr("asarray")(small, nb::arg("dtype") = "int64")] = 0;
    kind[np.attr("asarray")(large, nb::arg("dtype") = "int64")] = 1;
    bool weighted = vd::truthy(use_weights);
    // Allocated even without weights, so that cluster_scores gets a valid pointer. In that case
    // the given sizes are not even converted.
    object sz = np.attr("zeros")(k, nb::arg("dtype") = "float64");
    if (weighted) {
        object given = np.attr("asarray")(sizes, nb::arg("dtype") = "float64").attr("reshape")(-1);
        size_t ns = nb::len(given);
        // With weights on, a label without a size is an error, since the zero left in sz would
        // silently turn that row's score into 0.
        for (size_t i = 0; i < lab.size; ++i)
            if (lab.data[i] < 0 || (size_t) lab.data[i] >= ns)
                kit::raise(PyExc_IndexError, "cluster label " + std::to_string(lab.data[i]) + " has no size (" +
                                                 std::to_string(ns) + " cluster sizes).");
        // The sizes given may differ in number from the centres. Extra ones are cut off and
        // missing ones stay 0: 3 sizes for k = 5 leave the last two at 0, and the loop above has
        // made sure that no row carries those labels.
        size_t m = std::min(ns, k);
        sz[nb::slice(nb::none(), nb::int_(m), nb::none())] = given[nb::slice(nb::none(), nb::int_(m), nb::none())];
    }
    auto kd = kit::column<int64_t>(kind);
    auto s = kit::column<double>(sz);
    std::vector<double> out(t.rows);
    bool ok;
    {
        // The GIL is released for the computation, so this block may touch only raw pointers and
        // plain values, no Python objects. Failure is carried out in ok because raising needs the
        // GIL again.
        kit::nogil g;
        ok = cd::cluster_scores(t.data, t.rows, t.cols, lab.data, c.data, k, kd.data, s.data, weighted, out.data());
    }
    // run refuses a clustering without a large cluster before it gets here, so this error serves
    // callers that bind their own lists through _wrapper_func.
    if (!ok)
        kit::raise(PyExc_ValueError, "There is no large cluster: the rows of small clusters have no large cluster centre "
                                     "to be measured against.");
    // The vector is moved into the conversion, so out must not be read after this line.
    return kit::to_numpy(std::move(out));
}

}  // namespace

VELKOR_MODULE(cblof, m) {
    np = kit::keep(kit::import("numpy"));
    kit::import("pandas");
    kit::import_attr("scipy.spatial.distance", "cdist");
    object KMeans = kit::import_attr("sklearn.cluster", "KMeans");
    object GaussianMixture = kit::import_attr("sklearn.mixture", "GaussianMixture");
    object preprocess_data = kit::import_attr("velkor.data.utils.preprocess", "preprocess_data");
    object ValidationResult = kit::import_attr("velkor.utils.results", "ValidationResult");
    std::string module_name = nb::cast<std::string>(m.attr("__name__"));

    kit::ClassBuilder b(m, "ODCBLOF");
    kit::analysis_init(b, "data_outlier_cblof");
    b.staticmethod(
        "_wrapper_func",
        {arg("transform"), arg("model"), arg("small_cluster_labels"), arg("large_cluster_labels"), arg("cluster_centers"),
         arg("cluster_sizes"), arg("use_weights")},
        [module_name](Call& c) -> object {
            // The borrowed arguments are turned into owning objects because the function built
            // below outlives this call. Its closure copies them, so the model and the transform
            // stay alive as long as the scoring function does.
            object transform = nb::borrow(c["transform"]), model = nb::borrow(c["model"]);
            object small = nb::borrow(c["small_cluster_labels"]), large = nb::borrow(c["large_cluster_labels"]);
            object centers = nb::borrow(c["cluster_centers"]), sizes = nb::borrow(c["cluster_sizes"]);
            object use_weights = nb::borrow(c["use_weights"]);
            kit::FunctionDef f;
            f.name = "decision_function";
            f.qualname = "ODCBLOF._wrapper_func.<locals>.decision_function";
            f.module = module_name;
            f.params = {arg("data")};
            f.doc = "Outlier scores of rows of raw features (the dataset's feature order): one score per row.";
            f.has_doc = true;
            // Only the rows come from the new call d; everything else was bound when _wrapper_func
            // ran.
            return kit::function(std::move(f), [=](Call& d) -> object {
                return scores_of(d["data"], transform, model, small, large, centers, sizes, use_weights);
            });
        },
        "Bind a fitted clustering into a scoring function `decision_function(data)` of raw feature rows.");

    b.method(
        "run",
        {arg("self"), arg("dataset", "main").type("str"), arg("threshold", 0.99).type("float"),
         arg("method", "kmeans").type("str"), arg("n_clusters", 10).type("int"),
         arg("cluster_threshold", 0.1).type("float"), arg("use_weights", false).type("bool"),
         arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            object ds = nb::getattr(self, "dataset");
            nb::tuple xyw = nb::tuple(ds.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"]));
            if (nb::len(xyw) != 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
            // X keeps the raw values, which the scoring function and the result tables need. Only
            // the fit works on the encoded E.
            object X = np.attr("asarray")(xyw[0]);
            // The transform returned beside the encoded rows is bound into the scoring function,
            // so that later raw rows go through it before the model sees them.
            nb::tuple enc = nb::tuple(preprocess_data(X, nb::arg("feature_types") = ds.attr("feature_types")));
            if (nb::len(enc) != 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
            object E = enc[0], transform = enc[1];

            // After this check the method is one of the two names, so each conditional below can
            // take "not kmeans" to mean "gmm".
            std::string method = vd::check_choice(c["method"], "method", {"kmeans", "gmm"});
            object model = method == "kmeans"
                               ? KMeans(nb::arg("n_clusters") = c["n_clusters"], nb::arg("random_state") = c["random_state"])
                               : GaussianMixture(nb::arg("n_components") = c["n_clusters"],
                                                 nb::arg("random_state") = c["random_state"]);
            object predicted;
            {
                // The clustering's thread pools take the CPUs the package's own workers would.
                kit::ModelThreads threads(true);
                model.attr("fit")(E);
                predicted = model.attr("predict")(E);
            }
            object labels = np.attr("asarray")(predicted, nb::arg("dtype") = "int64");
            // The two models keep their centres under different attribute names. The number of
            // clusters is read from the centres, not from the argument, so that sizes and centres
            // have the same length.
            object centers = nb::getattr(model, method == "kmeans" ? "cluster_centers_" : "means_");
            size_t k = nb::cast<size_t>(centers.attr("shape")[0]);
            // Without minlength the counts would stop at the highest label in use. Labels [0, 0,
            // 2] with k = 4 give [2, 0, 1, 0], so the empty label 3 keeps its place and is listed
            // as small.
            object sizes = np.attr("bincount")(labels, nb::arg("minlength") = k);
            // Of 1000 rows in clusters of 620, 300 and 80, the shares are 0.62, 0.3 and 0.08, so a
            // threshold of 0.1 makes labels 0 and 1 large and label 2 small. The comparison is
            // strict: a cluster of exactly 100 rows would be small.
            object shares = sizes / nb::float_((double) nb::cast<size_t>(E.attr("shape")[0]));
            object is_large = shares.attr("__gt__")(c["cluster_threshold"]);
            object large = np.attr("flatnonzero")(is_large);
            object small = np.attr("flatnonzero")(np.attr("logical_not")(is_large));
            // This can happen with the defaults: 10 clusters of equal size hold 0.1 each, which is
            // not above 0.1. The message names the largest share so that the caller can see how
            // far to lower the threshold.
            if (nb::len(large) == 0)
                kit::raise(PyExc_ValueError,
                           "No cluster holds more than cluster_threshold=" + kit::repr_of(c["cluster_threshold"]) +
                               " of the rows (the largest holds " + num_text(nb::cast<double>(nb::float_(shares.attr("max")()))) +
                               "), so there is no large cluster to measure the rows against: lower cluster_threshold or "
                               "n_clusters.");

            // The part's own rows are scored by the very function that is returned as func, so it
            // takes the raw X and not E, and the labels are predicted again inside it.
            object func = self.attr("_wrapper_func")(transform, model, small, large, centers, sizes, c["use_weights"]);
            object scores = func(X);
            // For the 101 scores 0, 1, ..., 100 and a threshold of 0.99 the cut-off is 99, and
            // only the row scoring 100 is flagged. Scores equal to the cut-off are not outliers,
            // so a threshold of 1 puts the cut-off at the maximum and flags none.
            object cutoff = nb::float_(np.attr("quantile")(scores, nb::arg("q") = c["threshold"]));
            object flags = scores.attr("__gt__")(cutoff);

            handle pv = vd::plotvane();
            object chart = pv.attr("histplot")(scores);
            chart.attr("set_xaxis")(nb::arg("axis_name") = "Outlier Scores");
            chart.attr("set_yaxis")(nb::arg("axis_name") = "Counts");
            chart.attr("add_vline")(cutoff, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
            chart.attr("set_title")("Score Distribution");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            vd::hide_y_axis_line(chart);
            object options = chart.attr("render")();

            // Positions are used instead of the flags because they also become the row labels:
            // flags false, true, false, true put rows 1 and 3 under "outliers" and rows 0 and 2
            // under "non-outliers".
            object out_pos = np.attr("flatnonzero")(flags);
            object in_pos = np.attr("flatnonzero")(np.attr("logical_not")(flags));
            // Takes raw rows by position and labels them with the same positions. An empty
            // selection still gives a table with the feature columns. The captures are by
            // reference, so the lambda must not outlive this call.
            auto rows = [&](handle pos) {
                return vd::pd().attr("DataFrame")(X[pos], nb::arg("columns") = ds.attr("feature_names"), nb::arg("index") = pos);
            };
            nb::dict table;
            table["outliers"] = rows(out_pos);
            table["non-outliers"] = rows(in_pos);
            return ValidationResult(nb::arg("key") = nb::getattr(self, "key"), nb::arg("data") = ds.attr("name"),
                                    nb::arg("inputs") = inputs, nb::arg("table") = table, nb::arg("func") = func,
                                    nb::arg("options") = options);
        },
        kRunDoc);
    b.finish();
}
