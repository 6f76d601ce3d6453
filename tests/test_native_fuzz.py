"""Random inputs into every exposed kernel: shapes, dtypes, NaN and infinities, empty and
non-contiguous arrays, odd scalars and mismatched lengths.  Each group of kernels runs in a
child process, so that a crash (a signal) is reported as a failure instead of ending the test
run; any Python exception is a valid answer, a signal or an untranslated C++ exception is not."""
import os
import subprocess
import sys
import textwrap

import pytest

import velkor

SRC = os.path.dirname(os.path.dirname(velkor.__file__))
EXAMPLES = 40

PRELUDE = textwrap.dedent("""
    import faulthandler, os, sys, warnings
    faulthandler.enable()  # a signal prints the Python stack of the call that caused it
    warnings.simplefilter("ignore")
    import numpy as np
    import pandas as pd
    from hypothesis import HealthCheck, given, settings, strategies as st
    from hypothesis.extra import numpy as hnp

    TRACE = sys.argv[1]
    EXAMPLES = int(sys.argv[2])

    def shown(value, limit=600):
        text = repr(value)
        return text if len(text) < limit else text[:limit] + "..."

    DTYPES = [np.float64, np.float32, np.int64, np.int32, np.uint8, np.bool_, "U3", object, "datetime64[ns]"]
    OBJECTS = st.one_of(st.none(), st.floats(), st.integers(-5, 5), st.text(max_size=3), st.booleans())

    def elements(dtype):
        if dtype is object:
            return OBJECTS
        if dtype in (np.float64, np.float32):
            return st.floats(allow_nan=True, allow_infinity=True, width=64 if dtype is np.float64 else 32)
        return None

    def layout(array):
        # Plain, strided, reversed or (for tables) transposed views of the same values.
        return st.sampled_from(["plain", "step", "reverse", "transpose"]).map(
            lambda how: array if how == "plain" or array.ndim == 0 else
            array[::2] if how == "step" else array[::-1] if how == "reverse" else array.T)

    def arrays(min_dims=1, max_dims=1, max_side=10, dtypes=DTYPES):
        return st.sampled_from(dtypes).flatmap(lambda d: hnp.arrays(
            d, hnp.array_shapes(min_dims=min_dims, max_dims=max_dims, min_side=0, max_side=max_side),
            elements=elements(d))).flatmap(layout)

    NUMBERS = arrays(dtypes=[np.float64, np.float32, np.int64, np.bool_])
    TABLES = arrays(min_dims=2, max_dims=2, max_side=6)
    SCALARS = st.one_of(st.none(), st.integers(-3, 30), st.sampled_from([2 ** 63, -2 ** 63 - 1, 2 ** 100, 2.5, -1, 0]),
                        st.floats(), st.text(max_size=3), st.booleans())
    VALUES = st.one_of(arrays(), arrays(min_dims=0, max_dims=3, max_side=4), SCALARS,
                       st.lists(OBJECTS, max_size=6), st.tuples(st.integers(), st.floats()))

    def frames(max_side=6):
        return TABLES.map(lambda a: pd.DataFrame(np.atleast_2d(a)))

    def series():
        return arrays().map(lambda a: pd.Series(a.reshape(-1)))

    def kw(**strategies):
        return st.fixed_dictionaries(strategies)

    def maybe(strategy):
        return st.one_of(st.none(), strategy)

    def untranslated(error):
        # A C++ exception that reached the interpreter untranslated, or a call that
        # returned without its error set.
        return isinstance(error, SystemError) or (type(error) is RuntimeError and str(error).startswith("std::"))

    def fuzz(cases):
        for name, (strategy, call) in cases.items():
            @settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
                      suppress_health_check=list(HealthCheck))
            @given(strategy)
            def run(args):
                with open(TRACE, "w") as trace:  # names the input should the process die in the call
                    trace.write(name + ": " + shown(args))
                try:
                    call(args)
                except Exception as error:
                    if untranslated(error):
                        raise AssertionError("%s raised %r for %s" % (name, error, shown(args)))
            run()
        print("fuzzed", len(cases))
""")

