"""brimquell.world.maps and World.from_grid / World.from_map: occupancy-grid maps become exact
worlds (free space is exactly the free cells, enclosed free space stays free)."""

import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from common import run_isolated
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import ndimage

import _brimquell
import brimquell as bq
from brimquell.world import maps

MAPS = Path(__file__).resolve().parents[1] / "data" / "maps"
REAL = ["tb3_world.yaml", "depot.yaml"]


@pytest.fixture(scope="module", params=REAL)
def real(request):
    return bq.World.from_map(MAPS / request.param)


def write_pgm(path, values, maxval=255, plain=False):
    values = np.asarray(values)
    rows, cols = values.shape
    if plain:
        body = "\n".join(" ".join(str(int(v)) for v in row) for row in values)
        Path(path).write_text(f"P2\n# a comment\n{cols} {rows}\n{maxval}\n{body}\n")
    else:
        dtype = np.uint8 if maxval < 256 else ">u2"
        head = f"P5\n# made by a test\n{cols} {rows}\n{maxval}\n".encode()
        Path(path).write_bytes(head + values.astype(dtype).tobytes())
    return path


def write_yaml(path, image="map.pgm", **keys):
    lines = {"image": image, "resolution": 0.5, "origin": "[0.0, 0.0, 0.0]"}
    lines.update(keys)
    text = "".join(f"{k}: {v}\n" for k, v in lines.items() if v is not None)
    Path(path).write_text("# a map\n" + text)
    return path


def cell_of(raster, pts):
    """(row, col) of the cell holding each point (the point lies inside, not on an edge)."""
    rows, cols = raster.cells.shape
    x0, y0 = raster.origin
    col = np.floor((pts[:, 0] - x0) / raster.resolution).astype(int)
    row = rows - 1 - np.floor((pts[:, 1] - y0) / raster.resolution).astype(int)
    return row, col


# --- exactness -----------------------------------------------------------------------


def test_random_points_agree_with_their_cells(real):
    raster = real._raster
    rows, cols = raster.cells.shape
    rng = np.random.default_rng(5)
    u = rng.uniform(0, 1, (200_000, 2)) * [cols, rows]
    frac = u - np.floor(u)
    # keep points farther than a tiny relative distance from every cell edge
    u = u[np.all((frac > 1e-6) & (frac < 1 - 1e-6), axis=1)]
    xs, ys = maps.cell_edges(rows, cols, raster.resolution, raster.origin)
    col = np.floor(u[:, 0]).astype(int)
    row = rows - 1 - np.floor(u[:, 1]).astype(int)
    f = u - np.floor(u)
    pts = np.stack(
        [xs[col] + f[:, 0] * raster.resolution, ys[row + 1] + f[:, 1] * raster.resolution], 1
    )
    assert np.array_equal(real.is_free(pts), ~raster.occupied[row, col])


def test_seams_and_corners_between_occupied_cells_are_not_free(real):
    raster = real._raster
    occ = raster.occupied
    rows, cols = occ.shape
    xs, ys = maps.cell_edges(rows, cols, raster.resolution, raster.origin)
    r, c = np.nonzero(occ[:, :-1] & occ[:, 1:])  # vertical seams: cell (r, c) and (r, c+1)
    vertical = np.stack([xs[c + 1], (ys[r] + ys[r + 1]) / 2], 1)
    r, c = np.nonzero(occ[:-1, :] & occ[1:, :])  # horizontal seams: (r, c) above (r+1, c)
    horizontal = np.stack([(xs[c] + xs[c + 1]) / 2, ys[r + 1]], 1)
    block = occ[:-1, :-1] & occ[:-1, 1:] & occ[1:, :-1] & occ[1:, 1:]
    r, c = np.nonzero(block)  # the shared corner of four occupied cells
    corners = np.stack([xs[c + 1], ys[r + 1]], 1)
    for pts in (vertical, horizontal, corners):
        assert len(pts) > 100
        assert not real.is_free(pts).any()


def test_the_world_is_few_rectangles_tiling_the_occupied_cells(real):
    raster = real._raster
    occ = raster.occupied
    assert len(real.obstacles) < occ.sum() / 4  # merged, not one square per cell
    area = sum(abs(_area(p.points)) for p in real.obstacles)
    assert area == pytest.approx(occ.sum() * raster.resolution**2, rel=1e-9)
    assert real.bounds == raster.bounds


def _area(pts):
    x, y = pts[:, 0], pts[:, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))


@settings(max_examples=60, deadline=None)
@given(
    st.integers(1, 9).flatmap(
        lambda rows: st.integers(1, 9).flatmap(
            lambda cols: st.lists(
                st.lists(st.booleans(), min_size=cols, max_size=cols),
                min_size=rows,
                max_size=rows,
            )
        )
    )
)
def test_rectangles_paint_exactly_the_occupied_cells_once(grid):
    occ = np.array(grid, dtype=bool)
    painted = np.zeros(occ.shape, dtype=int)
    for top, bottom, left, right in maps.rectangles(occ):
        assert top < bottom and left < right
        painted[top:bottom, left:right] += 1
    assert np.array_equal(painted, occ.astype(int))


# A 5 x 5 grid, row 0 on top (y in [4, 5]):
#   # . . . .
#   . # . . .
#   . . # # .
#   . . # # #
#   . . . . .
STEPS = np.array(
    [[1, 0, 0, 0, 0], [0, 1, 0, 0, 0], [0, 0, 1, 1, 0], [0, 0, 1, 1, 1], [0, 0, 0, 0, 0]],
    dtype=bool,
)


