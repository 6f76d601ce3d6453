// The dataset's outlier-detection delegate.
#include <velkor/analysis.h>

namespace kit = velkor::kit;

// Builds the OutlierDetection class, whose methods each name the module and class of one analysis
// as strings; renaming ODCBLOF in cblof.cpp, for example, means changing its string here too.
VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "OutlierDetection", {}, "Runs the outlier-detection analyses of a dataset.");
    kit::delegate_init(b);
    kit::delegate_method(b, "detect_outlier_pca", "velkor.data.outlier_detection.pca", "ODPCA");
    kit::delegate_method(b, "detect_outlier_isolation_forest", "velkor.data.outlier_detection.isolation_forest", "ODIsolationForest");
    kit::delegate_method(b, "detect_outlier_cblof", "velkor.data.outlier_detection.cblof", "ODCBLOF");
    b.finish();
}
