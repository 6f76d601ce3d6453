"""The end-to-end demo on a built-in data set: data, exploration, models, validation, results.

Run it with `make demo`. It writes its results to the tracking store under
MLFLOW_HOME (default ~/velkor_mlflow) and the HTML report to report.html in the
working folder.
"""
import os
import time

from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

from velkor import DataSet, VazuZovod
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.api import velkor_sklearn_classifier, velkor_sklearn_regressor
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
from velkor.models.wrappers.builtin.lin_model import VkElasticNet
from velkor.models.wrappers.builtin.xgb_model import VkXGBRegressor
from velkor.utils.mlflow import get_mlflow_config


class Steps:
    """Prints each step's title as it starts and its time when the next one starts."""

    def __init__(self):
        self.started = None
        self.first = time.perf_counter()

    def __call__(self, title):
        self.done()
        print(f"\n== {title}", flush=True)
        self.started = time.perf_counter()

    def done(self):
        if self.started is not None:
            print(f"   ({time.perf_counter() - self.started:.1f} s)", flush=True)
            self.started = None


step = Steps()


def fairness_diagnosis():
    """One fairness diagnosis on MockLending, whose Race and Gender are protected attributes; not
    defaulting (label 0) is the favourable outcome."""
    lending = DataSet("MockLending")
    lending.load("MockLending")
    lending.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = lending.get_X_y_data(dataset="train")
    model = velkor_sklearn_classifier(HistGradientBoostingClassifier(max_iter=100, random_state=0), name="HGBC")
    model.fit(X, y)
    suite = VazuZovod(dataset=lending, model=model, name="demo-fairness")
    groups = {"Race": {"feature": "Race", "protected": 1, "reference": 0},
              "Gender": {"feature": "Gender", "protected": 1, "reference": 0}}
    fairness = suite.diagnose_fairness(groups, favorable_label=0)
    print(fairness.table.round(3).to_string())
    segments = suite.diagnose_slice_fairness(groups, features="Income", favorable_label=0, metric="AIR")
    race = segments.table["Race"]
    print(f"Income segments less fair to Race = 1 than the whole test part: {list(race.loc[race['Weak'], 'Segment'])}")
    cutoffs = suite.diagnose_mitigate_unfair_thresholds(groups, favorable_label=0)
    sweep = cutoffs.table["Fairness"].join(cutoffs.table["Performance"])
    best = sweep.loc[sweep["ACC"].idxmax()]
    print(f"cut-off of the best accuracy {best.name:.3f}: ACC {best['ACC']:.3f}, AIR (Race) {best['Race']:.3f}")
    return {"lending-fairness": fairness, "lending-fairness-Income": segments, "lending-cutoffs": cutoffs}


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
    # Boosted trees of depth 2: exactly main effects and pairwise interactions (one
    # thread is plenty for data of this size).
    zoo.add_model(VkXGBRegressor(name="XGB-depth2", max_depth=2, n_estimators=300, learning_rate=0.1, n_jobs=1))
    zoo.train_all()  # a progress bar over the models
    print(zoo.leaderboard().round(4).to_string())
    for name in zoo.list_model_names():
        zoo.register(name)
    print("registered models:", list(zoo.list_registered_models()["Name"]))

    step("validation")
    results = {}

    def run(name, test, **kwargs):
        # One test at a time, with its time, so that a long one shows.
        print(f"   {name} ...", end=" ", flush=True)
        started = time.perf_counter()
        results[name] = test(**kwargs)
        print(f"{time.perf_counter() - started:.1f} s", flush=True)
        return results[name]

    # The suite has a name of its own: the zoo's experiment holds models, the
    # suite's experiment its registered results (VazuZovod.list() lists it).
    suite = VazuZovod(dataset=ds, model=zoo.get_model("ElasticNet"), name="demo-tests")
    run("elasticnet-coefficients", suite.interpret_coef)
    suite.set_model(zoo.get_model("DecisionTree"))
    run("tree-global-view", suite.interpret_global_tree)
    run("tree-local-view", suite.interpret_local_tree, dataset="test", sample_index=0)
    suite.set_model(zoo.get_model("XGB-depth2"))
    fi = run("xgb-feature-importance", suite.interpret_fi)
    ei = run("xgb-effect-importance", suite.interpret_ei)
    run("xgb-effect-MedInc", suite.interpret_effects, features="MedInc")
    run("xgb-interaction-Latitude-Longitude", suite.interpret_effects, features=("Latitude", "Longitude"),
        grid_size=40)
    run("xgb-effects-sample-0", suite.interpret_pointwise_ei, dataset="test", sample_index=0)
    print("feature importance of the depth-2 boosted model:")
    print(fi.table.sort_values("Score", ascending=False).head(4).round(4).to_string())
    print("its strongest effects:")
    print(ei.table.sort_values("Importance", ascending=False).head(4).round(4).to_string())
    suite.set_model(zoo.get_model("HGBR"))
    pfi = run("hgbr-permutation-importance", suite.explain_pfi)
    run("hgbr-ale-MedInc", suite.explain_ale, features="MedInc")
    run("hgbr-shap-sample-0", suite.explain_shap, sample_index=0, baseline_sample_size=50)
    accuracy = run("hgbr-accuracy", suite.diagnose_accuracy_table)
    run("hgbr-weak-segments-MedInc", suite.diagnose_slicing_accuracy, features="MedInc", metric="MAE")
    overfit = run("hgbr-overfit", suite.diagnose_slice_overfit, metric="MAE")
    print(pfi.table.sort_values("Importance", ascending=False).head(3).to_string())
    print(accuracy.table.to_string())
    weak = overfit.table
    print(f"overfit segments flagged: {int(weak['Weak'].sum())} of {len(weak)}")
    results["hgbr-robustness"] = suite.diagnose_robustness(noise_levels=(0.1, 0.2, 0.3), n_repeats=5)
    print(results["hgbr-robustness"].table.round(4).to_string())
    results["hgbr-reliability"] = suite.diagnose_reliability(alpha=0.1)
    print(results["hgbr-reliability"].table.round(4).to_string())
    models = [zoo.get_model(name) for name in zoo.list_model_names()]
    comparison = VazuZovod(dataset=ds, models=models, name="demo-comparison")
    results["zoo-robustness"] = comparison.compare_robustness(noise_levels=(0.1, 0.2, 0.3), n_repeats=5)
    print(results["zoo-robustness"].table.round(4).to_string())
    results["data-summary"] = summary
    results["data-correlation"] = corr

    step("fairness")
    results.update(fairness_diagnosis())

    step("results in the tracking store and the report")
    for name, result in results.items():
        suite.register(name, result, tags={"demo": "true"})
    print(suite.list_registered_tests()[["Name", "Start Time"]].to_string())
    suite.export_report("report.html")
    print("report written to", os.path.abspath("report.html"))
    step.done()
    print(f"\ndemo finished in {time.perf_counter() - step.first:.1f} s")


if __name__ == "__main__":
    main()
