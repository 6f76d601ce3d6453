"""Functional-ANOVA extraction and purification of a boosted-tree model: velkor against NumPy.

The model is an XGBoost regressor of 500 depth-2 trees on 20 features.  Both sides read the fitted
booster, walk every tree into leaf boxes, group the leaves into main effects and pairwise
interactions, purify every interaction on the same 1,000 rows (row and column means moved into the
main effects sweep after sweep, then each main effect centred) and give the same effects:

* NumPy: a straightforward implementation written here, with the booster's JSON document read by
  `json.loads`, the trees walked in Python and the grids filled and purified with NumPy;
* velkor: the model's `extract_model_info` (the dispatcher and its XGBoost extractor).

The floor is what any reader of the model pays: XGBoost writing its model document plus one
prediction of the 1,000 rows.  Both sides start from the fitted model, so both pay XGBoost for its
model document (JSON for the NumPy side, the faster UBJSON for velkor); the speed-up is also given
for the extraction proper, each side's time less XGBoost's writing of the document it reads.
Runs alternate; medians are reported (the machine is shared).

Run:  PYTHONPATH=src python bench/fanova_extraction.py [--trees 500] [--repeat 7]
"""
import argparse
import json
import time

import numpy as np

from velkor.models.wrappers.builtin.xgb_model import VkXGBRegressor

P = 20
TOLERANCE = 1e-3


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, P))
    y = X[:, 0] + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] - X[:, 4] * X[:, 5] + 0.5 * X[:, 6] * X[:, 10]
    for j in range(11, P):
        y = y + 0.2 * X[:, j] * X[:, j - 11]
    return X, y + rng.normal(scale=0.1, size=rows)


# ---------------------------------------------------------------------------- NumPy


def numpy_extraction(model, X):
    booster = model.estimator.get_booster()
    doc = json.loads(booster.save_raw(raw_format="json"))["learner"]
    base = float(np.float32(doc["learner_model_param"]["base_score"].strip("[]")))
    # Leaf boxes: {feature: [lower, upper]} (x in [lower, upper), single precision) and values.
    groups = {}
    intercept = base
    for tree in doc["gradient_booster"]["model"]["trees"]:
        left, right = tree["left_children"], tree["right_children"]
        feature, cond = tree["split_indices"], tree["split_conditions"]
        stack = [(0, {})]
        while stack:
            node, box = stack.pop()
            if left[node] == -1:
                value = float(np.float32(cond[node]))
                key = tuple(sorted(box))
                if not key:
                    intercept += value
                else:
                    groups.setdefault(key, []).append(({f: tuple(b) for f, b in box.items()}, value))
                continue
            f, t = feature[node], float(np.float32(cond[node]))
            lo, hi = box.get(f, (-np.inf, np.inf))
            lbox, rbox = dict(box), dict(box)
            lbox[f] = (lo, min(hi, t))
            rbox[f] = (max(lo, t), hi)
            stack.append((right[node], rbox))
            stack.append((left[node], lbox))
    mains, pairs = {}, {}
    for key, leaves in groups.items():
        edges = [np.unique([b for box, _ in leaves for b in box[f]] + [-np.inf, np.inf]) for f in key]
        values = np.zeros(tuple(len(e) - 1 for e in edges))
        for box, value in leaves:
            ranges = [slice(np.searchsorted(e, box[f][0]), np.searchsorted(e, box[f][1])) for e, f in zip(edges, key)]
            values[tuple(ranges)] += value
        if len(key) == 1:
            mains[key] = (edges[0], values)
        else:
            pairs[key] = (edges, values)
    # Union edges of every feature; main effects on them.
    union = {}
    for key, (edges, _) in list(mains.items()) + list(pairs.items()):
        for f, e in zip(key, edges if len(key) == 2 else [edges]):
            union[f] = np.union1d(union.get(f, e), e)
    Xs = X.astype(np.float32).astype(float)

    def steps(edges, x):
        return np.searchsorted(edges[1:-1], x, side="right")

    main_values = {}
    for f, e in union.items():
        v = np.zeros(len(e) - 1)
        if (f,) in mains:
            old_e, old_v = mains[(f,)]
            v = old_v[np.searchsorted(old_e, e[:-1], side="right") - 1]
        main_values[f] = v
    for (a, b), (edges, values) in pairs.items():
        ra, rb = steps(edges[0], Xs[:, a]), steps(edges[1], Xs[:, b])
        W = np.zeros(values.shape)
        np.add.at(W, (ra, rb), 1.0)
        scale = np.abs(values[W > 0]).max()
        map_a = np.searchsorted(edges[0], union[a][:-1], side="right") - 1
        map_b = np.searchsorted(edges[1], union[b][:-1], side="right") - 1
        if scale > 0:
            for _ in range(1000):
                wr = W.sum(axis=1)
                mu_r = np.divide((W * values).sum(axis=1), wr, out=np.zeros_like(wr), where=wr > 0)
                values -= mu_r[:, None]
                main_values[a] += mu_r[map_a]
                wc = W.sum(axis=0)
                mu_c = np.divide((W * values).sum(axis=0), wc, out=np.zeros_like(wc), where=wc > 0)
                values -= mu_c[None, :]
                main_values[b] += mu_c[map_b]
                if max(np.abs(mu_r).max(), np.abs(mu_c).max()) <= TOLERANCE * scale:
                    break
            mu = (W * values).sum() / W.sum()
            values -= mu
            intercept += mu
    for f, v in main_values.items():
        mu = v[steps(union[f], Xs[:, f])].mean()
        v -= mu
        intercept += mu
    return intercept, {f: (union[f], v) for f, v in main_values.items()}, pairs


