// Pieces that the suite's test classes share: the constructor on a dataset
// and a model (a list of models for comparisons), the text of a wrong count
// of positional arguments, and the abstract primitives of the pointwise
// explainers.
#pragma once

#include <velkor/kit.h>

namespace velkor::test_class {

namespace nb = nanobind;
using kit::arg;
using kit::Call;
using kit::Params;
using nb::handle;
using nb::object;

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
inline std::string positional_count_message(const char* func, const char* how, size_t expected, size_t given) {
    return std::string(func).substr(0, 200) + "() takes " + std::string(how).substr(0, 8) + " " +
           std::to_string(expected) + " positional argument" + (expected == 1 ? "" : "s") + " (" +
           std::to_string(given) + " given)";
}

// The dataset and the model of a constructor `__init__(self, *args,
// **kwargs)` (`c[1]`, `c[2]`): exactly two arguments after the instance, by
// position or keyword.  A wrong count raises "__init__() takes exactly 3
// positional arguments (N given)", N counting the instance.
struct DatasetModel {
    object dataset, model;
};

inline DatasetModel dataset_and_model(Call& c) {
    nb::tuple args = nb::borrow<nb::tuple>(c[1]);
    nb::dict kwargs = nb::borrow<nb::dict>(c[2]);
    const size_t given = 1 + nb::len(args);
    if (given > 3) kit::raise(PyExc_TypeError, positional_count_message("__init__", "exactly", 3, given));
    object values[2];
    for (size_t i = 0; i < nb::len(args); ++i) values[i] = args[i];
    for (auto [key, value] : kwargs) {
        std::string name = nb::cast<std::string>(key);
        int at = name == "dataset" ? 0 : name == "model" ? 1 : -1;
        if (at < 0) kit::raise(PyExc_TypeError, "__init__() got an unexpected keyword argument '" + name + "'");
        if (values[at].is_valid())
            kit::raise(PyExc_TypeError, "__init__() got multiple values for argument '" + name + "'");
        values[at] = nb::borrow(value);
    }
    if (!values[0].is_valid() || !values[1].is_valid())
        kit::raise(PyExc_TypeError, positional_count_message("__init__", "exactly", 3, given));
    return {values[0], values[1]};
}

// `__init__(self, dataset, model)` (see dataset_and_model): hands both by
// position to the base class's constructor, then sets `key` (and `name`
// when given).
inline void test_init(kit::ClassBuilder& b, const char* key, const char* display_name = nullptr) {
    std::string k = key;
    std::string n = display_name ? display_name : "";
    bool has_name = display_name != nullptr;
    object init = kit::function(
        b.fdef("__init__", {arg("self"), kit::varargs("args"), kit::varkw("kwargs")}, nullptr),
        [cls = b.cls(), k, n, has_name](Call& c) -> object {
            DatasetModel given = dataset_and_model(c);
            kit::super(cls, c.self()).attr("__init__")(given.dataset, given.model);
            nb::setattr(c.self(), "key", nb::str(k.c_str()));
            if (has_name) nb::setattr(c.self(), "name", nb::str(n.c_str()));
            return nb::none();
        });
    // Introspection shows the two named parameters the constructor binds.
    nb::setattr(init, "__signature__", kit::detail::signature_of({arg("self"), arg("dataset"), arg("model")}));
    b.attr("__init__", init);
}

// A primitive that a host interpreter supplies: marked abstract (the mark
// documents the obligation; nothing enforces it) with an empty body.
inline void abstract_primitive(kit::ClassBuilder& b, const char* method, Params params, const char* doc) {
    params.insert(params.begin(), arg("self"));
    object f = kit::function(b.fdef(method, std::move(params), doc), [](Call&) -> object { return nb::none(); });
    b.attr(method, kit::import_attr("abc", "abstractmethod")(f));
}

}  // namespace velkor::test_class
