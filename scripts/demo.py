"""The end-to-end demo: what velkor can do today, on its own data.

It grows with the package; run it with `make demo`.
"""
import numpy as np

from velkor.utils.arg_checks import validate_features
from velkor.utils.mlflow import get_mlflow_config
from velkor._kit_probe import MeanRegressor


def main():
    home, uri, artifacts = get_mlflow_config()
    print(f"tracking store: {uri}\nartifacts:      {artifacts}")
    validate_features(features=("x1", "x2"), feature_names=["x1", "x2"])
    model = MeanRegressor().fit(np.zeros((3, 1)), np.array([1.0, 2.0, 3.0]))
    print("MeanRegressor prediction:", model.predict(np.zeros((1, 1))))


if __name__ == "__main__":
    main()
