"""The model libraries that the data tools (outlier detection, feature selection) fit and call run their
thread pools on the CPUs the package's own workers would take."""
import pytest
import xgboost
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA, SparsePCA
from sklearn.ensemble import IsolationForest
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_info

from test_data_screening import small_table as table


XGB_CALLS = [xgboost.train, xgboost.Booster.inplace_predict, xgboost.Booster.predict]

# The tool's call, the library functions it reaches, the names of those every run must reach, and the task.
TOOLS = {
    "pca": (lambda d: d.detect_outlier_pca(), [PCA.fit, PCA.transform],
            {"PCA.fit", "_BasePCA.transform"}, "regression"),
    "pca-reconstruction": (lambda d: d.detect_outlier_pca(method="reconstruction"),
                           [PCA.fit, PCA.transform, PCA.inverse_transform],
                           {"PCA.fit", "_BasePCA.transform", "_BasePCA.inverse_transform"}, "regression"),
    "sparse-pca": (lambda d: d.detect_outlier_pca(sparse_pca=True), [PCA.fit, SparsePCA.fit, SparsePCA.transform],
                   {"PCA.fit", "_BaseSparsePCA.fit", "_BaseSparsePCA.transform"}, "regression"),
    "isolation-forest": (lambda d: d.detect_outlier_isolation_forest(n_estimators=20),
                         [IsolationForest.fit, IsolationForest.score_samples],
                         {"IsolationForest.fit", "IsolationForest.score_samples"}, "regression"),
    "cblof-kmeans": (lambda d: d.detect_outlier_cblof(n_clusters=3), [KMeans.fit, KMeans.predict],
                     {"KMeans.fit", "_BaseKMeans.predict"}, "regression"),
    "cblof-gmm": (lambda d: d.detect_outlier_cblof(method="gmm", n_clusters=3),
                  [GaussianMixture.fit, GaussianMixture.predict], {"BaseMixture.fit", "BaseMixture.predict"},
                  "regression"),
    "xgbperm-regression": (lambda d: d.feature_select_xgbperm(n_repeats=2), XGB_CALLS,
                           {"train", "Booster.inplace_predict"}, "regression"),
    "xgbperm-classification": (lambda d: d.feature_select_xgbperm(n_repeats=2), XGB_CALLS,
                               {"train", "Booster.inplace_predict"}, "classification"),
}


@pytest.mark.parametrize("tool", list(TOOLS))
def test_the_tools_call_the_model_on_the_cpus_the_packages_workers_would_take(pools_at_calls_of, monkeypatch, tool):
    # On a busy machine a library pool of one thread per core spins against the other processes: every fit and
    # prediction of a tool gets the package's own share (OMP_NUM_THREADS here), and the pools are as they were after.
    call, functions, reached, task = TOOLS[tool]
    d = table(task)
    before = [(pool["filepath"], pool["num_threads"]) for pool in threadpool_info()]
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    with pools_at_calls_of(*functions) as seen:
        call(d)
    assert reached <= {name for name, _ in seen}
    assert [threads for _, threads in seen] == [{1}] * len(seen), seen
    assert [(pool["filepath"], pool["num_threads"]) for pool in threadpool_info()] == before