@pytest.mark.parametrize("resolution, origin", [(1.0, (0.0, 0.0)), (0.05, (-10.0, -10.0))])
@pytest.mark.parametrize(
    "a, b, free",
    [
        ((0.5, 0.5), (4.5, 0.5), True),  # the free bottom row
        ((0.2, 1.0), (1.8, 1.0), True),  # along a seam between free cells
        ((0.5, 3.9), (0.5, 3.5), True),
        ((2.5, 3.5), (4.5, 3.5), True),
        ((4.5, 2.5), (4.5, 4.5), True),
        ((0.5, 0.5), (0.5, 4.0), False),  # ends on the bottom face of an occupied cell
        ((1.5, 0.5), (2.0, 1.5), False),  # ends on the left face of the block
        ((1.5, 1.0), (4.5, 1.0), False),  # along the block's bottom face
        ((0.5, 3.5), (1.5, 4.5), False),  # through the pinch at (1, 4)
        ((1.5, 2.5), (2.5, 3.5), False),  # through the pinch at (2, 3)
        ((2.0, 2.0), (4.0, 2.0), False),  # along the seam inside the block
    ],
)
def test_segments_near_cells_follow_the_cells(resolution, origin, a, b, free):
    w = bq.World.from_grid(STEPS, resolution, origin)
    assert len(w.obstacles) == 4

    def to(p):
        return (origin[0] + p[0] * resolution, origin[1] + p[1] * resolution)

    assert w.segments_free(to(a), to(b)) is free
    assert w.segments_free(to(b), to(a)) is free


def map_segments(world, count, rng):
    """Segments inside the bounds of a map world: random ones, ones from (or beside)
    obstacle corners exactly along an axis (often along the cells' edges), and ones
    turned 1e-17 .. 1e-5 rad from an axis (nearly parallel to every edge of the map)."""
    x0, y0, x1, y1 = world.bounds
    size = max(x1 - x0, y1 - y0)
    corners = np.vstack([np.asarray(o.points) for o in world.obstacles])
    out = []
    while len(out) < count:
        kind = len(out) % 3
        if kind == 0:
            a = rng.uniform((x0, y0), (x1, y1))
        else:  # on a corner, or beside it: on or near the lines of the cells' edges
            away = size * rng.choice([0.0, 1e-12, 1e-3])
            a = corners[rng.integers(len(corners))] + away * rng.choice([-1, 1], 2)
        length = size * 10 ** rng.uniform(-3.5, -1) * rng.choice([-1, 1])
        turn = rng.uniform(0, np.pi) if kind == 0 else rng.integers(2) * np.pi / 2
        if kind == 2:
            turn += rng.choice([-1, 1]) * 10 ** rng.uniform(-17, -5)
        b = a + length * np.array([np.cos(turn), np.sin(turn)])
        if kind == 1:  # exactly along the axis
            b = np.array([b[0], a[1]]) if turn == 0 else np.array([a[0], b[1]])
        if x0 < min(a[0], b[0]) and max(a[0], b[0]) < x1:
            if y0 < min(a[1], b[1]) and max(a[1], b[1]) < y1:
                out.append((a, b))
    return out


@pytest.mark.parametrize(
    "world, count",
    [
        (lambda: bq.World.from_map(MAPS / "tb3_world.yaml"), 900),  # 162 rectangles
        (lambda: bq.World.from_map(MAPS / "depot.yaml"), 300),  # 1327 rectangles
        # a coarse map far from the origin, in millimetres: coordinates near 1e6
        (
            lambda: bq.World.from_grid(
                np.random.default_rng(5).random((40, 40)) < 0.3, 250.0, (1e6, -4e5)
            ),
            600,
        ),
    ],
    ids=["tb3_world", "depot", "far_millimetres"],
)
def test_map_worlds_answer_segments_as_the_plain_loop(world, count):
    # The obstacle grid skips far obstacles; the answers must be those of testing every
    # obstacle with the exact predicate.
    w = world()
    segments = map_segments(w, count, np.random.default_rng(count))
    a = np.array([s[0] for s in segments])
    b = np.array([s[1] for s in segments])
    got = w.segments_free(a, b)
    want = [
        all(_brimquell.segment_intersects_polygon(s, o) == 0 for o in w.obstacles) for s in segments
    ]
    assert got.tolist() == want
    assert 0.05 * count < sum(want) < 0.95 * count


@pytest.mark.parametrize(
    "point, free",
    [
        ((0.5, 4.5), False),  # inside an occupied cell
        ((1.5, 4.5), True),
        ((3.0, 2.5), False),  # between two occupied cells of one row
        ((2.5, 2.0), False),  # on the seam of two rectangles
        ((3.0, 2.0), False),  # the corner of four occupied cells, on that seam
        ((0.0, 0.0), True),  # the map's corner, a free cell
        ((5.0, 5.0), True),
        ((5.0001, 0.5), False),  # outside the map
    ],
)
def test_points_on_edges_between_occupied_cells_are_not_free(point, free):
    w = bq.World.from_grid(STEPS)
    assert w.is_free(point) is free


# --- enclosed free space --------------------------------------------------------------


def ring_room(n=12):
    """A free square with a closed occupied ring inside it, and free space in the ring."""
    occ = np.zeros((n, n), dtype=bool)
    occ[3:9, 3:9] = True
    occ[5:7, 5:7] = False
    return occ


