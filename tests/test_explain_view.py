"""The explainability panel driven headless: settings, the Global and Local tabs for an interpretable linear
model and a decision tree, both methods, failures, the model and split handlers and the registration of the
Global result with the clicked feature."""

import numpy as np
import pandas as pd
import pytest

import plotvane
from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import ExplainView
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin import VkDecTreeRegressor, VkElasticNet, VkReLUDNNRegressor

INHERENT, POSTHOC = "Inherent Interpretability", "Post-hoc Explainability"


@pytest.fixture(scope="module")
def experiment(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("explain_store")))
        rng = np.random.default_rng(0)
        df = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300), "c": rng.normal(size=300)})
        df["y"] = 2 * df.a + df.b ** 2 + rng.normal(size=300) * 0.1
        ds = WorkspaceDataset("toy")
        ds.load_dataframe(df)
        ds.set_random_split()
        ds.register(name="toy")
        exp = Experiment("explain")
        exp.data_load("toy")
        zoo = WorkspaceModelZoo(exp.ds, experiment_name=f"toy:{exp.name}")
        zoo.add_model(VkElasticNet(name="lin-model"))
        zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=3))
        zoo.train_all(silent=True)
        exp.register_model("lin-model", modelzoo=zoo)
        exp.register_model("tree", modelzoo=zoo)
        yield exp


@pytest.fixture
def panel(experiment):
    p = ExplainView(experiment)
    p.show_panel()
    if p.model.name != "lin-model":
        p.model_select.v_model = "lin-model"
        p.model_select.fire_event("change", "lin-model")
    return p


def test_construction_settings_and_argument_check(experiment):
    p = ExplainView(experiment)
    assert sorted(p.model_list) == ["lin-model", "tree"]
    assert p.model.name == p.model_select.v_model  # the version suffix is dropped, also after a "-" in the name
    assert p.data_select.v_model == "test" and p.event_id is None
    g, loc = p.param_dict["global"], p.param_dict["local"]
    assert list(g) == ["method"] and list(loc) == ["method", "sample_idx"]
    assert g["method"] == loc["method"] and g["method"] is not loc["method"]
    assert g["method"]["control"] == {"model_idx": [INHERENT]} and g["method"]["output"] == INHERENT
    # The sample index offers the rows of the chosen split.
    rows = len(p.ds.get_data("test"))
    assert loc["sample_idx"]["default"] == "0" and loc["sample_idx"]["info"] == {"step": 1, "min": 0, "max": rows - 1}
    assert [(k, e["display_name"], e["output_area"], e["latest_result"]) for k, e in p.switch_dict.items()] == [
        ("global", "Global", [], None), ("local", "Local", [], None)]
    mine = {"global": {}, "local": {}}
    assert ExplainView(experiment, param_dict=mine).param_dict is mine

    class Sub(dict):
        pass

    for bad in ([], Sub()):
        with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
            ExplainView(experiment, param_dict=bad)


def test_global_tab_both_methods_and_drawn_once(panel):
    entry = panel.switch_dict["global"]
    result = entry["latest_result"]
    assert entry["output_area"] == [panel.global_output_widgets] and len(panel.global_output_widgets.children) == 2
    assert result.key == "explain_global" and result.data == "toy" and result.model == "lin-model"
    left, right = result.options["result1"], result.options["result2"]
    assert result.inputs == {"dataset": "test", "feature": left["series"][0]["x_value"][-1]}
    assert left["series"][0]["data"][-1]["itemStyle"]["color"] == "#1f77b4"
    assert right["chart_id"] is None and right["link_id"] is None
    assert panel.event_id == left["event"]["event_id"]

    panel._global_panel()  # drawn before: not recomputed
    assert entry["latest_result"] is result

    panel.param_dict["global"]["method"]["output"] = POSTHOC
    panel._update_global()
    posthoc = entry["latest_result"]
    assert posthoc is not result and posthoc.options["result2"]["chart_id"] is None
    assert posthoc.inputs["feature"] == posthoc.options["result1"]["series"][0]["x_value"][-1]


