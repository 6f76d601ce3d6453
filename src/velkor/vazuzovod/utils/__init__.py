"""Helpers shared by the tests: metrics, segment bins and the slicing base."""
