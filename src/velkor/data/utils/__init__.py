"""Data utilities: type checks, column statistics and the built-in example data sets."""
