"""Pictures of worlds, roadmaps and paths (needs matplotlib: ``brimquell[plot]``)."""

from __future__ import annotations

import numpy as np

from . import _validate as check
from .motion import Holonomic
from .planning import Path
from .planning.path import motion_turns
from .roadmap import edges
from .robots import Disc, Point, robot_or_point, wrap_angle
from .world import World, maps
from .world.world import as_world


def draw(
    world: World,
    roadmap=None,
    path: Path | None = None,
    ax=None,
    *,
    edge_color="0.75",
    path_color="tab:red",
    robot=None,
    poses: int = 15,
):
    """Draw ``world``'s obstacles, the edges of ``roadmap`` (one LineCollection, so
    large roadmaps draw fast; a roadmap of poses by its positions) and ``path`` with
    its start and goal marked, with equal
    aspect and the world's bounds as limits. A path with a motion model other than
    ``Holonomic()`` is drawn along its motions' curves, not their chords. A world read from a map shows its
    occupancy grid instead of its obstacles (free, unknown and occupied cells in three
    shades) under the roadmap and path, with the axes in metres. With a robot that has
    a body (``robot``, or else the path's own), its outline is drawn at ``poses``
    poses evenly spaced along the path by length, the start and goal among them.
    Returns the matplotlib Axes (a new figure's when ``ax`` is None)."""
    try:
        import matplotlib.pyplot as plt
        from matplotlib.collections import LineCollection, PolyCollection
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("drawing needs matplotlib: pip install 'brimquell[plot]'") from None
    as_world(world)
    if ax is None:
        _, ax = plt.subplots(figsize=(6, 6))
    x0, y0, x1, y1 = world.bounds
    ax.add_patch(plt.Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, lw=1.0, color="0.2"))
    if roadmap is not None:
        e = edges(roadmap, unique=True)
        xy = e.states[:, :2]  # a footprint's roadmap is drawn by its positions
        if len(e.index):
            segs = np.stack([xy[e.index[:, 0]], xy[e.index[:, 1]]], axis=1)
            ax.add_collection(LineCollection(segs, colors=edge_color, linewidths=0.4, zorder=1))
        if len(xy):
            ax.plot(xy[:, 0], xy[:, 1], ".", color="0.55", ms=1.5, zorder=2)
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
        if isinstance(path, Path) and path.arcs is not None and path.length > 0:
            path = path.resample(path.length / 1024)  # its arcs drawn as arcs
        s = np.asarray(path.states if isinstance(path, Path) else path, dtype=float)
        body = _body(robot, path)
        if body is not None:
            along = poses_along(_as_path(path, body), max(2, int(poses)))
            ax.add_collection(
                PolyCollection(
                    [outline(body, q) for q in along],
                    facecolors=(0.12, 0.47, 0.71, 0.18),
                    edgecolors="tab:blue",
                    linewidths=0.8,
                    zorder=4,
                )
            )
        curve = _curve(path) if isinstance(path, Path) else s
        ax.plot(curve[:, 0], curve[:, 1], "-", color=path_color, lw=2.0, zorder=4)
        ax.plot(*s[0, :2], "o", color="tab:green", ms=8, zorder=5, label="start")
        ax.plot(*s[-1, :2], "*", color="tab:blue", ms=12, zorder=5, label="goal")
    pad = 0.02 * max(x1 - x0, y1 - y0)
    ax.set_xlim(x0 - pad, x1 + pad)
    ax.set_ylim(y0 - pad, y1 + pad)
    ax.set_aspect("equal")
    return ax


# Grey levels of free, occupied and unknown cells.
_SHADES = {"free": 1.0, "occupied": 0.25, "unknown": 0.72}


def _draw_raster(ax, raster) -> None:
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


# --- robots along paths -------------------------------------------------------------------


def _body(robot, path):
    """The robot to draw: ``robot``, else the path's own; None for a point."""
    if robot is None:
        robot = path.robot if isinstance(path, Path) else None
    robot = robot_or_point(robot)
    return None if isinstance(robot, Point) else robot


def _as_path(path, robot) -> Path:
    if isinstance(path, Path):
        return Path(path.states, robot=robot, motion=path.motion)
    return Path(path, robot=robot)


# A path with a motion model is drawn through poses this share of its length apart
# (a car's also at most this share of its turning radius), and at most this many.
_CURVE_SHARE = 1 / 512
_CURVE_RADIUS_SHARE = 1 / 16
_CURVE_MOST = 20000


