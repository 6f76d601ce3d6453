"""Extractors of tree ensembles with constant leaves."""
