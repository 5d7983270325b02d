#!/usr/bin/env python3
"""Planar predicates against shapely: point in polygon and segment against polygon.

Both libraries answer the same random queries against the same random star-shaped
polygons. Ours take one query per call, so both are timed in a Python loop, starting
from the same raw coordinates; shapely is also timed looping over geometries built
beforehand, and in its vectorised form (one call for all queries).
The answers are compared; queries that touch a boundary exactly do not occur with
random inputs, so the two must agree everywhere.
"""

import argparse

import numpy as np
import shapely
from _common import best_time, fmt_ratio, fmt_time, header, star_polygon, table
from shapely.geometry import Polygon as ShapelyPolygon

import _brimquell as bq


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vertices", type=int, nargs="+", default=[4, 16, 64, 256, 1024])
    parser.add_argument("--queries", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    header(
        "planar predicates vs shapely %s (%d queries per polygon)"
        % (shapely.__version__, args.queries)
    )
    rng = np.random.default_rng(2024)
    nq = args.queries

    pip_rows, seg_rows = [], []
    for n in args.vertices:
        pts = star_polygon(rng, n, (0.0, 0.0), 1.0)
        ours_poly = bq.Polygon(pts)
        assert ours_poly.is_solid
        sh_poly = ShapelyPolygon(pts)
        assert sh_poly.is_valid
        shapely.prepare(sh_poly)

        # --- point in polygon -------------------------------------------------
        xy = rng.uniform(-1.2, 1.2, (nq, 2))
        xs, ys = xy[:, 0], xy[:, 1]
        points = [(float(x), float(y)) for x, y in xy]

        points_np = list(xy)
        sh_points = shapely.points(xy)

        ours = np.array([bq.inside_polygon(p, ours_poly) for p in points])
        ref = shapely.contains_xy(sh_poly, xs, ys)
        mismatches = int(np.count_nonzero(ours != ref))

        def ours_pip():
            for p in points:
                bq.inside_polygon(p, ours_poly)

        def ours_pip_np():
            for p in points_np:
                bq.inside_polygon(p, ours_poly)

        def shapely_pip():
            for x, y in points:
                shapely.contains_xy(sh_poly, x, y)

        def shapely_pip_prebuilt():
            for p in sh_points:
                sh_poly.contains(p)

        t_ours = best_time(ours_pip, args.repeat)
        t_ours_np = best_time(ours_pip_np, args.repeat)
        t_sh = best_time(shapely_pip, args.repeat)
        t_pre = best_time(shapely_pip_prebuilt, args.repeat)
        t_vec = best_time(lambda: shapely.contains_xy(sh_poly, xs, ys), args.repeat)
        t_best = min(t_ours, t_ours_np)
        pip_rows.append(
            [
                str(n),
                fmt_time(t_ours / nq),
                fmt_time(t_ours_np / nq),
                fmt_time(t_sh / nq),
                fmt_ratio(t_sh, t_best),
                fmt_time(t_pre / nq),
                fmt_ratio(t_pre, t_best),
                fmt_time(t_vec / nq),
                fmt_ratio(t_vec, t_best),
                str(mismatches),
            ]
        )

        # --- segment against polygon ------------------------------------------
        # short and long segments mixed, so some end inside, some cross, some miss
        a = rng.uniform(-1.5, 1.5, (nq, 2))
        d = rng.normal(0.0, 0.6, (nq, 2))
        b = a + d
        segments = [((float(p[0]), float(p[1])), (float(q[0]), float(q[1]))) for p, q in zip(a, b)]
        segments_np = list(zip(a, b))
        coords = np.stack((a, b), axis=1)  # (nq, 2, 2)

        ours = np.array([bq.segment_intersects_polygon(s, ours_poly) > 0 for s in segments])
        lines = shapely.linestrings(coords)
        ref = shapely.intersects(lines, sh_poly)
        mismatches = int(np.count_nonzero(ours != ref))

        def ours_seg():
            for s in segments:
                bq.segment_intersects_polygon(s, ours_poly)

        def ours_seg_np():
            for s in segments_np:
                bq.segment_intersects_polygon(s, ours_poly)

        def shapely_seg():
            for s in segments:
                shapely.intersects(shapely.linestrings(s), sh_poly)

        def shapely_seg_prebuilt():
            for line in lines:
                sh_poly.intersects(line)

        def shapely_seg_vec():
            shapely.intersects(shapely.linestrings(coords), sh_poly)

        t_ours = best_time(ours_seg, args.repeat)
        t_ours_np = best_time(ours_seg_np, args.repeat)
        t_sh = best_time(shapely_seg, args.repeat)
        t_pre = best_time(shapely_seg_prebuilt, args.repeat)
        t_vec = best_time(shapely_seg_vec, args.repeat)
        t_best = min(t_ours, t_ours_np)
        seg_rows.append(
            [
                str(n),
                fmt_time(t_ours / nq),
                fmt_time(t_ours_np / nq),
                fmt_time(t_sh / nq),
                fmt_ratio(t_sh, t_best),
                fmt_time(t_pre / nq),
                fmt_ratio(t_pre, t_best),
                fmt_time(t_vec / nq),
                fmt_ratio(t_vec, t_best),
                str(mismatches),
            ]
        )

    print(
        "Columns: 'ours tuple' passes Python tuples of floats, 'ours ndarray' numpy "
        "arrays of shape (2,);"
    )
    print(
        "'from coords' gives shapely the same raw numbers per call; 'prebuilt' loops "
        "over shapely geometries"
    )
    print(
        "made beforehand (scalar fast path); 'vec' is one vectorised call for all "
        "queries. Shapely's polygon"
    )
    print(
        "is prepared. Ratios are against the faster of our two columns; 'disagree' "
        "counts differing answers."
    )
    print()
    print("Point in polygon, time per query: inside_polygon vs contains_xy / contains")
    table(
        [
            "vertices",
            "ours tuple",
            "ours ndarray",
            "from coords",
            "ratio",
            "prebuilt",
            "ratio",
            "vec",
            "ratio",
            "disagree",
        ],
        pip_rows,
    )
    print("Segment against polygon, time per query: segment_intersects_polygon vs intersects")
    table(
        [
            "vertices",
            "ours tuple",
            "ours ndarray",
            "from coords",
            "ratio",
            "prebuilt",
            "ratio",
            "vec",
            "ratio",
            "disagree",
        ],
        seg_rows,
    )


if __name__ == "__main__":
    main()
