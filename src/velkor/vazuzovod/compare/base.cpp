// The compare engine of the test suite: runs the comparison tests on a list of models.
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

// Importing this module imports every comparison module named below, and those in turn import
// their single-model tests, so one that fails to import stops this module too. The globals only
// make the classes available: the methods of Comparer come from the catalogue loop at the end, so
// a new comparison needs both an entry there and its class here.
VELKOR_MODULE(base, m) {
    // The test classes, looked up among the module's globals at every call.
    m.attr("CompareAccuracyTable") = kit::import_attr("velkor.vazuzovod.compare.accuracy", "CompareAccuracyTable");
    m.attr("CompareSlicingAccuracy") = kit::import_attr("velkor.vazuzovod.compare.slicing_accuracy", "CompareSlicingAccuracy");
    m.attr("CompareSliceOverfit") = kit::import_attr("velkor.vazuzovod.compare.slice_overfit", "CompareSliceOverfit");
    m.attr("CompareSliceReliability") = kit::import_attr("velkor.vazuzovod.compare.slice_reliability", "CompareSliceReliability");
    m.attr("CompareSliceRobustness") = kit::import_attr("velkor.vazuzovod.compare.slice_robustness", "CompareSliceRobustness");
    m.attr("CompareSliceFairness") = kit::import_attr("velkor.vazuzovod.compare.slice_fairness", "CompareSliceFairness");
    m.attr("CompareRobustness") = kit::import_attr("velkor.vazuzovod.compare.robustness", "CompareRobustness");
    m.attr("CompareReliability") = kit::import_attr("velkor.vazuzovod.compare.reliability", "CompareReliability");
    m.attr("CompareResilience") = kit::import_attr("velkor.vazuzovod.compare.resilience", "CompareResilience");
    m.attr("CompareResidCluster") = kit::import_attr("velkor.vazuzovod.compare.resid_cluster", "CompareResidCluster");
    m.attr("CompareFairness") = kit::import_attr("velkor.vazuzovod.compare.fairness", "CompareFairness");

    // A plain handle owns no reference; it is what each `test_method` receives to reach the
    // globals set above.
    handle module = m;
    kit::ClassBuilder b(m, "Comparer", {},
                        R"doc(The compare engine of the test suite.

Each method constructs the test of its name on the dataset and the list of models, runs it with
the keywords it receives and returns the test's result.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the tests read.
models : list of ModelBase
    The models compared, in the order of comparison.
)doc");
    // The same word "models" goes to `engine_init` here and to each `test_method` call below, so a
    // rename has to cover both, and the parameter in the text above.
    engine::engine_init(b, "models");
    // One method per test method of the suite's catalogue, with the suite's
    // parameters as keywords.
    for (const auto& t : velkor::catalogue::compare_methods())
        engine::test_method(b, module, t.name, t.doc_class, engine::keyword_only(t.params), "models");
    // Comes after the loop, once every catalogue method has been added to the builder.
    b.finish();
}
