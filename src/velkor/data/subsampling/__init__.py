"""Subsampling analyses."""
