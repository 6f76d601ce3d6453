"""Registered test results in a temporary tracking store: registration, loading, listing and deleting,
read back through MLflow's own client; and the listing of test-suite experiments."""
import json
import os

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from mlflow.entities import ViewType
from mlflow.exceptions import MlflowException

import plotvane_gallery as gallery
from velkor.utils.helper import NumpyEncoder
from velkor.utils.mlflow import get_mlflow_config
from velkor.utils.results import ValidationResult
from velkor.utils.test_registry import list_registered_tests_, registered_run_filter
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

KEYS = ["key", "inputs", "model", "data", "value", "options", "table"]


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """One tracking store for the module; every test works in suites of its own names."""
    path = tmp_path_factory.mktemp("registry_store")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(path))
        yield path


@pytest.fixture(scope="module")
def client(home):
    get_mlflow_config()  # the store's artifact folder is set before the store is first opened
    return MlflowClient(tracking_uri="sqlite:///%s/velkor.db" % home)


def suite(name):
    return WorkspaceVazuZovod(name=name)


def result(table=None, options=None, value=None, key="diagnose_accuracy_table", inputs=None):
    return ValidationResult(key=key, data="credit", model="XGB", inputs=inputs if inputs is not None else {"metric": "MSE"},
                            value=value, table=table, options=options)


def artifact_path(home, vz, run_id, file_name):
    return home / "mlruns" / vz.experiment_id / run_id / "artifacts" / file_name


def read_artifact(client, run_id, file_name, tmp_path):
    """The JSON file of a run as MLflow hands it out, keys in file order."""
    local = client.download_artifacts(run_id, file_name, str(tmp_path))
    with open(local) as f:
        text = f.read()
    return text, json.loads(text, object_pairs_hook=lambda pairs: pairs)


def runs_of(client, vz, view=ViewType.ACTIVE_ONLY):
    return client.search_runs([vz.experiment_id], run_view_type=view)


def same_json(a, b):
    """Equal after the JSON round trip (NaN compares equal to NaN)."""
    return json.dumps(a, cls=NumpyEncoder, sort_keys=True) == json.dumps(b, cls=NumpyEncoder, sort_keys=True)


# ---------------------------------------------------------------- registration


def test_register_writes_one_run_with_the_seven_keys(home, client, tmp_path):
    vz = suite("reg-basic")
    table = pd.DataFrame({("MSE", "train"): [0.5, np.nan], ("MSE", 1): [np.float32(0.25), np.inf]})
    options = gallery.pfi().render()
    value = {"MSE": np.float64(0.5), "count": np.int64(3), "flags": np.array([True, False]), "nan": float("nan")}
    vz.register("acc", result(table=table, options=options, value=value), description="ignored text")

    (run,) = runs_of(client, vz)
    assert run.info.run_name == "acc"
    assert {k: v for k, v in run.data.tags.items() if not k.startswith("mlflow.")} == {}
    assert "ignored text" not in json.dumps(run.to_dictionary())
    assert [a.path for a in client.list_artifacts(run.info.run_id)] == ["acc.json"]

    text, pairs = read_artifact(client, run.info.run_id, "acc.json", tmp_path)
    assert [k for k, _ in pairs] == KEYS
    assert text.isascii() and "NaN" in text and "Infinity" in text
    stored = json.loads(text)
    assert stored["key"] == "diagnose_accuracy_table" and stored["data"] == "credit" and stored["model"] == "XGB"
    assert stored["inputs"] == {"metric": "MSE"}
    assert same_json(stored["value"], {"MSE": 0.5, "count": 3, "flags": [True, False], "nan": float("nan")})
    assert stored["options"] == json.loads(json.dumps(options))
    assert list(stored["table"]) == ["MSE_-_-_train", "MSE_-_-_1"]
    assert same_json(stored["table"]["MSE_-_-_1"], {"0": 0.25, "1": float("inf")})


