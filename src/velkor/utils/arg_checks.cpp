// Validation of the `features` argument of the segment and effect tests.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// A `features` argument is checked against a list of allowed names, and the outcome is either None
// or an exception; nothing is converted or returned. The validator settles None and a single
// string first, then walks a tuple element by element, sending every name through the same
// membership test. Wrong forms and unlisted names both go through refuse, which raises the
// exception class that module init keeps in this handle.
handle g_invalid_argument;

[[noreturn]] void refuse(const std::string& message) { kit::raise(g_invalid_argument, message); }

void is_valid_feature(handle name, handle feature_names) {
    int found = PySequence_Contains(feature_names.ptr(), name.ptr());
    // A comparison that raises gives -1. Without this test the -1 would count as found and leave
    // the Python error pending.
    if (found < 0) throw nb::python_error();
    if (!found) refuse("Feature '" + kit::str_of(name) + "' is not in the provided feature_names list.");
}

}  // namespace

VELKOR_MODULE(arg_checks, m) {
    g_invalid_argument = kit::keep(kit::import_attr("velkor.exceptions", "InvalidArgument"));
    object typing = kit::import("typing");
    object features_ann = typing.attr("Union")[nb::make_tuple(kit::builtin("str"), typing.attr("Tuple"))];

    kit::def(m, "validate_features", {arg("features").ann(features_ann), arg("feature_names").ann("list")},
             [](Call& c) -> object {
        handle features = c[0], names = c[1];
        // Checked before features is looked at, so a wrong feature_names fails even when features
        // is None.
        kit::check_list(names, "feature_names");
        if (features.is_none()) return nb::none();
        if (PyUnicode_Check(features.ptr())) {
            is_valid_feature(features, names);
            return nb::none();
        }
        if (!PyTuple_Check(features.ptr())) refuse("features must be a string, tuple, or None.");
        size_t extracted = 0;
        // Elements are judged in order and the count only afterwards: with "a" and "b" listed,
        // ("a", "b", "z") is refused for the unlisted "z", not for its length. Repeats are not
        // looked for, so ("a", "a") passes.
        for (handle elem : nb::borrow<nb::tuple>(features)) {
            if (PyUnicode_Check(elem.ptr())) {
                is_valid_feature(elem, names);
            } else if (PyTuple_Check(elem.ptr())) {
                // The size test comes first so that item 0 of an empty tuple is not read.
                if (PyTuple_GET_SIZE(elem.ptr()) != 1 || !PyUnicode_Check(PyTuple_GET_ITEM(elem.ptr(), 0)))
                    refuse("Invalid element " + kit::str_of(elem) +
                           " in features tuple. Elements must be strings or single-element string tuples.");
                is_valid_feature(PyTuple_GET_ITEM(elem.ptr(), 0), names);
            } else {
                refuse("Invalid type " + nb::cast<std::string>(nb::getattr(elem.type(), "__name__")) + " in features tuple.");
            }
            ++extracted;
        }
        // Every bad element has already raised, so the counter equals the tuple's length here; an
        // empty tuple is refused at this point.
        if (extracted < 1 || extracted > 2) refuse("features tuple must contain 1 or 2 elements.");
        return nb::none();
    },
             "Validates the 'features' argument to ensure all specified features are present in 'feature_names'.\n\n"
             "Parameters\n----------\n"
             "features : None, str or tuple\n"
             "    None, one feature name, or a tuple naming one feature or a pair of features; each\n"
             "    element is a name or a tuple holding exactly one name.\n"
             "feature_names : list\n"
             "    The names that may be used.\n\n"
             "Raises\n------\n"
             "InvalidArgument\n    When a name is not listed or `features` has an invalid form.\n"
             "TypeError\n    When `feature_names` is not a list.\n");
}
