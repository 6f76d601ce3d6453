"""velkor: develop and validate machine-learning models on tabular data."""

__version__ = "0.1.0"

__all__ = ["DataSet", "VazuZovod"]

# The two re-exports load on first use, so that importing one module of the
# package (or the charting package, which uses the binding kit) does not load
# the whole dataset and test-suite stack.
_EXPORTS = {
    "DataSet": ("velkor.data.workspace_dataset", "WorkspaceDataset"),
    "VazuZovod": ("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod"),
}


def __getattr__(name):
    if name in _EXPORTS:
        import importlib

        module, attr = _EXPORTS[name]
        value = getattr(importlib.import_module(module), attr)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'velkor' has no attribute {name!r}")


def __dir__():
    # Tab completion and dir() offer the lazy exports before their first use.
    return sorted(set(globals()) | set(_EXPORTS))