def test_register_name_tags_and_a_second_run_of_one_name(client, tmp_path):
    vz = suite("reg-names")
    vz.register("acc", result(), register_name="acc_new", tags={"dataset": "credit", "inputs": "{'a': 1}"})
    vz.register("acc_new", result(key="second"))
    first, second = sorted(runs_of(client, vz), key=lambda r: r.info.start_time)
    assert first.info.run_name == second.info.run_name == "acc_new"
    assert first.data.tags["dataset"] == "credit" and first.data.tags["inputs"] == "{'a': 1}"
    for run, key in [(first, "diagnose_accuracy_table"), (second, "second")]:
        assert [a.path for a in client.list_artifacts(run.info.run_id)] == ["acc_new.json"]
        assert json.loads(read_artifact(client, run.info.run_id, "acc_new.json", tmp_path)[0])["key"] == key
    assert vz.list_registered_tests()["Name"].tolist() == ["acc_new", "acc_new"]


def test_register_into_an_existing_run_keeps_its_name_and_tags(client):
    vz = suite("reg-run-id")
    vz.register("base", result(), tags={"owner": "me"})
    (run,) = runs_of(client, vz)
    vz.register("extra", result(key="extra"), tags={"ignored": "yes"}, run_id=run.info.run_id)
    (again,) = runs_of(client, vz)
    assert again.info.run_name == "base" and "ignored" not in again.data.tags
    assert sorted(a.path for a in client.list_artifacts(run.info.run_id)) == ["base.json", "extra.json"]
    # The file of another name is not what a load of the run's name reads.
    assert vz.load_registered_test("base")["key"] == "diagnose_accuracy_table"
    assert vz.load_registered_test("extra") is None


class Text(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda vz: vz.register(1, result()), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda vz: vz.register(Text("a"), result()), "Argument 'name' has incorrect type (expected str, got Text)"),
    (lambda vz: vz.register("a", result(), register_name=b"a"),
     "Argument 'register_name' has incorrect type (expected str, got bytes)"),
    (lambda vz: vz.register("a", result(), description=3), "Argument 'description' has incorrect type (expected str, got int)"),
    (lambda vz: vz.register("a", result(), tags=["x"]), "Argument 'tags' has incorrect type (expected dict, got list)"),
    (lambda vz: vz.register("a", result(), run_id=7), "Argument 'run_id' has incorrect type (expected str, got int)"),
    (lambda vz: vz._register_test("a", result(), experiment_id=1),
     "Argument 'experiment_id' has incorrect type (expected str, got int)"),
    (lambda vz: vz.load_registered_test(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda vz: vz.load_registered_test("a", run_id=1), "Argument 'run_id' has incorrect type (expected str, got int)"),
    (lambda vz: vz.list_registered_tests(name=1), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda vz: vz.delete_registed_test("a", run_id=1.5), "Argument 'run_id' has incorrect type (expected str, got float)"),
    (lambda vz: vz.export_report(path=None), "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (lambda vz: vz.display_test_results(), "Argument 'name' has incorrect type (expected str, got NoneType)"),
])
def test_type_errors_come_before_the_store_is_touched(client, call, message):
    vz = suite("reg-types")
    with pytest.raises(TypeError) as info:
        call(vz)
    assert str(info.value) == message
    assert runs_of(client, vz, ViewType.ALL) == []


def test_a_failed_registration_leaves_no_run_behind(home, client):
    vz = suite("reg-failure")
    # (objects are written as descriptions of what they were; a key that is a tuple cannot be written)
    with pytest.raises(TypeError, match="keys must be str"):
        vz.register("broken", result(value={("x", "y"): 1}))
    assert runs_of(client, vz) == []
    (deleted,) = runs_of(client, vz, ViewType.DELETED_ONLY)
    assert not (home / "mlruns" / vz.experiment_id / deleted.info.run_id).exists()
    # An existing run given by id is the caller's: it stays after a failure.
    vz.register("kept", result())
    (run,) = runs_of(client, vz)
    with pytest.raises(TypeError):
        vz.register("broken", result(value={(1, 2): 1}), run_id=run.info.run_id)
    assert [r.info.run_id for r in runs_of(client, vz)] == [run.info.run_id]
    with pytest.raises(ValueError, match="may not be empty"):
        vz.register("", result())
    assert len(runs_of(client, vz, ViewType.ALL)) == 2