def test_free_space_inside_a_ring_is_free_and_cut_off():
    w = bq.World.from_grid(ring_room())
    assert w.is_free([(6.0, 6.0), (5.5, 6.5), (1.0, 1.0)]).tolist() == [True, True, True]
    roadmap = bq.build_roadmap(w, 300, k=10, seed=3)
    assert bq.plan(w, (5.5, 5.5), (6.5, 6.5), roadmap).length == pytest.approx(np.sqrt(2))
    with pytest.raises(bq.NoPathError):
        bq.plan(w, (6.0, 6.0), (1.0, 1.0), roadmap)


def free_cell_points(raster, mask, count, rng):
    """Centres of ``count`` cells of ``mask``, those deepest in it first (ties at random)."""
    depth = ndimage.distance_transform_edt(mask)
    flat = np.flatnonzero(mask)
    order = np.lexsort((rng.random(len(flat)), -depth.ravel()[flat]))
    rows, cols = raster.cells.shape
    r, c = np.unravel_index(flat[order[:count]], mask.shape)
    x0, y0 = raster.origin
    return np.stack(
        [x0 + (c + 0.5) * raster.resolution, y0 + (rows - r - 0.5) * raster.resolution], 1
    )


def test_a_robot_inside_the_arena_plans_inside_its_walls():
    w = bq.World.from_map(MAPS / "tb3_world.yaml")
    raster = w._raster
    labels, _ = ndimage.label(~raster.occupied)  # 4-connected, as paths must be
    arena = labels == np.argmax(np.bincount(labels.ravel())[1:]) + 1
    rng = np.random.default_rng(2)
    pts = free_cell_points(raster, arena, 40, rng)
    start = pts[0]
    goal = pts[np.argmax(np.linalg.norm(pts - start, axis=1))]
    roadmap = bq.build_roadmap(w, 1500, k=10, seed=4)
    path = bq.plan(w, start, goal, roadmap)
    s = path.states
    assert np.array_equal(s[0], start) and np.array_equal(s[-1], goal)
    t = np.linspace(0, 1, 400)[:, None]
    for a, b in zip(s[:-1], s[1:]):
        samples = a + t * (b - a)
        row, col = cell_of(raster, samples)
        assert arena[row, col].all()  # every sample in a free cell of the arena


def test_free_regions_that_no_path_joins_stay_apart():
    w = bq.World.from_map(MAPS / "depot.yaml")
    raster = w._raster
    labels, n = ndimage.label(~raster.occupied)
    sizes = np.bincount(labels.ravel())
    sizes[0] = 0
    big, small = np.argsort(sizes)[-1], np.argsort(sizes)[-2]
    rng = np.random.default_rng(0)
    a = free_cell_points(raster, labels == big, 1, rng)[0]
    b = free_cell_points(raster, labels == small, 1, rng)[0]
    roadmap = bq.build_roadmap(w, 2000, k=10, seed=1)
    with pytest.raises(bq.NoPathError):
        bq.plan(w, a, b, roadmap)
    with pytest.raises(bq.NoPathError):
        bq.plan(w, b, a, roadmap)


def test_shapely_worlds_still_fill_holes():
    shapely = pytest.importorskip("shapely.geometry")
    ring = shapely.Polygon(
        [(3, 3), (9, 3), (9, 9), (3, 9)], holes=[[(5, 5), (7, 5), (7, 7), (5, 7)]]
    )
    assert not bq.World([ring], (0, 0, 12, 12)).is_free((6, 6))
    assert bq.World.from_grid(ring_room()).is_free((6, 6))


# --- readers and modes ------------------------------------------------------------------


@pytest.mark.parametrize("plain", [False, True])
@pytest.mark.parametrize(
    "negate, expected",
    [
        # values 0, 100, 205, 254, 255; p = (255 - v) / 255, or v / 255 negated
        (0, [maps.OCCUPIED, maps.UNKNOWN, maps.UNKNOWN, maps.FREE, maps.FREE]),
        (1, [maps.FREE, maps.UNKNOWN, maps.OCCUPIED, maps.OCCUPIED, maps.OCCUPIED]),
    ],
)
def test_trinary_thresholds_and_negate(tmp_path, plain, negate, expected):
    write_pgm(tmp_path / "map.pgm", [[0, 100, 205, 254, 255]], plain=plain)
    w = bq.World.from_map(write_yaml(tmp_path / "m.yaml", negate=negate, mode="trinary"))
    assert w._raster.cells.tolist() == [expected]
    assert w.is_free([(0.25 + 0.5 * i, 0.25) for i in range(5)]).tolist() == [
        e == maps.FREE for e in expected
    ]


def test_sixteen_bit_pgm(tmp_path):
    write_pgm(tmp_path / "map.pgm", [[0, 65535, 32768]], maxval=65535)
    w = bq.World.from_map(write_yaml(tmp_path / "m.yaml"))
    assert w._raster.cells.tolist() == [[maps.OCCUPIED, maps.FREE, maps.UNKNOWN]]


def test_raw_mode_reads_values_as_percent(tmp_path):
    write_pgm(tmp_path / "map.pgm", [[0, 10, 50, 90, 100, 101, 255]])
    w = bq.World.from_map(write_yaml(tmp_path / "m.yaml", mode="raw"))
    F, O, U = maps.FREE, maps.OCCUPIED, maps.UNKNOWN  # noqa: E741
    assert w._raster.cells.tolist() == [[F, F, U, O, O, U, U]]


