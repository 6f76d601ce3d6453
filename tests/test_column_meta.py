"""Column records, the dataset's metadata record, its roles and its JSON form."""
import copy
import json
import pickle
from pathlib import Path

import numpy as np
import pytest

from velkor.data.column_meta import DataColumnMeta, Feature
from velkor.utils.constants import CATEGORICAL, CLASSIFICATION, DATE, MIXED, NUMERICAL, REGRESSION
from velkor.utils.helper import NumpyEncoder

FEATURE_KEYS = ["id", "name", "type", "active", "target", "sample_weight", "prediction", "prediction_proba"]
META_KEYS = [
    "name", "description", "tags", "version", "features", "feature_names", "feature_types", "train_idx",
    "test_idx", "inactive_sample_idx", "inactive_sample_idx_train", "inactive_sample_idx_test", "task_type",
]
FLAG_QUERIES = ["is_active", "is_target", "is_sample_weight", "is_prediction", "is_prediction_proba"]


def arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def flags(feature):
    return tuple(getattr(feature, q)() for q in FLAG_QUERIES)


def role_names(meta):
    return (meta.target_feature_name, meta.sample_weight_name, meta.prediction_name, meta.prediction_proba_name)


def conflict(held, wanted):
    return (f"This feature is already assigned to be {held}.Please reset {held} to be None or another feature "
            f"before setting it as {wanted} feature.")


class StrSub(str):
    pass


@pytest.fixture
def meta():
    """a (numerical), b (categorical), y (numerical, the target)."""
    return DataColumnMeta(feature_names=["a", "b", "y"], feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL])


@pytest.fixture
def roles():
    """Every role held: y target, w sample weight, p prediction, q predicted probability; a and b inputs."""
    m = DataColumnMeta(
        name="loans", feature_names=["a", "b", "w", "p", "q", "y"],
        feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL, NUMERICAL, NUMERICAL, NUMERICAL],
    )
    m.set_sample_weight("w")
    m.set_prediction("p")
    m.set_prediction_proba("q")
    return m


def write_json(meta, path):
    Path(path).write_text(json.dumps(meta.to_dict(), cls=NumpyEncoder))
    return path


# --------------------------------------------------------------------------- Feature


def test_feature_defaults_and_dictionary():
    f = Feature(0, "age", NUMERICAL)
    assert flags(f) == (True, False, False, False, False)
    assert (f.is_feature(), f.is_numerical(), f.is_categorical(), f.is_mixed()) == (True, True, False, False)
    d = f.to_dict()
    assert list(d) == FEATURE_KEYS
    assert d == {"id": 0, "name": "age", "type": NUMERICAL, "active": True, "target": False,
                 "sample_weight": False, "prediction": False, "prediction_proba": False}
    assert f.to_dict(False) == f.to_dict(light=False) == d and f.to_dict() is not d
    rebuilt = Feature(**Feature(3, "b", CATEGORICAL, False, True, 0, 1, False).to_dict())
    assert rebuilt.to_dict() == {"id": 3, "name": "b", "type": CATEGORICAL, "active": False, "target": True,
                                 "sample_weight": 0, "prediction": 1, "prediction_proba": False}


def test_feature_roles_and_activity():
    f = Feature(1, "y", NUMERICAL, active=False)
    f.set_as_target()
    assert f.is_active() is True and f.is_target() is True and f.is_feature() is False
    f.remove_as_target()
    assert f.is_active() is True and f.is_feature() is True

    f.set_as_target()
    f.deactivate()
    assert f.is_target() is True and f.is_active() is False
    f.activate()
    assert f.is_target() and f.is_active()

    f.set_as_sample_weight()  # the column refuses nothing; exclusivity is the record's business
    f.set_as_prediction()
    f.set_as_prediction_proba()
    f.deactivate()
    f.remove_all_tags()
    assert flags(f) == (False, False, False, False, False) and f.is_feature() is False


def test_feature_flags_are_stored_as_given():
    f = Feature(0, "x", NUMERICAL, active=1, target=0)
    assert f.is_active() == 1 and type(f.is_active()) is int
    assert f.to_dict()["active"] == 1 and f.to_dict()["target"] == 0
    assert f.is_feature() is True
    assert Feature(0, "x", NUMERICAL, active=[]).is_feature() is False


