"""Dashboard helpers: the HTML report page."""
