"""Charts built the way the package's callers build them: one entry per call site pattern.

Each builder returns the chart object (before `render`), so tests can check both the object and its options.
Shared by the option-structure tests and the browser test.
"""

import numpy as np

import plotvane as mc

RNG = np.random.default_rng(7)
X = RNG.normal(size=400)
Y = 0.5 * X + RNG.normal(scale=0.5, size=400)
Z = RNG.normal(size=400)
CATS = np.array(["red", "green", "blue", "amber"])[RNG.integers(0, 4, size=400)]


def slice_1d_categorical():
    ticks = np.array(["a", "b", "c", "d"])
    mainplot = mc.barplot(x=ticks, y=np.array([0.4, np.nan, 0.7, 0.2]), orient="vertical")
    mainplot.set_yaxis(axis_name="MSE")
    mainplot.xAxis[0].show = False
    mainplot.yAxis[0].axisLine = {"show": False}
    mainplot.add_hline(0.5, line_type="dashed", color="red")
    mainplot.set_tooltip(precision=4)
    densplot = mc.barplot(x=ticks, y=[10, 0, 30, 5], orient="vertical")
    densplot.set_xaxis(axis_name="feature", axis_label_rotate=20)
    densplot.set_yaxis(axis_name="Counts", split_number=2)
    densplot.set_tooltip(precision=0)
    combine = mc.SubPlots(
        [mainplot, densplot], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
    )
    combine.set_title("Segment MSE")
    return combine


def slice_1d_numerical():
    scores = np.array([0.3, 0.6, 0.1])
    ticks = np.array(["[0, 1)", "[1, 2)", "[2, 3]"])
    grids_x = np.linspace(0, 1, 1000)
    idx = np.digitize(grids_x, np.linspace(0, 1, len(scores) + 1)[1:-1], right=False)
    mainplot = mc.lineplot(grids_x, scores[idx], names=ticks[idx])
    mainplot.set_xaxis(lim=[0, 1])
    mainplot.set_yaxis(axis_name=None)
    mainplot.xAxis[0].show = False
    mainplot.yAxis[0].axisLine = {"show": False}
    mainplot.set_tooltip(precision=4)
    densplot = mc.barplot(x=ticks, y=[5, 8, 2], orient="vertical")
    densplot.set_xaxis(axis_name="x1", axis_label_rotate=20)
    densplot.set_yaxis(axis_name="Counts", split_number=2)
    densplot.set_tooltip(precision=0)
    combine = mc.SubPlots(
        [mainplot, densplot], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
    )
    combine.set_title("Segment score")
    return combine


def slice_auc_below_threshold():
    """Every segment's AUC below the threshold (the whole part's AUC), large segment sizes."""
    scores = np.array([0.62, 0.71, 0.66, 0.74])
    ticks = np.array(["[-2.04, -1.00)", "[-1.00, 0.00)", "[0.00, 1.00)", "[1.00, 2.76]"])
    grids_x = np.linspace(0, 1, 1000)
    idx = np.digitize(grids_x, np.linspace(0, 1, len(scores) + 1)[1:-1], right=False)
    mainplot = mc.lineplot(grids_x, scores[idx], names=ticks[idx])
    mainplot.set_xaxis(lim=[0, 1])
    mainplot.set_yaxis(axis_name="AUC")
    mainplot.xAxis[0].show = False
    mainplot.yAxis[0].axisLine = {"show": False}
    mainplot.add_hline(0.83, line_type="dashed", color="red")
    mainplot.set_tooltip(precision=4)
    densplot = mc.barplot(x=ticks, y=[5619, 12400, 3100, 870], orient="vertical")
    densplot.set_xaxis(axis_name="f1", axis_label_rotate=20)
    densplot.set_yaxis(axis_name="Counts", split_number=2)
    densplot.set_tooltip(precision=0)
    combine = mc.SubPlots(
        [mainplot, densplot], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
    )
    combine.set_title("Slicing Accuracy Test")
    return combine


