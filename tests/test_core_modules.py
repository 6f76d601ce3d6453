"""Exceptions, constants and shared helpers."""
import datetime
import inspect
import json
import pickle

import numpy as np
import pytest

from velkor import exceptions
from velkor.utils import constants, helper


@pytest.mark.parametrize("name", ["EmptyDataset", "EmptyModel", "ComparisonNotEnable", "ModelNotSupported",
                                  "InvalidArgument", "CorruptedBuiltInDataset"])
def test_exceptions_carry_their_message_and_pickle(name):
    cls = getattr(exceptions, name)
    err = cls("Invalid data shape.")
    assert isinstance(err, Exception) and str(err) == "Invalid data shape."
    again = pickle.loads(pickle.dumps(err))
    assert type(again) is cls and again.args == ("Invalid data shape.",)


def test_constants():
    assert (constants.NUMERICAL, constants.CATEGORICAL) == ("numerical", "categorical")
    names = [constants.NUMERICAL, constants.CATEGORICAL, constants.MIXED, constants.DATE,
             constants.REGRESSION, constants.CLASSIFICATION]
    assert len(set(names)) == 6
    assert (constants.REGRESSION, constants.CLASSIFICATION) == ("Regression", "Classification")
    assert constants.REGRESSION_METRICS[0] == constants.REGRESSION_METRIC_DEFAULT == "MSE"
    assert constants.CLASSIFICATION_METRICS[0] == constants.CLASSIFICATION_METRIC_DEFAULT == "AUC"
    assert set(constants.REGRESSION_METRICS) == {"MSE", "MAE", "R2"}
    assert set(constants.CLASSIFICATION_METRICS) == {"ACC", "AUC", "F1", "LogLoss", "Brier"}
    tags = {constants.VELKOR_TEST_TAG, constants.VELKOR_MODEL_TAG, constants.VELKOR_DATASET_TAG}
    assert len(tags) == 3


def test_hash_list_dict_keeps_lists_and_dicts_usable():
    value = {"a": [1, 2], "b": {"c": [3]}}
    hashed = helper.hash_list_dict(value)
    assert isinstance(hashed, dict) and hashed == value
    assert isinstance(hashed["a"], list) and hashed["a"] == [1, 2]
    assert hash(hashed) == hash(helper.hash_list_dict({"b": {"c": [3]}, "a": [1, 2]}))
    assert hash(helper.hash_list_dict(["x", ("y", ["z"])])) == hash(helper.hash_list_dict(["x", ("y", ["z"])]))
    assert json.loads(json.dumps(hashed)) == value
    assert pickle.loads(pickle.dumps(hashed)) == value
    for plain in (None, 3, "a", ("a", "b")):
        assert helper.hash_list_dict(plain) == plain


def test_add_docs_sets_doc_and_keeps_signature():
    def f(a, b=2):
        return a + b

    g = helper.add_docs("Borrowed doc.")(f)
    assert g(1) == 3 and g.__doc__ == "Borrowed doc."
    assert str(inspect.signature(g)) == "(a, b=2)"


def test_safe_execute():
    def ratio(a, b, sample_weight=None):
        """Ratio."""
        return a / b

    safe = helper.safe_execute(np.nan)(ratio)
    assert safe(1, 2) == 0.5 and safe(1, b=4) == 0.25
    assert np.isnan(safe(1, 0))
    assert safe.__name__ == "ratio" and safe.__doc__ == "Ratio."
    assert str(inspect.signature(safe)) == "(a, b, sample_weight=None)"


def test_numpy_encoder():
    obj = {"i": np.int64(3), "f": np.float32(0.5), "b": np.bool_(True), "a": np.arange(3),
           "d": datetime.date(2024, 1, 2), "nan": float("nan")}
    text = json.dumps(obj, cls=helper.NumpyEncoder)
    back = json.loads(text)
    assert back["i"] == 3 and back["f"] == 0.5 and back["b"] is True and back["a"] == [0, 1, 2]
    assert back["d"] == "2024-01-02" and np.isnan(back["nan"])
    with pytest.raises(TypeError):
        json.dumps({"x": object()}, cls=helper.NumpyEncoder)


def test_convert_timestamp_to_datetime():
    ms = 1_700_000_000_123
    expected = datetime.datetime.fromtimestamp(ms / 1000).strftime("%Y-%m-%d %H:%M:%S")
    assert helper.convert_timestamp_to_datetime(ms) == expected
