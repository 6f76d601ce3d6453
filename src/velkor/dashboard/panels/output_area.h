// Helpers of the exploration panels: drawing inside an output area, and the
// size of a random sample of shown rows.
#pragma once

#include <velkor/kit.h>

#include <cmath>

namespace velkor::panel {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// Run `body` with the output widget `out` as the current output, as
// `with out:` does: an error raised inside goes to the area's exit, which
// shows it in the area and keeps it there in a notebook kernel (the call
// returns false then) and lets it through elsewhere.
template <class Body>
bool in_output(handle out, Body&& body) {
    out.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        object value = nb::borrow(e.value());
        object kept = out.attr("__exit__")(nb::borrow(e.type()), value, value.attr("__traceback__"));
        if (nb::cast<bool>(kit::builtin("bool")(kept))) return false;
        throw;
    }
    out.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return true;
}

// Rows drawn for a sampling proportion of `rows` shown rows: at least one.
inline object sample_size(size_t rows, handle proportion) {
    double p = nb::cast<double>(kit::builtin("float")(proportion));
    double n = std::floor((double) rows * p);
    if (!(n >= 1)) n = 1;
    return nb::int_((long long) n);
}

// With no data loaded there is nothing to draw: the areas are emptied and the
// first shows the panel's "no dataset" notice. True when that is the case.
inline bool without_data(handle panel, std::initializer_list<handle> areas) {
    if (!panel.attr("ds").attr("data").is_none()) return false;
    bool first = true;
    for (handle out : areas) {
        // The area's outputs are written directly: its own append would start an
        // interactive shell when no kernel runs.
        nb::list outputs;
        if (first)
            for (handle notice : panel.attr("get_loading_error")()) {
                nb::dict shown;
                shown["output_type"] = "display_data";
                shown["data"] = notice.attr("_repr_mimebundle_")();
                shown["metadata"] = nb::dict();
                outputs.append(shown);
            }
        nb::setattr(out, "outputs", nb::tuple(outputs));
        first = false;
    }
    return true;
}

// The sampling arguments of a panel's "sample_method" and "sample_size"
// specs: ("random", size of `rows`) with a method, ("random", None) without.
inline std::pair<object, object> sampling(handle specs, size_t rows) {
    object method = specs["sample_method"]["output"];
    if (method.is_none()) return {nb::str("random"), nb::none()};
    return {method.attr("lower")(), sample_size(rows, specs["sample_size"]["output"])};
}

}  // namespace velkor::panel
