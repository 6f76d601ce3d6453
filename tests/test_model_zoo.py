"""The model zoo: collection, training logs, leaderboard, registration in the
tracking store, loading back, listing and deleting; and the registry helpers
behind the listings."""
import os
import pickle
import re
from collections import OrderedDict
from pathlib import Path
from types import SimpleNamespace

import mlflow
import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from mlflow.exceptions import MlflowException
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted
from sklearn.metrics import accuracy_score, mean_absolute_error, mean_squared_error, r2_score, roc_auc_score

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.exceptions import ModelNotSupported
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
from velkor.models.wrappers.builtin.gradboosting import VkGradBoostingRegressor
from velkor.models.wrappers.builtin.lin_model import VkElasticNet
from velkor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS, VELKOR_MODEL_TAG
from velkor.utils.mlflow import get_mlflow_config
from velkor.utils.registry import delete_registered_model_, list_registered_tests_

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def type_error(arg, expected, got):
    return re.escape(TYPE_MSG.format(arg, expected, got))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store shared by the zoos of this module."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("zoo_store")))
        yield


@pytest.fixture(scope="module")
def bike():
    ds = WorkspaceDataset(name="bike")
    ds.load("BikeSharing")
    ds.set_random_split()
    return ds


@pytest.fixture(scope="module")
def lending():
    ds = WorkspaceDataset(name="lending")
    ds.load("MockLending")
    ds.set_random_split()
    return ds


def client():
    return MlflowClient(tracking_uri=get_mlflow_config()[1])


def artifact_file(experiment_id, run_id, name):
    return Path(get_mlflow_config()[2]) / experiment_id / run_id / "artifacts" / (name + ".pkl")


_count = iter(range(10 ** 6))


def unique(prefix):
    return "%s-%d" % (prefix, next(_count))


# ------------------------------------------------------------ end to end
def test_three_models_trained_registered_loaded_listed_deleted(mlflow_home, bike):
    zoo = WorkspaceModelZoo(bike, name="bike-zoo")
    models = [VkDecTreeRegressor(name="tree", max_depth=3), VkElasticNet(name="enet"),
              VkGradBoostingRegressor(name="boost", n_estimators=10, max_depth=2)]
    for model in models:
        zoo.add_model(model)
    zoo.train_all(silent=True)
    assert list(zoo.run_logs) == ["tree", "enet", "boost"]
    for model in models:
        zoo.register(model.name, description="first of " + model.name)

    c = MlflowClient(tracking_uri="sqlite:///%s/velkor.db" % mlflow_home)
    exp = c.get_experiment(zoo.experiment_id)
    assert exp.name == "bike-zoo" and exp.tags == {"register_purpose": "True"}
    runs = c.search_runs([zoo.experiment_id])
    assert len(runs) == 3
    test_x, _, _ = bike.get_X_y_data(dataset="test")
    for model in models:
        rm = c.get_registered_model(model.name)
        assert rm.tags == {"artifact_type": VELKOR_MODEL_TAG, "experiment_id": zoo.experiment_id}
        (mv,) = c.search_model_versions("name='%s'" % model.name)
        assert mv.version == 1 and mv.description == "first of " + model.name
        assert mv.source == "%s/%s" % (zoo.experiment_id, mv.run_id)
        assert mv.tags == {"dataset": "bike"}
        assert [a.path for a in c.list_artifacts(mv.run_id)] == [model.name + ".pkl"]
        assert (mlflow_home / "mlruns" / zoo.experiment_id / mv.run_id / "artifacts" / (model.name + ".pkl")).is_file()

        loaded = zoo.load_registered_model(model.name)
        assert type(loaded) is type(model) and loaded is not model
        assert loaded.name == model.name + "-1"
        np.testing.assert_array_equal(loaded.predict(test_x), model.predict(test_x))

    listed = zoo.list_registered_models()
    assert sorted(listed["Name"]) == ["boost", "enet", "tree"]
    assert list(listed["Version"]) == [1, 1, 1] and all(t == {"dataset": "bike"} for t in listed["Tags"])

    zoo.delete_registered_model("tree", "bike")
    assert sorted(zoo.list_registered_models()["Name"]) == ["boost", "enet"]
    assert [rm.name for rm in c.search_registered_models()] == ["boost", "enet"]
    assert c.search_model_versions("name='tree'") == []


