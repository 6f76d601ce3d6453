"""Interpretation of inherently interpretable models."""
