"""Feature selection by randomized conditional independence tests: the building blocks and tests against a
plain NumPy transcription of the method, the forward-backward search, and the analysis behind the dataset's
`feature_select_rcit`."""
import copy
import json
import re

import numpy as np
import pandas as pd
import pytest

import rcit_reference as ref
from velkor.data.feature_selection.rcit import FeatureSelectRCIT as F
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.utils.helper import NumpyEncoder

RNG = np.random.default_rng(7)
N = 600
A = RNG.normal(size=N)
B = np.tanh(A) + 0.4 * RNG.normal(size=N)          # depends on A
C = RNG.normal(size=N)                             # independent of everything
Y = B + 0.5 * np.sin(2 * C) + 0.3 * RNG.normal(size=N)


# The conditional statistic inverts the covariance of the conditioning set's random features plus 1e-10 on the
# diagonal; with few conditioning variables most of its eigenvalues are that 1e-10, so two float64 computations
# agree to about 1e-4 (and either is about that far from the exact value).
def assert_test_equal(got, expected, rtol=1e-3):
    assert len(got) == 2
    if expected == (1, 0):
        assert got == (1, 0) and all(type(v) is int for v in got)
        return
    np.testing.assert_allclose(got[1], expected[1], rtol=rtol)
    np.testing.assert_allclose(got[0], expected[0], rtol=rtol, atol=rtol * 1e-3)


# ---------------------------------------------------------------------------
# Standardisation and random Fourier features
# ---------------------------------------------------------------------------

def test_normalize():
    np.testing.assert_allclose(F.normalize(np.array([[1.0], [2.0], [3.0]])).ravel(),
                               [-1.224744871391589, 0.0, 1.224744871391589])
    x = np.column_stack([A[:50], np.full(50, 0.1), C[:50]])
    before = x.copy()
    out = F.normalize(x)
    np.testing.assert_array_equal(x, before)
    np.testing.assert_array_equal(out[:, 1], 0.0)  # a constant column, even one whose mean rounds
    np.testing.assert_allclose(out[:, [0, 2]], ref.normalize(x[:, [0, 2]]), rtol=1e-12)
    x[3, 2] = np.nan
    out = F.normalize(x)
    assert np.isnan(out[:, 2]).all() and not np.isnan(out[:, 0]).any()
    with pytest.raises(TypeError):
        F.normalize(np.arange(3.0))


