"""Random worlds and random problems on them, reproducible from a seed."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from .. import _validate as check
from ..robots import wrap_angle
from ..world import World
from .model import Problem, _motion, _robot


def random_world(
    n_obstacles: int = 10,
    size: float = 1.5,
    *,
    bounds=(0.0, 0.0, 10.0, 10.0),
    vertices: int = 6,
    seed: int | None = None,
) -> World:
    """A world of ``n_obstacles`` random star-shaped obstacles of about ``size``
    across (each a simple ring of ``vertices`` vertices around a centre drawn uniformly
    so that the obstacle lies inside ``bounds``). Obstacles may overlap. The same
    seed gives the same world."""
    n_obstacles = check.count("n_obstacles", n_obstacles, 0)
    vertices = check.count("vertices", vertices, 3)
    size = float(size)
    if not (np.isfinite(size) and size > 0):
        raise ValueError(f"size must be a positive number, got {size!r}")
    x0, y0, x1, y1 = (float(b) for b in bounds)
    radius = size / 2
    if x1 - x0 <= size or y1 - y0 <= size:
        raise ValueError(f"size {size!r} does not fit in bounds {tuple(bounds)!r}")
    rng = np.random.default_rng(np.random.SeedSequence(check.base_seed(seed)))
    obstacles = []
    for _ in range(n_obstacles):
        cx, cy = rng.uniform([x0 + radius, y0 + radius], [x1 - radius, y1 - radius])
        # Angles strictly increasing within one turn and radii bounded away from zero
        # keep the ring simple (star-shaped around its centre).
        angles = 2 * np.pi * (np.arange(vertices) + rng.uniform(0.1, 0.9, vertices)) / vertices
        radii = radius * rng.uniform(0.55, 1.0, vertices)
        obstacles.append(
            np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)])
        )
    return World(obstacles, (x0, y0, x1, y1))


def random_problems(
    worlds: World | Sequence[World],
    n: int,
    seed: int | None = None,
    *,
    min_distance: float = 0.0,
    **params,
) -> list[Problem]:
    """``n`` problems with start and goal drawn uniformly among the free points of
    the world(s), at least ``min_distance`` apart. With several worlds the problems
    are split among them in contiguous blocks (problems of one world next to each
    other share roadmaps best). ``params`` (``n_states``, ``k``, ``robot``,
    ``motion``, ...) go to every ``Problem``. With a ``robot`` the ends are
    configurations where the robot is free (``World.is_free(..., robot=)``): for a
    footprint, and for any robot with a ``motion`` model other than ``Holonomic()``,
    poses (x, y, theta) with the heading drawn uniformly in [-pi, pi) from the same
    generator (``min_distance`` then applies to the positions). The same seed gives
    the same problems; a footprint's are the same whatever its model."""
    if isinstance(worlds, World):
        worlds = [worlds]
    worlds = list(worlds)
    if not worlds:
        raise ValueError("worlds: give at least one world")
    n = check.count("n", n, 0)
    min_distance = float(min_distance)
    robot = _robot(params.get("robot"))
    poses = _motion(params.get("motion")) is not None
    rng = np.random.default_rng(np.random.SeedSequence(check.base_seed(seed)))
    out = []
    for w, world in enumerate(worlds):
        count = (w + 1) * n // len(worlds) - w * n // len(worlds)
        x0, y0, x1, y1 = world.bounds
        pairs = []
        tries = 0
        while len(pairs) < count:
            tries += 1
            if tries > 1000:
                raise RuntimeError(
                    "world %d: found no free start and goal %r apart in "
                    "1000 rounds of draws" % (w, min_distance)
                )
            m = 2 * (count - len(pairs)) + 16
            pts = _draw(rng, world, robot, m, poses)
            for s, g in zip(pts[0::2], pts[1::2]):
                if (
                    len(pairs) < count
                    and np.hypot(*(g[:2] - s[:2])) >= min_distance
                    and not np.array_equal(s, g)
                ):
                    pairs.append((s, g))
        out.extend(Problem(world, s, g, **params) for s, g in pairs)
    return out


def _draw(rng, world: World, robot, m: int, poses: bool = False) -> np.ndarray:
    """Up to ``m`` configurations drawn uniformly, the free ones (in order); poses
    when ``poses`` is True or the robot's configurations are poses."""
    x0, y0, x1, y1 = world.bounds
    if robot is None and not poses:
        pts = rng.uniform([x0, y0], [x1, y1], size=(m, 2))
        return pts[world.is_free(pts)]
    if poses or robot.dim == 3:
        pts = rng.uniform([x0, y0, -np.pi], [x1, y1, np.pi], size=(m, 3))
        pts[:, 2] = wrap_angle(pts[:, 2])
    else:
        pts = rng.uniform([x0, y0], [x1, y1], size=(m, 2))
    # Whether a pose is free depends on its heading only for a body that turns: a
    # point's or a disc's position is tested as such.
    test = pts if robot is not None and robot.dim == 3 else pts[:, :2]
    if robot is None:
        return pts[world.is_free(test)]
    return pts[np.asarray(world.is_free(test, robot=robot), dtype=bool)]