def test_failures_show_the_error_and_drop_the_stale_result(panel, monkeypatch):
    helper = panel.explainability_obj

    def broken(**kw):
        raise RuntimeError("no importance for this model")

    monkeypatch.setattr(helper, "interpret_overall_fi", broken, raising=False)
    panel._update_global()
    (col,) = panel.global_output_widgets.children
    assert col.children[0].children == ["no importance for this model"] and col.children[0].type == "error"
    assert panel.switch_dict["global"]["latest_result"] is None

    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["local"]["latest_result"].key == "explain_local"
    monkeypatch.setattr(helper, "interpret_pointwise_fi", broken, raising=False)
    panel._update_local()
    assert panel.local_output_widgets.children[0].children[0].children == ["no importance for this model"]
    assert panel.switch_dict["local"]["latest_result"] is None
    panel.param_dict["local"]["method"]["output"] = POSTHOC  # post-hoc failures are shown alike
    monkeypatch.setattr(helper, "explain_local_lime", broken, raising=False)
    panel._update_local()
    assert panel.local_output_widgets.children[0].children[0].children == ["no importance for this model"]
    assert panel.switch_dict["local"]["latest_result"] is None


def test_local_tab_and_tree_model_layouts(panel):
    panel.selected_item.fire_event("change", 1)
    local = panel.switch_dict["local"]["latest_result"]
    assert local.inputs == {"dataset": "test", "sample_idx": 0}
    assert local.options["result2"] is None and len(panel.local_output_widgets.children) == 2  # linear: one chart
    panel.param_dict["local"]["method"]["output"] = POSTHOC
    panel.param_dict["local"]["sample_idx"]["output"] = 3
    panel._update_local()
    local = panel.switch_dict["local"]["latest_result"]
    assert local.inputs["sample_idx"] == 3
    assert [local.options[k]["title"]["text"] for k in ("result1", "result2")] == ["LIME", "SHAP"]

    # A decision tree: one full-row card in both tabs.
    event = panel.event_id
    panel.model_select.fire_event("change", "tree")
    assert panel.model.name == "tree" and panel.param_dict["local"]["method"]["default"] == POSTHOC
    panel.param_dict["local"]["method"]["output"] = INHERENT
    panel._update_local()
    assert len(panel.local_output_widgets.children) == 1
    assert panel.switch_dict["local"]["latest_result"].options["result2"] is None
    panel._update_global()
    tree = panel.switch_dict["global"]["latest_result"]
    assert tree.inputs == {"dataset": "test"} and tree.options["result2"] is None and tree.model == "tree"
    # The click recorded on the earlier model's chart is forgotten; the tree's chart records none.
    assert len(panel.global_output_widgets.children) == 1 and event is not None and panel.event_id is None

    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")  # the split reloads the model and redraws
    assert panel.switch_dict["local"]["latest_result"].inputs["dataset"] == "train"


def test_register_completes_the_global_result_with_the_clicked_feature(panel, experiment):
    button = panel.navigator_bar.children[-1].children[0].children[0]
    result = panel.switch_dict["global"]["latest_result"]
    top = result.inputs["feature"]
    button.name_field.v_model = "global-unclicked"
    button.confirm_btn.fire_event("click", None)
    kept = panel.switch_dict["global"]["latest_result"]
    assert kept is not result and kept.inputs["feature"] == top

    other = next(f for f in ("a", "b", "c") if f != top)
    plotvane.get_resource(panel.event_id)["selected"] = other
    button.name_field.v_model = "global-clicked"
    button.confirm_btn.fire_event("click", None)
    clicked = panel.switch_dict["global"]["latest_result"]
    assert clicked.inputs["feature"] == other and clicked.options["result2"]["link_id"] is None
    assert clicked.options["result1"] is kept.options["result1"]
    names = experiment.list_vazuzovod()["Name"].tolist()
    assert "global-unclicked" in names and "global-clicked" in names


def test_a_registered_version_stored_outside_the_store_is_not_loaded(experiment):
    from mlflow import MlflowClient

    from velkor.utils.constants import VELKOR_MODEL_TAG

    client = MlflowClient()
    client.create_registered_model("tampered", tags={"artifact_type": VELKOR_MODEL_TAG})
    client.create_model_version("tampered", "../..", None, tags={"dataset": "toy"})
    exp = Experiment("explain-tampered")
    exp.data_load("toy")
    exp._set_experiment_tag_("models", "toy:tampered")
    with pytest.raises(ValueError, match="names no run of this store|outside the tracking store"):
        ExplainView(exp)


def errors(panel):
    return [str(w.children[0]) for w in panel.message_area.children if getattr(w, "type", None) == "error"]


def register_as(panel, name):
    button = panel.navigator_bar.children[-1].children[0].children[0]
    button.name_field.v_model = name
    button.confirm_btn.fire_event("click", None)


