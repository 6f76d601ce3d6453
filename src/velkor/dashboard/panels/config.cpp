// The model catalogue of the dashboard: which built-in model types the
// panels offer, their classes and the settings of their parameters. The
// tables are filled as the model panels arrive; the panel base and the
// component builders read them only through the panels.
#include <velkor/kit.h>

namespace nb = nanobind;

VELKOR_MODULE(config, m) {
    m.doc() = "The dashboard's model catalogue.";
    // model-type key -> display name
    m.attr("MODEL_NAME_GENERAL") = nb::dict();
    // model-type key -> {"regression": class key, "classification": class key}
    m.attr("MODEL_NAME_DICT") = nb::dict();
    // class key -> model class (constructed without arguments)
    m.attr("MODEL_DICT") = nb::dict();
    // class key -> parameter name -> {"default", "type", "info", optional "label"}
    m.attr("MODEL_PARAM_DICT") = nb::dict();

    // The neural trees and the mixtures of experts.  "type" converts an
    // entered value (the list kind is a multiple choice); "info" holds the
    // bounds or the choices.  The two monotone entries end the mixtures'
    // tables; the panel fills their choices with the dataset's features and
    // reads them back as "monotone_constraints".
    nb::dict general = m.attr("MODEL_NAME_GENERAL"), names = m.attr("MODEL_NAME_DICT"), classes = m.attr("MODEL_DICT"),
             params = m.attr("MODEL_PARAM_DICT");
    nb::module_ builtin = nb::module_::import_("velkor.models.wrappers.builtin");
    nb::handle py_int = (PyObject*) &PyLong_Type, py_float = (PyObject*) &PyFloat_Type,
               py_str = (PyObject*) &PyUnicode_Type, py_list = (PyObject*) &PyList_Type;
    auto spec = [](nb::object dflt, nb::handle type, nb::object info) {
        nb::dict d;
        d["default"] = dflt;
        d["type"] = type;
        d["info"] = info;
        return d;
    };
    auto bounds = [](double lo, double hi) { return nb::make_tuple(lo, hi); };
    general["nn_tree"] = "NeuralTree";
    names["nn_tree"] = nb::make_tuple("VkNnTreeRegressor", "VkNnTreeClassifier");
    general["moe"] = "MoE";
    names["moe"] = nb::make_tuple("VkMoERegressor", "VkMoEClassifier");
    for (const char* cls : {"VkNnTreeRegressor", "VkNnTreeClassifier"}) {
        classes[cls] = builtin.attr(cls);
        nb::dict t;
        t["n_estimators"] = spec(nb::int_(20), py_int, bounds(1, 500));
        t["nn_temperature"] = spec(nb::float_(0.1), py_float, bounds(1e-4, 100));
        t["max_epochs"] = spec(nb::int_(100), py_int, bounds(1, 10000));
        t["learning_rate"] = spec(nb::float_(0.01), py_float, bounds(1e-5, 1));
        t["batch_size"] = spec(nb::int_(500), py_int, bounds(1, 100000));
        t["random_state"] = spec(nb::int_(0), py_int, bounds(0, 1e9));
        params[cls] = t;
    }
    for (const char* cls : {"VkMoERegressor", "VkMoEClassifier"}) {
        classes[cls] = builtin.attr(cls);
        nb::dict t;
        t["n_clusters"] = spec(nb::int_(3), py_int, bounds(1, 20));
        t["expert_type"] = spec(nb::str("boosting"), py_str, nb::make_tuple("boosting", "linear"));
        t["n_estimators"] = spec(nb::int_(100), py_int, bounds(1, 2000));
        t["learning_rate"] = spec(nb::float_(0.1), py_float, bounds(1e-4, 1));
        t["random_state"] = spec(nb::int_(0), py_int, bounds(0, 1e9));
        t["mono_increasing_list"] = spec(nb::list(), py_list, nb::list());
        t["mono_decreasing_list"] = spec(nb::list(), py_list, nb::list());
        params[cls] = t;
    }
}
