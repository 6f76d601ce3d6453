"""The dashboard's template widgets, driven as the browser would: handlers called with the browser's data."""

import os
import threading

import pytest

from velkor.dashboard import custom_widgets as cw
from velkor.dashboard.custom_widgets import upload_inputs

INPUTS = [cw.VelkorNumberField, cw.VelkorRangeSlider, cw.VelkorChipSelect, cw.VelkorMultiSelect]


@pytest.mark.parametrize("cls", INPUTS)
def test_input_change_callback_is_replaced_cleaned_and_guarded(cls):
    w = cls()
    w.vue_change_func("x")  # before on_event: nothing happens
    first, second = [], []
    w.on_event("change", lambda *a: first.append(a))
    w.on_event("change", lambda *a: second.append(a))
    w.vue_change_func("v")
    assert first == [] and second == [(w, "change", "v")]
    with pytest.raises(ValueError):
        w.on_event("click", print)
    w.vue_change_func("again")
    assert len(second) == 2  # the change callback survived the refused event
    w.clean_event()
    w.vue_change_func("z")
    assert len(second) == 2


@pytest.mark.parametrize("start, after_hide, after_show", [
    ("", " d-none", ""),
    ("mx-2", "mx-2 d-none", "mx-2"),
    ("d-none", "d-none d-none", "d-none"),  # without the leading blank it is not recognised
    ("a d-none b d-none", "a d-none b d-none", "a b"),
])
def test_hide_and_show(start, after_hide, after_show):
    w = cw.VelkorNumberField(class_=start)
    w.hide()
    w.hide()
    assert w.class_ == after_hide
    w.show()
    assert w.class_ == after_show


def test_input_defaults():
    n, r, c, m = (cls() for cls in INPUTS)
    assert (n.v_model, n.min, n.max, n.step) == ("", None, None, 0.1)
    assert (r.v_model, r.min, r.max) == ([], 0, 1)
    assert c.v_model is None and m.v_models is None and c.items == [] and (m.max_display, m.max_text_length) == (6, 8)


def test_click_tables_hand_the_row_to_the_last_callback():
    for cls, handler, row in [
        (cw.VelkorRowSelectableTable, "vue_click_row", 2),
        (cw.VelkorRegisterTable, "vue_click_btn", ["m1", 0.91, 0.88]),
        (cw.VelkorRegisteredTable, "vue_click_btn", ["m1", 0.91]),
        (cw.VelkorRegisterDataTable, "vue_click_btn", {"Model": "m1", "index": 3}),
        (cw.VelkorRegisteredDataTable, "vue_click_btn", {"Model": "m1"}),
    ]:
        t = cls()
        getattr(t, handler)(row)  # before on_click: nothing
        f, g = [], []
        t.on_click(f.append)
        t.on_click(g.append)
        getattr(t, handler)(row)
        assert f == [] and g == [row], cls.__name__
    assert "disable_click" in cw.VelkorRegisterTable().trait_names()
    assert "disable_click" not in cw.VelkorRegisteredTable().trait_names()
    assert "item_to_edit" not in cw.VelkorRegisterDataTable().trait_names()


@pytest.mark.parametrize("cls, key", [(cw.VelkorRegisteredDataTable, "item.Model"), (cw.VelkorRegisterTable, "item[0]"),
                                      (cw.VelkorRegisteredTable, "item[0]")])
def test_the_parameter_dialogs_live_in_the_page_alone(cls, key):
    # One dialog per row, on that row's entry; whether it is open is held by no trait and reaches no handler,
    # so it opens while the kernel is busy.
    t = cls(item_to_edit={"GBM 2": {"headers": ["Parameter", "Value"], "desserts": [["max_depth", "2"]]}})
    assert not {"params_model", "params_shown"} & set(t.trait_names())
    assert not [name for name in dir(t) if name.startswith("vue_") and "param" in name]
    row = t.template.split("v-slot:item.param")[-1] if key == "item.Model" else t.template.split("<tbody>")[1]
    assert "<v-dialog" in row and f"item_to_edit[{key}]" in row and "show_params(" not in t.template