def test_scale_mode_and_png_transparency(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    rgba = np.zeros((1, 4, 4), dtype=np.uint8)
    rgba[0, :, :3] = [[0, 0, 0], [255, 255, 255], [255, 255, 255], [205, 205, 205]]
    rgba[0, :, 3] = [255, 255, 0, 255]
    Image.fromarray(rgba, "RGBA").save(tmp_path / "map.png")
    F, O, U = maps.FREE, maps.OCCUPIED, maps.UNKNOWN  # noqa: E741
    scale = bq.World.from_map(write_yaml(tmp_path / "s.yaml", image="map.png", mode="scale"))
    assert scale._raster.cells.tolist() == [[O, F, U, U]]
    trinary = bq.World.from_map(write_yaml(tmp_path / "t.yaml", image="map.png"))
    assert trinary._raster.cells.tolist() == [[O, F, F, U]]


def test_png_colours_are_averaged_and_images_need_a_resolution(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    rgb = np.array([[[0, 0, 0], [255, 255, 255], [255, 0, 0]]], dtype=np.uint8)
    Image.fromarray(rgb, "RGB").save(tmp_path / "plain.png")
    w = bq.World.from_map(tmp_path / "plain.png", resolution=2.0, origin=(1.0, -1.0))
    assert w._raster.cells.tolist() == [[maps.OCCUPIED, maps.FREE, maps.OCCUPIED]]
    assert w.bounds == (1.0, -1.0, 7.0, 1.0)


def test_png_without_pillow_names_the_extra(tmp_path):
    write_yaml(tmp_path / "m.yaml", image="map.png")
    (tmp_path / "map.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(32))
    code = (
        "import sys; sys.modules['PIL'] = None\n"
        "import brimquell as bq\n"
        "try:\n"
        f"    bq.World.from_map({str(tmp_path / 'm.yaml')!r})\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "brimquell[maps]" in out.stdout, out.stderr


def test_plain_pgm_image_with_origin_and_unknown_free(tmp_path):
    write_pgm(tmp_path / "a.pgm", [[205, 0], [254, 205]])
    occ = bq.World.from_map(tmp_path / "a.pgm", resolution=1.0)
    free = bq.World.from_map(tmp_path / "a.pgm", resolution=1.0, unknown="free")
    pts = [(0.5, 1.5), (1.5, 1.5), (0.5, 0.5), (1.5, 0.5)]
    assert occ.is_free(pts).tolist() == [False, False, True, False]
    assert free.is_free(pts).tolist() == [True, False, True, True]
    assert occ != free


def test_unknown_free_on_a_real_map():
    w = bq.World.from_map(MAPS / "tb3_world.yaml", unknown="free")
    raster = w._raster
    assert w.is_free((-9.99, -9.99))  # the unknown outside the arena
    assert not bq.World.from_map(MAPS / "tb3_world.yaml").is_free((-9.99, -9.99))
    rng = np.random.default_rng(1)
    pts = free_cell_points(raster, raster.cells == maps.UNKNOWN, 500, rng)
    assert w.is_free(pts).all()


def test_benchmark_map_file(tmp_path):
    text = "type octile\nheight 3\nwidth 4\nmap\n.G@T\nS.W.\n@@..\n"
    (tmp_path / "tiny.map").write_text(text)
    w = bq.World.from_map(tmp_path / "tiny.map")
    assert w.bounds == (0.0, 0.0, 4.0, 3.0)
    expected = np.array([[0, 0, 1, 1], [0, 0, 1, 0], [1, 1, 0, 0]], dtype=bool)
    assert np.array_equal(w._raster.occupied, expected)
    half = bq.World.from_map(tmp_path / "tiny.map", resolution=0.5)
    assert half.bounds == (0.0, 0.0, 2.0, 1.5)


def test_from_grid_places_row_zero_on_top():
    w = bq.World.from_grid([[True, False, False]], resolution=2.0, origin=(-3.0, 4.0))
    assert w.bounds == (-3.0, 4.0, 3.0, 6.0)
    assert w.is_free([(-2.0, 5.0), (0.0, 5.0)]).tolist() == [False, True]
    tall = bq.World.from_grid(np.array([[1], [0]], dtype=np.uint8))
    assert tall.is_free([(0.5, 1.5), (0.5, 0.5)]).tolist() == [False, True]


def test_yaml_subset():
    doc = maps.parse_yaml(
        "image: 'my map.pgm'  # quoted\nresolution: 5e-2\norigin: [-1, 2.5, 0.0]\n"
        "negate: false\nmode: scale\n"
    )
    assert doc == {
        "image": "my map.pgm",
        "resolution": 0.05,
        "origin": [-1, 2.5, 0.0],
        "negate": False,
        "mode": "scale",
    }


# --- refusals -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "keys, message",
    [
        ({"origin": "[0.0, 0.0, 0.5]"}, "yaw"),
        ({"resolution": "0"}, "resolution"),
        ({"resolution": "-0.05"}, "resolution"),
        ({"resolution": ".nan"}, "resolution"),
        ({"resolution": "inf"}, "resolution"),
        ({"resolution": "fine"}, "resolution"),
        ({"image": None}, "image"),
        ({"resolution": None}, "resolution"),
        ({"origin": None}, "origin"),
        ({"mode": "ternary"}, "mode"),
        ({"negate": "2"}, "negate"),
        ({"free_thresh": "0.9"}, "free_thresh"),
        ({"image": "notes.txt"}, "not an image"),
        ({"image": "short.pgm"}, "truncated"),
        ({"origin": "[0.0, 0.0"}, "unterminated"),
        ({"image": "."}, "not a regular file"),
        ({"resolution": "1e200"}, "resolution 1e\\+200 .* beyond"),
        ({"origin": "[1e17, 0, 0]"}, "origin \\(1e\\+17, 0.0\\) .* not representable"),
    ],
)
def test_bad_map_yaml_is_refused_naming_the_file(tmp_path, keys, message):
    write_pgm(tmp_path / "map.pgm", [[0, 255]])
    (tmp_path / "notes.txt").write_text("not an image\n")
    (tmp_path / "short.pgm").write_bytes(b"P5 4 4 255\n\x00\x00")
    path = write_yaml(tmp_path / "bad.yaml", **keys)
    with pytest.raises(ValueError, match=message) as err:
        bq.World.from_map(path)
    assert str(path) in str(err.value)


def test_missing_files_raise_oserror_naming_them(tmp_path):
    with pytest.raises(FileNotFoundError, match="nowhere.yaml"):
        bq.World.from_map(tmp_path / "nowhere.yaml")
    path = write_yaml(tmp_path / "m.yaml", image="gone.pgm")
    with pytest.raises(FileNotFoundError, match="gone.pgm") as err:
        bq.World.from_map(path)
    assert str(path) in str(err.value)


@pytest.mark.parametrize(
    "name, content, kwargs, message",
    [
        ("a.pgm", None, {}, "needs a resolution"),
        ("a.pgm", None, {"resolution": 0}, "resolution"),
        ("a.pgm", None, {"resolution": 1, "origin": (0, 0, 1)}, "yaw"),
        ("a.pgm", None, {"resolution": 1, "unknown": "maybe"}, "unknown"),
        ("a.png", b"\x89PNG\r\n\x1a\n broken", {"resolution": 1}, "not an image"),
        ("a.pgm", "P2 2 1 255\n255 -1\n", {"resolution": 1}, "negative"),
        ("a.pgm", "P2 2 1 255\n255 1.5\n", {"resolution": 1}, "integers"),
        ("a.map", "type octile\nheight 2\nwidth 2\nmap\n..\n", {}, "2 rows"),
        ("a.map", "type octile\nwidth 2\nmap\n..\n", {}, "height"),
        ("a.txt", "hello", {}, "not a map file"),
    ],
)
def test_bad_images_and_arguments_are_refused(tmp_path, name, content, kwargs, message):
    path = tmp_path / name
    if content is None:
        write_pgm(path, [[0, 255]])
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    if name.endswith(".png"):
        pytest.importorskip("PIL")
    with pytest.raises(ValueError, match=message):
        bq.World.from_map(path, **kwargs)


@pytest.mark.parametrize(
    "grid, kwargs, message",
    [
        ([True, False], {}, "2-D"),
        (np.zeros((0, 3), dtype=bool), {}, "at least one"),
        ([[0.5, 1.0]], {}, "boolean"),
        ([[0, 2]], {}, "boolean"),
        ([[True]], {"resolution": float("nan")}, "resolution"),
        ([[True]], {"origin": (0.0,)}, "origin"),
        ([[True]], {"origin": (0.0, float("inf"))}, "finite"),
    ],
)
def test_bad_grids_are_refused(grid, kwargs, message):
    with pytest.raises(ValueError, match=message):
        bq.World.from_grid(grid, **kwargs)


# --- values -------------------------------------------------------------------------------


def test_map_worlds_pickle_and_compare_with_their_raster(real):
    back = pickle.loads(pickle.dumps(real))
    assert back == real and back._raster == real._raster
    assert not back._raster.cells.flags.writeable
    assert [p.points.tolist() for p in back.obstacles] == [
        p.points.tolist() for p in real.obstacles
    ]
    as_polygons = bq.World([p.points for p in real.obstacles], real.bounds)
    assert as_polygons != real  # same obstacles, but no map behind them
    assert "map" in repr(real)


def test_random_problems_on_a_map_world():
    w = bq.World.from_map(MAPS / "tb3_world.yaml")
    problems = bq.random_problems(w, 20, seed=0, n_states=300)
    starts = np.array([p.start for p in problems])
    assert w.is_free(starts).all()


def test_plan_many_on_a_map_world():
    w = bq.World.from_map(MAPS / "tb3_world.yaml")
    problems = bq.random_problems(w, 6, seed=3, n_states=400, k=10)
    results = sorted(bq.plan_many(problems, seed=1, workers=1), key=lambda r: r.index)
    assert [r.index for r in results] == list(range(6))
    assert sum(r.success for r in results) >= 5
    for r in results:
        if r.success:
            s = np.asarray(r.states)
            assert w.segments_free(s[:-1], s[1:]).all()


@pytest.mark.parametrize(
    "name, read, message",
    [
        ("m.yaml", bq.World.from_map, "not a map YAML file \\(not UTF-8 text\\)"),
        ("m.map", bq.World.from_map, "not a grid-benchmark map \\(not ASCII text\\)"),
        ("w.geojson", bq.World.from_file, "not a GeoJSON or WKT file \\(not UTF-8 text\\)"),
        ("w.wkt", bq.World.from_file, "not a GeoJSON or WKT file \\(not UTF-8 text\\)"),
    ],
)
def test_text_files_that_do_not_decode_are_refused_by_name(tmp_path, name, read, message):
    bad = tmp_path / name
    bad.write_bytes(b"type octile\n\xff\xfe\x80 not text\n")
    with pytest.raises(ValueError, match=message) as e:
        read(bad)
    assert str(e.value).startswith(str(bad))


@pytest.mark.parametrize(
    "make",
    [
        lambda: bq.World.from_map(MAPS / "tb3_world.yaml"),
        lambda: bq.World.from_map(MAPS / "tb3_world.yaml", unknown="free"),
        lambda: bq.World.example(),
        lambda: bq.World([], (0.0, 0.0, 1.0, 2.0)),
    ],
    ids=["map", "map-unknown-free", "polygons", "empty"],
)
def test_worlds_save_and_load_exactly(tmp_path, make):
    world = make()
    bq.save(world, tmp_path / "w.npz")
    back = bq.load(tmp_path / "w.npz")
    assert back == world
    assert back.bounds == world.bounds
    assert all(np.array_equal(a.points, b.points) for a, b in zip(back.obstacles, world.obstacles))
    pts = np.random.default_rng(0).uniform(world.bounds[:2], world.bounds[2:], (2000, 2))
    assert np.array_equal(back.is_free(pts), world.is_free(pts))


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("cells", np.full((3, 3), 7, dtype=np.uint8), "values other than"),
        ("cells", np.zeros(4, dtype=np.uint8), "2-D uint8"),
        ("unknown", np.array("maybe"), "unknown must be"),
        ("resolution", np.array(-1.0), "resolution must be positive"),
        ("ring_offsets", np.array([0, 5]), "ring_offsets must run"),
        ("bounds", np.array([0.0, 0.0, np.inf, 1.0]), "bounds must be finite"),
    ],
)
def test_crafted_world_files_are_refused_by_name(tmp_path, field, value, message):
    source = bq.World.example() if field in ("ring_offsets", "bounds") else None
    source = source or bq.World.from_grid(np.eye(3, dtype=bool))
    bq.save(source, tmp_path / "w.npz")
    with np.load(tmp_path / "w.npz") as f:
        fields = dict(f)
    fields[field] = value
    np.savez(tmp_path / "bad.npz", **fields)
    with pytest.raises(ValueError, match=message) as e:
        bq.load(tmp_path / "bad.npz")
    assert str(e.value).startswith(str(tmp_path / "bad.npz"))


# --- files that never end, block or blow up memory -------------------------------------

# A child interpreter under a memory limit: `budget` MiB more address space than it
# holds once brimquell, numpy and Pillow are in and a small map has been read. It prints
# what the reading gave: "ok <obstacles>" or "<exception type>: <message>".
LIMITED = """
import os, resource, numpy as np
import brimquell as bq
from PIL import Image
Image.preinit()
bq.World.from_map({small!r})
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
limit = used * 1024 + {budget} * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    world = {read}
except BaseException as e:
    print("%s: %s" % (type(e).__name__, e))
else:
    print("ok", len(world.obstacles))
"""


def read_limited(read, budget, timeout=60):
    if not Path("/proc/self/status").exists():
        pytest.skip("needs /proc to measure the child's address space")
    pytest.importorskip("PIL")
    code = LIMITED.format(read=read, budget=budget, small=str(MAPS / "tb3_world.yaml"))
    out = run_isolated(code, timeout=timeout)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize(
    "image, read, named",
    [
        ("/dev/zero", "bq.World.from_map({yaml!r})", "yaml"),
        ("fifo.pgm", "bq.World.from_map({yaml!r})", "yaml"),
        (".", "bq.World.from_map({yaml!r})", "yaml"),
        (None, "bq.World.from_map({fifo!r}, resolution=1.0)", "fifo"),
        (None, "bq.World.from_map({fifo_yaml!r})", "fifo_yaml"),
        (None, "bq.load({fifo!r})", "fifo"),
        (None, "bq.World.from_file({fifo_geojson!r})", "fifo_geojson"),
        (None, "bq.World.from_file('/dev/zero')", "dev_zero"),
    ],
    ids=[
        "dev-zero-image",
        "fifo-image",
        "directory-image",
        "fifo-pgm",
        "fifo-yaml",
        "fifo-npz",
        "fifo-geojson",
        "dev-zero-world",
    ],
)
def test_files_that_are_not_regular_are_refused_by_name(tmp_path, image, read, named):
    os.mkfifo(tmp_path / "fifo.pgm")
    os.mkfifo(tmp_path / "fifo.yaml")
    os.mkfifo(tmp_path / "fifo.geojson")
    yaml = write_yaml(tmp_path / "m.yaml", image=image or "map.pgm")
    paths = {"yaml": str(yaml), "fifo": str(tmp_path / "fifo.pgm")}
    paths["fifo_yaml"] = str(tmp_path / "fifo.yaml")
    paths["fifo_geojson"], paths["dev_zero"] = str(tmp_path / "fifo.geojson"), "/dev/zero"
    out = read_limited(read.format(**paths), budget=256, timeout=30)
    assert out.startswith("ValueError: " + paths[named]) and "not a regular file" in out, out


def huge_png(width, height):
    """A PNG of width x height grey pixels whose data holds one row."""
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    idat = zlib.compress(bytes(width + 1))  # one row
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


@pytest.mark.parametrize(
    "name, content, kwargs, message",
    [
        ("big.pgm", b"P5 100000 100000 255\n\x00", {}, "100000 x 100000 cells"),
        ("big.pgm", b"P2 100000 100000 255\n0 0", {}, "100000 x 100000 cells"),
        ("big.png", huge_png(100000, 100000), {}, "100000 x 100000 cells"),
        ("big.map", b"type octile\nheight 100000\nwidth 100000\nmap\n..\n", {}, "100000 x"),
        # past Pillow's own limit, Pillow's refusal is named as such
        ("big.png", huge_png(100000, 100000), {"max_cells": 10**10}, "MAX_IMAGE_PIXELS"),
    ],
)
def test_declared_sizes_beyond_max_cells_are_refused_by_name(
    tmp_path, name, content, kwargs, message
):
    if name.endswith(".png"):
        pytest.importorskip("PIL")
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message) as e:
        bq.World.from_map(path, resolution=1.0, **kwargs)
    assert str(e.value).startswith(str(path))
    if not kwargs:
        assert "max_cells=100000000" in str(e.value)


