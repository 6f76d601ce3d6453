"""The dashboard's `Experiment`: tracking-store binding, state tags, working dataset, models, registered results,
and the panel launchers; and the panel base they open on."""

import itertools

import mlflow
import pytest
from mlflow import MlflowClient

from velkor.dashboard import panels
from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import component
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
from velkor.utils.mlflow import get_mlflow_config
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

_count = itertools.count()


def unique(prefix="exp"):
    return f"{prefix}-{next(_count)}"


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    """One store for the module: the example data sets are registered once."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("experiment_store")))
        Experiment(unique())
        yield


def tags(exp):
    return {k: v for k, v in exp.get_mlflow_experiment().tags.items() if not k.startswith("mlflow.")}


def result(key="acc"):
    return ValidationResult(key=key, data="Demo-BikeShare", model=["m1", "m2"], inputs={"bins": 10}, value={"a": 1})


def test_new_reused_and_restored_experiment():
    name = unique()
    exp = Experiment(name)
    assert tags(exp) == {"pp_datasets": "{}", "raw_dataset": "", "models": "{}", "single_dataset": "True"}
    assert exp.ds.data is None and exp.register_name is None and not hasattr(exp, "pp_data_name")
    exp.data_load("Demo-BikeShare")
    exp.support_multiple_datasets()
    again = Experiment(name)
    assert tags(again)["single_dataset"] == "False" and again.ds.name == "Demo-BikeShare"
    assert again.pp_data_name == f"Demo-BikeShare_pp_{name}"
    exp.register_vazuzovod("kept", result())
    exp.mlflow_client.delete_experiment(exp.experiment_id)
    restored = Experiment(name)
    assert restored.clear_tag and restored.ds.data is None
    assert tags(restored) == {"pp_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}
    assert restored.list_vazuzovod().empty
    assert Experiment().name == "Experiment"
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str, got NoneType\\)"):
        Experiment(None)


def test_an_experiment_made_by_a_suite_gets_only_the_selector_tag_and_builtins_are_registered_once():
    name = unique()
    WorkspaceVazuZovod(name=name)
    exp = Experiment(name)
    assert set(tags(exp)) == {"type", "register_purpose", "single_dataset"}
    listed = WorkspaceDataset().list_registered_data()["Name"].tolist()
    assert sorted(n for n in listed if n.startswith("Demo-")) == ["Demo-BikeShare", "Demo-CalHouse", "Demo-MockLending", "Demo-TwCredit"]
    exp._set_experiment_tag_("models", "d:m")
    assert tags(exp)["models"] == "d:m"


class LateListing(WorkspaceDataset):
    """Sees the registry as it was before another process registered the example data sets."""

    def list_registered_data(self, name=None):
        listed = super().list_registered_data(name)
        return listed.iloc[:0] if name is None else listed


def test_example_data_sets_another_process_registered_first_stand(monkeypatch):
    import velkor.dashboard.experiment as experiment_module

    before = WorkspaceDataset().list_registered_data()
    monkeypatch.setattr(experiment_module, "WorkspaceDataset", LateListing)
    Experiment(unique())  # each registration loses the race for its name, and that is no failure
    after = WorkspaceDataset().list_registered_data()
    assert after[["Name", "Updated Time"]].equals(before[["Name", "Updated Time"]])  # nothing registered twice


def test_name_lists_links_and_unlinks():
    exp = Experiment(unique())
    exp.link_dataset("P1", pp=True)
    assert tags(exp)["pp_datasets"] == "P1"
    exp.link_dataset("P2", pp=True)
    exp.link_dataset("P1", pp=True)
    assert sorted(tags(exp)["pp_datasets"].split(",")) == ["P1", "P2"]
    exp._set_experiment_tag_("models", "P1:m")
    exp.unlink_dataset("P", pp=True)  # a part of an entry is not an entry
    assert tags(exp)["models"] == "P1:m"
    exp.unlink_dataset("P2", pp=True)
    assert (tags(exp)["pp_datasets"], tags(exp)["models"]) == ("", "")
    exp.link_dataset("P3", pp=True)
    assert tags(exp)["pp_datasets"] == "P3"
    exp.link_dataset("A")
    exp.link_dataset("B")
    exp.unlink_dataset("A")
    assert tags(exp)["raw_dataset"] == "B"
    exp.register_vazuzovod("r", result())
    exp.unlink_dataset("B")
    assert tags(exp) == {"pp_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}
    assert exp.list_vazuzovod().empty


@pytest.mark.parametrize("call", [
    lambda e: e.link_dataset("a,b", pp=True),
    lambda e: e.link_dataset("a:b"),
    lambda e: e._set_experiment_tag_("models", "d:m:x"),
    lambda e: e._set_experiment_tag_("models", "d:m,x"),
    lambda e: e.data_load("Demo,Bike"),
])
def test_names_that_would_split_a_tag_are_refused_before_anything_is_written(call):
    exp = Experiment(unique())
    before = tags(exp)
    with pytest.raises(ValueError, match="','|':'"):
        call(exp)
    assert tags(exp) == before


def test_data_load_by_name_guard_override_and_object():
    name = unique()
    exp = Experiment(name)
    with pytest.raises(TypeError, match="register_name"):
        exp.data_load("Demo-BikeShare", register_name=3)
    with pytest.raises(ValueError, match="No registered dataset nothing"):
        exp.data_load("nothing")
    exp.data_load("Demo-BikeShare")
    assert tags(exp)["raw_dataset"] == "Demo-BikeShare" and exp.register_name is None
    info = exp.get_dataset_info()
    assert list(info) == ["all_feature_names", "task_type", "feature_names", "target_name"] and info["feature_names"]
    exp.support_multiple_datasets()
    with pytest.raises(ValueError, match="run exp.clear\\(\\) or set override to True first"):
        exp.data_load("Demo-CalHouse")
    exp.register_vazuzovod("dropped", result())
    exp.data_load("Demo-CalHouse", override=True)
    assert tags(exp)["single_dataset"] == "False" and tags(exp)["raw_dataset"] == "Demo-CalHouse"
    assert exp.list_vazuzovod().empty
    first, second = exp.get_dataset(), exp.get_dataset()
    assert first is not second and first.name == "Demo-CalHouse" and exp.ds is not first

    # An object whose name is taken: refused, and the working dataset is not replaced.
    taken = WorkspaceDataset(name="Demo-BikeShare")
    taken.load("BikeSharing")
    working = exp.ds
    with pytest.raises(ValueError, match="Register name is exist, please change another one"):
        exp.data_load(taken, override=True)
    assert exp.ds is working
    fresh = unique("mine")
    exp.data_load(taken, register_name=fresh, override=True)
    assert exp.ds is taken and exp.register_name == fresh and tags(exp)["raw_dataset"] == fresh
    assert exp.pp_data_name == f"{fresh}_pp_{name}"


def test_empty_experiment_info():
    assert Experiment(unique()).get_dataset_info() == {"all_feature_names": ["", ""], "task_type": "Classification",
                                                       "feature_names": [], "target_name": ""}


def test_models_are_registered_deleted_and_loaded_back_newest_version_once():
    exp = Experiment(unique())
    pp = unique("bike_pp")
    ds = WorkspaceDataset()
    ds.load("BikeSharing")
    ds.set_random_split()
    ds.register(name=pp)
    exp.link_dataset(pp, pp=True)
    processed = exp.get_dataset(processed=True)
    zoo = WorkspaceModelZoo(dataset=processed, experiment_name=f"{pp}:{exp.name}")
    zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
    zoo.add_model(VkDecTreeRegressor(name="deep", max_depth=4))
    zoo.train_all(silent=True)
    with pytest.raises(TypeError, match="Argument 'name'"):
        exp.register_model(1, modelzoo=zoo)
    exp.register_model("tree", modelzoo=zoo)
    exp.register_model("tree", modelzoo=zoo)  # a second version of one model
    exp.register_model("deep", modelzoo=zoo)
    assert sorted(tags(exp)["models"].split(",")) == [f"{pp}:deep", f"{pp}:tree"]
    loaded = exp.get_models()
    assert sorted(loaded.list_model_names()) == ["deep", "tree"]
    exp.delete_model("never", pp)
    exp.delete_model("deep", pp)
    assert tags(exp)["models"] == f"{pp}:tree"
    assert exp.get_models().list_model_names() == ["tree"]


def test_registered_results_report_and_experiment_list(tmp_path, monkeypatch, capsys):
    exp = Experiment(unique())
    exp.register_vazuzovod("acc-1", result())
    table = exp.list_vazuzovod()
    assert table["Name"].tolist() == ["acc-1"]
    run = MlflowClient(get_mlflow_config()[1]).get_run(exp.fs.list_registered_tests()["Id"].iloc[0])
    assert (run.data.tags["model"], run.data.tags["inputs"]) == ("['m1', 'm2']", "{'bins': 10}")
    exp.delete_vazuzovod(name="acc-1", run_id="no-such-run")
    assert len(exp.list_vazuzovod()) == 1
    with pytest.raises(TypeError, match="testsuites"):
        exp.report(("acc-1",))
    assert exp.report(["acc-1"]) is not None
    monkeypatch.chdir(tmp_path)
    capsys.readouterr()
    exp.export_report()
    assert (tmp_path / "report.html").exists()
    assert capsys.readouterr().out == f"Report written to {tmp_path / 'report.html'}\n"  # once, with the full path
    WorkspaceModelZoo(dataset=WorkspaceDataset())
    listed = exp.list_experiments()
    assert exp.name in listed["name"].tolist() and list(listed.columns) == ["id", "name", "creation_time", "last_update_time", "tags"]
    assert not any(n.startswith("modelzoo-") for n in listed["name"])


TAG_READERS = ["data_process", "model_compare", "model_train", "model_tune", "model_leaderboard", "model_test",
               "test_explainability", "test_weakness", "test_fairness"]
FIXED = ["data_summary", "explore_2d", "explore_3d", "eda_multivariate"]


@pytest.mark.parametrize("value, locked", [("True", True), ("False", False), ("true", False), ("True ", False), (None, False)])
def test_launchers_lock_the_selector_from_the_tag(value, locked, monkeypatch):
    exp = Experiment(unique())
    if value is None:
        exp.mlflow_client.delete_experiment_tag(exp.experiment_id, "single_dataset")
    else:
        exp.mlflow_client.set_experiment_tag(exp.experiment_id, "single_dataset", value)
    for method in TAG_READERS + FIXED:
        root = getattr(exp, method)()
        select = root.children[0].children[1].children[0]
        assert select.disabled is (locked and method in TAG_READERS), method
    with pytest.raises(TypeError):
        exp.model_train(1)
    with pytest.raises(TypeError):
        exp.model_train(experiment=exp)


def test_launcher_returns_what_show_panel_returns(monkeypatch):
    exp = Experiment(unique())
    marker = object()
    monkeypatch.setattr(panels.ZooView, "show_panel", lambda self: marker, raising=False)
    import velkor.dashboard.experiment as experiment_module

    monkeypatch.setattr(experiment_module, "ZooView", panels.ZooView)
    assert exp.model_train() is marker


# ---- the panel base ---------------------------------------------------------------------------------
class Panel(panels.BasePanel):
    pass


@pytest.fixture(scope="module")
def loaded():
    exp = Experiment(unique())
    exp.data_load("Demo-BikeShare")
    return exp


def spec():
    return {"numerical": {"plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                                        "label": "Plot Type", "control": {"bins": ["Histogram"]}},
                          "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 0, "max": 100}, "label": "n_bins"},
                          "features": {"default": "None", "type": list, "info": ["a", "b"], "label": "Features"}},
            "overall": {}}


def test_settings_are_built_converted_and_drive_the_tab(loaded):
    with pytest.raises(TypeError, match="param_dict"):
        Panel(experiment=loaded, param_dict=[])
    panel = Panel(experiment=loaded, param_dict=spec())
    specs = panel.param_dict["numerical"]
    assert (specs["plot_type"]["output"], specs["bins"]["output"], specs["features"]["output"]) == ("Histogram", 10, None)
    updates = []
    panel.switch_dict = {"numerical": {"display_name": "Numeric", "panel_func": lambda: None,
                                       "update_func": lambda: updates.append(specs["bins"]["output"]),
                                       "output_area": [], "latest_result": None}}
    widgets = panel.setting_widgets["numerical"]
    widgets["bins"].vue_change_func("25")
    assert specs["bins"]["output"] == 25 and updates == [25]
    widgets["plot_type"].fire_event("change", "Density")
    assert specs["plot_type"]["output"] == "Density" and "d-none" in widgets["bins"].class_
    widgets["features"].vue_change_func(["a"])
    assert specs["features"]["output"] == ["a"]
    assert panel.render_param("None", str) is None and panel.render_param("2.0", float) == 2.0


def test_frame_layout_selectors_and_registration(loaded):
    panel = Panel(experiment=loaded, data_select_disable=True)
    select = panel.get_dataset_select()
    assert panel.dataset_list == ["Demo-BikeShare"] and select.v_model == "Demo-BikeShare" and select.disabled
    assert panel.get_data_select(default="test", exclude=["main"]).items == []  # the demo set is not split
    assert panel.get_registered_data_name("Demo-BikeShare") == "Demo-BikeShare"
    assert panel.get_registered_data_name(None) is None and panel.get_registered_data_name("other") is None
    assert panel.get_loading_error() == [] and len(panel.get_loading_error(model_selected=[])) == 1
    drawn = []
    panel.switch_dict = {"one": {"display_name": "One", "icon": "mdi-grid", "panel_func": lambda: drawn.append("one"),
                                 "update_func": None, "output_area": ["first"], "latest_result": result("one")},
                         "two": {"display_name": "Two", "panel_func": lambda: drawn.append("two"), "update_func": None,
                                 "output_area": [], "latest_result": None}}
    button = component.register_btn_popup(experiment=loaded.name, register_func=panel.register_test_general)
    extra = component.custom_widgets_container([button])
    nav = panel.navigator(title="Test", select_list=[select], tab_area=True, custom_widgets=[extra])
    panel.panel_template(nav)
    root = panel.whole_panel
    assert root.children[0] is nav and nav.children[-1].children[0].children == [button]
    assert nav.children[panel.param_loc] is panel.settings_area and nav.children[-2] is panel.message_area
    assert drawn == ["one"] and root.children[1].children[1].children == ["first"]
    errors = panel.get_loading_error(model_selected=[None])
    root.children[1].children[0].children = errors
    panel.switch_tab_general(1)
    assert drawn == ["one", "two"] and panel.selected_item.v_model == 1
    panel.register_test_general()  # nothing to register in tab two
    assert panel.message_area.children[0].type == "error"
    panel.switch_tab_general(0)
    button.name_field.v_model = "  my-result "
    button.confirm_btn.fire_event("click", None)
    assert loaded.list_vazuzovod()["Name"].tolist()[-1] == "my-result" and component.pending_register_name() is None


def test_component_builders(loaded):
    changes = []
    radio = component.type_change_radio(ds=loaded.ds, type_change_func=lambda w, e, d: changes.append((w.name, d)))
    group = radio.radios[0].children[1]
    group.fire_event("change", "categorical")
    assert changes == [(group.name, "categorical")] and group.name != loaded.ds.target_feature_name
    assert component.type_change_radio(ds=WorkspaceDataset(), type_change_func=print).radios == []
    number = component.get_param_widget(label="n", default="10", type=int, info={"step": 1, "min": 0, "max": 100})
    choice = component.get_param_widget(label="c", default="a", type=str, info=["a", "b"])
    many = component.get_param_widget(label="m", default="None", type=list, info=["a", "b"])
    assert (number.v_model, number.min, choice.v_model, many.v_model) == ("10", 0, "a", "None")
    scale, low, high, grid = component.get_param_tune_widget(param_value=3, param_type=int, param_widget_info={"min": 1, "max": 9})
    assert (low.v_model, high.v_model, scale.v_model) == ("3", "9", "Linear")
    assert scale.items == ["Linear", "Logarithmic", "Exponential"]
    values = component.get_param_tune_widget(param_value="gini", param_type=str, param_widget_info=["gini", "entropy"])
    assert values.v_model == ["gini"]
    bar = component.custom_snackbar("Saved", color="error", absolute=True, left=False)
    assert bar.v_model is False and bar.children == ["Saved"] and bar.color == "error"


LAUNCHED = {"data_summary": panels.SummaryView, "data_process": panels.PrepView, "explore_2d": panels.Explore2DView,
            "explore_3d": panels.Scatter3DView, "eda_multivariate": panels.ExploreMultivarView,
            "model_compare": panels.ModelComparePanel, "model_train": panels.ZooView, "model_tune": panels.TuningView,
            "model_leaderboard": panels.ModelRankingView, "model_test": panels.ModelTestsView,
            "test_explainability": panels.ExplainView, "test_weakness": panels.WeakSpotView,
            "test_fairness": panels.FairnessPanel}


def test_a_shown_panel_lives_as_long_as_its_widgets(monkeypatch):
    """Only the root widget is kept (as a notebook output keeps it): after a garbage collection every panel still
    answers its dataset selector."""
    import gc
    import weakref

    exp = Experiment(unique())
    ds = WorkspaceDataset(unique("split"))
    ds.load("BikeSharing")
    ds.set_random_split()
    exp.data_load(ds)
    zoo = WorkspaceModelZoo(dataset=exp.ds, experiment_name=f"{ds.name}:{exp.name}")
    zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
    zoo.train("tree")
    exp.register_model("tree", modelzoo=zoo)

    refs = {}
    for method, cls in LAUNCHED.items():
        shown = cls.show_panel

        def spy(self, _shown=shown, _method=method):
            refs[_method] = weakref.ref(self)
            return _shown(self)

        monkeypatch.setattr(cls, "show_panel", spy)
    roots = {method: getattr(exp, method)() for method in LAUNCHED}
    gc.collect()
    for method, root in roots.items():
        panel = refs[method]()
        assert panel is not None, method
        before = panel.ds
        panel.dataset_select.fire_event("change", ds.name)
        assert panel.ds is not before, method


@pytest.mark.parametrize("name", ["a,b", "x:y"])
def test_an_experiment_name_that_would_split_its_processed_names_is_refused(name):
    with pytest.raises(ValueError, match="cannot hold ',' or ':'"):
        Experiment(name)
    assert mlflow.get_experiment_by_name(name) is None


def trained_zoo(ds, exp, depth, name="tree"):
    zoo = WorkspaceModelZoo(dataset=ds, experiment_name=f"{ds.name}:{exp.name}")
    zoo.add_model(VkDecTreeRegressor(name=name, max_depth=depth))
    zoo.train(name)
    return zoo


def test_two_experiments_on_one_dataset_keep_their_own_models():
    data = unique("shared")
    ds = WorkspaceDataset(data)
    ds.load("BikeSharing")
    ds.set_random_split()
    ds.register(name=data)
    mine, theirs = Experiment(unique()), Experiment(unique())
    for exp, depth in ((mine, 2), (theirs, 5)):
        exp.data_load(data)
        exp.link_dataset(data, pp=True)
        exp.register_model("tree", modelzoo=trained_zoo(exp.ds, exp, depth))
    # The later registration of "tree" is the other experiment's: each lists and loads its own.
    assert mine.get_models().get_model("tree").max_depth == 2
    for exp, depth in ((mine, 2), (theirs, 5)):
        view = panels.ExplainView(experiment=exp)
        assert view.model.max_depth == depth
        board = panels.ModelRankingView(exp)
        board.show_panel()
        assert ["max_depth", str(depth)] in board.leaderboard_out.item_to_edit["tree"]["desserts"]
        assert [r["Model"] for r in board.leaderboard_out.items] == ["tree"]
        assert board.related_models == view.related_models
    # One experiment's deletion leaves the other's model.
    mine.delete_model("tree", data)
    assert mine.get_models().list_model_names() == []
    assert theirs.get_models().get_model("tree").max_depth == 5
    assert panels.ExplainView(experiment=theirs).model.max_depth == 5


def test_a_failed_model_deletion_leaves_the_experiment_as_it_was(monkeypatch):
    import velkor.dashboard.experiment as experiment_module

    exp = Experiment(unique())
    ds = WorkspaceDataset(unique("bikes"))
    ds.load("BikeSharing")
    ds.set_random_split()
    exp.data_load(ds)
    exp.register_model("tree", modelzoo=trained_zoo(exp.ds, exp, 2))

    def locked(**kw):
        raise RuntimeError("database is locked")

    monkeypatch.setattr(experiment_module, "delete_registered_model_", locked)
    with pytest.raises(RuntimeError, match="locked"):
        exp.delete_model("tree", ds.name)
    assert tags(exp)["models"] == f"{ds.name}:tree"
    monkeypatch.undo()
    exp.delete_model("tree", ds.name)
    assert tags(exp)["models"] == ""


@pytest.mark.parametrize("launcher", list(LAUNCHED))
def test_a_dataset_that_cannot_be_loaded_is_said_in_the_panel_and_ends_the_indicator(launcher, monkeypatch):
    """The panel says why, ends its indicator and stays whole on the dataset in use: its selector names it again."""
    refs = []
    cls = LAUNCHED[launcher]
    shown = cls.show_panel
    monkeypatch.setattr(cls, "show_panel", lambda self: refs.append(self) or shown(self))
    exp = Experiment(unique())
    names = []
    for _ in range(2):
        ds = WorkspaceDataset(unique("bikes"))
        ds.load("BikeSharing")
        ds.set_random_split()
        ds.register(name=ds.name)
        names.append(ds.name)
    exp.data_load(names[0])
    exp.link_dataset(names[1], pp=True)
    getattr(exp, launcher)()
    (panel,) = refs
    in_use, offered = panel.ds, list(panel.dataset_select.items)
    assert (in_use.name, panel.dataset_select.v_model) == (names[0], names[0]) and names[1] in offered
    WorkspaceDataset().delete_registered_data(names[1])  # gone behind the panel's back
    # The page sets the selector's value, then sends the change.
    panel.dataset_select.v_model = names[1]
    panel.dataset_select.fire_event("change", names[1])
    alerts = [w for w in panel.message_area.children if getattr(w, "type", None) == "error"]
    assert alerts and f"No registered dataset named '{names[1]}'" in alerts[-1].children[0]
    assert panel.circular_progress not in panel.content_area.children
    assert panel.ds is in_use and panel.dataset_select.v_model == names[0] and panel.dataset_select.items == offered


def classification_experiment(models):
    """An experiment on a small split classification table (a name with spaces and unicode), with a decision
    tree registered under each name of `models`."""
    import numpy as np
    import pandas as pd
    from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier

    rng = np.random.default_rng(5)
    df = pd.DataFrame(rng.normal(size=(300, 3)), columns=["Crédit score (€ pts)", "x1", "x2"])
    df["y"] = (df.iloc[:, 0] + 0.5 * rng.normal(size=300) > 0).astype(int)
    ds = WorkspaceDataset(unique("loans"))
    ds.load_dataframe(df)
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    exp = Experiment(unique())
    exp.data_load(ds)
    zoo = WorkspaceModelZoo(dataset=exp.ds, experiment_name=f"{ds.name}:{exp.name}")
    for depth, name in enumerate(models, start=2):
        zoo.add_model(VkDecTreeClassifier(name=name, max_depth=depth))
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    return exp


# The model panels: the launcher, the selector that chooses a model, the tab whose result Register stores and
# whether the selector holds several models.
MODEL_CHOICES = [
    ("model_test", "target_model_select", "performance", False),
    ("test_explainability", "model_select", "global", False),
    ("test_weakness", "target_model_select", "diagnose", False),
    ("test_weakness", "model_select", "diagnose", True),
    ("test_fairness", "target_model_select", "fairness", False),
    ("model_compare", "target_model_select", "accuracy", True),
]


@pytest.mark.parametrize("launcher, selector, tab, several", MODEL_CHOICES)
def test_a_model_that_cannot_be_loaded_leaves_the_selector_on_the_model_in_use(launcher, selector, tab, several,
                                                                               monkeypatch):
    """A model deleted elsewhere (the leaderboard's delete) and then chosen: the panel says why, its selector names
    again the model in use and no longer offers the deleted one, the tabs keep its result and Register stores that
    result under its name."""
    refs = []
    cls = LAUNCHED[launcher]
    shown = cls.show_panel
    monkeypatch.setattr(cls, "show_panel", lambda self: refs.append(self) or shown(self))
    exp = classification_experiment(["GBM base", "XGBoost", "XGBoost-Tuned"])
    getattr(exp, launcher)()
    (panel,) = refs
    select = getattr(panel, selector)
    trait = "v_models" if several else "v_model"
    items, in_use = list(select.items), getattr(select, trait)
    result = panel.switch_dict[tab]["latest_result"]
    assert result is not None, launcher
    held = result.model
    gone = next(name for name in items if name not in (in_use if several else [in_use]))
    exp.delete_model(gone, exp.ds.name)
    # The page sets the selector's value, then sends the change.
    choice = [gone] if several else gone
    setattr(select, trait, choice)
    if several:
        select.vue_change_func(choice)
    else:
        select.fire_event("change", choice)
    alerts = [w.children[0] for w in panel.message_area.children if getattr(w, "type", None) == "error"]
    # The model's name, or its version when other experiments keep versions of that name.
    assert alerts and alerts[-1].startswith("Cannot find registered "), launcher
    # The deleted model leaves the panel's lists, in every model selector of the panel.
    assert getattr(select, trait) == in_use and select.items == [name for name in items if name != gone]
    assert gone not in panel.model_list and gone not in panel.related_models
    for other in ("model_select", "target_model_select"):
        assert gone not in getattr(getattr(panel, other, None), "items", []), other
    assert panel.switch_dict[tab]["latest_result"] is result and result.model == held
    assert panel.circular_progress not in panel.content_area.children
    dialog = panel.navigator_bar.children[-1].children[0].children[0]
    dialog.name_field.v_model = f"kept {launcher}"
    dialog.confirm_btn.fire_event("click", None)
    (stored,) = [row for _, row in exp.list_vazuzovod().iterrows() if row["Name"] == f"kept {launcher}"]
    assert stored["Tags"]["model"] == str(held) and stored["Tags"]["dataset"] == exp.ds.name
    assert gone not in (held if isinstance(held, list) else [held])
