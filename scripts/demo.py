"""The end-to-end demo on a built-in data set: data, models, validation, results.

Run it with `make demo`. It writes its results to the tracking store under
MLFLOW_HOME (default ~/velkor_mlflow) and the HTML report to report.html.
"""
from sklearn.ensemble import HistGradientBoostingRegressor

from velkor import DataSet, VazuZovod
from velkor.models.wrappers.api import velkor_sklearn_regressor
from velkor.models.wrappers.builtin.lin_model import VkElasticNet
from velkor.utils.mlflow import get_mlflow_config
from velkor.vazuzovod.utils.metric_tools import get_scorer_funcs


def main():
    home, uri, _ = get_mlflow_config()
    print(f"tracking store: {uri}")

    ds = DataSet("CaliforniaHousing")
    ds.load("CaliforniaHousing")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    print(f"data: {ds.shape[0]} rows, target {ds.target_feature_name!r} ({ds.task_type}), parts {ds.get_data_list()}")

    X_train, y_train, w_train = ds.get_X_y_data(dataset="train")
    X_test, y_test, _ = ds.get_X_y_data(dataset="test")
    models = [
        VkElasticNet(name="ElasticNet", feature_names=ds.feature_names, feature_types=ds.feature_types),
        velkor_sklearn_regressor(HistGradientBoostingRegressor(random_state=0), name="HGBR"),
    ]
    for model in models:
        model.fit(X_train, y_train, sample_weight=w_train)
        for metric in ("MSE", "R2"):
            sign, scorer, predict = get_scorer_funcs(model, metric)
            print(f"{model.name:>12} {metric}: test {scorer(y_test, predict(X_test)):.4f}")

    suite = VazuZovod(dataset=ds, model=models[1], name="demo")
    print(f"test suite {suite.name!r} bound to tracking experiment {suite.experiment_id}")


if __name__ == "__main__":
    main()