@pytest.mark.parametrize("kind", ["yaml", "pgm", "plain-pgm", "png", "map", "npz"])
def test_max_cells_can_be_raised(tmp_path, kind):
    values = np.where(np.random.default_rng(4).random((5, 6)) < 0.3, 0, 254)
    if kind == "png":
        Image = pytest.importorskip("PIL.Image")
        Image.fromarray(values.astype(np.uint8)).save(tmp_path / "m.png")
    elif kind == "map":
        rows = ["".join(".@"[int(v == 0)] for v in row) for row in values]
        (tmp_path / "m.map").write_text("type octile\nheight 5\nwidth 6\nmap\n" + "\n".join(rows))
    elif kind == "npz":
        bq.save(bq.World.from_grid(values == 0), tmp_path / "m.npz")
    else:
        write_pgm(tmp_path / "m.pgm", values, plain=kind == "plain-pgm")
    path = write_yaml(tmp_path / "m.yaml", image="m.pgm") if kind == "yaml" else None
    path = path or tmp_path / ("m.pgm" if "pgm" in kind else "m." + kind)
    if kind == "npz":
        read = bq.load
    else:

        def read(path, **kwargs):
            return bq.World.from_map(path, resolution=0.5, **kwargs)

    with pytest.raises(ValueError, match=r"5 x 6 cells, more than max_cells=29") as e:
        read(path, max_cells=29)
    assert str(e.value).startswith(str(path))
    world = read(path, max_cells=30)
    assert np.array_equal(world._raster.occupied, values == 0)
    with pytest.raises(TypeError, match="max_cells"):
        read(path, max_cells=2.5)


