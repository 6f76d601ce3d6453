"""The registry panel driven headless as the browser would: the experiment list and its pages, the dataset list,
the upload form, the detail pages and the deletions, against a real tracking store."""

import io
import itertools

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient

from velkor.dashboard.custom_widgets import RegistryWidget
from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import RegistryView, config
from velkor.dashboard.panels import registry_view as registry_module
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
from velkor.utils.constants import VELKOR_DATASET_TAG
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

_count = itertools.count()


def unique(prefix="reg"):
    return f"{prefix}{next(_count)}"


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("registry_store")))
        yield


def frame(rows=40, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=rows), "b": rng.integers(0, 5, size=rows).astype(float),
                         "y": rng.normal(size=rows)})


def register_dataset(name, rows=40, split=False, extra=None):
    ds = WorkspaceDataset(name)
    ds.load_dataframe(frame(rows))
    if split:
        ds.set_random_split()
    if extra is not None:
        ds.set_raw_extra_data(name="holdout", data=extra)
    ds.register(name=name)
    return ds


def row_of(rows, key, value):
    return next(r for r in rows if r[key] == value)


def shown_error(panel):
    alerts = [w for w in panel.message_area.children if getattr(w, "type", None) == "error"]
    return alerts[-1].children[0] if alerts else None


def state(exp):
    tags = exp.get_mlflow_experiment().tags
    return {k: tags.get(k) for k in ("raw_dataset", "pp_datasets", "models")}


def test_widget_hands_rows_to_its_handlers_and_ignores_unset_ones():
    w = RegistryWidget()
    w.vue_delete_item({"Name": "x"})  # nothing installed yet: ignored
    seen = []
    w.handle_delete_item = seen.append
    w.handle_go_back = seen.append
    w.vue_delete_item({"Name": "x"})
    w.vue_go_back("All")
    assert seen == [{"Name": "x"}, "All"]
    # The table's progress bar turns while a handler works, and stops after a failure too.
    w.handle_view_detail_item = lambda row: seen.append(w.loading)
    w.vue_view_detail_item({})
    assert seen[-1] is True and w.loading is False

    def failing(row):
        raise ValueError("unreadable")

    w.handle_view_model_item = failing
    with pytest.raises(ValueError, match="unreadable"):
        w.vue_view_model_item({})
    assert w.loading is False


def test_experiment_list_filters_flags_and_pages():
    dashboard = Experiment(unique("dash"))
    outside = unique("own")
    MlflowClient().create_experiment(outside)  # made by the user's own tracking code: no dashboard state
    suite = unique("suite")
    WorkspaceVazuZovod(name=suite)

    panel = RegistryView()
    names = [r["name"] for r in panel.exps]
    assert dashboard.name in names and outside in names
    assert suite not in names and VELKOR_DATASET_TAG not in names and "Default" not in names
    for name in (dashboard.name, outside):
        row = row_of(panel.exps, "name", name)
        assert row["dataset"] == ""
        assert all(row[k] for k in ("disable_detail", "disable_processing", "disable_model", "disable_vazuzovod"))
    assert list(row_of(panel.exps, "name", dashboard.name)) == [
        "id", "name", "creation_time", "last_update_time", "dataset", "tags", "disable_detail",
        "disable_processing", "disable_model", "disable_vazuzovod"]

    # A registered result opens the Vazuzovod page; the processed dataset's name is shortened.
    pp = f"raw_pp_{dashboard.name}"
    for name, data, inputs in [("r1", pp, {"dataset": "test"}), ("r2", "raw", {"test_dataset": "train"}),
                               ("r3", "raw", {"bins": 3})]:
        dashboard.register_vazuzovod(name, ValidationResult(key="k", data=data, model="m", inputs=inputs))
    panel._index_page_()
    row = row_of(panel.exps, "name", dashboard.name)
    assert row["disable_vazuzovod"] is False
    widget = panel.exp_registry_widget
    widget.vue_view_vazuzovod_item(row)
    assert widget.title == "Vazuzovod"
    assert [c["value"] for c in widget.headers] == ["Name", "update_time", "dataset", "model", "data", "delete"]
    by_name = {r["Name"]: r for r in widget.items}
    assert by_name["r1"]["dataset"] == "raw_pp" and by_name["r1"]["data"] == "test"
    assert by_name["r2"]["dataset"] == "raw" and by_name["r2"]["data"] == "train"
    assert "data" not in by_name["r3"]
    widget.vue_delete_item(by_name["r1"])
    assert sorted(r["Name"] for r in widget.items) == ["r2", "r3"]

    # Back navigation: "All", "DataSets", an experiment's name, an unknown name.
    widget.vue_go_back("All")
    assert widget.items == panel.exps
    widget.vue_go_back("nobody")
    assert widget.items == panel.exps

    # Deleting an experiment clears its results and removes it from the list.
    widget.vue_delete_item(row_of(panel.exps, "name", dashboard.name))
    assert dashboard.name not in [r["name"] for r in panel.exps]
    assert len(dashboard.fs.list_registered_tests()) == 0


