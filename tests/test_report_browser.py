"""The exported HTML report in headless Chromium.

Several registered results (tables and charts; names, cells and inputs holding quotes, "<", "&", "</script>" and
markup that would run script if it were parsed) are exported and served on 127.0.0.1, with the ECharts address
pointed at the served copy of the vendored ECharts 5.5.1 build and the default integrity digest left in place, so
the page draws only if that digest is the file's. The server adds a probe to the page as it serves it: a script at
the top that records uncaught errors, failed loads and console errors, and one at the end that reports the drawn
page. A screenshot is kept in test-artifacts/.
"""

import base64
import functools
import hashlib
import html
import http.server
import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import plotvane_gallery as gallery
from report_page import page_entries
import velkor.dashboard.utils.report as report
from plotvane.render.utils import static_path as mc_static
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

REPO = Path(__file__).resolve().parents[1]
ARTIFACTS = REPO / "test-artifacts"
# The vendored build lies in <repo>/../shared (a work tree one level deeper looks further up).
ECHARTS = next((p / "shared" / "vendor" / "echarts-5.5.1" / "echarts.min.js" for p in REPO.parents
                if (p / "shared" / "vendor" / "echarts-5.5.1" / "echarts.min.js").exists()),
               REPO.parent / "shared" / "vendor" / "echarts-5.5.1" / "echarts.min.js")

PWN_IMG = '<img src=x onerror="window.__pwned=1">'
PWN_SCRIPT = "</script><script>window.__pwned=2</script>"
NAMES = [
    "quote's \"double\" <b>&amp;",
    "</script><script>window.__pwned=3</script>",
    "<!-- & " + PWN_IMG,
    "plain",
]

PROBE_HEAD = """<script>
window.__errors = [];
window.addEventListener('error', function (e) {
  var where = e.target && e.target !== window ? (e.target.src || e.target.tagName) : '';
  window.__errors.push('error: ' + (e.message || where));
}, true);
(function () {
  var original = console.error;
  console.error = function () {
    window.__errors.push('console.error: ' + Array.prototype.map.call(arguments, String).join(' '));
    original.apply(console, arguments);
  };
})();
</script>
"""

PROBE_TAIL = """<pre id="__probe"></pre>
<script>
window.addEventListener('load', function () {
  setTimeout(function () {
    function texts(list) { return Array.prototype.map.call(list, function (e) { return e.textContent; }); }
    var out = {errors: window.__errors, pwned: window.__pwned === undefined ? null : window.__pwned,
               echarts: typeof echarts, scripts: document.scripts.length, images: document.images.length,
               blocks: []};
    document.querySelectorAll('#tests > div').forEach(function (block) {
      var charts = [];
      block.querySelectorAll('[id^="plot-"]').forEach(function (el) {
        var canvas = el.querySelector('canvas'), painted = 0;
        if (canvas) {
          var pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          for (var i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted++;
        }
        charts.push({id: el.id, size: [el.offsetWidth, el.offsetHeight], section: el.parentNode.id,
                     drawn: typeof echarts !== 'undefined' && !!echarts.getInstanceByDom(el),
                     painted: painted, text: el.textContent});
      });
      out.blocks.push({
        heading: block.querySelector('h3').textContent,
        labels: texts(block.querySelectorAll('.item-left')),
        info: texts(block.querySelectorAll('.item-right')),
        tables: Array.prototype.map.call(block.querySelectorAll('table'), function (t) {
          return Array.prototype.map.call(t.rows, function (row) { return texts(row.cells); });
        }),
        charts: charts
      });
    });
    document.getElementById('__probe').textContent = JSON.stringify(out);
  }, 1500);
});
</script>
"""


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return "/usr/bin/chromium" if os.path.exists("/usr/bin/chromium") else None


