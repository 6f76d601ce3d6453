"""Built-in models: linear models, decision trees, gradient boosting, the XGBoost, LightGBM, CatBoost and
random-forest models, ReLU networks, neural trees and mixtures of experts."""
from .lin_model import VkElasticNet, VkLogisticRegression
from .dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
from .gradboosting import VkGradBoostingClassifier, VkGradBoostingRegressor
from .xgb_model import VkXGBClassifier, VkXGBRegressor
from .tree_ensembles import (
    VkCatBoostClassifier,
    VkCatBoostRegressor,
    VkLGBMClassifier,
    VkLGBMRegressor,
    VkRandForestClassifier,
    VkRandForestRegressor,
)
from .relu_dnn import VkReLUDNNClassifier, VkReLUDNNRegressor
from .nn_tree import VkNnTreeClassifier, VkNnTreeRegressor
from .moe import VkMoEClassifier, VkMoERegressor
