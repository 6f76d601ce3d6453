"""The dashboard's panels, their base, component builders and model catalogue."""

from velkor.dashboard.panels.base import BasePanel
from velkor.dashboard.panels.explain_view import ExplainView
from velkor.dashboard.panels.explore2d_view import Explore2DView
from velkor.dashboard.panels.explore_multivar_view import ExploreMultivarView
from velkor.dashboard.panels.fairness_view import FairnessPanel
from velkor.dashboard.panels.model_compare_view import ModelComparePanel
from velkor.dashboard.panels.prep_view import PrepView
from velkor.dashboard.panels.ranking_view import ModelRankingView
from velkor.dashboard.panels.registry_view import RegistryView
from velkor.dashboard.panels.scatter3d_view import Scatter3DView
from velkor.dashboard.panels.summary_view import SummaryView
from velkor.dashboard.panels.tests_view import ModelTestsView
from velkor.dashboard.panels.tuning_view import TuningView
from velkor.dashboard.panels.weak_spot_view import WeakSpotView
from velkor.dashboard.panels.zoo_view import ZooView

__all__ = [
    "BasePanel",
    "ExplainView",
    "Explore2DView",
    "ExploreMultivarView",
    "FairnessPanel",
    "ModelComparePanel",
    "ModelRankingView",
    "ModelTestsView",
    "PrepView",
    "RegistryView",
    "Scatter3DView",
    "SummaryView",
    "TuningView",
    "WeakSpotView",
    "ZooView",
]
