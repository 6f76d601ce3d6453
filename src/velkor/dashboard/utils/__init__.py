"""Dashboard helpers: the HTML report page, the explainability helper, the distribution-shift view and the
segment diagnosis of the weakness panel."""

from velkor.dashboard.utils.distrib_shift import DistribShift
from velkor.dashboard.utils.explainability import Explainability
from velkor.dashboard.utils.weakness_slicing import WeaknessSlicing

__all__ = ["DistribShift", "Explainability", "WeaknessSlicing"]
