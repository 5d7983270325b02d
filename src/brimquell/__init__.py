"""brimquell: fast, exact sampling-based path planning in the plane.

The public layer over the exact native core ``_brimquell``::

    import brimquell as bq

    world = bq.World([[(4, 0), (6, 0), (6, 8), (4, 8)]], bounds=(0, 0, 10, 10))
    roadmap = bq.build_roadmap(world, 2000, k=10, seed=1)
    path = bq.plan(world, (1, 1), (9, 1), roadmap).shortcut(world)
    print(path.length)

Objects are the core's own: ``build_roadmap`` returns a ``_brimquell.Roadmap`` and a
``World``'s obstacles are ``_brimquell.Polygon`` objects. Importing brimquell makes
``Polygon``, ``Roadmap`` and ``KD_Tree`` picklable (unpickling them needs brimquell
importable).
"""

# Many problems at once (Dask and pyarrow are optional: imported only when used).
from .batch import (
    Problem,
    Result,
    SerialExecutor,
    plan_many,
    random_problems,
    random_world,
    read_problems,
    write_problems,
)
from .batch.sweep import sweep
from .errors import HolesFilledWarning, NoPathError  # noqa: F401  (HolesFilledWarning: warned by World)
from .motion import DiffDrive, Dubins, Holonomic, ReedsShepp
from .planning import Path, plan
from .roadmap import (
    FORMAT_VERSION,
    Edges,
    build_roadmap,
    edges,
    load,
    save,
    to_networkx,
    to_scipy,
    vertex_states,
)
from .roadmap import register_pickling as _register_pickling
from .robots import Disc, Footprint, Point
from .storage import load_results, plan_to_file
from .world import World

__version__ = "0.1.0"

__all__ = [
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

_register_pickling()