GROUPS = {
    "charts": """
        import plotvane as pv
        from plotvane.plot.utils import auto_round_num
        from plotvane.render.utils import plotvane_plot

        def render(chart):
            pv.to_plain(chart.render())

        def nested(depth):
            return st.recursive(OBJECTS | arrays(max_side=3), lambda inner: st.lists(inner, max_size=3)
                                | st.dictionaries(st.text(max_size=2), inner, max_size=3), max_leaves=depth)

        LABELS = maybe(st.one_of(arrays(), st.text(max_size=3)))
        fuzz({
            "histplot": (kw(x=VALUES, bins=maybe(st.one_of(SCALARS, NUMBERS)), label=LABELS, density=st.booleans()),
                         lambda a: render(pv.histplot(**a))),
            "_histplot_of_counts": (kw(edges=VALUES, counts=VALUES), lambda a: render(pv.charts._histplot_of_counts(**a))),
            "_scores_over_sizes": (kw(x=VALUES, y=VALUES, names=st.one_of(VALUES, st.lists(st.text(max_size=2), max_size=6)),
                                      ticks=VALUES, counts=VALUES, feature_name=OBJECTS, title=OBJECTS,
                                      threshold=SCALARS, metric=OBJECTS),
                                   lambda a: pv.to_plain(pv.charts._scores_over_sizes(**a))),
            "kdeplot": (kw(x=VALUES, label=LABELS, grid_size=st.one_of(SCALARS, st.integers(2, 30)),
                           bw_adjust=st.floats()), lambda a: render(pv.kdeplot(**a))),
            "boxplot": (kw(x=VALUES, y=VALUES, whis=st.floats()), lambda a: render(pv.boxplot(**a))),
            "barplot": (kw(x=VALUES, y=VALUES, label=LABELS), lambda a: render(pv.barplot(**a))),
            "lineplot": (kw(x=VALUES, y=VALUES, label=LABELS), lambda a: render(pv.lineplot(**a))),
            "scatterplot": (kw(x=VALUES, y=VALUES, label=LABELS, samples_color=maybe(NUMBERS),
                               smoother_order=maybe(SCALARS), max_points=maybe(SCALARS), symbol_size=maybe(SCALARS),
                               allow_large=st.booleans()), lambda a: render(pv.scatterplot(**a))),
            "scatter3Dplot": (kw(x=VALUES, y=VALUES, z=VALUES, label=LABELS, samples_color=maybe(NUMBERS),
                                 max_points=maybe(SCALARS)), lambda a: render(pv.scatter3Dplot(**a))),
            "heatmap": (kw(data=st.one_of(TABLES, VALUES), extent=maybe(st.one_of(VALUES, st.lists(st.floats(), max_size=5))),
                           row_names=maybe(VALUES), col_names=maybe(VALUES)), lambda a: render(pv.heatmap(**a))),
            "barstemplot": (kw(x=VALUES, y=VALUES, value=maybe(VALUES), stem_value=maybe(VALUES)),
                            lambda a: render(pv.barstemplot(**a))),
            "axes": (kw(lim=maybe(VALUES), axis_idx=SCALARS, data=maybe(VALUES)),
                     lambda a: render(pv.barplot(x=["a"], y=[1.0]).set_xaxis(**a) or pv.barplot(x=["a"], y=[1.0]))),
            "subplots": (kw(grid=maybe(VALUES), position=maybe(st.lists(VALUES, max_size=3))),
                         lambda a: render(pv.SubPlots([pv.barplot(x=["a"], y=[1.0]), pv.lineplot([1, 2], [1, 2])],
                                                      subplots_grid=a["grid"], subplots_position=a["position"]))),
            "to_plain": (nested(12), pv.to_plain),
            "plotvane_plot": (nested(12), lambda a: plotvane_plot(a, return_html=True, silent=True)),
            "auto_round_num": (VALUES, auto_round_num),
        })
    """,
    "data checks and statistics": """
        from velkor.data.utils import checks, statistics
        from velkor.data.workspace_dataset import WorkspaceDataset

        def summary(frame):
            ds = WorkspaceDataset(name="fuzz")
            ds.load_dataframe(frame)
            return ds.summary()

        fuzz({
            "dataset summary": (frames(), summary),
            "_summarize_table": (kw(frame=frames(), bins=SCALARS), lambda a: statistics._summarize_table(
                a["frame"], list(a["frame"].columns), ["numerical"] * a["frame"].shape[1], a["bins"])),
            "check_nan": (st.one_of(VALUES, TABLES), checks.check_nan),
            "check_inf": (st.one_of(VALUES, TABLES), checks.check_inf),
            "check_duplicate": (st.one_of(VALUES, TABLES), checks.check_duplicate),
            "check_type": (kw(df=frames(), max_categories=st.integers(-2, 8)), lambda a: checks.check_type(**a)),
            "is_date_column": (series(), checks.is_date_column),
            "is_numeric": (OBJECTS, checks.is_numeric),
            "analyze_overview": (st.one_of(frames(), TABLES), statistics.analyze_overview),
            "analyze_numerical": (st.one_of(series(), VALUES), lambda d: statistics.analyze_numerical("x", d)),
            "analyze_categorical": (st.one_of(series(), VALUES), lambda d: statistics.analyze_categorical("x", d)),
            "analyze_mixed": (st.one_of(series(), VALUES), lambda d: statistics.analyze_mixed("x", d)),
            "analyze_date": (st.one_of(series(), VALUES), lambda d: statistics.analyze_date("x", d)),
        })
    """,
    "dataset analyses": """
        from velkor.data.workspace_dataset import WorkspaceDataset

        COLUMN_DTYPES = [np.float64, np.int64, np.bool_, object, "U3"]

        def columns(n):
            return st.lists(st.sampled_from(COLUMN_DTYPES).flatmap(lambda d: hnp.arrays(d, n, elements=elements(d))),
                            min_size=1, max_size=4)

        MIXED = st.integers(0, 14).flatmap(columns).map(lambda cols: pd.DataFrame({"c%d" % i: c for i, c in enumerate(cols)}))
        FEATURE = st.sampled_from(["c0", "c1", "c2", "c3", "zz"])
        FEATURES = maybe(st.one_of(FEATURE, st.lists(FEATURE, max_size=3).map(tuple)))
        COUNTS = st.one_of(st.integers(-2, 12), st.sampled_from([2 ** 63, 2.5, None, "3"]))
        SHARES = st.one_of(st.floats(-0.5, 1.5), st.sampled_from([np.nan, np.inf, 0.0, 1.0]))

        def analysis(frame, method, kwargs):
            ds = WorkspaceDataset(name="fuzz")
            ds.load_dataframe(frame)
            return getattr(ds, method)(**kwargs)

        CALLS = {
            "explore_1d": kw(feature=FEATURE, plot_type=st.sampled_from(["density", "histogram", "x"]), bins=COUNTS,
                             sample_size=COUNTS),
            "explore_2d": kw(feature_x=FEATURE, feature_y=FEATURE, feature_color=maybe(FEATURE), sample_size=COUNTS,
                             smoother_order=COUNTS),
            "explore_3d": kw(feature_x=FEATURE, feature_y=FEATURE, feature_z=FEATURE, feature_color=maybe(FEATURE),
                             sample_size=COUNTS),
            "explore_correlation": kw(features=FEATURES, method=st.sampled_from(["pearson", "spearman", "kendall"])),
            "explore_pca": kw(features=FEATURES, n_components=COUNTS),
            "impute_missing": kw(features=FEATURES, method=st.sampled_from(["mean", "median", "most_frequent", "constant"]),
                                 fill_value=maybe(OBJECTS), special_values=maybe(st.lists(OBJECTS, max_size=3))),
            "scale_numerical": kw(features=FEATURES, method=st.sampled_from(["minmax", "standardize", "quantile", "log1p"]),
                                  minmax_range=maybe(st.tuples(st.floats(), st.floats())), n_quantiles=COUNTS),
            "bin_numerical": kw(features=FEATURES, method=st.sampled_from(["uniform", "quantile", "precompute"]),
                                bins=st.one_of(COUNTS, st.dictionaries(FEATURE, VALUES, max_size=2))),
            "encode_categorical": kw(features=FEATURES, method=st.sampled_from(["ordinal", "onehot", "target"]),
                                     target=maybe(FEATURE)),
            "detect_outlier_pca": kw(threshold=SHARES, method=st.sampled_from(["mahalanobis", "reconstruction"])),
            "detect_outlier_isolation_forest": kw(threshold=SHARES, n_estimators=COUNTS),
            "detect_outlier_cblof": kw(n_clusters=COUNTS),
            "subsample_random": kw(sample_size=st.one_of(COUNTS, SHARES), stratify=maybe(FEATURE)),
            "feature_select_corr": kw(dataset=st.just("main"), threshold=SHARES),
            "feature_select_rcit": kw(dataset=st.just("main"), n_fourier=COUNTS, n_fourier2=COUNTS, n_forwards=COUNTS),
        }
        fuzz({name: (st.tuples(MIXED, strategy), lambda a, name=name: analysis(a[0], name, a[1]))
              for name, strategy in CALLS.items()})
    """,
    "metrics and segments": """
        from velkor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL
        from velkor.vazuzovod.utils import metric_tools as mt
        from velkor.vazuzovod.utils.slice_base import SlicingTestBase as S
        from velkor.vazuzovod.utils.slice_utils import get_data_info, get_slicing_bins

        SCORERS = [name for name in dir(mt) if name.startswith("safe_")]
        TYPES = st.lists(st.sampled_from([NUMERICAL, CATEGORICAL, DATE, MIXED]), max_size=4)
        cases = {
            name: (kw(y=VALUES, prediction=VALUES, sample_weight=maybe(VALUES)),
                   lambda a, f=getattr(mt, name): f(**a))
            for name in SCORERS
        }
        cases.update({
            "get_slicing_bins": (kw(X=st.one_of(TABLES, VALUES), feature_types=maybe(TYPES),
                                    method=st.sampled_from(["uniform", "quantile", "precompute"]),
                                    bins=st.one_of(SCALARS, st.dictionaries(st.sampled_from(["X0", "X1"]), VALUES))),
                                 lambda a: get_slicing_bins(**a)),
            "get_data_info": (st.lists(st.dictionaries(st.sampled_from(["Feature", "Weak", "Sample_ID", "Sample_Dataset",
                                                                        "Feature1", "Feature2"]), VALUES), max_size=4),
                              get_data_info),
            "_visualize_1D_numerical": (kw(scores=VALUES, ticks=VALUES, counts=VALUES, grid_size=SCALARS),
                                        lambda a: S._visualize_1D_numerical(feature_name="f", name="n", **a)),
            "_visualize_1D_categorical": (kw(scores=VALUES, ticks=VALUES, counts=VALUES),
                                          lambda a: S._visualize_1D_categorical(feature_name="f", name="n", **a)),
            "_visualize_1D_numerical_multi": (kw(scores=st.lists(VALUES, max_size=3), ticks=VALUES, counts=VALUES,
                                                 labels=VALUES),
                                              lambda a: S._visualize_1D_numerical_multi(feature_name="f", name="n", **a)),
            "_visualize_2D": (kw(scores=st.one_of(TABLES, VALUES), ticks=st.lists(VALUES, max_size=3),
                                 counts=st.lists(VALUES, max_size=3), map_range=maybe(VALUES)),
                              lambda a: S._visualize_2D(feature_names=["a", "b"], name="n", **a)),
        })
        fuzz(cases)
    """,
    "distances, independence and fairness": """
        from velkor.data.feature_selection.rcit import FeatureSelectRCIT as F
        from velkor.utils.constants import CATEGORICAL, NUMERICAL
        from velkor.vazuzovod.utils.distance_utils import get_data_distance
        from velkor.vazuzovod.utils.fairness_utils import calculate_metric, parse_group_config

        TYPES = st.lists(st.sampled_from([NUMERICAL, NUMERICAL, CATEGORICAL, "x"]), min_size=1, max_size=3)
        NAMES = st.lists(st.sampled_from(["a", "b", "c"]), min_size=1, max_size=3)
        # Mostly valid counts, so that the calls reach their kernels; now and then a wrong one.
        COUNTS = st.one_of(st.integers(1, 12), st.integers(1, 12), st.integers(-2, 40), SCALARS)
        SAMPLES = st.integers(0, 12).flatmap(lambda n: st.tuples(*[st.sampled_from(DTYPES[:-1]).flatmap(
            lambda d: hnp.arrays(d, n, elements=elements(d))).flatmap(layout) for _ in range(4)]))
        PAIRS = st.one_of(SAMPLES, st.tuples(VALUES, VALUES, VALUES, VALUES))
        # Two samples of the same columns (1 to 3), of any dtype and length.
        TWO_SAMPLES = st.integers(1, 3).flatmap(lambda p: st.tuples(*[st.sampled_from(DTYPES).flatmap(
            lambda d: hnp.arrays(d, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12).map(
                lambda shape: (shape[0], p)), elements=elements(d))).flatmap(layout) for _ in range(2)]))
        BOUNDS = st.dictionaries(st.sampled_from(["lower", "upper", "lower_inclusive", "from"]), OBJECTS, max_size=3)
        GROUP = st.fixed_dictionaries({"feature": st.sampled_from(["a", "b", "z"]),
                                       "protected": st.one_of(OBJECTS, BOUNDS, st.lists(OBJECTS, max_size=3)),
                                       "reference": st.one_of(OBJECTS, BOUNDS)})
        fuzz({
            "get_data_distance": (kw(XY=st.one_of(TWO_SAMPLES, st.tuples(TABLES, TABLES)), feature_types=TYPES,
                                     distance_metric=st.sampled_from(["PSI", "WD1", "KS", "x"]),
                                     psi_method=st.sampled_from(["uniform", "quantile"]), psi_bins=COUNTS),
                                  lambda a: get_data_distance(a["XY"][0], a["XY"][1], "x", "y", ["a", "b", "c"][:a["XY"][0].shape[-1]],
                                                              (a["feature_types"] * 3)[:a["XY"][0].shape[-1]],
                                                              distance_metric=a["distance_metric"],
                                                              psi_method=a["psi_method"], psi_bins=a["psi_bins"])),
            "normalize": (st.one_of(TABLES, VALUES), F.normalize),
            "random_fourier_features": (kw(x=st.one_of(TABLES, VALUES), n_fourier=COUNTS, sigma=st.one_of(SCALARS, st.floats()),
                                           random_state=maybe(SCALARS)), lambda a: F.random_fourier_features(**a)),
            "rit": (kw(xy=PAIRS, n_fourier2=COUNTS, random_state=SCALARS),
                    lambda a: F.rit(a["xy"][0], a["xy"][1], n_fourier2=a["n_fourier2"], random_state=a["random_state"])),
            "rcit": (kw(xyz=PAIRS, z=st.sampled_from(["column", "table", "none"]), n_fourier=COUNTS, n_fourier2=COUNTS,
                        random_state=SCALARS),
                     lambda a: F.rcit(a["xyz"][0], a["xyz"][1], z=None if a["z"] == "none" else a["xyz"][2] if a["z"] == "column"
                                      else np.column_stack(a["xyz"][2:]) if np.ndim(a["xyz"][2]) == 1 == np.ndim(a["xyz"][3])
                                      and np.size(a["xyz"][2]) == np.size(a["xyz"][3]) else a["xyz"][3],
                                      n_fourier=a["n_fourier"], n_fourier2=a["n_fourier2"], random_state=a["random_state"])),
            "parse_group_config": (kw(data=st.one_of(TABLES, frames(), VALUES), feature_names=NAMES,
                                      group_config=st.dictionaries(st.text(max_size=2), GROUP, min_size=1, max_size=2)),
                                   lambda a: parse_group_config(**a)),
            "calculate_metric": (kw(metric=st.sampled_from(["AIR", "PR", "RR", "SMD", "x"]), arrays=PAIRS,
                                    favorable_label=st.one_of(st.integers(0, 1), SCALARS)),
                                 lambda a: calculate_metric(a["metric"], *a["arrays"], favorable_label=a["favorable_label"])),
        })
    """,
    "explainers, encoding and models": """
        from velkor.data.utils.preprocess import preprocess_data
        from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
        from velkor.models.wrappers.builtin.lin_model import VkElasticNet
        from velkor.utils.arg_checks import validate_features
        from velkor.utils.helper import hash_list_dict
        from velkor.vazuzovod.explain.PyALE import ale
        from velkor.vazuzovod.explain.pdp import partial_dependence

        def predict(X):
            return np.asarray(pd.DataFrame(X).apply(pd.to_numeric, errors="coerce")).sum(axis=1)

        rng = np.random.default_rng(0)
        X0, y0 = rng.normal(size=(40, 3)), rng.normal(size=40)
        models = [VkDecTreeRegressor(name="t", max_depth=3).fit(X0, y0), VkElasticNet(name="e").fit(X0, y0)]
        FEATURES = st.lists(st.one_of(st.integers(-4, 4), st.text(max_size=2), st.sampled_from([0, 1, 2 ** 64])), max_size=3)
        fuzz({
            "partial_dependence": (kw(X=st.one_of(TABLES, frames(), VALUES), features=FEATURES,
                                      percentiles=st.one_of(st.tuples(st.floats(), st.floats()), VALUES),
                                      grid_resolution=SCALARS),
                                   lambda a: partial_dependence(predict_func=predict, **a)),
            "ale": (kw(X=st.one_of(TABLES, frames()), feature=FEATURES, grid_size=SCALARS,
                       feature_type=st.sampled_from(["auto", "categorical"]), include_CI=st.booleans()),
                    lambda a: ale(predict_func=predict, **a)),
            "preprocess_data": (kw(X=st.one_of(TABLES, frames(), VALUES), feature_types=maybe(st.lists(
                st.sampled_from(["numerical", "categorical", "x"]), max_size=4))), lambda a: preprocess_data(**a)),
            "predict": (kw(X=st.one_of(TABLES, frames(), VALUES), which=st.integers(0, 1)),
                        lambda a: models[a["which"]].predict(a["X"])),
            "fit": (kw(X=st.one_of(TABLES, VALUES), y=VALUES, sample_weight=maybe(VALUES)),
                    lambda a: VkDecTreeRegressor(name="t", max_depth=2).fit(**a)),
            "validate_features": (kw(features=st.one_of(VALUES, st.tuples(st.text(max_size=2), VALUES)),
                                     feature_names=st.lists(st.text(max_size=2), max_size=3)),
                                  lambda a: validate_features(**a)),
            "hash_list_dict": (st.recursive(OBJECTS, lambda inner: st.lists(inner, max_size=3)
                                            | st.dictionaries(st.text(max_size=2), inner, max_size=3), max_leaves=20),
                               hash_list_dict),
        })
    """,
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_random_inputs_never_crash_a_kernel(group, tmp_path):
    trace = tmp_path / "last_call.txt"
    script = PRELUDE + textwrap.dedent(GROUPS[group])
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""), MLFLOW_HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script, str(trace), str(EXAMPLES)], env=env, capture_output=True,
                          text=True, timeout=1200)
    last = trace.read_text() if trace.exists() else "(no call)"
    assert done.returncode >= 0, "killed by signal %d in %s\n%s" % (-done.returncode, last, done.stderr[-3000:])
    assert done.returncode == 0, done.stderr[-3000:]
    assert "fuzzed" in done.stdout
