"""The notebook report: the table widgets, the report card of ReportLayout (built headless) and
display_test_results on registered results."""
import copy
import sys
import types

import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd
import pytest
import traitlets

import plotvane as mc
import plotvane_gallery as gallery
import velkor.dashboard.report_layout as report_layout
from velkor.dashboard.custom_widgets.table import VelkorRowSelectableTable, VelkorSimpleTable
from velkor.dashboard.report_layout import ReportLayout
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

INFO_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"

# ---------------------------------------------------------------- table widgets


@pytest.mark.parametrize("cls, traits", [
    (VelkorSimpleTable, {"v_model": [], "selected": [], "headers": [], "desserts": [], "dense": False,
                         "class_": "", "style_": ""}),
    (VelkorRowSelectableTable, {"v_model": [], "selected": [], "headers": [], "desserts": [], "selected_idx": 0,
                                "class_": "", "style_": ""}),
])
def test_table_traits(cls, traits):
    assert cls.__bases__ == (v.VuetifyTemplate,)
    assert [n for n in cls.__dict__ if n in traits] == list(traits)
    table = cls()
    for name, default in traits.items():
        assert getattr(table, name) == default
        assert cls.class_traits()[name].metadata.get("sync") is True, name
    built = cls(headers=["Feature", "Count"], desserts=[["a", 1], ["b", 2.5]], style_="width:100%;")
    assert (built.headers, built.desserts, built.style_) == (["Feature", "Count"], [["a", 1], ["b", 2.5]], "width:100%;")


def test_table_templates():
    plain, selectable = VelkorSimpleTable().template, VelkorRowSelectableTable().template
    for template in (plain, selectable):
        assert '<v-simple-table' in template and ':class="class_"' in template and ':style="style_"' in template
        assert 'v-for="(header, h) in headers"' in template and 'class="text-left"' in template
        assert '{{ header }}</th>' in template
        assert 'v-for="(row, r) in desserts"' in template and 'v-for="(cell, c) in row"' in template
    assert ':dense="dense"' in plain and "dense" not in selectable
    assert '@click="click_row(r)"' in selectable and ":class=\"{ selected: r === selected_idx }\"" in selectable
    # Rows keep their height; a compact table narrows its padding, keeps numbers on one line and wraps texts.
    assert 'class="simple-row"' in selectable and "'height: 40px !important'" in selectable
    assert "compact ? 'height: 40px !important; padding: 0 4px; font-size: 13px; '" in selectable
    assert "(typeof cell === 'string' ? 'overflow-wrap: anywhere;' : 'white-space: nowrap;')" in selectable
    assert "click_row" not in plain and "compact" not in plain


def browser_click(table, row):
    """What the widget framework does when the browser calls click_row(row)."""
    table._handle_event(None, {"event": "click_row", "data": row}, [])


def test_row_clicks_reach_the_latest_callback_only():
    table = VelkorRowSelectableTable(headers=["a"], desserts=[[1], [2], [3]])
    assert table.events == ["click_row"]
    browser_click(table, 1)  # nothing installed: nothing happens
    first, second = [], []
    table.on_click(first.append)
    table.on_click(second.append)
    browser_click(table, 2)
    browser_click(table, 2)
    assert first == [] and second == [2, 2] and table.selected_idx == 0
    assert table.vue_click_row.__name__ == "click_func"
    with pytest.raises(traitlets.TraitError):
        table.selected_idx = "x"
    assert table.selected_idx == 0


# ---------------------------------------------------------------- the report card


class Suite:
    """A stand-in for the test suite: a name and fresh copies of stored results."""

    def __init__(self, name, results):
        self.name, self.results, self.calls, self.handed = name, results, [], []

    def load_registered_test(self, **kwargs):
        self.calls.append(kwargs)
        found = self.results.get(kwargs["name"])
        found = copy.deepcopy(found)
        self.handed.append(found)
        return found


def stored(table=None, options=None, data="credit", model="XGB", inputs=None):
    return {"key": "k", "inputs": inputs if inputs is not None else {"metric": "MSE"}, "model": model, "data": data,
            "value": None, "options": options, "table": table, "name": "ignored"}


def parts(card):
    """(scrolling area, inner container, heading rows container, area) of a report card."""
    scroller = card.children[0]
    container = scroller.children[0]
    row_widget = container.children[0]
    return scroller, container, row_widget, row_widget.children[2]


def blocks(card):
    """The blocks of the card's area, split at the dividers."""
    out, current = [], []
    for widget in parts(card)[3].children:
        current.append(widget)
        if isinstance(widget, v.Divider):
            out.append(current)
            current = []
    assert current == []
    return out


def text_of(widget):
    return "".join(c if isinstance(c, str) else text_of(c) for c in widget.children)