def test_feature_type_changes():
    f = Feature(0, "x", NUMERICAL)
    f.set_type(MIXED)
    assert f.is_mixed() and not f.is_numerical()
    for bad in [DATE, "", "Numerical"]:
        with pytest.raises(ValueError, match=r"^Invalid feature type, must be numerical or categorical$"):
            f.set_type(bad)
        assert f.type == MIXED

    d = Feature(0, "when", DATE)
    assert (d.is_numerical(), d.is_categorical(), d.is_mixed(), d.is_feature()) == (False, False, False, True)
    with pytest.raises(ValueError):
        d.set_type(DATE)


@pytest.mark.parametrize("attr", ["id", "name", "type"])
def test_feature_identity_is_read_only(attr):
    f = Feature(0, "x", NUMERICAL)
    with pytest.raises(AttributeError):
        setattr(f, attr, 1)
    assert f.to_dict() == Feature(0, "x", NUMERICAL).to_dict()


# ------------------------------------------------------------------- exact type errors

_FRESH = dict(feature_names=["a", "b", "y"], feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL])


def _fresh():
    return DataColumnMeta(**copy.deepcopy(_FRESH))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Feature(True, "a", NUMERICAL), arg_error("id", "int", "bool")),
        (lambda: Feature(np.int64(0), "a", NUMERICAL), arg_error("id", "int", "numpy.int64")),
        (lambda: Feature(0.0, "a", NUMERICAL), arg_error("id", "int", "float")),
        (lambda: Feature(0, None, NUMERICAL), arg_error("name", "str", "NoneType")),
        (lambda: Feature(0, StrSub("a"), NUMERICAL), arg_error("name", "str", "StrSub")),
        (lambda: Feature(0, "a", np.str_(NUMERICAL)), arg_error("type", "str", "numpy.str_")),
        (lambda: Feature(None, None, None), arg_error("id", "int", "NoneType")),  # id is tested first
        (lambda: Feature(0, "a", NUMERICAL).set_type(None), arg_error("type_value", "str", "NoneType")),
        (lambda: DataColumnMeta(), arg_error("feature_names", "list", "NoneType")),
        (lambda: DataColumnMeta(name=StrSub("d"), **_FRESH), arg_error("name", "str", "StrSub")),
        (lambda: DataColumnMeta(description=1, **_FRESH), arg_error("description", "str", "int")),
        (lambda: DataColumnMeta(features=[]), arg_error("features", "dict", "list")),
        (lambda: DataColumnMeta(feature_names=("a",), feature_types=[NUMERICAL]),
         arg_error("feature_names", "list", "tuple")),
        (lambda: DataColumnMeta(feature_names=["a"]), arg_error("feature_types", "list", "NoneType")),
        (lambda: DataColumnMeta(tags=[], **_FRESH), arg_error("tags", "dict", "list")),
        (lambda: DataColumnMeta(task_type=1, **_FRESH), arg_error("task_type", "str", "int")),
        (lambda: DataColumnMeta(version=True, **_FRESH), arg_error("version", "int", "bool")),
        (lambda: DataColumnMeta(name=1, version=True), arg_error("name", "str", "int")),  # argument order
        (lambda: DataColumnMeta(feature_names=["a", 3], feature_types=[NUMERICAL, NUMERICAL]),
         arg_error("feature", "str", "int")),
        (lambda: _fresh().get_feature(None), arg_error("name", "str", "NoneType")),
        (lambda: _fresh()._validate_feature_name_(1), arg_error("feature_name", "str", "int")),
        (lambda: DataColumnMeta(features={}).target_feature_index, arg_error("name", "str", "NoneType")),
        (lambda: DataColumnMeta(features={}).target_feature_type, arg_error("name", "str", "NoneType")),
        (lambda: _fresh().set_name(None), arg_error("name", "str", "NoneType")),
        (lambda: _fresh().set_version(True), arg_error("version", "int", "bool")),
        (lambda: _fresh().set_description(1), arg_error("description", "str", "int")),
        (lambda: _fresh().set_tags(None), arg_error("tags", "dict", "NoneType")),
        (lambda: _fresh().set_task_type(None), arg_error("task", "str", "NoneType")),
        (lambda: _fresh().set_active_features(("a",)), arg_error("features", "list", "tuple")),
        (lambda: _fresh().set_target_feature(3), arg_error("feature", "str", "int")),
        (lambda: _fresh().set_sample_weight(np.str_("a")), arg_error("feature", "str", "numpy.str_")),
        (lambda: _fresh().set_prediction(b"a"), arg_error("feature", "str", "bytes")),
        (lambda: _fresh().set_prediction_proba(1.0), arg_error("feature", "str", "float")),
        (lambda: _fresh().set_feature_type(1, None), arg_error("feature", "str", "int")),
        (lambda: _fresh().set_feature_type("a", None), arg_error("feature_type", "str", "NoneType")),
    ],
)
def test_type_error_texts(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_refused_role_argument_changes_nothing(meta):
    before = meta.to_dict()
    with pytest.raises(TypeError):
        meta.set_target_feature(3)
    assert meta.to_dict() == before


# -------------------------------------------------------------------- construction


def test_names_and_types_road(meta):
    assert meta.all_feature_names == ["a", "b", "y"]
    assert meta.all_feature_types == [NUMERICAL, CATEGORICAL, NUMERICAL]
    assert meta.target_feature_name == "y" and meta.target_feature_index == 2
    assert meta.target_feature_type == NUMERICAL
    assert meta.task_type == REGRESSION and meta.is_regression() and not meta.is_classification()
    assert meta.feature_names == ["a", "b"] and meta.feature_types == [NUMERICAL, CATEGORICAL]
    assert meta.feature_indices == [0, 1]
    assert meta.feature_names_numerical == ["a"] and meta.feature_names_categorical == ["b"]
    assert meta.feature_names_mixed == []
    assert meta.sample_weight_index is None and meta.sample_weight_name is None
    assert meta.prediction_name is None and meta.prediction_proba_name is None
    assert (meta.name, meta.description, meta.tags, meta.version) == (None, None, None, 1)
    assert meta.raw_train_idx is None and meta.inactive_sample_idx_test is None
    assert [f.id for f in meta.features.values()] == [0, 1, 2]


@pytest.mark.parametrize(
    "last_type, task_type, expected",
    [
        (CATEGORICAL, None, CLASSIFICATION),
        (NUMERICAL, CLASSIFICATION, REGRESSION),  # the target's type wins on this road
        (MIXED, None, None),
        (MIXED, "custom", "custom"),
        (DATE, REGRESSION, REGRESSION),
    ],
)
def test_task_type_follows_the_last_column(last_type, task_type, expected):
    m = DataColumnMeta(feature_names=["a", "y"], feature_types=[NUMERICAL, last_type], task_type=task_type)
    assert m.task_type == expected
    assert m.target_feature_name == "y"


def test_names_and_types_length_mismatch():
    with pytest.raises(ValueError, match=r"^Invalid feature name$"):
        DataColumnMeta(feature_names=["a", "b", "y"], feature_types=[NUMERICAL, NUMERICAL])
    m = DataColumnMeta(feature_names=["a", "y"], feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL])
    assert m.all_feature_types == [NUMERICAL, CATEGORICAL] and m.task_type == CLASSIFICATION
    with pytest.raises(IndexError):
        DataColumnMeta(feature_names=[], feature_types=[])


