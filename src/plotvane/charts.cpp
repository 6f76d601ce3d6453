// Chart objects of plotvane and the builders that make them.
//
// A chart keeps its ECharts settings as attributes (`series`, `xAxis`,
// `yAxis`, `grid`, `title`, `tooltip`, `legend`, `visualMap`, ...), each an
// OptionDict: a dict whose entries are also attributes, so callers may write
// `chart.xAxis[0].axisLine = {"show": False}` or `chart.series[0]["data"]`.
// `render()` turns them into a plain, JSON-safe ECharts 5 option dict (NaN
// and infinities become None) with a few entries of the package's own
// ("chart_id", "figsize", "auto_size", "style", "event") that ECharts ignores.
//
// Statistics (histograms, densities, box statistics, trend curves, sampling,
// the 3-D view) are computed by the C++ core on whole columns.
//
// The module is built from the files of the folder charts/ beside this one,
// one concern each; this file adds the classes and lists the functions, with
// their parameters and docs.
//   common.h           what the parts share (handles, option-dict helpers)
//   plain.cpp          the JSON-safe copy of options (plain, plain_taken)
//   columns.cpp        reading columns, sizing axis labels
//   chart.cpp          OptionDict, Chart, Figure: construction and methods
//   render.cpp         a chart's rendered options
//   layouts.cpp        SubPlots, the final render, the one-step layout
//   bars.cpp           barplot, barstemplot
//   lines.cpp          lineplot and the points of a line
//   distributions.cpp  histplot, kdeplot, boxplot
//   scatter.cpp        scatterplot, scatter3Dplot and the 3-D view
//   heatmap.cpp        heatmap and the colour scale
#include "charts/common.h"

namespace plotvane::charts {
Handles handles;
}  // namespace plotvane::charts

