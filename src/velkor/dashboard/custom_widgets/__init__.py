"""The dashboard's own template widgets (tables)."""
