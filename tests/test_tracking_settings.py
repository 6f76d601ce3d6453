"""Tracking-store home folder, URI and artifact settings."""
import importlib
import inspect
import os

import mlflow
import pytest

from velkor.utils import mlflow as settings

STORE_MODULES = [
    importlib.import_module(name)
    for name in (
        "mlflow.store.tracking",
        "mlflow.store.model_registry",
        "mlflow.store.tracking.file_store",
        "mlflow.store.model_registry.file_store",
        "mlflow.tracking._tracking_service.utils",
    )
]


def default_locations():
    return [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in STORE_MODULES]


def test_config_tuple_and_artifact_location(mlflow_home):
    home, uri, artifacts = settings.get_mlflow_config()
    assert home == str(mlflow_home)
    assert uri == "sqlite:///" + str(mlflow_home) + "/velkor.db"
    assert uri.startswith("sqlite:////")
    assert artifacts == str(mlflow_home) + "/mlruns"
    assert mlflow_home.is_dir() and not (mlflow_home / "mlruns").exists()
    assert default_locations() == ["file://" + artifacts] * 5
    assert settings.get_mlflow_config() == (home, uri, artifacts)


def test_default_home_without_variable(monkeypatch, tmp_path):
    monkeypatch.delenv("MLFLOW_HOME")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert settings.get_mlflow_home() == str(tmp_path / "velkor_mlflow")
    assert (tmp_path / "velkor_mlflow").is_dir()
    assert "MLFLOW_HOME" not in os.environ


def test_tilde_is_expanded(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("MLFLOW_HOME", "~/deep/store")
    home, uri, artifacts = settings.get_mlflow_config()
    assert home == str(tmp_path / "deep" / "store")
    assert (uri, artifacts) == ("sqlite:///" + home + "/velkor.db", home + "/mlruns")


def test_relative_home_is_made_absolute_once(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_HOME", "store")
    home = settings.get_mlflow_home()
    assert home == str(tmp_path / "store")
    assert os.environ["MLFLOW_HOME"] == home
    assert default_locations()[0] == "file://" + home + "/mlruns"
    # A later change of working folder does not move the store.
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert settings.get_mlflow_home() == home


def test_set_mlflow_home(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    settings.set_mlflow_home("~/a")
    assert os.environ["MLFLOW_HOME"] == str(tmp_path / "a") and (tmp_path / "a").is_dir()
    settings.set_mlflow_home()
    assert os.environ["MLFLOW_HOME"] == str(tmp_path / "velkor_mlflow")
    monkeypatch.chdir(tmp_path)
    settings.set_mlflow_home("rel")
    assert os.environ["MLFLOW_HOME"] == str(tmp_path / "rel")
    assert inspect.signature(settings.set_mlflow_home).parameters["mlflow_home"].default is None
    assert settings.set_mlflow_home.__doc__.startswith(
        "Set the environment variable MLFLOW_HOME, which is the path of the mlflow home directory.")


@pytest.mark.parametrize("bad, got", [(1, "int"), (b"x", "bytes"), (["a"], "list")])
def test_set_mlflow_home_type_error_changes_nothing(mlflow_home, bad, got):
    with pytest.raises(TypeError, match=rf"^Argument 'mlflow_home' has incorrect type \(expected str, got {got}\)$"):
        settings.set_mlflow_home(bad)
    assert os.environ["MLFLOW_HOME"] == str(mlflow_home)


def test_empty_home_fails_with_os_error(monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "")
    with pytest.raises(FileNotFoundError):
        settings.get_mlflow_home()


def test_clear_removes_the_store_only(mlflow_home):
    home, uri, _ = settings.get_mlflow_config()
    mlflow.set_tracking_uri(uri)
    exp = mlflow.create_experiment("clear-me")
    with mlflow.start_run(experiment_id=exp):
        mlflow.log_text("hello", "note.txt")
    (mlflow_home / "keep.txt").write_text("user's file")
    (mlflow_home / "notes").mkdir()
    assert (mlflow_home / "velkor.db").exists() and (mlflow_home / "mlruns").is_dir()

    settings.clear_mlflow_home()
    assert sorted(p.name for p in mlflow_home.iterdir()) == ["keep.txt", "notes"]

    (mlflow_home / "keep.txt").unlink()
    (mlflow_home / "notes").rmdir()
    settings.clear_mlflow_home()  # a store-only folder goes away entirely
    assert not mlflow_home.exists()
    settings.clear_mlflow_home()  # missing folder: created, then removed, no error
    assert not mlflow_home.exists()


def test_clear_never_deletes_a_users_folder(monkeypatch, tmp_path):
    user_home = tmp_path / "user"
    (user_home / "projects").mkdir(parents=True)
    (user_home / "projects" / "work.py").write_text("x = 1")
    monkeypatch.setenv("MLFLOW_HOME", str(user_home))
    settings.clear_mlflow_home()
    assert (user_home / "projects" / "work.py").read_text() == "x = 1"


def test_docstrings():
    assert settings.get_mlflow_home.__doc__.startswith("Return the path of the mlflow home directory.")
    assert settings.clear_mlflow_home.__doc__.startswith("Delete all the content of the data home cache.")
    assert settings.get_mlflow_config.__doc__ is None


NOISE_SCRIPT = r"""
import logging, sys
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
from velkor import DataSet, VazuZovod
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.sklearn import VkSKLearnRegressor

levels = {n: logging.getLogger(n).level for n in ("mlflow", "mlflow.store.db.utils", "shap", "alembic")}
rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(300, 4)), columns=["a", "b", "c", "y"])
ds = DataSet("noise", "noise-data")
ds.load_dataframe(frame)
ds.set_random_split()
ds.mlflow_client                      # opens the new store
X, y, _ = ds.get_X_y_data(dataset="train")
model = VkSKLearnRegressor(estimator=LinearRegression(), name="lin").fit(X, y)
WorkspaceModelZoo(ds, name="noise-models")
suite = VazuZovod(ds, model, name="noise-tests")
VazuZovod.list()
suite.explain_shap(baseline_sample_size=150)  # more background rows than shap likes
assert {n: logging.getLogger(n).level for n in levels} == levels
assert all(not logging.getLogger(n).filters for n in ("mlflow.store.db.utils", "shap", "alembic.runtime.migration"))
sys.stderr.write("-- after --\n")
# the same notices from anyone else's call are not the package's to silence
logging.getLogger("shap").warning("Using 150 background data samples could cause slower run times.")
logging.getLogger("mlflow.store.db.utils").info("Creating initial MLflow database tables...")
"""


def test_the_package_prints_nothing_of_its_own_and_silences_notices_only_in_its_calls(tmp_path):
    import subprocess
    import sys
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", NOISE_SCRIPT], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    before, after = run.stderr.split("-- after --\n")
    assert before == "" and run.stdout == ""
    assert "Using 150 background data samples" in after and "Creating initial MLflow database tables" in after


def test_an_experiment_opening_a_new_store_prints_nothing(tmp_path):
    import subprocess
    import sys
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "home"))
    script = "from velkor.dashboard.experiment import Experiment\nExperiment('first')\n"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stderr == "" and run.stdout == ""
