"""Dashboard helpers: the HTML report page and the distribution-shift view."""

from velkor.dashboard.utils.distrib_shift import DistribShift

__all__ = ["DistribShift"]
