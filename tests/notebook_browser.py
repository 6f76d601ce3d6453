"""A real JupyterLab page in headless Chromium, for the dashboard's browser tests.

`JupyterLab` runs one server on 127.0.0.1 with a random token, a temporary root folder and a temporary
MLFLOW_HOME; the kernel imports the in-place build (src/). `NotebookPage` drives one notebook in Debian's
Chromium through playwright (never a downloaded browser): it runs cells, clicks and types by visible text, waits
for widgets, collects every console error and every request that would leave the machine, and saves a screenshot
per step under test-artifacts/.

Typical use (the fixtures are in conftest.py):

    def test_something(notebook):
        notebook.run("from velkor.dashboard.experiment import Experiment\nexp = Experiment('x')")
        notebook.run("exp.data_summary()")
        notebook.click_text("Data Summary")
        notebook.shot("summary")
"""

from __future__ import annotations

import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
ARTIFACTS = REPO / "test-artifacts"
CHROMIUM = "/usr/bin/chromium"
VIEWPORT = {"width": 1500, "height": 1000}


def chromium_path():
    for candidate in (os.environ.get("VELKOR_CHROMIUM"), CHROMIUM, shutil.which("chromium")):
        if candidate and os.path.exists(candidate):
            return candidate
    return None


def missing_requirements():
    """Why the browser tests cannot run here, or None."""
    if chromium_path() is None:
        return "chromium is not installed (Debian package 'chromium')"
    for module in ("playwright", "jupyterlab"):
        try:
            __import__(module)
        except ImportError:
            return f"{module} is not installed (test extra)"
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class JupyterLab:
    """One JupyterLab server for the test session."""

    def __init__(self, workdir: Path):
        self.root = workdir / "notebooks"
        self.root.mkdir(parents=True)
        self.store = workdir / "mlflow"
        self.token = secrets.token_hex(16)
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ)
        env.update(
            MLFLOW_HOME=str(self.store),
            PYTHONPATH=os.pathsep.join([str(REPO / "src"), str(REPO / "tests")] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])),
            JUPYTER_CONFIG_DIR=str(workdir / "config"),
            JUPYTER_RUNTIME_DIR=str(workdir / "runtime"),
            IPYTHONDIR=str(workdir / "ipython"),
            JUPYTERLAB_SETTINGS_DIR=str(workdir / "lab-settings"),
            JUPYTERLAB_WORKSPACES_DIR=str(workdir / "lab-workspaces"),
        )
        # No news, no update checks: the page must not reach outside the machine.
        settings = workdir / "lab-settings" / "@jupyterlab" / "apputils-extension"
        settings.mkdir(parents=True)
        (settings / "notification.jupyterlab-settings").write_text(
            json.dumps({"fetchNews": "false", "checkForUpdates": False, "doNotDisturbMode": True})
        )
        self.log = open(workdir / "jupyterlab.log", "w")
        self.proc = subprocess.Popen(
            [
                sys.executable, "-m", "jupyter", "lab", "--no-browser",
                "--ServerApp.ip=127.0.0.1", f"--ServerApp.port={self.port}", "--ServerApp.port_retries=0",
                f"--IdentityProvider.token={self.token}", f"--ServerApp.root_dir={self.root}",
                "--LabApp.expose_app_in_browser=True", "--LabApp.news_url=",
                "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate",
                "--ServerApp.terminals_enabled=False", "--allow-root",
            ],
            env=env, stdout=self.log, stderr=subprocess.STDOUT,
        )
        self._wait_ready()

    def _wait_ready(self, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("jupyter lab exited; see jupyterlab.log")
            try:
                self.api("GET", "/api/status")
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.3)
        raise RuntimeError("jupyter lab did not start in time")

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            self.url + path, data=data, method=method,
            headers={"Authorization": f"token {self.token}", "Content-Type": "application/json"},
        )
        with urllib.request.urlopen(req, timeout=30) as resp:
            text = resp.read()
        return json.loads(text) if text else None

    def new_notebook(self, name):
        content = {"cells": [], "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3", "language": "python"}},
                   "nbformat": 4, "nbformat_minor": 5}
        self.api("PUT", f"/api/contents/{name}", {"type": "notebook", "format": "json", "content": content})
        # A workspace of its own, reset, so that no tab of an earlier test comes back.
        workspace = name.rsplit(".", 1)[0]
        return f"{self.url}/lab/workspaces/{workspace}/tree/{name}?reset&token={self.token}"

    def stop(self):
        for kernel in self.api("GET", "/api/kernels") or []:
            try:
                self.api("DELETE", f"/api/kernels/{kernel['id']}")
            except OSError:
                pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class CellError(AssertionError):
    pass


