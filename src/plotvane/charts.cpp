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
// one concern each:
//   common.h           what the parts share (handles, option-dict helpers)
//   plain.cpp          the JSON-safe copy of options (plain, to_plain)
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
Refs R;
}  // namespace plotvane::charts

VELKOR_MODULE(charts, m) {
    using namespace plotvane::charts;
    m.doc() = "Chart objects and builders; `render()` gives the ECharts option dict.";
    R.np = kit::keep(kit::import("numpy"));
    R.pd = kit::keep(kit::import("pandas"));
    R.ndarray = kit::keep(R.np.attr("ndarray"));
    R.np_generic = kit::keep(R.np.attr("generic"));
    R.mapping = kit::keep(kit::import_attr("collections.abc", "Mapping"));
    R.datetime_cls = kit::keep(kit::import_attr("datetime", "datetime"));
    R.date_cls = kit::keep(kit::import_attr("datetime", "date"));
    R.config = kit::keep(kit::import("plotvane.plot.config"));
    R.local_server = kit::keep(kit::import("plotvane.render.local_server.utils"));

    add_chart_classes(m);
    add_to_plain(m);
    add_layouts(m);
    add_bar_builders(m);
    add_line_builders(m);
    add_heatmap_builder(m);
    add_distribution_builders(m);
    add_scatter_builders(m);
}