# ------------------------------------------------------------ construction
@pytest.mark.parametrize("kwargs, expected", [
    ({}, None),
    ({"name": "zoo-by-name"}, "zoo-by-name"),
    ({"name": "ignored", "experiment_name": "zoo-by-exp"}, "zoo-by-exp"),
])
def test_experiment_name_and_new_experiment(store, bike, kwargs, expected):
    models = {}
    zoo = WorkspaceModelZoo(bike, models, random_state=7, **kwargs)
    if expected is None:
        assert re.fullmatch(r"modelzoo-[0-9a-f]{8}", zoo.experiment_name)
        assert WorkspaceModelZoo(bike).experiment_name != zoo.experiment_name
    else:
        assert zoo.experiment_name == expected
    exp = client().get_experiment_by_name(zoo.experiment_name)
    assert exp.experiment_id == zoo.experiment_id
    assert exp.tags == {"register_purpose": "True"}
    assert zoo.models is models and zoo.random_state == 7 and zoo.run_logs == {}
    assert zoo.dataset is bike and zoo.mlflow_tag == VELKOR_MODEL_TAG
    assert not hasattr(zoo, "name")


def test_second_zoo_reuses_experiment_and_makes_it_active(store, bike):
    first = WorkspaceModelZoo(bike, experiment_name="shared-zoo")
    client().set_experiment_tag(first.experiment_id, "extra", "kept")
    WorkspaceModelZoo(bike, experiment_name="other-zoo")
    second = WorkspaceModelZoo(bike, experiment_name="shared-zoo")
    assert second.experiment_id == first.experiment_id
    assert client().get_experiment(first.experiment_id).tags == {"register_purpose": "True", "extra": "kept"}
    with mlflow.start_run() as run:
        assert run.info.experiment_id == first.experiment_id


def test_empty_name_fails_in_the_tracking_library(store, bike):
    with pytest.raises(MlflowException):
        WorkspaceModelZoo(bike, name="")


@pytest.mark.parametrize("kwargs, message", [
    ({"models": OrderedDict()}, type_error("models", "dict", "collections.OrderedDict")),
    ({"name": 3}, type_error("name", "str", "int")),
    ({"random_state": True}, type_error("random_state", "int", "bool")),
    ({"random_state": None}, type_error("random_state", "int", "NoneType")),
    ({"random_state": np.int64(1)}, type_error("random_state", "int", "numpy.int64")),
    ({"experiment_name": b"x"}, type_error("experiment_name", "str", "bytes")),
])
def test_constructor_types_checked_before_the_store(store, bike, kwargs, message):
    before = len(client().search_experiments())
    with pytest.raises(TypeError, match=message):
        WorkspaceModelZoo(bike, **{"experiment_name": "never-made", **kwargs})
    assert len(client().search_experiments()) == before


# ------------------------------------------------------------ collection
@pytest.fixture(scope="module")
def bike_zoo(store, bike):
    return WorkspaceModelZoo(bike, experiment_name="bike-zoo-shared")


def fresh(zoo, models=None):
    """A zoo on the same dataset and experiment with a dict of its own."""
    return WorkspaceModelZoo(zoo.dataset, models, experiment_name=zoo.experiment_name)