def test_dataset_list_splits_detail_preview_and_split_deletion():
    holdout = frame(5, seed=1)
    plain_name, name = unique("plain"), unique("split")
    register_dataset(plain_name)
    register_dataset(name, rows=1000, split=True, extra=holdout)
    panel = RegistryView()
    listed = [r["Name"] for r in panel.all_dataset_list]
    assert listed[0] == plain_name and name not in listed  # newest first; split datasets only on request
    for demo in ("Demo-BikeShare", "Demo-CalHouse", "Demo-MockLending", "Demo-TwCredit"):
        assert row_of(panel.all_dataset_list, "Name", demo)["disable_delete"] is True
    assert all(r["disable_detail"] is False for r in panel.all_dataset_list)
    panel._get_all_datasets(splitted=True)
    listed = [r["Name"] for r in panel.all_dataset_list]
    assert name in listed and plain_name not in listed and "Demo-CalHouse" not in listed

    widget = panel.ds_registry_widget
    widget.vue_view_detail_item(row_of(panel.all_dataset_list, "Name", name))
    splits = {r["Name"]: r for r in widget.items}
    assert list(splits)[:3] == ["main", "train", "test"] and "holdout" in splits
    assert [r["disable_delete"] for r in widget.items] == [True] + [False] * (len(splits) - 1)
    assert splits["main"]["sample_size"] == 1000

    widget.vue_view_processing_item(splits["main"])
    assert widget.title == "Preview" and len(widget.items) == 10
    assert [h["value"] for h in widget.headers] == ["a", "b", "y"]
    assert widget.items[0]["a"] == frame(1000)["a"].iloc[0]  # not rounded
    assert widget.breadcrumbs[1] == {"text": name, "disabled": False, "href": name}
    widget.vue_go_back(name)  # the dataset crumb re-opens its detail page
    assert widget.title == "Data Details"

    # Deleting the extra data set registers the dataset again without it.
    widget.vue_delete_item(splits["holdout"])
    assert "holdout" not in [r["Name"] for r in widget.items]
    widget.vue_go_back("All")
    assert widget.items == panel.all_dataset_list

    assert panel._get_data_splits(ds_name="no-such-data") == []
    with pytest.raises(TypeError, match="Argument 'ds_name' has incorrect type"):
        panel._get_data_splits(ds_name=5)


class FailingDelete(WorkspaceDataset):
    def delete_registered_data(self, name):
        raise RuntimeError("store is read-only")


def test_dataset_deletion_resets_its_experiments_only_once_it_succeeded(capsys, monkeypatch):
    name = unique("gone")
    register_dataset(name)
    users = [Experiment(unique("user")) for _ in range(2)]
    for exp in users:
        exp.data_load(name)
    other = Experiment(unique("other"))
    other.data_load("Demo-CalHouse")
    panel = RegistryView()
    row = row_of(panel.all_dataset_list, "Name", name)

    with monkeypatch.context() as mp:
        mp.setattr(registry_module, "WorkspaceDataset", FailingDelete)
        panel.ds_registry_widget.vue_delete_item(row)
    assert shown_error(panel) == "store is read-only" and panel.ds_registry_widget.loading is False
    assert [state(e)["raw_dataset"] for e in users] == [name, name]
    assert name in WorkspaceDataset().list_registered_data()["Name"].tolist()
    capsys.readouterr()

    panel.ds_registry_widget.vue_delete_item(row)
    lines = capsys.readouterr().out.splitlines()
    assert sorted(lines) == sorted(f"Experiment {e.name} is reset because it is related to data {name}" for e in users)
    assert [state(e) for e in users] == [{"raw_dataset": "", "pp_datasets": "", "models": ""}] * 2
    assert state(other)["raw_dataset"] == "Demo-CalHouse"
    assert name not in [r["Name"] for r in panel.ds_registry_widget.items]
    assert name not in WorkspaceDataset().list_registered_data()["Name"].tolist()


