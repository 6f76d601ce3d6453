"""Interpretation of the built-in linear models."""
