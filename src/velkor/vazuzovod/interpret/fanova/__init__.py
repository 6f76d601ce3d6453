"""Functional-ANOVA decomposition of models and its interpretation."""
