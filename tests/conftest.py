import os

import pytest


@pytest.fixture
def mlflow_home(tmp_path, monkeypatch):
    """A fresh tracking-store home folder for one test."""
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    return home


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
