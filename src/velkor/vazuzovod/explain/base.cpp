// The explain engine of the test suite: runs the explanation tests on one model.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using kit::kwonly;
using nb::handle;
using nb::object;

namespace {

// Calls `method` with the keywords as its only arguments.
object call_with(handle method, const nb::dict& kwargs) {
    PyObject* r = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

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
    b.method_doc_from(
        "explain_pfi", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("PFIExplainer")(c.self().attr("dataset"), c.self().attr("model"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("PFIExplainer").attr("run"));
    b.method_doc_from(
        "explain_hstatistic", {arg("self"),
          kwonly("features", nullptr).ann("Union[Tuple, List]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("percentiles", nb::make_tuple(0, 1)).ann("tuple"),
          kwonly("grid_resolution", 10).ann("int"),
          kwonly("response_method", "auto").ann("str"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("HStatistics")(c.self().attr("dataset"), c.self().attr("model"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("HStatistics").attr("run"));
    b.method_doc_from(
        "explain_pdp", {arg("self"),
          kwonly("features", nullptr).ann("Union[str, Tuple[str]]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("percentiles", nb::make_tuple(0, 1)).ann("tuple"),
          kwonly("grid_resolution", 20).ann("int"),
          kwonly("response_method", "auto").ann("str"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("PDPExplainer")(c.self().attr("dataset"), c.self().attr("model"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("PDPExplainer").attr("run"));
    b.method_doc_from(
        "explain_ale", {arg("self"),
          kwonly("features", nullptr).ann("Union[str, Tuple[str]]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("grid_resolution", 20).ann("int"),
          kwonly("response_method", "auto").ann("str"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("ALEExplainer")(c.self().attr("dataset"), c.self().attr("model"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("ALEExplainer").attr("run"));
    b.method_doc_from(
        "explain_lime", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int"),
          kwonly("centered", true).ann("bool"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("LIMEExplainer")(c.self().attr("dataset"), c.self().attr("model"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("LIMEExplainer").attr("run"));
    b.method_doc_from(
        "explain_shap", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int"),
          kwonly("baseline_dataset", "train").ann("str"),
          kwonly("baseline_sample_index", nullptr).ann("int"),
          kwonly("baseline_sample_size", 500).ann("int"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("SHAPExplainer")(c.self().attr("dataset"), c.self().attr("model"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("SHAPExplainer").attr("run"));
    b.finish();
}
