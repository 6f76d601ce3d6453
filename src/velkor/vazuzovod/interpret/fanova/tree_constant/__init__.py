"""Functional-ANOVA extraction of tree ensembles with constant leaves."""
