"""Models: the model interface, wrappers, built-in models and the model zoo."""
from .wrappers.builtin.xgb_model import VkXGBClassifier, VkXGBRegressor
