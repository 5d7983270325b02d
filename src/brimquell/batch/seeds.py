"""Seeds of a batch run, derived from its base seed with numpy's ``SeedSequence``: a
shared roadmap's from the world's content, a problem's own from its index. They do not
depend on scheduling, so every executor gives the same paths."""

from __future__ import annotations

import functools
import hashlib

import numpy as np

from ..world import World

# Spawn-key tags keep the two kinds of derived seed apart: a problem's own seed is
# exactly SeedSequence(seed).spawn(n)[index]; a shared roadmap's is keyed by content.
_ROADMAP_TAG = 0x726F6164  # "road"


def world_key(world: World) -> str:
    """A 16-hex-digit digest of a world's content (bounds and every obstacle vertex,
    exactly): equal worlds have equal keys on every machine. Worlds never change, so
    each keeps its key once computed."""
    return world._content_key(_digest)


def _digest(world: World) -> str:
    h = hashlib.sha256()
    h.update(np.asarray(world.bounds, dtype="<f8").tobytes())
    for polygon in world.obstacles:
        pts = np.ascontiguousarray(polygon.points, dtype="<f8")
        h.update(np.int64(len(pts)).astype("<i8").tobytes())
        h.update(pts.tobytes())
    return h.hexdigest()[:16]


def _seed_int(ss: np.random.SeedSequence) -> int:
    return int(ss.generate_state(1, np.uint64)[0])


def problem_seed(seed: int, index: int) -> int:
    """The integer seed of problem ``index`` under base ``seed`` (the state of
    ``SeedSequence(seed).spawn(index + 1)[index]``)."""
    return _seed_int(np.random.SeedSequence(seed, spawn_key=(index,)))


def shared_roadmap_seed(seed: int, key: str) -> int:
    """The integer seed of the roadmap shared by problems on the world with
    ``world_key`` ``key`` under base ``seed``. It does not depend on ``n_states`` or
    ``k``, so settings compared in a sweep draw the same states first."""
    return _shared_seed(int(seed), str(key))


@functools.lru_cache(maxsize=256)
def _shared_seed(seed: int, key: str) -> int:
    # Every problem on a world asks for it: derived once per (seed, world).
    return _seed_int(np.random.SeedSequence(seed, spawn_key=(_ROADMAP_TAG, int(key, 16))))
