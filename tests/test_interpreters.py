"""The interpreters of the built-in linear models and decision trees, reached through the test suite:
coefficients, the whole tree and the decision path of one sample, checked against the fitted models."""
import json
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.exceptions import InvalidArgument
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
from velkor.models.wrappers.builtin.lin_model import VkElasticNet, VkLogisticRegression
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.interpret.dec_tree import InterpretDecTree
from velkor.vazuzovod.interpret.lin_model.base import InterpretLinModel
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod


def strict_json(options):
    return json.loads(json.dumps(options, allow_nan=False))


def tree_items(node):
    """Every item of an ECharts tree, depth first."""
    yield node
    for child in node.get("children", []):
        yield from tree_items(child)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store for the suites of this module."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("interp_store")))
        yield


def load(name):
    ds = WorkspaceDataset(name=name)
    ds.load(name)
    ds.set_random_split()
    return ds


@pytest.fixture(scope="module")
def housing():
    return load("CaliforniaHousing")


@pytest.fixture(scope="module")
def bike():
    return load("BikeSharing")


@pytest.fixture(scope="module")
def credit():
    return load("TaiwanCredit")


def fitted(model, ds, rows=None):
    X, y, _ = ds.get_X_y_data(dataset="train")
    return model.fit(X[:rows], y[:rows])


@pytest.fixture(scope="module")
def suite(store):
    def make(ds, model):
        return WorkspaceVazuZovod(dataset=ds, model=model, name="interpreters")
    return make


@pytest.fixture(scope="module")
def linear_models(bike, credit):
    net = fitted(VkElasticNet("net", bike.feature_names, bike.feature_types, alpha=0.01), bike, rows=2000)
    logit = fitted(VkLogisticRegression("logit", credit.feature_names, credit.feature_types, C=0.5,
                                        max_iter=3000, solver="newton-cholesky"), credit)
    return {"regression": (bike, net), "classification": (credit, logit)}


@pytest.fixture(scope="module")
def trees(housing, credit):
    return {"regression": (housing, fitted(VkDecTreeRegressor("tree", max_depth=4, random_state=0), housing)),
            "classification": (credit, fitted(VkDecTreeClassifier("ctree", max_depth=3, random_state=0), credit))}


# ---------------------------------------------------------------- coefficients


def expected_coefficients(model):
    """(feature, level, coefficient) per encoded column, read from the fitted model."""
    rows, offset = [], 0
    for name, entry in model.encoders_.items():
        if entry["encoder"] is None:
            rows.append((name, None, model.coef_[offset]))
            offset += 1
        else:
            for j, level in enumerate(entry["encoder"].categories_[0].tolist()):
                rows.append((name, level, model.coef_[offset + j]))
            offset += len(entry["feature_names_out"])
    assert offset == model.coef_.size
    return rows


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_coefficients_are_the_models(suite, linear_models, task):
    ds, model = linear_models[task]
    result = suite(ds, model).interpret_coef()
    assert isinstance(result, ValidationResult)
    assert (result.key, result.data, result.model, result.inputs) == ("interpret_coef", ds.name, model.name,
                                                                      {"features": None})
    rows = expected_coefficients(model)
    table = result.table
    assert list(table.columns) == ["Name", "Feature", "Level", "Coefficient", "Sign"]
    assert table["Feature"].tolist() == [r[0] for r in rows]
    assert result.value["Level"] == [r[1] for r in rows]
    np.testing.assert_array_equal(table["Coefficient"].to_numpy(), model.coef_)
    assert table["Sign"].tolist() == ["positive" if c > 0 else "negative" if c < 0 else "zero" for c in model.coef_]
    assert result.value["Intercept"] == model.intercept_[0]
    # categorical features: one row per category, the first being the zero reference level
    categorical = [n for n, t in zip(ds.feature_names, ds.feature_types) if t == "categorical"]
    for name in categorical:
        block = table[table["Feature"] == name]
        levels = model.encoders_[name]["encoder"].categories_[0]
        assert len(block) == len(levels)
        assert block["Name"].iloc[0] == f"{name} = {levels[0]:g} (reference)" and block["Coefficient"].iloc[0] == 0
        assert block["Name"].iloc[1:].tolist() == [f"{name} = {level:g}" for level in levels[1:]]

    options = strict_json(result.options)
    (series,) = options["series"]
    assert series["type"] == "bar" and options["title"]["text"] == "Coefficients"
    # the first coefficient at the top of the horizontal bars, coloured by sign
    assert options["yAxis"][0]["data"] == table["Name"].tolist()[::-1]
    bars = series["data"][::-1]
    np.testing.assert_allclose([b["value"] for b in bars], model.coef_)
    assert {b["itemStyle"]["color"] for b, c in zip(bars, model.coef_) if c < 0} == {"#ff7f0e"}
    assert {b["itemStyle"]["color"] for b, c in zip(bars, model.coef_) if c > 0} == {"#1f77b4"}


