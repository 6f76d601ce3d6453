"""Chart settings: palettes (config) and sizing helpers (utils)."""

from plotvane.plot import config, utils

__all__ = ["config", "utils"]
