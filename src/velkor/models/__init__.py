"""Models: the model interface, wrappers, built-in models and the model zoo."""