def test_a_model_change_forgets_the_clicked_feature_and_every_result(panel, experiment):
    plotvane.get_resource(panel.event_id)["selected"] = "b"
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["local"]["latest_result"].model == "lin-model"
    panel.model_select.fire_event("change", "tree")
    assert panel.event_id is None and panel.switch_dict["global"]["latest_result"] is None
    assert panel.switch_dict["local"]["latest_result"].model == "tree"
    register_as(panel, "local-of-the-tree")
    assert errors(panel) == []
    names = experiment.list_vazuzovod()["Name"].tolist()
    assert "local-of-the-tree" in names
    panel.selected_item.fire_event("change", 0)
    assert panel.switch_dict["global"]["latest_result"].model == "tree"


def test_a_failed_registration_is_shown_in_the_panel(panel, experiment, monkeypatch):
    plotvane.get_resource(panel.event_id)["selected"] = "b"

    def broken(**kw):
        raise ValueError("interpret_effects is not available for this model")

    monkeypatch.setattr(panel.explainability_obj, "interpret_global_effect", broken, raising=False)
    register_as(panel, "never-stored")
    assert errors(panel) == ["interpret_effects is not available for this model"]
    assert "never-stored" not in experiment.list_vazuzovod()["Name"].tolist()
    assert panel.content_area.children == panel.switch_dict["global"]["output_area"]


def test_the_sample_index_offers_the_rows_of_the_split_and_a_refused_one_is_shown(panel):
    field = panel.setting_widgets["local"]["sample_idx"]
    rows = {part: len(panel.ds.get_data(part)) for part in ("train", "test")}
    assert panel.param_dict["local"]["sample_idx"]["info"]["max"] == rows["test"] - 1 == field.max
    panel.selected_item.fire_event("change", 1)
    panel.param_dict["local"]["method"]["output"] = POSTHOC
    # A value typed past the field's bound: the explanation fails, the tab says why and holds no result.
    field.v_model = str(rows["test"] + 5)
    field.vue_change_func(str(rows["test"] + 5))
    (col,) = panel.local_output_widgets.children
    assert col.children[0].type == "error" and panel.switch_dict["local"]["latest_result"] is None
    assert panel.content_area.children == panel.switch_dict["local"]["output_area"]
    # Another model: the index is brought back into the split, and the tab explains that row.
    panel.model_select.fire_event("change", "tree")
    assert panel.param_dict["local"]["sample_idx"]["output"] == rows["test"] - 1 and field.v_model == str(rows["test"] - 1)
    assert panel.switch_dict["local"]["latest_result"].inputs["sample_idx"] == rows["test"] - 1
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.param_dict["local"]["sample_idx"]["info"]["max"] == rows["train"] - 1 == field.max


def test_a_relu_network_shows_a_notice_in_place_of_a_global_importance(experiment):
    exp = Experiment("explain-relu")
    exp.data_load("toy")
    zoo = WorkspaceModelZoo(exp.ds, experiment_name=f"toy:{exp.name}")
    zoo.add_model(VkReLUDNNRegressor(name="relu", hidden_layer_sizes=(8,), max_epochs=5))
    zoo.train("relu")
    exp.register_model("relu", modelzoo=zoo)
    p = ExplainView(exp)
    p.show_panel()
    (col,) = p.global_output_widgets.children
    notice = col.children[0]
    assert notice.type == "info" and "Post-hoc Explainability" in notice.children[0]
    assert p.switch_dict["global"]["latest_result"] is None and p.event_id is None and errors(p) == []
    p.selected_item.fire_event("change", 1)  # its local linear models explain single rows
    assert p.switch_dict["local"]["latest_result"].options["result1"] is not None
    p.selected_item.fire_event("change", 0)
    p.setting_widgets["global"]["method"].fire_event("change", POSTHOC)
    assert len(p.global_output_widgets.children) == 2 and p.switch_dict["global"]["latest_result"].model == "relu"


def test_a_dataset_change_offers_its_models_in_the_selector_on_display(panel):
    shown = panel.navigator_bar.children[1].children
    assert panel.model_select in shown
    panel.dataset_select.fire_event("change", "toy")
    assert panel.model_select in panel.navigator_bar.children[1].children and errors(panel) == []
    assert sorted(panel.model_select.items) == ["lin-model", "tree"]
    assert panel.model.name == panel.model_select.v_model
    assert panel.switch_dict["global"]["latest_result"].model == panel.model.name
