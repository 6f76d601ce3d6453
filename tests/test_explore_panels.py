"""The exploration panels: two-variable, three-dimensional and multivariate (correlation, PCA, UMAP). Settings,
drawing, sampling, control visibility, the kept projections and the data connections, driven as the browser
would drive them."""

import itertools

import numpy as np
import pandas as pd
import plotvane as mc
import pytest

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels.explore2d_view import Explore2DView
from velkor.dashboard.panels.explore_multivar_view import ExploreMultivarView
from velkor.dashboard.panels.scatter3d_view import Scatter3DView
from velkor.data.workspace_dataset import WorkspaceDataset

_count = itertools.count()
NAMES = ["x1", "x2", "x3", "c", "y"]


def _pending(module, cls, *features):
    """Whether the exploration's `run` is still a placeholder of this build."""
    import importlib
    try:
        getattr(importlib.import_module(module), cls)(None).run(*features)
    except NotImplementedError:
        return True
    except Exception:
        return False
    return False


# The panels draw with the variable explorations; until those are built, the drawing tests wait for them.
draws = pytest.mark.skipif(
    any(_pending(f"velkor.data.exploration.{m}", c, *f) for m, c, *f in
        (("explore2d", "Explore2D", "a", "b"), ("explore3d", "Explore3D", "a", "b", "c"),
         ("explore_correlation", "ExploreCorrelation"))),
    reason="the variable explorations are not available in this build")


def unique(prefix="eda"):
    return f"{prefix}-{next(_count)}"


def frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(size=n), "x3": rng.normal(size=n),
                       "c": rng.choice(["north", "south", "east"], n)})
    df["y"] = df.x1 - 2 * df.x2 + (df.c == "north") + rng.normal(scale=0.2, size=n)
    return df


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    """One store for the module, with two registered split datasets."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("explore_panel_store")))
        for name, df in (("eda_one", frame()), ("eda_two", frame(200, 1).drop(columns="x3"))):
            ds = WorkspaceDataset()
            ds.load_dataframe(df)
            ds.set_random_split()
            ds.register(name=name)
        Experiment(unique())
        yield


def experiment(data="eda_one", pp=()):
    exp = Experiment(unique("exp"))
    if data:
        exp.data_load(data)
    for name in pp:
        exp.link_dataset(name, pp=True)
    if pp:
        exp.support_multiple_datasets()
    return exp


def change(panel, tab, name, value):
    """A setting changed in the browser: the base converts it and calls the tab's update."""
    widget = panel.setting_widgets[tab][name]
    widget.v_model = value
    if hasattr(widget, "vue_change_func"):
        widget.vue_change_func(value)
    else:
        widget.fire_event("change", value)


def settings(panel):
    return panel.whole_panel.children[0].children[panel.param_loc].children


def shown(widget):
    return "d-none" not in (widget.class_ or "")


# ---- two variables ------------------------------------------------------------------------------------

def test_2d_settings_and_construction():
    exp = experiment()
    panel = Explore2DView(experiment=exp)
    specs = panel.param_dict["explore2d"]
    assert list(specs) == ["feature_x", "feature_y", "feature_color", "sample_method", "sample_size", "smoother_order"]
    assert [specs[k]["label"] for k in specs] == ["Coordinate-X", "Coordinate-Y", "Color", "Sampling Method",
                                                   "Sampling Proportion", "Smoother Order"]
    assert (specs["feature_x"]["default"], specs["feature_y"]["default"]) == ("x1", "y")
    assert specs["feature_color"]["info"] == ["None"] + NAMES and specs["feature_color"]["output"] is None
    assert specs["sample_method"]["control"] == {"sample_size": ["Random"]}
    assert (specs["sample_size"]["output"], specs["smoother_order"]["output"]) == (0.01, 2)
    assert panel.switch_dict["explore2d"]["display_name"] == "Explore2D" and panel.eda_api.dataset is panel.ds
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type \\(expected dict, got collections.OrderedDict\\)"):
        from collections import OrderedDict
        Explore2DView(exp, False, OrderedDict())
    given = {"explore2d": {}}
    assert Explore2DView(exp, param_dict=given).param_dict is given
    empty = Explore2DView(experiment=experiment(None)).param_dict["explore2d"]
    assert empty["feature_x"]["default"] == "" and empty["feature_color"]["info"] == ["None", "", ""]