def test_dataset_tables_and_frame_call_their_slots():
    t = cw.VelkorSelectDatasetTable(items=[{"name": "a"}])
    got = []
    t.handle_select_dataset_func = got.append
    t.handle_delete_item = got.append
    t.vue_select_dataset({"item": {"name": "a"}, "value": True})
    t.vue_delete_item({"name": "a"})
    t.vue_select_dataset()
    assert got == [{"item": {"name": "a"}, "value": True}, {"name": "a"}, None]
    assert t.items == [{"name": "a"}] and t.selected == []
    assert not hasattr(cw.VelkorDatasetTable(), "vue_select_dataset")
    with pytest.raises(TypeError):
        cw.VelkorDatasetTable().vue_delete_item({"name": "a"})  # no slot installed

    frame = cw.PanelContainerWidget()
    assert (frame.title, frame.navigator_height, frame.active_menu, frame.selected_dataset) == ("Panel", "600px", 0, None)
    frame.handle_switch_tab = got.append
    frame.handle_select_dataset_func = got.append
    frame.vue_click_menu(1)
    frame.vue_select_dataset("ds1")
    assert got[-2:] == [1, "ds1"] and frame.active_menu == 0
    frame.right_widget = cw.VelkorSimpleTable()
    assert frame.get_state()["right_widget"].startswith("IPY_MODEL_")


@pytest.fixture
def features():
    return [{"name": "age", "type": "numerical"}, {"name": "income", "type": "numerical"}, {"name": "city", "type": "categorical"}]


def popup(cls, features):
    w = cls(features=features, disabled=False)
    w.handed = []
    w.parent_set_func = lambda kind, settings: w.handed.append((kind, settings, dict(settings)))
    return w


@pytest.mark.parametrize("cls, setup, kind, expected", [
    (cw.ImputationWidget, dict(impute_method="Constant", const_val="0", impute_features=["city"]), "imputation", {"city": "Constant: 0"}),
    (cw.ImputationWidget, dict(impute_method="Most frequent", all=True), "imputation", {"age": "Most frequent", "income": "Most frequent", "city": "Most frequent"}),
    (cw.ImputationWidget, dict(impute_method="Median", numerical_only=True, categorical_only=True), "imputation", {"age": "Median", "income": "Median"}),
    (cw.ImputationWidget, dict(impute_method="None", categorical_only=True, impute_features=["age"]), "imputation", {"city": "-"}),
    (cw.EncodingWidget, dict(encoding_method="Onehot", all=True, selected_features=["age"]), "encoding", {"city": "Onehot"}),
    (cw.BinningWidget, dict(binning_method="Quantile", number_bins=" 5 ", all=True), "binning", {"age": "Quantile:  5 ", "income": "Quantile:  5 "}),
    (cw.BinningWidget, dict(binning_method="None", selected_features=["typed"]), "binning", {"typed": "-"}),
    (cw.ScalingWidget, dict(scaling_method="Minmax", scale_min=-1, scale_max=1, selected_features=["age"]), "scaling", {"age": "Minmax: [-1, 1]"}),
    (cw.ScalingWidget, dict(scaling_method="Standardize", all=True, numerical_only=True), "scaling", {"age": "Standardize", "income": "Standardize", "city": "Standardize"}),
    (cw.ScalingWidget, dict(numerical_only=True), "scaling", {"age": "Standardize", "income": "Standardize"}),
])
def test_popup_set_writes_texts_hands_the_mapping_over_and_resets(cls, setup, kind, expected, features):
    w = popup(cls, features)
    method_before = None
    for name, value in setup.items():
        setattr(w, name, value)
    method_before = {k: getattr(w, k) for k in w.trait_names() if k.endswith("_method")}
    w.show = True
    w.vue_set()
    (got_kind, mapping, snapshot), = w.handed
    assert (got_kind, snapshot) == (kind, expected)
    assert mapping is w.settings  # the popup's own mapping, not a copy
    assert not w.show and not w.all and {k: getattr(w, k) for k in method_before} == method_before
    chosen = "impute_features" if cls is cw.ImputationWidget else "selected_features"
    assert getattr(w, chosen) == []
    if cls is cw.ImputationWidget:
        assert w.const_val is None


