"""Data utilities: column statistics, data checks and built-in example data sets."""