def test_construction_and_card_frame(monkeypatch):
    with pytest.raises(TypeError, match=r"^Argument 'panel_height' has incorrect type \(expected int, got bool\)$"):
        ReportLayout(Suite("s", {}), True)
    with pytest.raises(TypeError, match=r"^Argument 'overflow_y' has incorrect type \(expected str, got NoneType\)$"):
        ReportLayout(Suite("s", {}), overflow_y=None)
    layout = ReportLayout(ts=Suite("s", {}))
    assert (layout.panel_height, layout.overflow_y, layout.whole_panel, layout.flex_width) == (800, "scroll", None, "99%")
    card = layout.show_panel([])
    assert card is layout.whole_panel and isinstance(card, v.Card)
    assert card.style_ == "padding: 0px 20px;margin: 2px;max-height:815px"
    scroller, container, row_widget, area = parts(card)
    assert (scroller.tag, scroller.class_, scroller.style_) == ("div", "m-0 p-0", "overflow-y: scroll; padding-left:2px")
    assert container.style_ == "padding-top:0px; padding-bottom:0px; max-height:804px"
    heading, rule, _ = row_widget.children
    (h2,) = heading.children
    assert (h2.tag, h2.style_, h2.children) == ("h2", "margin-bottom: 10px;", ["vazuzovod-generated Report: s"])
    assert rule.children[0].class_ == "my-4"
    assert (area.tag, area.children) == ("div", [])

    small = ReportLayout(Suite("s", {}), 600, "auto").show_panel([])
    assert small.style_.endswith("max-height:615px") and parts(small)[1].style_.endswith("max-height:604px")
    assert parts(small)[0].style_ == "overflow-y: auto; padding-left:2px"

    shown = []
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    monkeypatch.setattr(report_layout, "display", shown.append)
    assert ReportLayout(Suite("s", {})).flex_width == 500
    (span,) = shown
    assert (span.tag, span.style_) == ("span", "display: none")


@pytest.mark.parametrize("name, heading", [("a-b-c", "a-b"), ("a-b-c-d", "a-b-c"), ("a-b", "a-b"), ("abc", "abc"),
                                           ("a--", "a-")])
def test_headings_and_what_the_registry_is_asked(name, heading):
    suite = Suite("s", {name: stored()})
    card = ReportLayout(suite).show_panel([name, {"name": name, "display_table": True, "display_plot": True},
                                           {"name": name, "run_id": "r9", "display_table": 0, "display_plot": 0}])
    assert [text_of(b[0]) for b in blocks(card)] == [heading] * 3
    assert suite.calls == [{"name": name}, {"name": name, "run_id": None}, {"name": name, "run_id": "r9"}]


def test_blocks_show_information_table_and_charts():
    table = pd.DataFrame({"x": [0.1234567, np.nan], "t": ["a", "b"], "n": [1, 2],
                          "mixed": [34.72677625335996, "text"]})
    options = {"pfi": gallery.pfi().render(), "ale": gallery.ale_line().render(), "none": None,
               "inner": {"rcit": gallery.rcit().render()}}
    suite = Suite("suite", {"r": stored(table=table, options=options, data="credit_pp_suite", model=["A", "B"],
                                        inputs={"features": ("x", "y")})})
    card = ReportLayout(suite).show_panel(["r", {"name": "r", "display_table": False, "display_plot": False}])
    full, bare = blocks(card)

    title, data, model, inputs, table_row, chart_row, divider = full
    assert title.children[0].tag == "h3"
    for row, label, value in [(data, "Data:", "credit_pp"), (model, "Model:", "['A', 'B']"),
                              (inputs, "Inputs:", "{'features': ('x', 'y')}")]:
        left, right = row.children
        assert (left.cols, left.children, right.cols, right.children) == (1, [label], 11, [value])
        assert left.style_ == right.style_ == INFO_STYLE
    assert (table_row.align, table_row.class_) == (chart_row.align, chart_row.class_) == ("center", "my-2")
    (widget,) = table_row.children
    assert isinstance(widget, VelkorSimpleTable) and widget.dense and widget.style_ == "width:100%;"
    assert widget.headers == ["index", "x", "t", "n", "mixed"]
    # numbers rounded in a column that mixes them with texts too
    assert widget.desserts == [[0, 0.123457, "a", 1, 34.726776], [1, None, "b", 2, "text"]]
    # a long or wide table scrolls inside its row
    assert "max-height:420px" in table_row.style_ and "overflow:auto" in table_row.style_
    assert len(chart_row.children) == 3
    for col in chart_row.children:
        assert (col.class_, col.cols, col.sm) == ("d-flex py-0", "12", "6")
        (holder,) = col.children
        assert holder.style_ == "width:100%" and isinstance(holder.children[0], ipywidgets.Output)
    for chart in (suite.handed[0]["options"][k] for k in ("pfi", "ale")):
        assert chart["figsize"] == {"height": 400, "width": "99%"} and chart["style"] == {"overflow": "hidden"}
    assert divider.class_ == "my-4"

    assert len(bare) == 6 and bare[4].children == [] and isinstance(bare[5], v.Divider)


