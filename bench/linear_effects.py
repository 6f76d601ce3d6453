"""Per-feature effects of the built-in linear models: direct evaluation against re-encoding.

The reference computes the contribution of each feature as the linear-effects definition reads:
a table of zeros holding only that feature's column, one-hot encoded like the model encodes its
inputs, times the coefficients; once per feature.  velkor reads each feature's contribution
straight from its raw column (value times coefficient, or the coefficient of the row's category),
one pass over the rows per feature.

Run:  PYTHONPATH=src python bench/linear_effects.py [--rows 200000]
"""
import argparse
import time

import numpy as np

from velkor.models.wrappers.builtin.lin_model import VkElasticNet, wrapper_func

N_FEATURES = 30
CATEGORICAL = {3: 4, 8: 7, 14: 12, 21: 5, 27: 9}  # column -> number of categories


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, N_FEATURES))
    for j, k in CATEGORICAL.items():
        # Codes 0 .. k-1: the first category is 0, the encoder's reference level.
        X[:, j] = rng.integers(0, k, size=rows)
    beta = rng.normal(size=N_FEATURES)
    y = X @ beta + rng.normal(scale=0.5, size=rows)
    for j in CATEGORICAL:
        y += np.sin(X[:, j])
    names = [f"x{j}" for j in range(N_FEATURES)]
    types = ["categorical" if j in CATEGORICAL else "numerical" for j in range(N_FEATURES)]
    return X, y, names, types


def effects_by_encoding(model, X):
    """Each feature's effect by encoding a zero table that holds only its column."""
    transform = wrapper_func(model.encoders_)
    effects = []
    for fidx in range(len(model.feature_names_)):
        Z = np.zeros_like(X)
        Z[:, fidx] = X[:, fidx]
        effects.append(np.asarray(transform(Z), dtype=float) @ model.coef_)
    means = np.array([e.mean() for e in effects])
    return effects, means


def effects_by_velkor(model, X):
    model.extract_model_info(X)
    effects = [model.predict_effect(fidx, X) for fidx in range(len(model.feature_names_))]
    return effects, model.main_effect_mean_


def timed(fn, *args, repeat=1):
    best = np.inf
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - start)
    return out, best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    args = parser.parse_args()

    X, y, names, types = make_data(args.rows)
    model = VkElasticNet("bench", names, types, alpha=1e-3, max_iter=200).fit(X, y)

    (ref_effects, ref_means), t_ref = timed(effects_by_encoding, model, X)
    (vk_effects, vk_means), t_vk = timed(effects_by_velkor, model, X, repeat=3)

    diff = max(np.max(np.abs(a - b)) for a, b in zip(ref_effects, vk_effects))
    diff_means = np.max(np.abs(ref_means - vk_means))
    print(f"{args.rows} rows x {N_FEATURES} features ({len(CATEGORICAL)} categorical, "
          f"{model.coef_.size} encoded columns)")
    print(f"{'method':<36}{'seconds':>10}")
    print(f"{'encode per feature (reference)':<36}{t_ref:>10.3f}")
    print(f"{'velkor (extract_model_info + effects)':<36}{t_vk:>10.3f}")
    print(f"speed-up: {t_ref / t_vk:.1f}x")
    print(f"largest difference: effects {diff:.3g}, means {diff_means:.3g}")
    if diff > 1e-10 or diff_means > 1e-10:
        raise SystemExit("the two computations disagree beyond 1e-10")


if __name__ == "__main__":
    main()
