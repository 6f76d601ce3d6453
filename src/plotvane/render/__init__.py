"""Drawing of chart options: in the notebook and as HTML (utils), the chart state (local_server)."""

from plotvane.render import local_server, utils

__all__ = ["local_server", "utils"]
