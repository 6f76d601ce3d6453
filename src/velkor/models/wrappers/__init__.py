"""Adapters that give outside estimators, prediction functions and pre-scored columns the model interface."""