class Handler(http.server.SimpleHTTPRequestHandler):
    """Serves the folder; a path under /probe/ serves the page with the probe added."""

    def do_GET(self):
        if not self.path.startswith("/probe/"):
            return super().do_GET()
        page = (Path(self.directory) / self.path[len("/probe/"):]).read_text(encoding="utf-8")
        assert page.count("<head>") == 1 and page.count("</body>") == 1
        body = page.replace("<head>", "<head>\n" + PROBE_HEAD).replace("</body>", PROBE_TAIL + "</body>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    browser = chromium()
    if browser is None:
        pytest.skip("chromium is not installed (Debian package 'chromium'); the browser test needs it")
    if not ECHARTS.exists():
        pytest.skip("the vendored ECharts build %s is missing" % ECHARTS)
    root = tmp_path_factory.mktemp("served")
    (root / "vendor").mkdir()
    shutil.copyfile(ECHARTS, root / "vendor" / "echarts.min.js")
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=str(root)))
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield browser, root, "http://127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="module")
def suite(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("browser_store")))
        vz = WorkspaceVazuZovod(name="browser <report> & \"co\"")
        first = pd.DataFrame({"score": [0.1234567, np.nan, np.inf], "label": ["nan", PWN_SCRIPT, PWN_IMG]})
        vz.register(NAMES[0], ValidationResult(key="diagnose_slicing_accuracy", data="credit", model="XGB",
                                               inputs={"features": "x1"}, value=None, table=first,
                                               options=gallery.slice_1d_categorical().render()))
        pfi = gallery.pfi().render()
        pfi["xAxis"][0]["nameGap"] = "auto"
        tables = {"train": pd.DataFrame({"MSE": [0.5]}), "test": pd.DataFrame({"MSE": [0.75], "n": [np.int64(3)]})}
        vz.register(NAMES[1], ValidationResult(key="compare_accuracy_table", data="credit", model=["A", "B"],
                                               inputs={}, value=None, table=tables,
                                               options={"a": pfi, "b": {"c": gallery.ale_line().render(),
                                                                        "d": gallery.rcit().render()}}))
        odd = gallery.pfi().render()
        odd["series"][0]["data"][0]["value"] = float("nan")
        odd["title"]["text"] = "</script> & <b>nan</b>"
        vz.register(NAMES[2], ValidationResult(key="explain_pfi", data="<b>data</b>", model=["m1", "</script>"],
                                               inputs={"note": "<script>window.__pwned=4</script>", "x": float("nan")},
                                               value=None, table=None, options=odd))
        multi = pd.DataFrame([[1.0, 2.0]], columns=pd.MultiIndex.from_tuples([("MSE", "train"), ("MSE", "test")]))
        vz.register(NAMES[3], ValidationResult(key="k", data="credit", model="XGB", inputs={}, value=None,
                                               table=multi, options=gallery.slice_2d().render()))
        yield vz, mp


def open_page(browser, url, profile, screenshot=None):
    base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            "--user-data-dir=%s" % profile, "--virtual-time-budget=20000", "--enable-logging=stderr", "--v=0"]
    dom = subprocess.run(base + ["--dump-dom", url], capture_output=True, text=True, timeout=180)
    assert dom.returncode == 0, dom.stderr[-2000:]
    start = dom.stdout.index('<pre id="__probe">') + len('<pre id="__probe">')
    probe = json.loads(html.unescape(dom.stdout[start:dom.stdout.index("</pre>", start)]))
    if screenshot:
        shot = subprocess.run(base + ["--window-size=1400,3000", "--screenshot=%s" % screenshot, url],
                              capture_output=True, text=True, timeout=180)
        assert shot.returncode == 0, shot.stderr[-2000:]
    return probe, dom.stderr


def export(vz, mp, root, name, url, integrity=None):
    mp.setenv("VELKOR_ECHARTS_URL", url)
    if integrity is None:
        mp.delenv("VELKOR_ECHARTS_INTEGRITY", raising=False)
    else:
        mp.setenv("VELKOR_ECHARTS_INTEGRITY", integrity)
    vz.export_report(str(root / name))


def test_default_digest_is_that_of_the_echarts_build():
    if not ECHARTS.exists():
        pytest.skip("the vendored ECharts build %s is missing" % ECHARTS)
    digest = "sha384-" + base64.b64encode(hashlib.sha384(ECHARTS.read_bytes()).digest()).decode()
    assert report.ECHARTS_INTEGRITY == digest
    assert report.ECHARTS_URL == "https://cdn.jsdelivr.net/npm/echarts@5.5.1/dist/echarts.min.js"