# ---------------------------------------------------------------------------- velkor


def velkor_extraction(model, X):
    model.extract_model_info(X=X, feature_names=[f"x{j}" for j in range(P)], feature_types=["numerical"] * P)
    return model


def floor(model, X):
    model.estimator.get_booster().save_raw(raw_format="ubj")
    model.estimator.predict(X)


def same_effects(model, reference):
    intercept, mains, pairs = reference
    effects = model.velkor_effects_
    worst = abs(model.velkor_intercept_ - intercept)
    assert len(effects["main_effect"]) == len(mains) and len(effects["interaction"]) == len(pairs)
    for f, (edges, values) in mains.items():
        record = effects["main_effect"][f"x{f}"]
        assert np.array_equal(record["splits"][0], edges)
        worst = max(worst, np.abs(record["values"] - values).max())
    for (a, b), (edges, values) in pairs.items():
        record = effects["interaction"][f"x{a} & x{b}"]
        assert np.array_equal(record["splits"][0], edges[0]) and np.array_equal(record["splits"][1], edges[1])
        worst = max(worst, np.abs(record["values"][:-1, :-1] - values).max())
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    X, y = make_data(5000)
    model = VkXGBRegressor("bench", n_estimators=args.trees, max_depth=2, learning_rate=0.1, n_jobs=1).fit(X, y)
    rows = X[:1000]  # the purification weighs every row of a table of at most 1,000 rows

    reference = numpy_extraction(model, rows)
    velkor_extraction(model, rows)
    worst = same_effects(model, reference)
    print(f"{args.trees} trees of depth 2 on {P} features; {len(model.velkor_effects_['main_effect'])} main effects, "
          f"{len(model.velkor_effects_['interaction'])} interactions; largest difference {worst:.1e}")

    booster = model.estimator.get_booster()
    steps = (("numpy", numpy_extraction), ("velkor", velkor_extraction), ("floor", floor),
             ("json", lambda m, r: booster.save_raw(raw_format="json")),
             ("ubj", lambda m, r: booster.save_raw(raw_format="ubj")))
    times = {name: [] for name, _ in steps}
    for _ in range(args.repeat):
        for name, fn in steps:
            start = time.perf_counter()
            fn(model, rows)
            times[name].append(time.perf_counter() - start)
    med = {k: float(np.median(v)) * 1e3 for k, v in times.items()}
    print(f"{'method':<40}{'median ms':>10}")
    print(f"{'NumPy (reference)':<40}{med['numpy']:>10.1f}")
    print(f"{'velkor extract_model_info':<40}{med['velkor']:>10.1f}")
    print(f"{'floor (model document + predict)':<40}{med['floor']:>10.1f}")
    print(f"{'  XGBoost writes its JSON / UBJSON':<40}{med['json']:>6.1f} / {med['ubj']:.1f}")
    print(f"speed-up over NumPy: {med['numpy'] / med['velkor']:.1f}x end to end, "
          f"{(med['numpy'] - med['json']) / (med['velkor'] - med['ubj']):.1f}x for the extraction proper")


if __name__ == "__main__":
    main()
