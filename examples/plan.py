#!/usr/bin/env python3
"""Plan a path through a small polygon world and draw it.

    python examples/plan.py [OUTPUT.png] [--states N] [--batch B] [--k K]

The world is the square [0, 10] x [0, 10] with a few solid obstacles (a convex bar
across the diagonal, an L-shaped wall guarding the goal, a U-shaped cup, a triangle
and a hexagon). A probabilistic roadmap is grown over the free space, start and goal
are snapped to the roadmap states nearest two fixed points in opposite corners, and
the cheapest path between them is found with Dijkstra. A summary goes to stdout and a
picture of the obstacles, the roadmap and the path is written as a PNG.

Edge costs in the roadmap are squared distances, so the Euclidean length of the path
is computed here from its states.
"""

import argparse
import sys
import time

import matplotlib
import numpy as np

matplotlib.use("Agg")  # no display; we only write files
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402
from matplotlib.patches import Polygon as PolygonPatch  # noqa: E402

import _brimquell as bq  # noqa: E402
from brimquell import World  # noqa: E402
from brimquell.world import example  # noqa: E402

# The package's demo world (brimquell.World.example()) and its start and goal corners.
WORLD = World.example()
X_RANGE = (WORLD.bounds[0], WORLD.bounds[2])
Y_RANGE = (WORLD.bounds[1], WORLD.bounds[3])
START_POINT, GOAL_POINT = example.START, example.GOAL


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Plan a path through a polygon world with a probabilistic roadmap "
        "and write a picture of it."
    )
    parser.add_argument(
        "output", nargs="?", default="plan.png", help="PNG file to write (default: plan.png)"
    )
    parser.add_argument(
        "--states",
        type=positive_int,
        default=3000,
        metavar="N",
        help="roadmap target count: seed states plus accepted edges (default: 3000)",
    )
    parser.add_argument(
        "--batch",
        type=positive_int,
        default=200,
        metavar="B",
        help="states sampled per batch (default: 200)",
    )
    parser.add_argument(
        "--k",
        type=positive_int,
        default=10,
        metavar="K",
        help="nearest roadmap states tried as neighbours of each new state (default: 10)",
    )
    parser.add_argument(
        "--dpi", type=positive_int, default=120, help="resolution of the picture (default: 120)"
    )
    return parser.parse_args(argv)


def make_world():
    """The demo world's obstacles (solid core polygons) and a search space over them."""
    polygons = WORLD.obstacles
    space = bq.PolygonSpace(polygons, X_RANGE, Y_RANGE)
    return polygons, space


def roadmap_edges(roadmap):
    """Each edge once, as a (2, 2) segment, plus the number of edges.

    Every edge is recorded at both of its ends, so the rows of all neighbour lists
    count each edge twice.
    """
    segments = []
    rows = 0
    for node in roadmap.nodes:
        state = node.state
        neighbors = node.neighbors
        rows += neighbors.shape[0]
        key = tuple(state)
        for other in neighbors:
            if key < tuple(other):
                segments.append((state, other))
    return segments, rows // 2


def euclidean_length(path):
    if path.shape[0] < 2:
        return 0.0
    return float(np.sum(np.linalg.norm(np.diff(path, axis=0), axis=1)))


def draw(filename, polygons, roadmap, segments, path, start, goal, dpi, title):
    fig, ax = plt.subplots(figsize=(7, 7))
    ax.set_xlim(*X_RANGE)
    ax.set_ylim(*Y_RANGE)
    ax.set_aspect("equal")

    if segments:
        ax.add_collection(
            LineCollection(segments, colors="#9bb7d4", linewidths=0.4, alpha=0.6, zorder=1)
        )
    for poly in polygons:
        ax.add_patch(
            PolygonPatch(
                poly.points,
                closed=True,
                facecolor="#555555",
                edgecolor="black",
                linewidth=0.8,
                zorder=2,
            )
        )
    states = roadmap.states
    if states.size:
        ax.plot(states[:, 0], states[:, 1], ".", color="#2b5d8c", markersize=2.0, zorder=3)
    if path.shape[0] > 0:
        ax.plot(
            path[:, 0],
            path[:, 1],
            "-",
            color="#d62728",
            linewidth=2.6,
            solid_capstyle="round",
            zorder=4,
            label="path",
        )
    ax.plot(
        *start,
        "o",
        color="#2ca02c",
        markersize=10,
        markeredgecolor="black",
        zorder=5,
        label="start",
    )
    ax.plot(
        *goal, "*", color="#ffbf00", markersize=16, markeredgecolor="black", zorder=5, label="goal"
    )
    ax.set_title(title, fontsize=10)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.04), ncol=3, fontsize=8, frameon=False)
    fig.tight_layout()
    fig.savefig(filename, dpi=dpi)
    plt.close(fig)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    timings = []

    t0 = time.perf_counter()
    polygons, space = make_world()
    timings.append(("world", time.perf_counter() - t0))

    blocked = any(
        bq.segment_intersects_polygon((START_POINT, GOAL_POINT), poly) > 0 for poly in polygons
    )

    t0 = time.perf_counter()
    roadmap = bq.build_prm(args.states, args.batch, args.k, space)
    timings.append(("build_prm", time.perf_counter() - t0))

    t0 = time.perf_counter()
    start = roadmap.state_nearest(np.asarray(START_POINT, dtype=float))
    goal = roadmap.state_nearest(np.asarray(GOAL_POINT, dtype=float))
    timings.append(("nearest start/goal", time.perf_counter() - t0))

    t0 = time.perf_counter()
    path = bq.dijkstra(roadmap, start, goal)
    timings.append(("dijkstra", time.perf_counter() - t0))

    t0 = time.perf_counter()
    segments, n_edges = roadmap_edges(roadmap)
    timings.append(("collect edges", time.perf_counter() - t0))

    found = path.shape[0] > 0
    length = euclidean_length(path) if found else float("nan")
    straight = float(np.linalg.norm(goal - start))

    print(
        "world:     %d obstacles in [%g, %g] x [%g, %g]; straight start-goal line %s"
        % (
            len(polygons),
            X_RANGE[0],
            X_RANGE[1],
            Y_RANGE[0],
            Y_RANGE[1],
            "blocked" if blocked else "free",
        )
    )
    print(
        "roadmap:   %d states, %d edges (target %d, batch %d, k %d)"
        % (roadmap.n_states, n_edges, args.states, args.batch, args.k)
    )
    print(f"start:     ({start[0]:.3f}, {start[1]:.3f})   goal: ({goal[0]:.3f}, {goal[1]:.3f})")
    if found:
        print(
            "path:      %d states, length %.3f (straight line %.3f, ratio %.2f)"
            % (path.shape[0], length, straight, length / straight)
        )
        title = "PRM: %d states, %d edges; path of %d states, length %.2f" % (
            roadmap.n_states,
            n_edges,
            path.shape[0],
            length,
        )
    else:
        print(
            "path:      NO PATH FOUND - start and goal are not connected in this "
            "roadmap (try more --states or a larger --k)"
        )
        title = "PRM: %d states, %d edges; no path found" % (roadmap.n_states, n_edges)

    t0 = time.perf_counter()
    try:
        draw(args.output, polygons, roadmap, segments, path, start, goal, args.dpi, title)
    except OSError as exc:
        print(f"plan.py: error: cannot write {args.output}: {exc}", file=sys.stderr)
        return 1
    timings.append(("draw", time.perf_counter() - t0))

    print("timings:   " + ", ".join(f"{name} {1e3 * sec:.1f} ms" for name, sec in timings))
    print(f"wrote      {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