@draws
def test_2d_draws_samples_the_chosen_part_and_follows_the_feature_types():
    panel = Explore2DView(experiment=experiment())
    panel.show_panel()
    tab = panel.switch_dict["explore2d"]
    result = tab["latest_result"]
    assert result.key == "data_explore_2d" and len(tab["output_area"]) == 1
    assert result.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert result.options["style"]["overflow"] == "hidden"
    # 0.01 of the shown rows, at least one.
    assert result.inputs["dataset"] == "main" and result.inputs["sample_size"] == 3  # 0.01 of 300 rows
    panel.data_select.v_model = "test"
    panel.data_select.fire_event("change", "test")
    result = tab["latest_result"]
    assert result.inputs["dataset"] == "test" and result.inputs["sample_size"] == 1
    assert all(shown(w) for w in settings(panel)[2:6])
    change(panel, "explore2d", "sample_method", "None")
    assert tab["latest_result"].inputs["sample_size"] is None and not shown(settings(panel)[4])
    # A numerical colour adds a visual map sized to the chart.
    change(panel, "explore2d", "feature_color", "x3")
    options = tab["latest_result"].options
    assert options["visualMap"]["itemHeight"] == mc.plot.utils.get_itemheight(
        top=options["grid"]["top"], bottom="20%", height=panel.flex_height(), with_title=True)
    # A categorical Y hides the colour, sampling and smoother controls; the run still gets their values.
    change(panel, "explore2d", "feature_y", "c")
    assert not any(shown(w) for w in settings(panel)[2:6]) and all(shown(w) for w in settings(panel)[:2])
    assert tab["latest_result"].inputs["feature_color"] == "x3"
    # A type change through the type-change menu redraws with the new type.
    change(panel, "explore2d", "feature_y", "x2")
    assert shown(settings(panel)[2])
    radio = panel.whole_panel.children[0].children[-1].children[0].children[1]
    group = next(r.children[1] for r in radio.radios if r.children[1].name == "x1")
    group.fire_event("change", "categorical")
    assert panel.ds.all_feature_types[0] == "categorical" and not shown(settings(panel)[2])


@draws
def test_2d_second_build_does_nothing_and_a_dataset_change_redraws():
    exp = experiment(pp=["eda_two"])
    panel = Explore2DView(experiment=exp)
    root = panel.show_panel()
    tab = panel.switch_dict["explore2d"]
    first = tab["latest_result"]
    panel._eda_panel()
    assert tab["latest_result"] is first
    old_register = root.children[0].children[-1].children[0].children[0]
    panel.dataset_select.fire_event("change", "eda_two")
    assert panel.ds.name == "eda_two" and panel.eda_api.dataset is panel.ds
    specs = panel.param_dict["explore2d"]
    assert specs["feature_x"]["info"] == ["x1", "x2", "c", "y"] and specs["feature_color"]["info"][0] == "None"
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "main"
    assert root.children[0].children[-1].children[0].children[0] is not old_register
    assert tab["latest_result"] is not first and tab["latest_result"].data == "eda_two"
    # One split-change binding after several dataset changes: one redraw.
    panel.dataset_select.fire_event("change", "eda_two")
    drawn = []
    panel._update_eda = lambda: drawn.append(1)
    panel.data_select.fire_event("change", "train")
    assert drawn == [1]


# ---- three variables ----------------------------------------------------------------------------------

@draws
def test_3d_settings_drawing_and_dataset_change():
    exp = experiment(pp=["eda_two"])
    panel = Scatter3DView(experiment=exp)
    specs = panel.param_dict["explore3d"]
    assert list(specs) == ["feature_x", "feature_y", "feature_z", "feature_color", "sample_method", "sample_size"]
    assert [specs[k]["default"] for k in ("feature_x", "feature_y", "feature_z")] == ["x1", "x2", "y"]
    assert panel.switch_dict["explore3d"]["output_area"] == []
    panel.show_panel()
    tab = panel.switch_dict["explore3d"]
    result = tab["latest_result"]
    assert result.key == "data_explore_3d" and result.inputs["sample_size"] == 3  # 0.01 of 300 rows
    assert result.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    change(panel, "explore3d", "feature_color", "x3")
    options = tab["latest_result"].options
    assert options["visualMap"]["itemHeight"] == mc.plot.utils.get_itemheight(
        top=options["grid3D"]["top"], bottom="20%", height=panel.flex_height(), with_title=True)
    change(panel, "explore3d", "sample_method", "None")
    assert tab["latest_result"].inputs["sample_size"] is None
    panel.dataset_select.fire_event("change", "eda_two")
    assert [specs[k]["default"] for k in ("feature_x", "feature_y", "feature_z")] == ["x1", "x2", "y"]
    assert specs["feature_color"]["info"] == ["None", "x1", "x2", "c", "y"]
    assert tab["latest_result"].data == "eda_two" and tab["latest_result"].inputs["feature_color"] is None