def test_models_dict_is_shared_and_names_come_from_models(bike_zoo):
    mine = {"foreign": object()}
    zoo = fresh(bike_zoo, mine)
    a, b = VkDecTreeRegressor(name="a"), VkDecTreeRegressor(name="a")
    zoo.add_model(a)
    zoo.add_model(VkElasticNet(name="e"), "z")
    assert mine["a"] is a and zoo.models is mine
    assert zoo.get_model("foreign") is mine["foreign"]  # given dicts are not checked
    with pytest.raises(NameError, match="^Model name a exists, please provide a new name.$"):
        zoo.add_model(b)
    assert zoo.get_model("a") is a
    zoo.add_model(b, replace=1)
    assert zoo.get_model("a") is b and zoo.list_model_names() == ["foreign", "a", "z"]
    names = zoo.list_model_names()
    names.append("x")
    assert zoo.list_model_names() == ["foreign", "a", "z"]


def test_model_named_none_and_bad_names(bike_zoo):
    zoo = fresh(bike_zoo)
    assert zoo.list_model_names() == []
    zoo.add_model(VkDecTreeRegressor())
    assert zoo.list_model_names() == [None]
    with pytest.raises(NameError, match="^Model name None exists"):
        zoo.add_model(VkDecTreeRegressor())
    unnamed = VkDecTreeRegressor()
    unnamed.name = 5
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        zoo.add_model(unnamed)
    with pytest.raises(AttributeError):
        zoo.add_model(object())
    with pytest.raises(TypeError, match=type_error("name", "str", "int")):
        zoo.add_model(VkDecTreeRegressor(), 1)
    with pytest.raises(TypeError, match=type_error("name", "str", "NoneType")):
        zoo.get_model(None)
    with pytest.raises(ValueError, match="^Model nope not found$"):
        zoo.get_model("nope")
    assert zoo.list_model_names() == [None]


@pytest.mark.parametrize("dataset_name, hint", [
    ("bike", "velkor_sklearn_regressor or velkor_arbitrary_regressor"),
    ("lending", "velkor_sklearn_classifier or velkor_arbitrary_classifier"),
])
def test_unwrapped_models_refused(request, bike_zoo, dataset_name, hint):
    zoo = WorkspaceModelZoo(request.getfixturevalue(dataset_name), experiment_name=bike_zoo.experiment_name)
    zoo.add_model(VkDecTreeRegressor(), "taken")
    with pytest.raises(ModelNotSupported) as info:
        zoo.add_model(LinearRegression(), "new")
    assert str(info.value) == "Model not supported. Make sure to wrap your model using velkor.models.wrappers.api." + hint
    with pytest.raises(NameError):  # a taken name is reported first
        zoo.add_model(LinearRegression(), "taken")
    assert zoo.list_model_names() == ["taken"]


# ------------------------------------------------------------ training
def test_regression_logs_hold_sklearn_metrics(bike_zoo, bike, capsys):
    zoo = fresh(bike_zoo)
    zoo.add_model(VkDecTreeRegressor(name="b", max_depth=2))
    zoo.add_model(VkElasticNet(name="a"))
    zoo.train(name="b")
    zoo.train("a")
    first_b = zoo.run_logs["b"]
    zoo.train("b")
    assert list(zoo.run_logs) == ["b", "a"] and zoo.run_logs["b"] is not first_b
    log = zoo.run_logs["a"]
    keys = ["start_time", "end_time", "Duration"]
    for metric in REGRESSION_METRICS:
        keys += ["train " + metric, "test " + metric]
    assert list(log) == keys
    assert TIME_RE.match(log["start_time"]) and TIME_RE.match(log["end_time"])
    assert isinstance(log["Duration"], float) and log["Duration"] >= 0
    model = zoo.get_model("a")
    funcs = {"MSE": mean_squared_error, "MAE": mean_absolute_error, "R2": r2_score}
    for part in ("train", "test"):
        x, y, w = bike.get_X_y_data(dataset=part)
        for metric in REGRESSION_METRICS:
            assert log["%s %s" % (part, metric)] == pytest.approx(funcs[metric](y, model.predict(x)), rel=1e-12)
    assert log["test MSE"] > 0
    assert capsys.readouterr().out == ""


