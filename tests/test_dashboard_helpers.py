"""The dashboard's helpers: the distribution-shift view and the explainability helper, with their click links."""

import collections
import copy

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

import plotvane as mc
from plotvane.render import utils as render_utils
from plotvane.render.local_server import utils as server
from velkor.dashboard.utils import DistribShift, Explainability
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.wrappers.sklearn import VkSKLearnRegressor
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

ORANGE = "#ff7f0e"


def click(options, name):
    """A click on the bar `name` of drawn options, as the chart area hands it on: (link id, answer)."""
    return server.dispatch_click(options["event"], {"name": name})


# ---------------------------------------------------------------------------
# Distribution-shift view
# ---------------------------------------------------------------------------

def suite_with(n_features, rows=200):
    rng = np.random.default_rng(n_features)
    X = rng.normal(size=(rows, n_features))
    X[:40] += np.linspace(0.2, 3.0, n_features)  # the worst rows drift, most in the last columns
    df = pd.DataFrame(X, columns=[f"x{i:02d}" for i in range(n_features)])
    df["y"] = X.sum(axis=1) + rng.normal(size=rows)
    ds = WorkspaceDataset("shift")
    ds.load_dataframe(df)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return WorkspaceVazuZovod(dataset=ds)


@pytest.fixture(scope="module")
def wide_suite(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("helpers_store")))
        yield suite_with(24), suite_with(3)


def worst_and_base():
    return {"dataset1": "main", "dataset2": "main", "sample_idx1": list(range(40)), "sample_idx2": list(range(40, 200)),
            "name1": "Weak", "name2": "Rest"}


@pytest.mark.parametrize("which, n_bars", [(0, 10), (1, 4)])
def test_distrib_shift_draws_the_first_ten_scores_in_the_drift_order(wide_suite, which, n_bars):
    ts = wide_suite[which]
    info, record = worst_and_base(), {"figsize": (500, 300), "link_id": "density-area"}
    before = copy.deepcopy(info)
    errors = np.geterr()
    view = DistribShift(ts)
    result = view.distrib_shift(info, figsize=(700, 350), link_id="density-area", additional_info=record)
    assert info == before and np.geterr() == errors

    drift = ts.get_dataset().drift_check_test(distance_metric="PSI", **dict(before, name1="Worst", name2="Base"))
    scores = drift.value["Distance_Scores"]
    assert result.key == "" and result.value == {"features": list(scores), "value": list(scores.values())}
    assert len(result.value["features"]) == len(ts.get_dataset().all_feature_names)

    options = result.options
    bars = options["series"][0]["data"]
    assert options["series"][0]["x_value"] == list(scores)[:10] and [b["value"] for b in bars] == list(scores.values())[:10]
    assert len(bars) == n_bars and bars[0]["itemStyle"]["color"] == ORANGE
    assert all("color" not in b["itemStyle"] for b in bars[1:])
    assert options["title"]["text"] == "PSI (Worst vs. Base)" and options["yAxis"][0]["name"] == "PSI"
    assert options["xAxis"][0]["axisLabel"]["rotate"] == 90
    assert options["figsize"] == {"width": 700, "height": 350} and options["tooltip"]["precision"] == 4
    assert options["event"]["type_"] == "click" and options["event"]["link_id"] == "density-area"
    assert options["event"]["event_id"]
    assert record["options"] is view.options_all and set(view.options_all["density"]) == set(scores)
    assert view.options_all["density"][list(scores)[0]]["legend"]["data"] == ["Worst", "Base"]


def test_distrib_shift_click_draws_the_density_of_the_clicked_feature(wide_suite):
    view = DistribShift(wide_suite[1])
    result = view.distrib_shift(worst_and_base(), link_id="area-1", additional_info={"figsize": (480, 320), "link_id": "area-1"})
    others = {k: copy.deepcopy(v) for k, v in view.options_all["density"].items() if k != "x01"}
    link, answer = click(result.options, "x01")
    drawn = render_utils.parse_chart_html(answer)
    density = view.options_all["density"]["x01"]
    assert link == "area-1" and drawn["series"] and drawn["legend"]["data"] == ["Worst", "Base"]
    assert density["figsize"] == {"width": 480, "height": 320} and density["link_id"] == "area-1"
    assert density["auto_size"] is False and density["legend"]["data"] == ["Worst", "Base"]
    assert {k: v for k, v in view.options_all["density"].items() if k != "x01"} == others
    # without a record of its own, the click draws at the chart's size in the given area
    bare = view.distrib_shift(worst_and_base(), figsize=(6, 3), link_id="area-2")
    assert click(bare.options, "x00")[0] == "area-2"
    assert view.options_all["density"]["x00"]["figsize"] == {"width": 6, "height": 3}


