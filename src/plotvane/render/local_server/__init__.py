"""State of linked charts in the kernel."""

from plotvane.render.local_server import utils

__all__ = ["utils"]
