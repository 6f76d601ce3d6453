// Built-in decision trees: the scikit-learn adapter with a decision tree built
// from the model's own constructor arguments.  `get_params` lists the tree's
// parameters; `interpret` hands the model to the decision-tree interpreter.
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The interpreter module is imported when a model is first interpreted.
const char* const kInterpreterModule = "velkor.vazuzovod.interpret.dec_tree";

// Names that make up one wrapper class: the class to create, and the module attributes that hold
// its adapter base and its scikit-learn tree. The fields are filled by position and share one
// type, so swapped names would still compile and fail or misbehave only at run time.
struct Twin {
    const char* cls;
    const char* adapter;
    const char* tree;
};

// Creates one wrapper class on the module. The adapter and the tree class must already be module
// attributes, since they are looked up here by name.
void define_tree(nb::module_& m, const Twin& t) {
    std::string doc = std::string("A lightweight wrapper of :class:`sklearn.tree.") + t.tree + "`.\n\n" +
                      "Parameters\n----------\n"
                      "name : str, default=None\n    Identifier for the model instance.\n"
                      "*args\n    Variable length argument list passed to the underlying " + t.tree + " model.\n"
                      "**kwargs\n    Arbitrary keyword arguments passed to the underlying " + t.tree + " model.";
    object adapter = m.attr(t.adapter);
    object tree_cls = m.attr(t.tree);
    kit::ClassBuilder b(m, t.cls, {adapter}, doc.c_str());
    // The first positional argument is taken as the name, and unmatched keywords travel on to the
    // tree. For example, a call with name="a" and max_depth=3 builds the tree with max_depth=3
    // alone.
    b.method("__init__", {arg("self"), arg("name", nullptr).ann("str"), kit::varargs("args"), kit::varkw("kwargs")},
             [adapter, tree_cls](Call& c) -> object {
                 kit::check_str(c["name"], "name", true);
                 object tree = nb::steal(PyObject_Call(tree_cls.ptr(), c["args"].ptr(), c["kwargs"].ptr()));
                 // PyObject_Call returns null when the tree rejects its arguments. Throwing here
                 // passes the pending Python exception on to the caller before the adapter is
                 // initialised.
                 if (!tree.is_valid()) throw nb::python_error();
                 adapter.attr("__init__")(c.self(), nb::arg("name") = c["name"], nb::arg("estimator") = tree);
                 return nb::none();
             });
    // The name is not among the returned keys, so a copy rebuilt from this dictionary alone gets
    // name None, while its other entries reach the new tree as keyword arguments.
    b.method("get_params", {arg("self"), arg("deep", true)}, [](Call& c) -> object {
        return nb::getattr(c.self(), "estimator").attr("get_params")(nb::arg("deep") = c["deep"]);
    },
             "Get parameters for this estimator.\n\n"
             "Parameters\n----------\n"
             "deep : bool, default=True\n"
             "    If True, will return the parameters for this estimator and contained subobjects that are\n"
             "    estimators.\n\n"
             "Returns\n-------\nparams : dict\n    Parameter names mapped to their values (the tree's parameters).");
    b.method("interpret", {arg("self"), arg("dataset")}, [](Call& c) -> object {
        // A failing import of the interpreter therefore surfaces at this call and not when the
        // module loads.
        object interpreter = kit::import_attr(kInterpreterModule, "InterpretDecTree");
        return interpreter(nb::arg("dataset") = c["dataset"], nb::arg("model") = c.self());
    },
             "Interpret the decision tree with given dataset.\n\n"
             "Parameters\n----------\n"
             "dataset : WorkspaceDataset\n    The dataset the tree is interpreted on.\n\n"
             "Returns\n-------\nInterpretDecTree\n    An instance of InterpretDecTree");
    b.finish();
}

}  // namespace

VELKOR_MODULE(dec_tree, m) {
    // The five attributes set below must be in place before the define_tree calls, which fetch the
    // adapter and tree classes from the module.
    object tree = kit::import("sklearn.tree");
    m.attr("DecisionTreeRegressor") = tree.attr("DecisionTreeRegressor");
    m.attr("DecisionTreeClassifier") = tree.attr("DecisionTreeClassifier");
    object adapters = kit::import("velkor.models.wrappers.sklearn");
    m.attr("VkSKLearnRegressor") = adapters.attr("VkSKLearnRegressor");
    m.attr("VkSKLearnClassifier") = adapters.attr("VkSKLearnClassifier");

    define_tree(m, {"VkDecTreeRegressor", "VkSKLearnRegressor", "DecisionTreeRegressor"});
    define_tree(m, {"VkDecTreeClassifier", "VkSKLearnClassifier", "DecisionTreeClassifier"});
}
