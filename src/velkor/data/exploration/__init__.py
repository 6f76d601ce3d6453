"""Data summary and exploration analyses."""
