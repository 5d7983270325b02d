"""Search spaces, roadmap construction and planning through polygon worlds.

The random generator behind the samplers cannot be seeded, so every check here
holds for any draw: instead of comparing against fixed outputs, a built roadmap
is taken apart again and each step of the construction is replayed against
brute-force nearest neighbours and exact collision tests.
"""

import gc
import json
import re
import textwrap

import networkx as nx
import numpy as np
import pytest
from common import run_isolated
from oracles import planned_edge_counts, replay_build, sqdist
from shapely.geometry import LineString, Point
from shapely.geometry import Polygon as ShapelyPolygon

import _brimquell as bq

# ---------------------------------------------------------------------------
# Worlds
# ---------------------------------------------------------------------------


def box(x0, y0, x1, y1):
    """Counter-clockwise rectangle: a solid obstacle."""
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


# A U-shaped solid obstacle open at the top; its cavity lies between x = 6 and 8.
U_SHAPE = [[5, 1], [9, 1], [9, 6], [8, 6], [8, 2], [6, 2], [6, 6], [5, 6]]
# An L-shaped ring listed clockwise: a hollow obstacle that keeps everything inside it.
L_RING = [[1, 1], [1, 9], [4, 9], [4, 4], [9, 4], [9, 1]]
# A thin solid wall that cuts the square [0, 10]^2 into a left and a right part.
WALL = box(4.9, -1, 5.1, 11)

WORLDS = {
    "wall": [WALL],
    "hollow_l": [L_RING],
    "mixed": [box(2, 5, 4, 8), U_SHAPE, [[1, 8.5], [3, 9.5], [0.5, 9.8]]],
}


def make_space(rings, x_range=(0.0, 10.0), y_range=(0.0, 10.0)):
    obstacles = [bq.Polygon(np.array(r, dtype=float)) for r in rings]
    return bq.PolygonSpace(obstacles, x_range, y_range), obstacles


@pytest.fixture(scope="module")
def free_space():
    return bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))


# ---------------------------------------------------------------------------
# Reading a roadmap back
# ---------------------------------------------------------------------------


def node_lists(roadmap):
    """{state: ([neighbour states], [costs])}, with states as tuples of floats."""
    out = {}
    for node in roadmap.nodes:
        nbrs = [tuple(map(float, row)) for row in node.neighbors]
        costs = [float(c) for c in node.costs]
        assert len(nbrs) == len(costs)
        out[tuple(map(float, node.state))] = (nbrs, costs)
    return out


def undirected_edges(lists):
    return {frozenset((a, b)) for a, (nbrs, _) in lists.items() for b in nbrs}


def check_edge_storage(lists):
    """Every edge appears at both ends with one cost, the squared distance."""
    for a, (nbrs, costs) in lists.items():
        assert len(set(nbrs)) == len(nbrs), "a neighbour is listed twice"
        for b, c in zip(nbrs, costs):
            assert b != a
            assert b in lists, "neighbour is not a node of the roadmap"
            back_nbrs, back_costs = lists[b]
            assert back_nbrs.count(a) == 1, "edge is missing at its other end"
            assert back_costs[back_nbrs.index(a)] == c
            assert c == sqdist(a, b)


def module_edge_free(obstacles):
    def free(a, b):
        return all(bq.segment_intersects_polygon((a, b), p) == 0 for p in obstacles)

    return free


def shapely_edge_free(rings):
    """Independent edge test for generic inputs: a segment must keep clear of
    a solid obstacle and stay strictly inside the ring of a hollow one."""
    shapes = [(ShapelyPolygon(r), bq.Polygon(np.array(r, dtype=float)).is_solid) for r in rings]

    def free(a, b):
        line = LineString([a, b])
        return all(
            not shape.intersects(line) if solid else shape.contains(line) for shape, solid in shapes
        )

    return free


# ---------------------------------------------------------------------------
# Sampling
# ---------------------------------------------------------------------------


