"""The end-to-end demo on a built-in data set: data, exploration, models, validation, results.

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

    step("exploration")
    corr = ds.explore_correlation(method="spearman")
    strongest = corr.table["MedHouseVal"].drop("MedHouseVal").sort_values(key=abs, ascending=False)
    print("rank correlation with the target:", strongest.head(3).round(3).to_dict())

    step("models in a zoo")
    zoo = WorkspaceModelZoo(ds, name="demo-zoo")
    zoo.add_model(VkElasticNet(name="ElasticNet", feature_names=ds.feature_names, feature_types=ds.feature_types))
    zoo.add_model(VkDecTreeRegressor(name="DecisionTree", max_depth=4))
    zoo.add_model(velkor_sklearn_regressor(HistGradientBoostingRegressor(random_state=0), name="HGBR"))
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
    results["data-correlation"] = corr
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
