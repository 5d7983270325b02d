"""Paths with motion models: the car steerings' lengths against OMPL's state spaces (and
a brute-force search where OMPL is imprecise), paths resampled along the true curves,
directions and cusps, and the models kept by paths."""

from __future__ import annotations

import math
import pickle

import numpy as np
import pytest
from common import run_isolated

import brimquell as bq
from brimquell import _native
from brimquell.motion import native_motion

TWO_PI = 2 * math.pi


def _wrap(theta):
    return (np.asarray(theta) + math.pi) % TWO_PI - math.pi


def _steer_lengths(model, a, b, rho=0.0):
    a, b = np.atleast_2d(np.asarray(a, float)), np.atleast_2d(np.asarray(b, float))
    return _native.steer_lengths(native_motion(model), rho, a, b)


# ---------------------------------------------------------------------------------------
# References: OMPL's state spaces as a black box, and a brute-force Dubins search


# OMPL's spaces and states, made once per model and kept for the whole run (its
# Python states do not outlive their space safely, nor survive being freed by hand).
_OMPL = {}


def _ompl_lengths(model, a, b):
    ob = pytest.importorskip("ompl.base")
    if model not in _OMPL:
        cls = ob.DubinsStateSpace if isinstance(model, bq.Dubins) else ob.ReedsSheppStateSpace
        space = cls(model.turning_radius)
        _OMPL[model] = (space, space.allocState(), space.allocState())
    space, s1, s2 = _OMPL[model]
    out = []
    for p, q in zip(a, b):
        s1.setX(p[0]), s1.setY(p[1]), s1.setYaw(p[2])
        s2.setX(q[0]), s2.setY(q[1]), s2.setYaw(q[2])
        out.append(space.distance(s1, s2))
    return np.array(out)


def _arc(x, y, h, k, p):
    """The pose after driving forward ``p`` radians along the unit circle turning ``k``
    (+1 left, -1 right) from (x, y, h)."""
    return (
        x + k * (np.sin(h + k * p) - np.sin(h)),
        y + k * (np.cos(h) - np.cos(h + k * p)),
        h + k * p,
    )


def _turn_mod(p):
    """``p`` modulo a full turn, a turn within rounding of a full one as none."""
    p = np.mod(p, TWO_PI)
    return np.where(TWO_PI - p < 1e-12, 0.0, p)


def _newton(f, x, steps=40):
    """A root of f: R^2 -> R^2 near x by Newton's method (central-difference
    Jacobian); x as it stands when the Jacobian degenerates."""
    for _ in range(steps):
        fx = f(x)
        if np.hypot(*fx) < 1e-15:
            break
        h = 1e-7
        jac = np.column_stack([(f(x + e) - f(x - e)) / (2 * h) for e in np.eye(2) * h])
        try:
            x = x - np.linalg.solve(jac, fx)
        except np.linalg.LinAlgError:
            break
    return x


