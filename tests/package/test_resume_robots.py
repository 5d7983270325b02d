"""A result folder resumed with another robot: refused, naming the robot the folder
holds and the one asked for."""

import re

import pytest

import brimquell as bq
from brimquell.store import ResultStore

SEED = 5
RECT = bq.Footprint.rectangle(0.4, 0.2)


@pytest.fixture(scope="module")
def world():
    return bq.random_world(4, 1.0, seed=2)


def _problems(world, robot, n=6):
    ps = bq.random_problems(world, n, seed=3, n_states=80, k=6, robot=bq.Disc(0.05))
    if isinstance(robot, bq.Footprint):
        return [p.replace(robot=robot, start=p.start + (0.0,), goal=p.goal + (1.0,)) for p in ps]
    return [p.replace(robot=robot) for p in ps]


@pytest.mark.parametrize("name", ["r.npz", pytest.param("r.parquet", id="parquet")])
@pytest.mark.parametrize(
    "stored, asked",
    [
        (bq.Disc(0.05), bq.Disc(0.07)),
        (bq.Disc(0.05), None),
        (None, bq.Disc(0.05)),
        (bq.Disc(0.05), RECT),
        (RECT, bq.Footprint.rectangle(0.3, 0.2)),
    ],
    ids=["radius", "to a point", "from a point", "to a footprint", "footprint"],
)
def test_resuming_with_another_robot_names_both_robots(tmp_path, world, name, stored, asked):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    first = _problems(world, stored)
    bq.plan_to_file(first[:4], out, seed=SEED, workers=1)
    with pytest.raises(ValueError) as e:
        bq.plan_to_file(_problems(world, asked), out, workers=1)
    message = str(e.value)
    held, want = repr(stored or bq.Point()), repr(asked or bq.Point())
    assert re.search(
        r"stored result 0 .*robot %s.*%s" % (re.escape(held), re.escape(want)), message
    ), message
    assert sorted(ResultStore(out).stored_keys()) == [0, 1, 2, 3]  # nothing was added
    # the same robot resumes
    assert bq.plan_to_file(first, out, workers=1)["computed"] == 2
