"""Feature selection analyses."""
