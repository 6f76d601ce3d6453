"""Comparisons of several models on the same tests."""