def test_last_name_none_leaves_no_target():
    m = DataColumnMeta(feature_names=["a", None], feature_types=[NUMERICAL, NUMERICAL], task_type="t")
    assert not m.has_target() and m.task_type == "t"
    assert m.all_feature_names == ["a", None]
    assert m.features[None].name == "None"  # the key is the name itself, the record holds its text


def test_duplicate_column_names_are_refused():
    with pytest.raises(ValueError, match=r"^Duplicate feature names are not allowed: 'a', 'b'$"):
        DataColumnMeta(feature_names=["a", "b", "a", "b", "a", "y"], feature_types=[NUMERICAL] * 6)
    with pytest.raises(ValueError, match="Duplicate"):
        DataColumnMeta(feature_names=["y", "y"], feature_types=[NUMERICAL, CATEGORICAL])
    # rebuilding an existing record with a repeated name leaves it as it was
    m = _fresh()
    before = m.to_dict()
    with pytest.raises(ValueError, match="Duplicate"):
        m._init_from_scratch(["x", "x"], [NUMERICAL, NUMERICAL])
    assert m.to_dict() == before


def test_dictionary_road_takes_stored_state():
    cols = {
        "a": Feature(0, "a", NUMERICAL).to_dict(),
        "off": Feature(1, "off", NUMERICAL, active=False).to_dict(),
        "d": Feature(2, "d", DATE).to_dict(),
        "y1": Feature(3, "y1", NUMERICAL, target=True).to_dict(),
        "y2": Feature(4, "y2", NUMERICAL, target=True).to_dict(),
    }
    m = DataColumnMeta(features=cols, feature_names=["zz"], feature_types=[NUMERICAL], task_type=CLASSIFICATION)
    assert m.all_feature_names == ["a", "off", "d", "y1", "y2"]
    assert m.target_feature_name == "y2" and m.target_feature_index == 4
    assert m.get_feature("y1").is_target()  # nothing is cleared on this road
    assert m.task_type == CLASSIFICATION  # not derived from the numerical target
    assert m.feature_names == ["a", "d"] and m.feature_types == [NUMERICAL, DATE]
    assert m.feature_names_numerical == ["a"] and m.feature_names_categorical == []
    assert cols["a"]["name"] == "a" and len(cols["a"]) == 8  # the stored dictionaries are not consumed


