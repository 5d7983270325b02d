"""The package's exception and warning types, in the lowest layer so that every module
can raise them without importing the module that usually does.

``NoPathError`` and ``HolesFilledWarning`` are also in the package's namespace
(``brimquell.NoPathError``); ``NoPathError`` in ``brimquell.planning`` too.
"""

from __future__ import annotations

__all__ = ["HolesFilledWarning", "NoPathError", "WKTError"]


class NoPathError(RuntimeError):
    """No path joins start and goal through the roadmap.

    ``side`` says where the break is: ``"start"`` or ``"goal"`` when that point reaches
    no roadmap state by a free straight edge, ``"both"`` when neither does, and None
    when both reach the roadmap but in parts of it that are not connected.
    """

    def __init__(self, message: str, side: str | None):
        super().__init__(message)
        self.side = side

    def __reduce__(self):
        # Pickled with its side, so that it crosses process boundaries (a pool's
        # worker raising it) intact.
        return (type(self), (str(self), self.side))


class HolesFilledWarning(UserWarning):
    """Filling the holes of a shapely obstacle took most of a world's free area (a
    polygon whose hole is the floor, as a map's outer wall unioned into one polygon)."""


class WKTError(ValueError):
    """Text that is not the Well-Known Text this reader understands."""
