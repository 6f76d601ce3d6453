"""plotvane charts: every builder and method as the package's callers use them, and the options they render."""

import copy
import json
import pathlib
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import gaussian_kde

import plotvane as mc
import plotvane_gallery as gallery
from plotvane.charts import _render_final


def strict_json(options):
    return json.loads(json.dumps(options, allow_nan=False))


def series_of(options, kind=None):
    return [s for s in options["series"] if kind is None or s["type"] == kind]


# ---------------------------------------------------------------------------
# Every call-site pattern renders to plain, strict JSON with the entries callers read
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("case", sorted(gallery.CASES))
def test_every_case_renders_plain_strict_json(case):
    chart = gallery.CASES[case]()
    options = chart.render()
    assert type(options) is dict
    # plain types only: a JSON round trip gives the same value
    assert strict_json(options) == options
    for key in ("chart_id", "figsize", "style", "title", "tooltip", "grid", "visualMap", "series", "xAxis", "yAxis"):
        assert key in options, key
    assert isinstance(options["grid"], dict) and "top" in options["grid"]
    assert isinstance(options["style"], dict) and isinstance(options["title"], dict)
    assert options["tooltip"]["precision"] == 4
    assert options["series"], "no series"
    # rendering does not change the chart: a second rendering is the same but for nothing
    again = chart.render()
    assert again == options


