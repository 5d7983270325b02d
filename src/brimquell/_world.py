"""Pickles of worlds made by earlier versions name their reconstructors here."""

from .world.world import _world_from_arrays, _world_from_raster

__all__ = ["_world_from_arrays", "_world_from_raster"]
