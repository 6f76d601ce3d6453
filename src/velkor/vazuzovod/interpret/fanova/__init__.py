"""Functional-ANOVA interpretation: effects, importances and their extraction from tree ensembles."""