def test_report_draws_every_result_safely(server, suite, tmp_path):
    browser, root, base = server
    vz, mp = suite
    export(vz, mp, root, "report.html", base + "/vendor/echarts.min.js")
    ARTIFACTS.mkdir(exist_ok=True)
    probe, log = open_page(browser, base + "/probe/report.html", tmp_path / "profile",
                           screenshot=ARTIFACTS / "report_browser.png")

    assert probe["errors"] == [] and "Uncaught" not in log and "digest" not in log
    assert probe["echarts"] == "object"
    assert probe["pwned"] is None and probe["images"] == 0
    assert probe["scripts"] == 4  # the probe's two, the library and the page's own
    blocks = probe["blocks"]
    assert [b["heading"] for b in blocks] == NAMES[::-1]
    assert all(b["labels"] == ["Data:", "Model:", "Inputs:"] for b in blocks)
    assert blocks[1]["info"] == ['"<b>data</b>"', '["m1", "</script>"]', '{"note": "<script>window.__pwned=4</script>", "x": NaN}']

    assert [len(b["charts"]) for b in blocks] == [1, 1, 3, 1]
    for i, block in enumerate(blocks):
        for j, chart in enumerate(block["charts"]):
            assert chart["id"] == "plot-%d-%d" % (i, j) and chart["section"] == "plots-%d" % i
            assert chart["size"] == [600, 500]
            assert chart["drawn"] and chart["painted"] > 2000, chart

    assert blocks[3]["tables"] == [[["", "score", "label"], ["0", "0.123457", "nan"], ["1", "", PWN_SCRIPT],
                                    ["2", "", PWN_IMG]]]
    assert blocks[2]["tables"] == [[["", "MSE"], ["0", "0.5"]], [["", "MSE", "n"], ["0", "0.75", "3"]]]
    assert blocks[1]["tables"] == []
    assert blocks[0]["tables"] == [[["", "MSE,train", "MSE,test"], ["0", "1", "2"]]]
    assert (ARTIFACTS / "report_browser.png").stat().st_size > 20_000


def test_a_library_that_fails_its_digest_is_not_run(server, suite, tmp_path):
    browser, root, base = server
    vz, mp = suite
    wrong = "sha384-" + base64.b64encode(hashlib.sha384(b"another file").digest()).decode()
    export(vz, mp, root, "tampered.html", base + "/vendor/echarts.min.js", integrity=wrong)
    probe, _ = open_page(browser, base + "/probe/tampered.html", tmp_path / "profile")
    assert probe["echarts"] == "undefined"
    assert any("echarts.min.js" in e for e in probe["errors"])
    blocks = probe["blocks"]
    assert len(blocks) == 4 and [len(b["tables"]) for b in blocks] == [1, 0, 2, 1]  # tables are still shown
    charts = [c for b in blocks for c in b["charts"]]
    assert len(charts) == 6 and not any(c["drawn"] for c in charts)
    assert all(c["text"] == "This chart needs the ECharts library, which could not be loaded." for c in charts)


def test_report_opened_from_disk_draws_with_a_copy_of_echarts_beside_it(suite, tmp_path):
    """The offline way of the README: the packaged ECharts file beside the report, a relative address and no
    digest; the page is opened from file://, where a cross-origin request cannot be made."""
    browser = chromium()
    if browser is None:
        pytest.skip("chromium is not installed (Debian package 'chromium'); the browser test needs it")
    vz, mp = suite
    folder = tmp_path / "offline"
    folder.mkdir()
    shutil.copyfile(mc_static("echarts/echarts.min.js"), folder / "echarts.min.js")
    export(vz, mp, folder, "report.html", "echarts.min.js", integrity="")
    page = (folder / "report.html").read_text(encoding="utf-8")
    assert '<script src="echarts.min.js"></script>' in page
    probed = folder / "probed.html"
    probed.write_text(page.replace("<head>", "<head>\n" + PROBE_HEAD).replace("</body>", PROBE_TAIL + "</body>"),
                      encoding="utf-8")
    probe, _ = open_page(browser, probed.as_uri(), tmp_path / "profile")
    assert probe["errors"] == [] and probe["echarts"] == "object"
    charts = [c for b in probe["blocks"] for c in b["charts"]]
    assert len(charts) == 6 and all(c["drawn"] and c["painted"] > 2000 for c in charts)


