"""Pickles of roadmaps and k-d trees made by earlier versions name their
reconstructors here."""

from .roadmap.files import _unpickle_kdtree, _unpickle_roadmap

__all__ = ["_unpickle_kdtree", "_unpickle_roadmap"]