def test_dictionary_road_empty_and_broken():
    m = DataColumnMeta(features={}, feature_names=["a", "y"], feature_types=[NUMERICAL, NUMERICAL], task_type="t")
    assert m.features == {} and role_names(m) == (None, None, None, None) and m.task_type == "t"
    assert not m.has_features()

    col = Feature(0, "a", NUMERICAL).to_dict()
    with pytest.raises(KeyError, match="prediction_proba"):
        DataColumnMeta(features={"a": {k: v for k, v in col.items() if k != "prediction_proba"}})
    with pytest.raises(TypeError):
        DataColumnMeta(features={"a": dict(col, colour="red")})
    with pytest.raises(TypeError, match=arg_error("id", "int", "str").replace("(", r"\(").replace(")", r"\)")):
        DataColumnMeta(features={"a": dict(col, id="0")})


def test_live_objects_and_fresh_lists(meta):
    tags = {"owner": "me"}
    meta.set_tags(tags)
    tags["extra"] = "1"
    assert meta.tags["extra"] == "1"
    meta.get_feature("a").deactivate()
    assert meta.feature_names == ["b"]
    meta.features["a"].activate()
    assert meta.feature_names == ["a", "b"]
    names = meta.feature_names
    names.append("zz")
    assert meta.feature_names == ["a", "b"] and meta.all_feature_names is not meta.all_feature_names


def test_column_lists_ask_records_of_a_subclass(meta):
    # Records of the class itself answer from their fields; a subclass's own
    # answers are taken as they are.
    class Shown(Feature):
        @property
        def type(self):
            return "shown " + super().type

        def is_feature(self):
            return False

    meta.features["a"] = Shown(0, "a", NUMERICAL)
    assert meta.all_feature_types == ["shown " + NUMERICAL, CATEGORICAL, NUMERICAL]
    assert meta.feature_names == ["b"] and meta.feature_types == [CATEGORICAL]
    meta.features["b"].set_as_prediction()
    assert meta.feature_names == [] and meta.all_feature_names == ["a", "b", "y"]


def test_lookup_of_unknown_column(meta):
    for call in (meta.get_feature, meta._validate_feature_name_):
        with pytest.raises(ValueError, match=r"^Invalid feature name$"):
            call("zz")
    assert meta._validate_feature_name_("a") is None
    assert meta.get_feature("a") is meta.features["a"]


