"""Notebook drawing areas and the click contract of linked charts, exercised from Python.

A click arrives from the browser as the area's `vue_click` event; these tests send that event the way the
browser does and check what reaches the handler and what the linked area shows.
"""

import numpy as np
import pytest

import plotvane as mc
from plotvane.render.local_server.utils import get_figure, get_resource
from plotvane.render.widget import ChartArea


@pytest.fixture
def shown(monkeypatch):
    """Areas that plotvane puts into the current output, in order."""
    areas = []
    monkeypatch.setattr("IPython.display.display", lambda *objs, **kw: areas.extend(objs))
    return areas


def test_plotvane_plot_draws_into_the_current_output_with_its_size(shown):
    options = mc.barplot(x=["a", "b"], y=[1.0, np.nan]).render()
    options["figsize"] = {"width": 500, "height": 300}
    options["auto_size"] = False
    options["style"]["overflow"] = "hidden"
    assert mc.plotvane_plot(options) is None
    (area,) = shown
    assert isinstance(area, ChartArea)
    assert area.options["series"][0]["data"][1]["value"] is None
    assert (area.width, area.height, area.area_style) == ("500px", "300px", "overflow: hidden; ")
    # a chart object is drawn as its rendering; a width text and sizes in hundreds of pixels are understood
    chart = mc.lineplot([0, 1], [1, 2])
    chart.set_figsize(figsize=("99%", 4))
    mc.plotvane_plot(chart)
    assert (shown[1].width, shown[1].height) == ("99%", "400px")


def test_return_html_is_silent_and_holds_the_options():
    options = mc.barplot(x=["x</script>"], y=[1]).render()
    html = mc.render.utils.plotvane_plot(options, return_html=True, silent=True)
    assert 'class="plotvane-chart"' in html and "</script>\"" not in html
    assert mc.render.utils.parse_chart_html(html) == options
    assert mc.render.utils.parse_chart_html("No llm for this feature") is None


def test_click_on_a_linked_bar_calls_the_handler_and_fills_the_figure(shown):
    """The distribution-shift pattern: set_event with a handler and additional_info, a Figure as the target."""
    calls = []
    density = {"f2": mc.kdeplot(x=np.arange(10.0)).render()}
    info = {"figsize": (4, 3), "link_id": "shift-area-1", "options": {"density": density}}

    def handler(js_input, py_input):
        calls.append((js_input, py_input))
        chosen = py_input["options"]["density"][js_input["selected"]]
        chosen["figsize"] = {"width": py_input["figsize"][0], "height": py_input["figsize"][1]}
        chosen["link_id"] = py_input["link_id"]
        chosen["auto_size"] = False
        return mc.render.utils.plotvane_plot(chosen, return_html=True, silent=True)

    bars = mc.barplot(x=["f1", "f2"], y=[0.3, 0.2])
    bars.set_event(type_="click", func=handler, link_id="shift-area-1", additional_info=info)
    options = bars.render()
    event_id = options["event"]["event_id"]
    assert get_resource(event_id) == {}

    frame = mc.Figure(chart_id="shift-area-1", figsize=(4, 3))
    frame.show()
    mc.plotvane_plot(options)
    target, chart_area = shown
    assert target.chart_id == "shift-area-1" and (target.width, target.height) == ("400px", "300px")
    assert target.is_empty()

    chart_area.vue_click({"name": "f2", "seriesName": "", "dataIndex": 1, "value": 0.2})
    (js_input, py_input), = calls
    assert js_input["selected"] == "f2" and js_input["dataIndex"] == 1
    assert py_input is info
    # the handler's HTML reached the area named by the link id, drawn as a chart of that size
    assert target.options["series"] == density["f2"]["series"]
    assert (target.width, target.height) == ("400px", "300px")
    assert chart_area.linked_options == {} and chart_area.linked_html == ""
    assert get_resource(event_id)["selected"] == "f2"
    # the handler changed the stored option in place (the caller registers it later)
    assert density["f2"]["link_id"] == "shift-area-1"


def test_click_with_a_shared_record_and_plain_text_answer(shown):
    """The explainability pattern: options carry "event", the record with "func" is kept by add_share_data."""
    seen = []

    def plot_explain(js_input, py_input):
        seen.append((js_input["selected"], list(py_input)))
        return "No llm for this feature"

    options = mc.barplot(x=["a", "b"], y=[1, 2], orient="horizontal").render()
    options["series"][0]["data"][-1]["itemStyle"]["color"] = "#ff7f0e"
    options["grid"]["left"] = "5%"
    options["figsize"] = {"width": 400, "height": 400}
    options["event"] = {"type_": "click", "event_id": "1700000000", "link_id": "explain_effect1", "task": "singleselect"}
    mc.add_share_data(id="1700000000", data={"ts": None, "figsize": (400, 400), "link_id": "explain_effect1",
                                             "func": plot_explain})
    frame = mc.Figure(chart_id="explain_effect1", figsize=(4, 4))
    frame.show()
    # the first effect chart links to the frame: it is drawn inside the waiting (empty) frame
    effect = mc.lineplot([0, 1], [0, 1]).render()
    effect.update(auto_size=False, link_id="explain_effect1", chart_id="explain_effect1")
    mc.plotvane_plot(effect)
    mc.plotvane_plot(options)
    target, chart_area = shown
    assert target.options["series"] == effect["series"]

    chart_area.vue_click({"name": "b"})
    assert seen == [("b", ["ts", "figsize", "link_id", "func"])]
    assert target.html == "No llm for this feature" and target.options == {}
    assert get_resource("1700000000")["selected"] == "b"


def test_click_without_a_target_area_shows_the_answer_below_the_chart(shown):
    bars = mc.barplot(x=["a"], y=[1])
    bars.set_event(func=lambda js, py: mc.lineplot([0, 1], [py["k"], 1]).render(), link_id="nowhere",
                   additional_info={"k": 3})
    mc.plotvane_plot(bars)
    (area,) = shown
    area.vue_click({"name": "a"})
    assert area.linked_options["series"][0]["data"][0] == [0.0, 3.0]


def test_a_failing_handler_shows_its_traceback_in_the_linked_area(shown):
    def broken(js, py):
        raise KeyError("missing feature")

    bars = mc.barplot(x=["a"], y=[1])
    bars.set_event(func=broken, link_id="err-area")
    mc.Figure(chart_id="err-area").show()
    mc.plotvane_plot(bars)
    target, area = shown
    area.vue_click({"name": "a"})
    assert "KeyError" in target.html and "missing feature" in target.html


def test_figure_registry_forgets_closed_areas(shown):
    mc.Figure(chart_id="short-lived").show()
    assert get_figure("short-lived") is shown[0]
    shown[0].close()
    shown.clear()
    import gc

    gc.collect()
    assert get_figure("short-lived") is None


def test_the_browser_gets_the_shipped_scripts_on_request(shown):
    mc.plotvane_plot(mc.barplot(x=["a"], y=[1]))
    (area,) = shown
    sent = []
    area.send = sent.append
    area.vue_need_scripts({})
    (message,) = sent
    assert message["method"] == "scripts"
    echarts_src, glue_src = message["args"]
    assert "5.5.1" in echarts_src[:2000] or "echarts" in echarts_src[:2000]
    assert "plotvane" in glue_src and len(echarts_src) > 500_000


def test_unknown_event_ids_have_an_empty_state():
    assert "selected" not in get_resource("never-registered")
