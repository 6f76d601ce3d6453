"""Datasets, their metadata, preprocessing, exploration and screening."""