def _brute_dubins(r, a, b):
    """The Dubins length from a to b found without the closed forms: every word's end
    pose integrated over a dense grid of its parameters, the goal's roots polished
    numerically (brentq for CSC, whose straight follows from its first arc; Newton's
    method for CCC)."""
    from scipy.optimize import brentq

    c, s = math.cos(a[2]), math.sin(a[2])
    dx, dy = (b[0] - a[0]) / r, (b[1] - a[1]) / r
    gx, gy, phi = c * dx + s * dy, c * dy - s * dx, b[2] - a[2]
    best = math.inf

    for k1, k3 in ((1, 1), (-1, -1), (1, -1), (-1, 1)):

        def residual(p1, k1=k1, k3=k3):
            x1, y1, h1 = _arc(0.0, 0.0, 0.0, k1, p1)
            p3 = _turn_mod(k3 * (phi - h1))
            ax, ay, _ = _arc(0.0, 0.0, h1, k3, p3)  # the last arc's own displacement
            qx, qy = gx - ax - x1, gy - ay - y1  # what the straight must cover
            cross = np.cos(h1) * qy - np.sin(h1) * qx
            return cross, np.cos(h1) * qx + np.sin(h1) * qy, p3

        grid = np.linspace(-0.01, TWO_PI + 0.01, 4097)  # roots at 0 by either side
        cr, _, _ = residual(grid)
        roots = list(grid[cr == 0])
        for i in np.flatnonzero(cr[:-1] * cr[1:] < 0):
            roots.append(
                brentq(lambda p: residual(p)[0], grid[i], grid[i + 1], xtol=1e-15, rtol=1e-15)
            )
        for p1 in roots:
            _, u, p3 = residual(p1)
            if u >= -1e-13:
                best = min(best, float(_turn_mod(p1) + max(u, 0.0) + p3))

    for k in (1, -1):

        def end(p, k=k):
            x1, y1, h1 = _arc(0.0, 0.0, 0.0, k, p[0])
            x2, y2, h2 = _arc(x1, y1, h1, -k, p[1])
            p3 = _turn_mod(k * (phi - h2))
            x3, y3, _ = _arc(x2, y2, h2, k, p3)
            return np.array([x3 - gx, y3 - gy]), p3

        g = np.linspace(0.0, TWO_PI, 241)[:-1]
        p1, p2 = np.meshgrid(g, g, indexing="ij")
        res, _ = end((p1, p2))
        size = np.hypot(res[0], res[1])
        low = size < 0.3
        for di in (-1, 0, 1):
            for dj in (-1, 0, 1):
                if di or dj:
                    low &= size <= np.roll(np.roll(size, di, 0), dj, 1)
        for i in np.flatnonzero(low)[np.argsort(size[low])][:6]:
            x = _newton(lambda p: end(p)[0], np.array([p1.flat[i], p2.flat[i]]))
            miss, p3 = end(x)
            if np.hypot(*miss) < 1e-10:
                best = min(best, float(_turn_mod(x[0]) + _turn_mod(x[1]) + p3))
    return best * r


def _degenerate_pairs(r):
    """Pairs of poses that stress the formulas: collinear (ahead, behind, abreast),
    opposite headings, headings exactly pi apart, touching or equal circles, near and
    far (separations in turning radii)."""
    h = 0.7
    c, s = math.cos(h), math.sin(h)
    pairs = []
    for d in (1e-3, 0.5, 1.0, 2.0, 4.0, 100.0, 1e4):
        d *= r
        a = (1.0, 2.0, h)
        pairs += [
            (a, (1 + d * c, 2 + d * s, h)),
            (a, (1 - d * c, 2 - d * s, h)),
            (a, (1 + d * c, 2 + d * s, h + math.pi)),
            (a, (1 - d * c, 2 - d * s, h - math.pi)),
            (a, (1 - d * s, 2 + d * c, h)),
            (a, (1 + d * s, 2 - d * c, h + math.pi)),
            (a, (1 - d * s, 2 + d * c, h + math.pi / 2)),
            ((0.0, 0.0, 0.0), (d, 0.0, math.pi)),
            ((0.0, 0.0, -math.pi), (0.0, d, math.pi)),
            ((0.0, 0.0, 0.0), (d, d, 0.0)),
        ]
    pairs += [((0.0, 0.0, 0.0), (0.0, 0.0, t)) for t in np.linspace(-math.pi, math.pi, 9)]
    pairs += [((1.0, 2.0, h), (1.0, 2.0, h)), ((1.0, 2.0, h), (1.0, 2.0, h + TWO_PI))]
    return np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])


def _hairline_pairs(r):
    """Poses a hair apart (a nanometre and a micrometre per metre of turning radius):
    ahead, behind, abreast, turned round; from the origin, so that the goal has no
    rounding across the heading."""
    goals = []
    for d in (1e-9 * r, 1e-6 * r):
        goals += [(d, 0, 0), (-d, 0, 0), (0, d, 0), (0, -d, 0), (d, 0, math.pi), (-d, 0, math.pi)]
        goals += [(0, d, math.pi), (d, d, 0), (0, d, math.pi / 2), (0, 0, d / r)]
    b = np.array(goals, dtype=float)
    return np.zeros_like(b), b


MODELS = [bq.Dubins(0.5), bq.Dubins(1.0), bq.Dubins(3.0)] + [
    bq.ReedsShepp(0.5),
    bq.ReedsShepp(1.0),
    bq.ReedsShepp(3.0),
]


