import contextlib
import inspect
import os
import sys

import pytest


@pytest.fixture
def mlflow_home(tmp_path, monkeypatch):
    """A fresh tracking-store home folder for one test."""
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    return home


@pytest.fixture(params=[8, 4, 2], ids=["eight lanes", "four lanes", "two lanes"])
def kernel_form(request):
    """Binning and bounds have wider forms where the processor has them: each form in turn, in every
    module that bins."""
    from velkor.vazuzovod.utils import slice_base, slice_utils

    hooks = [slice_utils._kernel_lanes, slice_base._kernel_lanes]
    for lanes in hooks:
        lanes(-1)
    if any(lanes(request.param) != request.param for lanes in hooks):
        for lanes in hooks:
            lanes(-1)
        pytest.skip(f"this processor has no {request.param}-lane form")
    yield
    for lanes in hooks:
        lanes(-1)


@pytest.fixture
def pools_at_calls_of():
    """`with pools_at_calls_of(f, g) as seen:` notes, each time the library function f or g starts on this
    thread, its qualified name and the thread counts of the loaded thread pools (BLAS, OpenMP) at that moment.

    The interpreter's profile hook sees the calls: the library runs as it is, nothing of it is replaced.
    """
    from threadpoolctl import threadpool_info

    @contextlib.contextmanager
    def noting(*functions):
        codes = {inspect.unwrap(f).__code__ for f in functions}
        seen = []

        def hook(frame, event, arg):
            if event == "call" and frame.f_code in codes:
                seen.append((frame.f_code.co_qualname, {pool["num_threads"] for pool in threadpool_info()}))

        old = sys.getprofile()
        sys.setprofile(hook)
        try:
            yield seen
        finally:
            sys.setprofile(old)

    return noting


@pytest.fixture(autouse=True, scope="session")
def _store_outside_user_home(tmp_path_factory):
    # No test may write into the user's real tracking store.
    old = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = str(tmp_path_factory.mktemp("session_store"))
    yield
    if old is None:
        os.environ.pop("MLFLOW_HOME", None)
    else:
        os.environ["MLFLOW_HOME"] = old


# ---- the real-browser harness (tests marked `browser`) --------------------------------------------

@pytest.fixture(scope="session")
def jupyter_lab(tmp_path_factory):
    """One JupyterLab server on 127.0.0.1 for the session (random token, own MLFLOW_HOME, in-place build)."""
    import notebook_browser

    reason = notebook_browser.missing_requirements()
    if reason:
        pytest.skip(reason)
    lab = notebook_browser.JupyterLab(tmp_path_factory.mktemp("jupyterlab"))
    yield lab
    lab.stop()


@pytest.fixture(scope="session")
def chromium_browser(jupyter_lab):
    """Debian's Chromium, driven by playwright (never a downloaded browser)."""
    import notebook_browser
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=notebook_browser.chromium_path(), headless=True,
                                     args=["--no-sandbox", "--disable-gpu"])
        yield browser
        browser.close()


@pytest.fixture(scope="session")
def lab_page(jupyter_lab, chromium_browser):
    """The session's page with JupyterLab loaded, where each test's notebook opens."""
    import notebook_browser

    page = notebook_browser.LabPage(jupyter_lab, chromium_browser)
    yield page
    page.close()


@pytest.fixture
def notebook(request, jupyter_lab, lab_page):
    """A new notebook in the browser; the test fails on any console error or outside request."""
    import notebook_browser

    page = notebook_browser.NotebookPage(jupyter_lab, lab_page, request.node.name)
    try:
        yield page
        page.shot("end")
        page.assert_clean()
    finally:
        page.close()