class TestSampleFreeSpace:
    @pytest.mark.parametrize(
        "x_range, y_range",
        [
            ((0.0, 1.0), (0.0, 1.0)),
            ((-3.0, -1.0), (10.0, 20.0)),  # x and y must not share a range
            ((5.0, 1.0), (0.0, 1.0)),  # reversed: values between 1 and 5
            ((3.0, 3.0), (-2.0, 2.0)),  # degenerate: always 3
            ((0.0, 1.0), (7.5, 7.5)),
        ],
    )
    def test_samples_lie_in_the_rectangle(self, x_range, y_range):
        s = bq.PolygonSpace([], x_range, y_range).sample_free_space(2000)
        assert s.shape == (2000, 2) and s.dtype == np.float64
        for col, (lo, hi) in enumerate((x_range, y_range)):
            lo, hi = min(lo, hi), max(lo, hi)
            assert np.all((s[:, col] >= lo) & (s[:, col] <= hi))
            if lo == hi:
                assert np.all(s[:, col] == lo)
            else:
                # the draws spread over the whole interval
                span = hi - lo
                assert s[:, col].min() < lo + 0.05 * span
                assert s[:, col].max() > hi - 0.05 * span
                assert len(np.unique(s[:, col])) == 2000

    def test_zero_samples(self, free_space):
        s = free_space.sample_free_space(0)
        assert s.shape == (0, 2)

    @pytest.mark.parametrize("n", [-1, -1000])
    def test_negative_count_is_refused(self, free_space, n):
        with pytest.raises(ValueError):
            free_space.sample_free_space(n)

    @pytest.mark.parametrize("n", [-5, 0, 1, 1000])
    def test_plain_space_returns_one_by_one(self, n):
        assert bq.SearchSpace().sample_free_space(n).shape == (1, 1)

    def test_samples_avoid_solid_obstacles(self):
        rings = WORLDS["mixed"]
        space, obstacles = make_space(rings)
        s = space.sample_free_space(1500)
        shapes = [ShapelyPolygon(r) for r in rings]
        for p in s:
            assert not any(bq.inside_polygon(p, ob) for ob in obstacles)
            assert not any(sh.contains(Point(p)) for sh in shapes)
        # the free part next to the obstacles is still sampled, e.g. the U's cavity
        in_cavity = (s[:, 0] > 6) & (s[:, 0] < 8) & (s[:, 1] > 2) & (s[:, 1] < 6)
        assert in_cavity.any()

    def test_hollow_obstacle_keeps_samples_inside_its_ring(self):
        space, (ring,) = make_space([L_RING])
        assert ring.is_hollow
        shape = ShapelyPolygon(L_RING)
        s = space.sample_free_space(1000)
        assert all(shape.contains(Point(p)) for p in s)
        assert all(bq.inside_polygon(p, ring) is False for p in s)
        # both arms of the L are reached
        assert ((s[:, 0] < 4) & (s[:, 1] > 4)).any()
        assert ((s[:, 0] > 4) & (s[:, 1] < 4)).any()

    @pytest.mark.parametrize(
        "world",
        [
            "[[[-1.0, -1.0], [2.0, -1.0], [2.0, 2.0], [-1.0, 2.0]]]",  # solid, covers it all
            "[[[5.0, 5.0], [5.0, 6.0], [6.0, 5.0]]]",  # hollow, outside the rectangle
        ],
        ids=["covered", "hollow-outside"],
    )
    @pytest.mark.parametrize(
        "call",
        [
            "space.sample_free_space(1)",
            "space.sample_free_space(50)",
            "bq.build_prm(100, 5, 3, space)",
            "bq.build_prm(20, 3, 1, space)",
        ],
    )
    def test_world_without_free_space_fails_at_once(self, world, call):
        # Every attempt lands in an obstacle: the first row gives up after its
        # attempt bound and the call fails instead of storing an occupied point.
        # Before, such calls returned occupied points or ran for minutes.
        result = run_isolated(
            f"""
            import _brimquell as bq
            obstacles = [bq.Polygon(ring) for ring in {world}]
            space = bq.PolygonSpace(obstacles, (0.0, 1.0), (0.0, 1.0))
            try:
                out = {call}
            except RuntimeError as e:
                print("RuntimeError:", e)
            else:
                print("returned", out)
        """,
            timeout=30,
        )
        out = result.stdout.strip()
        assert out.startswith("RuntimeError:"), (out, result.stderr)
        assert "row 0" in out and re.search(r"1,?000,?000 attempts", out), out
        assert "empty or too small" in out, out

    def test_space_keeps_its_own_copy_of_the_obstacles(self):
        ring = box(0, 0, 0.5, 1)
        obstacles = [bq.Polygon(np.array(ring, dtype=float))]
        space = bq.PolygonSpace(obstacles, (0.0, 1.0), (0.0, 1.0))
        obstacles.clear()
        gc.collect()
        s = space.sample_free_space(500)
        assert np.all(s[:, 0] >= 0.5)
        assert s.shape == (500, 2)

    def test_polygon_space_is_a_search_space(self, free_space):
        assert isinstance(free_space, bq.SearchSpace)

    @pytest.mark.parametrize(
        "args",
        [
            ([[[0, 0], [1, 0], [0, 1]]], (0, 1), (0, 1)),  # a ring, not a Polygon
            ([], (0, 1, 2), (0, 1)),
            ([], (0, 1), (0,)),
            ([], "ab", (0, 1)),
        ],
    )
    def test_constructor_rejects_bad_arguments(self, args):
        with pytest.raises(TypeError):
            bq.PolygonSpace(*args)


