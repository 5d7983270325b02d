"""Problem files: JSON Lines with world records and problem records."""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Iterator

from ..world import World
from .model import Problem, as_problem, describe


def write_problems(path, problems: Iterable) -> int:
    """Write problems to a JSON Lines file that ``read_problems`` and ``brimquell
    batch`` read: one ``{"type": "world", "name", "bounds", "obstacles"}`` record per
    distinct world before its first problem, then one ``{"world": name, "start",
    "goal", parameters...}`` record per problem. Coordinates are written exactly.
    Returns the number of problems written."""
    names = {}  # id(world) -> name
    count = 0
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        for item in problems:
            p = as_problem(item)
            name = names.get(id(p.world))
            if name is None:
                name = names[id(p.world)] = "w%d" % len(names)
                f.write(
                    json.dumps(
                        {
                            "type": "world",
                            "name": name,
                            "bounds": list(p.world.bounds),
                            "obstacles": [o.points.tolist() for o in p.world.obstacles],
                        }
                    )
                    + "\n"
                )
            f.write(
                json.dumps(
                    dict(
                        {"world": name, "start": list(p.start), "goal": list(p.goal)}, **p.params()
                    )
                )
                + "\n"
            )
            count += 1
    return count


def read_problems(path, **defaults) -> Iterator[Problem]:
    """Stream the problems of a JSON Lines problem file (see ``write_problems``).

    A problem's ``world`` names a world record earlier in the file, a world file
    (GeoJSON or WKT, relative to the problem file's folder) or ``"example"`` for the
    built-in demo world. Parameters missing from a record come from ``defaults``,
    then from ``Problem``'s. A malformed line raises ValueError naming its number.
    """
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    worlds = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
                if not isinstance(rec, dict):
                    raise ValueError("expected a JSON object")
                if rec.get("type") == "world":
                    worlds[rec["name"]] = World(rec.get("obstacles", []), rec.get("bounds"))
                    continue
                if rec.get("type", "problem") != "problem":
                    raise ValueError("unknown record type {!r}".format(rec["type"]))
                name = rec["world"]
                if name not in worlds:
                    if name == "example":
                        worlds[name] = World.example()
                    else:
                        worlds[name] = World.from_file(os.path.join(folder, name))
                params = dict(defaults)
                params.update(
                    {k: v for k, v in rec.items() if k not in ("type", "world", "start", "goal")}
                )
                problem = Problem(worlds[name], rec["start"], rec["goal"], **params)
            except (ValueError, KeyError, TypeError, OSError) as e:
                raise ValueError("%s, line %d: %s" % (path, number, describe(e))) from None
            yield problem
