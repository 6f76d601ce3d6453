// The interpret engine of the test suite: hands each interpretation to the
// interpreter of the model's kind.
#include <velkor/kit.h>

#include <cstring>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using kit::kwonly;
using nb::handle;
using nb::object;

namespace {

// The interpreter of the engine's model: mixture-of-experts models (known by
// their class name) get the mixture interpreter; every other model hands
// itself to its own interpreter through `interpret(dataset)`.
object interpreter_of(handle module, handle engine) {
    // Both attributes are read from the engine at each call rather than cached, so assigning a new
    // model or dataset to an existing engine takes effect with the next method that runs.
    object model = engine.attr("model");
    object dataset = engine.attr("dataset");
    // The name comes from the exact Python type, not from its base classes. A subclass of a
    // mixture model under another name therefore does not match below and goes through its own
    // `interpret` method.
    const char* kind = Py_TYPE(model.ptr())->tp_name;
    // Types defined in C may carry a dotted tp_name, while classes written in Python carry the
    // bare one. Keeping what follows the last dot treats both alike: "pkg.moe.VkMoERegressor" and
    // "VkMoERegressor" both give "VkMoERegressor". The pointer stays inside the type's own string,
    // which `model` keeps alive.
    if (const char* dot = std::strrchr(kind, '.')) kind = dot + 1;
    if (std::strcmp(kind, "VkMoERegressor") == 0 || std::strcmp(kind, "VkMoEClassifier") == 0)
        return module.attr("InterpretMoeFANOVA")(dataset, model);
    // Checked before the call so that the user gets a ValueError naming the model's type instead
    // of a bare AttributeError.
    if (!nb::hasattr(model, "interpret"))
        kit::raise(PyExc_ValueError, std::string("A model of type '") + kind +
                                         "' cannot be interpreted: it has no interpret method.");
    return model.attr("interpret")(dataset);
}

// `method` is the name looked up on the interpreter; `facade` is the name the user called on the
// engine and serves only the error text. For example, interpret_effects passes "run_effects" and
// "interpret_effects". The lookup is by string at run time, so a misspelt `method` still compiles
// and shows up as the "not available" error.
object run_on_interpreter(handle module, Call& c, const char* method, const char* facade) {
    object interpreter = interpreter_of(module, c.self());
    // Which interpretations a model supports is decided here, by what its interpreter offers. If
    // the interpreter lacks run_global_tree, interpret_global_tree ends in a ValueError that names
    // the interpreter's type.
    if (!nb::hasattr(interpreter, method))
        kit::raise(PyExc_ValueError, std::string(facade) + " is not available for this model: its interpreter " +
                                         Py_TYPE(interpreter.ptr())->tp_name + " has no " + method + ".");
    // The positional tuple is empty and the arguments travel by keyword, so each parameter
    // declared on the engine must have the same name in the interpreter's method; the order does
    // not matter.
    PyObject* r = PyObject_Call(interpreter.attr(method).ptr(), nb::tuple().ptr(), c.as_kwargs().ptr());
    // A null result means that a Python exception is already set. python_error picks it up, so an
    // error raised inside the interpreter reaches the caller with its own type and traceback.
    if (!r) throw nb::python_error();
    // PyObject_Call returns a new reference; steal takes it over, whereas borrow would add a
    // second one and leak the result.
    return nb::steal(r);
}

}  // namespace

