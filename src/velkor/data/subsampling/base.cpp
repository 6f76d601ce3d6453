// The dataset's subsampling delegate.
#include <velkor/analysis.h>

namespace kit = velkor::kit;

// Ties the method `subsample_random` to the class `SubsampleRandom`, named by module path rather
// than included.
VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "SubSampling", {}, "Runs the subsampling analyses of a dataset.");
    kit::delegate_init(b);
    kit::delegate_method(b, "subsample_random", "velkor.data.subsampling.random", "SubsampleRandom");
    b.finish();
}