def test_a_chart_that_asks_for_more_room_keeps_it_in_the_card():
    suite = Suite("s", {"r": stored(options={"pairs": gallery.hstatistic_pairs().render(),
                                             "pfi": gallery.pfi().render()})})
    ReportLayout(suite).show_panel(["r"])
    shown = suite.handed[0]["options"]
    assert shown["pairs"]["figsize"]["height"] >= 28 * 18 and shown["pfi"]["figsize"]["height"] == 400


@pytest.mark.parametrize("frame, headers", [
    (pd.DataFrame({"index": [1], "y": [2]}), ["index", "y"]),
    (pd.DataFrame([[1.0]], columns=pd.MultiIndex.from_tuples([("MSE", "train")])), ["index", ("MSE", "train")]),
    (pd.DataFrame({"y": [2]}, index=pd.Index(["r"], name="row")), ["row", "y"]),
])
def test_table_headers(frame, headers):
    card = ReportLayout(Suite("s", {"t": stored(table=frame)})).show_panel(["t"])
    widget = blocks(card)[0][4].children[0]
    assert [tuple(h) if isinstance(h, (list, tuple)) else h for h in widget.headers] == headers
    assert all(len(row) == len(headers) for row in widget.desserts)


def one_chart(**changes):
    options = gallery.CASES["effect_interaction"]().render()
    options.update(changes)
    return options


@pytest.mark.parametrize("options, top, with_title", [
    (one_chart(visualMap=None), None, None),
    (one_chart(visualMap={"show": False, "itemHeight": 7}), None, None),
    (one_chart(visualMap={"show": True}, grid={"top": "15%"}), "15%", False),
    (one_chart(visualMap={"show": True}, grid={"top": 60}, text="title"), 60, True),
    (one_chart(visualMap={"show": True}, grid={"top": "5%"}, grid3D={"top": "25%"}), "25%", True),
])
def test_visual_map_heights(options, top, with_title):
    suite = Suite("s", {"c": stored(options=options)})
    card = ReportLayout(suite).show_panel(["c"])
    assert len(blocks(card)[0][4].children) == 1
    drawn = suite.handed[0]["options"]
    assert list(drawn) == ["tmp"]
    visual_map = drawn["tmp"]["visualMap"]
    if top is None:
        assert visual_map == options["visualMap"]
    else:
        expected = mc.plot.utils.get_itemheight(top=top, bottom="20%", height=400, with_title=with_title)
        assert visual_map["itemHeight"] == expected


def test_failures_keep_the_previous_card():
    suite = Suite("s", {"ok": stored(), "bad": stored(options=one_chart(visualMap={"show": True}, grid={}))})
    layout = ReportLayout(suite)
    card = layout.show_panel(["ok"])
    with pytest.raises(ValueError, match="^No registered testsuite missing$"):
        layout.show_panel(["ok", "missing"])
    with pytest.raises(ValueError, match="^No registered testsuite x-y-z$"):
        layout.show_panel([{"name": "x-y-z", "display_table": True, "display_plot": True}])
    with pytest.raises(KeyError, match="display_plot"):
        layout.show_panel([{"name": "ok", "display_table": True}])
    with pytest.raises(KeyError, match="top"):  # no kernel: the output area hands the error back
        layout.show_panel(["bad"])
    assert layout.whole_panel is card


# ---------------------------------------------------------------- display_test_results


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("layout_store")))
        yield


def test_display_shows_one_block_per_registered_result(store):
    vz = WorkspaceVazuZovod(name="layout-suite")
    table = pd.DataFrame({"MSE": [0.5, 0.25]}, index=["train", "test"])
    for name, options in [("acc", gallery.pfi().render()), ("slice", {"a": gallery.slice_1d_numerical().render(),
                                                                      "b": gallery.slice_2d().render()}),
                          ("acc", None), ("plain", None)]:
        vz.register(name, ValidationResult(key=name, data="credit", model="XGB", inputs={}, table=table, options=options))
    card = vz.display_test_results("layout-suite")
    shown = blocks(card)
    assert [text_of(b[0]) for b in shown] == ["acc", "slice", "plain"]
    assert [len(b[-2].children) for b in shown] == [0, 2, 0]  # the first run of "acc" is the latest, without charts
    assert all(isinstance(b[4].children[0], VelkorSimpleTable) for b in shown)
    assert text_of(parts(card)[2].children[0]) == "vazuzovod-generated Report: layout-suite"

    picked = vz.display_test_results("layout-suite", test_list=[{"name": "slice", "display_table": False,
                                                                 "display_plot": True}])
    assert [len(b) for b in blocks(picked)] == [6]
    empty = vz.display_test_results("layout-nothing")
    assert parts(empty)[3].children == []
    assert "layout-nothing" in WorkspaceVazuZovod.list()["Name"].tolist()
