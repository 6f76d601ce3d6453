"""The end-to-end demo on a built-in data set: data, models, validation, results.

Run it with `make demo`. It writes its results to the tracking store under
MLFLOW_HOME (default ~/velkor_mlflow) and the HTML report to report.html in the
working folder.
"""
import os

from sklearn.ensemble import HistGradientBoostingRegressor

from velkor import DataSet, VazuZovod
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.api import velkor_sklearn_regressor
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
from velkor.models.wrappers.builtin.lin_model import VkElasticNet
from velkor.models.wrappers.builtin.xgb_model import VkXGBRegressor
from velkor.utils.mlflow import get_mlflow_config


def step(title):
    print(f"\n== {title}")


def main():
    home, uri, _ = get_mlflow_config()
    print(f"tracking store: {uri}")

    step("data")
    ds = DataSet("CaliforniaHousing")
    ds.load("CaliforniaHousing")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    print(f"{ds.shape[0]} rows, target {ds.target_feature_name!r} ({ds.task_type}), parts {ds.get_data_list()}")
    summary = ds.summary()
    print(summary.table["numerical"][["missing", "mean", "min", "max"]].round(3).to_string())

    step("models in a zoo")
    zoo = WorkspaceModelZoo(ds, name="demo-zoo")
    zoo.add_model(VkElasticNet(name="ElasticNet", feature_names=ds.feature_names, feature_types=ds.feature_types))
    zoo.add_model(VkDecTreeRegressor(name="DecisionTree", max_depth=4))
    zoo.add_model(velkor_sklearn_regressor(HistGradientBoostingRegressor(random_state=0), name="HGBR"))
    # Boosted trees of depth 2: exactly main effects and pairwise interactions (one
    # thread is plenty for data of this size).
    zoo.add_model(VkXGBRegressor(name="XGB-depth2", max_depth=2, n_estimators=300, learning_rate=0.1, n_jobs=1))
    zoo.train_all(silent=True)
    print(zoo.leaderboard().round(4).to_string())
    for name in zoo.list_model_names():
        zoo.register(name)
    print("registered models:", list(zoo.list_registered_models()["Name"]))

    step("validation")
    results = {}
    suite = VazuZovod(dataset=ds, model=zoo.get_model("ElasticNet"), name="demo")
    results["elasticnet-coefficients"] = suite.interpret_coef()
    suite.set_model(zoo.get_model("DecisionTree"))
    results["tree-global-view"] = suite.interpret_global_tree()
    results["tree-local-view"] = suite.interpret_local_tree(dataset="test", sample_index=0)
    suite.set_model(zoo.get_model("XGB-depth2"))
    results["xgb-feature-importance"] = suite.interpret_fi()
    results["xgb-effect-importance"] = suite.interpret_ei()
    results["xgb-effect-MedInc"] = suite.interpret_effects(features="MedInc")
    results["xgb-interaction-Latitude-Longitude"] = suite.interpret_effects(features=("Latitude", "Longitude"),
                                                                            grid_size=40)
    results["xgb-effects-sample-0"] = suite.interpret_pointwise_ei(dataset="test", sample_index=0)
    print("feature importance of the depth-2 boosted model:")
    print(results["xgb-feature-importance"].table.sort_values("Score", ascending=False).head(4).round(4).to_string())
    print("its strongest effects:")
    print(results["xgb-effect-importance"].table.sort_values("Importance", ascending=False).head(4).round(4).to_string())
    suite.set_model(zoo.get_model("HGBR"))
    results["hgbr-permutation-importance"] = suite.explain_pfi()
    results["hgbr-ale-MedInc"] = suite.explain_ale(features="MedInc")
    results["hgbr-shap-sample-0"] = suite.explain_shap(sample_index=0, baseline_sample_size=50)
    print(results["hgbr-permutation-importance"].table.sort_values("Importance", ascending=False).head(3).to_string())
    results["hgbr-accuracy"] = suite.diagnose_accuracy_table()
    print(results["hgbr-accuracy"].table.to_string())
    results["hgbr-weak-segments-MedInc"] = suite.diagnose_slicing_accuracy(features="MedInc", metric="MAE")
    results["hgbr-overfit"] = suite.diagnose_slice_overfit(metric="MAE")
    weak = results["hgbr-overfit"].table
    print(f"overfit segments flagged: {int(weak['Weak'].sum())} of {len(weak)}")
    results["data-summary"] = summary
    for name, result in results.items():
        print(f"{name}: {result.key}")

    step("results in the tracking store and the report")
    for name, result in results.items():
        suite.register(name, result, tags={"demo": "true"})
    print(suite.list_registered_tests()[["Name", "Start Time"]].to_string())
    suite.export_report("report.html")
    print("report written to", os.path.abspath("report.html"))


if __name__ == "__main__":
    main()
