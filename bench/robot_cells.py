"""The occupancy-grid test of a rectangular robot that the OMPL peers use, in numpy.

A pose (x, y, theta) of a rectangle ``length`` x ``width`` centred on (x, y) is valid
when the rectangle lies inside the map and overlaps no blocked (occupied or unknown)
cell, touching included: the same answer as ``pose_free`` in ``ompl/rrt_harness.cpp``
(which clips the rectangle row by row), here by the separating-axis test of the
rectangle against each blocked cell under its bounding box.
"""

import math

import numpy as np


class CellGrid:
    """Blocked cells (row 0 the bottom), the cell side and the lower-left corner."""

    def __init__(self, blocked_top_first: np.ndarray, resolution: float, origin):
        self.blocked = np.ascontiguousarray(blocked_top_first[::-1], dtype=bool)
        self.res = float(resolution)
        self.x0, self.y0 = (float(v) for v in origin)
        self.rows, self.cols = self.blocked.shape
        self.x1 = self.x0 + self.cols * self.res
        self.y1 = self.y0 + self.rows * self.res

    @classmethod
    def of_world(cls, world):
        """The grid of a world read with ``World.from_map``: any cell not free is blocked."""
        from brimquell.world import maps

        raster = world._raster
        x0, y0, _, _ = raster.bounds
        return cls(raster.cells != maps.FREE, raster.resolution, (x0, y0))

    def write(self, path: str) -> None:
        """The grid file ``rrt_harness`` reads (top row first)."""
        with open(path, "w") as f:
            f.write(
                "%d %d %.17g %.17g %.17g\n" % (self.rows, self.cols, self.res, self.x0, self.y0)
            )
            for row in self.blocked[::-1]:
                f.write("".join("1" if b else "0" for b in row) + "\n")

    def pose_free(self, x: float, y: float, theta: float, length: float, width: float) -> bool:
        c, s = math.cos(theta), math.sin(theta)
        hl, hw = 0.5 * length, 0.5 * width
        ex = abs(c) * hl + abs(s) * hw  # half extents of the bounding box
        ey = abs(s) * hl + abs(c) * hw
        if x - ex < self.x0 or x + ex > self.x1 or y - ey < self.y0 or y + ey > self.y1:
            return False
        r = self.res
        j0 = max(0, int(math.floor((x - ex - self.x0) / r)))
        j1 = min(self.cols - 1, int(math.floor((x + ex - self.x0) / r)))
        i0 = max(0, int(math.floor((y - ey - self.y0) / r)))
        i1 = min(self.rows - 1, int(math.floor((y + ey - self.y0) / r)))
        ii, jj = np.nonzero(self.blocked[i0 : i1 + 1, j0 : j1 + 1])
        if len(ii) == 0:
            return True
        # Cell centres relative to the robot, on the robot's axes; a cell is a square of
        # half side r/2, whose projection on a unit axis (u, v) has half width
        # r/2 * (|u| + |v|).
        dx = self.x0 + (jj + j0 + 0.5) * r - x
        dy = self.y0 + (ii + i0 + 0.5) * r - y
        half = 0.5 * r * (abs(c) + abs(s))
        along = np.abs(dx * c + dy * s) <= hl + half
        across = np.abs(-dx * s + dy * c) <= hw + half
        return not bool(np.any(along & across))
