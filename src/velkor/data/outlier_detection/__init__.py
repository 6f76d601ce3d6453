"""Outlier detection analyses."""
