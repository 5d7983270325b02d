"""Pictures of worlds, roadmaps and paths (needs matplotlib: ``brimquell[plot]``)."""

from __future__ import annotations

import numpy as np

from . import _validate as check
from .planning import Path
from .roadmap import edges
from .world import World


def draw(
    world: World,
    roadmap=None,
    path: Path | None = None,
    ax=None,
    *,
    edge_color="0.75",
    path_color="tab:red",
):
    """Draw ``world``'s obstacles, the edges of ``roadmap`` (one LineCollection, so
    large roadmaps draw fast) and ``path`` with its start and goal marked, with equal
    aspect and the world's bounds as limits. A world read from a map shows its
    occupancy grid instead of its obstacles (free, unknown and occupied cells in three
    shades) under the roadmap and path, with the axes in metres. Returns the matplotlib
    Axes (a new figure's when ``ax`` is None)."""
    try:
        import matplotlib.pyplot as plt
        from matplotlib.collections import LineCollection, PolyCollection
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("drawing needs matplotlib: pip install 'brimquell[plot]'") from None
    check.world(world)
    if ax is None:
        _, ax = plt.subplots(figsize=(6, 6))
    x0, y0, x1, y1 = world.bounds
    ax.add_patch(plt.Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, lw=1.0, color="0.2"))
    if roadmap is not None:
        e = edges(roadmap, unique=True)
        if len(e.index):
            segs = np.stack([e.states[e.index[:, 0]], e.states[e.index[:, 1]]], axis=1)
            ax.add_collection(LineCollection(segs, colors=edge_color, linewidths=0.4, zorder=1))
        if len(e.states):
            ax.plot(e.states[:, 0], e.states[:, 1], ".", color="0.55", ms=1.5, zorder=2)
    raster = world._raster
    if raster is not None:
        _draw_raster(ax, raster)
    else:
        ax.add_collection(
            PolyCollection(
                [p.points for p in world.obstacles], facecolors="0.35", edgecolors="0.15", zorder=3
            )
        )
    if path is not None:
        s = np.asarray(path.states if isinstance(path, Path) else path, dtype=float)
        ax.plot(s[:, 0], s[:, 1], "-", color=path_color, lw=2.0, zorder=4)
        ax.plot(*s[0], "o", color="tab:green", ms=8, zorder=5, label="start")
        ax.plot(*s[-1], "*", color="tab:blue", ms=12, zorder=5, label="goal")
    pad = 0.02 * max(x1 - x0, y1 - y0)
    ax.set_xlim(x0 - pad, x1 + pad)
    ax.set_ylim(y0 - pad, y1 + pad)
    ax.set_aspect("equal")
    return ax


# Grey levels of free, occupied and unknown cells.
_SHADES = {"free": 1.0, "occupied": 0.25, "unknown": 0.72}


def _draw_raster(ax, raster) -> None:
    from .world import maps

    shade = np.empty(raster.cells.shape, dtype=np.float32)
    shade[raster.cells == maps.FREE] = _SHADES["free"]
    shade[raster.cells == maps.OCCUPIED] = _SHADES["occupied"]
    shade[raster.cells == maps.UNKNOWN] = _SHADES["unknown"]
    x0, y0, x1, y1 = raster.bounds
    ax.imshow(
        shade,
        cmap="gray",
        vmin=0.0,
        vmax=1.0,
        origin="upper",  # row 0 is the top of the map
        extent=(x0, x1, y0, y1),
        interpolation="nearest",
        zorder=0,
    )
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
