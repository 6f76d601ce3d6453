"""Classes and functions made with the binding kit behave like Python ones."""
import copy
import inspect
import pickle
import weakref

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV

from velkor._kit_probe import MeanRegressor, ShiftedMeanRegressor


@pytest.fixture
def fitted():
    return MeanRegressor(offset=1.0, name="m").fit(np.zeros((4, 1)), np.array([1.0, 2.0, 3.0, np.nan]))


def test_signature_defaults_and_introspection():
    sig = inspect.signature(MeanRegressor.__init__)
    assert list(sig.parameters) == ["self", "offset", "name", "tags"]
    assert sig.parameters["offset"].default == 0.0
    assert sig.parameters["offset"].annotation is float
    assert sig.parameters["name"].default is None
    assert MeanRegressor.__init__.__defaults__ == (0.0, None, {})
    assert str(inspect.signature(MeanRegressor().predict)) == "(X)"
    assert MeanRegressor.predict.__doc__ == "Return the fitted mean for every row of X."
    assert MeanRegressor.predict.__qualname__ == "MeanRegressor.predict"
    assert MeanRegressor.__module__ == "velkor._kit_probe"


def test_behaviour_and_private_state(fitted):
    assert fitted.mean_ == pytest.approx(3.0)  # NaN ignored, offset added
    np.testing.assert_array_equal(fitted.predict(np.zeros((2, 1))), [3.0, 3.0])
    assert fitted._MeanRegressor__fit_count == 1
    fitted.fit(np.zeros((1, 1)), [5])  # a list of ints converts
    assert fitted.fit_count == 2 and fitted.mean_ == 6.0
    assert "_MeanRegressor__fit_count" in vars(fitted)


def test_python_subclass_and_super():
    class Sub(ShiftedMeanRegressor):
        def describe(self):
            return "Sub/" + super().describe()

    s = Sub(offset=2)
    assert s.describe() == "Sub/Shifted MeanRegressor(offset=2.0)"
    assert isinstance(s, MeanRegressor)
    assert Sub.from_offset(3).offset == 3.0 and type(Sub.from_offset(3)) is Sub
    assert MeanRegressor.twice(4) == 8


def test_methods_bind_like_python_functions(fitted):
    f = MeanRegressor.predict
    assert type(f).__name__ == "Function" and type(f).__module__ == "velkor._kit"
    assert f.__get__(None, MeanRegressor) is f
    bound = fitted.predict
    assert bound.__self__ is fitted and bound.__func__ is f
    np.testing.assert_array_equal(f(fitted, np.zeros((1, 1))), bound(np.zeros((1, 1))))
    assert weakref.ref(f)() is f and "__signature__" in vars(f) and repr(f) == "<function MeanRegressor.predict>"
    # An attribute of the instance comes before the class's method.
    fitted.predict = lambda X: "own"
    assert fitted.predict(0) == "own"
    with pytest.raises(TypeError, match="no implementation"):
        type(f).__new__(type(f))()
    with pytest.raises(TypeError, match="needs a Function instance"):
        type(f).__init__(object(), len, "f", "f", "m", inspect.signature(lambda: 0), None)


def test_pickle_deepcopy_roundtrip(fitted):
    for other in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted)):
        assert type(other) is MeanRegressor
        assert vars(other) == vars(fitted)
    assert pickle.loads(pickle.dumps(MeanRegressor.predict)) is MeanRegressor.predict


def test_sklearn_clone_and_search(fitted):
    c = clone(fitted)
    assert c.get_params() == {"offset": 1.0, "name": "m", "tags": {}}
    assert not hasattr(c, "mean_")
    assert repr(c) == "MeanRegressor(name='m', offset=1.0)"
    search = GridSearchCV(MeanRegressor(), {"offset": [0.0, 0.5]}, cv=2).fit(np.zeros((10, 1)), np.arange(10.0))
    assert search.best_params_ == {"offset": 0.0}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: MeanRegressor(name=None), None),
        (lambda: MeanRegressor(name=np.str_("a")), "Argument 'name' has incorrect type (expected str, got numpy.str_)"),
        (lambda: MeanRegressor(name=3), "Argument 'name' has incorrect type (expected str, got int)"),
        (lambda: MeanRegressor.twice(None), "Argument 'n' has incorrect type (expected int, got NoneType)"),
        (lambda: MeanRegressor.twice(True), "Argument 'n' has incorrect type (expected int, got bool)"),
        (lambda: MeanRegressor.twice(np.int64(2)), "Argument 'n' has incorrect type (expected int, got numpy.int64)"),
        (lambda: MeanRegressor.twice(2.0), "Argument 'n' has incorrect type (expected int, got float)"),
        (lambda: MeanRegressor.twice(2), None),
        # declared float: numbers convert, anything else fails the conversion
        (lambda: MeanRegressor(offset=2), None),
        (lambda: MeanRegressor(offset=np.float32(0.5)), None),
        (lambda: MeanRegressor(offset="1"), "must be real number, not str"),
        (lambda: MeanRegressor(offset=None), "must be real number, not NoneType"),
    ],
)
def test_type_check_texts(call, message):
    if message is None:
        call()
    else:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message


def test_float_conversion_keeps_value():
    assert type(MeanRegressor(offset=2).offset) is float
    assert MeanRegressor(offset=np.float32(0.5)).offset == 0.5


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: MeanRegressor(1.0, None, {}, 4), "MeanRegressor.__init__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: MeanRegressor(bogus=1), "MeanRegressor.__init__() got an unexpected keyword argument 'bogus'"),
        (lambda: MeanRegressor(1.0, offset=2.0), "MeanRegressor.__init__() got multiple values for argument 'offset'"),
        (lambda: MeanRegressor().fit(), "MeanRegressor.fit() missing 2 required positional arguments: 'X' and 'y'"),
        (lambda: MeanRegressor.twice(), "MeanRegressor.twice() missing 1 required positional argument: 'n'"),
    ],
)
def test_binding_errors_match_python(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


from velkor._kit_probe import typed  # noqa: E402


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"name": "a", "count": True}, "Argument 'count' has incorrect type (expected int, got bool)"),
        ({"name": "a", "span": [0, 1]}, "Argument 'span' has incorrect type (expected tuple, got list)"),
        # float conversion comes before every type test, whatever the position
        ({"name": 3, "rate": "x"}, "must be real number, not str"),
        ({"name": 3, "count": "x"}, "Argument 'name' has incorrect type (expected str, got int)"),
    ],
)
def test_declared_type_errors(kwargs, message):
    with pytest.raises(TypeError) as err:
        typed(**kwargs)
    assert str(err.value) == message


def test_declared_types_pass_and_convert():
    out = typed("a", None, 1, None, ["not", "tested"])
    assert out == {"name": "a", "count": None, "rate": 1.0, "span": None, "anything": ["not", "tested"]}
    assert type(out["rate"]) is float
    assert typed.__annotations__["name"] == "str" and typed.__defaults__ == (None, 0.5, (0, 1), 1)
