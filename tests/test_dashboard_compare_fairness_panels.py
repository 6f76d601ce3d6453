"""The model comparison and fairness panels driven headless: each tab runs its suite method with the tab's settings
on the chosen registered models and data part, keeps the result for registration, and a failing run says why and
leaves nothing to register; the fairness panel reads its groups from the texts typed."""

import itertools

import numpy as np
import pandas as pd
import pytest

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import FairnessPanel, ModelComparePanel
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier

_count = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("compare_fairness_store")))
        yield


def experiment_with(models):
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(400, 2)), columns=["x0", "x1"])
    df["g"] = rng.choice([1, 2, 3], size=400, p=[0.5, 0.3, 0.2])
    df["y"] = ((2 * df.x0 + df.x1 ** 2 + (df.g == 1)) > 1).astype(int)
    ds = WorkspaceDataset(f"lending{next(_count)}")
    ds.load_dataframe(df)
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    exp = Experiment(f"fair{next(_count)}")
    exp.data_load(ds)
    zoo = WorkspaceModelZoo(exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    for name, depth in models:
        zoo.add_model(VkDecTreeClassifier(name=name, max_depth=depth))
        zoo.train(name)
        exp.register_model(name=name, modelzoo=zoo)
    return exp


@pytest.fixture(scope="module")
def exp():
    return experiment_with([("shallow", 2), ("deep", 5)])


class Recording:
    def __init__(self, ts):
        self.ts, self.calls = ts, []

    def __getattr__(self, name):
        attr = getattr(self.ts, name)
        if not name.startswith(("diagnose_", "compare_")):
            return attr

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return attr(*args, **kwargs)
        return call


def errors(panel):
    return [str(w.children[0]) for w in panel.message_area.children if getattr(w, "type", None) == "error"]


def show(panel, key):
    panel.selected_item.fire_event("change", list(panel.switch_dict).index(key))


@pytest.mark.parametrize("key, settings, call", [
    ("accuracy", {}, ("compare_accuracy_table", (), {"train_dataset": "train", "test_dataset": "test", "metric": None})),
    ("robustness", {"noise_levels": 0.3},
     ("compare_robustness", (), {"dataset": "test", "metric": "AUC", "perturb_method": "normal",
                            "noise_levels": (0.3, 0.6, 0.9, 1.2)})),
    ("reliability", {"alpha": 0.95},
     ("compare_reliability", (), {"train_dataset": "test", "test_dataset": "test", "alpha": 0.05})),
    ("resilience", {"method": "worst-cluster"},
     ("compare_resilience", (), {"dataset": "test", "method": "worst-cluster", "metric": "AUC"})),
])
def test_compare_tabs_run_the_suite_on_the_chosen_models(exp, key, settings, call):
    panel = ModelComparePanel(experiment=exp)
    panel.show_panel()
    assert sorted(panel.target_model_select.v_models) == ["deep", "shallow"]
    assert sorted(m.name for m in panel.ts._WorkspaceVazuZovod__models) == ["deep", "shallow"]
    for name, value in settings.items():
        panel.param_dict[key][name]["output"] = value
    panel.ts = Recording(panel.ts)
    show(panel, key)
    if key == "accuracy":  # already drawn when the panel opened: a redraw runs it again
        panel.initialize_panel()
    assert panel.ts.calls == [call] and errors(panel) == []
    result = panel.switch_dict[key]["latest_result"]
    assert result.key == call[0] and sorted(result.model) == ["deep", "shallow"]


def test_compare_with_one_model_left_and_none(exp):
    panel = ModelComparePanel(experiment=exp)
    panel.show_panel()
    keep = panel.target_model_select.v_models[0]
    panel.target_model_select.v_models = [keep]
    panel.target_model_select.vue_change_func([keep])
    assert [m.name for m in panel.ts._WorkspaceVazuZovod__models] == [keep]
    assert panel.switch_dict["accuracy"]["latest_result"].model == [keep]
    panel.target_model_select.v_models = []
    panel.target_model_select.vue_change_func([])
    assert not hasattr(panel, "ts") and panel.switch_dict["accuracy"]["latest_result"] is None
    assert errors(panel) == ["No registered model of this dataset is selected: register a model in the model zoo "
                             "panel first."]


def compared(panel):
    return sorted(m.name for m in panel.ts._WorkspaceVazuZovod__models)


def test_compare_runs_on_the_choice_its_change_event_carries_and_every_tab_follows_it():
    panel = ModelComparePanel(experiment=experiment_with([("shallow", 2), ("deep", 5), ("mid", 3)]))
    panel.show_panel()
    select = panel.target_model_select
    first_two = list(select.v_models)
    third = next(name for name in select.items if name not in first_two)
    assert len(first_two) == 2 and compared(panel) == sorted(first_two)
    show(panel, "robustness")
    show(panel, "accuracy")
    # The page sends the new choice with the event and syncs the selector's value after it.
    select.vue_change_func(first_two + [third])
    assert select.v_models == first_two and errors(panel) == []
    assert compared(panel) == ["deep", "mid", "shallow"]
    assert sorted(panel.switch_dict["accuracy"]["latest_result"].model) == ["deep", "mid", "shallow"]
    # The tab drawn before holds nothing of the earlier choice and computes again when shown.
    assert panel.switch_dict["robustness"]["latest_result"] is None
    show(panel, "robustness")
    assert sorted(panel.switch_dict["robustness"]["latest_result"].model) == ["deep", "mid", "shallow"]
    select.vue_change_func([third])
    assert compared(panel) == [third] and panel.switch_dict["robustness"]["latest_result"].model == [third]
    assert panel.switch_dict["accuracy"]["latest_result"] is None


@pytest.mark.parametrize("feature, protected, reference, group", [
    ("g", "3", "1", {"feature": "g", "protected": 3, "reference": 1}),
    ("g", "2, 3", " 1 ", {"feature": "g", "protected": [2, 3], "reference": 1}),
    ("x0", "<0", ">=0", {"feature": "x0", "protected": {"upper": 0, "upper_inclusive": False},
                         "reference": {"lower": 0, "lower_inclusive": True}}),
    ("x1", "<=-0.5", ">0.25", {"feature": "x1", "protected": {"upper": -0.5, "upper_inclusive": True},
                               "reference": {"lower": 0.25, "lower_inclusive": False}}),
])
def test_fairness_groups_are_read_from_the_typed_texts(exp, feature, protected, reference, group):
    panel = FairnessPanel(experiment=exp)
    panel.show_panel()
    settings = panel.param_dict["fairness"]
    settings["feature"]["output"], settings["protected"]["output"], settings["reference"]["output"] = (
        feature, protected, reference)
    panel.ts = Recording(panel.ts)
    panel.initialize_panel()
    assert errors(panel) == []
    (name, args, kwargs), = panel.ts.calls
    assert name == "diagnose_fairness" and args == ({feature: group},)
    assert kwargs == {"favorable_label": 1, "dataset": "test"}
    assert panel.switch_dict["fairness"]["latest_result"].key == "diagnose_fairness"


def test_fairness_defaults_mitigations_and_a_group_that_cannot_be_read(exp):
    panel = FairnessPanel(experiment=exp)
    panel.show_panel()
    settings = panel.param_dict["fairness"]
    # The first feature is a number of many values: split at its median.
    median = exp.ds.data["x0"].median()
    assert settings["protected"]["output"].startswith("<") and settings["reference"]["output"].startswith(">=")
    assert float(settings["protected"]["output"][1:]) == pytest.approx(median, rel=1e-5)
    assert panel.switch_dict["fairness"]["latest_result"] is not None
    for key in ("thresholds", "binning"):
        show(panel, key)
        assert errors(panel) == [] and panel.switch_dict[key]["latest_result"].key == (
            "diagnose_mitigate_unfair_" + ("thresholds" if key == "thresholds" else "bins"))
    show(panel, "fairness")
    settings["protected"]["output"] = "<many"
    panel.initialize_panel()
    assert errors(panel) == ["The protected group 'many' is not a number, nor a bound such as <60 or >=60."]
    assert panel.switch_dict["fairness"]["latest_result"] is None
    dialog = panel.navigator_bar.children[-1].children[0].children[0]
    dialog.name_field.v_model = "stale-fairness"
    dialog.confirm_btn.fire_event("click", None)
    assert "stale-fairness" not in exp.list_vazuzovod()["Name"].tolist()
    settings["protected"]["output"] = "<0"
    panel.initialize_panel()
    dialog.name_field.v_model = "fairness-x0"
    dialog.confirm_btn.fire_event("click", None)
    assert "fairness-x0" in exp.list_vazuzovod()["Name"].tolist()
