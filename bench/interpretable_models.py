"""Neural trees and mixtures of experts beside scikit-learn: training time and test score.

A quality/cost table, not a speed race.  On two built-in data sets (CaliforniaHousing, regression,
scored by R2; TaiwanCredit, binary classification, scored by AUC) each model is trained on the same
70% split and scored on the other 30%:

* velkor `VkNnTreeRegressor` / `VkNnTreeClassifier` (defaults: 20 soft trees, torch on the CPU);
* velkor `VkMoERegressor` / `VkMoEClassifier` with boosted depth-2 experts (defaults) and with linear
  experts;
* scikit-learn `HistGradientBoostingRegressor` / `HistGradientBoostingClassifier` (defaults), the
  model a user would otherwise pick;
* a plain linear model: `Ridge` / `LogisticRegression` on standardised inputs.

Training runs alternate between the models (the machine is shared); medians of the training and
prediction times over the repeats are reported.  Every model is seeded, so the scores do not vary
between repeats.

Run:  PYTHONPATH=src python bench/interpretable_models.py [--rows 10000] [--repeat 3]
"""
import argparse
import statistics
import time

import numpy as np
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import r2_score, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from velkor.data.utils.loading import load_builtin_data
from velkor.models.wrappers.builtin import (VkMoEClassifier, VkMoERegressor, VkNnTreeClassifier,
                                            VkNnTreeRegressor)


def models(classification):
    if classification:
        return {
            "velkor NnTree": lambda: VkNnTreeClassifier(),
            "velkor MoE (boosting)": lambda: VkMoEClassifier(),
            "velkor MoE (linear)": lambda: VkMoEClassifier(expert_type="linear"),
            "sklearn HistGradientBoosting": lambda: HistGradientBoostingClassifier(random_state=0),
            "sklearn LogisticRegression": lambda: make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)),
        }
    return {
        "velkor NnTree": lambda: VkNnTreeRegressor(),
        "velkor MoE (boosting)": lambda: VkMoERegressor(),
        "velkor MoE (linear)": lambda: VkMoERegressor(expert_type="linear"),
        "sklearn HistGradientBoosting": lambda: HistGradientBoostingRegressor(random_state=0),
        "sklearn Ridge": lambda: make_pipeline(StandardScaler(), Ridge()),
    }


def score(model, X, y, classification):
    if classification:
        return roc_auc_score(y, model.predict_proba(X)[:, 1])
    return r2_score(y, model.predict(X))


def run(name, rows, repeat):
    frame = load_builtin_data(name)
    if rows and len(frame) > rows:
        frame = frame.sample(rows, random_state=0)
    X = frame.iloc[:, :-1].to_numpy(dtype=float)
    y = frame.iloc[:, -1].to_numpy()
    classification = name == "TaiwanCredit"
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=0)
    makers = models(classification)
    fit_times = {k: [] for k in makers}
    pred_times = {k: [] for k in makers}
    scores = {}
    for _ in range(repeat):
        for label, make in makers.items():
            model = make()
            t0 = time.perf_counter()
            model.fit(Xtr, ytr)
            t1 = time.perf_counter()
            s = score(model, Xte, yte, classification)
            t2 = time.perf_counter()
            fit_times[label].append(t1 - t0)
            pred_times[label].append(t2 - t1)
            scores[label] = s
    metric = "AUC" if classification else "R2"
    print(f"\n{name}: {len(Xtr)} training rows, {len(Xte)} test rows, {X.shape[1]} features; "
          f"median of {repeat} alternated runs")
    print(f"{'model':32s} {'train s':>9s} {'predict s':>10s} {'test ' + metric:>9s}")
    for label in makers:
        print(f"{label:32s} {statistics.median(fit_times[label]):9.2f} {statistics.median(pred_times[label]):10.3f} "
              f"{scores[label]:9.4f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for name in ("CaliforniaHousing", "TaiwanCredit"):
        run(name, args.rows, args.repeat)


if __name__ == "__main__":
    main()
