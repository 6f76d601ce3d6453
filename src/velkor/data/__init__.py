"""Datasets: the dataset object, its metadata, analyses and the built-in example data."""
