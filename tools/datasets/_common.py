"""Shared plumbing of the data set generators: where the files go and how they are written."""
import argparse
import pathlib

import numpy as np

DATASET_DIR = pathlib.Path(__file__).resolve().parents[2] / "src" / "velkor" / "data" / "dataset"


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def write_csv(frame, name, out_dir=None):
    """Write one data set as <out_dir>/<name>.csv (comma separated, header line, no index)."""
    folder = pathlib.Path(out_dir) if out_dir is not None else DATASET_DIR
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.csv"
    frame.to_csv(path, index=False, lineterminator="\n")
    return path


def main(build, name, default_seed, description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--out", default=None, help=f"output folder (default: {DATASET_DIR})")
    parser.add_argument("--seed", type=int, default=default_seed, help="random seed (default: %(default)s)")
    args = parser.parse_args()
    frame = build(seed=args.seed)
    path = write_csv(frame, name, args.out)
    print(f"{path}: {frame.shape[0]} rows, {frame.shape[1]} columns")
