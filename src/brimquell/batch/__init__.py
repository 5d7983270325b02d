"""Many planning problems at once, on any ``concurrent.futures.Executor``.

``plan_many`` (the run loop, ``driver``) cuts a stream of problems (``model``) into
chunks, sends them to an executor (``executors``; refused when it would start itself
again in every worker, ``start_guard``) and yields compact results as they come back.
Workers solve chunks and share roadmaps per world (``worker``); every random choice is
derived from the base seed (``seeds``), so results never depend on scheduling.
Problems come from files (``problem_files``) or are drawn at random (``generate``);
``sweep`` runs a grid of settings on the same problems.
"""

from .driver import SerialExecutor, plan_many
from .generate import random_problems, random_world
from .model import Problem, Result
from .problem_files import read_problems, write_problems
from .seeds import problem_seed, shared_roadmap_seed, world_key  # noqa: F401

__all__ = [
    "Problem",
    "Result",
    "SerialExecutor",
    "plan_many",
    "random_world",
    "random_problems",
    "read_problems",
    "write_problems",
    "world_key",
]
