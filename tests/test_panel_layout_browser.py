"""A notebook holding every panel of an experiment, in a real JupyterLab page of its own: its charts and tables
follow the width of the page (the window widened and narrowed, the file browser opened and closed), and a reload
of the page shows every panel again."""

import pytest

import notebook_browser
from test_panel_feedback_browser import TWO_MODELS, USER_DATA

pytestmark = pytest.mark.browser

# A user's table (names with spaces, accents and a currency sign), registered with a split, and two registered
# models of it.
SETUP = USER_DATA.format(name="layout", rows=1500) + TWO_MODELS.format(name="layout")

PANELS = ["data_summary", "data_process", "explore_2d", "explore_3d", "eda_multivariate", "model_compare",
          "model_train", "model_tune", "model_leaderboard", "model_test", "test_explainability", "test_weakness",
          "test_fairness"]

# For each cell in turn (brought into view, so that the notebook lays it out), what of its panel does not fit:
# a chart or table reaching beyond its card or wider than the box that shows it (cut, or to be scrolled), a card
# beyond its panel, a panel beyond the output area, a chart whose canvas was not redrawn at its box's width.
# Cells without a panel give null.
MISFITS = """async () => {
    const nb = window.jupyterapp.shell.currentWidget.content;
    const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const box = el => el.getBoundingClientRect();
    const name = el => (el.tagName + '.' + (typeof el.className === 'string' ? el.className : '')).slice(0, 50);
    const found = [];
    for (const cell of nb.widgets) {
        cell.node.scrollIntoView({block: 'start'});
        await frame();
        const panel = cell.node.querySelector('.velkor-panel');
        if (!panel) { found.push(null); continue; }
        const title = (panel.querySelector('.text-h6') || {}).innerText;
        const out = panel.closest('.jp-OutputArea-output');
        const bad = [];
        const beyond = (el, outer, what) => {
            const over = box(el).right - box(outer).right;
            if (over > 1) bad.push(what + ' ' + Math.round(over) + 'px beyond');
        };
        beyond(panel, out, 'panel');
        for (const card of panel.querySelectorAll('.v-card')) if (card.getClientRects().length) beyond(card, panel, 'card');
        for (const el of panel.querySelectorAll('.plotvane-area > div, .plotvane-area canvas, table')) {
            if (!el.getClientRects().length) continue;
            beyond(el, el.parentElement.closest('.v-card') || panel, name(el));
            for (let p = el.parentElement; p && p !== panel; p = p.parentElement) {
                const x = getComputedStyle(p).overflowX;
                if ((x === 'auto' || x === 'scroll') && p.scrollWidth > p.clientWidth + 1)
                    bad.push(name(el) + ' to be scrolled in ' + name(p));
                if ((x === 'hidden' || x === 'clip') && box(el).right > box(p).right + 1) bad.push(name(el) + ' cut');
            }
            if (el.tagName === 'CANVAS') {
                const area = el.parentElement.parentElement;
                if (Math.abs(box(el).width - box(area).width) > 2)
                    bad.push('canvas ' + Math.round(box(el).width) + 'px in a box of ' + Math.round(box(area).width));
            }
        }
        found.push(title + ': ' + (bad.length ? [...new Set(bad)].join('; ') : 'fits'));
    }
    return found;
}"""

# What each cell's output shows once it has settled, brought into view in turn: "panel", "model not found" (the
# widget library gave up waiting for the panel), or what it shows after 30 s ("loading" or "other").
SHOWN = """async () => {
    const nb = window.jupyterapp.shell.currentWidget.content;
    const shown = [];
    for (const cell of nb.widgets) {
        cell.node.scrollIntoView({block: 'start'});
        let state = 'other';
        for (let waited = 0; waited < 30000; waited += 100) {
            await new Promise(r => setTimeout(r, 100));
            const out = cell.node.querySelector('.jp-OutputArea');
            const text = out ? out.innerText : '';
            state = out && out.querySelector('.velkor-panel .text-h6') ? 'panel'
                    : text.includes('model not found') ? 'model not found'
                    : text.includes('Loading widget') ? 'loading' : 'other';
            if (state === 'panel' || state === 'model not found' || !cell.outputArea || !cell.outputArea.model.length) break;
        }
        shown.push(state);
    }
    return shown;
}"""


@pytest.fixture(scope="module")
def panels(jupyter_lab, chromium_browser):
    """A notebook in a page of its own (it is reloaded) with one cell per panel of the experiment."""
    page = notebook_browser.NotebookPage(jupyter_lab, chromium_browser, "every_panel")
    try:
        page.run(SETUP, timeout=300)
        cells = [page.run(f"exp.{launcher}()", timeout=300) for launcher in PANELS]
        page.page.evaluate("() => window.jupyterapp.commands.execute('docmanager:save')")
        page.settle(1000)
        yield page, cells
        page.assert_clean()
    finally:
        page.close()


def test_every_panel_follows_the_page_width_and_the_file_browser(panels):
    page, cells = panels
    shell = "() => window.jupyterapp.shell.{}Left()"
    for width, height in [(1920, 1000), (1280, 800), (1500, 1000)]:
        page.page.set_viewport_size({"width": width, "height": height})
        for browser in ("expand", "collapse", "expand"):
            page.page.evaluate(shell.format(browser))
            page.settle(600)
            found = [f for f in page.page.evaluate(MISFITS) if f is not None]
            assert len(found) == len(PANELS)
            assert [f for f in found if not f.endswith(": fits")] == [], (width, browser)
        page.page.locator(".jp-Cell").nth(cells[PANELS.index("test_fairness")]).scroll_into_view_if_needed()
        page.shot(f"fairness-{width}-file-browser")
        page.page.evaluate(shell.format("collapse"))
    page.page.set_viewport_size(notebook_browser.VIEWPORT)


def test_a_reload_shows_every_panel(panels):
    page, cells = panels
    for reload in range(3):
        page.page.reload()
        page.page.wait_for_function(
            "() => { const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;"
            " return !!(w && w.content && w.content.widgets.length > 10 && w.sessionContext.session"
            " && w.sessionContext.session.kernel); }", timeout=120_000)
        page.settle(1000)
        shown = page.page.evaluate(SHOWN)
        assert {launcher: shown[i] for launcher, i in zip(PANELS, cells) if shown[i] != "panel"} == {}, reload
        page.shot(f"reloaded-{reload}")