def upload(form, content, filename="sales.csv"):
    form["file_input_wid"].get_files = lambda timeout=30: [{"name": filename, "file_obj": io.BytesIO(content)}]
    form["file_input_wid"].vue_change_func([{"name": filename, "size": len(content), "lastModified": 0, "type": ""}])


def test_upload_form_registers_main_and_extra_data(capsys):
    panel = RegistryView()
    panel.show_panel()
    form = panel.upload_widgets
    assert form["register_btn"].disabled is True
    csv = frame(12).to_csv(index=False).encode()
    name = unique("sales")
    upload(form, csv, filename=f"{name}.csv")
    assert form["register_name_wid"].v_model == name and form["register_btn"].disabled is False
    form["file_input_wid"].vue_change_func([])
    assert form["register_btn"].disabled is True
    upload(form, csv, filename=f"{name}.csv")

    # The form follows the data type and keeps the typed name.
    form["data_type_select"].fire_event("change", "Extra")
    assert form["register_name_wid"].label == "Extra Data Name"
    assert form["row_widgets"].children[2] is form["parent_dataset_wid"]
    form["data_type_select"].v_model = "Main"
    form["data_type_select"].fire_event("change", "Main")
    assert form["register_name_wid"].label == "Data Name" and form["register_name_wid"].v_model == name

    form["register_btn"].fire_event("click", {})
    assert form["snackbar"].v_model is True and form["error_snackbar"].v_model is False
    assert panel.all_dataset_list[0]["Name"] == name
    assert name in form["parent_dataset_wid"].items

    # Registering the name again as main data resets the experiment built on it.
    user = Experiment(unique("user"))
    user.data_load(name)
    form["override"].v_model = True
    form["register_btn"].fire_event("click", {})
    assert capsys.readouterr().out == f"Experiment {user.name} is reset because it is related to data {name}\n"
    assert state(user)["raw_dataset"] == ""

    # Extra data: refused under a name the parent holds unless overridden.
    form["data_type_select"].v_model = "Extra"
    form["data_type_select"].fire_event("change", "Extra")
    form["parent_dataset_wid"].v_model = name
    form["register_name_wid"].v_model = "holdout"
    form["override"].v_model = False
    form["register_btn"].fire_event("click", {})
    assert form["snackbar"].v_model is True
    form["register_btn"].fire_event("click", {})
    assert form["error_snackbar"].v_model is True and form["snackbar"].v_model is False
    assert form["error_snackbar"].children == ['This name is registered before. Please check "Override" to register.']
    form["override"].v_model = True
    form["register_btn"].fire_event("click", {})
    assert form["snackbar"].v_model is True and form["error_snackbar"].v_model is False
    assert "holdout" in [r["Name"] for r in panel._get_data_splits(ds_name=name)]

    # A file that is not UTF-8 text is refused before anything is registered, and the form says so.
    form["snackbar"].v_model = False
    upload(form, b"\xff\xfe\x00bad")
    form["register_btn"].fire_event("click", {})
    assert form["snackbar"].v_model is False and form["error_snackbar"].v_model is True
    assert "can't decode" in form["error_snackbar"].children[0]

    # Showing the tab again keeps the form.
    panel._datasets_panel()
    assert panel.upload_widgets is form


def test_the_upload_dialog_closes_on_success_cancel_and_escape_and_stays_open_on_a_failure():
    panel = RegistryView()
    panel.show_panel()
    form = panel.upload_widgets
    popup, button = form["popup_widget"], form["register_btn"]
    opener = popup.v_slots[0]["children"]
    for close in (lambda: form["cancel_btn"].fire_event("click", {}), lambda: opener.fire_event("keydown.esc", {})):
        popup.v_model = True
        close()
        assert popup.v_model is False
    popup.v_model = True
    upload(form, b"\xff\xfe\x00bad")
    button.fire_event("click", {})
    assert popup.v_model is True and form["error_snackbar"].v_model is True and button.loading is False
    name = unique("closing")
    upload(form, frame(5).to_csv(index=False).encode(), filename=f"{name}.csv")
    button.fire_event("click", {})
    assert popup.v_model is False and button.loading is False
    # The success is told in the tab, which stays in view once the dialog has closed.
    assert form["snackbar"].v_model is True and form["snackbar"] not in popup.children
    assert form["snackbar"] in panel.switch_dict["datasets"]["output_area"][0].children
    assert name in [r["Name"] for r in panel.ds_registry_widget.items]


