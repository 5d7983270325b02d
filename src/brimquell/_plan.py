"""Pickles of paths made by earlier versions name their class here."""

from .planning import NoPathError, Path

__all__ = ["NoPathError", "Path"]