# ---------------------------------------------------------------------------
# build_prm
# ---------------------------------------------------------------------------


class TestBuildPrmCounts:
    def test_target_within_first_batch_gives_isolated_seeds(self, free_space):
        r = bq.build_prm(10, 10, 5, free_space)
        assert r.n_states == 10 and r.state_size == 2
        states = r.states
        assert states.shape == (10, 2)
        assert len({tuple(s) for s in states}) == 10
        for node in r.nodes:
            assert node.neighbors.shape[0] == 0 and node.costs.shape == (0,)

    def test_empty_build(self, free_space):
        r = bq.build_prm(0, 0, 5, free_space)
        assert r.n_states == 0 and r.state_size == -1
        assert r.nodes == []

    @pytest.mark.parametrize(
        "target, batch, k, n_states",
        [
            (5, 5, 0, 5),  # no growth pass runs, so k does not matter
            (3, 5, -2, 5),
            (-5, 0, 0, 0),
            (4, 4, 1, 4),
        ],
    )
    def test_no_growth_pass_accepts_any_k(self, free_space, target, batch, k, n_states):
        r = bq.build_prm(target, batch, k, free_space)
        assert r.n_states == n_states
        assert all(node.neighbors.shape[0] == 0 for node in r.nodes)

    def test_thirty_ten_three_pattern(self, free_space):
        r = bq.build_prm(30, 10, 3, free_space)
        assert r.n_states == 20 and r.state_size == 2
        lists = node_lists(r)
        check_edge_storage(lists)
        assert len(undirected_edges(lists)) == 23
        # Seeds start empty, the first six growth states take 3 edges each
        # (count 10 -> 28), the seventh 2 (count 30), the last three 1 each.
        order, _ = replay_build(lists, 30, 10, 3, lambda a, b: True)
        assert order == [3] * 6 + [2] + [1] * 3

    @pytest.mark.parametrize(
        "target, batch, k",
        [
            (100, 2, 10),  # k exceeds what the roadmap holds for the first passes
            (25, 5, 1),
            (11, 10, 5),  # the target is reached by the first edge
            (7, 1, 2),  # one state per pass
            (60, 7, 4),  # the last pass overshoots with single edges
        ],
    )
    def test_obstacle_free_builds_follow_the_growth_rule(self, target, batch, k):
        space = bq.PolygonSpace([], (-2.0, 3.0), (1.0, 1.5))
        r = bq.build_prm(target, batch, k, space)
        expected = planned_edge_counts(target, batch, k)
        assert r.n_states == batch + len(expected)
        assert r.n_states % batch == 0
        lists = node_lists(r)
        check_edge_storage(lists)
        assert len(undirected_edges(lists)) == sum(expected)
        assert replay_build(lists, target, batch, k, lambda a, b: True) == (expected, 0)