@pytest.mark.parametrize("name, file_name", [
    ("../../escape", "..%2F..%2Fescape.json"),
    ("a/b\\c", "a%2Fb%5Cc.json"),
    ("..", "...json"),
    ("</script>", "<%2Fscript>.json"),
])
def test_register_names_stay_inside_the_run_folder(home, client, name, file_name):
    vz = suite("reg-paths")
    vz.register(name, result(table=pd.DataFrame({"x": [1]})))
    run = next(r for r in runs_of(client, vz) if r.info.run_name == name)
    assert [a.path for a in client.list_artifacts(run.info.run_id)] == [file_name]
    assert artifact_path(home, vz, run.info.run_id, file_name).is_file()
    assert not list((home / "mlruns").glob("*.json")) and not list(home.glob("*.json"))
    loaded = vz.load_registered_test(name)
    assert loaded["name"] == "%s-%d" % (name, run.info.start_time)
    vz.delete_registed_test(name)
    assert vz.load_registered_test(name) is None


# ---------------------------------------------------------------- loading


def frame(data=None, index=None, columns=None):
    return pd.DataFrame(data, index=index, columns=columns)


@pytest.mark.parametrize("registered, expected", [
    (None, None),
    (frame({"x": [1.5, 2.5], "y": ["a", "b"]}), frame({"x": [1.5, 2.5], "y": ["a", "b"]}, index=["0", "1"])),
    ({"train": frame({"a": [1]}), "test": frame({"a": [2], "b": [3]})},
     {"train": frame({"a": [1]}, index=["0"]), "test": frame({"a": [2], "b": [3]}, index=["0"])}),
    (frame([[1.0, 2.0]], columns=pd.MultiIndex.from_tuples([("MSE", "train"), ("MSE", 1)])),
     frame([[1.0, 2.0]], index=["0"], columns=pd.MultiIndex.from_tuples([("MSE", "train"), ("MSE", "1")]))),
    (frame({"a_-_-_b": [1]}), frame([[1]], index=["0"], columns=pd.MultiIndex.from_tuples([("a", "b")]))),
    (frame(index=[0, 1]), {}),
    (frame({"p": [{"u": 1}, {"u": 2}]}), {"p": frame({"0": {"u": 1}, "1": {"u": 2}})}),
    (frame({"x": [1.0, np.nan]}, index=["r1", "r2"]), frame({"x": [1.0, np.nan]}, index=["r1", "r2"])),
    # a list of tables (the batch form of the effect curves) is stored as a list
    ([frame({"a": [1]}), frame({"b": [2.5]}, index=["r"])], [frame({"a": [1]}, index=["0"]), frame({"b": [2.5]}, index=["r"])]),
])
def test_tables_are_rebuilt_as_data_frames(registered, expected):
    vz = suite("load-tables")
    name = "table-%d" % len(vz.list_registered_tests())
    vz.register(name, result(table=registered))
    loaded = vz.load_registered_test(name)
    assert list(loaded) == KEYS + ["name"]
    if isinstance(expected, list):
        assert isinstance(loaded["table"], list) and len(loaded["table"]) == len(expected)
        for got, want in zip(loaded["table"], expected):
            pd.testing.assert_frame_equal(got, want, check_dtype=False)
    elif isinstance(expected, dict):
        assert isinstance(loaded["table"], dict) and list(loaded["table"]) == list(expected)
        for key in expected:
            pd.testing.assert_frame_equal(loaded["table"][key], expected[key], check_dtype=False)
    elif expected is None:
        assert loaded["table"] is None
    else:
        pd.testing.assert_frame_equal(loaded["table"], expected, check_dtype=False)


def test_round_trip_of_every_member():
    vz = suite("load-round-trip")
    options = {"main": gallery.slice_1d_numerical().render(), "more": {"a": gallery.pfi().render(), "b": None}}
    value = {"score": np.float32(0.5), "ids": np.arange(3), "missing": np.nan, "nested": {"t": (1, 2)}}
    inputs = {"features": ("x1", "x2"), "bins": {"x1": 5}, "size": np.int64(10)}
    registered = result(options=options, value=value, inputs=inputs, key="diagnose_slicing_accuracy")
    vz.register("round", registered)
    loaded = vz.load_registered_test("round")
    for member in ["key", "inputs", "model", "data", "value", "options"]:
        assert same_json(loaded[member], json.loads(json.dumps(getattr(registered, member), cls=NumpyEncoder))), member
    assert loaded["options"]["more"]["b"] is None


