"""Preprocessing steps and the dataset's preprocessing pipeline."""