def test_record_copies_and_pickles(roles):
    for clone in (copy.deepcopy(roles), pickle.loads(pickle.dumps(roles))):
        assert clone.to_dict() == roles.to_dict()
        clone.set_target_feature("a")
        assert roles.target_feature_name == "y" and roles.get_feature("a").is_feature()


# -------------------------------------------------------------------------- roles


def test_target_moves_and_sets_the_task(meta):
    meta.set_target_feature("b")
    assert meta.target_feature_name == "b" and meta.task_type == CLASSIFICATION
    assert not meta.get_feature("y").is_target() and meta.get_feature("y").is_active()
    assert meta.feature_names == ["a", "y"] and meta.has_target()

    meta.set_feature_type("a", MIXED)
    meta.set_target_feature("a")
    assert meta.task_type == CLASSIFICATION  # a mixed target leaves the task type
    meta.set_target_feature(None)
    assert not meta.has_target() and meta.target_feature_name is None and meta.task_type == CLASSIFICATION
    assert meta.feature_names == ["a", "b", "y"]


def test_role_goes_to_an_inactive_column_and_makes_it_active(meta):
    meta.set_active_features(["a", "y"])
    meta.set_sample_weight("b")
    assert meta.get_feature("b").is_active() and meta.sample_weight_index == 1 and meta.sample_weight_name == "b"
    meta.set_sample_weight("b")  # again on its own holder: kept
    assert meta.sample_weight_name == "b" and meta.get_feature("b").is_sample_weight()


def test_one_role_moves_the_others_stay(roles):
    roles.set_prediction_proba("a")
    assert role_names(roles) == ("y", "w", "p", "a")
    assert not roles.get_feature("q").is_prediction_proba() and roles.get_feature("q").is_feature()
    assert roles.has_prediction() and roles.has_prediction_proba() and roles.has_sample_weight()
    roles.set_prediction(None)
    roles.set_sample_weight(None)
    assert not roles.has_prediction() and not roles.has_sample_weight() and roles.sample_weight_index is None
    assert roles.feature_names == ["b", "w", "p", "q"]


@pytest.mark.parametrize(
    "setter, column, held, wanted",
    [
        ("set_target_feature", "p", "prediction", "target"),
        ("set_target_feature", "q", "prediction_proba", "target"),
        ("set_target_feature", "w", "sample_weight", "target"),
        ("set_sample_weight", "p", "prediction", "sample_weight"),
        ("set_sample_weight", "q", "prediction_proba", "sample_weight"),
        ("set_sample_weight", "y", "target", "sample_weight"),
        ("set_prediction", "w", "sample_weight", "prediction"),
        ("set_prediction", "q", "prediction_proba", "prediction"),
        ("set_prediction", "y", "target", "prediction"),
        ("set_prediction_proba", "p", "prediction", "prediction_proba"),
        ("set_prediction_proba", "w", "sample_weight", "prediction_proba"),
        ("set_prediction_proba", "y", "target", "prediction_proba"),
    ],
)
def test_role_conflicts_keep_the_record(roles, setter, column, held, wanted):
    before = roles.to_dict()
    with pytest.raises(ValueError) as err:
        getattr(roles, setter)(column)
    assert str(err.value) == conflict(held, wanted)
    # the refused call leaves every role where it was
    assert roles.to_dict() == before
    assert role_names(roles) == ("y", "w", "p", "q")


@pytest.mark.parametrize("setter", ["set_target_feature", "set_sample_weight", "set_prediction",
                                    "set_prediction_proba"])
def test_unknown_column_keeps_the_role(roles, setter):
    before = roles.to_dict()
    with pytest.raises(ValueError, match=r"^Invalid feature name$"):
        getattr(roles, setter)("zz")
    assert roles.to_dict() == before and roles.task_type == REGRESSION


def test_first_conflict_decides_on_a_column_with_several_roles():
    cols = {"a": Feature(0, "a", NUMERICAL).to_dict(),
            "m": Feature(1, "m", NUMERICAL, sample_weight=True, prediction_proba=True).to_dict()}
    m = DataColumnMeta(features=cols)
    with pytest.raises(ValueError) as err:
        m.set_target_feature("m")
    assert str(err.value) == conflict("prediction_proba", "target")


