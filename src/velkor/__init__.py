"""velkor: develop and validate machine-learning models on tabular data."""

__version__ = "0.1.0"

from .vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod as VazuZovod  # noqa: E402
