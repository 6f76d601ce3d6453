"""The tuners' parallel-coordinates chart drawn by ECharts in headless Chromium, as the report and plotvane.js draw it.

A screenshot is kept in test-artifacts/tuner_parallel.png.
"""
import json
import subprocess
from pathlib import Path

import numpy as np
import pytest

import plotvane as mc
from test_plotvane_browser import ARTIFACTS, PAGE, chromium, echarts_script
from velkor.models.tune.utils import visualize_parallel_plot


def search_results():
    rng = np.random.default_rng(0)
    rate = rng.uniform(0.05, 1.0, 24)
    depth = rng.integers(1, 4, 24)
    kind = np.array(["lin", "abs", "both"])[rng.integers(0, 3, 24)]
    mse = 0.3 + (rate - 0.4) ** 2 + 0.05 * depth + rng.normal(0, 0.01, 24)
    mse[5] = np.nan  # a failed candidate
    return {
        "params": [{"learning_rate": float(r), "max_depth": int(d), "kind": str(k)} for r, d, k in zip(rate, depth, kind)],
        "mean_test_MSE": -mse,
        "mean_test_R2": 1 - mse,
    }


def test_parallel_chart_draws_in_the_browser(tmp_path):
    browser = chromium()
    if browser is None:
        pytest.skip("chromium is not installed (Debian package 'chromium'); the browser test needs it")
    options = {"tuner_parallel": visualize_parallel_plot(search_result=search_results(),
                                                         categorical_params_dict={"kind": ["lin", "abs", "both"]},
                                                         metric_list=["MSE", "R2"], index=True)}
    cells = "".join(f'<div class="cell"><div>{name} ({mode})</div><div id="{mode}-{name}" class="chart" '
                    f'style="width:760px;height:450px"></div></div>' for name in options for mode in ("plain", "glue"))
    fragment = mc.render.utils.plotvane_plot(options["tuner_parallel"], return_html=True, silent=True)
    page = (PAGE.replace("__ECHARTS__", echarts_script().as_uri())
            .replace("__GLUE__", Path(mc.render.utils.static_path("plotvane.js")).as_uri())
            .replace("__CELLS__", cells).replace("__FRAGMENTS__", f'<div class="cell" style="width:760px">{fragment}</div>')
            .replace("__OPTIONS__", json.dumps(options, allow_nan=False))
            .replace("__TIPS__", "{}").replace("__LINES__", "{}"))
    ARTIFACTS.mkdir(exist_ok=True)
    path = ARTIFACTS / "tuner_parallel.html"
    path.write_text(page, encoding="utf-8")
    base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=10000"]
    dom = subprocess.run(base + ["--dump-dom", path.as_uri()], capture_output=True, text=True, timeout=180)
    assert dom.returncode == 0, dom.stderr[-2000:]
    start = dom.stdout.index('<pre id="result">') + len('<pre id="result">')
    report = json.loads(dom.stdout[start:dom.stdout.index("</pre>", start)].replace("&quot;", '"'))
    assert report["errors"] == []
    assert report["drawn"] == {"plain-tuner_parallel": 1, "glue-tuner_parallel": 1} and report["fragments"] == 1
    shot = subprocess.run(base + ["--window-size=1650,1100", f"--screenshot={ARTIFACTS / 'tuner_parallel.png'}",
                                  path.as_uri()], capture_output=True, text=True, timeout=180)
    assert shot.returncode == 0, shot.stderr[-2000:]
    assert (ARTIFACTS / "tuner_parallel.png").stat().st_size > 20_000