# ------------------------------------------------------------------ active flags, types, plain setters


def test_set_active_features(roles):
    roles.set_active_features(["a", "y", "zz"])
    assert [roles.get_feature(n).is_active() for n in roles.all_feature_names] == [
        True, False, False, False, False, True]
    assert roles.target_feature_name == "y" and roles.feature_names == ["a"]
    roles.set_active_features([])
    assert not roles.has_features() and not roles.get_feature("y").is_active()


def test_set_inactive_features(roles):
    roles.set_inactive_features(("a", "p", "zz"))
    assert [roles.get_feature(n).is_active() for n in roles.all_feature_names] == [
        False, True, True, False, True, True]
    assert roles.feature_names == ["b"]
    before = roles.to_dict()
    for listed, word in [(["b", "y"], "target"), (["b", "w"], "sample_weight")]:
        with pytest.raises(RuntimeError, match=rf"^Cannot set {word} feature as inactive features$"):
            roles.set_inactive_features(listed)
        assert roles.to_dict() == before


def test_set_feature_type(meta):
    meta.set_feature_type("y", CATEGORICAL)
    assert meta.target_feature_type == CATEGORICAL and meta.task_type == REGRESSION
    assert meta.get_feature("y").is_target()
    with pytest.raises(ValueError, match=r"^Invalid feature type, must be numerical or categorical$"):
        meta.set_feature_type("a", DATE)
    assert meta.get_feature("a").type == NUMERICAL
    with pytest.raises(ValueError, match=r"^Invalid feature name$"):
        meta.set_feature_type("zz", NUMERICAL)


def test_plain_setters_store_the_objects(meta):
    idx = np.arange(5)
    meta.set_train_idx(idx)
    meta.set_test_idx((1, 2))
    meta.set_inactive_sample_idx([4])
    meta.set_inactive_sample_idx_train(None)
    meta.set_inactive_sample_idx_test("anything")
    meta.set_name("n")
    meta.set_description("d")
    meta.set_version(0)
    assert meta.raw_train_idx is idx and meta.raw_test_idx == (1, 2) and meta.inactive_sample_idx == [4]
    assert meta.inactive_sample_idx_train is None and meta.inactive_sample_idx_test == "anything"
    assert (meta.name, meta.description, meta.version) == ("n", "d", 0)
    meta.set_task_type("abc")
    assert meta.task_type == "abc" and not meta.is_regression() and not meta.is_classification()
    assert DataColumnMeta(version=None, **_FRESH).version is None


# ---------------------------------------------------------------- dictionary and JSON


def test_to_dict_layout_and_sharing(meta):
    tags = {"k": "v"}
    idx = np.array([0, 2])
    meta.set_tags(tags)
    meta.set_train_idx(idx)
    d = meta.to_dict()
    assert list(d) == META_KEYS
    assert d["feature_names"] == ["a", "b", "y"] and meta.feature_names == ["a", "b"]
    assert list(d["features"]) == ["a", "b", "y"] and all(list(c) == FEATURE_KEYS for c in d["features"].values())
    assert d["features"]["y"]["target"] is True
    assert d["tags"] is tags and d["train_idx"] is idx
    d["tags"]["new"] = "x"
    d["features"]["a"]["active"] = False
    d["feature_names"].append("zz")
    assert meta.tags["new"] == "x" and meta.get_feature("a").is_active() and meta.all_feature_names == ["a", "b", "y"]
    assert meta.features_to_dict()["a"]["active"] is True