def test_loading_picks_the_first_run_of_the_search_or_the_given_run(client):
    vz = suite("load-twice")
    vz.register("acc", result(key="old"))
    vz.register("acc", result(key="new"))
    vz.register("other", result(key="other"))
    first, second = client.search_runs(vz.experiment_id, filter_string="attributes.run_name = 'acc'")
    loaded = vz.load_registered_test("acc")
    assert loaded["name"] == "acc-%d" % first.info.start_time
    by_id = {run.info.run_id: vz.load_registered_test("acc", run_id=run.info.run_id) for run in (first, second)}
    assert loaded["key"] == by_id[first.info.run_id]["key"] != by_id[second.info.run_id]["key"]
    assert by_id[second.info.run_id]["name"] == "acc-%d" % second.info.start_time
    # A run id of another name finds nothing.
    other = vz.list_registered_tests("other")["Id"][0]
    assert vz.load_registered_test("acc", run_id=other) is None
    assert vz.load_registered_test("missing") is None


def test_only_complete_registrations_are_seen(home, client, tmp_path):
    """A run left by an interrupted registration (no file, or not finished) hides no complete one."""
    vz = suite("load-incomplete")
    vz.register("acc", result(key="complete"))
    client.create_run(vz.experiment_id, run_name="acc")  # newer, without its file
    unfinished = client.create_run(vz.experiment_id, run_name="acc")  # file written, never finished
    (tmp_path / "acc.json").write_text(json.dumps({"key": "unfinished", "table": None}))
    client.log_artifact(unfinished.info.run_id, str(tmp_path / "acc.json"))
    client.create_run(vz.experiment_id, run_name="bare")
    assert vz.load_registered_test("acc")["key"] == "complete"
    assert vz.load_registered_test("acc", run_id=unfinished.info.run_id) is None
    assert vz.load_registered_test("bare") is None
    assert vz.list_registered_tests()["Name"].tolist() == ["acc"]
    vz.export_report(str(tmp_path / "report.html"))
    vz.delete_registed_test("acc")
    assert vz.load_registered_test("acc") is None
    assert len(runs_of(client, vz)) == 3  # the leftovers stay, unseen


# ---------------------------------------------------------------- names in filters

HOSTILE = ["O'Brien", 'say "hi"', "both ' and \"", "both _ and \"", "end\\", "100%_x", "a'b", "a_b", "x", "X"]


def test_names_with_quotes_and_wildcards_match_only_themselves(client):
    vz = suite("filter-names")
    for i, name in enumerate(HOSTILE):
        vz.register(name, result(key="k%d" % i))
    for i, name in enumerate(HOSTILE):
        assert vz.load_registered_test(name)["key"] == "k%d" % i, name
        assert vz.list_registered_tests(name)["Name"].tolist() == [name]
    for name in ["both ' and \"", "a'b", "X"]:
        vz.delete_registed_test(name)
    remaining = sorted(r.info.run_name for r in runs_of(client, vz))
    assert remaining == sorted(set(HOSTILE) - {"both ' and \"", "a'b", "X"})


@pytest.mark.parametrize("name, run_id, expected", [
    ("acc", None, "attributes.run_name = 'acc'"),
    ("O'Brien", None, "attributes.run_name = \"O'Brien\""),
    ("a'\"b", "r1", "attributes.run_name LIKE 'a_\"b' AND attributes.run_id = 'r1'"),
])
def test_filter_texts(name, run_id, expected):
    assert registered_run_filter(name, run_id) == expected


# ---------------------------------------------------------------- listing


def test_listing_columns_order_and_filter(client):
    vz = suite("list-order")
    empty = vz.list_registered_tests()
    assert list(empty.columns) == ["Id", "Name", "Start Time", "Tags"] and len(empty) == 0
    for name in ["c", "a", "b", "a"]:
        vz.register(name, result(), tags={"dataset": name})
    listing = vz.list_registered_tests()
    assert listing["Name"].tolist() == ["c", "a", "b", "a"]
    runs = sorted(runs_of(client, vz), key=lambda r: r.info.start_time)
    assert listing["Id"].tolist() == [r.info.run_id for r in runs]
    assert listing["Tags"].tolist() == [{"dataset": n} for n in ["c", "a", "b", "a"]]
    assert all(isinstance(t, str) and len(t) == 19 for t in listing["Start Time"])
    assert vz.list_registered_tests("a")["Id"].tolist() == [runs[1].info.run_id, runs[3].info.run_id]
    direct = list_registered_tests_(mlflow_client=vz.mlflow_client, name=None, experiment_id=vz.experiment_id)
    pd.testing.assert_frame_equal(direct, listing)