def test_classification_auc_from_probabilities(bike_zoo, lending):
    zoo = WorkspaceModelZoo(lending, experiment_name=bike_zoo.experiment_name)
    zoo.add_model(VkDecTreeClassifier(name="t", max_depth=3))
    zoo.train("t")
    log, model = zoo.run_logs["t"], zoo.get_model("t")
    assert [k for k in log if k.startswith("test ")] == ["test " + m for m in CLASSIFICATION_METRICS]
    x, y, _ = lending.get_X_y_data(dataset="test")
    assert log["test AUC"] == pytest.approx(roc_auc_score(y, model.predict_proba(x)[:, 1]), rel=1e-12)
    assert log["test ACC"] == pytest.approx(accuracy_score(y, model.predict(x)), rel=1e-12)


def test_probability_metrics_share_one_prediction_per_part(bike_zoo, lending):
    # AUC, LogLoss and Brier each get a prediction function of their own from the scorer table;
    # the probabilities are still computed once per part
    calls = []

    class Counted(VkDecTreeClassifier):
        def predict_proba(self, X):
            calls.append(len(X))
            return super().predict_proba(X)

    zoo = WorkspaceModelZoo(lending, experiment_name=bike_zoo.experiment_name)
    zoo.add_model(Counted(name="c", max_depth=3))
    zoo.train("c")
    assert len(calls) == 2
    x, y, _ = lending.get_X_y_data(dataset="test")
    model = zoo.get_model("c")
    assert zoo.run_logs["c"]["test Brier"] == pytest.approx(np.mean((model.predict_proba(x)[:, 1] - y) ** 2), rel=1e-12)


def test_metrics_share_a_prediction_only_when_they_share_the_prediction_function(bike_zoo, monkeypatch):
    import velkor.models.workspace_model_zoo as zoo_module
    zoo = fresh(bike_zoo)
    zoo.add_model(VkDecTreeRegressor(name="m", max_depth=2))
    # two different functions under one name (as two lambdas would be): each gives its own prediction
    lambdas = {"MSE": lambda X: np.zeros(len(X)), "MAE": lambda X: np.ones(len(X))}
    monkeypatch.setattr(zoo_module, "get_scorer_funcs", lambda model, name: (
        -1, (lambda y, prediction, sample_weight: float(np.mean(prediction))), lambdas.get(name, model.predict)))
    zoo.train("m")
    log = zoo.run_logs["m"]
    assert (log["test MSE"], log["test MAE"]) == (0.0, 1.0)
    # the model's bound predict, looked up anew for each metric, is one function: called once per part
    calls = []

    class Counted(VkDecTreeRegressor):
        def predict(self, X):
            calls.append(len(X))
            return super().predict(X)

    zoo.add_model(Counted(name="c", max_depth=2))
    monkeypatch.setattr(zoo_module, "get_scorer_funcs", lambda model, name: (
        -1, (lambda y, prediction, sample_weight: 0.0), model.predict))
    zoo.train("c")
    assert len(calls) == 2


def test_a_fit_and_its_scoring_get_the_cpus_the_packages_workers_would_take(bike_zoo, monkeypatch):
    # The model library's thread pools (BLAS, OpenMP) run on OMP_NUM_THREADS threads while the zoo
    # fits the model and predicts the parts it scores, and are as they were afterwards.
    from threadpoolctl import threadpool_info
    seen = {"fit": [], "predict": []}

    class Noted(VkDecTreeRegressor):
        def fit(self, X, y, sample_weight=None):
            seen["fit"].append({pool["num_threads"] for pool in threadpool_info()})
            return super().fit(X, y, sample_weight=sample_weight)

        def predict(self, X):
            seen["predict"].append({pool["num_threads"] for pool in threadpool_info()})
            return super().predict(X)

    zoo = fresh(bike_zoo)
    zoo.add_model(Noted(name="noted", max_depth=2))
    before = [pool["num_threads"] for pool in threadpool_info()]
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    zoo.train("noted")
    assert len(seen["fit"]) == 1 and len(seen["predict"]) == 2  # the train and the test part
    assert all(threads <= {1, 2} for calls in seen.values() for threads in calls), seen
    assert [pool["num_threads"] for pool in threadpool_info()] == before