def slice_2d():
    scores = np.array([[0.1, 0.2, np.nan], [0.4, 0.5, 0.6]])
    fig = mc.Figure()
    mainplot = mc.heatmap(data=scores)
    mainplot.set_visualmap(color=list(mc.plot.config.DEFAULT_SQUENCIAL_PALETTE) + ["#eeeeee"], calculable=True)
    fig.add(mainplot)
    fig.xAxis[0].show = False
    fig.yAxis[0].show = False
    fig.set_visualmap(calculable=True, map_range=None)
    fig.set_tooltip(precision=4)
    bottom = mc.barplot(x=["x<0", "x>=0"], y=[20, 30], orient="vertical", bar_width="100%")
    bottom.set_xaxis(axis_name="f1", axis_label_rotate=20)
    bottom.yAxis[0].show = False
    bottom.set_tooltip(precision=0)
    left = mc.barplot(x=["lo", "mid", "hi"], y=[10, 25, 15], orient="horizontal", bar_width="100%")
    left.set_yaxis(axis_name="f2", name_location="start", name_gap=5)
    left.xAxis[0].show = False
    left.set_tooltip(precision=0)
    combine = mc.SubPlots(
        [fig, left, bottom],
        subplots_grid=[10, 10],
        subplots_position=[[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]],
    )
    combine.set_title("Weak regions with Metric None")
    return combine


def slice_multi_numerical():
    grids = np.linspace(0, 1, 200)
    xs = np.concatenate([grids, grids])
    ys = np.concatenate([np.where(grids < 0.5, 0.2, 0.4), np.where(grids < 0.3, 0.1, 0.5)])
    labels = np.array(["model A"] * 200 + ["model B"] * 200)
    mainplot = mc.lineplot(xs, ys, label=labels)
    mainplot.set_xaxis(lim=[0, 1])
    mainplot.set_yaxis(axis_name="AUC")
    mainplot.xAxis[0].show = False
    mainplot.yAxis[0].axisLine = {"show": False}
    mainplot.set_tooltip(precision=4)
    mainplot.add_hline(0.3, line_type="dashed", color="red")
    densplot = mc.barplot(x=["a", "b"], y=[3, 4], orient="vertical")
    densplot.set_xaxis(axis_name="f", axis_label_rotate=20)
    densplot.set_yaxis(axis_name="Counts")
    densplot.set_tooltip(precision=0)
    combine = mc.SubPlots(
        [mainplot, densplot], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
    )
    combine.set_title("Reliability")
    combine.set_legend()
    combine.set_grid(contain_label=False, right="20%")
    return combine


def slice_multi_categorical():
    ticks = ["a", "b", "c"]
    mainplot = mc.barplot(
        x=np.array(ticks * 2), y=np.array([0.1, 0.2, 0.3, 0.2, 0.1, 0.4]),
        label=np.array(["m1"] * 3 + ["m2"] * 3), orient="vertical",
    )
    mainplot.set_yaxis(axis_name="ACC")
    mainplot.xAxis[0].show = False
    mainplot.set_tooltip(precision=4)
    densplot = mc.barplot(x=ticks, y=[1, 2, 3], orient="vertical")
    combine = mc.SubPlots(
        [mainplot, densplot], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
    )
    combine.set_title("Multi")
    combine.set_legend()
    combine.set_grid(contain_label=False, right="20%")
    return combine


def mitigate_bins():
    ticks = ["f1", "f2", "f3"]
    perf = mc.barplot(ticks, [0.8, 0.82, 0.79], orient="horizontal")
    perf.set_xaxis(axis_name="AUC")
    perf.xAxis[0].splitNumber = 3
    perf.add_vline(0.81, line_type="dashed", color="red")
    fair = mc.barplot(ticks, [0.9, 0.95, 0.85], orient="horizontal")
    fair.set_xaxis(axis_name="AIR")
    fair.xAxis[0].splitNumber = 3
    fair.add_vline(0.88, line_type="dashed", color="red")
    sub = mc.SubPlots(
        [perf, fair], subplots_grid=[10, 10], sharey="row", subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]]
    )
    sub.set_title("Gender")
    sub.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
    sub.set_tooltip(precision=4)
    return sub


def mitigate_thresholds():
    grid = np.linspace(0.1, 0.9, 9)
    chart = mc.lineplot(x=grid, y=np.linspace(0.7, 1.1, 9), label="AIR", symbol="circle")
    chart.set_yaxis(axis_name="AIR", axis_type="value")
    second = mc.lineplot(x=grid, y=list(np.linspace(0.6, 0.8, 9)), label="ACC", symbol="circle")
    second.set_yaxis(axis_name="ACC", axis_type="value")
    chart.add(second, yaxis_idx=1)
    chart.set_legend()
    chart.set_xaxis(axis_name="Cut-off Value")
    chart.set_title("Gender")
    chart.set_tooltip(precision=4)
    return chart