def test_suites_of_one_name_see_the_same_results():
    first, second = suite("list-shared"), suite("list-shared")
    first.register("shared", result(key="from-first"))
    assert second.load_registered_test("shared")["key"] == "from-first"
    assert second.list_registered_tests()["Name"].tolist() == ["shared"]


def test_list_shows_test_suite_experiments_only(client):
    suite("list-suite-a")
    client.create_experiment("list-plain", tags={"owner": "someone"})
    suite("list-plain")  # reused as it is: no test-suite tag
    listing = WorkspaceVazuZovod.list()
    assert list(listing.columns) == ["Name", "Creation Time"]
    assert "list-suite-a" in listing["Name"].tolist() and "list-plain" not in listing["Name"].tolist()
    pd.testing.assert_frame_equal(suite("list-suite-a").list(), listing)


def test_list_of_a_store_without_test_suites(mlflow_home):
    import mlflow

    mlflow.set_tracking_uri("sqlite:///%s/other.db" % mlflow_home)
    listing = WorkspaceVazuZovod.list()
    assert list(listing.columns) == ["Name", "Creation Time"] and len(listing) == 0


# ---------------------------------------------------------------- deleting


def test_delete_removes_the_run_and_its_files(home, client):
    vz = suite("delete-basic")
    vz.register("acc", result(key="old"))
    vz.register("acc", result(key="new"))
    vz.register("keep", result())
    first = client.search_runs(vz.experiment_id, filter_string="attributes.run_name = 'acc'")[0]
    folder = home / "mlruns" / vz.experiment_id / first.info.run_id
    assert folder.is_dir()
    keep = vz.list_registered_tests("keep")["Id"][0]
    assert vz.delete_registed_test("acc", run_id=keep) is None  # a run of another name: nothing happens
    assert len(runs_of(client, vz)) == 3

    assert vz.delete_registed_test("acc") is None
    assert not folder.exists()
    assert client.get_run(first.info.run_id).info.lifecycle_stage == "deleted"
    assert vz.list_registered_tests()["Name"].tolist() == ["acc", "keep"]
    assert vz.load_registered_test("acc")["key"] == "old"  # the other run of the name remains
    vz.delete_registed_test("acc")
    assert vz.load_registered_test("acc") is None and vz.delete_registed_test("acc") is None
    assert sorted(os.listdir(home / "mlruns" / vz.experiment_id)) == [keep]


class ReadOnlyClient(MlflowClient):
    """A client of the same store whose run deletion is refused."""

    def delete_run(self, run_id):
        raise MlflowException("the store refuses deletions")


def test_a_failed_deletion_keeps_run_and_files(home, client):
    vz = suite("delete-failure")
    vz.register("acc", result())
    run_id = vz.list_registered_tests()["Id"][0]
    vz.mlflow_client = ReadOnlyClient(tracking_uri="sqlite:///%s/velkor.db" % home)
    with pytest.raises(MlflowException, match="refuses deletions"):
        vz.delete_registed_test("acc")
    assert client.get_run(run_id).info.lifecycle_stage == "active"
    assert sorted(os.listdir(home / "mlruns" / vz.experiment_id)) == [run_id]
    assert vz.load_registered_test("acc")["key"] == "diagnose_accuracy_table"


# ---------------------------------------------------------------- every result of the suite


@pytest.fixture(scope="module")
def every_model(home):
    """A small two-class table and one model of each kind the suite's methods need."""
    from velkor.data.workspace_dataset import WorkspaceDataset
    from velkor.models.wrappers.builtin import (VkDecTreeClassifier, VkLGBMClassifier, VkLogisticRegression,
                                                VkMoEClassifier, VkReLUDNNClassifier, VkXGBClassifier)
    rng = np.random.default_rng(0)
    n = 400
    df = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "x3": rng.uniform(size=n),
                       "g": rng.integers(0, 2, n).astype(float)})
    df["y"] = ((df.x1 + df.x2 * df.x3 + 0.3 * df.g + rng.normal(scale=0.5, size=n)) > 0).astype(int)
    ds = WorkspaceDataset("every-result")
    ds.load_dataframe(df)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    models = {"xgb": VkXGBClassifier("xgb", n_estimators=20, n_jobs=1),
              "lgbm": VkLGBMClassifier("lgbm", n_estimators=20, n_jobs=1),
              "tree": VkDecTreeClassifier("tree", max_depth=3),
              "linear": VkLogisticRegression("linear", ds.feature_names, ds.feature_types),
              "relu": VkReLUDNNClassifier("relu", hidden_layer_sizes=(8,), max_epochs=5),
              "moe": VkMoEClassifier("moe", n_clusters=2, n_estimators=10)}
    return ds, {k: m.fit(X, y) for k, m in models.items()}