@pytest.mark.parametrize("model", MODELS, ids=repr)
def test_steering_lengths_match_ompl(model):
    r = model.turning_radius
    rng = np.random.default_rng(17)
    n = 600
    a = np.column_stack([rng.uniform(-6, 6, (n, 2)), rng.uniform(-4, 4, n)])
    b = np.column_stack([rng.uniform(-6, 6, (n, 2)), rng.uniform(-4, 4, n)])
    near = a[: n // 3] + rng.normal(0, 0.3 * r, (n // 3, 3))  # within a turning radius
    da, db = _degenerate_pairs(r)
    a, b = np.vstack([a, a[: n // 3], da]), np.vstack([b, near, db])
    if isinstance(model, bq.ReedsShepp):
        ha, hb = _hairline_pairs(r)
        a, b = np.vstack([a, ha]), np.vstack([b, hb])
    ours = _steer_lengths(model, a, b)
    ref = _ompl_lengths(model, a, b)
    assert np.allclose(ours, ref, rtol=1e-6, atol=1e-9 * r)
    # The curve runs no shorter than the straight line.
    assert np.all(ours >= np.hypot(*(b - a)[:, :2].T) - 1e-9 * r)


def test_dubins_lengths_match_a_brute_force_search():
    # OMPL's Dubins distance takes poses a hair apart as joined by a straight even when
    # the car has to loop round (a goal a nanometre behind or abreast): the brute force
    # is the reference there, itself checked against OMPL on ordinary pairs. Lengths
    # scale with the turning radius, so one search serves every radius.
    rng = np.random.default_rng(3)
    ra = np.column_stack([rng.uniform(-3, 3, (6, 2)), rng.uniform(-4, 4, 6)])
    rb = np.column_stack([rng.uniform(-3, 3, (6, 2)), rng.uniform(-4, 4, 6)])
    brute = [_brute_dubins(0.5, p, q) for p, q in zip(ra, rb)]
    assert np.allclose(brute, _ompl_lengths(bq.Dubins(0.5), ra, rb), rtol=1e-6)
    a, b = _hairline_pairs(1.0)
    brute = np.array([_brute_dubins(1.0, p, q) for p, q in zip(a, b)])
    for r in (0.5, 1.0, 3.0):
        ours = _steer_lengths(bq.Dubins(r), *_hairline_pairs(r))
        assert np.allclose(ours, brute * r, rtol=1e-6, atol=1e-8 * r)


def test_non_finite_poses_and_bad_steps_do_not_crash():
    res = run_isolated(
        """
        import math
        import numpy as np
        from brimquell import _native, Dubins, ReedsShepp, DiffDrive
        from brimquell.motion import native_motion

        bad = [math.nan, math.inf, -math.inf, 1e300, -1e300]
        rows = np.array([[x, 0, 0] for x in bad] + [[0, x, 0] for x in bad] + [[0, 0, x] for x in bad])
        zero = np.zeros_like(rows)
        for model in (Dubins(1.0), ReedsShepp(0.5), DiffDrive(reverse=True)):
            m = native_motion(model)
            _native.steer_lengths(m, 0.0, rows, zero)
            _native.steer_lengths(m, 0.0, zero, rows)
            for row in rows:
                assert len(_native.steering_pieces(m, 0.0, row, zero[0])) <= 5
            for step in (0.0, -1.0, math.nan, math.inf, 1e-300):
                try:
                    _native.resample_motions(m, 0.0, np.array([[0, 0, 0], [5, 5, 1.0]]), step)
                except ValueError:
                    pass
                else:
                    raise AssertionError(step)
            for row in rows:
                try:
                    _native.resample_motions(m, 0.0, np.vstack([zero[:1], row[None]]), 0.1)
                except ValueError:
                    pass
        print("ok")
        """
    )
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr


# ---------------------------------------------------------------------------------------
# Paths along the true curves


def _random_poses(rng, n, spread=4.0):
    return np.column_stack([rng.uniform(0, spread, (n, 2)), rng.uniform(-math.pi, math.pi, n)])


def _parts(poses):
    """Each resampled part's chord, turn and length along the curve (a circular arc
    through its two poses, or a straight)."""
    a, b = poses[:-1], poses[1:]
    chord = b[:, :2] - a[:, :2]
    c = np.hypot(chord[:, 0], chord[:, 1])
    turn = _wrap(b[:, 2] - a[:, 2])
    half = turn / 2
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(np.abs(half) > 1e-9, c * half / np.sin(half), c)
    return chord, c, turn, s


@pytest.mark.parametrize(
    "model, robot",
    [(bq.Dubins(0.5), None), (bq.ReedsShepp(1.0), bq.Disc(0.3)), (bq.ReedsShepp(3.0), None)],
    ids=repr,
)
def test_cars_resample_along_their_curves(model, robot):
    r = model.turning_radius
    rng = np.random.default_rng(8)
    states = _random_poses(rng, 7)
    states[3] = states[2]  # a motion between equal poses
    path = bq.Path(states, robot=robot, motion=model)
    step = 0.05 * r
    poses, directions, segments = _native.resample_motions(
        native_motion(model), path._rho(), states, step
    )
    out = path.resample(step)
    assert out.motion == model and out.robot == path.robot
    assert np.array_equal(out.states, poses)
    # The states themselves, exactly, where each segment ends.
    ends = np.flatnonzero(np.diff(segments, append=len(states) - 1)) + 1
    assert np.array_equal(poses[0], states[0]) and np.array_equal(poses[ends], states[1:])
    chord, c, turn, s = _parts(poses)
    # No part longer than the step, none turning faster than the turning radius, and
    # together as long as the path.
    assert np.all(s <= step * (1 + 1e-9))
    assert np.all(np.abs(turn) * r <= s * (1 + 1e-9) + 1e-12)
    assert math.isclose(s.sum(), path.length, rel_tol=1e-9)
    # The heading is the curve's tangent: an arc's chord leaves at half its turn.
    moving = c > 1e-9
    expect = poses[:-1, 2] + turn / 2 + np.where(directions < 0, math.pi, 0.0)
    assert np.all(np.abs(_wrap(np.arctan2(chord[:, 1], chord[:, 0]) - expect))[moving] < 1e-7)
    assert np.all(directions[moving] != 0) and np.all(directions[~moving] == 0)
    if isinstance(model, bq.Dubins):
        assert directions.min() >= 0
    # A resampled path is as long as the path (its poses lie on the shortest curves).
    assert math.isclose(out.length, path.length, rel_tol=1e-9)


@pytest.mark.parametrize("model", [bq.DiffDrive(), bq.DiffDrive(reverse=True)], ids=repr)
def test_diff_drive_turns_on_the_spot_then_drives_along_its_heading(model):
    robot = bq.Disc(0.4)
    rng = np.random.default_rng(2)
    states = _random_poses(rng, 6)
    path = bq.Path(states, robot=robot, motion=model)
    step = 0.1
    poses, directions, segments = _native.resample_motions(native_motion(model), 0.4, states, step)
    assert np.array_equal(path.resample(step).states, poses)
    chord, c, turn, _ = _parts(poses)
    spins, drives = directions == 0, directions != 0
    assert np.all(c[spins] < 1e-12) and np.all(np.abs(turn[spins]) * 0.4 <= step * (1 + 1e-9))
    assert np.all(np.abs(turn[drives]) < 1e-12) and np.all(c[drives] <= step * (1 + 1e-9))
    heading = poses[:-1, 2] + np.where(directions < 0, math.pi, 0.0)
    assert np.all(np.abs(_wrap(np.arctan2(chord[:, 1], chord[:, 0]) - heading))[drives] < 1e-9)
    for i in range(len(states) - 1):
        d = directions[segments == i]
        # Spin, drive, spin: the driving parts in one run.
        (run,) = np.nonzero(d)
        assert len(run) and np.all(np.diff(run) == 1)
    # These poses make the drive that may reverse do so somewhere.
    assert directions.min() == (-1 if model.reverse else 0)
    assert math.isclose(c.sum() + 0.4 * np.abs(turn[spins]).sum(), path.length, rel_tol=1e-9)


@pytest.mark.parametrize(
    "model",
    [bq.Holonomic(), bq.DiffDrive(reverse=True), bq.Dubins(1.0), bq.ReedsShepp(0.7)],
    ids=repr,
)
def test_directions_cusps_and_splits(model):
    rng = np.random.default_rng(4)
    states = _random_poses(rng, 6, spread=2.0)
    robot = bq.Footprint.rectangle(0.6, 0.3)
    path = bq.Path(states, robot=robot, motion=model)
    if isinstance(model, bq.Holonomic):
        assert path.directions.dtype == np.int8 and len(path.directions) == 0
        assert len(path.cusps) == 0
        return
    m, rho = native_motion(model), path._rho()
    # One entry per driving piece, in travel order, as the pieces of each motion say.
    pieces = np.vstack([_native.steering_pieces(m, rho, p, q) for p, q in zip(states, states[1:])])
    driving = pieces[np.isin(pieces[:, 0], (2, 3))]
    assert path.directions.dtype == np.int8
    assert path.directions.tolist() == np.where(driving[:, 1] < 0, -1, 1).tolist()
    d = path.directions
    assert path.cusps.tolist() == [i for i in range(1, len(d)) if d[i] != d[i - 1]]
    if isinstance(model, bq.Dubins):
        assert d.min() == 1
    else:
        assert len(path.cusps) > 0  # these poses make it reverse somewhere
    # Lengths and costs by the model's measure.
    lengths = _native.steer_lengths(m, rho, states[:-1], states[1:])
    assert path.length == float(np.add.reduce(lengths))
    assert math.isclose(path.cost, float((lengths**2).sum()), rel_tol=1e-12)
    # Splitting follows the curves: the states stay, and the parts lie on the shortest
    # curves, so together they are as long as the path.
    split = path._split(4)
    assert split.motion == model and np.array_equal(split.states[::4], states)
    assert math.isclose(split.length, path.length, rel_tol=1e-9)
    between = path._between(states[1], states[2], np.array([[0.25], [0.5], [1.0]]))
    assert np.array_equal(between, split.states[5:9][[0, 1, 3]])


def test_paths_keep_their_model():
    states = np.array([[0.0, 0.0, 0.0], [2.0, 1.0, 1.0], [1.0, -1.0, 3.0]])
    for model in (bq.DiffDrive(reverse=True), bq.Dubins(1.5), bq.ReedsShepp(0.5)):
        path = bq.Path(states, robot=bq.Disc(0.2), motion=model)
        back = pickle.loads(pickle.dumps(path))
        assert back.motion == model and back.robot == bq.Disc(0.2)
        assert np.array_equal(back.states, states) and back.length == path.length
        assert back.directions.tolist() == path.directions.tolist()
        with pytest.raises(ValueError, match="poses"):
            bq.Path(states[:, :2], motion=model)
    with pytest.raises(ValueError):
        bq.Path(states, motion=bq.Dubins(1.0)).resample(0.0)


def test_draw_follows_the_curves(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from brimquell.plot import animate, draw, poses_along

    world = bq.World([], (0, 0, 10, 10))
    states = [[2.0, 2.0, 0.0], [2.0, 6.0, math.pi], [8.0, 8.0, -1.0]]
    path = bq.Path(states, robot=bq.Footprint.rectangle(0.6, 0.3), motion=bq.ReedsShepp(1.0))
    ax = draw(world, path=path, poses=6)
    (line,) = [ln for ln in ax.lines if len(ln.get_xdata()) > 20]
    xy = np.column_stack([line.get_xdata(), line.get_ydata()])
    assert np.array_equal(xy[[0, -1]], path.states[[0, -1], :2])
    assert np.hypot(*np.diff(xy, axis=0).T).max() <= 1.0 / 16 + 1e-9
    plt.close(ax.figure)
    # Poses along a model's motion lie on its curve, evenly spaced by its length.
    one = bq.Path(states[:2], robot=path.robot, motion=path.motion)
    along = poses_along(one, 9)
    assert np.array_equal(along[[0, -1]], one.states)
    spaced = _native.steer_lengths(native_motion(one.motion), one._rho(), along[:-1], along[1:])
    assert np.allclose(spaced, one.length / 8, rtol=1e-9)
    assert animate(world, path, tmp_path / "car.gif", frames=3) == str(tmp_path / "car.gif")
