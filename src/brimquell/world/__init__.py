"""Worlds: bounds and solid polygon obstacles, read from arrays, shapely, GeoJSON, WKT
or occupancy-grid maps."""

from ..errors import HolesFilledWarning
from .world import World

__all__ = ["World", "HolesFilledWarning"]