class TestBuildPrmRefusals:
    @pytest.mark.parametrize("target, batch, k", [(10, 10, 5), (0, 0, 5), (30, 10, 3)])
    def test_plain_search_space_is_refused(self, target, batch, k):
        with pytest.raises(ValueError):
            bq.build_prm(target, batch, k, bq.SearchSpace())

    @pytest.mark.parametrize(
        "target, batch, k",
        [
            (30, 10, 0),
            (30, 10, -2),
            (30, 0, 3),
            (30, -1, 3),
            (1, 0, 0),
        ],
    )
    def test_growth_without_k_or_batch_is_refused(self, free_space, target, batch, k):
        with pytest.raises(ValueError):
            bq.build_prm(target, batch, k, free_space)

    def test_refusal_comes_before_any_sampling(self):
        # A batch of 2**30 rows (16 GiB) cannot be allocated under this memory
        # limit, so sampling before the argument check would fail with
        # MemoryError instead.
        result = run_isolated(
            """
            import resource
            import _brimquell as bq
            space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
            space.sample_free_space(1)
            with open("/proc/self/status") as status:
                used_kb = next(int(line.split()[1]) for line in status
                               if line.startswith("VmSize:"))
            limit = used_kb * 1024 + 1024 ** 3   # 1 GiB more than in use now
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            try:
                bq.build_prm(2 ** 31 - 1, 2 ** 30, 0, space)
            except BaseException as e:
                print(type(e).__name__)
        """,
            timeout=60,
        )
        assert result.stdout.strip() == "ValueError", result.stderr

    @pytest.mark.parametrize("space", [None, 3, "space"])
    def test_non_space_argument_is_a_type_error(self, space):
        with pytest.raises(TypeError):
            bq.build_prm(10, 5, 3, space)

    def test_world_where_every_edge_is_blocked_ends_with_runtime_error(self):
        # Every sample lies on the line y = 0.5, and a degenerate solid wall lies
        # on that same line: it holds no sample, but every edge between two
        # samples runs along it and is blocked, so no new state gains an edge.
        # The build gives up after a million isolated new states in a row.
        result = run_isolated(
            """
            import _brimquell as bq
            wall = bq.Polygon([[-1.0, 0.5], [2.0, 0.5], [0.5, 0.5]])
            assert wall.is_solid
            space = bq.PolygonSpace([wall], (0.0, 1.0), (0.5, 0.5))
            try:
                bq.build_prm(30, 10, 3, space)
            except RuntimeError as e:
                print("RuntimeError:", e)
            else:
                print("returned")
        """,
            timeout=180,
        )
        out = result.stdout.strip()
        assert out.startswith("RuntimeError:"), (out, result.stderr)
        assert re.search(r"\b1,?000,?000 new states in a row\b", out), out
        # the message tells how far the build got: 10 of the 30 it aimed for,
        # with the seeds and the million isolated states in the roadmap
        assert re.search(r"\b10 of target_count 30\b", out), out
        assert re.search(r"\b1000010 states\b", out), out

    def test_rarely_connecting_build_runs_to_its_end(self):
        # Samples below y = 1 lie on the wall's left edge, so every edge between
        # them (and from them upwards) is blocked; about one sample in a thousand
        # lies above the wall, and the build ends when such a sample's nearest
        # state is another one above it. That takes a few thousand passes with
        # no edge in between, which must not count as an endless build.
        result = run_isolated(
            """
            import json
            import _brimquell as bq
            wall = bq.Polygon([[3, 0], [4, 0], [4, 1], [3, 1]])
            space = bq.PolygonSpace([wall], (3.0, 3.0), (0.0, 1.001))
            runs = []
            for _ in range(20):
                r = bq.build_prm(2, 1, 1, space)
                edges = [(node.state.tolist(), row.tolist())
                         for node in r.nodes for row in node.neighbors]
                runs.append([r.n_states, edges])
            print(json.dumps(runs))
        """,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        for n_states, edges in json.loads(result.stdout):
            assert n_states >= 2
            assert len(edges) == 2  # one edge, recorded at both ends
            assert all(a[1] > 1.0 and b[1] > 1.0 for a, b in edges)

    @pytest.mark.parametrize(
        "world, call",
        [
            # a pass never adds an edge (see above): stopped between growth passes
            (
                "wall = bq.Polygon([[-1.0, 0.5], [2.0, 0.5], [0.5, 0.5]])\n"
                "space = bq.PolygonSpace([wall], (0.0, 1.0), (0.5, 0.5))",
                "bq.build_prm(30, 10, 3, space)",
            ),
            # one point in ten thousand is free: each sample takes ~10^4 attempts
            (
                "cover = bq.Polygon([[-1.0, -1.0], [2.0, -1.0], [2.0, 0.9999], [-1.0, 0.9999]])\n"
                "space = bq.PolygonSpace([cover], (0.0, 1.0), (0.0, 1.0))",
                "space.sample_free_space(1000000)",
            ),
            (
                "cover = bq.Polygon([[-1.0, -1.0], [2.0, -1.0], [2.0, 0.9999], [-1.0, 0.9999]])\n"
                "space = bq.PolygonSpace([cover], (0.0, 1.0), (0.0, 1.0))",
                "bq.build_prm(10, 1000000, 3, space)",
            ),
        ],
        ids=["between-passes", "sampling", "seeding"],
    )
    def test_ctrl_c_interrupts_long_work(self, world, call):
        result = run_isolated(
            f"""
            import signal, sys
            import _brimquell as bq
            signal.signal(signal.SIGINT, signal.default_int_handler)
            {textwrap.indent(world, " " * 12).strip()}
            print("ready", flush=True)
            try:
                {call}
            except KeyboardInterrupt:
                print("interrupted", flush=True)
                sys.exit(0)
            except BaseException as e:
                print("other", type(e).__name__, e, flush=True)
                sys.exit(1)
            print("returned", flush=True)
            sys.exit(2)
        """,
            sigint_after=1.0,
        )
        assert result.stdout == "interrupted", (result.stdout, result.stderr)
        assert result.returncode == 0


class TestRandomStreams:
    def test_forked_child_draws_its_own_samples(self):
        # The parent has drawn before the fork, so the child starts with a copy
        # of its engine; it must not repeat the parent's stream.
        result = run_isolated("""
            import os
            import _brimquell as bq
            space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
            space.sample_free_space(1)
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(write_end, space.sample_free_space(4).tobytes())
                os._exit(0)
            mine = space.sample_free_space(4).tobytes()
            os.waitpid(pid, 0)
            theirs = os.read(read_end, 1 << 16)
            print(len(theirs), mine == theirs)
        """)
        assert result.stdout.split() == ["64", "False"], result.stderr

    def test_pool_workers_draw_different_samples(self):
        result = run_isolated("""
            import json, multiprocessing, os, time
            import _brimquell as bq
            space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
            space.sample_free_space(1)

            def draw(_):
                time.sleep(0.2)  # keeps every worker busy with a task of its own
                return os.getpid(), space.sample_free_space(3).tolist(), \
                    len(bq.build_prm(20, 5, 3, space).states.tolist())

            if __name__ == "__main__":
                with multiprocessing.get_context("fork").Pool(3) as pool:
                    print(json.dumps(pool.map(draw, range(6), chunksize=1)))
        """)
        assert result.returncode == 0, result.stderr
        runs = json.loads(result.stdout)
        assert len({pid for pid, _, _ in runs}) == 3
        samples = [tuple(map(tuple, s)) for _, s, _ in runs]
        assert len(set(samples)) == len(samples), "two workers drew the same states"


class TestBuildPrmInObstacleWorlds:
    @pytest.mark.parametrize(
        "world, target, batch, k",
        [
            ("wall", 300, 25, 6),
            ("hollow_l", 300, 30, 5),
            ("mixed", 400, 40, 7),
        ],
    )
    def test_edges_stay_clear_of_obstacles(self, world, target, batch, k):
        rings = WORLDS[world]
        space, obstacles = make_space(rings)
        r = bq.build_prm(target, batch, k, space)
        assert r.state_size == 2
        assert r.n_states % batch == 0 and r.n_states >= 2 * batch
        lists = node_lists(r)
        check_edge_storage(lists)
        edges = undirected_edges(lists)
        # The count stops exactly at the target; only the rest of the last pass
        # may add one more edge per state.
        assert target - batch <= len(edges) <= target - 1

        by_shapely = shapely_edge_free(rings)
        by_module = module_edge_free(obstacles)
        for e in edges:
            a, b = tuple(e)
            assert by_module(a, b) and by_module(b, a)
            assert by_shapely(a, b)
        if world == "wall":
            # nothing crosses the wall, yet both sides are connected up
            assert all((a[0] < 4.9) == (b[0] < 4.9) for a, b in map(tuple, edges))
            assert any(a[0] < 4.9 for a, _ in map(tuple, edges))
            assert any(a[0] > 5.1 for a, _ in map(tuple, edges))

    @pytest.mark.parametrize("world", ["wall", "hollow_l"])
    def test_blocked_neighbours_are_skipped(self, world):
        # One state per pass keeps the replay cheap: each growth state's own
        # neighbours must be the free ones among its 6 nearest, in order.
        space, obstacles = make_space(WORLDS[world])
        r = bq.build_prm(200, 1, 6, space)
        lists = node_lists(r)
        check_edge_storage(lists)
        assert len(undirected_edges(lists)) == 199
        counts, skips = replay_build(lists, 200, 1, 6, module_edge_free(obstacles))
        assert sum(counts) == 199
        if world == "wall":
            # states near the wall see nearer states behind it and pass them over
            assert skips > 0


# ---------------------------------------------------------------------------
# Planning end to end
# ---------------------------------------------------------------------------


def test_plan_from_corner_into_the_u_cavity():
    rings = WORLDS["mixed"]
    space, obstacles = make_space(rings)
    r = bq.build_prm(2500, 150, 10, space)
    start = r.state_nearest(np.array([0.5, 0.5]))
    goal = r.state_nearest(np.array([7.0, 4.0]))
    path = bq.dijkstra(r, start, goal)

    lists = node_lists(r)
    graph = nx.Graph()
    graph.add_nodes_from(lists)
    for a, (nbrs, costs) in lists.items():
        for b, c in zip(nbrs, costs):
            graph.add_edge(a, b, weight=c)
    s, g = tuple(start), tuple(goal)

    if not nx.has_path(graph, s, g):
        assert path.shape == (0, 0)
        return
    assert path.ndim == 2 and path.shape[1] == 2 and path.shape[0] >= 2
    assert tuple(path[0]) == s and tuple(path[-1]) == g

    total = 0.0
    shapes = [(ShapelyPolygon(rg), ob.is_solid) for rg, ob in zip(rings, obstacles)]
    for a, b in zip(map(tuple, path[:-1]), map(tuple, path[1:])):
        nbrs, costs = lists[a]
        assert b in nbrs, "consecutive path states are not joined by an edge"
        total += costs[nbrs.index(b)]
        for ob in obstacles:
            assert bq.segment_intersects_polygon((a, b), ob) == 0
        line = LineString([a, b])
        assert not any(sh.intersects(line) for sh, solid in shapes if solid)
    assert total == pytest.approx(nx.dijkstra_path_length(graph, s, g), rel=1e-9)
    if 6 < g[0] < 8 and 2 < g[1] < 6:
        # the U's cavity opens only at the top, so the path must come from above
        assert max(p[1] for p in path) > 6.0