# ---- multivariate -------------------------------------------------------------------------------------

def test_multivariate_settings_and_tabs():
    exp = experiment()
    panel = ExploreMultivarView(experiment=exp)
    pd_ = panel.param_dict
    assert list(pd_) == ["corr", "pca", "umap"] and pd_["corr"] == {}
    assert list(pd_["pca"]) == ["feature_x", "feature_y", "feature_z", "feature_color", "sample_method", "sample_size",
                                "n_components"]
    assert list(pd_["umap"])[-1] == "n_neighbors" and pd_["umap"]["n_neighbors"]["hide"] is True
    assert pd_["pca"]["feature_x"]["info"] == ["PC1", "PC2", "PC3", "PC4", "PC5"]
    assert pd_["umap"]["feature_z"]["default"] == "C3" and pd_["pca"]["n_components"]["output"] == 5
    assert pd_["umap"]["n_neighbors"]["output"] == 10 and pd_["pca"]["feature_color"]["info"] == ["None"] + NAMES
    assert [t["icon"] for t in panel.switch_dict.values()] == ["mdi-grid", "mdi-alpha-p-box-outline",
                                                               "mdi-alpha-u-box-outline"]
    assert (panel.umap_sign, panel.pca_obj, panel.umap_params) == (0, None, {"n_components": None, "n_neighbors": None})
    given = {"corr": {}}
    assert ExploreMultivarView(exp, param_dict=given).param_dict is given



@pytest.mark.parametrize("cls", [Explore2DView, Scatter3DView, ExploreMultivarView])
def test_without_data_the_panel_opens_and_says_so(cls):
    """An experiment with no dataset loaded: the panel opens, draws nothing and shows the notice in its area."""
    panel = cls(experiment=experiment(data=None))
    root = panel.show_panel()
    assert root is panel.whole_panel
    if cls is ExploreMultivarView:
        for index in (1, 2, 0, 2):  # PCA, then UMAP twice (it computes from its second showing)
            panel.switch_tab_general(index)
    tabs = panel.switch_dict.values()
    assert all(t["latest_result"] is None for t in tabs) and all(t["output_area"] for t in tabs)
    areas = [getattr(panel, name) for name in ("explore2d_out", "explore3d_out", "corr_out", "left_out", "umap_out")
             if hasattr(panel, name)]
    for out in areas:
        texts = [o["data"]["text/plain"] for o in out.outputs]
        assert len(texts) == 1 and "Alert" in texts[0], texts
    assert panel.get_loading_error()[0].children[0].startswith("No dataset is loaded")

