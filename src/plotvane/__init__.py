"""plotvane: chart objects that render to ECharts 5 options, and their drawing in the notebook."""

from plotvane import plot, render
from plotvane.charts import (
    Chart,
    Figure,
    OptionDict,
    SubPlots,
    barplot,
    barstemplot,
    boxplot,
    heatmap,
    histplot,
    kdeplot,
    lineplot,
    scatter3Dplot,
    scatterplot,
    to_plain,
)
from plotvane.render.local_server.utils import add_share_data, get_resource
from plotvane.render.utils import plotvane_plot

__all__ = [
    "Chart",
    "Figure",
    "OptionDict",
    "SubPlots",
    "add_share_data",
    "barplot",
    "barstemplot",
    "boxplot",
    "get_resource",
    "heatmap",
    "histplot",
    "kdeplot",
    "lineplot",
    "plot",
    "plotvane_plot",
    "render",
    "scatter3Dplot",
    "scatterplot",
    "to_plain",
]
