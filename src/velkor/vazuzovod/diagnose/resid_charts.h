// The charts of the residual-cluster tests: one value per cluster (and
// model) as bars above the clusters' sizes, and the feature importance of the
// residual model.
#pragma once

#include <velkor/kit.h>

namespace velkor::resid_charts {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

// Bars of `values` per cluster (`ids`, texts), one series per distinct
// `labels` entry, above a bar chart of the sizes; all three lists flat and
// of equal length.
inline object cluster_chart(handle mc, handle ids, handle values, handle sizes, handle labels, handle axis_name,
                            handle title) {
    object main = mc.attr("barplot")(nb::arg("x") = ids, nb::arg("y") = values, nb::arg("label") = labels,
                                     nb::arg("orient") = "vertical");
    main.attr("set_xaxis")(nb::arg("show") = false);
    main.attr("set_tooltip")(nb::arg("precision") = 4);
    main.attr("set_yaxis")(nb::arg("axis_name") = axis_name);
    object size = mc.attr("barplot")(nb::arg("x") = ids, nb::arg("y") = sizes);
    size.attr("set_tooltip")(nb::arg("precision") = 4);
    size.attr("set_xaxis")(nb::arg("axis_name") = "Cluster ID");
    size.attr("set_yaxis")(nb::arg("axis_name") = "Size");
    nb::list charts, grid, positions, p1, p2, a1, b1, a2, b2;
    charts.append(main);
    charts.append(size);
    grid.append(10);
    grid.append(10);
    a1.append(1), a1.append(10), b1.append(0), b1.append(6.5);
    a2.append(1), a2.append(10), b2.append(7), b2.append(10);
    p1.append(a1), p1.append(b1);
    p2.append(a2), p2.append(b2);
    positions.append(p1);
    positions.append(p2);
    object sub = mc.attr("SubPlots")(charts, nb::arg("subplots_grid") = grid, nb::arg("subplots_position") = positions);
    sub.attr("set_title")(title);
    sub.attr("set_legend")();
    sub.attr("set_grid")(nb::arg("contain_label") = false, nb::arg("right") = "20%");
    return sub.attr("render")();
}

// Horizontal bars of the importances, the smallest first.
inline object importance_chart(handle mc, handle np, handle names, handle importance, handle title) {
    object values = np.attr("asarray")(importance, nb::arg("dtype") = "float64");
    object order = np.attr("argsort")(values, nb::arg("kind") = "stable");
    object labels = np.attr("asarray")(names)[order];
    object chart = mc.attr("barplot")(nb::arg("x") = labels, nb::arg("y") = values[order], nb::arg("orient") = "horizontal");
    chart.attr("set_title")(title);
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return chart.attr("render")();
}

}  // namespace velkor::resid_charts
