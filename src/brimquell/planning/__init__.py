"""Planning: ``plan`` through a roadmap and the ``Path`` it returns."""

from .path import Path
from .plan import NoPathError, plan

__all__ = ["NoPathError", "Path", "plan"]