def keep_on_machine(route, outside: list):
    """Lets a request to this machine through; any other is refused and noted in `outside`."""
    url = route.request.url
    if url.startswith(("http://127.0.0.1", "ws://127.0.0.1", "data:", "blob:", "about:")):
        route.continue_()
    else:
        outside.append(url)
        route.abort()


class LabPage:
    """The session's browser page with JupyterLab loaded. Each test's notebook opens in it and goes with the
    test, so that the lab's scripts start once (about ten seconds a page on two cores)."""

    def __init__(self, lab: JupyterLab, browser):
        self.lab = lab
        self.outside_requests: list[str] = []
        self.context = browser.new_context(viewport=VIEWPORT)
        self.context.route("**/*", self._route)
        self.page = self.context.new_page()
        self.page.goto(f"{lab.url}/lab/workspaces/velkor-tests?reset&token={lab.token}")
        self.page.wait_for_function("() => !!(window.jupyterapp && window.jupyterapp.shell)", timeout=120_000)
        self.page.evaluate("async () => { await window.jupyterapp.restored; }")

    def _route(self, route):
        keep_on_machine(route, self.outside_requests)

    def close(self):
        self.context.close()


# What a notebook of an earlier test may have left in the page's window: the chart scripts and the tests' own
# records. Each test starts as on a fresh page.
FORGET_WINDOW = """() => {
    for (const key of Object.keys(window))
        if (key.startsWith('__velkor') || key.startsWith('__plotvane')) delete window[key];
    delete window.echarts;
    delete window.plotvane;
}"""