@pytest.fixture(scope="module")
def rough_suite(tmp_path_factory):
    """Results of the shapes a first report tends to hold: a text category in a residual chart, a threshold above
    every segment, 28 pairs of an H-statistic, a wide table (an ALE pair), a long one (residuals of every sampled
    row) and numbers in a column that mixes them with texts."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("rough_store")))
        vz = WorkspaceVazuZovod(name="first report")
        rng = np.random.default_rng(1)
        residuals = pd.DataFrame({"colour": gallery.CATS, "Residual": gallery.Y - 0.5 * gallery.X})
        vz.register("residuals", ValidationResult(key="diagnose_residual_analysis", data="d", model="m", inputs={},
                                                  value=None, table=residuals,
                                                  options=gallery.residual_text_category().render()))
        vz.register("weak AUC", ValidationResult(key="diagnose_slicing_accuracy", data="d", model="m", inputs={},
                                                 value=None, table=None,
                                                 options=gallery.slice_auc_below_threshold().render()))
        mixed = pd.DataFrame({"Name": ["a", "b"], "Value": [34.72677625335996, "text"]})
        vz.register("pairs", ValidationResult(key="explain_hstatistic", data="d", model="m", inputs={}, value=None,
                                              table=mixed, options=gallery.hstatistic_pairs().render()))
        wide = pd.DataFrame(rng.normal(size=(20, 20)), index=np.round(np.linspace(0, 1, 20), 3),
                            columns=["grid point %d" % i for i in range(20)])
        vz.register("ale pair", ValidationResult(key="explain_ale", data="d", model="m", inputs={}, value=None,
                                                 table=wide, options=gallery.ale_interaction().render()))
        yield vz, mp


def test_report_of_dense_wide_and_long_results(server, rough_suite, tmp_path):
    browser, root, base = server
    vz, mp = rough_suite
    export(vz, mp, root, "rough.html", base + "/vendor/echarts.min.js")
    page = (root / "rough.html").read_text(encoding="utf-8")
    probe_js = """<script>
window.addEventListener('load', function () { setTimeout(function () {
  var out = {tips: {}, blocks: []};
  document.querySelectorAll('.table-block').forEach(function (b) {
    out.blocks.push({height: b.clientHeight, scrolls_down: b.scrollHeight > b.clientHeight + 1,
                     scrolls_across: b.scrollWidth > b.clientWidth + 1, page_width: document.body.clientWidth,
                     width: b.getBoundingClientRect().width});
  });
  document.querySelectorAll('[id^="plot-"]').forEach(function (el) {
    var chart = echarts.getInstanceByDom(el);
    out[el.id] = el.offsetHeight;
    chart.dispatchAction({type: 'showTip', seriesIndex: 0, dataIndex: 100});
  });
  setTimeout(function () {
    document.querySelectorAll('[id^="plot-"]').forEach(function (el) {
      var shown = Array.prototype.filter.call(el.querySelectorAll('div'),
        function (d) { return d.style.zIndex === '9999999' && d.style.display !== 'none'; });
      out.tips[el.id] = shown.length ? shown[shown.length - 1].innerText : null;
    });
    document.getElementById('__rough').textContent = JSON.stringify(out);
  }, 800);
}, 800); });
</script><pre id="__rough"></pre>"""
    (root / "rough_probed.html").write_text(page.replace("</body>", probe_js + "</body>"), encoding="utf-8")
    ARTIFACTS.mkdir(exist_ok=True)
    url = base + "/rough_probed.html"
    profile = tmp_path / "profile"
    args = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--user-data-dir=%s" % profile,
            "--virtual-time-budget=20000"]
    dom = subprocess.run(args + ["--dump-dom", url], capture_output=True, text=True, timeout=180)
    start = dom.stdout.index('<pre id="__rough">') + len('<pre id="__rough">')
    out = json.loads(html.unescape(dom.stdout[start:dom.stdout.index("</pre>", start)]))
    shot = subprocess.run(args + ["--window-size=1300,3400", "--screenshot=%s" % (ARTIFACTS / "report_rough.png"), url],
                          capture_output=True, text=True, timeout=180)
    assert shot.returncode == 0

    # blocks, latest first: ale pair, pairs, weak AUC, residuals
    wide, mixed, long_ = out["blocks"]
    assert wide["scrolls_across"] and wide["width"] <= wide["page_width"]  # the wide table scrolls in its block
    assert long_["scrolls_down"] and long_["height"] <= 420  # the first rows show, the rest scroll
    assert not mixed["scrolls_down"]
    entries = {e["name"]: e for e in page_entries(page)}
    assert json.loads(entries["pairs"]["tables"])[0]["data"] == [["a", 34.726776], ["b", "text"]]
    assert out["plot-1-0"] >= 28 * 18  # the 28 pairs get their room
    assert out["tips"]["plot-2-0"].startswith("[-2.04, -1.00)") and "0.6200" in out["tips"]["plot-2-0"]
