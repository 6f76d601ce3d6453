"""Explanations of a model: permutation importance, partial dependence, ALE, LIME, SHAP."""