@pytest.mark.parametrize("features, shown", [
    ("temp", ["temp"]),
    (("season", "temp"), ["season", "temp"]),
    (["hum", "season", "hum"], ["hum", "season"]),  # lists arrive hashed; repeats are dropped
])
def test_coefficients_of_chosen_features_in_the_given_order(suite, linear_models, features, shown):
    ds, model = linear_models["regression"]
    result = suite(ds, model).interpret_coef(features=features)
    assert result.inputs == {"features": features}
    assert list(dict.fromkeys(result.table["Feature"])) == shown
    full = suite(ds, model).interpret_coef().table.set_index("Name")["Coefficient"]
    np.testing.assert_array_equal(result.table["Coefficient"], full[result.table["Name"]].to_numpy())
    assert len(result.options["series"][0]["data"]) == len(result.table)


@pytest.mark.parametrize("features, message", [
    ("nope", "Feature 'nope' is not in the provided feature_names list."),
    (("temp", "nope"), "Feature 'nope' is not in the provided feature_names list."),
    ((), "features must name at least one feature."),
    (("temp", 3), "Invalid element 3 in features: feature names are strings."),
    (3, "features must be a string, a tuple or list of strings, or None."),
])
def test_coefficient_feature_errors(suite, linear_models, features, message):
    ds, model = linear_models["regression"]
    with pytest.raises(InvalidArgument, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        suite(ds, model).interpret_coef(features=features)


def test_coefficients_need_a_fitted_two_class_model(bike, credit):
    with pytest.raises(NotFittedError):
        InterpretLinModel(model=VkElasticNet("net"), dataset=bike).run_coef()
    X, y, _ = credit.get_X_y_data(dataset="train")
    three = VkLogisticRegression("three", max_iter=50).fit(X[:, :3], X[:, 3])  # MARRIAGE: 1, 2, 3
    with pytest.raises(ValueError, match="one coefficient per encoded column"):
        InterpretLinModel(model=three, dataset=credit).run_coef()


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_local_linear_coefficients_rebuild_the_linear_predictor(linear_models, task):
    ds, model = linear_models[task]
    X, _, _ = ds.get_X_y_data(dataset="test")
    host = InterpretLinModel(model=model, dataset=ds)
    rows = X[:5].copy()
    cat = ds.feature_types.index("categorical")
    rows[4, cat] = 99  # a category never seen in training counts as the reference level
    for row in rows:
        names, scores, coefs, prediction = host.calculate_pointwise_linear_fi(X=row)
        assert names == ds.feature_names and scores.shape == coefs.shape == (len(names),)
        linear = model.decision_function(row[None]) if task == "classification" else model.predict(row[None])
        assert scores.sum() + model.intercept_[0] == pytest.approx(linear.item(), abs=1e-9)
        for j, (name, kind) in enumerate(zip(names, ds.feature_types)):
            rows_ = [r for r in expected_coefficients(model) if r[0] == name]
            if kind == "numerical":
                assert coefs[j] == rows_[0][2] and scores[j] == pytest.approx(coefs[j] * row[j])
            else:
                match = [c for _, level, c in rows_[1:] if level == row[j]]
                assert coefs[j] == scores[j] == (match[0] if match else 0.0)
        expected = model.predict_proba(row[None])[:, 1] if task == "classification" else model.predict(row[None])
        assert prediction.shape == (1,) and prediction.item() == pytest.approx(expected.item())


# ---------------------------------------------------------------- the whole tree


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_global_tree_table_is_the_fitted_tree(suite, trees, task):
    ds, model = trees[task]
    tree = model.tree_
    result = suite(ds, model).interpret_global_tree()
    assert (result.key, result.data, result.model, result.inputs) == ("interpret_global_tree", ds.name,
                                                                       model.name, {})
    t = result.table
    columns = ["Node", "Depth", "Parent", "Feature", "Threshold", "Left", "Right", "Samples", "Impurity", "Value"]
    assert list(t.columns) == columns + (["Class"] if task == "classification" else [])
    assert t["Node"].tolist() == list(range(tree.node_count))
    np.testing.assert_array_equal(t["Left"], tree.children_left)
    np.testing.assert_array_equal(t["Right"], tree.children_right)
    np.testing.assert_array_equal(t["Samples"], tree.n_node_samples)
    np.testing.assert_array_equal(t["Impurity"], tree.impurity)
    leaf = tree.children_left < 0
    names = np.array(ds.feature_names, dtype=object)
    assert t["Feature"].tolist() == [None if lf else names[f] for lf, f in zip(leaf, tree.feature)]
    np.testing.assert_array_equal(t["Threshold"][~leaf], tree.threshold[~leaf])
    assert t["Threshold"][leaf].isna().all() and all(v is None for v in np.array(result.value["Threshold"])[leaf])
    values = tree.value[:, 0, 1] if task == "classification" else tree.value[:, 0, 0]
    np.testing.assert_array_equal(t["Value"], values)
    if task == "classification":
        assert t["Class"].tolist() == model.classes_[tree.value[:, 0].argmax(axis=1)].tolist()
    # depths and parents agree with the paths of the training rows to their leaves
    X, _, _ = ds.get_X_y_data(dataset="train")
    paths = model.decision_path(X)
    leaves = model.apply(X)
    np.testing.assert_array_equal(t["Depth"].to_numpy()[leaves], np.asarray(paths.sum(axis=1)).ravel() - 1)
    assert t["Parent"][0] == -1
    kids = t.iloc[1:]
    assert ((t["Left"].to_numpy()[kids["Parent"]] == kids["Node"]) |
            (t["Right"].to_numpy()[kids["Parent"]] == kids["Node"])).all()
    assert result.value["Node"] == t["Node"].tolist()

    options = strict_json(result.options)
    (series,) = options["series"]
    assert series["type"] == "tree" and options["xAxis"] == [] and "grid" in options
    items = list(tree_items(series["data"][0]))
    assert len(items) == tree.node_count  # a small tree is drawn whole
    assert items[0]["name"] == f"{names[tree.feature[0]]} <= {tree.threshold[0]:.7g}"
    # The root's split stands in the left margin (18 %): it wraps to fit it in a card 800 px wide.
    assert series["left"] == "18%" and items[0]["label"]["overflow"] == "break"
    assert items[0]["label"]["width"] <= 0.18 * 800 - 20
    assert options["title"]["text"] == f"Decision tree: depth {tree.max_depth}, {tree.n_leaves} leaves"
    assert all(item["tooltip"]["formatter"].startswith("node ") for item in items)


def test_global_view_of_a_large_tree_draws_the_upper_levels(suite, housing):
    model = fitted(VkDecTreeRegressor("full", random_state=0), housing)
    result = suite(housing, model).interpret_global_tree()
    assert len(result.table) == model.tree_.node_count > 10000
    options = strict_json(result.options)
    (series,) = options["series"]
    items = list(tree_items(series["data"][0]))
    assert 255 <= len(items) <= 511
    cut = [item for item in items if item["itemStyle"].get("borderType") == "dashed"]
    assert cut and all("children" not in item and item["name"].endswith(" …") for item in cut)
    assert options["title"]["subtext"].endswith("the table holds every node.")
    assert 1 <= series["initialTreeDepth"] <= 5


# ---------------------------------------------------------------- the path of one sample


@pytest.mark.parametrize("task", ["regression", "classification"])
@pytest.mark.parametrize("split, index", [("test", 0), ("train", 7), ("test", -1)])
def test_local_tree_is_the_samples_decision_path(suite, trees, task, split, index):
    ds, model = trees[task]
    tree = model.tree_
    X, y, _ = ds.get_X_y_data(dataset=split)
    row = X[index:][:1]
    result = suite(ds, model).interpret_local_tree(dataset=split, sample_index=index)
    assert (result.key, result.inputs) == ("interpret_local_tree", {"dataset": split, "sample_index": index})
    t = result.table
    path = model.decision_path(row).indices
    assert t["Node"].tolist() == sorted(path) and t["Node"].iloc[-1] == model.apply(row)[0]
    splits = t.iloc[:-1]
    np.testing.assert_array_equal(splits["Threshold"], tree.threshold[splits["Node"]])
    np.testing.assert_array_equal(splits["Sample value"], row[0, tree.feature[splits["Node"]]])
    went_left = tree.children_left[splits["Node"]] == t["Node"].iloc[1:].to_numpy()
    assert splits["Decision"].tolist() == ["<=" if left else ">" for left in went_left]
    assert (went_left == (splits["Sample value"] <= splits["Threshold"])).all()
    assert t.iloc[-1][["Feature", "Threshold", "Sample value", "Decision", "Contribution"]].isna().all()
    prediction = model.predict_proba(row)[0, 1] if task == "classification" else model.predict(row)[0]
    assert t["Value"].iloc[0] + splits["Contribution"].sum() == pytest.approx(prediction)
    assert t["Value"].iloc[-1] == pytest.approx(prediction)

    options = strict_json(result.options)
    assert options["title"]["text"] == f"Predicted: {prediction:.4f} | Actual: {y[index]:.4f}"
    items = list(tree_items(options["series"][0]["data"][0]))
    on_path = [i for i in items if i["lineStyle"]["color"] in ("#ff7f0e", "#d62728")]
    assert len(on_path) == len(path) and len(items) == 2 * len(path) - 1
    assert on_path[-1]["name"].startswith("prediction")


def test_local_tree_argument_errors(suite, trees):
    ds, model = trees["regression"]
    ts = suite(ds, model)
    with pytest.raises(TypeError, match=r"^Argument 'sample_index' has incorrect type \(expected int, got float\)$"):
        ts.interpret_local_tree(sample_index=1.0)
    interpreter = model.interpret(ds)
    with pytest.raises(TypeError, match=r"expected int, got bool"):
        interpreter.run_local_tree(sample_index=True)
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        interpreter.run_local_tree(dataset=None)
    rows = len(ds.get_X_y_data(dataset="test")[0])
    for bad in (rows, -rows - 1):
        with pytest.raises(IndexError, match=f"index {bad} is out of bounds for axis 0 with size {rows}"):
            ts.interpret_local_tree(sample_index=bad)
    with pytest.raises(ValueError, match="Unknown data part 'nope'"):
        ts.interpret_local_tree(dataset="nope")
    unfitted = suite(ds, VkDecTreeRegressor("unfitted"))
    for call in (unfitted.interpret_global_tree, unfitted.interpret_local_tree):
        with pytest.raises(NotFittedError):
            call()


class StandInData:
    """A dataset of given arrays: just what the tree views read."""

    def __init__(self, X, y, name="stand-in"):
        self.X, self.y, self.name = X, y, name
        self.feature_names = [f"f{j}" for j in range(X.shape[1])]

    def get_X_y_data(self, dataset="main"):
        return self.X, self.y, None


def test_three_classes_follow_the_predicted_class():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 3))
    y = np.digitize(X[:, 0] + 0.3 * X[:, 1], [-0.5, 0.5]).astype(float)
    model = VkDecTreeClassifier("three", max_depth=3, random_state=0).fit(X, y)
    host = InterpretDecTree(model=model, dataset=StandInData(X, y))
    result = host.run_local_tree(sample_index=5)
    proba = model.predict_proba(X[5:6])[0]
    cls = proba.argmax()
    assert result.table["Value"].iloc[-1] == pytest.approx(proba[cls])
    assert result.table["Class"].iloc[-1] == model.classes_[cls]
    assert result.options["title"]["text"] == (f"Predicted: class {model.classes_[cls]:g} ({proba[cls]:.4f}) | "
                                               f"Actual: {y[5]:g}")
    values = host.run_global_tree().table["Value"].to_numpy()
    np.testing.assert_array_equal(values, model.tree_.value[:, 0].max(axis=1))