class NotebookPage:
    """One notebook opened in the browser: in the session's `LabPage`, or in a page of its own when given a
    browser."""

    def __init__(self, lab: JupyterLab, browser, name: str):
        self.lab = lab
        self.name = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        self.console_errors: list[str] = []
        self.steps = 0
        self.shared = isinstance(browser, LabPage)
        if self.shared:
            self.context, self.page = browser.context, browser.page
            self.outside_requests = browser.outside_requests
            self.outside_requests.clear()
            self.page.set_viewport_size(VIEWPORT)
            self.page.evaluate(FORGET_WINDOW)
        else:
            self.outside_requests = []
            self.context = browser.new_context(viewport=VIEWPORT)
            self.context.route("**/*", self._route)
            self.page = self.context.new_page()
        self.page.on("console", self._console)
        self.page.on("pageerror", self._page_error)
        path = self.name + ".ipynb"
        url = lab.new_notebook(path)
        if self.shared:
            self.page.evaluate("async (path) => { await window.jupyterapp.commands.execute('docmanager:open',"
                               " {path, factory: 'Notebook'}); }", path)
        else:
            self.page.goto(url)
        self.page.wait_for_function(
            "(path) => { const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;"
            " return !!(w && w.context && w.context.path === path && w.sessionContext && w.sessionContext.session"
            " && w.sessionContext.session.kernel && w.sessionContext.session.kernel.status === 'idle'"
            " && w.content && w.content.widgets.length > 0); }",
            arg=path, timeout=120_000,
        )
        # Room for the widgets: the file browser on the left is closed.
        self.page.evaluate("() => window.jupyterapp.shell.collapseLeft()")

    def _page_error(self, exc):
        self.console_errors.append(f"page error: {exc}")

    def _route(self, route):
        keep_on_machine(route, self.outside_requests)

    def _console(self, msg):
        if msg.type == "error":
            self.console_errors.append(f"console.error: {msg.text}")

    # ---- cells ------------------------------------------------------------------------------
    def run(self, code: str, timeout: float = 120, allow_error: bool = False) -> int:
        """Run `code` in a new cell at the end and wait until it has finished; returns the cell's index."""
        index = self.page.evaluate(
            """async (code) => {
                const app = window.jupyterapp;
                const panel = app.shell.currentWidget;
                const nb = panel.content;
                nb.activeCellIndex = nb.widgets.length - 1;
                if (nb.activeCell.model.sharedModel.getSource() !== '') {
                    await app.commands.execute('notebook:insert-cell-below');
                }
                const cell = nb.activeCell;
                cell.model.sharedModel.setSource(code);
                cell.model.executionCount = null;
                app.commands.execute('notebook:run-cell');
                return nb.widgets.indexOf(cell);
            }""",
            code,
        )
        self.page.wait_for_function(
            """(i) => { const panel = window.jupyterapp.shell.currentWidget;
                const cell = panel.content.widgets[i];
                return cell.model.executionCount !== null && panel.sessionContext.session.kernel.status === 'idle'; }""",
            arg=index, timeout=timeout * 1000,
        )
        error = self.cell_error(index)
        if error and not allow_error:
            self.shot("cell-error")
            raise CellError(f"cell {index} failed:\n{error}")
        return index

    def start(self, code: str) -> int:
        """Run `code` without waiting for it to finish (for cells that wait on the page)."""
        return self.page.evaluate(
            """async (code) => {
                const app = window.jupyterapp;
                const nb = app.shell.currentWidget.content;
                nb.activeCellIndex = nb.widgets.length - 1;
                if (nb.activeCell.model.sharedModel.getSource() !== '') {
                    await app.commands.execute('notebook:insert-cell-below');
                }
                const cell = nb.activeCell;
                cell.model.sharedModel.setSource(code);
                cell.model.executionCount = null;
                app.commands.execute('notebook:run-cell');
                return nb.widgets.indexOf(cell);
            }""",
            code,
        )

    def wait_cell(self, index: int, timeout: float = 120):
        self.page.wait_for_function(
            """(i) => { const panel = window.jupyterapp.shell.currentWidget;
                return panel.content.widgets[i].model.executionCount !== null
                    && panel.sessionContext.session.kernel.status === 'idle'; }""",
            arg=index, timeout=timeout * 1000,
        )
        error = self.cell_error(index)
        if error:
            raise CellError(f"cell {index} failed:\n{error}")

    def cell_error(self, index: int):
        return self.page.evaluate(
            """(i) => { const cell = window.jupyterapp.shell.currentWidget.content.widgets[i];
                const outs = cell.model.outputs.toJSON();
                const err = outs.find(o => o.output_type === 'error');
                return err ? err.ename + ': ' + err.evalue + '\\n' + (err.traceback || []).join('\\n') : null; }""",
            index,
        )

    def cell_text(self, index: int) -> str:
        """The text of a cell's stream and plain-text outputs."""
        return self.page.evaluate(
            """(i) => { const cell = window.jupyterapp.shell.currentWidget.content.widgets[i];
                return cell.model.outputs.toJSON().map(o => {
                    if (o.output_type === 'stream') return [].concat(o.text).join('');
                    if (o.data && o.data['text/plain']) return [].concat(o.data['text/plain']).join('');
                    return '';
                }).join(''); }""",
            index,
        )

    def output(self, index: int):
        """A locator of a cell's output area."""
        return self.page.locator(".jp-Notebook .jp-Cell").nth(index).locator(".jp-Cell-outputArea")

    # ---- interaction --------------------------------------------------------------------
    def settle(self, ms: int = 400):
        """Wait for the kernel to be idle and the page to stop changing."""
        self.page.wait_for_function(
            "() => window.jupyterapp.shell.currentWidget.sessionContext.session.kernel.status === 'idle'",
            timeout=60_000,
        )
        self.page.wait_for_timeout(ms)

    # Where widgets draw: cell outputs, and the overlays of Vuetify's dialogs and menus.
    WIDGETS = ".jp-OutputArea-output, .v-dialog__content--active, .menuable__content__active"

    def widgets(self):
        return self.page.locator(self.WIDGETS)

    def find_text(self, text: str, within=None, exact: bool = True):
        """The first visible widget element showing `text` (searched in outputs and open overlays)."""
        scope = within if within is not None else self.widgets()
        return scope.get_by_text(text, exact=exact).locator("visible=true").first

    def click_text(self, text: str, within=None, exact: bool = True):
        self.find_text(text, within, exact).click()
        self.settle()

    def type_into(self, label: str, value: str, within=None):
        """Type into the input labelled `label` (Vuetify fields carry their label beside the input)."""
        scope = within if within is not None else self.widgets()
        field = scope.locator(".v-input").filter(has=self.page.get_by_text(label, exact=True)).locator("visible=true").first
        box = field.locator("input").first
        box.fill(value)
        box.press("Tab")
        self.settle()

    def shot(self, step: str):
        ARTIFACTS.mkdir(exist_ok=True)
        self.steps += 1
        path = ARTIFACTS / f"{self.name}-{self.steps:02d}-{step}.png"
        self.page.screenshot(path=str(path), full_page=False)
        return path

    def close(self):
        if self.shared:
            # The notebook leaves the page (unsaved, without asking), then its kernel goes.
            self.page.remove_listener("console", self._console)
            self.page.remove_listener("pageerror", self._page_error)
            self.page.evaluate("() => { for (const w of Array.from(window.jupyterapp.shell.widgets('main')))"
                               " { if (w.context) w.context.model.dirty = false; w.dispose(); } }")
        else:
            self.context.close()
        # The notebook's kernel goes with it: kernels left running hold memory and CPU for the rest of the
        # session.
        for session in self.lab.api("GET", "/api/sessions") or []:
            if session.get("path", "").rsplit("/", 1)[-1] == self.name + ".ipynb":
                try:
                    self.lab.api("DELETE", f"/api/sessions/{session['id']}")
                except OSError:
                    pass

    def assert_clean(self):
        """No console error and no request that would leave the machine."""
        assert not self.outside_requests, "requests outside the machine:\n" + "\n".join(self.outside_requests)
        assert not self.console_errors, "browser console errors:\n" + "\n".join(self.console_errors)
