"""Data side of the toolkit: datasets, their metadata, analyses and the built-in example data sets."""