class MyDict(dict):
    pass


@pytest.mark.parametrize("kw, exc, message", [
    ({"data_info": None}, TypeError, "Argument 'data_info' has incorrect type (expected dict, got NoneType)"),
    ({"data_info": collections.OrderedDict()}, TypeError,
     "Argument 'data_info' has incorrect type (expected dict, got collections.OrderedDict)"),
    ({"distance_metric": None}, TypeError, "Argument 'distance_metric' has incorrect type (expected str, got NoneType)"),
    ({"figsize": [8, 6]}, TypeError, "Argument 'figsize' has incorrect type (expected tuple, got list)"),
    ({"link_id": 3}, TypeError, "Argument 'link_id' has incorrect type (expected str, got int)"),
    ({"additional_info": MyDict()}, TypeError, "Argument 'additional_info' has incorrect type (expected dict, got MyDict)"),
    ({"data_info": dict(worst_and_base(), distance_metric="KS")}, TypeError,
     "multiple values for keyword argument 'distance_metric'"),
    ({"data_info": dict(worst_and_base(), dataset2="nope")}, ValueError, "nope"),
])
def test_distrib_shift_errors(wide_suite, kw, exc, message):
    view = DistribShift(wide_suite[1])
    args = dict({"data_info": worst_and_base(), "additional_info": {}}, **kw)
    with pytest.raises(exc) as err:
        view.distrib_shift(**args)
    assert message in str(err.value)
    assert not hasattr(view, "options_all")


# ---------------------------------------------------------------------------
# Explainability helper
# ---------------------------------------------------------------------------

def chart(title="Chart", names=("a", "b", "c")):
    c = mc.barplot(x=list(names), y=[1.0, 2.0, 3.0][: len(names)])
    c.set_title(title)
    return c.render()


class Suite:
    """A suite that records the tests asked of it and answers each with a fresh result: one chart, one per
    expert ("0", "1") for a mixture of experts, or no chart."""

    def __init__(self, experts=False, no_chart=False, talk=False, untitled=False):
        self.calls, self.results = [], []
        self.experts, self.no_chart, self.talk, self.untitled = experts, no_chart, talk, untitled

    def __getattr__(self, test):
        if not test.startswith(("explain_", "interpret_")):
            raise AttributeError(test)

        def run(**kwargs):
            self.calls.append((test, kwargs))
            if self.talk:
                print("computing", test)
            if self.no_chart:
                options = None
            elif self.experts:
                options = {"0": chart(f"{test} 0"), "1": chart(f"{test} 1")}
            else:
                options = chart(test)
                if self.untitled:
                    del options["title"]
            value = {"0": "v0", "1": "v1"} if self.experts else "v"
            table = {"0": "t0", "1": "t1"} if self.experts else "t"
            r = ValidationResult(key=test, model="m", inputs=dict(kwargs), value=value, table=table, options=options)
            self.results.append(r)
            return r
        return run


TREE, MOE, RELU, LINEAR = "VkDecTreeRegressor", "VkMoEClassifier", "VkReLUDNNRegressor", "VkElasticNet"


