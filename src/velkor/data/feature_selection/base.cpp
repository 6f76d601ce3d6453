// The dataset's feature-selection delegate.
#include <velkor/analysis.h>

namespace kit = velkor::kit;

// The targets are named by text, module path first and class name second, so nothing in this file
// ties them to the real classes; renaming a module or class means changing its line here.
VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "FeatureSelection", {}, "Runs the feature-selection analyses of a dataset.");
    kit::delegate_init(b);
    kit::delegate_method(b, "feature_select_corr", "velkor.data.feature_selection.correlation", "FeatureSelectCORR");
    kit::delegate_method(b, "feature_select_xgbperm", "velkor.data.feature_selection.xgbperm", "FeatureSelectXGBPERM");
    kit::delegate_method(b, "feature_select_rcit", "velkor.data.feature_selection.rcit", "FeatureSelectRCIT");
    b.finish();
}
