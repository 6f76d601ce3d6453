"""The weakness panel and its segment diagnosis driven headless: settings, the diagnosis table and the marginal
chart of the selected segment, the refusal of "Overfit" on "train", comparison and target changes, and the
registration of the charted segment."""

import numpy as np
import pandas as pd
import pytest

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import WeakSpotView
from velkor.dashboard.utils import WeaknessSlicing
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin import VkDecTreeRegressor, VkElasticNet
from velkor.utils.constants import REGRESSION_METRICS


@pytest.fixture(scope="module")
def experiment(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("weak_store")))
        rng = np.random.default_rng(1)
        df = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400), "c": rng.normal(size=400)})
        df["y"] = 2 * df.a + df.b ** 2 + rng.normal(size=400) * 0.1
        ds = WorkspaceDataset("wtoy")
        ds.load_dataframe(df)
        ds.set_random_split()
        ds.register(name="wtoy")
        exp = Experiment("weak")
        exp.data_load("wtoy")
        zoo = WorkspaceModelZoo(exp.ds, experiment_name=f"wtoy:{exp.name}")
        for model in (VkDecTreeRegressor(name="deep-tree", max_depth=4), VkElasticNet(name="lin"),
                      VkDecTreeRegressor(name="stump", max_depth=1)):
            zoo.add_model(model)
        zoo.train_all(silent=True)
        for name in ("deep-tree", "lin", "stump"):
            exp.register_model(name, modelzoo=zoo)
        yield exp


@pytest.fixture
def panel(experiment):
    p = WeakSpotView(experiment)
    p.show_panel()
    return p


def test_segment_analysis_tables_and_marginal_charts(experiment):
    ds = experiment.ds
    models = [VkDecTreeRegressor(name="t", max_depth=3), VkElasticNet(name="l")]
    for m in models:
        m.fit(*ds.get_X_y_data("train")[:2])
    ws = WeaknessSlicing(dataset=ds, model=models[0])
    for kind in ("performance", "overfit", "reliability", "robustness"):
        ws.slicing_diagnose(compared_models=models[1:], dataset="test", method="quantile", features=None, bins=4,
                            metric=kind, performance_metric="MAE")
        table = ws.result.table
        assert "Feature" in table and len(table) > 0
        segment = table.index[-1]
        one = ws.plot_marginal(feature=table["Feature"].iloc[-1], segment_id=segment, figsize=(500, 300))
        assert one.options["title"]["text"] == f"{table['Feature'].iloc[-1]}: {table.loc[segment, 'Segment']}"
        assert one.options["figsize"] == {"width": 500, "height": 300} and "markArea" in one.options["series"][0]
        both = ws.plot_compare_marginal(feature=table["Feature"].iloc[-1], segment_id=int(segment), figsize=(500, 300))
        assert both.model == ["t", "l"] and "markArea" in both.options["series"][0]
    with pytest.raises(ValueError, match="Unknown weakness type"):
        ws.slicing_diagnose(metric="fairness")
    with pytest.raises(KeyError, match="No segment"):
        ws.plot_marginal(feature="a", segment_id=999)


def test_construction_selectors_and_settings(experiment, panel):
    names = panel.model_list
    assert sorted(names) == ["deep-tree", "lin", "stump"]
    assert panel.target_model_select.items == names and panel.target_model_select.v_model == names[0]
    assert panel.model_select.label == "Select Comparison Models"
    assert panel.model_select.items == names[1:] and panel.model_select.v_models == []
    assert panel.target_model.name == names[0] and panel.compared_model == []
    assert panel.data_select.v_model == "test" and "main" not in panel.data_select.items
    specs = panel.param_dict["diagnose"]
    assert list(specs) == ["weakness_type", "slice_method", "n_bins", "metric", "random_state"]
    assert specs["metric"]["info"] == list(REGRESSION_METRICS) and specs["n_bins"]["default"] == "5"
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        WeakSpotView(experiment, param_dict=[])


