"""Two-sample data tests."""
