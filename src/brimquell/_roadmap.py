"""Pickles of roadmaps, k-d trees and edge lists made by earlier versions name their
reconstructors and classes here."""

from .roadmap.export import Edges
from .roadmap.files import _unpickle_kdtree, _unpickle_roadmap

__all__ = ["Edges", "_unpickle_kdtree", "_unpickle_roadmap"]
