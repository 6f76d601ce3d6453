// The explain engine of the test suite: runs the explanation tests on one model.
#include "../catalogue.h"
#include "../engine.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using kit::kwonly;
using nb::handle;
using nb::object;

using velkor::engine::call_with;
namespace engine = velkor::engine;

VELKOR_MODULE(base, m) {
    // The test classes, looked up among the module's globals at every call.
    m.attr("PFIExplainer") = kit::import_attr("velkor.vazuzovod.explain.pfi", "PFIExplainer");
    m.attr("HStatistics") = kit::import_attr("velkor.vazuzovod.explain.hstatistic", "HStatistics");
    m.attr("PDPExplainer") = kit::import_attr("velkor.vazuzovod.explain.pdp", "PDPExplainer");
    m.attr("ALEExplainer") = kit::import_attr("velkor.vazuzovod.explain.ale", "ALEExplainer");
    m.attr("LIMEExplainer") = kit::import_attr("velkor.vazuzovod.explain.lime", "LIMEExplainer");
    m.attr("SHAPExplainer") = kit::import_attr("velkor.vazuzovod.explain.shap", "SHAPExplainer");

    handle module = m;
    kit::ClassBuilder b(m, "Explainer", {},
                        R"doc(The explain engine of the test suite.

Each method constructs the test of its name on the dataset and the model, runs it with
the keywords it receives and returns the test's result.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the tests read.
model : ModelBase
    The model explained.
)doc");
    engine::engine_init(b);
    // One method per test method of the suite's catalogue, with the suite's
    // parameters as keywords.
    for (const auto& t : velkor::catalogue::explain_methods())
        engine::test_method(b, module, t.name, t.doc_class, engine::keyword_only(t.params));
    b.finish();
}