# What each call site relies on, per case: (case, check)
EXPECTATIONS = [
    ("slice_1d_categorical", lambda o: (
        [s["type"] for s in o["series"]] == ["bar", "bar"]
        and o["series"][0]["markLine"]["data"][0]["yAxis"] == 0.5
        and o["series"][0]["markLine"]["data"][0]["lineStyle"] == {"type": "dashed", "color": "red"}
        and o["xAxis"][0]["show"] is False
        and o["yAxis"][0]["axisLine"]["show"] is False
        and o["yAxis"][0]["name"] == "MSE"
        and o["yAxis"][1]["name"] == "Counts" and o["yAxis"][1]["splitNumber"] == 2
        and o["xAxis"][1]["axisLabel"]["rotate"] == 20
        and o["series"][0]["tooltip"]["precision"] == 4 and o["series"][1]["tooltip"]["precision"] == 0
        and o["series"][0]["data"][1]["value"] is None
        and o["title"]["text"] == "Segment MSE")),
    ("slice_1d_numerical", lambda o: (
        o["series"][0]["type"] == "line" and len(o["series"][0]["data"]) == 1000
        and o["series"][0]["data"][400][2] == "[1, 2)" and o["series"][0]["encode"]["itemName"] == 2
        and o["xAxis"][0]["min"] == 0 and o["xAxis"][0]["max"] == 1)),
    ("slice_auc_below_threshold", lambda o: o["yAxis"][0]["min"] <= 0.62 and o["yAxis"][0]["max"] >= 0.83),
    ("residual_text_category", lambda o: (
        o["xAxis"][0]["type"] == "category" and o["xAxis"][0]["data"] == ["amber", "blue", "green", "red"]
        and {p[0] for p in o["series"][0]["data"]} == {"amber", "blue", "green", "red"})),
    ("hstatistic_pairs", lambda o: o["figsize"]["height"] >= 28 * 18),
    ("slice_2d", lambda o: (
        o["series"][0]["type"] == "heatmap"
        and o["visualMap"]["inRange"]["color"][-1] == "#eeeeee"
        and len(o["visualMap"]["inRange"]["color"]) == len(mc.plot.config.DEFAULT_SQUENCIAL_PALETTE) + 1
        and o["visualMap"]["calculable"] is True and o["visualMap"]["seriesIndex"] == [0]
        and o["xAxis"][0]["show"] is False and o["yAxis"][0]["show"] is False
        and o["series"][1]["barWidth"] == "100%"
        and o["yAxis"][1]["nameLocation"] == "start" and o["yAxis"][1]["nameGap"] == 5
        and [s["tooltip"]["precision"] for s in o["series"]] == [4, 0, 0]
        and o["title"]["text"] == "Weak regions with Metric None")),
    ("slice_multi_numerical", lambda o: (
        [s["name"] for s in series_of(o, "line")] == ["model A", "model B"]
        and o["legend"]["data"] == ["model A", "model B"]
        and o["grid"]["right"] == "20%" and all(g["containLabel"] is False for g in o["media"][0]["option"]["grid"]))),
    ("slice_multi_categorical", lambda o: (
        [s["name"] for s in o["series"][:2]] == ["m1", "m2"]
        and o["series"][0]["x_value"] == ["a", "b", "c"]
        and [d["value"] for d in o["series"][1]["data"]] == [0.2, 0.1, 0.4])),
    ("mitigate_bins", lambda o: (
        o["xAxis"][0]["splitNumber"] == 3 and o["xAxis"][1]["splitNumber"] == 3
        and o["series"][0]["markLine"]["data"][0]["xAxis"] == 0.81
        and o["yAxis"][0]["name"] == "Binning Features" and o["yAxis"][0]["nameLocation"] == "end"
        # shared y axis: the second chart repeats neither the name nor the labels
        and o["yAxis"][1]["name"] == "" and o["yAxis"][1]["axisLabel"]["show"] is False)),
    ("mitigate_thresholds", lambda o: (
        [s["name"] for s in o["series"]] == ["AIR", "ACC"]
        and o["series"][0]["symbol"] == "circle"
        and o["series"][1]["yAxisIndex"] == 1 and len(o["yAxis"]) == 2
        and o["yAxis"][0]["name"] == "AIR" and o["yAxis"][1]["name"] == "ACC"
        and o["legend"]["data"] == ["AIR", "ACC"] and o["xAxis"][0]["name"] == "Cut-off Value")),
    ("cluster_residual", lambda o: (
        o["legend"]["data"] == ["m1", "m2"] and o["xAxis"][0]["show"] is False
        # the size chart has one bar per entry, repeated cluster ids included
        and o["series"][2]["x_value"] == ["0", "1", "2", "0", "1", "2"])),
    ("cluster_performance", lambda o: o["series"][0]["markLine"]["data"][0]["yAxis"] == 0.72),
    ("ale_line", lambda o: o["yAxis"][0]["axisLine"]["show"] is False and o["xAxis"][0]["name"] == "x1"),
    ("ale_interaction", lambda o: (
        o["xAxis"][0]["data"] == ["0.00", "0.20", "0.40", "0.60", "0.80", "1.00"]
        and o["yAxis"][0]["data"] == ["-2", "-1", "0", "1", "2"]
        and len(o["series"][0]["data"]) == 30)),
    ("effect_categorical", lambda o: o["series"][0]["x_value"] == ["1", "2", "3"]),
    ("pfi", lambda o: (
        o["series"][0]["x_value"] == ["x3", "x2", "x1"] and o["yAxis"][0]["type"] == "category"
        and o["xAxis"][0]["name"] == "Importance"
        and all(set(d) >= {"value", "itemStyle"} for d in o["series"][0]["data"]))),
    ("pointwise_fi", lambda o: (
        o["series"][0]["x_value"] == ["b", "c", "a"]
        and [d["label"]["formatter"] for d in o["series"][0]["data"]] == ["= 1.5", "= 2.5", "= 0.5"])),
    ("pointwise_linear_fi", lambda o: (
        [s["type"] for s in o["series"]] == ["bar"] + ["line"] * 4
        and [s["data"][0][1] for s in o["series"][1:]] == o["series"][0]["x_value"]
        and [s["data"][1][0] for s in o["series"][1:]] == [0.07, 0.5, 0.25, -0.75])),
    ("tuner_boxplot", lambda o: (
        o["series"][0]["type"] == "boxplot" and o["xAxis"][0]["data"] == ["0.01", "0.1", "1.0"]
        and o["xAxis"][0]["name"] == "alpha" and o["title"]["text"] == "HPO (Grid Search)")),
    ("explore1d_density", lambda o: o["series"][0]["type"] == "line" and "areaStyle" in o["series"][0]),
    ("explore1d_histogram", lambda o: len(o["series"][0]["data"]) == 10
        and sum(d["value"][1] for d in o["series"][0]["data"]) == 400),
    ("explore2d_scatter", lambda o: (
        [s["type"] for s in o["series"]] == ["scatter", "line"]
        and o["xAxis"][0]["axisLine"]["show"] is False and o["yAxis"][0]["axisLine"]["show"] is False)),
    ("explore2d_scatter_colour", lambda o: (
        o["visualMap"]["text"][0] == "z" and o["visualMap"]["dimension"] == 2
        and o["visualMap"]["precision"] == mc.plot.utils.auto_round_num(gallery.Z)
        and o["visualMap"]["min"] == min(gallery.Z) and len(o["series"][0]["data"][0]) == 3)),
    ("explore2d_scatter_label", lambda o: (
        sorted(o["legend"]["data"]) == sorted(set(gallery.CATS) | {c + " trend" for c in gallery.CATS}))
        and any(g.get("style", {}).get("text") == "colour" for g in o["graphic"])
        and len(series_of(o, "line")) == 4),
    ("explore2d_box_horizontal", lambda o: o["yAxis"][0]["type"] == "category" and o["series"][1]["name"] == "outliers"),
    ("explore2d_pair_shares", lambda o: (
        [s["name"] for s in o["series"]] == ["neg", "pos"] and o["yAxis"][0]["name"] == "Percentage"
        and abs(sum(d["value"] or 0 for s in o["series"] for d in s["data"]) - 1) < 1e-9)),
    ("explore3d_plain", lambda o: (
        o["grid3D"]["boxWidth"] == 120 and o["grid3D"]["boxHeight"] == 120 and o["grid3D"]["boxDepth"] == 120
        and "top" in o["grid3D"] and o["series"][0]["dimensions"][2:] == ["x", "y", "z"])),
    ("explore3d_colour", lambda o: o["visualMap"]["dimension"] == 5 and o["visualMap"]["text"][0] == "x+z"),
    ("explore3d_label", lambda o: len(series_of(o, "scatter")) == 5 and o["title"]["text"] == "UMAP Scatter"),
    ("correlation", lambda o: (
        o["xAxis"][0]["data"] == ["a", "b", "c", "d"] and o["xAxis"][0]["axisLabel"]["rotate"] == 90
        and o["visualMap"] is not None and o["visualMap"]["min"] < 0 < o["visualMap"]["max"])),
    ("pca_loadings", lambda o: (
        o["toolbox"]["feature"] == {"saveAsImage": {}} and o["visualMap"]["calculable"] is True
        and o["visualMap"]["seriesIndex"] == [1]
        and o["xAxis"][1]["data"] == ["PC1", "PC2", "PC3"] and o["yAxis"][1]["data"][0] == "f1")),
    ("rcit", lambda o: o["yAxis"][0]["data"] == ["a", "b", "c"] and o["xAxis"][0]["name"] == "Steps"),
    ("outlier_scores", lambda o: "xAxis" in o["series"][0]["markLine"]["data"][0]
        and o["yAxis"][0]["axisLine"]["show"] is False),
    ("distrib_shift", lambda o: (
        list(o["event"]) == ["type_", "event_id", "link_id", "task"]
        and o["event"]["type_"] == "click" and o["event"]["link_id"] == "distrib_shift_1"
        and o["event"]["task"] == "singleselect"
        and o["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e" and o["series"][0]["data"][1]["itemStyle"] == {}
        and o["figsize"] == {"width": 8, "height": 6} and o["auto_size"] is False
        and o["xAxis"][0]["axisLabel"]["rotate"] == 90)),
]


@pytest.mark.parametrize("case,check", EXPECTATIONS, ids=[c for c, _ in EXPECTATIONS])
def test_call_site_options(case, check):
    assert check(gallery.CASES[case]().render())


# ---------------------------------------------------------------------------
# Every chart renders the options recorded for it (chart and event ids aside)
# ---------------------------------------------------------------------------

RECORDING = pathlib.Path(__file__).parent / "plotvane_renders.json"
LONG_NAMES = ["customer_monthly_average_account_balance_%02d" % i for i in range(10)]


def _call(target, method, **kwargs):
    getattr(target, method)(**kwargs)
    return target


def _two_axes():
    base = mc.lineplot([0, 1], [0, 1], label="a")
    base.add(mc.lineplot([0, 1], [5, 6], label="b"), yaxis_idx=1)
    return base


def _labelled_line():
    fig = mc.Figure()
    fig.add_hline(1.0, line_type="dotted", color="#333", label="limit", width=2)
    return fig


def _every_layout_method():
    sub = mc.SubPlots([mc.barplot(x=["a", "b"], y=[1, 2]), mc.lineplot([0, 1], [1, 0])], subplots_grid=[2, 1])
    for method, kwargs in [
        ("set_title", {"title": "All", "subtitle": "sub"}), ("set_xaxis", {"axis_name": "x", "axis_label_rotate": 30}),
        ("set_yaxis", {"axis_name": "y"}), ("set_legend", {"orient": "horizontal"}), ("set_tooltip", {"precision": 2}),
        ("set_toolbox", {"tool_list": ["saveAsImage", "dataView"]}), ("set_grid", {"contain_label": True, "left": "15%"}),
        ("set_figsize", {"figsize": (900, 500)}), ("set_visualmap", {"calculable": False, "title": "v"}),
    ]:
        getattr(sub, method)(**kwargs)
    return sub


def _bar_stem_rows():
    names = ["region_%03d" % i for i in range(40)]
    values = np.empty(40, dtype=object)
    values[:] = [(1690.0 * i, -121.87) if i % 2 else "north, %r" % (i / 7) for i in range(40)]
    chart = mc.barstemplot(x=names, y=np.linspace(-1, 1, 40), value=values, stem_value=np.linspace(0.5, -0.5, 40))
    chart.set_figsize(figsize=(538, 430))
    return chart


def _with_line(chart, method, at):
    getattr(chart, method)(at, line_type="dashed", color="red")
    return chart


# Charts of the builders' other ways (dates, text columns, groups, names, sizes, marked lines), beside
# the gallery's: (name, chart or options).
EXTRA_RENDERS = [
    ("bars_stacked_labelled", lambda: mc.barplot(x=["a", "b", "a", "b"], y=[1.0, 2.0, np.nan, 4.0],
                                                 label=["u", "u", "v", "v"], multiple="stack", show_label=True,
                                                 color=["#111111", "#222222"], bar_width=12)),
    ("bars_standing_long_names", lambda: _call(_call(mc.barplot(x=LONG_NAMES, y=np.arange(10.0)), "set_xaxis",
                                                     axis_label_rotate=90), "set_yaxis", axis_name="PSI")),
    ("bars_beside_long_names", lambda: mc.barplot(x=LONG_NAMES, y=np.arange(10.0), orient="horizontal")),
    ("bars_percent_axis_marked", lambda: _with_line(_call(mc.barplot(x=["g1", "g2"], y=[0.23, 0.4]), "set_yaxis",
                                                          axis_name="AIR", percent=True), "add_hline", 0.8)),
    ("bars_two_axes", lambda: _call(mc.barplot(x=["a"], y=[1]), "add",
                                    chart=_call(mc.barplot(x=["b"], y=[2]), "set_yaxis", lim=[0, 3]), yaxis_idx=1)),
    ("bar_stems_many_rows", _bar_stem_rows),
    ("bar_stems_vertical", lambda: mc.barstemplot(x=["a", "b"], y=[0.9, -0.2], value=[123456.789, 2.0],
                                                  orient="vertical")),
    ("line_over_dates", lambda: mc.lineplot(pd.Series(["2024-03-01", None, "2024-03-02 12:00:00"]), [1.0, 2.0, 3.0],
                                            symbol="circle", smooth=True, fill_area=True, color="#123456")),
    ("line_over_text_named", lambda: mc.lineplot(["a", "b", "a"], [1.0, np.inf, 2.0], names=["s0", "s1", "s2"])),
    ("lines_grouped_named", lambda: _with_line(mc.lineplot([0.0, 0.5, 1.0, 0.0], [1.0, 2.0, 3.0, 4.0],
                                                           label=["a", "a", "a", "b"], names=["s0", "s1", "s1", "s9"]),
                                               "add_vline", 2.0)),
    ("lines_two_axes", _two_axes),
    ("figure_labelled_line", _labelled_line),
    ("figure_sized", lambda: mc.Figure(chart_id="area-1", figsize=(4, 3))),
    ("heat_named_cells", lambda: mc.heatmap(np.array([[1.0, np.nan], [np.inf, -4.0]]), row_names=["r 0", "r 1"],
                                            col_names=["c\u00e9", "c1"], names=[["a|c", "a|d"], ["b|c", "b|d"]],
                                            color=["#000000", "#ffffff"])),
    ("heat_long_names", lambda: mc.heatmap(np.ones((5, 23)), row_names=["PC%d" % i for i in range(5)],
                                           col_names=["region_%03d" % i for i in range(23)])),
    ("hist_groups_density", lambda: mc.histplot(x=np.r_[gallery.X, np.nan, np.inf], bins=[-4.0, -1.0, 0.0, 4.0],
                                                label=np.append(gallery.CATS, ["red", "red"]), show_label=True,
                                                density=True, color=["#aa0000", "#00aa00", "#0000aa", "#aaaa00"])),
    ("hist_of_counts", lambda: mc.charts._histplot_of_counts(np.array([0.0, 1.0, 2.5, 4.0]),
                                                              np.array([3.0, 0.0, 7.0]))),
    ("hist_over_dates", lambda: mc.histplot(pd.date_range("2024-01-01", periods=30, freq="D").to_numpy(), bins=4)),
    ("densities_grouped", lambda: mc.kdeplot(x=gallery.X, label=np.where(gallery.X > 0, "pos", "neg"),
                                             common_norm=True, bw_adjust=0.5, grid_size=40)),
    ("boxes_without_outliers", lambda: mc.boxplot(x=np.array(["b"] * 11 + ["a"] * 4),
                                                  y=np.r_[np.arange(1.0, 11.0), 40.0, np.arange(1.0, 5.0)],
                                                  outliers=False, whis=1.0)),
    ("scatter_over_dates", lambda: mc.scatterplot(x=pd.date_range("2024-01-01", periods=5, freq="D").to_numpy(),
                                                  y=np.arange(5.0), smoother_order=1, symbol_size=4)),
    ("scatter_groups_sampled", lambda: mc.scatterplot(x=gallery.X, y=gallery.Y, label=gallery.CATS, smoother_order=1,
                                                      allow_large=False, max_points=20)),
    ("scatter_coloured_marked", lambda: _with_line(mc.scatterplot(x=[1.0, 2.0, np.nan], y=[1.0, 2.0, 3.0],
                                                                  samples_color=[0.5, np.nan, 2.0]), "add_vline", -5.0)),
    ("scatter3d_text_named_axis", lambda: _call(mc.scatter3Dplot(x=np.array(["b", "a", "b"], dtype=object),
                                                                 y=[1.0, 2.0, 3.0], z=[2.0, 2.0, np.nan],
                                                                 symbol_size=6), "set_xaxis",
                                                axis_name="customer_monthly_average_account_balance_00")),
    ("layout_every_method", _every_layout_method),
    ("layout_row_by_row", lambda: mc.SubPlots([mc.barplot(x=["a"], y=[i]) for i in range(3)], subplots_grid=[2, 2],
                                              sharex=True)),
    ("scores_over_sizes", lambda: mc.charts._scores_over_sizes(
        np.linspace(0, 1, 9), np.repeat([0.62, 0.71, 0.66], 3), ["[0, 1)"] * 3 + ["[1, 2)"] * 3 + ["[2, 3]"] * 3,
        np.array(["[0, 1)", "[1, 2)", "[2, 3]"]), np.array([5619.0, 12400.0, 3100.0]), "f 1", "Slicing", 0.83, "AUC")),
    ("scores_over_sizes_plain", lambda: mc.charts._scores_over_sizes(
        np.array([0.0, 1.0]), np.array([1.0, np.nan]), ["a", "b"], ["a", "b"], np.array([1.0, 2.0]), None, None)),
]


def recorded_renders():
    """(name, options) of every gallery chart and of EXTRA_RENDERS, chart and event ids replaced by a mark.

    Gallery charts that draw random numbers draw them from the gallery's generator in one fixed state."""
    state = gallery.RNG.bit_generator.state
    try:
        for name, build in [*sorted(gallery.CASES.items()), *EXTRA_RENDERS]:
            gallery.RNG.bit_generator.state = np.random.default_rng(11).bit_generator.state
            made = build()
            yield name, _without_ids(made if isinstance(made, dict) else made.render())
    finally:
        gallery.RNG.bit_generator.state = state


def _without_ids(value):
    if isinstance(value, dict):
        return {k: "<id>" if k in ("chart_id", "event_id") else _without_ids(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_without_ids(v) for v in value]
    return value


def _first_difference(got, want, at="options"):
    """Where two option trees first differ (a value's type counts: 1, 1.0 and True differ), or None."""
    if type(got) is not type(want):
        return f"{at}: {got!r:.80} is not {want!r:.80}"
    if isinstance(got, dict):
        if list(got) != list(want):
            return f"{at}: keys {list(got)} are not {list(want)}"
        return next(filter(None, (_first_difference(got[k], want[k], f"{at}[{k!r}]") for k in got)), None)
    if isinstance(got, list):
        if len(got) != len(want):
            return f"{at}: {len(got)} items, not {len(want)}"
        return next(filter(None, (_first_difference(g, w, f"{at}[{i}]") for i, (g, w) in enumerate(zip(got, want)))),
                    None)
    return None if got == want else f"{at}: {got!r:.80} is not {want!r:.80}"


@pytest.fixture(scope="module")
def recorded():
    with RECORDING.open(encoding="utf-8") as f:
        return {name: options for name, options in map(json.loads, f)}


def test_every_chart_renders_the_recorded_options(recorded):
    # One chart or more of every builder and of the layouts, built the same way each time: a change of
    # the code that builds or renders them leaves every option as it was, the order of the keys too.
    renders = dict(recorded_renders())
    assert sorted(renders) == sorted(recorded)
    differences = {name: _first_difference(options, recorded[name]) for name, options in renders.items()}
    assert {name: d for name, d in differences.items() if d} == {}


if __name__ == "__main__":
    # Records what the charts render now: `PYTHONPATH=src python tests/test_plotvane_charts.py`.
    with RECORDING.open("w", encoding="utf-8") as out:
        for name, options in recorded_renders():
            out.write(json.dumps([name, options], ensure_ascii=False, allow_nan=False) + "\n")


# ---------------------------------------------------------------------------
# Layouts
# ---------------------------------------------------------------------------

def test_subplots_cells_follow_positions_and_axes_point_to_their_grid():
    options = gallery.slice_2d().render()
    grids = options["media"][0]["option"]["grid"]
    # the frame is a mapping (callers read options["grid"]["top"]); cells come through the default media option
    assert set(options["grid"]) >= {"left", "right", "top", "bottom"} and "query" not in options["media"][0]
    left, right, top, bottom = (float(options["grid"][k].rstrip("%")) for k in ("left", "right", "top", "bottom"))
    width, height = 100 - left - right, 100 - top - bottom
    expected = [[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]]
    for grid, ((x0, x1), (y0, y1)) in zip(grids, expected):
        assert float(grid["left"].rstrip("%")) == pytest.approx(left + x0 / 10 * width, abs=1e-3)
        assert float(grid["width"].rstrip("%")) == pytest.approx((x1 - x0) / 10 * width, abs=1e-3)
        assert float(grid["top"].rstrip("%")) == pytest.approx(top + y0 / 10 * height, abs=1e-3)
        assert float(grid["height"].rstrip("%")) == pytest.approx((y1 - y0) / 10 * height, abs=1e-3)
    assert [a["gridIndex"] for a in options["xAxis"]] == [0, 1, 2]
    for s in options["series"]:
        assert options["xAxis"][s["xAxisIndex"]]["gridIndex"] == options["yAxis"][s["yAxisIndex"]]["gridIndex"]
    # the heat map is drawn in the first cell, the side bars in the others
    assert [options["xAxis"][s["xAxisIndex"]]["gridIndex"] for s in options["series"]] == [0, 1, 2]


def test_subplots_without_positions_fill_the_grid_row_by_row():
    charts = [mc.barplot(x=["a"], y=[i]) for i in range(3)]
    options = mc.SubPlots(charts, subplots_grid=[2, 2]).render()
    cells = [(g["left"], g["top"]) for g in options["media"][0]["option"]["grid"]]
    assert cells[0][1] == cells[1][1] != cells[2][1] and cells[0][0] == cells[2][0] != cells[1][0]


def test_subplots_answers_the_chart_methods():
    sub = mc.SubPlots([mc.barplot(x=["a", "b"], y=[1, 2]), mc.lineplot([0, 1], [1, 0])])
    sub.set_title("All")
    sub.set_xaxis(axis_name="x", axis_label_rotate=30)
    sub.set_yaxis(axis_name="y")
    sub.set_legend()
    sub.set_tooltip(precision=2)
    sub.set_toolbox()
    sub.set_grid(contain_label=True, left="15%")
    sub.set_figsize(figsize=(900, 500))
    sub.set_visualmap(calculable=False)
    sub.set_event(type_="click", func=lambda a, b: "", link_id="area")
    o = strict_json(sub.render())
    assert o["title"]["text"] == "All" and o["grid"]["left"] == "15%"
    assert [a["name"] for a in o["xAxis"]] == ["x", "x"] and [a["axisLabel"]["rotate"] for a in o["xAxis"]] == [30, 30]
    assert [s["tooltip"]["precision"] for s in o["series"]] == [2, 2] and o["tooltip"]["precision"] == 2
    assert o["figsize"] == {"width": 900, "height": 500} and o["event"]["link_id"] == "area"
    assert o["visualMap"]["calculable"] is False and "legend" in o and "toolbox" in o


# ---------------------------------------------------------------------------
# Statistics computed in the core
# ---------------------------------------------------------------------------

def test_histogram_counts_match_numpy_and_skip_missing_values():
    x = np.r_[gallery.X, np.nan, np.inf]
    for bins in (7, [-4.0, -1.0, 0.0, 0.5, 4.0]):
        data = mc.histplot(x, bins=bins).render()["series"][0]["data"]
        counts, edges = np.histogram(gallery.X, bins=bins)
        assert [d["value"][1] for d in data] == counts.tolist()
        assert [d["value"][0] for d in data] == pytest.approx(((edges[:-1] + edges[1:]) / 2).tolist())
    auto = mc.histplot(gallery.X).render()["series"][0]["data"]
    assert len(auto) == len(np.histogram_bin_edges(gallery.X, bins="auto")) - 1


@pytest.mark.parametrize("x, bins", [
    (np.array([-4.6014421646994785, 7.917724363921337, 0.5]), 31),  # lo + (hi - lo) rounds below hi
    (np.array([0.1, 0.7, 0.3, 0.7]), 3),
    (np.array([-1e308, 1e308, 0.0]), 4),  # hi - lo overflows
    (np.array([0.0, 5e-324, 1e-323]), 7),  # a span of denormals: bins per unit overflow
    (np.r_[np.linspace(-3, 11, 997), np.nan, -np.inf], 13),
])
def test_histogram_counts_every_finite_value(x, bins):
    data = mc.histplot(x, bins=bins).render()["series"][0]["data"]
    assert sum(d["value"][1] for d in data) == np.isfinite(x).sum()


def test_kernel_density_matches_scipy_and_common_norm_splits_the_mass():
    x = gallery.X
    line = mc.kdeplot(x=x).render()["series"][0]["data"]
    grid, dens = np.array(line).T
    assert dens == pytest.approx(gaussian_kde(x, bw_method="scott")(grid), rel=1e-6, abs=1e-9)
    assert np.trapezoid(dens, grid) == pytest.approx(1.0, abs=1e-3)
    labels = np.where(x > 0, "pos", "neg")
    joint_options = mc.kdeplot(x=x, label=labels, common_norm=True).render()
    assert joint_options["legend"]["data"] == list(dict.fromkeys(labels))
    joint = joint_options["series"]
    alone = mc.kdeplot(x=x, label=labels, common_norm=False).render()["series"]
    share = {s["name"]: np.trapezoid(np.array(s["data"])[:, 1], np.array(s["data"])[:, 0]) for s in joint}
    assert share["pos"] == pytest.approx(np.mean(x > 0), abs=2e-3)
    assert all(np.trapezoid(np.array(s["data"])[:, 1], np.array(s["data"])[:, 0]) == pytest.approx(1, abs=2e-3)
               for s in alone)


def test_kernel_density_of_a_large_sample_agrees_with_the_exact_sum():
    x = np.random.default_rng(3).gamma(2.0, size=200_000)
    grid, dens = np.array(mc.kdeplot(x=x, grid_size=64).render()["series"][0]["data"]).T
    h = x.std(ddof=1) * len(x) ** -0.2
    exact = np.array([np.exp(-0.5 * ((g - x) / h) ** 2).sum() for g in grid[::8]]) / (len(x) * h * np.sqrt(2 * np.pi))
    assert dens[::8] == pytest.approx(exact, rel=1e-3, abs=1e-6)


def test_box_statistics_and_outliers():
    y = np.r_[np.arange(1.0, 11.0), 40.0, np.arange(1.0, 5.0)]
    x = np.array(["b"] * 11 + ["a"] * 4)
    o = mc.boxplot(x=x, y=y, orient="vertical", outliers=True).render()
    assert o["xAxis"][0]["data"] == ["a", "b"]
    a, b = o["series"][0]["data"]
    q1, med, q3 = np.percentile(y[:11], [25, 50, 75])
    assert b == pytest.approx([1.0, q1, med, q3, 10.0])
    assert a == pytest.approx([1.0, *np.percentile([1, 2, 3, 4], [25, 50, 75]), 4.0])
    assert o["series"][1]["data"] == [[1, 40.0]]
    assert mc.boxplot(x=x, y=y, outliers=False).render()["series"][0]["type"] == "boxplot"
    assert len(mc.boxplot(x=x, y=y, outliers=False).render()["series"]) == 1


def test_trend_curve_is_the_least_squares_polynomial_per_group():
    rng = np.random.default_rng(1)
    x = rng.uniform(-2, 2, 500)
    y = 1 + 2 * x - 0.5 * x**2 + rng.normal(scale=0.1, size=500)
    trend = series_of(mc.scatterplot(x=x, y=y, smoother_order=2).render(), "line")[0]["data"]
    gx, gy = np.array(trend).T
    assert gy == pytest.approx(np.polyval(np.polyfit(x, y, 2), gx), abs=1e-8)
    groups = np.where(x > 0, "p", "n")
    lines = series_of(mc.scatterplot(x=x, y=y, label=groups, smoother_order=1).render(), "line")
    for s in lines:
        mask = groups == s["name"].split()[0]
        gx, gy = np.array(s["data"]).T
        assert gy == pytest.approx(np.polyval(np.polyfit(x[mask], y[mask], 1), gx), abs=1e-8)
        assert gx.min() == pytest.approx(x[mask].min()) and gx.max() == pytest.approx(x[mask].max())
    assert not series_of(mc.scatterplot(x=x, y=y, smoother_order=None).render(), "line")


def test_large_scatters_follow_allow_large_and_sampling():
    n = 25_000
    x = np.arange(n, dtype=float)
    big = mc.scatterplot(x=x, y=x).render()["series"][0]
    assert len(big["data"]) == n and big["large"] is True
    small = mc.scatterplot(x=x, y=x, samples_color=x, allow_large=False).render()["series"][0]
    kept = np.array(small["data"])
    assert len(kept) == mc.plot.config.MAX_SCATTER_POINTS and "large" not in small
    assert np.all(np.diff(kept[:, 0]) > 0) and np.all(kept[:, 2] == kept[:, 0])  # rows kept whole, in order
    assert len(mc.scatterplot(x=x, y=x, allow_large=False, max_points=100).render()["series"][0]["data"]) == 100
    three = mc.scatter3Dplot(x=x, y=x, z=x).render()["series"][0]["data"]
    assert len(three) == mc.plot.config.MAX_SCATTER3D_POINTS
    assert len(mc.scatter3Dplot(x=x, y=x, z=x, sampling=False).render()["series"][0]["data"]) == n


def test_scatter_reads_dates_as_a_time_axis():
    dates = pd.date_range("2024-01-01", periods=5, freq="D").to_numpy()
    o = mc.scatterplot(x=dates, y=np.arange(5.0), smoother_order=1).render()
    assert o["xAxis"][0]["type"] == "time"
    assert o["series"][0]["data"][1][0] - o["series"][0]["data"][0][0] == 86_400_000


@pytest.mark.parametrize("values, axis_type, first", [
    (np.array(["b", "a", "b"], dtype=object), "category", "b"),
    (pd.Series(["Male", "Female", None]), "category", "Male"),
    (pd.Series(["2024-03-01", None, "2024-03-02 12:00:00"]), "time", 1709251200000.0),
    (pd.Series([pd.Timestamp("2024-03-01").date(), None]), "time", 1709251200000.0),
    (np.array(["1.5", "2", None], dtype=object), "value", 1.5),
    (pd.Series(["2024-03-01", "March"]), "category", "2024-03-01"),  # not all dates: text
])
def test_builders_read_a_column_as_numbers_dates_or_categories(values, axis_type, first):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scatter = mc.scatterplot(x=values, y=np.arange(len(values), dtype=float)).render()
        line = mc.lineplot(values, np.arange(len(values), dtype=float)).render()
    for o in (scatter, line):
        assert o["xAxis"][0]["type"] == axis_type and o["series"][0]["data"][0][0] == first
    if axis_type == "category":
        assert sorted(scatter["xAxis"][0]["data"]) == scatter["xAxis"][0]["data"]
        three = mc.scatter3Dplot(x=values, y=[1.0] * len(values), z=[2.0] * len(values)).render()
        assert three["series"][0]["data"][0][2] == first  # the tooltip names the category
        with pytest.raises(ValueError, match="histplot: x must hold numbers or dates, not text"):
            mc.histplot(x=values)


# ---------------------------------------------------------------------------
# Values, NaN and chart objects
# ---------------------------------------------------------------------------

def test_missing_and_infinite_values_become_null():
    o = mc.heatmap(np.array([[np.nan, 1.0], [np.inf, -np.inf]]), row_names=["r0", "r1"], col_names=["c0", "c1"]).render()
    assert [d[2] for d in o["series"][0]["data"]] == [None, 1.0, None, None]
    assert o["xAxis"][0]["data"] == ["r0", "r1"] and o["yAxis"][0]["data"] == ["c0", "c1"]
    line = mc.lineplot([0, 1, 2], [1.0, np.nan, np.inf]).render()
    assert [p[1] for p in line["series"][0]["data"]] == [1.0, None, None]
    strict_json(line)
    # Runs of equal values (a step line) keep every value as it is, the sign of a zero too.
    y = [2.5, 2.5, 0.0, -0.0, -0.0, np.nan, 0.0, 2.5]
    line = mc.lineplot(np.arange(8.0), y).render()
    got = [p[1] for p in line["series"][0]["data"]]
    assert got == [2.5, 2.5, 0.0, 0.0, 0.0, None, 0.0, 2.5]
    assert [np.signbit(v) for v in got if v == 0] == [False, True, True, False]


def test_to_plain_converts_numpy_pandas_and_nested_values():
    value = {
        "a": np.float32(1.5), "b": np.int64(3), "c": np.array([[1.0, np.nan]]), "d": (1, np.bool_(True)),
        "e": pd.Timestamp("2024-01-02"), 5: {"x": float("inf")}, "f": np.array(["u", "v"]),
    }
    assert mc.to_plain(value) == {
        "a": 1.5, "b": 3, "c": [[1.0, None]], "d": [1, True], "e": "2024-01-02T00:00:00", "5": {"x": None},
        "f": ["u", "v"],
    }


def test_tooltip_precision_defaults_to_four_and_follows_set_tooltip():
    chart = mc.barplot(x=["a"], y=[1])
    assert chart.render()["tooltip"]["precision"] == 4
    chart.set_tooltip(precision=0)
    assert chart.render()["tooltip"]["precision"] == 0


def typed(value):
    """Options with the type of every value beside it (1 == 1.0 == True otherwise); chart and event ids left out."""
    if isinstance(value, dict):
        return ("dict", {k: typed(v) for k, v in value.items() if k not in ("chart_id", "event_id")})
    if isinstance(value, list):
        return ("list", [typed(v) for v in value])
    return (type(value).__name__, value)


@pytest.mark.parametrize("case", sorted(gallery.CASES))
def test_a_final_render_gives_what_render_gives_and_keeps_it(case):
    # The package's builders render the charts they drop with _render_final: the
    # series move into the options.  The options equal render()'s, value and type,
    # and what is done to the chart afterwards does not reach them.
    chart = gallery.CASES[case]()
    expected = typed(copy.deepcopy(chart).render())
    options = _render_final(chart)
    assert typed(options) == expected
    for c in chart.charts if isinstance(chart, mc.SubPlots) else [chart]:
        c.render()
        for s in c.series:
            for item in s.get("data", []):
                if isinstance(item, dict):
                    item["value"] = -1
        c.add_hline(123.0)
        c.yAxis[0]["name"] = "changed"
        c.render()
    assert typed(options) == expected


def test_lines_over_one_grid_and_names_given_as_texts():
    # Lines drawn one after another over the same x, over another x of the
    # same length, and with NaN in x: each keeps its own points.
    grid = np.linspace(0, 1, 100)
    steps = np.repeat([1.0, 2.0], 50)
    names = ["low"] * 50 + ["high"] * 50
    first = mc.lineplot(grid, steps, names=names).render()["series"][0]["data"]
    again = mc.lineplot(grid, steps[::-1], names=np.array(names)).render()["series"][0]["data"]
    assert first[0] == [0.0, 1.0, "low"] and first[99] == [1.0, 2.0, "high"]
    assert again == [[x, y, n] for x, y, n in zip(grid.tolist(), steps[::-1].tolist(), names)]
    other = grid * 2
    other[3] = np.nan
    moved = mc.lineplot(other, steps, names=names).render()["series"][0]["data"]
    assert [p[0] for p in moved] == [None if i == 3 else 2 * x for i, x in enumerate(grid.tolist())]
    # names that are not all texts are converted as before
    mixed = mc.lineplot([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], names=["a", 2, 2.5]).render()["series"][0]["data"]
    assert [p[2] for p in mixed] == ["a", "2", "2.5"]
    with pytest.raises(ValueError, match="names must have the same length"):
        mc.lineplot(grid, steps, names=names[:-1])


def test_a_final_render_copies_what_someone_else_holds():
    chart = mc.lineplot([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], names=["a", "b", "c"])
    data = chart.series[0]["data"]
    options = _render_final(chart)
    drawn = options["series"][0]["data"]
    assert drawn == [[0.0, 1.0, "a"], [1.0, 2.0, "b"], [2.0, 3.0, "c"]]
    data[0][1] = 99.0
    data.append([9.0, 9.0, "z"])
    drawn[1][1] = -1.0
    assert drawn[0] == [0.0, 1.0, "a"] and len(drawn) == 3 and data[1] == [1.0, 2.0, "b"]

    # one point held: that point is copied, the others are handed out
    chart = mc.lineplot([0.0, 1.0], [1.0, 2.0], names=["a", "b"])
    point = chart.series[0]["data"][1]
    options = _render_final(chart)
    point[0], point[2] = 42.0, "z"
    assert options["series"][0]["data"][1] == [1.0, 2.0, "b"]

    # points changed after the build still come out plain: NumPy numbers, NaN, a tuple, a nested dict
    chart = mc.lineplot([0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0], names=["a", "b", "c", "d"])
    data = chart.series[0]["data"]
    data[0][1], data[1][1], data[2] = np.float64(5.0), float("nan"), (2.0, 3.0, "c")
    data[3] = {"value": [3.0, np.float64(4.0)], "name": "d"}
    del data
    drawn = _render_final(chart)["series"][0]["data"]
    assert typed(drawn) == typed([[0.0, 5.0, "a"], [1.0, None, "b"], [2.0, 3.0, "c"],
                                  {"value": [3.0, 4.0], "name": "d"}])

    # a list the chart holds twice (categories of bars and of their axis) comes out twice
    options = _render_final(mc.barplot(x=["a", "b"], y=[1, 2]))
    assert options["series"][0]["x_value"] == options["xAxis"][0]["data"] == ["a", "b"]
    assert options["series"][0]["x_value"] is not options["xAxis"][0]["data"]


def test_chart_attributes_are_option_dicts_that_pickle_and_copy():
    chart = gallery.pointwise_linear_fi()
    assert chart.series[0].type == "bar" and chart.series[0]["x_value"] == chart.series[0].x_value
    chart.grid.left = "3%"
    assert chart.render()["grid"]["left"] == "3%"
    with pytest.raises(AttributeError):
        chart.grid.no_such_setting
    for clone in (copy.deepcopy(chart), pickle.loads(pickle.dumps(chart))):
        assert clone.render()["series"] == chart.render()["series"]
        assert type(clone.series[0]) is mc.OptionDict


def test_figure_takes_a_chart_and_chart_add_uses_a_second_axis():
    fig = mc.Figure()
    fig.add(mc.heatmap(np.eye(2)))
    assert fig.render()["series"][0]["type"] == "heatmap" and fig.render()["visualMap"] is not None
    fig = mc.Figure(chart_id="area-1", figsize=(4, 3))
    o = fig.render()
    assert o["chart_id"] == "area-1" and o["figsize"] == {"width": 4, "height": 3}
    base = mc.lineplot([0, 1], [0, 1], label="a")
    base.add(mc.lineplot([0, 1], [5, 6], label="b"), yaxis_idx=1)
    o = base.render()
    assert len(o["yAxis"]) == 2 and [s.get("yAxisIndex", 0) for s in o["series"]] == [0, 1]


@pytest.mark.parametrize("enabled", [True, False])
def test_drawing_lines_leaves_the_collector_as_it_was(enabled):
    import gc

    from velkor.vazuzovod.utils.slice_base import SlicingTestBase

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        mc.lineplot(np.linspace(0, 1, 1000), np.arange(1000.0), names=["p"] * 1000).render()
        assert gc.isenabled() is enabled
        SlicingTestBase._visualize_1D_numerical(scores=np.array([1.0, 2.0]), ticks=np.array(["a", "b"]),
                                                counts=np.array([3, 4]), feature_name="x", name="n")
        assert gc.isenabled() is enabled
        with pytest.raises(ValueError):
            mc.lineplot(np.linspace(0, 1, 10), np.arange(9.0)).render()
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_marked_lines_on_an_empty_chart_and_labelled():
    fig = mc.Figure()
    fig.add_hline(1.0, line_type="dotted", color="#333", label="limit")
    mark = fig.render()["series"][0]["markLine"]["data"][0]
    assert mark["yAxis"] == 1.0 and mark["label"]["formatter"] == "limit" and mark["lineStyle"]["type"] == "dotted"


def _axis_after(build, line):
    chart = build()
    if line[0] == "y":
        chart.add_hline(line[1], line_type="dashed", color="red")
    else:
        chart.add_vline(line[1], line_type="dashed", color="red")
    o = chart.render()
    return o["yAxis" if line[0] == "y" else "xAxis"][0]


@pytest.mark.parametrize("build, line, lo, hi", [
    # a threshold above every segment's score: the axis reaches it (and starts where the data do)
    (lambda: mc.lineplot([0, 1, 2], [0.62, 0.71, 0.66]), ("y", 0.83), (0.55, 0.62), (0.83, 0.9)),
    (lambda: mc.lineplot([0, 1, 2], [0.62, 0.71, 0.66]), ("y", 0.4), (0.3, 0.4), (0.71, 0.8)),
    # bars keep zero on their axis
    (lambda: mc.barplot(x=["a", "b"], y=[1.0, 3.0]), ("y", 5.0), (0.0, 0.0), (5.0, 6.0)),
    (lambda: mc.scatterplot(x=[1.0, 2.0], y=[1.0, 2.0]), ("x", -5.0), (-6.0, -5.0), (2.0, 3.0)),
])
def test_an_axis_reaches_the_lines_marked_against_it(build, line, lo, hi):
    axis = _axis_after(build, line)
    assert lo[0] <= axis["min"] <= lo[1] and hi[0] <= axis["max"] <= hi[1]
    assert len(repr(axis["min"])) < 8 and len(repr(axis["max"])) < 8  # round ends: 0.6, not 0.6000000000000001


def test_an_axis_keeps_its_range_when_the_line_lies_inside_or_the_range_is_the_callers():
    assert "max" not in _axis_after(lambda: mc.lineplot([0, 1], [0.6, 0.8]), ("y", 0.7))

    def fixed():
        chart = mc.lineplot([0, 1], [0.6, 0.8])
        chart.set_yaxis(lim=[0.5, 0.75])
        return chart

    axis = _axis_after(fixed, ("y", 0.9))
    assert (axis["min"], axis["max"]) == (0.5, 0.75)


def test_point_and_cell_names_head_the_tooltips():
    line = mc.lineplot([0.0, 0.5, 1.0, 0.0], [1.0, 2.0, 3.0, 4.0], label=["a", "a", "a", "b"],
                       names=["s0", "s1", "s1", "s9"]).render()
    # a point is [x, y, name]; its series encodes the third column as the item name
    assert [[p[2] for p in s["data"]] for s in line["series"]] == [["s0", "s1", "s1"], ["s9"]]
    assert line["series"][0]["data"][1] == [0.5, 2.0, "s1"]
    assert line["series"][1]["encode"] == {"x": 0, "y": 1, "itemName": 2, "tooltip": 1}
    assert "encode" not in mc.lineplot([0.0, 1.0], [1.0, 2.0]).render()["series"][0]
    text_x = mc.lineplot(["a", "b"], [1.0, 2.0], names=["s0", "s1"]).render()
    assert text_x["series"][0]["data"] == [["a", 1.0, "s0"], ["b", 2.0, "s1"]]
    heat = mc.heatmap(np.array([[1.0, 2.0], [3.0, 4.0]]), names=[["a|c", "a|d"], ["b|c", "b|d"]]).render()
    assert [(d["name"], d["value"]) for d in heat["series"][0]["data"]][1] == ("a|d", [0, 1, 2.0])


def test_a_dense_label_axis_sizes_the_chart_unless_the_caller_did():
    pairs = ["pair %d" % i for i in range(28)]
    o = mc.barplot(x=pairs, y=np.arange(28.0), orient="horizontal").render()
    assert o["figsize"]["height"] >= 28 * 18 and o["auto_size"] is True
    assert mc.barplot(x=pairs[:5], y=np.arange(5.0), orient="horizontal").render()["figsize"]["height"] == 400
    sized = mc.barplot(x=pairs, y=np.arange(28.0), orient="horizontal")
    sized.set_figsize(figsize=(600, 300))
    assert sized.render()["figsize"]["height"] == 300


def test_layout_cells_at_the_left_edge_leave_pixel_room_for_labels_and_names():
    o = gallery.slice_1d_numerical().render()
    main, sizes = o["media"][0]["option"]["grid"]
    # the same pixel margin for both cells (steps stay above their bars), room for "Counts" and its labels
    assert main["left"] == sizes["left"] and isinstance(main["left"], int) and main["left"] >= 40
    assert main["right"] == sizes["right"] and "width" not in main
    wide = mc.barplot(x=["[0.00, 2.30)", "[2.30, 4.60)"], y=[1, 2])
    wide.set_xaxis(axis_label_rotate=20)
    cells = mc.SubPlots([wide], subplots_grid=[1, 1]).render()["media"][0]["option"]["grid"]
    assert cells[0]["left"] >= 6.5 * 12 * 0.9  # the first rotated label swings left of the plot


def test_bar_stem_value_labels_get_room_beyond_the_bars():
    plain = mc.barstemplot(x=["a", "b"], y=[0.9, -0.2]).render()
    labelled = mc.barstemplot(x=["a", "b"], y=[0.9, -0.2], value=[123456.789, 2.0]).render()
    assert plain["xAxis"][0]["max"] == 1.0 and labelled["xAxis"][0]["max"] >= 1.25


@pytest.mark.parametrize("call,error", [
    (lambda: mc.barplot(x=["a", "b"], y=[1]), ValueError),
    (lambda: mc.lineplot([1, 2], [1, 2, 3]), ValueError),
    (lambda: mc.heatmap(np.ones((2, 2)), row_names=["a"]), ValueError),
    (lambda: mc.histplot([1.0, 2.0], bins=0), ValueError),
    (lambda: mc.scatterplot(x=[1.0, 2.0], y=[1.0, 2.0], smoother_order=-1), ValueError),
    (lambda: mc.SubPlots([mc.barplot(x=["a"], y=[1])], subplots_position=[]), ValueError),
    (lambda: mc.SubPlots(["not a chart"]), TypeError),
    (lambda: mc.barplot(x=["a"], y=[1]).set_xaxis(lim=[0]), ValueError),
    (lambda: mc.lineplot([1, 2], [1, 2], names=["a"]), ValueError),
    (lambda: mc.heatmap(np.ones((2, 2)), names=[["a", "b"]]), ValueError),
])
def test_inconsistent_arguments_are_refused(call, error):
    with pytest.raises(error):
        call().render()


def _self_referencing():
    d = {"a": 1}
    d["self"] = d
    return d


def _deep(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


class _Chart:
    def render(self):
        return {}


# Each of these crashed the interpreter (reads past the end of a list, unbounded
# recursion) or surfaced as "RuntimeError: std::bad_cast".
@pytest.mark.parametrize("call, error, message", [
    (lambda: mc.histplot(x=np.arange(10.0), label=np.array(["a"] * 3)), ValueError, "label must have the same length"),
    (lambda: mc.heatmap(np.ones((3, 3)), extent=(0, 1)), ValueError, "extent must hold four numbers"),
    (lambda: mc.to_plain(_self_referencing()), ValueError, "Circular reference detected"),
    (lambda: mc.to_plain(_deep(100_000)), RecursionError, "maximum"),
    (lambda: mc.to_plain({"k": (_deep(100_000),)}), RecursionError, "maximum"),
    (lambda: mc.plotvane_plot(_self_referencing(), return_html=True, silent=True), ValueError, "Circular reference"),
    (lambda: mc.plotvane_plot({"series": [_deep(100_000)]}, return_html=True, silent=True), RecursionError, "maximum"),
    (lambda: mc.histplot(x=np.arange(10.0), bins=2 ** 63), ValueError, "bins must be between 1 and 1000000"),
    (lambda: mc.histplot(x=np.arange(10.0), bins=[0.0, np.nan, 1.0]), ValueError, "increase monotonically"),
    (lambda: mc.scatterplot(x=np.arange(3.0), y=np.arange(3.0), max_points=-1), ValueError, "max_points must be at least 1"),
    (lambda: mc.scatter3Dplot(x=[1.0], y=[1.0], z=[1.0], max_points=2 ** 64), ValueError, "max_points must be at most"),
    (lambda: mc.scatterplot(x=[1.0], y=[1.0], symbol_size=2 ** 70), ValueError, "symbol_size must be between"),
    (lambda: mc.scatterplot(x=[1.0, 2.0], y=[1.0, 2.0], smoother_order=2 ** 40), ValueError, "smoother_order"),
    (lambda: mc.kdeplot(x=[1.0, 2.0], grid_size=2 ** 63), ValueError, "grid_size must be between 2"),
    (lambda: mc.kdeplot(x=[1.0, 2.0], grid_size="many"), TypeError, "grid_size must be an integer"),
    (lambda: mc.barplot(x=["a"], y=[1]).set_xaxis(axis_name="x", axis_idx=-1), ValueError, "axis_idx must be between 0"),
    (lambda: mc.barplot(x=["a"], y=[1]).set_yaxis(axis_idx=2 ** 62), ValueError, "axis_idx must be between 0"),
    (lambda: mc.barplot(x=["a"], y=[1]).add(mc.barplot(x=["b"], y=[2]), yaxis_idx=-3), ValueError, "yaxis_idx"),
    (lambda: _with(mc.barplot(x=["a"], y=[1]), series="not a list").add_hline(1.0), TypeError, "expected a list, got str"),
    (lambda: _with(mc.SubPlots([mc.barplot(x=["a"], y=[1])]), subplots_grid=[1]).render(), ValueError,
     "subplots_grid must hold two numbers"),
    (lambda: _with(mc.SubPlots([_Chart()]), charts=(1,)).render(), TypeError, "expected a list, got tuple"),
])
def test_hostile_arguments_raise_instead_of_crashing(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_adding_a_chart_without_axes_gives_a_new_axis():
    chart = mc.barplot(x=["a"], y=[1])
    chart.add(_with(mc.barplot(x=["b"], y=[2]), yAxis=[]), yaxis_idx=1)
    assert len(strict_json(chart.render())["yAxis"]) == 2


def _with(chart, **attributes):
    for name, value in attributes.items():
        setattr(chart, name, value)
    return chart


def test_empty_and_constant_data_still_render():
    for chart in (mc.histplot(np.array([])), mc.kdeplot(x=np.array([2.0, 2.0])), mc.kdeplot(x=np.array([])),
                  mc.scatterplot(x=[1.0], y=[1.0], smoother_order=3), mc.boxplot(x=["a"], y=[np.nan]),
                  mc.heatmap(np.full((2, 2), np.nan)), mc.scatter3Dplot(x=[1.0], y=[1.0], z=[1.0])):
        strict_json(chart.render())


# ---------------------------------------------------------------------------
# Package helpers
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("values,digits", [
    ([1, 2, 3], 0), ([0.0, 100.5], 0), ([0.0, 1.0, 0.5], 2), ([0.01, 0.05], 4), ([np.nan, 0.5, 0.75], 3),
    ([], 0),
])
def test_auto_round_num(values, digits):
    assert mc.plot.utils.auto_round_num(np.array(values, dtype=float)) == digits


def test_get_itemheight_spans_the_plot_between_margins():
    h = mc.plot.utils.get_itemheight(top="10%", bottom="20%", height=400)
    assert h == 400 - 40 - 80 - 60
    assert mc.plot.utils.get_itemheight(top="10%", bottom="20%", height=400, with_title=True) == h - 30
    assert mc.plot.utils.get_itemheight(top=50, bottom="20%", height=400) == 400 - 50 - 80 - 60
    assert mc.plot.utils.get_itemheight(top="90%", bottom="20%", height=100) == 20


def test_module_layout_matches_the_dotted_paths_callers_use():
    import plotvane.plot.config
    import plotvane.plot.utils
    import plotvane.render.local_server.utils
    import plotvane.render.utils

    assert mc.render.utils.plotvane_plot is mc.plotvane_plot
    assert mc.render.local_server.utils.get_resource is mc.get_resource
    assert all(c.startswith("#") for c in mc.plot.config.DEFAULT_SQUENCIAL_PALETTE)


# ---------------------------------------------------------------------------
# Crowded charts stay readable: rows get their lines, long names their room
# ---------------------------------------------------------------------------

def drawn_height(options):
    """The height of the area a chart is drawn in (as the notebook and the HTML fragment size it)."""
    html = mc.render.utils.plotvane_plot(options, return_html=True, silent=True)
    return int(html.split("height:", 1)[1].split("px", 1)[0])


def test_a_chart_of_many_rows_is_drawn_a_line_per_row_whatever_size_is_set():
    names = ["region_%03d" % i for i in range(267)]
    chart = mc.barstemplot(x=names, y=np.linspace(-1, 1, 267), value=np.arange(267.0))
    chart.set_figsize(figsize=(538, 430))
    o = chart.render()
    assert o["figsize"]["height"] == 430 and o["min_height"] >= 267 * 18
    assert drawn_height(o) == o["min_height"]
    # a panel sets its size on the options afterwards: the drawing still gives each row its line
    o["figsize"] = {"width": 538, "height": 430}
    assert drawn_height(o) == o["min_height"]
    few = mc.barstemplot(x=names[:8], y=np.linspace(-1, 1, 8))
    few.set_figsize(figsize=(538, 430))
    assert few.render()["min_height"] < 430 and drawn_height(few.render()) == 430
    # a layout is as high as its densest cell asks
    heat = mc.heatmap(np.ones((5, 23)), row_names=["PC%d" % i for i in range(5)], col_names=names[:23])
    bars = mc.barplot(x=["PC%d" % i for i in range(5)], y=np.ones(5))
    layout = mc.SubPlots([bars, heat], subplots_grid=[10, 10],
                         subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]]).render()
    assert layout["min_height"] >= 23 * 18 / 0.6


def test_long_category_names_are_shortened_in_the_middle_and_kept_whole_in_the_data():
    names = ["customer_monthly_average_account_balance_%02d" % i for i in range(10)]
    standing = mc.barplot(x=names, y=np.arange(10.0))
    standing.set_xaxis(axis_label_rotate=90)
    standing.set_yaxis(axis_name="PSI")
    o = standing.render()
    # standing names take at most a third of the chart's height
    assert o["xAxis"][0]["data"] == names and o["xAxis"][0]["axisLabel"]["shorten"] == 19
    assert o["grid"]["bottom"] == "4%"  # no x name below the standing labels
    standing.set_figsize(figsize=(538, 280))
    assert standing.render()["xAxis"][0]["axisLabel"]["shorten"] == 13
    beside = mc.barplot(x=names, y=np.arange(10.0), orient="horizontal").render()
    assert beside["yAxis"][0]["axisLabel"]["shorten"] == 30 and beside["yAxis"][0]["data"] == names
    short = mc.barplot(x=["a", "b"], y=[1.0, 2.0])
    short.set_xaxis(axis_label_rotate=90)
    assert "shorten" not in short.render()["xAxis"][0]["axisLabel"]


@pytest.mark.parametrize("value, shown", [
    (52.774267678558765, "= 52.77"),
    ("52.774267678558765, 0.7031492297948334", "= 52.77, 0.7031"),
    ((1690.0, -121.87), "= 1690, -121.9"),
    (123456.789, "= 123457"),
    ("north, 0.125", "= north, 0.125"),
    ("0x1A, inf, 1e3", "= 0x1A, inf, 1000"),
])
def test_bar_stem_values_are_written_short(value, shown):
    values = np.empty(2, dtype=object)
    values[0], values[1] = value, "other"
    o = mc.barstemplot(x=["a", "b"], y=[1.0, -1.0], value=values).render()
    assert o["series"][0]["data"][0]["label"]["formatter"] == shown


def test_the_name_of_a_value_axis_stands_clear_of_the_ticks_a_marked_line_adds():
    chart = mc.barplot(x=["g1"], y=[0.23])
    chart.set_yaxis(axis_name="AIR")
    chart.add_hline(0.8, line_type="dashed", color="red")
    axis = chart.render()["yAxis"][0]
    assert axis["max"] >= 0.8 and axis["nameGap"] >= 7 * 3 + 14  # past labels such as "0.8" and "0.25"
    # a line between zero and the bar is on the axis as it stands: no range is set
    above = mc.barplot(x=["g1"], y=[0.84])
    above.add_hline(0.8)
    assert "min" not in above.render()["yAxis"][0] and "max" not in above.render()["yAxis"][0]


def test_each_groups_trend_curve_takes_its_colour_and_a_legend_entry():
    rng = np.random.default_rng(2)
    x = rng.normal(size=400)
    groups = np.where(x > 0.5, "high", np.where(x < -0.5, "low", "mid"))
    y = x + (groups == "high") * 2 + rng.normal(scale=0.1, size=400)
    # a small drawn sample meets the groups in another order than the whole column
    o = mc.scatterplot(x=x, y=y, label=groups, smoother_order=1, allow_large=False, max_points=20).render()
    points = {s["name"]: s["itemStyle"]["color"] for s in series_of(o, "scatter")}
    trends = {s["name"]: s["lineStyle"]["color"] for s in series_of(o, "line")}
    assert sorted(trends) == ["high trend", "low trend", "mid trend"]
    assert all(trends[g + " trend"] == points[g] for g in points)
    assert o["legend"]["data"][:len(points)] == list(points) and set(trends) <= set(o["legend"]["data"])


def test_a_diverging_colour_scale_is_centred_on_zero():
    vm = mc.heatmap(np.array([[-0.2, 1.0], [0.5, 0.1]])).render()["visualMap"]
    assert (vm["min"], vm["max"]) == (-1.0, 1.0) and vm["inRange"]["color"] == mc.plot.config.DEFAULT_DIVERGING_PALETTE


def test_shares_on_a_percent_axis_stay_shares_for_the_drawing_script_to_write_in_per_cent():
    shares = mc.barplot(x=["a", "b"], y=[0.25, 0.75])
    shares.set_yaxis(axis_name="Percentage", percent=True)
    o = shares.render()
    assert o["yAxis"][0]["percent"] is True and [d["value"] for d in o["series"][0]["data"]] == [0.25, 0.75]


def test_three_dimensional_tick_labels_stand_outside_the_box():
    rng = np.random.default_rng(0)
    chart = mc.scatter3Dplot(x=rng.normal(size=50), y=rng.normal(size=50), z=rng.normal(size=50))
    chart.set_xaxis(axis_name="customer_monthly_average_account_balance_00")
    o = chart.render()
    labels = [d for s in o["series"] if s["type"] == "scatter" and s.get("silent") for d in s["data"]]
    ticks = [d for d in labels if d["label"].get("fontWeight") != "bold"]
    names = [d for d in labels if d["label"].get("fontWeight") == "bold"]
    places = [tuple(round(v, 9) for v in d["value"]) for d in ticks]
    assert len(places) == len(set(places)) == 13  # a corner two edges share is labelled once
    assert all(d["label"]["offset"] != [0.0, 0.0] for d in ticks)
    # each name beyond its ticks (farther out along the same way), a long one shortened in the middle
    step = lambda d: np.hypot(*d["label"]["offset"])
    assert all(step(n) > max(step(t) for t in ticks) for n in names)
    assert names[0]["name"] == "customer_monthl\u2026unt_balance_00" and len(names[0]["name"]) == 30
