// The diagnose engine of the test suite: runs the diagnosis tests on one model.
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

// Builds the Diagnoser class, whose methods come from the suite's catalogue and not from
// handwritten definitions. The module first publishes the test classes as its own attributes; the
// loop then adds one method per catalogue entry, handing over the module and the entry's class
// name so that the two can be matched. Most of the work per method is left to the engine helpers,
// and two entries get a small function that reshapes their keywords first.
VELKOR_MODULE(base, m) {
    // The test classes, looked up among the module's globals at every call.
    m.attr("AccuracyTable") = kit::import_attr("velkor.vazuzovod.diagnose.accuracy", "AccuracyTable");
    m.attr("ResidualAnalysis") = kit::import_attr("velkor.vazuzovod.diagnose.residual", "ResidualAnalysis");
    m.attr("ResidInterpret") = kit::import_attr("velkor.vazuzovod.diagnose.resid_interpret", "ResidInterpret");
    m.attr("ResidClusterTest") = kit::import_attr("velkor.vazuzovod.diagnose.resid_cluster", "ResidClusterTest");
    m.attr("SlicingAccuracy") = kit::import_attr("velkor.vazuzovod.diagnose.slicing_accuracy", "SlicingAccuracy");
    m.attr("SliceOverfit") = kit::import_attr("velkor.vazuzovod.diagnose.slice_overfit", "SliceOverfit");
    m.attr("SliceReliability") = kit::import_attr("velkor.vazuzovod.diagnose.slice_reliability", "SliceReliability");
    m.attr("SliceRobustness") = kit::import_attr("velkor.vazuzovod.diagnose.slice_robustness", "SliceRobustness");
    m.attr("SliceFairness") = kit::import_attr("velkor.vazuzovod.diagnose.slice_fairness", "SliceFairness");
    m.attr("RobustnessTest") = kit::import_attr("velkor.vazuzovod.diagnose.robustness", "RobustnessTest");
    m.attr("ReliabilityTest") = kit::import_attr("velkor.vazuzovod.diagnose.reliability", "ReliabilityTest");
    m.attr("ResilienceTest") = kit::import_attr("velkor.vazuzovod.diagnose.resilience", "ResilienceTest");
    m.attr("FairnessTest") = kit::import_attr("velkor.vazuzovod.diagnose.fairness", "FairnessTest");
    m.attr("MitigateUnFairThresholds") = kit::import_attr("velkor.vazuzovod.diagnose.mitigate_unfair_thresholds", "MitigateUnFairThresholds");
    m.attr("MitigateUnFairBins") = kit::import_attr("velkor.vazuzovod.diagnose.mitigate_unfair_bins", "MitigateUnFairBins");

    // The methods are handed the module itself and a class name, so a new catalogue entry also
    // needs its class among the attributes set above, under the same name.
    handle module = m;
    kit::ClassBuilder b(m, "Diagnoser", {},
                        R"doc(The diagnose engine of the test suite.

Each method constructs the test of its name on the dataset and the model, runs it with
the keywords it receives and returns the test's result.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the tests read.
model : ModelBase
    The model diagnosed.
)doc");
    engine::engine_init(b);
    // One method per diagnose method of the suite's catalogue, with the suite's
    // parameters as keywords; two of them hand their keywords on differently.
    for (const auto& t : velkor::catalogue::diagnose_methods()) {
        std::string name = t.name;
        // The parameters are moved into one of the three branches below, so they must not be read
        // after that call.
        kit::Params params = engine::keyword_only(t.params);
        if (name == "diagnose_resid_interpret") {
            engine::test_method_with(b, module, t.name, t.doc_class, std::move(params), [](Call& c) {
                // The extra keywords arrive gathered in one dict; the test takes
                // them as keywords of their own.
                nb::dict kwargs;
                // The named arguments go in first, because the check on the extra keywords looks
                // for clashes with what is already in this dict.
                kwargs["dataset"] = c["dataset"];
                kwargs["n_estimators"] = c["n_estimators"];
                kwargs["max_depth"] = c["max_depth"];
                // None means that there are no extra keywords, and the three named ones are passed
                // alone.
                if (!c["xgb_kwargs"].is_none()) {
                    for (handle item : c["xgb_kwargs"].attr("items")()) {
                        object k = item[0], v = item[1];
                        // Without this check an extra keyword would silently overwrite a named
                        // one. For example xgb_kwargs={"max_depth": 3} raises the TypeError Python
                        // gives for a repeated keyword, while a key other than the three names
                        // above is passed on.
                        if (PyDict_Contains(kwargs.ptr(), k.ptr()) == 1)
                            kit::raise(PyExc_TypeError, "diagnose_resid_interpret() got multiple values for argument '" +
                                                            kit::str_of(k) + "'");
                        kwargs[k] = v;
                    }
                }
                return kwargs;
            });
        } else if (name == "diagnose_mitigate_unfair_thresholds") {
            engine::test_method_with(b, module, t.name, t.doc_class, std::move(params), [](Call& c) {
                // No cut-offs given: the test's own grid applies.
                nb::dict kwargs = c.as_kwargs();
                // The key is removed and not passed as None, so that the callee sees an omitted
                // argument and uses its own default.
                if (c["proba_cutoff"].is_none()) PyDict_DelItemString(kwargs.ptr(), "proba_cutoff");
                return kwargs;
            });
        } else {
            engine::test_method(b, module, t.name, t.doc_class, std::move(params));
        }
    }
    b.finish();
}