def cluster_residual():
    ids = np.array(["0", "1", "2", "0", "1", "2"])
    main = mc.barplot(x=ids, y=np.array([0.1, -0.2, 0.3, 0.2, -0.1, 0.1]),
                      label=np.array(["m1"] * 3 + ["m2"] * 3), orient="vertical")
    main.set_xaxis(show=False)
    main.set_tooltip(precision=4)
    main.set_yaxis(axis_name="abs_residual")
    size = mc.barplot(x=ids, y=np.array([10, 20, 30, 10, 20, 30]))
    size.set_tooltip(precision=4)
    size.set_xaxis(axis_name="Cluster ID")
    size.set_yaxis(axis_name="Size")
    sub = mc.SubPlots([main, size], subplots_grid=[10, 10],
                      subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    sub.set_title("Cluster Residual")
    sub.set_legend()
    sub.set_grid(contain_label=False, right="20%")
    return sub


def cluster_performance():
    labels = ["0", "1", "2"]
    score = mc.barplot(x=labels, y=[0.7, 0.8, 0.6])
    score.set_tooltip(precision=4)
    score.set_xaxis(show=False)
    score.set_yaxis(axis_name="AUC")
    score.add_hline(y=0.72, line_type="dashed", color="red")
    size = mc.barplot(x=labels, y=np.array([40, 30, 30]))
    size.set_tooltip(precision=4)
    size.set_xaxis(axis_name="Cluster ID")
    size.set_yaxis(axis_name="Size")
    sub = mc.SubPlots([score, size], subplots_grid=[10, 10],
                      subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    sub.set_title("Cluster Performance")
    return sub


def ale_line():
    chart = mc.lineplot(x=np.linspace(0, 1, 20), y=np.round(np.sin(np.linspace(0, 3, 20)), 4))
    chart.set_xaxis(axis_name="x1")
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_tooltip(precision=4)
    chart.set_title("ALE")
    return chart


def ale_interaction():
    chart = mc.heatmap(data=RNG.normal(size=(6, 5)), extent=[0.0, 1.0, -2.0, 2.0])
    chart.set_xaxis(axis_name="x1")
    chart.set_yaxis(axis_name="x2")
    chart.set_tooltip(precision=4)
    chart.set_title("ALE x1 & x2")
    return chart


def effect_categorical():
    chart = mc.barplot(np.array(["1", "2", "3"]).astype(str), y=[0.1, -0.3, 0.2])
    chart.set_title("x3 (12.5 %)")
    chart.set_tooltip(precision=4)
    return chart


def effect_numerical():
    chart = mc.lineplot(np.linspace(-1, 1, 50), y=np.linspace(-1, 1, 50) ** 2)
    chart.set_title("x1 (40.0 %)")
    chart.set_tooltip(precision=4)
    return chart


def effect_interaction():
    chart = mc.heatmap(RNG.normal(size=(5, 5)), extent=[0, 1, 0, 1])
    chart.set_title("x1 & x2 (5.0 %)")
    chart.set_xaxis(axis_name="x1")
    chart.set_yaxis(axis_name="x2")
    chart.set_tooltip(precision=4)
    return chart


def main_effects_multi():
    chart = mc.lineplot(np.tile(np.linspace(0, 1, 10), 2), np.r_[np.linspace(0, 1, 10), np.linspace(1, 0, 10)],
                        label=np.repeat(["0", "1"], 10))
    chart.xAxis[0].show = False
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_tooltip(precision=4)
    chart.set_xaxis(axis_name="x1")
    chart.set_title("x1")
    chart.set_legend()
    return chart


def pointwise_fi():
    names = np.array(["a", "b", "c"])
    scores = np.array([-3.0, 1.0, 2.0])
    order = np.argsort(np.abs(scores))
    chart = mc.barstemplot(x=names[order], y=scores[order], value=np.array([0.5, 1.5, 2.5])[order])
    chart.set_tooltip(precision=4)
    chart.set_title("Predicted: 0.2500 | Actual: 1.0000")
    return chart


def pointwise_linear_fi():
    names = np.array(["a", "b", "c", "d"])
    contrib = np.array([0.5, -1.5, 0.2, 1.0])
    order = np.argsort(np.abs(contrib))
    chart = mc.barstemplot(x=names[order], y=contrib[order], value=np.array([1.0, 2.0, 3.0, 4.0])[order],
                           stem_value=np.array([0.5, -0.75, 0.07, 0.25])[order])
    labels = None
    for s in chart.series:
        if s["type"] == "bar":
            labels = s["x_value"]
        if s["type"] == "line":
            s["data"][0][1] = labels[int(s["data"][0][1])]
            s["data"][1][1] = labels[int(s["data"][1][1])]
    chart.set_title("Predicted: 3.1416 | Actual: 2.5000")
    chart.set_tooltip(precision=4)
    return chart


def pfi():
    chart = mc.barplot(x=["x3", "x2", "x1"], y=[0.01, 0.2, 0.5], orient="horizontal")
    chart.set_title("Permutation Feature Importance")
    chart.set_xaxis(axis_name="Importance")
    chart.set_tooltip(precision=4)
    return chart


def hstatistic_pairs():
    """28 feature pairs, the strongest last (drawn at the top)."""
    names = ["season", "yr", "mnth", "hr", "holiday", "weekday", "workingday", "weathersit"]
    pairs = [a + " x " + b for i, a in enumerate(names) for b in names[i + 1:]]
    values = np.linspace(0.01, 0.3, len(pairs))
    chart = mc.barplot(x=pairs, y=values, orient="horizontal")
    chart.set_title("Friedman's H-statistic")
    chart.set_tooltip(precision=4)
    return chart


def residual_text_category():
    chart = mc.scatterplot(x=CATS, y=Y - 0.5 * X)
    chart.set_xaxis(axis_name="colour")
    chart.set_yaxis(axis_name="Residual")
    chart.add_hline(0, line_type="dashed", color="red")
    chart.set_title("Residuals against colour")
    chart.set_tooltip(precision=4)
    return chart


def moe_weights():
    chart = mc.barplot(x=np.array(["0", "1", "2"]), y=np.array([0.2, 0.5, 0.3]))
    chart.set_title("Weights for test Data with Index 0")
    chart.set_xaxis(axis_name="Cluster ID")
    chart.set_yaxis(axis_name="Weights")
    chart.set_tooltip(precision=4)
    return chart


def tuner_boxplot():
    chart = mc.boxplot(x=np.repeat([0.01, 0.1, 1.0], 20), y=RNG.normal(size=60), orient="vertical")
    chart.set_yaxis(axis_name="MSE")
    chart.set_xaxis(axis_name="alpha")
    chart.set_title("HPO (Grid Search)")
    chart.set_tooltip(precision=4)
    return chart


def explore1d_density():
    chart = mc.kdeplot(x=X.astype(float), common_norm=False, fill_area=True)
    chart.set_yaxis(axis_name="Density")
    chart.set_title("Density of x")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_xaxis(axis_name="x", axis_label_rotate=20)
    return chart


def explore1d_histogram():
    chart = mc.histplot(x=X.astype(float), bins=10, show_label=None)
    chart.set_yaxis(axis_name="Counts")
    chart.set_title("Histogram of x")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_xaxis(axis_name="x", axis_label_rotate=20)
    return chart


def explore1d_categorical():
    vals, counts = np.unique(CATS, return_counts=True)
    chart = mc.barplot(x=vals.astype(str), y=counts / counts.sum(), orient="vertical")
    chart.set_yaxis(axis_name="Percentage")
    chart.set_title("Histogram of colour")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_xaxis(axis_name="colour", axis_label_rotate=20)
    return chart


def _explore2d_finish(chart):
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    chart.xAxis[0].axisLine = {"show": False}
    return chart


def explore2d_scatter():
    chart = mc.scatterplot(x=X, y=Y, smoother_order=2)
    chart.set_xaxis(axis_name="x")
    chart.set_yaxis(axis_name="y")
    return _explore2d_finish(chart)


def explore2d_scatter_colour():
    chart = mc.scatterplot(x=X, y=Y, samples_color=Z, smoother_order=None, allow_large=False)
    chart.set_visualmap(title="z", map_min=min(Z), map_max=max(Z), calculable=True,
                        precision=mc.plot.utils.auto_round_num(Z))
    chart.set_xaxis(axis_name="x")
    chart.set_yaxis(axis_name="y")
    return _explore2d_finish(chart)


def explore2d_scatter_label():
    chart = mc.scatterplot(x=X, y=Y, smoother_order=1, label=CATS, allow_large=False)
    chart.set_legend(title="colour")
    chart.set_xaxis(axis_name="x")
    chart.set_yaxis(axis_name="y")
    return _explore2d_finish(chart)


def explore2d_box_vertical():
    chart = mc.boxplot(x=CATS, y=Y, orient="vertical", outliers=True)
    chart.set_xaxis(axis_name="colour")
    chart.set_yaxis(axis_name="y")
    return _explore2d_finish(chart)


def explore2d_box_horizontal():
    chart = mc.boxplot(x=CATS, y=X, orient="horizontal", outliers=True)
    chart.set_xaxis(axis_name="x")
    chart.set_yaxis(axis_name="colour")
    return _explore2d_finish(chart)


def explore2d_pair_shares():
    pairs = np.column_stack([CATS, np.where(X > 0, "pos", "neg")]).astype("<U32")
    uniq, counts = np.unique(pairs, axis=0, return_counts=True)
    chart = mc.barplot(x=uniq[:, 0].astype(str), y=counts / counts.sum(), label=uniq[:, 1], multiple="dodge")
    chart.set_xaxis(axis_name="colour")
    chart.set_yaxis(axis_name="Percentage")
    chart.set_legend(title="sign")
    return _explore2d_finish(chart)


def _explore3d_finish(chart):
    chart.set_xaxis(axis_name="x", lim=None)
    chart.set_yaxis(axis_name="y", lim=None)
    chart.set_zaxis(axis_name="z", lim=None)
    chart.grid.boxWidth = 120
    chart.grid.boxHeight = 120
    chart.grid.boxDepth = 120
    chart.set_tooltip(precision=4)
    return chart


def explore3d_plain():
    return _explore3d_finish(mc.scatter3Dplot(x=X, y=Y, z=Z))


def explore3d_colour():
    chart = mc.scatter3Dplot(x=X, y=Y, z=Z, samples_color=X + Z)
    chart.set_visualmap(map_min=min(X + Z), map_max=max(X + Z), calculable=True, title="x+z",
                        precision=mc.plot.utils.auto_round_num(X + Z))
    return _explore3d_finish(chart)


def explore3d_label():
    chart = mc.scatter3Dplot(x=X, y=Y, z=Z, label=CATS, sampling=False)
    chart.set_legend(title="colour")
    _explore3d_finish(chart)
    chart.set_title("UMAP Scatter")
    return chart


def correlation():
    names = ["a", "b", "c", "d"]
    corr = np.corrcoef(RNG.normal(size=(4, 50)))
    chart = mc.heatmap(corr, row_names=names, col_names=names)
    chart.set_xaxis(axis_label_rotate=90)
    chart.set_tooltip(precision=4)
    chart.set_title("Correlation Heatmap")
    return chart


def pca_loadings():
    labels = ["PC1", "PC2", "PC3"]
    heat = mc.heatmap(RNG.normal(size=(3, 5)), col_names=["f1", "f2", "f3", "f4", "f5"], row_names=labels)
    heat.set_title("PCA Loadings")
    heat.set_tooltip(precision=4)
    bars = mc.barplot(x=labels, y=[0.5, 0.3, 0.2])
    bars.set_xaxis(axis_name="Components")
    bars.set_yaxis(axis_name="Explained Variance (%)")
    bars.set_tooltip(precision=4)
    sub = mc.SubPlots([bars, heat], subplots_grid=[10, 10],
                      subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
    sub.set_title("PCA Loadings")
    sub.set_toolbox(tool_list=["saveAsImage"])
    sub.set_visualmap(calculable=True)
    return sub


def rcit():
    chart = mc.heatmap(np.array([[0, 0, 1], [-1, 0, 1], [-1, 1, 1]]))
    chart.set_yaxis(data=["a", "b", "c"])
    chart.set_xaxis("Steps")
    chart.set_tooltip(precision=4)
    chart.set_title("Feature Selection (RCIT)")
    return chart


def outlier_scores():
    scores = np.abs(X) * 3
    chart = mc.histplot(scores)
    chart.set_xaxis(axis_name="Outlier Scores")
    chart.set_yaxis(axis_name="Counts")
    chart.add_vline(float(np.quantile(scores, 0.9)), line_type="dashed", color="red")
    chart.set_title("Score Distribution")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    return chart


def xgbperm():
    chart = mc.barplot(x=np.array(["c", "b", "a"]), y=np.array([0.05, 0.25, 0.7]), orient="horizontal")
    chart.add_vline(0.1, line_type="dashed", color="red")
    chart.set_tooltip(precision=4)
    chart.set_title("Feature Selection (XGB-PERM)")
    return chart


def distrib_shift(handler=None, info=None):
    chart = mc.barplot(x=["f1", "f2", "f3"], y=[0.3, 0.2, 0.05])
    chart.set_title("PSI (Worst vs. Base)")
    chart.set_yaxis(axis_name="PSI")
    chart.set_xaxis(axis_label_rotate=90)
    chart.series[0]["data"][0]["itemStyle"]["color"] = "#ff7f0e"
    chart.set_figsize(figsize=(8, 6))
    chart.set_tooltip(precision=4)
    chart.set_event(type_="click", func=handler or (lambda js, py: ""), link_id="distrib_shift_1",
                    additional_info=info if info is not None else {"figsize": (4, 3), "link_id": "distrib_shift_1"})
    return chart


CASES = {
    name: fn
    for name, fn in globals().items()
    if callable(fn) and not name.startswith("_") and fn.__module__ == __name__ and name not in ("distrib_shift",)
}
CASES["distrib_shift"] = distrib_shift
