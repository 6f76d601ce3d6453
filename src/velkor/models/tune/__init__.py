"""Hyper-parameter tuning: grid, random, particle-swarm and optuna searches with cross-validation."""
from .gridsweep import ModelTuneGridSweep
from .optuna import ModelTuneOptuna, OptunaSearchCV
from .pso import ModelTunePSO, PSOSearchCV
from .randomsweep import ModelTuneRandomSweep

__all__ = ["ModelTuneGridSweep", "ModelTuneOptuna", "ModelTunePSO", "ModelTuneRandomSweep", "OptunaSearchCV",
           "PSOSearchCV"]
