"""Diagnoses of a model: accuracy, residuals, segments, robustness, reliability, resilience, fairness."""
