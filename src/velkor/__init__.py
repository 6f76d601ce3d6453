"""velkor: develop and validate machine-learning models on tabular data."""

__version__ = "0.1.0"

from .data.workspace_dataset import WorkspaceDataset as DataSet  # noqa: E402
from .vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod as VazuZovod  # noqa: E402

__all__ = ["DataSet", "VazuZovod"]