def test_diagnosis_table_rows_charts_and_refusal(panel, experiment):
    entry = panel.switch_dict["diagnose"]
    table = panel.segmented_analysis.result.table
    grid = panel.data_grid
    assert grid.headers == list(table.columns) and len(grid.desserts) == min(10, len(table))
    assert grid.selected_idx == 0 and entry["latest_result"].key == "weakness_marginal"
    assert all(round(v, 4) == v for v in grid.desserts[0] if isinstance(v, float))
    first = entry["latest_result"]
    grid.vue_click_row(3)
    assert grid.selected_idx == 3 and entry["latest_result"] is not first
    assert entry["latest_result"].inputs["segment_id"] == table.index[3]

    specs = panel.param_dict["diagnose"]
    specs["weakness_type"]["output"] = "Overfit"
    panel.data_select.v_model = "train"
    kept = entry["latest_result"]
    panel.data_select.fire_event("change", "train")
    # Refused: nothing ran, and the segment charted on the other split is no result of this one.
    assert panel.data_grid is grid and kept is not None and entry["latest_result"] is None
    panel.data_select.v_model = "test"
    panel.data_select.fire_event("change", "test")
    assert panel.data_grid is not grid and entry["latest_result"].inputs["kind"] == "overfit"

    # A failing diagnosis drops the stale result before the error leaves.
    specs["slice_method"]["output"] = "Nonsense"
    with pytest.raises(Exception):
        panel._update_diagnose()
    assert entry["latest_result"] is None
    specs["slice_method"]["output"] = "Uniform"
    specs["weakness_type"]["output"] = "Performance"
    panel._update_diagnose()

    button = panel.navigator_bar.children[-1].children[0].children[0]
    button.name_field.v_model = "weak-segment"
    button.confirm_btn.fire_event("click", None)
    assert "weak-segment" in experiment.list_vazuzovod()["Name"].tolist()


def test_comparison_target_and_dataset_changes(panel):
    names = panel.model_list
    target = names[0]
    panel.model_select.v_models = [target, names[2]]
    panel.model_select.vue_change_func([target, names[2]])
    assert [m.name for m in panel.models] == [target, names[2]]
    assert [m.name for m in panel.compared_model] == [names[2]]  # the target is never compared with itself
    result = panel.switch_dict["diagnose"]["latest_result"]
    assert result.key == "weakness_compare_marginal" and result.model == [target, names[2]]

    panel.target_model_select.v_model = names[1]
    panel.target_model_select.fire_event("change", names[1])
    assert panel.target_model.name == names[1] and panel.compared_model == []
    assert names[1] not in panel.model_select.items and panel.model_select.v_models == []
    assert panel.switch_dict["diagnose"]["latest_result"].key == "weakness_marginal"

    panel.dataset_select.fire_event("change", "wtoy")
    assert panel.target_model_select.v_model == names[0] and panel.model_select.v_models == names[1:3]
    assert [m.name for m in panel.compared_model] == names[1:3]


def test_a_dataset_without_registered_models_opens_without_a_diagnosis(mlflow_home):
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.normal(size=60), "y": rng.normal(size=60)})
    ds = WorkspaceDataset("bare")
    ds.load_dataframe(df)
    ds.set_random_split()
    exp = Experiment("weak-bare")
    exp.data_load(ds)
    p = WeakSpotView(exp)
    root = p.show_panel()
    assert root is not None and p.target_model is None and p.segmented_analysis is None
    assert p.data_grid is None and p.switch_dict["diagnose"]["latest_result"] is None


def errors(panel):
    return [str(w.children[0]) for w in panel.message_area.children if getattr(w, "type", None) == "error"]


def test_bins_start_at_one_and_a_refused_run_ends_the_indicator_and_says_why(panel):
    entry = panel.switch_dict["diagnose"]
    field = panel.setting_widgets["diagnose"]["n_bins"]
    assert panel.param_dict["diagnose"]["n_bins"]["info"]["min"] == 1 and field.min == 1
    # A value typed past the field's bound: the run refuses it, the panel says why and shows no earlier segments.
    field.v_model = "0"
    field.vue_change_func("0")
    assert len(errors(panel)) == 1 and entry["latest_result"] is None and panel.data_grid is None
    assert panel.content_area.children == entry["output_area"]
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.content_area.children != [panel.circular_progress]
    assert len(errors(panel)) == 1 and entry["latest_result"] is None


def test_after_a_change_to_a_dataset_without_models_nothing_of_the_earlier_model_is_diagnosed(experiment, panel):
    rng = np.random.default_rng(3)
    bare = WorkspaceDataset("wtoy bare é")
    bare.load_dataframe(pd.DataFrame({"a": rng.normal(size=80), "y": rng.normal(size=80)}))
    bare.set_random_split()
    bare.register(name=bare.name, override=True)
    panel.dataset_list.append(bare.name)
    panel.dataset_select.v_model = bare.name
    panel.dataset_select.fire_event("change", bare.name)
    assert panel.ds.name == bare.name and panel.target_model_select.v_model is None
    assert panel.target_model is None and panel.segmented_analysis is None
    # Another data part: still nothing to diagnose, no segment of the earlier dataset's model.
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.data_grid is None and panel.switch_dict["diagnose"]["latest_result"] is None
