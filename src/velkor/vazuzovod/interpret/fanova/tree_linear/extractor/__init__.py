"""Extractors of tree ensembles with linear leaves."""
