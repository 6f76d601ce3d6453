"""Functional-ANOVA extraction of tree ensembles with linear leaves."""