@pytest.mark.parametrize("d, k, sigma, seed", [(1, 25, 1, 0), (3, 7, 0.8, 4), (2, 5, 0, 9)])
def test_random_fourier_features_follow_the_seeded_draws(d, k, sigma, seed):
    x = RNG.normal(size=(40, d))
    got = F.random_fourier_features(x, n_fourier=k, sigma=sigma, random_state=seed)
    assert got.shape == (40, k) and np.abs(got).max() <= np.sqrt(2)
    np.testing.assert_allclose(got, ref.random_fourier_features(x, k, sigma, seed), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(got, F.random_fourier_features(x, k, sigma, seed))


def test_random_fourier_features_defaults_and_errors():
    x = RNG.normal(size=(10, 2))
    np.testing.assert_array_equal(F.random_fourier_features(x, sigma=0, random_state=1),
                                  F.random_fourier_features(x, sigma=1, random_state=1))
    assert F.random_fourier_features(x).shape == (10, 25)
    assert not np.array_equal(F.random_fourier_features(x), F.random_fourier_features(x))  # fresh draws
    with pytest.raises(ValueError):
        F.random_fourier_features(np.arange(4.0))
    with pytest.raises(ValueError, match="n_fourier must be at least 0"):
        F.random_fourier_features(x, n_fourier=-1)
    with pytest.raises(ValueError, match="n_fourier must be at most 1000"):
        F.random_fourier_features(x, n_fourier=2 ** 63)
    with pytest.raises(ValueError, match="n_fourier2 must be at most 50"):
        F.rit(x[:, 0], x[:, 1], n_fourier2=2 ** 64)
    with pytest.raises(TypeError):
        F.random_fourier_features(x, n_fourier=2.5)


# ---------------------------------------------------------------------------
# The tests against the NumPy transcription
# ---------------------------------------------------------------------------

NAN_Y = Y.copy()
NAN_Y[5] = np.nan
DOMINANT = np.where(np.arange(N) % 4 == 0, A, 0.0)  # mostly one value: median distance 0, bandwidth 1

RIT_CASES = {
    "dependent": (A, B, {}),
    "independent": (C, B, {}),
    "three features, seed 3": (A, Y, {"n_fourier2": 3, "random_state": 3}),
    "nine features (81 weights)": (C, Y, {"n_fourier2": 9}),
    "short sample": (A[:120], B[:120], {}),
    "dominant value": (DOMINANT, Y, {}),
    "constant x": (np.ones(N), Y, {}),
    "missing y": (A, NAN_Y, {}),
    "one row": (A[:1], B[:1], {}),
}


@pytest.mark.parametrize("case", list(RIT_CASES))
def test_rit_matches_the_numpy_version(case):
    x, y, kw = RIT_CASES[case]
    assert_test_equal(F.rit(x.reshape(-1, 1), y, **kw), ref.rit(x.reshape(-1, 1), y, **kw), rtol=1e-9)


Z2 = np.column_stack([B, RNG.normal(size=N)])
RCIT_CASES = {
    "explained by z": (A, Y, Z2, {}),
    "not explained by z": (C, Y, Z2, {}),
    "small feature counts": (A, Y, Z2, {"n_fourier": 6, "n_fourier2": 3, "random_state": 11}),
    "z None": (A, Y, None, {"n_fourier2": 3}),
    "z without columns": (A, Y, np.empty((N, 0)), {"n_fourier2": 3}),
    "z only constant": (A, Y, np.ones((N, 2)), {"n_fourier": 4}),
    "constant x": (np.zeros(N), Y, Z2, {}),
}


@pytest.mark.parametrize("case", list(RCIT_CASES))
def test_rcit_matches_the_numpy_version(case):
    x, y, z, kw = RCIT_CASES[case]
    assert_test_equal(F.rcit(x.reshape(-1, 1), y, z, **kw), ref.rcit(x.reshape(-1, 1), y, z, **kw))


def test_rcit_without_usable_conditioning_is_the_five_feature_rit():
    x = A.reshape(-1, 1)
    got = F.rcit(x, Y, np.ones((N, 1)), n_fourier2=3)
    assert got == F.rit(x, Y, random_state=0) != F.rit(x, Y, n_fourier2=3)
    assert F.rcit(x, Y, None, n_fourier2=3) == F.rit(x, Y, n_fourier2=3)
    z = Z2.copy()
    z_bad = np.column_stack([z, np.ones(N), np.r_[np.nan, np.ones(N - 1)], np.r_[np.inf, z[1:, 0]]])
    assert F.rcit(x, Y, z_bad) == F.rcit(x, Y, z)  # constant, missing and infinite columns leave


def test_rcit_reads_dependence():
    x = A[:300].reshape(-1, 1)
    p, stat = F.rit(x, A[:300])
    assert p < 1e-6 and stat > 3 * 300
    p, stat = F.rcit(x, A[:300], C[:300].reshape(-1, 1))
    assert p < 1e-6
    assert F.rcit(x, Y[:300], C[:300]) == F.rcit(x, Y[:300], C[:300])  # an integer seed repeats
    assert F.rit(x, B[:300], random_state=None) != F.rit(x, B[:300], random_state=None)
    np.testing.assert_allclose(F.rit(B[:300].reshape(-1, 1), A[:300])[1], F.rit(x, B[:300])[1], rtol=1e-9)


def test_rcit_argument_errors():
    with pytest.raises(AttributeError):
        F.rit(list(A[:10]), B[:10])
    with pytest.raises(ValueError, match="same number of values"):
        F.rcit(A[:10].reshape(-1, 1), B[:11])
    with pytest.raises(ValueError, match="z must be a matrix of 10 rows"):
        F.rcit(A[:10].reshape(-1, 1), B[:10], Z2[:9])
    with pytest.raises(ValueError, match="n_fourier2 must be at least 1"):
        F.rit(A[:10], B[:10], n_fourier2=0)
    with pytest.raises(TypeError):
        F.rcit(A[:10], B[:10], C[:10], n_fourier=2.5)


# ---------------------------------------------------------------------------
# Forward-backward search
# ---------------------------------------------------------------------------

def structure(seed, n):
    """x0 -> x1 -> y (chain), x2 -> y <- x3 (collider), x2 -> x4 (fork), x5 noise: y's parents are 1, 2, 3."""
    rng = np.random.default_rng(seed)
    e = lambda: rng.normal(size=n)  # noqa: E731
    x0 = e()
    x1 = np.tanh(x0) + 0.5 * e()
    x2, x3 = e(), e()
    x4 = x2 ** 2 + 0.5 * e()
    y = x1 + np.sin(x2) + 0.7 * x3 + 0.5 * e()
    return np.column_stack([x0, x1, x2, x3, x4, e()]), y


def assert_logs_equal(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert list(g) == ["selected", "p-value", "statistic"]
        assert g["selected"] == e["selected"]
        np.testing.assert_allclose(g["p-value"], e["p-value"], rtol=1e-3, atol=1e-6)
        np.testing.assert_allclose(g["statistic"], e["statistic"], rtol=1e-3)


@pytest.mark.parametrize("kw", [{"threshold": 1e-3}, {"threshold": 0.2, "n_fourier": 8, "n_fourier2": 3, "random_state": 5}])
def test_fbedk_matches_the_numpy_search(kw):
    X, y = structure(1, 400)
    sel, logs = F.fbedk(X, y, **kw)
    ref_sel, ref_logs = ref.fbedk(X, y, **kw)
    assert sel == ref_sel
    assert_logs_equal(logs, ref_logs)


@pytest.mark.parametrize("seed", [0, 1])
def test_search_keeps_the_parents_of_the_target(seed):
    X, y = structure(seed, 1000)
    sel, logs = F.fbedk(X, y, threshold=1e-6)
    assert sorted(sel) == [1, 2, 3]
    first = logs[0]
    assert not np.isnan(first["p-value"]).any()  # every feature is tested unconditionally first


def test_forward_edits_the_given_list_and_records_copies():
    X, y = structure(2, 300)
    selected = []
    out, logs = F.forward(X, y, selected, threshold=1e-6)
    assert out is selected and len(selected) >= 2
    assert [r["selected"] for r in logs] == [selected[:i + 1] for i in range(len(selected))]
    recorded = copy.deepcopy(logs)
    selected.append(99)
    assert [r["selected"] for r in logs] == [r["selected"] for r in recorded]
    # in a record, the features selected before its step were not tested
    assert np.isnan(logs[1]["p-value"][logs[0]["selected"][0]])
    nothing = [0]
    assert F.forward(X[:, [0, 5]], y, nothing, threshold=1e-30) == ([0], [])
    assert F.fbedk(X, y, n_forwards=0) == ([], [])
    sel, logs = F.forward_k(X[:, [5]], y, threshold=1e-30)
    assert (sel, logs) == ([], [])


def test_threshold_equal_to_a_p_value_counts_as_dependent():
    X, y = structure(3, 300)
    x = X[:, [0, 5]]
    p0 = F.rit(x[:, [0]], y)[0]
    assert 0 < p0 < 1
    sel, logs = F.forward(x, y, [], threshold=p0)
    assert 0 in sel  # p == threshold passes forward ...
    assert F.backward(x, y, [0], threshold=p0) == ([0], [])  # ... and stays in the backward pass
    sel, logs = F.backward(x, y, [0], threshold=p0 / 2)
    assert sel == [] and len(logs) == 1
    assert logs[0]["p-value"][0] == p0 and np.isnan(logs[0]["p-value"][1])


def test_backward_removes_in_reverse_order_of_selection():
    X, y = structure(4, 300)
    sel, logs = F.backward(X, y, [1, 5, 0], threshold=1e-6)
    assert sel == [1]
    assert [r["selected"] for r in logs] == [[1, 5], [1]]  # 0 (added last) goes first
    assert [int(np.flatnonzero(~np.isnan(r["statistic"]))[0]) for r in logs] == [0, 5]


def test_candidates_spread_over_threads_give_the_same_steps(monkeypatch):
    X, y = structure(7, 400)
    X = np.column_stack([X, RNG.normal(size=(400, 6))])
    runs = []
    for workers in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", workers)
        runs.append(F.fbedk(X, y, threshold=1e-3))
    for sel, logs in runs[1:]:
        assert sel == runs[0][0]
        for a, b in zip(logs, runs[0][1]):
            np.testing.assert_array_equal(a["p-value"], b["p-value"])
            np.testing.assert_array_equal(a["statistic"], b["statistic"])


def test_search_with_fresh_randomness():
    # Fresh random features each run: at the usual level the chain's parent is found every time
    # (at 1e-6 about one run in twelve missed it).
    X, y = structure(5, 300)
    sel, _ = F.fbedk(X, y, threshold=0.05, random_state=None)
    assert 1 in sel


# ---------------------------------------------------------------------------
# The analysis through the dataset
# ---------------------------------------------------------------------------

@pytest.fixture
def chain_ds():
    X, y = structure(6, 500)
    df = pd.DataFrame(X, columns=["grand", "parent", "cause", "other", "sibling", "noise"])
    df["y"] = y
    d = WorkspaceDataset("chain")
    d.load_dataframe(df)
    d.set_random_split(test_ratio=0.2, random_state=0)
    return d


def test_run_selects_names_and_tabulates_every_step(chain_ds):
    result = chain_ds.feature_select_rcit()
    assert result.key == "data_fs_rcit" and result.data == "chain"
    assert result.inputs == {"dataset": "train", "n_forwards": 2, "n_fourier": 25, "n_fourier2": 5,
                             "random_state": 0, "threshold": 1e-06}
    assert list(result.inputs) == sorted(result.inputs)
    X, y, _ = chain_ds.get_X_y_data(dataset="train")
    sel, logs = F.fbedk(X.astype(float), y.astype(float), threshold=1e-6)
    names = chain_ds.feature_names
    assert result.value["selected"] == [names[j] for j in sel]
    assert set(result.value["selected"]) == {"parent", "cause", "other"}
    assert_logs_equal(result.value["step_logs"], logs)
    table = result.table
    assert table.index.name == "Names" and table.columns.name == "Steps"
    assert list(table.index) == names and list(table.columns) == list(range(len(logs)))
    codes = {"Selected": -1, "Candidate": 0, "Pruned": 1}
    for i, rec in enumerate(logs):
        for j, name in enumerate(names):
            p = rec["p-value"][j]
            want = "Selected" if j in rec["selected"] else "Candidate" if p <= 1e-6 else "Pruned"
            assert table.loc[name, i] == want
    cells = {(c[0], c[1]): c[2] for c in result.options["series"][0]["data"]}
    assert all(cells[(i, j)] == codes[table.iloc[j, i]] for i in range(len(logs)) for j in range(len(names)))
    assert result.options["yAxis"][0]["data"] == names and result.options["xAxis"][0]["name"] == "Steps"
    assert result.options["title"]["text"] == "Feature Selection (RCIT)"
    json.loads(json.dumps(result.options, allow_nan=False))
    json.dumps(result.value, cls=NumpyEncoder)


def test_run_with_nothing_selected(chain_ds):
    result = F(chain_ds).run(dataset="test", threshold=0)
    assert result.inputs["threshold"] == 0.0 and type(result.inputs["threshold"]) is float
    assert result.value == {"step_logs": [], "selected": []}
    assert result.table.shape == (6, 0) and list(result.table.index) == chain_ds.feature_names
    assert result.options["series"][0]["data"] == []


def test_run_refuses_rows_with_missing_values(chain_ds):
    frame = chain_ds.data.copy()
    frame.loc[[3, 8], "noise"] = np.nan
    frame.loc[8, "parent"] = np.inf
    d = WorkspaceDataset("gaps")
    d.load_dataframe(frame)
    with pytest.raises(ValueError, match=r"2 rows of the 'main' part hold missing or infinite values "
                                         r"\(in 'parent', 'noise'\)\. Fill them in or leave those rows out first"):
        d.feature_select_rcit(dataset="main")


@pytest.mark.parametrize("kw, message", [
    ({"n_fourier": 25.0}, "Argument 'n_fourier' has incorrect type (expected int, got float)"),
    ({"random_state": None}, "Argument 'random_state' has incorrect type (expected int, got NoneType)"),
    ({"n_forwards": True}, "Argument 'n_forwards' has incorrect type (expected int, got bool)"),
    ({"dataset": None}, "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
    ({"threshold": "0.1"}, "must be real number, not str"),
])
def test_run_type_errors(chain_ds, kw, message):
    with pytest.raises(TypeError) as err:
        chain_ds.feature_select_rcit(**kw)
    assert message in str(err.value)


@pytest.mark.parametrize("call, message", [
    # n_fourier=10**7 grew to 22.8 GB until the system killed the interpreter
    (lambda d: d.feature_select_rcit(n_fourier=10 ** 7), "n_fourier must be at most 1000; got 10000000."),
    (lambda d: d.feature_select_rcit(n_fourier2=10 ** 3), "n_fourier2 must be at most 50; got 1000."),
    (lambda d: d.feature_select_rcit(n_fourier=2 ** 63), "n_fourier must be at most 1000; got 9223372036854775808."),
    (lambda d: F.rcit(A[:10], B[:10], C[:10], n_fourier=10 ** 6), "n_fourier must be at most 1000; got 1000000."),
    (lambda d: F.rit(A[:10], B[:10], n_fourier2=51), "n_fourier2 must be at most 50; got 51."),
    (lambda d: F.random_fourier_features(A[:10].reshape(-1, 1), n_fourier=10 ** 9), "n_fourier must be at most 1000"),
])
def test_feature_counts_are_bounded_before_anything_is_allocated(chain_ds, call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        call(chain_ds)
