"""Boosted GLM-tree models and their base learner, the GLM tree."""
from .glmtree import VkGLMTreeRegressor
from .glmtreesboost import BaseGLMTreesBooster, VkGLMTreesBoostClassifier, VkGLMTreesBoostRegressor

__all__ = ["BaseGLMTreesBooster", "VkGLMTreeRegressor", "VkGLMTreesBoostClassifier", "VkGLMTreesBoostRegressor"]
