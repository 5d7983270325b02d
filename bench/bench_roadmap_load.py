"""Loading a saved roadmap against building it: brimquell.load of the roadmap's saved
bytes (as a batch's workers load a shared roadmap) against build_roadmap, on a random
world at 2000 and 20,000 states and on the depot map with a rectangle footprint robot.

Build and load are taken in turns, best of --repeat each, as wall time and as the
process's CPU time (on a shared machine the wall times of the longer builds are the
more inflated). Then the load's parts: reading the archive (its walk and checksums)
and the restore of the record. Every loaded roadmap is checked to save the same bytes
as the one it was saved from.
"""

import argparse
import io
import os
import time

from _common import best_time, header, table

import brimquell as bq
from brimquell.roadmap import files

HERE = os.path.dirname(os.path.abspath(__file__))


def best_pair(first, second, repeat, clock):
    """Best times of first() and second(), called in turns."""
    a = b = float("inf")
    for _ in range(repeat):
        t0 = clock()
        first()
        a = min(a, clock() - t0)
        t0 = clock()
        second()
        b = min(b, clock() - t0)
    return a, b


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repeat", type=int, default=15, help="turns at 2000 states")
    args = ap.parse_args()
    header("load a saved roadmap against building it")
    depot = bq.World.from_map(os.path.join(HERE, "..", "tests", "data", "maps", "depot.yaml"))
    world = bq.random_world(15, 1.5, seed=0)
    rect = bq.Footprint.rectangle(0.125, 0.09)
    cases = [
        ("random world, 2000 states", world, 2000, None, args.repeat),
        ("random world, 20000 states", world, 20000, None, max(3, args.repeat // 4)),
        ("depot map, rectangle, 2000", depot, 2000, rect, max(3, args.repeat // 3)),
    ]
    rows, parts = [], []
    for name, w, n, robot, repeat in cases:
        roadmap = bq.build_roadmap(w, n, 10, seed=4, robot=robot)
        out = io.BytesIO()
        bq.save(roadmap, out)
        blob = out.getvalue()
        again = io.BytesIO()
        bq.save(bq.load(io.BytesIO(blob)), again)
        assert again.getvalue() == blob, name

        def build(w=w, n=n, robot=robot):
            bq.build_roadmap(w, n, 10, seed=4, robot=robot)

        def load(blob=blob):
            bq.load(io.BytesIO(blob))

        tb, tl = best_pair(build, load, repeat, time.perf_counter)
        cb, cl = best_pair(build, load, repeat, time.process_time)
        rows.append(
            [
                name,
                "%.2f MB" % (len(blob) / 1e6),
                "%.2f ms" % (1e3 * tb),
                "%.2f ms" % (1e3 * tl),
                "%.3f" % (tl / tb),
                "%.3f" % (cl / cb),
            ]
        )
        data = files._read_plain(io.BytesIO(blob))
        parts.append(
            [
                name,
                "%.2f ms"
                % (1e3 * best_time(lambda blob=blob: files._read_plain(io.BytesIO(blob)), repeat)),
                "%.2f ms" % (1e3 * best_time(lambda data=data: files._from_record(data), repeat)),
            ]
        )
    table(["roadmap", "saved", "build", "load", "load / build", "(CPU time)"], rows)
    table(["roadmap", "read archive", "restore record"], parts)


if __name__ == "__main__":
    main()
