"""The leaderboard panel driven headless: the ranking of the registered models of the current dataset, their
parameter dialogs, a deletion, and its own copy of the parameter catalogue."""

import itertools

import pytest

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import ModelRankingView, config
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor

_count = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("ranking_store")))
        yield


@pytest.fixture(scope="module")
def ranked(store):
    """An experiment on a split bike data set with two registered trees, and a model registered elsewhere."""
    raw = f"bike{next(_count)}"
    ds = WorkspaceDataset()
    ds.load("BikeSharing")
    ds.set_random_split()
    ds.register(name=raw)
    exp = Experiment(f"rank{next(_count)}")
    exp.data_load(raw)
    zoo = WorkspaceModelZoo(exp.ds, experiment_name=f"{raw}:{exp.name}")
    zoo.add_model(VkDecTreeRegressor(name="shallow-tree", max_depth=1))
    zoo.add_model(VkDecTreeRegressor(name="deep", max_depth=6))
    zoo.train_all(silent=True)
    exp.register_model("shallow-tree", modelzoo=zoo)
    exp.register_model("deep", modelzoo=zoo)
    return exp


def test_leaderboard_ranks_shows_parameters_and_deletes(ranked, monkeypatch):
    monkeypatch.setitem(config.MODEL_PARAM_DICT, "VkDecTreeRegressor", {
        "max_depth": {"default": "3", "type": int, "info": {"min": 1, "max": 10}},
        "mono_increasing_list": {"default": "None", "type": str, "info": []},
    })
    panel = ModelRankingView(ranked)
    # The panel completes its own copy of the catalogue; the shared table is untouched.
    shared = config.MODEL_PARAM_DICT["VkDecTreeRegressor"]
    assert "output" not in shared["max_depth"] and shared["mono_increasing_list"]["info"] == []
    own = panel.model_param_dict["VkDecTreeRegressor"]
    assert own["max_depth"]["output"] == 3 and own["max_depth"]["label"] == "max_depth"
    assert own["mono_increasing_list"]["info"] == ranked.get_dataset_info()["feature_names"]

    root = panel.show_panel()
    assert root is panel.whole_panel
    table = panel.leaderboard_out
    assert [h["value"] for h in table.headers] == ["Model", "train MSE", "test MSE", "train MAE", "test MAE",
                                                    "param", "delete"]
    assert [r["Model"] for r in table.items] == ["deep", "shallow-tree"]  # smallest test error first
    assert table.items[0]["test MSE"] < table.items[1]["test MSE"]
    assert all(round(r["test MSE"], 4) == r["test MSE"] for r in table.items)
    assert table.item_to_edit["deep"] == {"desserts": [["max_depth", "6"]],
                                          "headers": ["Parameter", "Value"]}

    panel._ranking_view()  # the tab is built once
    assert len(panel.switch_dict["leaderboard"]["output_area"]) == 2

    table.vue_click_btn(table.items[1])
    assert [r["Model"] for r in table.items] == ["deep"]
    assert ranked.get_mlflow_experiment().tags["models"] == f"{ranked.ds.name}:deep"


def test_empty_leaderboard_and_argument_check(ranked):
    exp = Experiment(f"empty{next(_count)}")
    exp.data_load("Demo-CalHouse")
    panel = ModelRankingView(exp, param_dict={"leaderboard": {}})
    panel.show_panel()
    assert panel.leaderboard_out.items == []
    assert [h["value"] for h in panel.leaderboard_out.headers] == ["param", "delete"]
    assert panel._get_registered_leaderboard().empty
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ModelRankingView(exp, param_dict=[])


def test_delete_removes_the_model_of_the_dataset_the_table_shows():
    exp = Experiment(f"two{next(_count)}")
    names = []
    for depth in (2, 4):
        name = f"bikes{next(_count)}"
        ds = WorkspaceDataset()
        ds.load("BikeSharing")
        ds.set_random_split()
        ds.register(name=name)
        names.append(name)
    first, second = names
    exp.data_load(first)
    exp.link_dataset(second, pp=True)
    for name in names:
        ds = WorkspaceDataset()
        ds.load_registered_data(name)
        zoo = WorkspaceModelZoo(ds, experiment_name=f"{name}:{exp.name}")
        zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
        zoo.train("tree")
        exp.register_model("tree", modelzoo=zoo)
    panel = ModelRankingView(exp)
    panel.show_panel()
    assert panel.dataset_list == [first, second]
    panel.dataset_select.fire_event("change", second)
    table = panel.leaderboard_out
    assert [r["Model"] for r in table.items] == ["tree"]
    table.vue_click_btn(table.items[0])
    assert table.items == []
    assert exp.get_mlflow_experiment().tags["models"] == f"{first}:tree"
    panel.dataset_select.fire_event("change", first)
    assert [r["Model"] for r in panel.leaderboard_out.items] == ["tree"]