def test_training_errors_leave_logs_unchanged(bike_zoo):
    zoo = fresh(bike_zoo)
    zoo.add_model(VkDecTreeRegressor(name="ok", max_depth=2))
    zoo.train("ok")
    logs = dict(zoo.run_logs)
    with pytest.raises(ValueError, match="^Model missing not found$"):
        zoo.train("missing")
    for bad, got in [(5, "int"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=type_error("name", "str", got)):
            zoo.train(bad)
    assert zoo.run_logs == logs


def test_unknown_task_type_fits_then_fails(bike_zoo, bike):
    x, y, w = bike.get_X_y_data(dataset="train")
    data = SimpleNamespace(name="odd", task_type="Ranking", get_X_y_data=lambda dataset: (x[:200], y[:200], None))
    zoo = WorkspaceModelZoo(data, experiment_name=bike_zoo.experiment_name)
    model = VkDecTreeRegressor(name="m", max_depth=2)
    zoo.add_model(model)  # a ModelBase needs no task type
    with pytest.raises(ValueError, match="No metric list"):
        zoo.train("m")
    check_is_fitted(model)
    assert zoo.run_logs == {}


def test_train_all_bar_order_and_first_failure(bike_zoo, capsys):
    zoo = fresh(bike_zoo)
    zoo.train_all()
    assert "0it" in capsys.readouterr().err and zoo.run_logs == {}  # a bar over no model
    zoo.train_all(silent=True)
    assert capsys.readouterr().err == ""
    zoo.add_model(VkDecTreeRegressor(name="first", max_depth=2))
    zoo.add_model(VkDecTreeRegressor(max_depth=2))  # kept under None
    zoo.add_model(VkDecTreeRegressor(name="last", max_depth=2))
    with pytest.raises(TypeError, match=type_error("name", "str", "NoneType")):
        zoo.train_all(None)
    assert "1/3" in capsys.readouterr().err
    assert list(zoo.run_logs) == ["first"]


# ------------------------------------------------------------ leaderboard
def test_leaderboard_order_and_sorting(bike_zoo):
    zoo = fresh(bike_zoo)
    assert zoo.leaderboard().shape == (0, 0)
    with pytest.raises(KeyError):
        zoo.leaderboard("test MSE")
    with pytest.raises(TypeError, match=type_error("order_by", "str", "int")):
        zoo.leaderboard(1)
    zoo.run_logs.update({
        "B": {"start_time": "2024-01-02 00:00:00", "Duration": 2.0, "test MSE": 3.0},
        "A": {"start_time": "2024-01-01 00:00:00", "Duration": 1.0, "test MSE": 1.0},
        "N": {"start_time": "2024-01-03 00:00:00", "Duration": 3.0, "test MSE": float("nan")},
    })
    table = zoo.leaderboard()
    assert list(table.index) == ["B", "A", "N"] and table.index.name is None
    assert list(table.columns) == ["start_time", "Duration", "test MSE"]
    assert list(zoo.leaderboard("test MSE").index) == ["B", "A", "N"]
    assert list(zoo.leaderboard("test MSE", True).index) == ["A", "B", "N"]
    assert list(zoo.leaderboard(order_by="start_time", ascending=True).index) == ["A", "B", "N"]
    table.loc["A", "Duration"] = 99
    assert zoo.run_logs["A"]["Duration"] == 1.0


def test_leaderboard_of_trained_models(bike_zoo):
    zoo = fresh(bike_zoo)
    zoo.add_model(VkDecTreeRegressor(name="deep", max_depth=6))
    zoo.add_model(VkDecTreeRegressor(name="stump", max_depth=1))
    zoo.train_all(silent=True)
    table = zoo.leaderboard("test MSE")
    assert list(table.index) == ["stump", "deep"]  # largest error first
    assert table.loc["deep", "test MSE"] == zoo.run_logs["deep"]["test MSE"]


# ------------------------------------------------------------ registration
@pytest.fixture(scope="module")
def reg_zoo(store, bike):
    zoo = WorkspaceModelZoo(bike, experiment_name="registering-zoo")
    zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
    zoo.add_model(VkDecTreeRegressor(name="tree4", max_depth=4))
    zoo.train_all(silent=True)
    return zoo


def versions(name):
    return sorted(client().search_model_versions("name='%s'" % name), key=lambda v: v.version)


def test_register_name_twice_and_callers_tags(reg_zoo, bike):
    name = unique("custom")
    tags = {"dataset": "mine", "owner": "me"}
    reg_zoo.register("tree", name, None, tags)
    assert tags == {"dataset": "mine", "owner": "me"}  # the caller's dict stays as given
    other = WorkspaceModelZoo(bike, experiment_name="registering-other")
    other.add_model(reg_zoo.get_model("tree4"))
    other.register("tree4", register_name=name)

    assert client().get_registered_model(name).tags == {"artifact_type": VELKOR_MODEL_TAG,
                                                        "experiment_id": reg_zoo.experiment_id}
    v1, v2 = versions(name)
    assert (v1.version, v2.version) == (1, 2) and v1.run_id != v2.run_id
    assert v1.tags == {"dataset": "bike", "owner": "me"} and v2.tags == {"dataset": "bike"}
    assert v2.source == "%s/%s" % (other.experiment_id, v2.run_id)
    for v, exp in [(v1, reg_zoo.experiment_id), (v2, other.experiment_id)]:
        assert artifact_file(exp, v.run_id, name).is_file()
        assert not artifact_file(exp, v.run_id, "tree").exists()

    x, _, _ = bike.get_X_y_data(dataset="test")
    first, latest = reg_zoo.load_registered_model(name, version=1), reg_zoo.load_registered_model(name)
    assert (first.name, latest.name) == (name + "-1", name + "-2")
    np.testing.assert_array_equal(first.predict(x), reg_zoo.get_model("tree").predict(x))
    np.testing.assert_array_equal(latest.predict(x), reg_zoo.get_model("tree4").predict(x))


def test_register_into_a_given_run(reg_zoo, bike):
    name = unique("given-run")
    foreign = WorkspaceModelZoo(bike, experiment_name="foreign-runs")
    run_id = client().create_run(foreign.experiment_id).info.run_id
    before = len(client().search_runs([reg_zoo.experiment_id]))
    reg_zoo.register("tree", register_name=name, run_id=run_id)
    assert len(client().search_runs([reg_zoo.experiment_id])) == before
    (v,) = versions(name)
    assert v.run_id == run_id and v.source == "%s/%s" % (reg_zoo.experiment_id, run_id)
    assert artifact_file(foreign.experiment_id, run_id, name).is_file()


def test_runs_source_reads_the_zoos_own_experiment(reg_zoo, bike):
    name = unique("runs-source")
    reg_zoo._register_model(name, reg_zoo.get_model("tree"))
    (v,) = versions(name)
    assert v.source == "runs:/" + v.run_id
    assert client().get_registered_model(name).tags["experiment_id"] == "None"
    assert reg_zoo.load_registered_model(name).name == name + "-1"


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("nope",), {}, ValueError, "^Model nope not found$"),
    ((None,), {}, TypeError, type_error("name", "str", "NoneType")),
    (("tree",), {"tags": [("a", "b")]}, TypeError, type_error("tags", "dict", "list")),
    (("tree",), {"register_name": 1}, TypeError, type_error("register_name", "str", "int")),
    (("tree",), {"description": 1}, TypeError, type_error("description", "str", "int")),
    (("tree",), {"run_id": 1}, TypeError, type_error("run_id", "str", "int")),
    (("tree",), {"register_name": "../escaped"}, ValueError, "Invalid registered model name"),
    (("tree",), {"register_name": "a\\b"}, ValueError, "Invalid registered model name"),
    (("tree",), {"register_name": ".."}, ValueError, "Invalid registered model name"),
    (("tree",), {"register_name": " "}, ValueError, "Invalid registered model name"),
    (("tree",), {"register_name": "a:b"}, ValueError, "Invalid registered model name"),
])
def test_register_errors_write_nothing(reg_zoo, args, kwargs, error, message):
    runs = len(client().search_runs([reg_zoo.experiment_id]))
    models = len(client().search_registered_models())
    with pytest.raises(error, match=message):
        reg_zoo.register(*args, **kwargs)
    assert len(client().search_runs([reg_zoo.experiment_id])) == runs
    assert len(client().search_registered_models()) == models