GROUPS = {"G": {"feature": "g", "protected": 1, "reference": 0}}
# One call of every test method of the suite: (register name, method, model, arguments).
EVERY = [
    ("explain_pfi", "explain_pfi", "xgb", dict(n_repeats=2)),
    ("explain_hstatistic", "explain_hstatistic", "xgb", dict(grid_resolution=4, sample_size=50)),
    ("explain_pdp", "explain_pdp", "xgb", dict(features="x1", grid_resolution=5)),
    ("explain_ale", "explain_ale", "xgb", dict(features="x1", grid_resolution=5)),
    ("explain_lime", "explain_lime", "xgb", {}),
    ("explain_shap", "explain_shap", "xgb", dict(baseline_sample_size=20)),
    ("diagnose_accuracy_table", "diagnose_accuracy_table", "xgb", {}),
    ("diagnose_residual_analysis", "diagnose_residual_analysis", "xgb", {}),
    ("diagnose_resid_interpret", "diagnose_resid_interpret", "xgb", dict(n_estimators=10)),
    ("diagnose_resid_cluster", "diagnose_resid_cluster", "xgb", dict(n_clusters=3, rf_n_estimators=10)),
    ("diagnose_slicing_accuracy", "diagnose_slicing_accuracy", "xgb", dict(features="x1")),
    ("diagnose_slice_overfit", "diagnose_slice_overfit", "xgb", dict(features="x1")),
    ("diagnose_slice_reliability", "diagnose_slice_reliability", "xgb", dict(features="x1")),
    ("diagnose_slice_robustness", "diagnose_slice_robustness", "xgb", dict(features="x1", n_repeats=2)),
    ("diagnose_slice_fairness", "diagnose_slice_fairness", "xgb", dict(group_config=GROUPS, features="x1")),
    ("diagnose_robustness", "diagnose_robustness", "xgb", dict(n_repeats=2)),
    ("diagnose_reliability", "diagnose_reliability", "xgb", {}),
    ("diagnose_resilience", "diagnose_resilience", "xgb", {}),
    ("diagnose_fairness", "diagnose_fairness", "xgb", dict(group_config=GROUPS)),
    ("diagnose_mitigate_unfair_thresholds", "diagnose_mitigate_unfair_thresholds", "xgb", dict(group_config=GROUPS)),
    ("diagnose_mitigate_unfair_bins", "diagnose_mitigate_unfair_bins", "xgb", dict(group_config=GROUPS)),
    ("compare_accuracy_table", "compare_accuracy_table", "xgb", {}),
    ("compare_slicing_accuracy", "compare_slicing_accuracy", "xgb", dict(features="x1")),
    ("compare_slice_overfit", "compare_slice_overfit", "xgb", dict(features="x1")),
    ("compare_slice_reliability", "compare_slice_reliability", "xgb", dict(features="x1")),
    ("compare_slice_robustness", "compare_slice_robustness", "xgb", dict(features="x1", n_repeats=2)),
    ("compare_slice_fairness", "compare_slice_fairness", "xgb", dict(group_config=GROUPS, features="x1")),
    ("compare_robustness", "compare_robustness", "xgb", dict(n_repeats=2)),
    ("compare_reliability", "compare_reliability", "xgb", {}),
    ("compare_resilience", "compare_resilience", "xgb", {}),
    ("compare_resid_cluster", "compare_resid_cluster", "xgb", dict(n_clusters=3, rf_n_estimators=10, n_repeats=2)),
    ("compare_fairness", "compare_fairness", "xgb", dict(group_config=GROUPS)),
    ("interpret_effects", "interpret_effects", "xgb", dict(features="x1", grid_size=10)),
    ("interpret_effects batch", "interpret_effects", "xgb", dict(features=(("x1",), ("x2",)), grid_size=10)),
    ("interpret_ei", "interpret_ei", "xgb", {}),
    ("interpret_pointwise_ei", "interpret_pointwise_ei", "xgb", {}),
    ("interpret_coef", "interpret_coef", "linear", {}),
    ("interpret_fi", "interpret_fi", "xgb", {}),
    ("interpret_pointwise_fi", "interpret_pointwise_fi", "xgb", {}),
    ("interpret_pointwise_linear_fi", "interpret_pointwise_linear_fi", "relu", {}),
    ("interpret_llm_digest", "interpret_llm_digest", "relu", {}),
    ("interpret_llm_pc", "interpret_llm_pc", "relu", {}),
    ("interpret_llm_profile", "interpret_llm_profile", "relu", dict(feature="x1")),
    ("interpret_llm_violin", "interpret_llm_violin", "relu", dict(feature="x1")),
    ("interpret_global_tree", "interpret_global_tree", "tree", {}),
    ("interpret_local_tree", "interpret_local_tree", "tree", {}),
    ("interpret_local_moe_weights", "interpret_local_moe_weights", "moe", {}),
    ("interpret_effects_moe_average", "interpret_effects_moe_average", "moe", dict(features="x1", grid_size=10)),
    ("interpret_moe_cluster_analysis", "interpret_moe_cluster_analysis", "moe", {}),
]


