"""GeoJSON worlds: obstacles (Polygon, MultiPolygon), corner points and ``bbox``."""

from __future__ import annotations

import json


def _geojson_point(c) -> list:
    """A position's x and y, or ValueError: two or more numbers (z, m dropped)."""
    if (
        not isinstance(c, (list, tuple))
        or len(c) < 2
        or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in c[:2])
    ):
        raise ValueError(f"a position must be a list of at least two numbers [x, y], got {c!r:.60}")
    return list(c[:2])


def _geojson_ring(coords) -> list:
    if not isinstance(coords, list):
        raise ValueError(f"a ring must be a list of positions, got {coords!r:.60}")
    return [_geojson_point(c) for c in coords]


def _geojson_list(obj: dict, key: str) -> list:
    value = obj.get(key, [])
    if not isinstance(value, list):
        raise ValueError(f"{obj['type']} {key} must be a list, got {value!r:.60}")
    return value


def _walk_geojson(doc):
    """(rings, points) of a GeoJSON document, each ring a list of [x, y]."""
    rings, points = [], []
    # Depth first and in document order, with a stack of pending members instead of
    # recursion, so that nesting of any depth is read (or refused) without overflow.
    stack = [iter([doc])]
    while stack:
        obj = next(stack[-1], _DONE)
        if obj is _DONE:
            stack.pop()
            continue
        if not isinstance(obj, dict) or "type" not in obj:
            raise ValueError("expected a GeoJSON object with a type")
        kind = obj["type"]
        if kind == "FeatureCollection":
            stack.append(iter(_geojson_list(obj, "features")))
        elif kind == "Feature":
            if obj.get("geometry") is not None:
                stack.append(iter([obj["geometry"]]))
        elif kind == "GeometryCollection":
            stack.append(iter(_geojson_list(obj, "geometries")))
        elif kind == "Polygon":
            coords = obj.get("coordinates")
            if not isinstance(coords, list):
                raise ValueError("Polygon coordinates must be a list of rings")
            if coords:
                rings.append(_geojson_ring(coords[0]))
        elif kind == "MultiPolygon":
            coords = obj.get("coordinates")
            if not isinstance(coords, list):
                raise ValueError("MultiPolygon coordinates must be a list of polygons")
            for poly in coords:
                if not isinstance(poly, list):
                    raise ValueError("MultiPolygon coordinates must be a list of polygons")
                if poly:
                    rings.append(_geojson_ring(poly[0]))
        elif kind == "Point":
            points.append(_geojson_point(obj.get("coordinates")))
        elif kind == "MultiPoint":
            points.extend(_geojson_ring(obj.get("coordinates")))
        else:
            raise ValueError(f"unsupported geometry type {kind!r:.60} (obstacles are polygons)")
    return rings, points


def _read_geojson(text: str):
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError(f"invalid JSON ({e})") from None
    except RecursionError:
        raise ValueError("JSON nested too deeply to read") from None
    try:
        rings, points = _walk_geojson(doc)
    except (KeyError, TypeError, IndexError):
        raise ValueError("malformed GeoJSON geometry") from None
    bbox = doc.get("bbox") if isinstance(doc, dict) else None
    if bbox is not None:
        if (
            not isinstance(bbox, list)
            or len(bbox) not in (4, 6)
            or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in bbox)
        ):
            raise ValueError(
                "bbox must be a list of 4 numbers [xmin, ymin, xmax, ymax] (or 6 in 3-D), "
                f"got {bbox!r:.60}"
            )
        if len(bbox) == 6:  # 3-D bbox: xmin, ymin, zmin, xmax, ymax, zmax
            bbox = [bbox[0], bbox[1], bbox[3], bbox[4]]
    return rings, points, bbox


_DONE = object()
