// The two one-sample tests (feature and effect contributions) and their
// bar-stem chart.
#pragma once

#include "view_common.h"

namespace velkor::views {

// Bars of the scores by ascending magnitude, each with its shown value; the
// title sets the prediction beside the actual response.
inline object barstem_chart(handle names, handle values, handle scores, handle target, handle prediction) {
    object numpy = np();
    object order = numpy.attr("argsort")(numpy.attr("abs")(scores));
    object chart = plotvane().attr("barstemplot")(nb::arg("x") = numpy.attr("array")(names)[order],
                                                  nb::arg("y") = scores[order], nb::arg("value") = values[order]);
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    chart.attr("set_title")(title_of(prediction, target));
    return chart.attr("render")();
}

inline void check_sample_args(Call& c) {
    kit::check_str(c["dataset"], "dataset");
    kit::check_int(c["sample_index"], "sample_index");
}

}  // namespace velkor::views