def test_zoo_name_with_separator_is_refused(reg_zoo, bike, tmp_path):
    zoo = WorkspaceModelZoo(bike, experiment_name=reg_zoo.experiment_name)
    escape = "../" * 12 + str(tmp_path / "escaped").lstrip("/")
    zoo.add_model(reg_zoo.get_model("tree"), escape)
    with pytest.raises(ValueError, match="Invalid registered model name"):
        zoo.register(escape)
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        zoo._register_model(7, zoo.get_model(escape))
    assert not (tmp_path / "escaped.pkl").exists()


# ------------------------------------------------------------ loading
def test_load_errors(reg_zoo):
    name = unique("loaded")
    reg_zoo.register("tree", name)
    for version in (None, 1):
        with pytest.raises(ValueError, match=r"^Cannot find registered model missing-model\.$"):
            reg_zoo.load_registered_model("missing-model", version)
    with pytest.raises(ValueError, match=r"^Cannot find registered dataset version 9\.$"):
        reg_zoo.load_registered_model(name, 9)
    with pytest.raises(TypeError, match=type_error("version", "int", "bool")):
        reg_zoo.load_registered_model(name, True)
    with pytest.raises(TypeError, match=type_error("name", "str", "NoneType")):
        reg_zoo.load_registered_model(None)
    with pytest.raises(ValueError, match="Invalid registered model name"):
        reg_zoo.load_registered_model("../" + name)
    client().delete_model_version(name, "1")
    with pytest.raises(ValueError, match="has no version to load"):
        reg_zoo.load_registered_model(name)


