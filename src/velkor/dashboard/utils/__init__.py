"""Dashboard helpers: the HTML report page, the explainability helper and the distribution-shift view."""

from velkor.dashboard.utils.distrib_shift import DistribShift
from velkor.dashboard.utils.explainability import Explainability

__all__ = ["DistribShift", "Explainability"]
