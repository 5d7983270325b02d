"""Roadmaps: seeded builds, exact files and pickling, export to other libraries."""

from .build import build_roadmap, seed_state
from .export import Edges, edges, to_networkx, to_scipy, vertex_states
from .files import FORMAT_VERSION, load, register_pickling, save

__all__ = [
    "FORMAT_VERSION",
    "Edges",
    "build_roadmap",
    "edges",
    "load",
    "register_pickling",
    "save",
    "seed_state",
    "to_networkx",
    "to_scipy",
    "vertex_states",
]