VELKOR_MODULE(base, m) {
    // The interpreters whose methods the engine runs, looked up among the
    // module's globals at every call.
    m.attr("InterpretFANOVA") = kit::import_attr("velkor.vazuzovod.interpret.fanova.base", "InterpretFANOVA");
    // These attributes must be set before the methods are declared below, since each
    // method_doc_from call fetches one of them while the module loads.
    m.attr("InterpretLinModel") = kit::import_attr("velkor.vazuzovod.interpret.lin_model.base", "InterpretLinModel");
    m.attr("GlobalFeatureImportance") = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_fi", "GlobalFeatureImportance");
    m.attr("LocalFeatureImportance") = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_fi", "LocalFeatureImportance");
    m.attr("LocalLinearFeatureImportance") = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance");
    m.attr("InterpretReLUDNN") = kit::import_attr("velkor.vazuzovod.interpret.kalindra.base", "InterpretReLUDNN");
    m.attr("InterpretDecTree") = kit::import_attr("velkor.vazuzovod.interpret.dec_tree", "InterpretDecTree");
    // Besides serving as a documentation source, this attribute is read by interpreter_of whenever
    // the model is a mixture, so rebinding it on the module changes the interpreter that is built.
    m.attr("InterpretMoeFANOVA") = kit::import_attr("velkor.vazuzovod.interpret.moe", "InterpretMoeFANOVA");

    // The lambdas below copy this handle. It owns no reference, so the stored methods do not keep
    // their own module alive in a cycle, but the module has to outlive every call.
    handle module = m;
    kit::ClassBuilder b(m, "Interpreter", {},
                        R"doc(The interpret engine of the test suite.

Each method builds the interpreter of the model (`model.interpret(dataset)`, or the
mixture-of-experts interpreter for a mixture-of-experts model), runs the interpreter's
method of the same topic with the keywords it receives and returns its result.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the interpretations read.
model : ModelBase
    The model interpreted.
)doc");
    // Construction only stores its arguments. An unsuitable model is noticed at the first
    // interpretation, when interpreter_of runs.
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("model")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 nb::setattr(c.self(), "model", c["model"]);
                 // Python requires `__init__` to return None and raises a TypeError for anything
                 // else.
                 return nb::none();
             });
    // The class named last supplies the documentation only; the method that runs belongs to
    // whatever interpreter the model yields. The two getters keep the same name on engine and
    // interpreter, unlike the interpret_ methods.
    b.method_doc_from(
        "get_main_effects", {arg("self")},
        [module](Call& c) { return run_on_interpreter(module, c, "get_main_effects", "get_main_effects"); },
        module.attr("InterpretFANOVA").attr("get_main_effects"));
    b.method_doc_from(
        "get_interactions", {arg("self")},
        [module](Call& c) { return run_on_interpreter(module, c, "get_interactions", "get_interactions"); },
        module.attr("InterpretFANOVA").attr("get_interactions"));
    b.method_doc_from(
        "interpret_effects", {arg("self"),
          kwonly("features", nullptr).ann("Union[str, Tuple]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("grid_size", 200).ann("int")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_effects", "interpret_effects"); },
        module.attr("InterpretFANOVA").attr("run_effects"));
    b.method_doc_from(
        "interpret_ei", {arg("self"),
          kwonly("dataset", "test").ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_ei", "interpret_ei"); },
        module.attr("InterpretFANOVA").attr("run_ei"));
    b.method_doc_from(
        "interpret_pointwise_ei", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_pointwise_ei", "interpret_pointwise_ei"); },
        module.attr("InterpretFANOVA").attr("run_pointwise_ei"));
    b.method_doc_from(
        "interpret_coef", {arg("self"),
          kwonly("features", nullptr).ann("Union[str, Tuple[str]]")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_coef", "interpret_coef"); },
        module.attr("InterpretLinModel").attr("run_coef"));
    b.method_doc_from(
        "interpret_fi", {arg("self"),
          kwonly("dataset", "test").ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_fi", "interpret_fi"); },
        module.attr("GlobalFeatureImportance").attr("run_fi"));
    b.method_doc_from(
        "interpret_pointwise_fi", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int"),
          kwonly("centered", true).ann("bool")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_pointwise_fi", "interpret_pointwise_fi"); },
        module.attr("LocalFeatureImportance").attr("run_pointwise_fi"));
    b.method_doc_from(
        "interpret_pointwise_linear_fi", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int"),
          kwonly("centered", true).ann("bool")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_pointwise_linear_fi", "interpret_pointwise_linear_fi"); },
        module.attr("LocalLinearFeatureImportance").attr("run_pointwise_linear_fi"));
    b.method_doc_from(
        "interpret_llm_digest", {arg("self"),
          kwonly("dataset", "test").ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_llm_digest", "interpret_llm_digest"); },
        module.attr("InterpretReLUDNN").attr("run_llm_digest"));
    b.method_doc_from(
        "interpret_llm_pc", {arg("self"),
          kwonly("dataset", "test").ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_llm_pc", "interpret_llm_pc"); },
        module.attr("InterpretReLUDNN").attr("run_llm_pc"));
    b.method_doc_from(
        "interpret_llm_profile", {arg("self"),
          kwonly("feature", nullptr).ann("str"),
          kwonly("dataset", "test").ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_llm_profile", "interpret_llm_profile"); },
        module.attr("InterpretReLUDNN").attr("run_llm_profile"));
    b.method_doc_from(
        "interpret_llm_violin", {arg("self"),
          kwonly("feature", nullptr).ann("str"),
          kwonly("dataset", "test").ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_llm_violin", "interpret_llm_violin"); },
        module.attr("InterpretReLUDNN").attr("run_llm_violin"));
    b.method_doc_from(
        "interpret_global_tree", {arg("self")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_global_tree", "interpret_global_tree"); },
        module.attr("InterpretDecTree").attr("run_global_tree"));
    // The engine forwards sample_index unchecked. The decision-tree interpreter counts negative
    // values from the end: with 200 rows, -1 becomes row 199, while 200 or -201 raises an
    // IndexError.
    b.method_doc_from(
        "interpret_local_tree", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_local_tree", "interpret_local_tree"); },
        module.attr("InterpretDecTree").attr("run_local_tree"));
    b.method_doc_from(
        "interpret_local_moe_weights", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_index", 0).ann("int")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_local_moe_weights", "interpret_local_moe_weights"); },
        module.attr("InterpretMoeFANOVA").attr("run_local_moe_weights"));
    // Unlike in interpret_effects, `features` is declared without a default here, and grid_size
    // starts at 100 instead of 200; the two sets of defaults are independent.
    b.method_doc_from(
        "interpret_effects_moe_average", {arg("self"),
          kwonly("features").ann("Union[str, Tuple]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("grid_size", 100).ann("int"),
          kwonly("sample_size", 5000).ann("int"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_effects_moe_average", "interpret_effects_moe_average"); },
        module.attr("InterpretMoeFANOVA").attr("run_effects_moe_average"));
    // The interpreter's name for this one drops the "moe" part: run_cluster_analysis, not
    // run_moe_cluster_analysis.
    b.method_doc_from(
        "interpret_moe_cluster_analysis", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str")},
        [module](Call& c) { return run_on_interpreter(module, c, "run_cluster_analysis", "interpret_moe_cluster_analysis"); },
        module.attr("InterpretMoeFANOVA").attr("run_cluster_analysis"));
    b.finish();
}
