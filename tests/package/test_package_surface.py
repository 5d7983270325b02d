"""The package's surface, its command line and pictures; _brimquell stays as it was."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from common import PUBLIC_NAMES, needs_motion_planning, wall_world

import _brimquell
import brimquell as bq

PNG = b"\x89PNG\r\n\x1a\n"


def test_core_module_surface_is_unchanged_by_the_package():
    # Importing brimquell (and its native module) adds nothing to _brimquell or its
    # classes: pickling is registered through copyreg, not through members.
    public = [name for name in vars(_brimquell) if not name.startswith("_")]
    assert public == PUBLIC_NAMES
    for cls in (_brimquell.Polygon, _brimquell.Roadmap, _brimquell.KD_Tree):
        for member in ("__reduce__", "__reduce_ex__", "__getstate__", "__setstate__"):
            assert member not in vars(cls)
    # the package returns the core's own types
    r = bq.build_roadmap(wall_world(), 20, seed=0)
    assert type(r) is _brimquell.Roadmap
    assert type(wall_world().obstacles[0]) is _brimquell.Polygon


def test_public_names():
    assert set(bq.__all__) <= set(dir(bq))
    for name in bq.__all__:
        obj = getattr(bq, name)
        if callable(obj):
            assert obj.__doc__, name


def test_draw_returns_axes_with_everything(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from brimquell.plot import draw

    w = wall_world()
    r = bq.build_roadmap(w, 200, seed=1)
    p = bq.plan(w, (1, 1), (9, 1), r)
    ax = draw(w, r, p)
    assert len(ax.collections) == 2  # the roadmap's edges and the obstacles
    assert ax.get_aspect() == 1.0
    ax.figure.savefig(tmp_path / "p.png")
    plt.close(ax.figure)
    assert (tmp_path / "p.png").read_bytes()[:8] == PNG
    _, ax = plt.subplots()
    assert draw(w, ax=ax) is ax
    plt.close(ax.figure)


@pytest.mark.parametrize(
    "entry",
    [["-m", "brimquell"], ["-c", "from brimquell.cli import main; raise SystemExit(main())"]],
)
def test_cli_plans_and_writes_its_picture(tmp_path, entry):
    out = tmp_path / "plan.png"
    args = [sys.executable] + entry + ["plan", "--states", "800", "--seed", "3", "-o", str(out)]
    res = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert out.read_bytes()[:8] == PNG
    for word in ("world:", "roadmap: 800 states", "seed=3", "path:", "picture:"):
        assert word in res.stdout
    again = subprocess.run(args, capture_output=True, text=True, timeout=120).stdout
    assert again.split("path:")[1].split("(")[0] == res.stdout.split("path:")[1].split("(")[0]


def test_cli_with_a_world_file_and_its_errors(tmp_path):
    world = tmp_path / "w.geojson"
    wall_world().to_file(world)

    def run(*a):
        return subprocess.run(
            [sys.executable, "-m", "brimquell", "plan", *a],
            capture_output=True,
            text=True,
            timeout=120,
        )

    res = run(
        str(world),
        "--start",
        "1",
        "1",
        "--goal",
        "9",
        "1",
        "--states",
        "300",
        "--seed",
        "1",
        "-o",
        str(tmp_path / "p.png"),
    )
    assert res.returncode == 0, res.stderr
    res = run(str(world), "--start", "5", "4", "--goal", "9", "1", "-o", str(tmp_path / "q.png"))
    assert res.returncode == 1 and "start (5.0, 4.0) lies inside obstacle 0" in res.stderr
    assert run(str(world)).returncode == 2
    assert run("--states", "0").returncode == 2
    assert run("--seed", "x").returncode == 2


MAPS = Path(__file__).resolve().parents[1] / "data" / "maps"


def test_draw_shows_a_map_worlds_occupancy_grid(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from brimquell.plot import draw
    from brimquell.world import maps

    w = bq.World.from_map(MAPS / "tb3_world.yaml")
    r = bq.build_roadmap(w, 300, seed=1)
    p = bq.plan(w, (-2.0, -0.5), (1.8, 0.5), r)
    ax = draw(w, r, p)
    (image,) = ax.images
    assert tuple(image.get_extent()) == (w.bounds[0], w.bounds[2], w.bounds[1], w.bounds[3])
    shade = np.asarray(image.get_array())
    cells = w._raster.cells
    levels = [np.unique(shade[cells == code]) for code in (maps.FREE, maps.OCCUPIED, maps.UNKNOWN)]
    assert all(len(level) == 1 for level in levels)  # one shade per kind of cell
    assert len({float(level[0]) for level in levels}) == 3
    assert len(ax.collections) == 1  # the roadmap's edges; the obstacles are the image
    assert "(m)" in ax.get_xlabel() and "(m)" in ax.get_ylabel()
    ax.figure.savefig(tmp_path / "m.png")
    plt.close(ax.figure)
    assert (tmp_path / "m.png").read_bytes()[:8] == PNG


def test_cli_plans_on_a_map(tmp_path):
    def run(*a):
        return subprocess.run(
            [sys.executable, "-m", "brimquell", "plan", *a, "-o", str(tmp_path / "p.png")],
            capture_output=True,
            text=True,
            timeout=120,
        )

    ends = ["--start", "-2", "-0.5", "--goal", "1.8", "0.5", "--states", "600", "--seed", "2"]
    res = run(str(MAPS / "tb3_world.yaml"), *ends)
    assert res.returncode == 0, res.stderr
    assert "path:" in res.stdout and (tmp_path / "p.png").read_bytes()[:8] == PNG
    image = MAPS / "tb3_world.pgm"
    res = run(str(image), *ends)
    assert res.returncode == 1 and "needs a resolution" in res.stderr
    shifted = ["--start", "8", "9.5", "--goal", "11.8", "10.5", "--states", "600"]  # origin 0, 0
    res = run(str(image), *shifted, "--resolution", "0.05", "--unknown", "free")
    assert res.returncode == 0, res.stderr


# --- robots in pictures and on the command line --------------------------------------------

RECT = bq.Footprint.rectangle(0.8, 0.4)
TURNING = bq.Path([[1.0, 1.0, 0.0], [3.0, 1.0, 1.5], [3.0, 8.0, 3.0], [9.0, 9.0, -3.0]], robot=RECT)


def test_draw_places_the_robot_along_the_path(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from brimquell.plot import draw, poses_along

    w = bq.World([], (0, 0, 10, 10))
    ax = draw(w, path=TURNING, poses=12)
    (bodies,) = [c for c in ax.collections if len(c.get_paths()) == 12]
    placed = [p.vertices[:4] for p in bodies.get_paths()]
    along = poses_along(TURNING, 12)
    assert np.array_equal(along[0], TURNING.states[0]) and np.array_equal(
        along[-1], TURNING.states[-1]
    )
    # Evenly spaced by length: no step longer than a share (a step across a bend is
    # shorter), equal steps along one segment.
    steps = [bq.Path(along[i : i + 2], robot=RECT).length for i in range(11)]
    assert max(steps) <= TURNING.length / 11 + 1e-9
    one = bq.Path(TURNING.states[1:3], robot=RECT)
    even = poses_along(one, 5)
    assert np.allclose(
        [bq.Path(even[i : i + 2], robot=RECT).length for i in range(4)], one.length / 4
    )
    # Each outline is the footprint turned by its pose's heading and moved to its position.
    for outline, pose in zip(placed, along):
        assert np.allclose(outline.mean(axis=0), pose[:2])
        edge = outline[1] - outline[0]
        assert np.isclose(np.arctan2(edge[1], edge[0]), pose[2]) or np.isclose(
            abs(np.arctan2(edge[1], edge[0]) - pose[2]), 2 * np.pi
        )
    plt.close(ax.figure)
    ax = draw(w, path=bq.Path([[1, 1], [9, 9]]), robot=bq.Disc(0.5), poses=5)
    assert any(len(c.get_paths()) == 5 for c in ax.collections)
    plt.close(ax.figure)


@pytest.mark.parametrize("robot", [None, bq.Disc(0.4), RECT])
def test_animate_writes_a_gif_of_the_moving_robot(tmp_path, robot):
    from PIL import Image

    from brimquell.plot import animate

    w = bq.World([], (0, 0, 10, 10))
    path = bq.Path(TURNING.states if robot is RECT else TURNING.states[:, :2], robot=robot)
    out = animate(w, path, tmp_path / "a.gif", frames=3, fps=5, dpi=40)
    with Image.open(out) as im:
        assert im.format == "GIF" and im.n_frames == 3
        frames = []
        for i in range(im.n_frames):
            im.seek(i)
            frames.append(np.asarray(im.convert("RGB")).copy())
    assert all(not np.array_equal(a, b) for a, b in zip(frames[:-1], frames[1:]))
    with pytest.raises(ValueError, match="frames"):
        animate(w, path, tmp_path / "b.gif", frames=0)


def _plan_cli(tmp_path, *a):
    return subprocess.run(
        [sys.executable, "-m", "brimquell", "plan", *a],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    "args, message",
    [
        (["--radius", "0.2", "--footprint", "1", "0.5"], "not allowed with argument"),
        (["--footprint", "1", "0.5", "--footprint-file", "f.json"], "not allowed with argument"),
        (
            ["--footprint", "1", "0.5", "--start", "1", "1", "--goal", "9", "9", "0"],
            "--start needs X Y THETA",
        ),
        (["--start", "1", "1", "0", "--goal", "9", "9"], "a heading THETA is given only with"),
        (["--radius", "0.2", "--start", "1"], "--start takes X Y"),
        (["--footprint", "1", "0.5", "--planner", "exact"], "--planner exact plans for a point"),
        (["--planner", "rrt"], "invalid choice"),
    ],
)
def test_cli_refuses_contradicting_robot_options(tmp_path, args, message):
    res = _plan_cli(tmp_path, *args, "-o", str(tmp_path / "p.png"))
    assert res.returncode == 2 and message in res.stderr, res.stderr
    assert not (tmp_path / "p.png").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--motion", "dubins"], "--motion dubins needs --turning-radius R"),
        (["--motion", "reeds-shepp", "--radius", "0.2"], "--motion reeds-shepp needs --turning"),
        (["--turning-radius", "1"], "--turning-radius is given only with --motion dubins or"),
        (["--motion", "diff-drive", "--turning-radius", "1"], "--turning-radius is given only"),
        (["--reverse"], "--reverse is given only with --motion diff-drive"),
        (
            ["--motion", "dubins", "--turning-radius", "1", "--reverse"],
            "--reverse is given only with --motion diff-drive",
        ),
        (["--motion", "dubins", "--turning-radius", "0"], "must be a positive number, got '0'"),
        (["--motion", "reeds-shepp", "--turning-radius", "inf"], "must be a positive number"),
        (["--motion", "car"], "invalid choice: 'car'"),
        (
            ["--motion", "diff-drive", "--start", "1", "1", "--goal", "9", "9", "0"],
            "--start needs X Y THETA (heading in radians) with --motion diff-drive",
        ),
        (
            ["--radius", "0.2", "--motion", "dubins", "--turning-radius", "1", "--goal", "9", "9"],
            "--goal needs X Y THETA (heading in radians) with --motion dubins",
        ),
        (
            ["--motion", "holonomic", "--start", "1", "1", "0", "--goal", "9", "9"],
            "a heading THETA is given only with --footprint, --footprint-file or --motion",
        ),
        (
            ["--motion", "diff-drive", "--planner", "exact"],
            "--planner exact plans for a point moving",
        ),
    ],
)
def test_cli_refuses_contradicting_motion_options(tmp_path, args, message):
    res = _plan_cli(tmp_path, *args, "-o", str(tmp_path / "p.png"))
    assert res.returncode == 2 and message in res.stderr, res.stderr
    assert "Traceback" not in res.stderr and not (tmp_path / "p.png").exists()


@pytest.mark.parametrize(
    "args, motion, ends",
    [
        ([], None, [(0.5, 0.5), (9.5, 9.5)]),
        (["--motion", "holonomic"], None, [(0.5, 0.5), (9.5, 9.5)]),
        (["--motion", "diff-drive"], bq.DiffDrive(), [(0.5, 0.5, 0.0), (9.5, 9.5, 0.0)]),
        (["--motion", "diff-drive", "--reverse"], bq.DiffDrive(reverse=True), None),
        (["--motion", "dubins", "--turning-radius", "0.5"], bq.Dubins(0.5), None),
        (
            ["--motion", "reeds-shepp", "--turning-radius", "2", "--start", "1", "2", "3"],
            bq.ReedsShepp(2.0),
            [(1.0, 2.0, 3.0), (9.5, 9.5, 0.0)],
        ),
        (
            ["tb3_world", "--motion", "diff-drive"],
            bq.DiffDrive(),
            [(-1.9, -0.55, 0.0), (0.55, 1.6, 3.1)],
        ),
    ],
)
def test_cli_reads_the_motion_options(args, motion, ends):
    from brimquell.cli import options
    from brimquell.cli import plan as plan_command
    from brimquell.cli.main import build_parser
    from brimquell.world import example

    parsed = build_parser().parse_args(["plan", *args])
    assert options.motion(bq, parsed) == motion
    if ends is not None:
        arena = parsed.world == plan_command.ARENA
        robot = plan_command._robot(bq, parsed, arena)
        defaults = (
            (plan_command.ARENA_START, plan_command.ARENA_GOAL)
            if arena
            else (example.START, example.GOAL)
        )
        assert plan_command._ends(parsed, robot, motion, *defaults) == ends


def test_cli_plan_help_documents_the_motion_options(capsys):
    from brimquell.cli import main

    with pytest.raises(SystemExit) as e:
        main(["plan", "--help"])
    assert e.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    for word in (
        "--motion {holonomic,diff-drive,dubins,reeds-shepp}",
        "--turning-radius R",
        "--reverse",
        "X Y THETA (heading in radians) for a footprint robot or with --motion",
    ):
        assert word in text, word


@needs_motion_planning
@pytest.mark.parametrize(
    "args, motion",
    [
        (["tb3_world", "--motion", "diff-drive", "--states", "600"], "DiffDrive(reverse=False)"),
        (
            ["--motion", "reeds-shepp", "--turning-radius", "0.5", "--states", "600"],
            "ReedsShepp(0.5)",
        ),
        (
            [
                "--radius",
                "0.15",
                "--motion",
                "dubins",
                "--turning-radius",
                "0.5",
                "--planner",
                "rrt_connect",
            ],
            "Dubins(0.5)",
        ),
    ],
    ids=["arena", "demo-car", "disc-rrt"],
)
def test_cli_plans_for_motion_models(tmp_path, args, motion):
    out, gif = tmp_path / "p.png", tmp_path / "p.gif"
    res = _plan_cli(
        tmp_path, *args, "--seed", "1", "-o", str(out), "--animate", str(gif), "--frames", "3"
    )
    assert res.returncode == 0, res.stderr
    assert f"motion:  {motion}" in res.stdout and "path:" in res.stdout
    assert out.read_bytes()[:8] == PNG and gif.read_bytes()[:3] == b"GIF"


def test_cli_reads_a_footprint_file_and_names_a_bad_one(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("[[0, 0], [1, 0]")
    res = _plan_cli(tmp_path, "--footprint-file", str(bad), "-o", str(tmp_path / "p.png"))
    assert res.returncode == 1 and "bad.json: not a JSON list" in res.stderr
    bad.write_text("[[0, 0], [1, 0]]")
    res = _plan_cli(tmp_path, "--footprint-file", str(bad), "-o", str(tmp_path / "p.png"))
    assert res.returncode == 1 and "bad.json:" in res.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["--footprint-file", "FILE", "--start", "0.5", "0.5", "0", "--goal", "9.5", "9.5", "1.5"],
        ["--radius", "0.15", "--planner", "rrt_connect"],
        ["tb3_world", "--states", "600"],
    ],
    ids=["footprint-file", "disc-rrt", "arena"],
)
def test_cli_plans_for_robots_and_animates(tmp_path, args):
    shape = tmp_path / "shape.json"
    shape.write_text("[[-0.2, -0.1], [0.2, -0.1], [0.25, 0.0], [0.2, 0.1], [-0.2, 0.1]]")
    args = [str(shape) if a == "FILE" else a for a in args]
    out, gif = tmp_path / "p.png", tmp_path / "p.gif"
    res = _plan_cli(
        tmp_path, *args, "--seed", "1", "-o", str(out), "--animate", str(gif), "--frames", "3"
    )
    assert res.returncode == 0, res.stderr
    assert "robot:" in res.stdout and "path:" in res.stdout and "animation:" in res.stdout
    assert out.read_bytes()[:8] == PNG
    from PIL import Image

    with Image.open(gif) as im:
        assert im.format == "GIF" and im.n_frames == 3


# --- the package's layout: names users and earlier pickles rely on -----------------------

PUBLIC_ALL = [
    "World",
    "Point",
    "Disc",
    "Footprint",
    "Holonomic",
    "DiffDrive",
    "Dubins",
    "ReedsShepp",
    "build_roadmap",
    "plan",
    "Path",
    "NoPathError",
    "save",
    "load",
    "FORMAT_VERSION",
    "edges",
    "Edges",
    "vertex_states",
    "to_networkx",
    "to_scipy",
    "Problem",
    "Result",
    "SerialExecutor",
    "plan_many",
    "plan_to_file",
    "load_results",
    "random_problems",
    "random_world",
    "read_problems",
    "write_problems",
    "sweep",
]


def test_public_names_and_modules_stay_importable():
    # A fresh interpreter: importing the modules by name must not rebind brimquell's
    # public functions (brimquell.sweep stays the function, its module is importable).
    code = """
