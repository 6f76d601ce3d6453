"""Interpretation of ReLU networks by their local linear models."""