def _curve(path: Path) -> np.ndarray:
    """The positions to draw ``path`` through: its states, or for a motion model other
    than Holonomic poses along its motions' curves."""
    s = path.states
    if isinstance(path.motion, Holonomic) or len(s) < 2:
        return s
    length = path.length
    if not length > 0:
        return s
    step = length * _CURVE_SHARE
    radius = getattr(path.motion, "turning_radius", None)
    if radius is not None:
        step = max(min(step, radius * _CURVE_RADIUS_SHARE), length / _CURVE_MOST)
    return path.resample(step).states


def poses_along(path: Path, count: int) -> np.ndarray:
    """``count`` configurations evenly spaced along ``path`` by its length (its start
    first and its goal last), the heading turning as the path's motions do (along
    their curves, for a motion model other than Holonomic)."""
    s = path.states
    if len(s) == 1:
        return np.repeat(s, count, axis=0)
    seg = path._segment_distances()
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    at = np.linspace(0.0, cum[-1], count)
    i = np.clip(np.searchsorted(cum, at, side="right") - 1, 0, len(seg) - 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        t = np.where(seg[i] > 0, (at - cum[i]) / seg[i], 0.0)
    t = np.clip(t, 0.0, 1.0)[:, None]
    a, b = s[i], s[i + 1]
    if path._motion is not None:
        out = path._motion_poses(a, b, t[:, 0])
    else:
        out = a + t * (b - a)
    if path._motion is None and s.shape[1] == 3:
        out[:, 2] = wrap_angle(a[:, 2] + t[:, 0] * motion_turns(a, b))
    out[0], out[-1] = s[0], s[-1]
    return out


def outline(robot, config) -> np.ndarray:
    """The robot's outline placed at ``config``: the footprint's vertices turned and
    moved, or a disc's circle as a polygon of 48 vertices."""
    if isinstance(robot, Disc):
        a = np.linspace(0.0, 2 * np.pi, 48, endpoint=False)
        return np.column_stack(
            [config[0] + robot.radius * np.cos(a), config[1] + robot.radius * np.sin(a)]
        )
    v = robot.vertices
    c, s = np.cos(config[2]), np.sin(config[2])
    return np.column_stack(
        [config[0] + c * v[:, 0] - s * v[:, 1], config[1] + s * v[:, 0] + c * v[:, 1]]
    )


def animate(
    world: World,
    path: Path,
    file,
    *,
    robot=None,
    roadmap=None,
    fps: int = 10,
    frames: int = 40,
    dpi: int = 80,
    path_color="tab:red",
) -> str:
    """Write a GIF of the robot (``robot``, else the path's own; a point is a dot)
    moving along ``path`` through ``world``: ``frames`` frames at ``fps`` frames a
    second, the robot at poses evenly spaced along the path by length (the first frame
    at the start, the last at the goal), over the picture ``draw`` makes (with
    ``roadmap`` if given). Needs matplotlib and Pillow (``brimquell[plot]``). Returns
    the file's name."""
    import os

    try:
        import matplotlib.pyplot as plt
        from matplotlib.animation import FuncAnimation, PillowWriter
        from matplotlib.patches import Polygon as PolygonPatch
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("animating needs matplotlib: pip install 'brimquell[plot]'") from None
    try:
        import PIL  # noqa: F401
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("animating needs Pillow: pip install 'brimquell[plot]'") from None
    as_world(world)
    if not isinstance(path, Path):
        path = Path(path, robot=robot)
    fps = check.count("fps", fps, 1)
    frames = check.count("frames", frames, 1)
    body = _body(robot, path)
    along = poses_along(_as_path(path, body), frames)
    ax = draw(world, roadmap, path, path_color=path_color, robot=body, poses=2)
    fig = ax.figure
    if body is None:
        (mover,) = ax.plot([], [], "o", color="tab:blue", ms=9, zorder=6)

        def show(i):
            mover.set_data([along[i, 0]], [along[i, 1]])
            return (mover,)

    else:
        mover = PolygonPatch(
            outline(body, along[0]), closed=True, fc="tab:blue", ec="navy", alpha=0.8, zorder=6
        )
        ax.add_patch(mover)

        def show(i):
            mover.set_xy(outline(body, along[i]))
            return (mover,)

    anim = FuncAnimation(fig, show, frames=frames, interval=1000 / fps, blit=False)
    name = os.fspath(file)
    try:
        anim.save(name, writer=PillowWriter(fps=fps), dpi=dpi)
    finally:
        plt.close(fig)
    return name