def test_popup_settings_accumulate_and_choice_rule(features):
    w = popup(cw.ImputationWidget, features)
    w.impute_method, w.numerical_only = "Median", True
    w.vue_set()
    w.impute_method, w.impute_features = "Most frequent", ["city"]
    w.vue_set()
    assert w.handed[-1][2] == {"age": "Median", "income": "Median", "city": "Most frequent"}
    w.all, w.impute_features = True, ["age"]
    w.vue_select_numerical_features(True)
    assert (w.all, w.categorical_only, w.impute_features) == (False, False, [])
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        w.vue_select_impute_method(None)
    w.vue_set()  # no choice: nothing added, still handed over
    assert w.handed[-1][2] == {"age": "Median", "income": "Median", "city": "Most frequent"}
    s = popup(cw.ScalingWidget, features)
    s.vue_set_bound({"bound": "scale_min", "text": "-3"})
    s.vue_set_bound({"bound": "scale_max", "text": "2.5"})  # not a whole number: kept
    assert (s.scale_min, s.scale_max) == (-3, 1)
    b = cw.BinningWidget(features=features)
    b.parent_set_func = None
    b.selected_features = ["age"]
    b.show = True
    with pytest.raises(TypeError):
        b.vue_set()
    assert b.settings == {"age": "Uniform: 10"} and b.show  # merged, then the hand-over failed: no reset


@pytest.mark.parametrize("split, sample, keys", [(True, False, ["split", "register"]), (False, True, ["sample", "register"]),
                                                 (False, False, ["register"])])
def test_split_dialog_hands_over_texts_and_closes(split, sample, keys):
    w = cw.SplitAndSampleWidget()
    got = []
    w.parent_split_func = got.append
    w.split, w.sample, w.dialog, w.register_name = split, sample, True, "ds_pp"
    w.vue_split_func()
    w.vue_split_func()
    assert list(got[0]) == keys and got[0] is not got[1] and not w.dialog
    if split:
        assert got[0]["split"] == {"ratio": "0.2", "random_state": "0"}
    if sample:
        assert got[0]["sample"] == {"method": "Random", "ratio": "0.2", "random_state": "0"}
    assert got[0]["register"] == {"name": "ds_pp"}


def test_data_process_card_target_and_weight():
    card = cw.DataProcessWidget(target_features=["a", "b", "c", "b"])
    card.rows = [{"name": "a", "type": "numerical"}, {"name": "b", "type": "categorical"}]
    calls = []
    card.update_table_func = lambda: calls.append("update")
    card.vue_set_target("b")
    assert (card.sample_weights, card.task_type, calls) == (["a", "c"], "Classification", ["update"])
    card.vue_set_target("zzz")  # no row: the task type stays
    assert card.task_type == "Classification"
    card.vue_set_sample_weight({})
    assert card.sample_weight is None
    assert card.settings == {"target_feature": "zzz", "task_type": "Classification", "sample_weight": None}
    changed = []
    card.handle_change_feature_type = lambda row, kind: changed.append((row, kind))
    row = {"name": "a"}
    card.vue_change_to_categorical(row)
    assert changed[0][0] is row and changed[0][1] == "categorical"
    fresh = cw.DataProcessWidget()
    assert "Plese select dataset to get started." in fresh.template and fresh.status == "init"