VELKOR_MODULE(charts, m) {
    using namespace plotvane::charts;
    m.doc() = "Chart objects and builders; `render()` gives the ECharts option dict.";
    handles.np = kit::keep(kit::import("numpy"));
    handles.pd = kit::keep(kit::import("pandas"));
    handles.ndarray = kit::keep(handles.np.attr("ndarray"));
    handles.np_generic = kit::keep(handles.np.attr("generic"));
    handles.mapping = kit::keep(kit::import_attr("collections.abc", "Mapping"));
    handles.datetime_cls = kit::keep(kit::import_attr("datetime", "datetime"));
    handles.date_cls = kit::keep(kit::import_attr("datetime", "date"));
    handles.config = kit::keep(kit::import("plotvane.plot.config"));
    handles.local_server = kit::keep(kit::import("plotvane.render.local_server.utils"));

    add_option_dict(m);
    kit::def(m, "to_plain", {arg("value")}, [](Call& c) -> object { return plain(c["value"], true); },
             "A JSON-safe copy: dicts, lists, str, int, float, bool and None only; NaN and infinities become None, "
             "NumPy arrays and scalars become lists and Python numbers, entries of OptionDicts whose names begin "
             "with an underscore are left out.");
    add_chart_classes(m);
    add_subplots(m);
    kit::def(m, "_render_final", {arg("chart")}, render_final,
             "The options of a chart that the caller drops after this call: what `render()` gives, but the series "
             "move into the options instead of being copied, and the chart (and the charts of a layout) are left "
             "without series.");

    // -- Builders -----------------------------------------------------------
    kit::def(m, "barplot",
             {arg("x", nullptr), arg("y", nullptr), arg("label", nullptr), arg("orient", "vertical"),
              arg("multiple", "dodge"), arg("bar_width", nullptr), arg("color", nullptr), arg("show_label", false)},
             build_barplot,
             "Bars of y per category x (one bar per entry, in order). With `label` (one per entry) one series per "
             "label, side by side ('dodge') or stacked ('stack'). `orient` 'vertical' or 'horizontal'.");
    kit::def(m, "lineplot",
             {arg("x", nullptr), arg("y", nullptr), arg("label", nullptr), arg("symbol", nullptr), arg("color", nullptr),
              arg("smooth", false), arg("fill_area", false), arg("names", nullptr)},
             build_lineplot,
             "Lines through the points (x, y) in the order given; one line per `label` (per point), or one named "
             "line for a single label text. `names` (one text per point) heads the tooltip of each point, for "
             "positions that stand for something else (a step line over segments): each point is then [x, y, name], "
             "its series encoding the third column as the item name.");
    kit::def(m, "heatmap",
             {arg("data", nullptr), arg("row_names", nullptr), arg("col_names", nullptr), arg("extent", nullptr),
              arg("color", nullptr), arg("names", nullptr)},
             build_heatmap,
             "Heat map of a 2-D array: row i along the x axis, column j along the y axis. Labels from `row_names` "
             "and `col_names`, or evenly spaced numbers over `extent` [x_low, x_high, y_low, y_high]. `names` "
             "(one text per cell, the shape of data) heads each cell's tooltip.");
    kit::def(m, "histplot",
             {arg("x", nullptr), arg("bins", nullptr), arg("label", nullptr), arg("show_label", nullptr),
              arg("density", false), arg("color", nullptr)},
             build_histplot,
             "Histogram of the finite values of x: `bins` a count, a sequence of edges, or None for NumPy's 'auto' "
             "rule; stacked per `label`; counts on the bars with `show_label`.");
    kit::def(m, "_scores_over_sizes",
             {arg("x"), arg("y"), arg("names"), arg("ticks"), arg("counts"), arg("feature_name"), arg("title"),
              arg("threshold", nullptr), arg("metric", nullptr)},
             build_scores_over_sizes,
             "The options of a step line of scores through the points (x, y), each named by its text in `names`, "
             "over x in [0, 1], with a dashed red line at `threshold` and the y axis named `metric`, above the "
             "bars of `counts` over the categories `ticks` (x axis named `feature_name`, y axis \"Counts\"), "
             "titled `title`: what the layout of a lineplot and a barplot so set renders.");
    kit::def(m, "_histplot_of_counts", {arg("edges"), arg("counts")}, build_histplot_of_counts,
             "The chart histplot(x, bins) draws, from the counts of x in the bins between `edges` (taken by the "
             "caller, as histplot takes them).");
    kit::def(m, "kdeplot",
             {arg("x", nullptr), arg("label", nullptr), arg("common_norm", true), arg("fill_area", false),
              arg("bw_adjust", 1.0), arg("grid_size", 200), arg("color", nullptr)},
             build_kdeplot,
             "Gaussian kernel density of x (Scott's bandwidth times `bw_adjust`), one curve per `label`; with "
             "`common_norm` the curves of the groups add up to one.");
    kit::def(m, "boxplot",
             {arg("x", nullptr), arg("y", nullptr), arg("orient", "vertical"), arg("outliers", true), arg("whis", 1.5)},
             build_boxplot,
             "Box of the values y per category x (categories in ascending order), whiskers at `whis` inter-quartile "
             "ranges; the points beyond them drawn with `outliers`. 'horizontal' puts the categories on the y axis.");
    kit::def(m, "scatterplot",
             {arg("x", nullptr), arg("y", nullptr), arg("label", nullptr), arg("samples_color", nullptr),
              arg("smoother_order", nullptr), arg("allow_large", true), arg("symbol_size", nullptr),
              arg("max_points", nullptr)},
             build_scatterplot,
             "Points (x, y), grouped by `label` or coloured by the numbers `samples_color`; a polynomial trend of "
             "order `smoother_order` per group. With `allow_large` every point is drawn (ECharts' large mode); "
             "without it at most `max_points` (default 10000) rows, a fixed-seed sample.");
    kit::def(m, "scatter3Dplot",
             {arg("x", nullptr), arg("y", nullptr), arg("z", nullptr), arg("label", nullptr),
              arg("samples_color", nullptr), arg("sampling", true), arg("symbol_size", nullptr),
              arg("max_points", nullptr)},
             build_scatter3d,
             "3-D points in a box, drawn as a fixed view (the grid's viewControl alpha and beta, degrees); grouped "
             "by `label` or coloured by `samples_color`. With `sampling` at most `max_points` (default 5000) rows.");
    kit::def(m, "barstemplot",
             {arg("x", nullptr), arg("y", nullptr), arg("value", nullptr), arg("stem_value", nullptr),
              arg("orient", "horizontal")},
             build_barstemplot,
             "Bars of y per name x with each bar's `value` written beside it and, with `stem_value`, a stem per "
             "bar on a second value axis; every stem is a line series of two points [value, bar position].");
}
