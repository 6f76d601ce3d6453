"""Every chart builder drawn by ECharts 5.5.1 in headless Chromium, without a console error.

The page draws each rendered option twice: handed unchanged to ECharts (as the HTML report does) and through the
package's drawing script plotvane.js (as the notebook area does); it also holds chart HTML fragments of
`render.utils.chart_html`. A screenshot is kept in test-artifacts/.
"""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import plotvane as mc
import plotvane_gallery as gallery

REPO = Path(__file__).resolve().parents[1]
ARTIFACTS = REPO / "test-artifacts"


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return "/usr/bin/chromium" if os.path.exists("/usr/bin/chromium") else None


def echarts_script():
    shared = REPO.parent / "shared" / "vendor" / "echarts-5.5.1" / "echarts.min.js"
    return shared if shared.exists() else Path(mc.render.utils.static_path("echarts/echarts.min.js"))


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>plotvane gallery</title>
<script>
window.__errors = [];
window.addEventListener('error', function (e) { window.__errors.push('uncaught: ' + e.message); });
(function () {
  var original = console.error;
  console.error = function () {
    window.__errors.push('console.error: ' + Array.prototype.map.call(arguments, String).join(' '));
    original.apply(console, arguments);
  };
})();
</script>
<script src="__ECHARTS__"></script>
<script src="__GLUE__"></script>
<style>body{font:11px sans-serif;width:1650px} .cell{display:inline-block;margin:3px;border:1px solid #ccc}
.chart{width:520px;height:360px}</style>
</head><body>
__CELLS__
<h3>chart_html fragments</h3>
__FRAGMENTS__
<pre id="result"></pre>
<script>
var OPTIONS = __OPTIONS__;
var TIPS = __TIPS__;
var LINES = __LINES__;
var report = {drawn: {}, fragments: 0};
Object.keys(OPTIONS).forEach(function (name) {
  ['plain', 'glue'].forEach(function (mode) {
    var el = document.getElementById(mode + '-' + name);
    try {
      var o = JSON.parse(JSON.stringify(OPTIONS[name]));
      o.animation = false;
      var chart;
      if (mode === 'plain') { chart = echarts.init(el); chart.setOption(o); }
      else { chart = plotvane.draw(el, o, null, null); }
      report.drawn[mode + '-' + name] = chart.getModel().getSeries().length;
    } catch (e) {
      window.__errors.push(mode + '-' + name + ': ' + e);
    }
  });
});
document.querySelectorAll('.plotvane-chart').forEach(function (el) {
  if (echarts.getInstanceByDom(el)) report.fragments += 1;
});
// Tooltips as a reader sees them (drawn through plotvane.js), and marked lines
// against their grid: whether each lies inside the plot.
report.tips = {};
report.lines = {};
Object.keys(TIPS).forEach(function (name) {
  var chart = echarts.getInstanceByDom(document.getElementById('glue-' + name));
  chart.dispatchAction(Object.assign({type: 'showTip'}, TIPS[name]));
});
Object.keys(LINES).forEach(function (name) {
  var chart = echarts.getInstanceByDom(document.getElementById('glue-' + name));
  var spec = LINES[name], axis = chart.getModel().getComponent('yAxis', spec[0]);
  var rect = chart.getModel().getComponent('grid', axis.get('gridIndex') || 0).coordinateSystem.getRect();
  var y = chart.convertToPixel({yAxisIndex: spec[0]}, spec[1]);
  report.lines[name] = y >= rect.y - 0.5 && y <= rect.y + rect.height + 0.5;
});
setTimeout(function () {
  Object.keys(TIPS).forEach(function (name) {
    var shown = Array.prototype.filter.call(document.getElementById('glue-' + name).querySelectorAll('div'),
      function (d) { return d.style.zIndex === '9999999' && d.style.display !== 'none'; });
    report.tips[name] = shown.length ? shown[shown.length - 1].innerText : null;
  });
  report.errors = window.__errors;
  document.getElementById('result').textContent = JSON.stringify(report);
}, 1000);
</script>
</body></html>
"""


# Tooltips shown on the charts drawn through plotvane.js: (case, showTip action).
TIPS = {
    "slice_auc_below_threshold": {"seriesIndex": 0, "dataIndex": 100},
    "slice_1d_numerical": {"seriesIndex": 0, "dataIndex": 500},
    "explore1d_histogram": {"seriesIndex": 0, "dataIndex": 4},
    "hstatistic_pairs": {"seriesIndex": 0, "dataIndex": 27},
    "residual_text_category": {"seriesIndex": 0, "dataIndex": 0},
}
# Marked lines that must lie inside their plot: (case, [y axis index, value]).
LINES = {"slice_auc_below_threshold": [0, 0.83], "slice_1d_categorical": [0, 0.5]}


@pytest.fixture(scope="module")
def gallery_page(tmp_path_factory):
    browser = chromium()
    if browser is None:
        pytest.skip("chromium is not installed (Debian package 'chromium'); the browser test needs it")
    options = {name: build().render() for name, build in sorted(gallery.CASES.items())}
    # A chart of its own default size is drawn at its height, as in the notebook (more room for many labels).
    cell_height = {name: max(360, o["figsize"]["height"] if o.get("auto_size") else 0) for name, o in options.items()}
    cells = "".join(
        f'<div class="cell"><div>{name} ({mode})</div>'
        f'<div id="{mode}-{name}" class="chart" style="height:{cell_height[name]}px"></div></div>'
        for name in options for mode in ("plain", "glue")
    )
    fragments = "".join(
        f'<div class="cell" style="width:520px">{mc.render.utils.plotvane_plot(options[name], return_html=True, silent=True)}</div>'
        for name in ("pfi", "slice_2d", "explore3d_colour")
    )
    page = (
        PAGE.replace("__ECHARTS__", echarts_script().as_uri())
        .replace("__GLUE__", Path(mc.render.utils.static_path("plotvane.js")).as_uri())
        .replace("__CELLS__", cells)
        .replace("__FRAGMENTS__", fragments)
        .replace("__OPTIONS__", json.dumps(options, allow_nan=False))
        .replace("__TIPS__", json.dumps(TIPS))
        .replace("__LINES__", json.dumps(LINES))
    )
    ARTIFACTS.mkdir(exist_ok=True)
    path = ARTIFACTS / "plotvane_gallery.html"
    path.write_text(page, encoding="utf-8")
    profile = tmp_path_factory.mktemp("chromium-profile")
    base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            f"--user-data-dir={profile}", "--virtual-time-budget=15000"]
    dom = subprocess.run(base + ["--dump-dom", path.as_uri()], capture_output=True, text=True, timeout=180)
    assert dom.returncode == 0, dom.stderr[-2000:]
    start = dom.stdout.index('<pre id="result">') + len('<pre id="result">')
    report = json.loads(dom.stdout[start:dom.stdout.index("</pre>", start)].replace("&quot;", '"'))
    height = (max(cell_height.values()) + 20) * ((2 * len(options) + 2) // 3) + 900
    shot = subprocess.run(
        base + [f"--window-size=1680,{height}", f"--screenshot={ARTIFACTS / 'plotvane_gallery.png'}", path.as_uri()],
        capture_output=True, text=True, timeout=180,
    )
    assert shot.returncode == 0, shot.stderr[-2000:]
    return options, report


def test_every_builder_draws_without_console_errors(gallery_page):
    options, report = gallery_page
    assert report["errors"] == []
    for name, o in options.items():
        for mode in ("plain", "glue"):
            assert report["drawn"].get(f"{mode}-{name}") == len(o["series"]), (mode, name)
    assert report["fragments"] == 3
    assert (ARTIFACTS / "plotvane_gallery.png").stat().st_size > 50_000


def test_tooltips_read_as_a_reader_expects(gallery_page):
    _, report = gallery_page
    tips = report["tips"]
    # a step line heads its tooltip with the segment, not with its position along the line
    assert tips["slice_auc_below_threshold"].startswith("[-2.04, -1.00)") and "0.6200" in tips["slice_auc_below_threshold"]
    assert tips["slice_1d_numerical"].startswith("[1, 2)")
    # whole numbers (counts) without decimals, other numbers at the set precision
    count = tips["explore1d_histogram"].split()[-1]
    assert count.isdigit(), tips["explore1d_histogram"]
    assert tips["hstatistic_pairs"].startswith("workingday x weathersit")
    assert tips["residual_text_category"].split()[0] in {"amber", "blue", "green", "red"}


def test_marked_lines_lie_inside_their_plot(gallery_page):
    _, report = gallery_page
    assert report["lines"] == {name: True for name in LINES}
