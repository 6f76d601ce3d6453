"""Validation of the `features` argument."""
import inspect

import numpy as np
import pytest

from velkor.exceptions import InvalidArgument
from velkor.utils.arg_checks import validate_features

NAMES = ["x1", "x2", "x3"]


@pytest.mark.parametrize(
    "features",
    [None, "x1", ("x1",), ("x1", "x2"), (("x1",),), (("x1",), ("x2",)), ("x1", ("x2",)), ("x1", "x1"), np.str_("x2")],
)
def test_accepted_forms(features):
    assert validate_features(features=features, feature_names=NAMES) is None


@pytest.mark.parametrize(
    "features, message",
    [
        ("ab", "Feature 'ab' is not in the provided feature_names list."),
        (("x1", "zz"), "Feature 'zz' is not in the provided feature_names list."),
        (("x1", "x2", "zz"), "Feature 'zz' is not in the provided feature_names list."),
        ((), "features tuple must contain 1 or 2 elements."),
        (("x1", "x2", "x3"), "features tuple must contain 1 or 2 elements."),
        ((("x1",), ("x2",), ("x3",)), "features tuple must contain 1 or 2 elements."),
        ((("x1", "x2"),), "Invalid element ('x1', 'x2') in features tuple. Elements must be strings or single-element string tuples."),
        (((5,),), "Invalid element (5,) in features tuple. Elements must be strings or single-element string tuples."),
        (("x1", 5), "Invalid type int in features tuple."),
        (("nope", 5), "Feature 'nope' is not in the provided feature_names list."),
        (["x1"], "features must be a string, tuple, or None."),
        (3, "features must be a string, tuple, or None."),
    ],
)
def test_refusals(features, message):
    with pytest.raises(InvalidArgument) as err:
        validate_features(features, NAMES)
    assert str(err.value) == message


def test_empty_list_allows_no_name():
    validate_features(None, [])
    with pytest.raises(InvalidArgument):
        validate_features("x1", [])


class ListSub(list):
    pass


@pytest.mark.parametrize("names, got", [(("x1",), "tuple"), (np.array(["x1"]), "numpy.ndarray"), (None, "NoneType"), (ListSub(["x1"]), "ListSub")])
def test_feature_names_must_be_a_list(names, got):
    with pytest.raises(TypeError) as err:
        validate_features(None, names)
    assert str(err.value) == f"Argument 'feature_names' has incorrect type (expected list, got {got})"


def test_signature_and_doc():
    assert list(inspect.signature(validate_features).parameters) == ["features", "feature_names"]
    assert validate_features.__doc__.startswith(
        "Validates the 'features' argument to ensure all specified features are present in 'feature_names'.")