@draws
def test_correlation_and_pca_tabs_draw_keep_and_recompute(monkeypatch):
    panel = ExploreMultivarView(experiment=experiment())
    panel.show_panel()
    corr = panel.switch_dict["corr"]["latest_result"]
    assert corr.key == "data_explore_correlation"
    assert corr.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert corr.options["visualMap"]["itemHeight"] == mc.plot.utils.get_itemheight(
        top=corr.options["grid"]["top"], bottom="20%", height=panel.flex_height())
    panel.selected_item.fire_event("change", 1)
    pca = panel.switch_dict["pca"]
    latest = pca["latest_result"]
    assert set(latest.options) == {"loading", "scatter"} and len(latest.table) == 15
    assert latest.options["loading"]["visualMap"]["show"] is False
    assert latest.options["scatter"]["figsize"] == {"width": panel.flex_width(cols=2), "height": panel.flex_height(cols=2)}
    assert latest is not panel.pca_result and len(panel.pca_result.table) == 300
    assert panel.pca_params == {"n_components": 5}
    kept = panel.pca_obj
    # Colour, coordinates and sampling redraw from the kept projection.
    change(panel, "pca", "feature_color", "c")
    change(panel, "pca", "feature_x", "PC4")
    assert panel.pca_obj is kept and pca["latest_result"] is not latest
    assert pca["latest_result"].options["scatter"]["title"] is not None
    # Another number of components, or another split, computes again, once.
    change(panel, "pca", "n_components", "4")
    assert panel.pca_obj is not kept and panel.pca_params == {"n_components": 4}
    kept = panel.pca_obj
    panel._update_pca()
    assert panel.pca_obj is kept
    panel.data_select.v_model = "test"
    panel.data_select.fire_event("change", "test")
    assert panel.pca_obj is not kept and len(panel.pca_result.table) == 60
    assert panel.switch_dict["corr"]["latest_result"].inputs["dataset"] == "test"
    assert panel.umap_obj is None  # the UMAP tab is not built: nothing computed
    # A component beyond those computed: the loadings are drawn, the scatter fails, the last result stays.
    before = pca["latest_result"]
    panel.param_dict["pca"]["n_components"]["output"] = 2
    with pytest.raises(Exception):
        panel._update_pca()
    assert pca["latest_result"] is before and panel.pca_params == {"n_components": 2}


@draws
def test_umap_tab_computes_from_its_second_showing_and_keeps_the_embedding():
    panel = ExploreMultivarView(experiment=experiment(pp=["eda_two"]))
    panel.show_panel()
    panel.selected_item.fire_event("change", 2)
    assert panel.umap_sign == 1 and panel.umap_obj is None and len(panel.switch_dict["umap"]["output_area"]) == 1
    panel.selected_item.fire_event("change", 2)
    kept = panel.umap_obj
    latest = panel.switch_dict["umap"]["latest_result"]
    assert kept is not None and panel.umap_params == {"n_components": 5, "n_neighbors": 10}
    assert "figsize" in latest.options and "loading" not in latest.options and len(latest.table) == 15
    panel.selected_item.fire_event("change", 2)
    assert panel.umap_obj is kept
    change(panel, "umap", "n_neighbors", "5")
    assert panel.umap_obj is not kept and panel.umap_params["n_neighbors"] == 5
    # Another dataset: colours of its features, tabs built anew, the UMAP tab waits for its second showing.
    panel.dataset_select.fire_event("change", "eda_two")
    assert panel.ds.name == "eda_two" and panel.umap_sign == 1  # the current tab (UMAP) was shown once
    assert panel.param_dict["umap"]["feature_color"]["info"] == ["None", "x1", "x2", "c", "y"]
    assert panel.switch_dict["pca"]["output_area"] == [] and panel.switch_dict["umap"]["output_area"] != []
    panel.selected_item.fire_event("change", 1)
    assert panel.pca_obj.dataset is panel.ds and panel.pca_result.data == "eda_two"


def texts_of(out):
    """The texts of the alerts an output area shows."""
    from ipywidgets.widgets.widget import _instances

    found = []
    for shown in out.outputs:
        ref = shown.get("data", {}).get("application/vnd.jupyter.widget-view+json")
        found.append(" ".join(map(str, _instances[ref["model_id"]].children)) if ref else None)
    return found


@draws
def test_umap_first_showing_says_how_to_draw_it_and_computing_shows_the_indicator(monkeypatch):
    from velkor.dashboard.panels import explore_multivar_view

    panel = ExploreMultivarView(experiment=experiment())
    panel.show_panel()
    panel.selected_item.fire_event("change", 2)
    assert panel.umap_obj is None
    (notice,) = texts_of(panel.umap_out)
    assert "open this tab again" in notice and "change one of its settings" in notice
    # A setting change computes the embedding: the indicator shows meanwhile and goes after.
    seen = []
    run = explore_multivar_view.ExplorePCA.run

    def watched(obj, **kwargs):
        seen.append(list(panel.content_area.children))
        return run(obj, **kwargs)

    monkeypatch.setattr(explore_multivar_view.ExplorePCA, "run", watched)
    panel.selected_item.fire_event("change", 1)
    change(panel, "pca", "n_components", "4")
    assert seen == [[panel.circular_progress]] * 2
    assert panel.content_area.children == panel.switch_dict["pca"]["output_area"]
