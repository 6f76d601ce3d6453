"""The dashboard's helpers: the distribution-shift view and the explainability helper, with their click links."""

import collections
import copy

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from plotvane.render import utils as render_utils
from plotvane.render.local_server import utils as server
from velkor.dashboard.utils import DistribShift
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.wrappers.sklearn import VkSKLearnRegressor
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
