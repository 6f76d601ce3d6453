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
report.errors = window.__errors;
document.getElementById('result').textContent = JSON.stringify(report);
</script>
</body></html>
"""


@pytest.fixture(scope="module")
def gallery_page(tmp_path_factory):
    browser = chromium()
    if browser is None:
        pytest.skip("chromium is not installed (Debian package 'chromium'); the browser test needs it")
    options = {name: build().render() for name, build in sorted(gallery.CASES.items())}
    cells = "".join(
        f'<div class="cell"><div>{name} ({mode})</div><div id="{mode}-{name}" class="chart"></div></div>'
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
    height = 380 * ((2 * len(options) + 2) // 3) + 900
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
