"""Data utilities: column statistics, data checks and the built-in example data sets."""