def test_model_page_parameters_and_model_deletion(monkeypatch):
    raw = unique("bike")
    exp = Experiment(unique("models"))
    ds = WorkspaceDataset()
    ds.load("BikeSharing")
    ds.register(name=raw)
    exp.data_load(raw)
    pp = f"{raw}_pp_{exp.name}"
    ds.set_random_split()
    ds.register(name=pp)
    exp.link_dataset(pp, pp=True)
    zoo = WorkspaceModelZoo(dataset=exp.get_dataset(processed=True), experiment_name=f"{pp}:{exp.name}")
    zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
    zoo.add_model(VkDecTreeRegressor(name="deep", max_depth=4))
    zoo.train_all(silent=True)
    exp.register_model("tree", modelzoo=zoo)
    exp.register_model("deep", modelzoo=zoo)
    monkeypatch.setitem(config.MODEL_PARAM_DICT, "VkDecTreeRegressor",
                        {"max_depth": {"default": "3", "type": int, "info": {}}, "criterion": {"default": "x"}})

    panel = RegistryView()
    row = row_of(panel.exps, "name", exp.name)
    assert row["disable_model"] is False and row["disable_detail"] is False
    widget = panel.exp_registry_widget
    widget.vue_view_model_item(row)
    assert widget.title == "Model" and sorted(r["Name"] for r in widget.items) == ["deep", "tree"]
    widget.vue_view_model_item(row_of(widget.items, "Name", "deep"))  # the Parameters button
    assert widget.title == "Parameters"
    assert [h["value"] for h in widget.headers] == ["Parameter", "Value"]
    values = {r["Parameter"]: r["Value"] for r in widget.items}
    assert values["max_depth"] == "4" and set(values) <= {"max_depth", "criterion"}
    widget.vue_go_back(exp.name)  # the experiment crumb returns to the model page
    assert widget.title == "Model"

    widget.vue_delete_item(row_of(widget.items, "Name", "deep"))
    assert [r["Name"] for r in widget.items] == ["tree"]
    assert exp.get_mlflow_experiment().tags["models"] == f"{pp}:tree"

    # A class the catalogue does not describe shows no parameters instead of failing the page.
    monkeypatch.delitem(config.MODEL_PARAM_DICT, "VkDecTreeRegressor")
    panel._view_model_(row)
    assert panel.params["tree"]["desserts"] == []

    # The data detail page shows the processed dataset's splits.
    panel._index_page_()
    widget.vue_view_detail_item(row_of(panel.exps, "name", exp.name))
    assert [r["Name"] for r in widget.items][:3] == ["main", "train", "test"]


def test_registry_frame_shows_both_tabs():
    panel = RegistryView()
    root = panel.show_panel()
    assert root is panel.whole_panel
    assert [t.children[-1] for t in panel.selected_item.children] == ["DataSet", "Experiment"]
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["experiments"]["output_area"] == [panel.exp_registry_widget]
    with pytest.raises(TypeError):
        RegistryView("extra")


def test_processing_page_lists_the_stored_steps_unchanged():
    exp = Experiment(unique("proc"))
    raw = unique("praw")
    ds = WorkspaceDataset(raw)
    ds.load_dataframe(frame().assign(w=1.0))
    features = [{"name": n, "type": "numerical", "missing": 0, "unique": 40, "imputation": "-", "binning": "-",
                 "encoding": "-", "scaling": "Standardize"} for n in ("a", "b", "w", "y")]
    settings = {"active": ["a", "w"], "sample_weight": "w", "target_feature": "y"}
    ds.register(name=f"{raw}_pp_{exp.name}", tags={"preprocessing": {"features": features, "global_settings": settings}})
    row = {"id": exp.experiment_id, "name": exp.name, "dataset": raw}
    panel = RegistryView()
    panel.exp_registry_widget.vue_view_processing_item(row)
    widget = panel.exp_registry_widget
    assert widget.title == "Processing" and widget.breadcrumbs[1]["text"] == exp.name
    flags = {r["name"]: (r["active"], r["sample_weight"], r["target_feature"]) for r in widget.items}
    assert flags == {"a": ("Yes", "-", "-"), "b": ("-", "-", "-"), "w": ("Yes", "Yes", "-"), "y": ("-", "-", "Yes")}
    assert all("missing" not in r and "unique" not in r for r in widget.items)
    assert panel._get_process_steps(row) == widget.items  # the stored description is not changed


