// UMAP exploration: a low-dimensional embedding of chosen columns of a data
// part (umap-learn on the prepared matrix, see projection.h), seeded so that a
// run is repeatable, and the 3-D scatter of three embedding dimensions.
// umap-learn is imported when a run reaches the embedding, not before.
#include "projection.h"

#include <velkor/model_threads.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* kRunDoc = R"doc(UMAP projection of the data.

The selected features of the data part are prepared as one matrix: rows with a
missing or infinite value in a selected feature are left out (after
sampling), categorical features are encoded and numerical features
standardised; the matrix holds the encoded categorical columns first, then
the numerical ones. Features of another type (such as dates) take no part in
the embedding. The embedding is seeded with `random_state`, so the same call
gives the same table. The rows used are kept on the object for
`visualize_umap_scatter`.

Parameters
----------
features : tuple or list, default=None
    The features to embed; None means every column of the dataset.
n_neighbors : int, default=15
    The size of the local neighbourhood (umap-learn's n_neighbors).
n_components : int, default=3
    The number of dimensions (at most the number of columns of the matrix).
metric : str, default="euclidean"
    The distance metric (umap-learn's metric).
dataset : str, default="main"
    The data part: "main", "train" or "test" (or an extra data set).
sample_size : int, default=None
    The largest number of rows used; None uses every row.
categorical_encoding : str, default="ordinal"
    "ordinal": one column of integer codes per categorical feature;
    "onehot": one 0/1 column per category but the first.
random_state : int, default=0
    The seed of the row sample and of the embedding.

Returns
-------
ValidationResult
    key : "data_explore_umap"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    table : the embedding, one row per row used and the columns "D1", "D2", ...
)doc";

}  // namespace

// Nothing of umap-learn is touched here, so the module loads and the class can be used up to the
// embedding step without that package.
VELKOR_MODULE(explore_umap, m) {
    kit::import("velkor.data.utils.preprocess");

    kit::ClassBuilder b(m, "ExploreUMAP", {}, "UMAP exploration of chosen columns of a data part.");
    kit::analysis_init(b, "data_explore_umap");

    // The axes take the prefix "C" while the table of `run` uses "D": column index 0 is "C1" on
    // the chart and "D1" in the table.
    b.method("visualize_umap_scatter", vd::scatter_params(),
             [](Call& c) -> object { return vd::component_scatter(c, "C", "Component Scatter Plot"); },
             vd::scatter_doc("UMAP").c_str());

    // The prepared matrix is checked for its number of rows and the dimensions are capped before
    // the model is built. The rows used are stored once the embedding has succeeded, for
    // `visualize_umap_scatter` to colour its points with.
    b.method(
        "run",
        {arg("self"), arg("features", nullptr), arg("n_neighbors", 15).type("int"), arg("n_components", 3).type("int"),
         arg("metric", "euclidean").type("str"), arg("dataset", "main").type("str"),
         arg("sample_size", nullptr).type("int"), arg("categorical_encoding", "ordinal").type("str"),
         arg("random_state", 0).type("int")},
        [](Call& c) -> object {
            kit::check_declared(c);
            // Records the arguments as they were given; an n_components that is capped further
            // down still appears here with the requested number.
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            // Runs ahead of the umap-learn import, so an unknown feature or encoding is reported
            // without waiting for that import.
            vd::Projection p = vd::prepare_projection(ds, c["features"], c["dataset"], c["sample_size"],
                                                      c["categorical_encoding"], c["random_state"]);
            // Looked up in each run; after the first one Python finds the package in its module
            // cache.
            object UMAP = kit::import_attr("umap", "UMAP");
            // umap-learn cannot lay out two points (its spectral start fails on an empty
            // array), and fewer than three give no neighbourhood to keep.
            long long rows = nb::cast<long long>(p.matrix.attr("shape")[0]);
            // The count is taken from the prepared matrix and not from the data part. With
            // sample_size 4 and two sampled rows that hold a missing value, 2 rows remain and the
            // call stops here, however many rows the part has.
            if (rows < 3)
                kit::raise(PyExc_ValueError, "UMAP needs at least 3 rows; the data part " + kit::repr_of(c["dataset"]) +
                                                 " has " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                                                 " to embed (after sampling and removing rows with missing or infinite values).");
            long long cols = nb::cast<long long>(p.matrix.attr("shape")[1]);
            // The default of 3 dimensions is cut to 2 for a matrix of two columns. The table then
            // has just D1 and D2, and the scatter's default z index of 2 has no column to point
            // at.
            long long want = nb::cast<long long>(c["n_components"]);
            // One job goes with the fixed seed: umap-learn gives repeatable layouts with
            // random_state when it runs on a single thread, and it overrides a larger n_jobs once
            // a seed is set.
            object model = UMAP(nb::arg("n_components") = nb::int_(std::min(cols, want)),
                                nb::arg("n_neighbors") = c["n_neighbors"], nb::arg("metric") = c["metric"],
                                nb::arg("n_jobs") = 1, nb::arg("random_state") = c["random_state"],
                                nb::arg("compatibility_layout") = true);
            object embedding;
            {
                // The embedding's thread pools (BLAS, OpenMP) take the CPUs the package's own workers would.
                kit::ModelThreads threads(true);
                // The thread setting lasts for this block alone and is undone even if the
                // embedding throws.
                embedding = model.attr("fit_transform")(p.matrix);
            }
            // Reached after a successful embedding, so a run that fails earlier keeps the rows and
            // names of the previous run, which still fit that run's table. The scatter compares
            // the number of stored rows with the rows of the projection it is given.
            nb::setattr(self, "original_data", p.original);
            nb::setattr(self, "original_features", p.features);
            // The empty handle stands in the place of the chart options: this run returns a table
            // and draws nothing.
            return vd::explore_result(nb::getattr(self, "key"), ds, inputs, vd::component_table(embedding, "D"), handle());
        },
        kRunDoc);
    b.finish();
}
