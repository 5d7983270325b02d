"""Benchmark sweeps: a grid of roadmap and query settings over worlds and problems."""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence

import numpy as np

from ..motion import MotionModel, motion_or_holonomic, state_dim
from ..robots import robot_or_point
from ..world import World
from .driver import plan_many
from .executors import DEFAULT_TIMEOUT
from .generate import random_problems
from .model import _motion

__all__ = ["sweep", "SweepReport", "DEFAULT_GRID"]

#: The grid ``sweep`` and ``brimquell bench`` use when none is given.
DEFAULT_GRID = {"n_states": [250, 500, 1000, 2000], "k": [5, 10], "shortcut": [False, True]}

_PARAMS = ("n_states", "k", "batch_size", "connect", "weight", "shortcut", "motion")


class SweepReport:
    """Per-setting figures of a sweep. ``rows`` is a list of dicts, one per setting of
    the grid, with the setting's parameters and:

    - ``success``: the fraction of problems solved;
    - ``length``: the mean path length over the problems every setting solved (so
      settings are compared on the same problems), NaN if there are none;
    - ``build_time``: the mean seconds to build one roadmap (one per world);
    - ``query_time``: the mean seconds of one query (and shortcut);
    - with ``optimality=True``: ``optimality_median`` and ``optimality_p90``, the
      median and 90th percentile of length / optimal length over the problems the
      setting solved (the optimum from ``plan(..., planner="exact")``).
    """

    def __init__(self, grid: dict[str, list], rows: list[dict], results):
        self.grid = grid
        self.rows = rows
        self.results = results

    def table(self) -> str:
        """The rows as an aligned text table."""
        keys = list(self.grid)
        head = keys + ["success", "length", "build ms", "query ms"]
        extra = bool(self.rows) and "optimality_median" in self.rows[0]
        if extra:
            head += ["opt med", "opt p90"]
        lines = [
            [str(row[k]) for k in keys]
            + [
                "%.1f%%" % (100 * row["success"]),
                "{:.3f}".format(row["length"]),
                "%.2f" % (1e3 * row["build_time"]),
                "%.3f" % (1e3 * row["query_time"]),
            ]
            + (["%.4f" % row["optimality_median"], "%.4f" % row["optimality_p90"]] if extra else [])
            for row in self.rows
        ]
        widths = [
            max(len(h), *(len(line[i]) for line in lines)) if lines else len(h)
            for i, h in enumerate(head)
        ]
        out = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
        out.append("-" * len(out[0]))
        out += ["  ".join(c.rjust(w) for c, w in zip(line, widths)) for line in lines]
        return "\n".join(out)

    def plot(self, file=None, x: str | None = None):
        """Success rate, path length, build and query time (and optimality when the
        sweep measured it) against ``x`` (default: the grid's first parameter), one line
        per combination of the other parameters.
        Saves to ``file`` when given; returns the matplotlib figure."""
        import matplotlib.pyplot as plt

        x = x or next(iter(self.grid))
        others = [k for k in self.grid if k != x]
        panels = [
            ("success", "success rate", 1.0),
            ("length", "path length (common)", 1.0),
            ("build_time", "roadmap build (ms)", 1e3),
            ("query_time", "query (ms)", 1e3),
        ]
        if "optimality_median" in self.rows[0]:
            panels[2:2] = [("optimality_median", "length / optimal (median)", 1.0)]
            panels += [("optimality_p90", "length / optimal (90th percentile)", 1.0)]
            fig, axes = plt.subplots(2, 3, figsize=(14, 7))
        else:
            fig, axes = plt.subplots(2, 2, figsize=(10, 7))
        groups = {}
        for row in self.rows:
            groups.setdefault(tuple(row[k] for k in others), []).append(row)
        # Motion models have no order: they stand along the axis by name, in the
        # grid's order; other values in their order.
        models = isinstance(self.rows[0][x], MotionModel)
        for (key, label, scale), ax in zip(panels, axes.ravel()):
            for combo, rows in groups.items():
                if not models:
                    rows = sorted(rows, key=lambda r: r[x])
                name = ", ".join(f"{k}={v}" for k, v in zip(others, combo)) or None
                ax.plot(
                    [repr(r[x]) if models else r[x] for r in rows],
                    [scale * r[key] for r in rows],
                    marker="o",
                    label=name,
                )
            ax.set_xlabel(x)
            ax.set_title(label, fontsize=10)
            if (
                isinstance(self.rows[0][x], (int, float))
                and not isinstance(self.rows[0][x], bool)
                and min(r[x] for r in self.rows) > 0
            ):
                ax.set_xscale("log")
            ax.grid(True, alpha=0.3)
        if others:
            axes[0, 0].legend(fontsize=8)
        fig.tight_layout()
        if file is not None:
            fig.savefig(file, dpi=110)
        return fig


