"""Planning: ``plan`` through a roadmap and the ``Path`` it returns."""

from ..errors import NoPathError
from .path import Path
from .plan import plan

__all__ = ["NoPathError", "Path", "plan"]