@pytest.mark.parametrize("kind", ["png", "pgm", "npz"])
def test_large_maps_read_in_a_few_bytes_per_cell(tmp_path, kind):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's allocator keeps freed memory and maps its own")
    # 16 million cells in 16 bands of walls, unknown and free; read under a limit of
    # 5 bytes per cell (the cells the world keeps take one)
    n = 4000
    values = np.full((n, n), 254, dtype=np.uint8)
    values[::250] = 0
    values[:, ::500] = 0
    values[n // 3 : n // 2, n // 3 : n // 2] = 205
    if kind == "png":
        Image = pytest.importorskip("PIL.Image")
        Image.fromarray(values).save(tmp_path / "m.png")
        read = "bq.World.from_map(%r, resolution=0.05)" % str(tmp_path / "m.png")
    elif kind == "pgm":
        write_pgm(tmp_path / "m.pgm", values)
        read = "bq.World.from_map(%r)" % str(write_yaml(tmp_path / "m.yaml", image="m.pgm"))
    else:
        fields = dict(
            format=np.array("brimquell-world"),
            format_version=np.array(1),
            bounds=np.array([0.0, 0.0, n * 0.05, n * 0.05]),
            cells=(values != 254).astype(np.uint8),
            resolution=np.array(0.05),
            origin=np.array([0.0, 0.0]),
            unknown=np.array("occupied"),
        )
        np.savez_compressed(tmp_path / "w.npz", **fields)
        read = "bq.load(%r)" % str(tmp_path / "w.npz")
    expected = len(bq.World.from_grid(values != 254).obstacles)
    assert read_limited(read, budget=5 * n * n // 2**20) == "ok %d" % expected


# --- cells the core cannot represent ---------------------------------------------------


@pytest.mark.parametrize(
    "resolution, origin, message, as_polygon",
    [
        # at 1e15 floats are 0.125 apart: a 0.05 m column has no width
        (0.05, (1e15, 0.0), r"origin \(1000000000000000.0, 0.0\) are not represent", "distinct"),
        (0.05, (0.0, -1e17), r"origin \(0.0, -1e\+17\) are not representable", "distinct"),
        (1e-9, (0.0, 0.0), "resolution 1e-09 .* too small for the core", "too small"),
        (1e-9, (3.0, 5.0), "resolution 1e-09 .* too small for the core", "too small"),
        (1e200, (0.0, 0.0), "resolution 1e\\+200 .* beyond", None),
    ],
)
def test_cells_the_core_cannot_represent_are_refused(resolution, origin, message, as_polygon):
    wall = np.zeros((3, 3), dtype=bool)
    wall[:, 0] = True
    with pytest.raises(ValueError, match="from_grid: cells of .*" + message):
        bq.World.from_grid(wall, resolution, origin)
    if as_polygon:  # the wall's top cell as a polygon is refused as well
        ring = maps.rectangle_rings(np.array([[0, 1, 0, 1]]), 3, resolution, origin)[0]
        with pytest.raises(ValueError, match="obstacle 0: .*" + as_polygon):
            bq.World([ring], (-1e16, -1e16, 1e16, 1e16))


@pytest.mark.parametrize(
    "resolution, origin",
    [(0.25, (1e15, -1e15)), (2e-8, (0.0, 0.0)), (0.05, (-10.0, -10.0)), (1e90, (0.0, 0.0))],
)
def test_cells_the_core_represents_are_accepted_and_answer_as_cells(resolution, origin):
    rng = np.random.default_rng(2)
    occ = rng.random((12, 9)) < 0.4
    world = bq.World.from_grid(occ, resolution, origin)
    raster = world._raster
    xs, ys = maps.cell_edges(12, 9, resolution, origin)
    centres = np.array(
        [((xs[c] + xs[c + 1]) / 2, (ys[r] + ys[r + 1]) / 2) for r in range(12) for c in range(9)]
    )
    assert np.array_equal(world.is_free(centres), ~raster.occupied.ravel())


# --- classification: every image mode as the float formula ---------------------------


def reference_cells(path, params):
    """Cells by the float formula on the whole image: grey values (the mean of RGB for
    colour), then classify."""
    from PIL import Image

    with Image.open(path) as im:
        alpha = np.asarray(im.getchannel("A")) if "A" in im.getbands() else None
        if im.mode.startswith("I"):
            return maps.classify(np.asarray(im).astype(np.float64), 65535, alpha, params, "ref")
        colour = np.asarray(im.convert("RGBA" if alpha is not None else "RGB"))
    return maps.classify(colour[..., :3].astype(np.float64).mean(axis=2), 255, alpha, params, "ref")


@pytest.mark.parametrize(
    "mode", ["L", "LA", "P", "RGB", "RGBA", "1", "I;16", "pgm", "pgm16", "plain"]
)
@pytest.mark.parametrize("band", [None, 5])
def test_every_pixel_value_classifies_as_the_float_formula(tmp_path, monkeypatch, mode, band):
    Image = pytest.importorskip("PIL.Image")
    if band is not None:  # images read in bands of a few cells
        monkeypatch.setattr(maps.raster, "_BAND_CELLS", band)
    rng = np.random.default_rng(len(mode))
    shape = (23, 19)
    if mode in ("pgm", "plain", "pgm16"):
        maxval = 65535 if mode == "pgm16" else 251
        values = rng.integers(0, maxval + 1, shape)
        values.flat[: maxval + 1 if maxval < 400 else 0] = np.arange(min(maxval + 1, 400))[
            : values.size
        ]
        write_pgm(tmp_path / "m.pgm", values, maxval=maxval, plain=mode == "plain")
        name = "m.pgm"
    else:
        values = rng.integers(0, 256, shape + (4,)).astype(np.uint8)
        values[0, :, :3] = np.arange(19)[:, None] * 13  # greys
        if mode == "I;16":
            im = Image.fromarray(values[..., 0].astype(np.uint16) * 257 + values[..., 1] % 3)
        else:
            alpha = mode.endswith("A")  # a palette without transparency, which Pillow warns of
            im = Image.fromarray(values if alpha else values[..., :3]).convert(mode)
        im.save(tmp_path / "m.png")
        name = "m.png"
    for m in ("trinary", "scale", "raw"):
        for negate in (0, 1):
            yaml = write_yaml(tmp_path / "m.yaml", image=name, mode=m, negate=negate)
            params = dict(maps.formats._DEFAULTS, mode=m, negate=bool(negate))
            got = maps.read(yaml).cells
            if name == "m.png":
                expected = reference_cells(tmp_path / name, params)
            else:
                expected = maps.classify(values.astype(np.float64), maxval, None, params, "ref")
            assert np.array_equal(got, expected), (m, negate)


@pytest.mark.parametrize("band", [1, 7, 64])
def test_rectangles_cut_in_bands_are_the_same(monkeypatch, band):
    rng = np.random.default_rng(band)
    grids = [rng.random((31, 17)) < p for p in (0.1, 0.5, 0.9)] + [np.ones((9, 40), bool)]
    whole = [maps.rectangles(g) for g in grids]
    worlds = [bq.World.from_grid(g) for g in grids]
    monkeypatch.setattr(maps.raster, "_BAND_CELLS", band)
    for g, rects, world in zip(grids, whole, worlds):
        assert np.array_equal(maps.rectangles(g), rects)
        assert bq.World.from_grid(g) == world


@pytest.mark.parametrize("chunk", [1, 2, 5, 13, 1 << 20])
def test_plain_pgm_read_in_pieces_of_any_size(tmp_path, monkeypatch, chunk):
    # comments anywhere a blank may be, blanks of every kind, a header spread over lines
    rng = np.random.default_rng(chunk)
    values = rng.integers(0, 256, (7, 9))
    seps = [" ", "\t", "\n", "\r\n", "  # note 1 2 3\n", " #\n", "\r"]
    body = "".join(str(v) + seps[i] for v, i in zip(values.ravel(), rng.integers(0, 7, 63)))
    (tmp_path / "a.pgm").write_text(
        "P2 # plain\n9\n# rows next\n7 255" + "\n" + body + "17 # extra\n"
    )
    monkeypatch.setattr(maps.formats, "_PLAIN_CHUNK", chunk)
    params = dict(maps.formats._DEFAULTS)
    expected = maps.classify(values, 255, None, params, "ref")
    assert np.array_equal(maps.read_cells(str(tmp_path / "a.pgm"), params), expected)
    (tmp_path / "b.pgm").write_text("P2 9 7 255\n" + " ".join(map(str, values.ravel()[:62])))
    with pytest.raises(ValueError, match="PGM data truncated"):
        maps.read_cells(str(tmp_path / "b.pgm"), params)
