"""Built-in models: linear models, decision trees, gradient boosting and the XGBoost models."""
from .lin_model import VkElasticNet, VkLogisticRegression
from .dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
from .gradboosting import VkGradBoostingClassifier, VkGradBoostingRegressor
from .xgb_model import VkXGBClassifier, VkXGBRegressor
