"""Datasets: the dataset container, its column metadata and the data analyses."""
