"""Occupancy-grid maps: ROS map_server YAML (+ PGM/PNG), grid-benchmark ``.map`` files and
plain PGM/PNG images, read into a raster of free, occupied and unknown cells, and the exact
cut of a raster's occupied cells into solid rectangles.

A raster's row 0 is the top of the map, as in an image. Cell (row r, col c) of a map with
``rows`` rows covers x in [x0 + c*res, x0 + (c+1)*res] and y in
[y0 + (rows-1-r)*res, y0 + (rows-r)*res], where (x0, y0) is the map's origin, the lower-left
corner of its lower-left cell (as in ROS).

Occupied cells become solid rectangles: each row's maximal runs of occupied cells, each
merged with the identical runs in the rows below it. The rectangles tile the occupied region
without overlap and without holes, so free space enclosed by walls stays free. Their sides
lie on the border of the occupied region (a run ends where a free cell begins), so the only
seams between rectangles are horizontal. The core's point test counts a solid rectangle's
bottom edge as inside and its top and side edges as outside, so a point on a seam belongs
to the rectangle above it, and every point whose surrounding cells are all occupied (on an
edge between two occupied cells or at a corner of four) is not free. Its segment test counts
any touch as meeting: a segment that touches an occupied cell is blocked, also through the
corner where two occupied cells meet diagonally.

``raster`` holds the raster and its cut into rectangles, ``formats`` the file readers.
"""

from .formats import MODES, PathLike, classify, parse_yaml, read, read_cells
from .raster import (
    FREE,
    OCCUPIED,
    UNKNOWN,
    UNKNOWN_AS,
    Raster,
    as_occupied,
    cell_edges,
    check_cells,
    check_origin,
    check_resolution,
    check_size,
    check_unknown,
    raster_rectangles,
    rectangle_rings,
    rectangles,
)

# Pickles of map worlds name the raster here, where it is documented.
Raster.__module__ = __name__

__all__ = [
    "FREE",
    "MODES",
    "OCCUPIED",
    "UNKNOWN",
    "UNKNOWN_AS",
    "PathLike",
    "Raster",
    "as_occupied",
    "cell_edges",
    "check_cells",
    "check_origin",
    "check_resolution",
    "check_size",
    "check_unknown",
    "classify",
    "parse_yaml",
    "raster_rectangles",
    "read",
    "read_cells",
    "rectangle_rings",
    "rectangles",
]
