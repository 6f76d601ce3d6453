// The explain engine of the test suite: runs the explanation tests on one model.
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
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("model")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 nb::setattr(c.self(), "model", c["model"]);
                 return nb::none();
             });
    engine::test_method(b, module, "explain_pfi", "PFIExplainer",
        {kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "explain_hstatistic", "HStatistics",
        {kwonly("features", nullptr).ann("Union[Tuple, List]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("percentiles", nb::make_tuple(0, 1)).ann("tuple"),
          kwonly("grid_resolution", 10).ann("int"),
          kwonly("response_method", "auto").ann("str"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "explain_pdp", "PDPExplainer",
        {kwonly("features", nullptr).ann("Union[str, Tuple[str]]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("percentiles", nb::make_tuple(0, 1)).ann("tuple"),
          kwonly("grid_resolution", 20).ann("int"),
          kwonly("response_method", "auto").ann("str"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "explain_ale", "ALEExplainer",
        {kwonly("features", nullptr).ann("Union[str, Tuple[str]]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("grid_resolution", 20).ann("int"),
          kwonly("response_method", "auto").ann("str"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "explain_lime", "LIMEExplainer",
        {kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int"),
          kwonly("centered", true).ann("bool"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "explain_shap", "SHAPExplainer",
        {kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int"),
          kwonly("baseline_dataset", "train").ann("str"),
          kwonly("baseline_sample_index", nullptr).ann("int"),
          kwonly("baseline_sample_size", 500).ann("int"),
          kwonly("random_state", 0).ann("int")});
    b.finish();
}