@pytest.mark.parametrize("name, method, kw, test, test_kw, title", [
    ("", "explain_local_lime", {"sample_idx": 3}, "explain_lime", {"dataset": "test", "sample_index": 3}, "LIME"),
    ("", "explain_local_shap", {"dataset": "train"}, "explain_shap",
     {"dataset": "train", "sample_index": 0, "baseline_sample_size": 100}, "SHAP"),
    (TREE, "interpret_pointwise_fi", {"sample_idx": 2}, "interpret_local_tree", {"dataset": "test", "sample_index": 2},
     "interpret_local_tree"),
    ("VkDecTreeClassifier", "interpret_pointwise_fi", {}, "interpret_local_tree", {"dataset": "test", "sample_index": 0},
     "interpret_local_tree"),
    (LINEAR, "interpret_pointwise_fi", {}, "interpret_pointwise_linear_fi", {"dataset": "test", "sample_index": 0},
     "interpret_pointwise_linear_fi (FI)"),
    ("VkReLUDNNClassifier", "interpret_pointwise_fi", {}, "interpret_pointwise_linear_fi",
     {"dataset": "test", "sample_index": 0}, "interpret_pointwise_linear_fi (FI)"),
    ("VkGAMINetRegressor", "interpret_pointwise_fi", {"model_idx": 7}, "interpret_pointwise_fi",
     {"dataset": "test", "sample_index": 0}, "interpret_pointwise_fi (FI)"),
    (MOE, "interpret_pointwise_fi", {"model_idx": 1}, "interpret_pointwise_fi", {"dataset": "test", "sample_index": 0},
     "interpret_pointwise_fi 1 (FI)"),
    ("", "interpret_pointwise_ei", {"sample_idx": 4}, "interpret_pointwise_ei", {"dataset": "test", "sample_index": 4},
     "interpret_pointwise_ei (EI)"),
    ("VkMoERegressor", "interpret_pointwise_ei", {"model_idx": 1}, "interpret_pointwise_ei",
     {"dataset": "test", "sample_index": 0}, "interpret_pointwise_ei 1 (EI)"),
])
def test_local_methods_run_the_family_test_and_restyle_a_copy(name, method, kw, test, test_kw, title):
    ts = Suite(experts=name.startswith("VkMoE"))
    result = getattr(Explainability(ts, model_name=name), method)(figsize=(600, 300), **kw)
    assert ts.calls == [(test, test_kw)]
    original = ts.results[0]
    options = result.options
    assert options["title"]["text"] == title and options["grid"]["left"] == "5%"
    assert options["figsize"] == {"width": 600, "height": 300}
    if title in ("LIME", "SHAP"):
        assert options["title"] == {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
    expected = original.options["1"] if name.startswith("VkMoE") else original.options
    assert options is expected  # the suite's chart, restyled in place, in a copied result
    assert result is not original and result.value == original.value and result.inputs == original.inputs


@pytest.mark.parametrize("name", [TREE, "VkDecTreeClassifier", LINEAR, "VkLogisticRegression", RELU,
                                  "VkReLUDNNClassifier"])
def test_models_without_effect_contributions_run_nothing(name):
    ts = Suite()
    assert Explainability(ts, model_name=name).interpret_pointwise_ei(sample_idx=1) is None and ts.calls == []


def test_a_chart_without_title_stays_untitled():
    ts = Suite(untitled=True)
    assert "title" not in Explainability(ts).interpret_pointwise_fi().options


def registered(options):
    return server.get_share_data(options["event"]["event_id"])


@pytest.mark.parametrize("name, test, expert", [("", "interpret_fi", None), (LINEAR, "interpret_fi", None),
                                                (RELU, "interpret_fi", None), ("VkMoERegressor", "interpret_fi", "1")])
def test_interpret_overall_fi_links_the_importance_bars(name, test, expert):
    ts = Suite(experts=expert is not None)
    helper = Explainability(ts, model_name=name)
    result = helper.interpret_overall_fi("interpret_effect1", dataset="train", model_idx=1, figsize=(500, 250))
    assert ts.calls == [(test, {"dataset": "train"})]
    suite_result = ts.results[0]
    if expert:
        assert (result.key, result.model, result.inputs) == (suite_result.key, suite_result.model, suite_result.inputs)
        assert (result.value, result.table) == ("v1", "t1") and result.options is suite_result.options["1"]
    else:
        assert result is suite_result
    options = result.options
    bars = options["series"][0]["data"]
    assert bars[-1]["itemStyle"]["color"] == ORANGE and all("color" not in b["itemStyle"] for b in bars[:-1])
    assert options["grid"]["left"] == "5%" and options["auto_size"] is False
    assert options["figsize"] == {"width": 500, "height": 250}
    event = options["event"]
    assert list(event) == ["type_", "event_id", "link_id", "task"]
    assert (event["type_"], event["link_id"], event["task"]) == ("click", "interpret_effect1", "singleselect")
    record = registered(options)
    assert list(record) == ["ts", "figsize", "link_id", "func"]
    assert record["ts"] is ts and record["figsize"] == (500, 250) and record["link_id"] == "interpret_effect1"

    # a click draws the clicked feature's effect on the data part and expert of this call
    link, answer = click(options, "b")
    effect_test = "interpret_llm_profile" if name == RELU else "interpret_effects"
    feature_kw = {"feature": "b"} if name == RELU else {"features": "b"}
    assert ts.calls[-1] == (effect_test, dict(feature_kw, dataset="train")) and link == "interpret_effect1"
    drawn = render_utils.parse_chart_html(answer)
    assert drawn["title"]["text"] == (f"{effect_test} 1" if expert else effect_test)
    assert drawn["figsize"] == {"width": 500, "height": 250} and drawn["link_id"] == "interpret_effect1"
    assert drawn["auto_size"] is False


def test_interpret_overall_fi_of_a_tree_is_its_global_tree_and_links_nothing():
    ts = Suite()
    before = dict(server.SHARED_DATA)
    result = Explainability(ts, model_name=TREE).interpret_overall_fi("x", dataset="train", model_idx=5, figsize=(1, 2))
    assert ts.calls == [("interpret_global_tree", {})] and result is ts.results[0]
    assert "event" not in result.options and result.options["grid"]["left"] != "5%"
    assert dict(server.SHARED_DATA) == before


def test_two_importance_charts_made_at_once_get_their_own_links():
    ts = Suite()
    helper = Explainability(ts)
    first = helper.interpret_overall_fi("area-a", dataset="train")
    second = helper.interpret_overall_fi("area-b", dataset="test")
    ids = first.options["event"]["event_id"], second.options["event"]["event_id"]
    assert ids[0] != ids[1]
    assert registered(first.options)["link_id"] == "area-a" and registered(second.options)["link_id"] == "area-b"
    click(first.options, "a")
    assert ts.calls[-1] == ("interpret_effects", {"features": "a", "dataset": "train"})


@pytest.mark.parametrize("name, test, kw", [
    (RELU, "interpret_llm_profile", {"feature": "c", "dataset": "test"}),
    (TREE, "interpret_effects", {"features": "c", "dataset": "test"}),
    ("", "interpret_effects", {"features": "c", "dataset": "test"}),
    (MOE, "interpret_effects", {"features": "c", "dataset": "test"}),
])
def test_interpret_global_effect(name, test, kw):
    ts = Suite(experts=name == MOE)
    result = Explainability(ts, model_name=name).interpret_global_effect(
        chart_id="interpret_effect7", defalut_feature="c", model_idx=1, figsize=(320, 240))
    assert ts.calls == [(test, kw)]
    suite_result = ts.results[0]
    expected = suite_result.options["1"] if name == MOE else suite_result.options
    assert result.options is expected and result is not suite_result
    assert result.options["link_id"] == "interpret_effect7" and result.options["chart_id"] != "interpret_effect7"
    assert result.options["auto_size"] is False and result.options["figsize"] == {"width": 320, "height": 240}


def test_a_feature_without_profile_chart():
    ts = Suite(no_chart=True)
    helper = Explainability(ts, model_name=RELU)
    result = helper.interpret_global_effect("area", "a")
    assert result.options is None and result is not ts.results[0]
    importance = Explainability(Suite(), model_name=RELU).interpret_overall_fi("area")
    registered(importance.options)["ts"] = ts  # the click asks the suite of the record
    assert click(importance.options, "a") == ("area", "No llm for this feature")


class Text(str):
    pass


@pytest.mark.parametrize("method, kw, message", [
    ("explain_overall_fi", {"link_id": None}, "Argument 'link_id' has incorrect type (expected str, got NoneType)"),
    ("explain_overall_fi", {"link_id": Text("x")}, "Argument 'link_id' has incorrect type (expected str, got Text)"),
    ("explain_gloabl_effect", {"default_feature": "a", "chart_id": None, "figsize": [4, 4]},
     "Argument 'figsize' has incorrect type (expected tuple, got list)"),
    ("explain_gloabl_effect", {"default_feature": "a", "chart_id": 3},
     "Argument 'chart_id' has incorrect type (expected str, got int)"),
    ("interpret_overall_fi", {"link_id": "x", "model_idx": True},
     "Argument 'model_idx' has incorrect type (expected int, got bool)"),
    ("interpret_global_effect", {"chart_id": "x", "defalut_feature": 1},
     "Argument 'defalut_feature' has incorrect type (expected str, got int)"),
    ("explain_local_lime", {"sample_idx": np.int64(1)},
     "Argument 'sample_idx' has incorrect type (expected int, got numpy.int64)"),
    ("interpret_pointwise_ei", {"dataset": b"test"}, "Argument 'dataset' has incorrect type (expected str, got bytes)"),
])
def test_argument_types_are_checked_before_any_test(method, kw, message):
    ts = Suite()
    with pytest.raises(TypeError) as err:
        getattr(Explainability(ts), method)(**kw)
    assert str(err.value) == message and ts.calls == []
    with pytest.raises(TypeError, match="model_name"):
        Explainability(ts, model_name=None)


@pytest.fixture(scope="module")
def linear_suite(wide_suite):
    ts = wide_suite[1]
    X, y, _ = ts.get_dataset().get_X_y_data("train")
    model = VkSKLearnRegressor(estimator=LinearRegression(), name="linear").fit(X, y)
    return WorkspaceVazuZovod(dataset=ts.get_dataset(), model=model)


def test_post_hoc_importance_links_to_the_partial_dependence_of_its_data_part(linear_suite):
    helper = Explainability(linear_suite, model_name="VkSKLearnRegressor")
    result = helper.explain_overall_fi("explain_effect1", dataset="train", figsize=(450, 300))
    options = result.options
    names = options["series"][0]["x_value"]
    bars = options["series"][0]["data"]
    assert bars[-1]["itemStyle"]["color"] == ORANGE and all("color" not in b["itemStyle"] for b in bars[:-1])
    assert options["grid"]["left"] == "5%" and options["figsize"] == {"width": 450, "height": 300}
    assert list(options["event"]) == ["type_", "event_id", "link_id", "task"]
    record = registered(options)
    assert list(record) == ["ts", "figsize", "link_id", "func"] and record["ts"] is linear_suite
    expected = linear_suite.explain_pfi(dataset="train")
    assert names == expected.options["series"][0]["x_value"] and result.inputs == expected.inputs

    link, answer = click(options, names[0])
    drawn = render_utils.parse_chart_html(answer)
    pdp = linear_suite.explain_pdp(features=names[0], dataset="train").options
    assert link == "explain_effect1" and drawn["series"][0]["data"] == pdp["series"][0]["data"]
    assert drawn["figsize"] == {"width": 450, "height": 300} and drawn["auto_size"] is False
    assert drawn["link_id"] == "explain_effect1"

    effect = helper.explain_gloabl_effect(names[-1], "explain_effect1", dataset="train", figsize=(450, 300))
    assert effect.options["series"][0]["data"] == linear_suite.explain_pdp(features=names[-1], dataset="train").options["series"][0]["data"]
    assert effect.options["link_id"] == effect.options["chart_id"] == "explain_effect1"
    assert effect.options["auto_size"] is False and effect.options["figsize"] == {"width": 450, "height": 300}
    unnamed = helper.explain_gloabl_effect(names[-1], None)
    assert unnamed.options["link_id"] is None and unnamed.options["chart_id"] is None


def test_the_default_effect_is_computed_silently(capsys):
    ts = Suite(talk=True)
    result = Explainability(ts).explain_gloabl_effect("a", "area")
    assert ts.calls == [("explain_pdp", {"features": "a", "dataset": "test"})] and result.options["chart_id"] == "area"
    assert capsys.readouterr().out == ""
    Explainability(ts).interpret_global_effect("area", "a")
    assert "computing interpret_effects" in capsys.readouterr().out


@pytest.mark.parametrize("method, title", [("explain_local_lime", "LIME"), ("explain_local_shap", "SHAP")])
def test_local_post_hoc_charts_of_a_real_model(linear_suite, method, title):
    result = getattr(Explainability(linear_suite), method)(sample_idx=2, figsize=(300, 200))
    assert result.options["title"] == {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
    assert result.inputs["sample_index"] == 2 and result.options["figsize"] == {"width": 300, "height": 200}
    if title == "SHAP":
        assert result.inputs["baseline_sample_size"] == 100
