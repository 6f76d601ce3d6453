// The dataset's summary and exploration delegate.
#include <velkor/analysis.h>

namespace kit = velkor::kit;

VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "DataExplorer", {}, "Runs the summary and exploration analyses of a dataset.");
    kit::delegate_init(b);
    kit::delegate_method(b, "summary", "velkor.data.exploration.summary", "DataSummary");
    // Each row ties a public method name to a module path and to the class registered there, so
    // all three strings must change together. The second row, for example, reaches Explore1D,
    // which the explore1d module builds with its own ClassBuilder and a run method.
    kit::delegate_method(b, "explore_1d", "velkor.data.exploration.explore1d", "Explore1D");
    kit::delegate_method(b, "explore_2d", "velkor.data.exploration.explore2d", "Explore2D");
    kit::delegate_method(b, "explore_3d", "velkor.data.exploration.explore3d", "Explore3D");
    kit::delegate_method(b, "explore_correlation", "velkor.data.exploration.explore_correlation", "ExploreCorrelation");
    kit::delegate_method(b, "explore_pca", "velkor.data.exploration.explore_pca", "ExplorePCA");
    kit::delegate_method(b, "explore_umap", "velkor.data.exploration.explore_umap", "ExploreUMAP");
    b.finish();
}