@pytest.mark.parametrize("source", ["../..", "{exp}/..", "{exp}", "{exp}/link"])
def test_load_reads_only_inside_the_store(reg_zoo, tmp_path, source):
    """A version whose stored source points outside the artifact folder is not unpickled."""
    name = unique("tampered")
    outside = tmp_path / "outside"
    (outside / "artifacts").mkdir(parents=True)
    (outside / "artifacts" / (name + ".pkl")).write_bytes(pickle.dumps(reg_zoo.get_model("tree")))
    link = artifact_file(reg_zoo.experiment_id, "link", name).parent.parent
    link.parent.mkdir(parents=True, exist_ok=True)
    if not link.exists():
        os.symlink(outside, link)
    c = client()
    c.create_registered_model(name, tags={"artifact_type": VELKOR_MODEL_TAG})
    c.create_model_version(name, source.format(exp=reg_zoo.experiment_id), None)
    with pytest.raises(ValueError, match="names no run of this store|outside the tracking store"):
        reg_zoo.load_registered_model(name)


# ------------------------------------------------------------ listing and deleting
@pytest.fixture(scope="module")
def listed(store, reg_zoo, lending):
    """Registered models of two datasets, one with a quote in its name, and a
    registered model the package did not make."""
    names = {"plain": unique("plain"), "quoted": unique("it's"), "prefix": unique("it")}
    other = WorkspaceModelZoo(lending, experiment_name="listing-lending")
    other.add_model(VkDecTreeClassifier(name="clf", max_depth=2))
    reg_zoo.register("tree", names["plain"], tags={"n": "1"})
    other.register("clf", names["plain"])
    reg_zoo.register("tree", names["plain"], tags={"n": "3"})
    reg_zoo.register("tree", names["quoted"])
    reg_zoo.register("tree", names["prefix"])
    client().create_registered_model(unique("outsider"))
    return names


