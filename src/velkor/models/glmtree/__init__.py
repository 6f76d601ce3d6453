"""Boosted GLM-tree models and their base learner, the GLM tree."""
from .glmtree import VkGLMTreeRegressor