def test_very_deep_paths_and_missing_values_stay_strict_json():
    # every split peels off the largest remaining response: a chain of some 300 levels
    X = np.arange(300, dtype=float)[:, None]
    y = 3.0 ** np.arange(300)
    model = VkDecTreeRegressor("chain", random_state=0).fit(X, y)
    assert model.tree_.max_depth > 250
    host = InterpretDecTree(model=model, dataset=StandInData(X, y))
    local = host.run_local_tree(sample_index=0)
    assert len(local.table) == model.tree_.max_depth + 1
    options = strict_json(local.options)
    items = list(tree_items(options["series"][0]["data"][0]))
    assert sum("more splits" in i["name"] for i in items) == 1
    assert sum(i["name"].startswith("prediction") for i in items) == 1
    assert sum(i["lineStyle"]["color"] != "#b0b0b0" for i in items) == 101  # 100 path nodes and the marker
    assert options["figsize"]["height"] > 400 and options["auto_size"] is False
    strict_json(host.run_global_tree().options)

    # a missing value follows the branch the tree sends it down
    rng = np.random.default_rng(1)
    Xm = rng.normal(size=(400, 2))
    ym = Xm[:, 0] + rng.normal(scale=0.1, size=400)
    Xm[::7, 0] = np.nan
    missing = VkDecTreeRegressor("missing", max_depth=3, random_state=0).fit(Xm, ym)
    result = InterpretDecTree(model=missing, dataset=StandInData(Xm, ym)).run_local_tree(sample_index=0)
    assert result.table["Node"].tolist() == sorted(missing.decision_path(Xm[:1]).indices)
    assert result.value["Sample value"][0] is None
    strict_json(result.options)