def test_json_round_trip(roles, tmp_path):
    roles.set_description("loan book")
    roles.set_version(3)
    roles.set_tags({"preprocessing": {"global_settings": {"active": ["a"]}, "features": []}, "pair": (1, 2)})
    roles.set_train_idx(np.array([0, 2, 3], dtype=np.int64))
    roles.set_test_idx((1, 4))
    roles.set_inactive_sample_idx([5])
    roles.set_task_type(CLASSIFICATION)  # disagrees with the numerical target: kept as written
    roles.set_inactive_features(["b"])

    back = DataColumnMeta.from_json(write_json(roles, tmp_path / "meta.json"))
    assert (back.name, back.description, back.version, back.task_type) == ("loans", "loan book", 3, CLASSIFICATION)
    assert back.all_feature_names == roles.all_feature_names and back.all_feature_types == roles.all_feature_types
    assert role_names(back) == role_names(roles) == ("y", "w", "p", "q")
    assert back.feature_names == roles.feature_names == ["a"]
    assert back.features_to_dict() == roles.features_to_dict()
    assert back.raw_train_idx == [0, 2, 3] and back.raw_test_idx == [1, 4] and back.inactive_sample_idx == [5]
    assert back.inactive_sample_idx_train is None
    assert back.tags == {"preprocessing": {"global_settings": {"active": ["a"]}, "features": []}, "pair": [1, 2]}
    # the read-back record works like a new one: roles move under the same rules
    back.set_target_feature("a")
    assert back.task_type == REGRESSION and back.get_feature("y").is_feature()


def test_json_keys_become_text_and_empty_table(tmp_path):
    m = DataColumnMeta(features={7: Feature(0, "7", NUMERICAL).to_dict()}, version=2)
    back = DataColumnMeta.from_json(str(write_json(m, tmp_path / "int.json")))
    assert back.all_feature_names == ["7"] and back.version == 2

    empty = DataColumnMeta(features={})
    d = empty.to_dict()
    assert d["features"] == {} and d["feature_names"] == [] and d["feature_types"] == []
    back = DataColumnMeta.from_json(write_json(empty, tmp_path / "empty.json"))
    assert back.features == {} and role_names(back) == (None, None, None, None)


def test_json_without_features_takes_the_names_road(tmp_path):
    path = tmp_path / "names.json"
    path.write_text(json.dumps({"feature_names": ["a", "c"], "feature_types": [NUMERICAL, CATEGORICAL],
                                "features": None, "task_type": REGRESSION}))
    back = DataColumnMeta.from_json(path)
    assert back.target_feature_name == "c" and back.task_type == CLASSIFICATION and back.version == 1


def test_from_json_on_a_subclass_gives_the_base_record(meta, tmp_path):
    class Custom(DataColumnMeta):
        pass

    back = Custom.from_json(write_json(meta, tmp_path / "m.json"))
    assert type(back) is DataColumnMeta and back.all_feature_names == ["a", "b", "y"]


@pytest.mark.parametrize(
    "content, error, message",
    [
        ("null", TypeError, "argument after ** must be a mapping, not NoneType"),
        ("[1, 2]", TypeError, None),
        ('"text"', ValueError, None),
        ('{"name": "n", "features": {}, "colour": "red"}', TypeError, "colour"),
        ('{"name": 5, "features": {}}', TypeError, arg_error("name", "str", "int")),
        ('{"version": true, "features": {}}', TypeError, arg_error("version", "int", "bool")),
        ('{"features": {"a": {"id": 0, "name": "a", "type": "numerical", "active": true}}}', KeyError, None),
        ('{"features": {"a": {"id": 0, "name": "a", "type": "numerical", "active": true, "target": false,'
         ' "sample_weight": false, "prediction": false, "prediction_proba": false, "extra": 1}}}', TypeError, "extra"),
        ("{not json", json.JSONDecodeError, None),
    ],
)
def test_from_json_refusals(tmp_path, content, error, message):
    path = tmp_path / "bad.json"
    path.write_text(content)
    with pytest.raises(error) as err:
        DataColumnMeta.from_json(path)
    if message is not None:
        assert message in str(err.value)


def test_from_json_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        DataColumnMeta.from_json(tmp_path / "missing.json")


def test_notebook_view(roles):
    roles.set_train_idx(np.arange(3))
    roles.set_description("<b>bold</b>")
    html = roles._repr_html_()
    assert html.startswith("<pre>") and "&lt;b&gt;bold&lt;/b&gt;" in html and "[\n" in html
    assert all(name in html for name in roles.all_feature_names)