def test_every_test_method_is_in_the_table():
    """(get_main_effects and get_interactions list effect names: they are no test results.)"""
    from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod as Suite
    methods = {n for n in dir(Suite) if n.split("_")[0] in ("explain", "diagnose", "compare", "interpret")}
    assert methods == {method for _, method, _, _ in EVERY}


def frames_of(table):
    """The data frames of a result's table, in order."""
    if isinstance(table, pd.DataFrame):
        return [table]
    values = table.values() if isinstance(table, dict) else table if isinstance(table, list) else []
    return [t for t in values if isinstance(t, pd.DataFrame)]


def same_cells(a, b):
    """Equal values cell by cell (missing values alike), whatever the column types became."""
    assert a.shape == b.shape
    for x, y in zip(a.to_numpy().ravel().tolist(), b.to_numpy().ravel().tolist()):
        assert (pd.isna(x) and pd.isna(y)) if not isinstance(x, (list, dict)) and pd.isna(x) else x == y or \
            same_json(x, y), (x, y)


def count_tables(widget):
    from velkor.dashboard.custom_widgets.table import VelkorSimpleTable
    if isinstance(widget, VelkorSimpleTable):
        return 1
    return sum(count_tables(c) for c in getattr(widget, "children", []) if not isinstance(c, str))


@pytest.mark.parametrize("name, method, model, kwargs", EVERY, ids=[e[0] for e in EVERY])
def test_every_result_registers_loads_and_shows_in_both_reports(every_model, tmp_path, name, method, model, kwargs):
    from report_page import page_entries, strict
    ds, models = every_model
    vz = WorkspaceVazuZovod(dataset=ds, model=models[model], models=[models["xgb"], models["lgbm"]],
                            name="every-" + name.replace(" ", "-"))
    registered = getattr(vz, method)(**kwargs)
    vz.register(name, registered)

    loaded = vz.load_registered_test(name)
    for member in ["key", "inputs", "model", "data"]:
        assert same_json(loaded[member], json.loads(json.dumps(getattr(registered, member), cls=NumpyEncoder)))
    frames = frames_of(registered.table)
    assert type(loaded["table"]) is type(registered.table) or registered.table is None and loaded["table"] is None
    assert len(frames_of(loaded["table"])) == len(frames)
    for before, after in zip(frames, frames_of(loaded["table"])):
        same_cells(before, after)
    if method == "diagnose_resid_interpret":  # the value holds the residual model, its data set and suite
        model_ = registered.value["Model"]
        assert loaded["value"]["Model"]["class"] == type(model_).__name__ and \
            loaded["value"]["Model"]["name"] == model_.name
        assert set(loaded["value"]["Model"]["params"]) == set(model_.get_params())
        assert loaded["value"]["DataSet"] == {"class": type(registered.value["DataSet"]).__name__,
                                              "name": registered.value["DataSet"].name}

    vz.export_report(str(tmp_path / "report.html"))
    (entry,) = page_entries((tmp_path / "report.html").read_text(encoding="utf-8"))
    assert entry["name"] == name and len(strict(entry["tables"])) == len(frames)
    strict(entry["plots"])
    card = vz.display_test_results(vz.name)
    assert count_tables(card) == len(frames)