# ---------------------------------------------------------------- drawing


def test_charts_draw_in_a_browser(linear_models, trees, tmp_path):
    """The options go to ECharts as they are (the tree series included) and draw without an error."""
    from test_plotvane_browser import chromium, echarts_script  # the gallery test's browser set-up

    import plotvane as mc

    browser = chromium()
    if browser is None:
        pytest.skip("chromium is not installed (Debian package 'chromium'); the browser test needs it")
    ds, tree = trees["classification"]
    host = tree.interpret(ds)
    ds_l, lin = linear_models["classification"]
    options = {"coef": InterpretLinModel(model=lin, dataset=ds_l).run_coef().options,
               "global": host.run_global_tree().options, "local": host.run_local_tree(sample_index=3).options}
    cells = "".join(f'<div id="{k}" style="width:600px;height:400px"></div>' for k in options)
    page = f"""<!doctype html><html><head><meta charset="utf-8"><script src="{echarts_script().as_uri()}"></script>
<script src="{Path(mc.render.utils.static_path('plotvane.js')).as_uri()}"></script></head><body>{cells}
<pre id="result"></pre><script>
var errors = [], drawn = {{}}, O = {json.dumps(options, allow_nan=False)};
window.addEventListener('error', function (e) {{ errors.push(e.message); }});
Object.keys(O).forEach(function (k) {{
  try {{ var o = O[k]; o.animation = false;
         drawn[k] = plotvane.draw(document.getElementById(k), o, null, null).getModel().getSeries().length; }}
  catch (e) {{ errors.push(k + ': ' + e); }}
}});
// the tree's data index 0 is the layout's own root above the drawn one
echarts.getInstanceByDom(document.getElementById('global')).dispatchAction({{type: 'showTip', seriesIndex: 0,
                                                                            dataIndex: 1}});
setTimeout(function () {{
  var tip = '';
  document.querySelectorAll('#global div').forEach(function (d) {{
    if (d.innerHTML.indexOf('node 0, depth 0') === 0) tip = d.innerHTML; }});
  document.getElementById('result').textContent = JSON.stringify({{errors: errors, drawn: drawn, tip: tip}});
}}, 500);
</script></body></html>"""
    path = tmp_path / "interpreters.html"
    path.write_text(page, encoding="utf-8")
    dom = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}",
                          "--virtual-time-budget=10000", "--dump-dom", path.as_uri()],
                         capture_output=True, text=True, timeout=180)
    assert dom.returncode == 0, dom.stderr[-2000:]
    start = dom.stdout.index('<pre id="result">') + len('<pre id="result">')
    report = json.loads(dom.stdout[start:dom.stdout.index("</pre>", start)].replace("&quot;", '"')
                        .replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&"))
    assert report["errors"] == [] and report["drawn"] == {"coef": 1, "global": 1, "local": 1}
    # the node's own tooltip text is shown, its markup read as HTML
    assert report["tip"].startswith("node 0, depth 0<br>split: PAY_1 &lt;= ") and "samples: " in report["tip"]


def test_a_tree_without_splits():
    X = np.arange(20, dtype=float).reshape(10, 2)
    y = np.full(10, 3.5)
    model = VkDecTreeRegressor("stump").fit(X, y)
    host = InterpretDecTree(model=model, dataset=StandInData(X, y))
    whole = host.run_global_tree()
    assert whole.value["Node"] == [0] and whole.value["Feature"] == [None] and whole.value["Value"] == [3.5]
    assert whole.options["title"]["text"] == "Decision tree: depth 0, 1 leaf"
    (root,) = strict_json(whole.options)["series"][0]["data"]
    assert root["name"] == "value 3.5" and "children" not in root
    local = host.run_local_tree(sample_index=2)
    assert local.table["Node"].tolist() == [0] and local.table["Value"].tolist() == [3.5]
    assert strict_json(local.options)["series"][0]["data"][0]["name"] == "prediction 3.5"


def test_a_linear_model_built_without_feature_names_is_interpreted_by_the_datasets_names(store):
    import pandas as pd
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"income": rng.normal(size=300), "age": rng.normal(size=300)})
    frame["y"] = 2 * frame.income - frame.age + rng.normal(size=300) * 0.1
    ds = WorkspaceDataset(name="unnamed-linear")
    ds.load_dataframe(frame)
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = VkElasticNet(alpha=0.01).fit(X, y)
    suite = WorkspaceVazuZovod(ds, model, name="unnamed-linear")
    effect = suite.interpret_effects(features="income")
    grid = np.asarray(effect.value["Value"], dtype=float)
    assert np.allclose(effect.value["Effect"], model.coef_[0] * grid)
    assert model.feature_names is None and model.feature_names_[0] == "X0"  # the model's own names stay
    local = suite.interpret_pointwise_fi(sample_index=0)
    assert "X0" not in json.dumps(local.options, default=str)
    assert "income" in json.dumps(local.options, default=str)
