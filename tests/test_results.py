"""ValidationResult: keyword construction, settable fields, copies, pickling, plot and repr."""

import copy
import pickle

import pandas as pd
import pytest

import plotvane as mc
from velkor.utils.results import ValidationResult

FIELDS = ("key", "data", "model", "inputs", "value", "table", "options", "name", "func")


def make_result(**extra):
    charts = {("alpha", "MSE"): mc.barplot(x=["a"], y=[1]).render(), "second": mc.lineplot([0, 1], [1, 0]).render()}
    return ValidationResult(key="model_tune_grid", data="ds", model=["m1", "m2"], inputs={"cv": 5},
                            value={"best": 0.5}, table=pd.DataFrame({"a": [1, 2]}), options=charts, **extra)


def test_fields_default_to_none_and_are_settable():
    empty = ValidationResult()
    assert all(getattr(empty, f) is None for f in FIELDS)
    r = make_result(name="fs", func=len)
    assert r.key == "model_tune_grid" and r.model == ["m1", "m2"] and r.func is len and r.name == "fs"
    r.options = {"new": 1}
    r.table = None
    assert r.options == {"new": 1} and r.table is None
    with pytest.raises(TypeError):
        ValidationResult("positional-key", unknown=1)


def test_deep_copy_and_pickle_keep_everything_apart():
    r = make_result()
    clone = copy.deepcopy(r)
    clone.options[("alpha", "MSE")]["figsize"] = {"width": 1, "height": 1}
    clone.table.loc[0, "a"] = 99
    assert r.options[("alpha", "MSE")]["figsize"] == {"width": 600, "height": 400}
    assert r.table.loc[0, "a"] == 1
    back = pickle.loads(pickle.dumps(r))
    assert back.options == r.options and back.inputs == r.inputs and back.table.equals(r.table)


def test_plot_draws_all_charts_or_the_named_one(monkeypatch):
    drawn = []
    monkeypatch.setattr("IPython.display.display", lambda area: drawn.append(area.options["series"][0]["type"]))
    r = make_result()
    r.plot()
    assert drawn == ["bar", "line"]
    drawn.clear()
    r.plot(("alpha", "MSE"))
    assert drawn == ["bar"]
    drawn.clear()
    # one chart, nested charts and no chart at all
    ValidationResult(options=mc.lineplot([0], [0]).render()).plot()
    ValidationResult(options={"density": {"f1": mc.kdeplot(x=[1.0, 2.0]).render()}}).plot()
    ValidationResult().plot()
    assert drawn == ["line", "line"]
    with pytest.raises(ValueError, match="No chart named 'missing'"):
        r.plot("missing")
    with pytest.raises(ValueError, match="one chart"):
        ValidationResult(options=mc.lineplot([0], [0]).render()).plot("x")


def test_repr_names_the_key_and_summarises_tables_and_charts():
    text = repr(make_result())
    assert text.startswith("ValidationResult(key='model_tune_grid', data='ds', model=['m1', 'm2']")
    assert "table=<DataFrame 2 rows x 1 columns>" in text
    assert "options=<2 charts: ('alpha', 'MSE'), 'second'>" in text
    assert "name=" not in text
    assert "name='fs'" in repr(ValidationResult(name="fs"))