@pytest.mark.parametrize("page, row, message", [
    ("dataset", {"Name": "Demo-CalHouse", "disable_delete": False}, "The dataset 'Demo-CalHouse' cannot be deleted."),
    ("dataset", {}, "The dataset to delete must be one of those listed on the page"),
    ("dataset", None, "The dataset to delete must be one of those listed on the page"),
    ("split", {"Name": "main"}, "The data split 'main' cannot be deleted."),
    ("split", {"Name": "nowhere"}, "The data split to delete must be one of those listed"),
    ("model", {"Version": 1}, "The model to delete must be one of those listed on the page, named under \"Name\""),
    ("result", {"Name": "r"}, "The test result to delete must be one of those listed on the page, named under \"ID\""),
    ("experiment", {"name": "nobody"}, "The experiment to delete must be one of those listed"),
])
def test_a_deletion_the_page_may_not_ask_for_is_refused_in_the_panel(page, row, message):
    name = unique("kept")
    register_dataset(name, rows=200, split=True)
    exp = Experiment(unique("owner"))
    exp.data_load(name)
    exp.register_vazuzovod("r", ValidationResult(key="k", data=name, model="m", inputs={}))
    panel = RegistryView()
    panel.show_panel()
    before = (WorkspaceDataset().list_registered_data()["Name"].tolist(), panel._get_data_splits(ds_name=name),
              len(exp.list_vazuzovod()), [r["name"] for r in panel.exps])
    if page == "split":
        panel._view_dataset_({"Name": name})
        panel.ds_registry_widget.vue_delete_item(row)
    elif page == "dataset":
        panel.ds_registry_widget.vue_delete_item(row)
    else:
        exp_row = row_of(panel.exps, "name", exp.name)
        {"model": panel._view_model_, "result": panel._view_vazuzovod_, "experiment": lambda r: None}[page](exp_row)
        panel.exp_registry_widget.vue_delete_item(row)
    assert shown_error(panel).startswith(message)
    panel._get_experiments_()
    assert before == (WorkspaceDataset().list_registered_data()["Name"].tolist(), panel._get_data_splits(ds_name=name),
                      len(exp.list_vazuzovod()), [r["name"] for r in panel.exps])


def test_an_experiment_whose_dataset_is_gone_neither_blocks_uploads_nor_resists_deletion():
    name = unique("dropped")
    register_dataset(name)
    exp = Experiment(unique("orphan"))
    exp.data_load(name)
    exp.register_vazuzovod("r", ValidationResult(key="k", data=name, model="m", inputs={}))
    WorkspaceDataset().delete_registered_data(name)  # from the notebook, not the panel

    panel = RegistryView()
    panel.show_panel()
    form = panel.upload_widgets
    fresh = unique("fresh")
    upload(form, frame(12).to_csv(index=False).encode(), filename=f"{fresh}.csv")
    form["register_btn"].fire_event("click", {})
    assert form["snackbar"].v_model is True and form["error_snackbar"].v_model is False
    assert fresh in WorkspaceDataset().list_registered_data()["Name"].tolist()

    suite = WorkspaceVazuZovod(name=exp.name)
    panel._index_page_()
    panel.exp_registry_widget.vue_delete_item(row_of(panel.exps, "name", exp.name))
    assert shown_error(panel) is None
    assert exp.name not in [r["name"] for r in panel.exps]
    assert len(suite.list_registered_tests()) == 0


def test_a_failed_experiment_deletion_leaves_the_experiment_whole():
    import sqlite3

    from velkor.utils.mlflow import get_mlflow_config

    exp = Experiment(unique("whole"))
    exp.data_load("Demo-BikeShare")
    exp.register_vazuzovod("r", ValidationResult(key="k", data="Demo-BikeShare", model="m", inputs={}))
    before = (state(exp), exp.list_vazuzovod()["Name"].tolist())
    panel = RegistryView()
    db = get_mlflow_config()[1].removeprefix("sqlite:///")
    # The store refuses to mark experiments deleted (as a locked or failing store would), and nothing else.
    with sqlite3.connect(db) as con:
        con.execute("CREATE TRIGGER refuse BEFORE UPDATE OF lifecycle_stage ON experiments "
                    "BEGIN SELECT RAISE(ABORT, 'the store refuses'); END")
    try:
        panel.exp_registry_widget.vue_delete_item(row_of(panel.exps, "name", exp.name))
    finally:
        with sqlite3.connect(db) as con:
            con.execute("DROP TRIGGER refuse")
    assert "the store refuses" in shown_error(panel)
    assert (state(exp), exp.list_vazuzovod()["Name"].tolist()) == before