def sweep(
    worlds,
    problems: int = 20,
    grid: dict[str, Sequence] | None = None,
    *,
    seed: int = 0,
    executor=None,
    workers: int | None = None,
    scheduler: str | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    progress: bool = False,
    min_distance: float = 0.0,
    optimality: bool = False,
) -> SweepReport:
    """Run every setting of ``grid`` on the same problems and report each.

    ``worlds`` is a World or a list of them; ``problems`` random problems are drawn
    over them (``random_problems(worlds, problems, seed)``), or pass your own list of
    ``Problem`` objects (their parameters are overridden by the grid's). ``grid`` maps
    ``Problem`` parameters (``n_states``, ``k``, ``batch_size``, ``connect``,
    ``weight``, ``shortcut``, ``motion``) to the values to try; every combination is
    one setting (default ``DEFAULT_GRID``). Roadmaps are shared per world and setting,
    and drawn from the same seed for every setting, so settings differ by their
    parameters, not by luck. ``executor``, ``workers``, ``scheduler``, ``timeout`` and
    ``progress`` go to ``plan_many``. ``optimality=True`` adds each setting's
    optimality (path length over the exact shortest length of a point between the
    same positions, median and 90th percentile) to its row.

    ``motion`` values are motion models (``Holonomic()``, ``DiffDrive()``, ...; None
    or a model's record is taken too; rows hold the model). With a model other than
    ``Holonomic()`` among them the drawn problems are poses (``random_problems(...,
    motion=...)``), and every setting plans between the same poses: a point's or a
    disc's holonomic settings between their positions.
    """
    grid = dict(DEFAULT_GRID if grid is None else grid)
    for name, values in grid.items():
        if name not in _PARAMS:
            raise ValueError(
                "grid: unknown parameter {!r} (use {})".format(name, ", ".join(_PARAMS))
            )
        if isinstance(values, (str, bytes)) or not isinstance(values, (Sequence, np.ndarray)):
            raise ValueError(
                f"grid: the values of {name!r} must be a list of settings, got {values!r}"
            )
        if not len(values):
            raise ValueError(f"grid: no values for {name!r}")
    if "motion" in grid:
        try:
            grid["motion"] = [motion_or_holonomic(_motion(m)) for m in grid["motion"]]
        except (TypeError, ValueError) as e:
            raise ValueError(f"grid: the values of 'motion' must be motion models ({e})") from None
    if isinstance(worlds, World) or (
        isinstance(worlds, (list, tuple)) and worlds and isinstance(worlds[0], World)
    ):
        # Poses when any setting moves by a model (one is as good as another: the
        # draw depends only on whether there are poses).
        model = next((m for m in grid.get("motion", ()) if _motion(m) is not None), None)
        drawn = {} if model is None else {"motion": model}
        base = random_problems(worlds, problems, seed, min_distance=min_distance, **drawn)
    else:
        base = list(worlds)
    settings = [dict(zip(grid, values)) for values in itertools.product(*grid.values())]
    batch = [_with(p, s) for s in settings for p in base]
    results = sorted(
        plan_many(
            batch,
            executor,
            seed=seed,
            workers=workers,
            scheduler=scheduler,
            timeout=timeout,
            progress=progress,
        ),
        key=lambda r: r.index,
    )
    n = len(base)
    per_setting = [results[i * n : (i + 1) * n] for i in range(len(settings))]
    solved_by_all = np.ones(n, dtype=bool)
    for rs in per_setting:
        solved_by_all &= np.array([r.success for r in rs], dtype=bool)
    optimum = _optimal_lengths(base) if optimality else None
    rows = []
    for setting, rs in zip(settings, per_setting):
        # Every result carries its roadmap's build time; count each roadmap once.
        builds = list({r.world_key: r.build_time for r in rs if r.roadmap_states}.values())
        lengths = [r.length for r, common in zip(rs, solved_by_all) if common]
        rows.append(
            dict(
                setting,
                success=sum(r.success for r in rs) / n if n else math.nan,
                length=float(np.mean(lengths)) if lengths else math.nan,
                build_time=float(np.mean(builds)) if builds else math.nan,
                query_time=float(
                    np.mean([r.plan_time for r in rs if r.status != "error"] or [math.nan])
                ),
            )
        )
        if optimum is not None:
            ratios = [
                r.length / best
                for r, best in zip(rs, optimum)
                if r.success and best is not None and best > 0
            ]
            rows[-1]["optimality_median"] = float(np.median(ratios)) if ratios else math.nan
            rows[-1]["optimality_p90"] = float(np.percentile(ratios, 90)) if ratios else math.nan
    return SweepReport(grid, rows, results)


def _with(problem, setting: dict):
    """``problem`` with a setting's parameters. A setting's motion model decides
    whether the ends are poses: a point's or a disc's poses become their positions
    for a holonomic setting."""
    if "motion" in setting:
        dim = state_dim(robot_or_point(problem.robot), setting["motion"])
        if dim == 2 and len(problem.start) == 3:
            setting = dict(setting, start=problem.start[:2], goal=problem.goal[:2])
    return problem.replace(**setting)


def _optimal_lengths(problems) -> list:
    """The exact shortest length of a point between the positions of each problem's
    ends (None where it has none, its ends are not free, or its robot has a body: the
    exact planner plans for a point)."""
    from ..planning.exact import optimal_length

    out = []
    for p in problems:
        if p.robot is not None:
            out.append(None)
            continue
        start, goal = p.start[:2], p.goal[:2]
        ends_free = p.world.is_free(np.array([start, goal], dtype=np.float64))
        out.append(optimal_length(p.world, start, goal) if ends_free.all() else None)
    return out
