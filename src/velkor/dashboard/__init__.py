"""The dashboard: panels, widgets and the report of registered test results."""