import importlib, brimquell as bq
for name in ("batch", "batch.sweep", "storage.store", "plot", "world.maps", "cli", "errors"):
    importlib.import_module("brimquell." + name)
import brimquell.batch.sweep
print(bq.__all__ == %r, callable(bq.sweep), bq.sweep.__name__,
      bq.batch.Problem is bq.Problem, bq.storage.store.ResultStore.__name__,
      bq.world.maps.Raster.__name__, bq.cli.main.__name__,
      bq.errors.NoPathError is bq.NoPathError is bq.planning.NoPathError,
      bq.errors.HolesFilledWarning is bq.HolesFilledWarning is bq.world.HolesFilledWarning)
""" % (PUBLIC_ALL,)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [
        *("True", "True", "sweep", "True", "ResultStore", "Raster", "main", "True", "True")
    ]


def _as_before(obj, paths):
    """``obj`` pickled (protocol 2 names classes and functions as plain text) with each
    of today's module paths replaced by another."""
    import pickle

    data = pickle.dumps(obj, protocol=2)
    for now, before in paths:
        assert now.encode() in data, now
        data = data.replace(now.encode(), before.encode())
    return pickle.loads(data)


def test_problems_and_results_pickle_under_their_public_module():
    w = wall_world()
    # Problem and Result are pickled under their public module, as before.
    p = bq.Problem(w, (1, 1), (9, 1), k=4)
    assert _as_before(p, [("brimquell.batch", "brimquell.batch")]).k == 4
    res = bq.Result(3, "ok", "", (1, 1), (9, 1), np.zeros((2, 2)), 8.0, 32.0)
    assert _as_before(res, [("brimquell.batch", "brimquell.batch")]).outcome() == res.outcome()