def test_listing(reg_zoo, listed):
    plain = reg_zoo.list_registered_models(listed["plain"])
    assert list(plain.columns[:3]) == ["Name", "Version", "Tags"]
    assert list(plain.index) == [0, 1, 2] and list(plain["Version"]) == [3, 2, 1]
    assert list(plain["Tags"]) == [{"dataset": "bike", "n": "3"}, {"dataset": "lending"},
                                   {"dataset": "bike", "n": "1"}]
    quoted = reg_zoo.list_registered_models(listed["quoted"])
    assert list(quoted["Name"]) == [listed["quoted"]]

    every = reg_zoo.list_registered_models()
    names = list(every["Name"])
    assert names == sorted(names) and len(set(names)) == len(names)
    assert set(listed.values()) <= set(names) and not any(n.startswith("outsider") for n in names)
    row = every[every["Name"] == listed["plain"]].iloc[0]
    assert row["Version"] == 3

    flat = reg_zoo.list_registered_models(flat=True)
    assert list(flat[flat["Name"] == listed["plain"]]["Version"]) == [3, 2, 1]
    records = reg_zoo.list_registered_models(listed["prefix"], format="records")
    assert [(r["Name"], r["Version"]) for r in records] == [(listed["prefix"], 1)]
    none = reg_zoo.list_registered_models("no-such-model")
    assert none.empty and list(none.columns) == list(plain.columns)
    with pytest.raises(ValueError, match="Invalid format"):
        reg_zoo.list_registered_models(format="json")
    with pytest.raises(TypeError, match=type_error("format", "str", "NoneType")):
        reg_zoo.list_registered_models(format=None)
    with pytest.raises(TypeError, match=type_error("name", "str", "int")):
        reg_zoo.list_registered_models(1)


def test_delete_by_dataset(reg_zoo, listed):
    name = listed["plain"]
    reg_zoo.delete_registered_model(name, "bike")
    left = reg_zoo.list_registered_models(name)
    assert list(left["Version"]) == [2] and list(left["Tags"]) == [{"dataset": "lending"}]
    reg_zoo.delete_registered_model(name, "bike")  # nothing left to delete: no error
    assert delete_registered_model_(mlflow_client=reg_zoo.mlflow_client, name=name, dataset="lending",
                                    experiment_id=None) == [2]
    assert name not in list(reg_zoo.list_registered_models()["Name"])
    with pytest.raises(MlflowException):
        client().get_registered_model(name)
    for args in [(None, "bike"), (name, None)]:
        with pytest.raises(TypeError, match="has incorrect type"):
            reg_zoo.delete_registered_model(*args)


def test_list_registered_tests(store, tmp_path):
    c = client()
    exp = c.create_experiment(unique("suite"))

    def registered(experiment, name, **kwargs):  # a complete registration: finished, with its file
        run_id = c.create_run(experiment, run_name=name, **kwargs).info.run_id
        (tmp_path / (name + ".json")).write_text("{}")
        c.log_artifact(run_id, str(tmp_path / (name + ".json")))
        c.set_terminated(run_id)
        return run_id

    ids = [registered(exp, n, tags={"dataset": "d", "model": "m"}) for n in ("r1", "r2", "r1")]
    c.create_run(exp, run_name="r1")  # interrupted: never listed
    registered(c.create_experiment(unique("other")), "r1")
    table = list_registered_tests_(mlflow_client=c, experiment_id=exp)
    assert list(table.columns) == ["Id", "Name", "Start Time", "Tags"]
    assert list(table["Id"]) == ids and list(table["Name"]) == ["r1", "r2", "r1"]
    assert all(TIME_RE.match(t) for t in table["Start Time"])
    assert all(t == {"dataset": "d", "model": "m"} for t in table["Tags"])
    assert list(list_registered_tests_(mlflow_client=c, name="r1", experiment_id=exp)["Id"]) == [ids[0], ids[2]]
    empty = list_registered_tests_(mlflow_client=c)
    assert empty.empty and list(empty.columns) == ["Id", "Name", "Start Time", "Tags"]
