// UMAP projection of the data.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(explore_umap, m) {
    kit::pending_analysis(
        m, "ExploreUMAP", "data_explore_umap",
        {arg("features", nullptr),
         arg("n_neighbors", 15).type("int"),
         arg("n_components", 3).type("int"),
         arg("metric", "euclidean").type("str"),
         arg("dataset", "main").type("str"),
         arg("sample_size", nullptr).type("int"),
         arg("categorical_encoding", "ordinal").type("str"),
         arg("random_state", 0).type("int")},
        "UMAP projection of the data.\n\nParameters\n----------\nfeatures : tuple or list, default=None\n    The columns; None means every column.\nn_neighbors : int, default=15\n    The neighbourhood size.\nn_components : int, default=3\n    The number of components.\nmetric : str, default=\"euclidean\"\n    The distance metric.\ndataset : str, default=\"main\"\n    The data part.\nsample_size : int, default=None\n    Rows to sample; None uses every row.\ncategorical_encoding : str, default=\"ordinal\"\n    How categorical columns enter the projection.\nrandom_state : int, default=0\n    The seed of the row sample.\n\nReturns\n-------\nValidationResult\n");
}
