// Names shared by the functional-ANOVA extractors and views.
#include <velkor/kit.h>

namespace nb = nanobind;

VELKOR_MODULE(constants, m) {
    // The parts of a decomposition: the constant, the one-feature effects and
    // the two-feature effects; items 1 and 2 are the keys of an extractor's
    // effects dictionary.
    m.attr("EFFECT_NAME") = nb::make_tuple("intercept", "main_effect", "interaction");
}