class Browser:
    """Stands in for the widget's browser half: answers read requests with the chunks of `data`."""

    CHUNK = 2 * 1024 * 1024

    def __init__(self, widget, files, tamper=None):
        self.widget, self.files, self.requests, self.tamper = widget, files, [], tamper
        widget.send = self.send
        widget.file_info = [{"name": n, "size": len(d), "lastModified": 0, "type": "text/csv"} for n, d in files]

    def send(self, msg, buffers=None):
        self.requests.append(msg)
        if msg["method"] != "read":
            return
        req = msg["args"][0]
        data = self.files[req["file_index"]][1]
        for k in range(-(-req["length"] // self.CHUNK)):
            off = req["offset"] + k * self.CHUNK
            length = min(self.CHUNK, req["offset"] + req["length"] - off)
            content = {"id": req["id"], "file_index": req["file_index"], "offset": off, "length": length}
            buf = memoryview(data[off:off + length])
            if self.tamper:
                content, buf = self.tamper(content, buf)
            self.widget.vue_upload(content, [buf])


def test_reader_reads_whole_file_in_chunks_and_seeks():
    data = os.urandom(5_000_000)
    w = cw.VelkorFileInput()
    seen = []
    w.on_event("change", lambda widget, event, info: seen.append(info))
    browser = Browser(w, [("a.csv", data)])
    assert (w.version, seen[0][0]["name"], w.stats, w.total_size_inner) == (1, "a.csv", [0], 5_000_000)
    f = w.get_files()[0]["file_obj"]
    assert f.read() == data and w.total_progress == 100
    assert [r["args"][0]["length"] for r in browser.requests] == [5_000_000]
    assert f.read() == b"" and browser.requests[-1]["args"][0]["length"] == 0
    f.seek(-10, 2)
    assert f.read() == data[-10:]
    f.seek(5)
    assert f.seek(3, 1) == 8 and f.tell() == 8
    with pytest.raises(ValueError, match="whence 3 invalid"):
        f.seek(0, 3)
    with pytest.raises(ValueError, match="negative"):
        f.seek(-1)
    assert f.tell() == 8
    f.seek(100, 2)
    assert f.read() == b"" and f.readinto(bytearray(4)) == 0
    g = w.get_files()[0]["file_obj"]
    assert g.id != f.id and g.read(7) == data[:7]


@pytest.mark.parametrize("tamper, message", [
    (lambda c, b: (dict(c, offset=c["offset"] + 1), b), '"offset" is 1, where the read stands at 0'),
    (lambda c, b: (dict(c, length=c["length"] + 5), memoryview(bytes(c["length"] + 5))), "were requested"),
    (lambda c, b: (dict(c, file_index=1), b), "another file"),
    (lambda c, b: (c, b[:-1]), "does not hold its length"),
    (lambda c, b: (dict(c, offset=-1), b), '"offset" is -1, where the read stands at 0'),
    (lambda c, b: ({k: v for k, v in c.items() if k != "offset"}, b), "must be integers"),
    (lambda c, b: ({k: v for k, v in c.items() if k != "length"}, b), "must be integers"),
    (lambda c, b: (c, "x" * c["length"]), "not a contiguous byte buffer"),
    (lambda c, b: (c, None), "not a contiguous byte buffer"),
])
def test_reader_refuses_chunks_that_do_not_answer_its_request(tamper, message):
    w = cw.VelkorFileInput()
    browser = Browser(w, [("a.csv", b"x" * 1000), ("b.csv", b"y" * 1000)], tamper)
    f = w.get_files()[0]["file_obj"]
    with pytest.raises(ValueError, match=message):
        f.read()
    assert not f.valid and f.id not in w.chunk_listeners and f.chunk_queue == []
    with pytest.raises(Exception, match="Invalid file state"):
        f.read()
    browser.tamper = None  # the next file reads as usual
    assert w.get_files()[1]["file_obj"].read() == b"y" * 1000


@pytest.mark.parametrize("buffers", [{"1": b"x" * 10}, None, [], b"x" * 10], ids=["dict", "none", "empty", "bytes"])
def test_a_chunk_without_a_list_of_one_buffer_is_refused_by_name(buffers):
    w = cw.VelkorFileInput()
    Browser(w, [("a.csv", b"x" * 10)])
    f = w.get_files(timeout=5)[0]["file_obj"]
    w.send = lambda msg, buffers=None: None
    w.vue_upload({"id": f.id, "file_index": 0, "offset": 0, "length": 10, "buffer": b"x" * 10}, buffers)
    with pytest.raises(ValueError, match='Chunk refused: "buffers" must be a list of one binary buffer'):
        f.read()
    assert not f.valid and f.id not in w.chunk_listeners


@pytest.mark.parametrize("timeout, error", [
    (float("nan"), ValueError), (float("inf"), ValueError), (-0.5, ValueError), (10**400, ValueError), ("30", TypeError),
], ids=["nan", "infinite", "negative", "past float", "text"])
def test_a_timeout_that_is_not_a_finite_number_of_seconds_is_refused(timeout, error):
    w = cw.VelkorFileInput()
    Browser(w, [("a.csv", b"abc")])
    with pytest.raises(error, match="timeout must be .*number of seconds"):
        w.get_files(timeout=timeout)
    with pytest.raises(error, match="timeout must be .*number of seconds"):
        cw.ClientSideFile(w, 0, timeout)
    assert w.chunk_listeners == {} and w.get_files(timeout=0.5)[0]["file_obj"].read() == b"abc"


@pytest.mark.parametrize("entry", [None, {"name": "b.csv"}, {"name": "b.csv", "size": -1},
                                   {"name": "b.csv", "size": "3"}, {"name": "b.csv", "size": 2**53}],
                         ids=["none", "no size", "negative", "text", "past exact"])
def test_a_file_list_without_sizes_is_refused_and_the_selection_stays(entry):
    import traitlets

    w = cw.VelkorFileInput()
    seen = []
    w.on_event("change", lambda widget, event, info: seen.append(len(info)))
    Browser(w, [("a.csv", b"abc")])
    f = w.get_files()[0]["file_obj"]
    # As the page's update arrives (ipywidgets' set_state).
    with pytest.raises(traitlets.TraitError, match=r"'file_info' .*\"size\" is an integer from 0 to 9007199254740991; entry 1 is"):
        w.set_state({"file_info": [dict(w.file_info[0]), entry]})
    assert (len(w.file_info), w.version, seen, w.stats, w.total_size_inner) == (1, 1, [1], [0], 3)
    assert f.read() == b"abc"


def test_reader_times_out_and_a_changed_selection_ends_its_read():
    w = cw.VelkorFileInput()
    w.file_info = [{"name": "a", "size": 10, "lastModified": 0, "type": ""}]
    w.send = lambda msg, buffers=None: None  # the browser never answers
    f = w.get_files(timeout=0)[0]["file_obj"]
    assert f.read(0) == b""
    with pytest.raises(Exception, match="Timeout"):
        f.read(5)
    g = w.get_files(timeout=0.015)[0]["file_obj"]

    def reselect(msg, buffers=None):
        w.file_info = [{"name": "b", "size": 3, "lastModified": 0, "type": ""}]

    w.send = reselect
    with pytest.raises(Exception, match="File changed"):
        g.read()
    with pytest.raises(Exception, match="Invalid file state"):
        g.read()


def test_progress_rounds_half_to_even_and_stale_chunks_are_dropped():
    w = cw.VelkorFileInput()
    w.file_info = [{"name": "a", "size": 1000, "lastModified": 0, "type": ""}]
    percents = []
    for n in (125, 10, 864):
        w.update_stats(0, n)
        percents.append(w.total_progress)
    assert percents == [12, 14, 100]
    w.update_stats(5, 10)  # a chunk of an earlier, longer selection is not counted
    old = w.get_files()[0]["file_obj"]
    w.file_info = [{"name": "b", "size": 5, "lastModified": 0, "type": ""}]
    w.vue_upload({"id": old.id, "file_index": 0, "offset": 0, "length": 1}, [b"x"])
    w.vue_upload({"id": 10**9, "file_index": 0, "offset": 0, "length": 1}, [b"x"])
    assert old.id not in w.chunk_listeners and old.chunk_queue == []
    sent = []
    w.send = lambda msg, buffers=None: sent.append(msg)
    w.clear()
    assert sent == [{"method": "clear", "args": []}] and w.total_progress == 0


@pytest.mark.parametrize("bad_id", [[1], {"id": 1}, [{"id": [2]}]], ids=["list", "dict", "nested"])
def test_a_chunk_whose_id_cannot_be_a_key_is_dropped_and_the_waiting_read_completes(bad_id):
    data = os.urandom(3_000_000)  # two chunks: a stray one comes before each
    w = cw.VelkorFileInput()

    def stray_first(content, buf):
        w.vue_upload(dict(content, id=bad_id), [buf])  # the page's malformed message, for no reader
        return content, buf

    Browser(w, [("a b.csv", data)], stray_first)
    f = w.get_files()[0]["file_obj"]
    assert f.read() == data and w.total_progress == 100 and f.valid
    assert list(w.chunk_listeners) == [f.id]


def test_a_running_loop_without_nest_asyncio_is_reported(monkeypatch):
    import asyncio

    w = cw.VelkorFileInput()
    Browser(w, [("a.csv", b"abc")])
    f = w.get_files()[0]["file_obj"]
    monkeypatch.setattr(upload_inputs, "has_nest_asyncio", False)

    async def read():
        return f.read()

    # A thread of its own: the main thread may hold another library's loop (the browser tests' driver).
    raised = []

    def run():
        try:
            asyncio.new_event_loop().run_until_complete(read())
        except Exception as exc:  # noqa: BLE001 - handed to the test thread
            raised.append(exc)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert len(raised) == 1 and isinstance(raised[0], RuntimeError) and "nest_asyncio is required" in str(raised[0])
