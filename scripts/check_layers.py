"""Check that the package's imports point down its layers and never go round in a circle.

Every ``import`` and ``from ... import`` in ``src/brimquell`` is read with ``ast``,
those inside functions and classes too (an import put off until a call is still a
dependency). An import of a module of a higher layer fails, and so do two package
modules that import each other, directly or through others. Modules of one layer may
import each other as long as no circle forms.

    python scripts/check_layers.py [PACKAGE_DIR]   # default: src/brimquell

Exits 1 and names every offending import (file:line) when the check fails.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

# The layers, lowest first: a module may import modules of its own layer and of the
# layers below it. An entry names a module or a folder (every module in it, its
# __init__ included); the longest entry that matches a module decides its layer.
LAYERS: list[tuple[str, ...]] = [
    ("_native", "errors", "_validate"),  # the native module, exception types, argument checks
    ("robots", "motion"),  # bodies and motion models
    ("world",),  # World, rings, file formats, occupancy grids
    ("roadmap",),  # seeded builds, files, export
    ("planning",),  # plan, Path, the exact planners
    ("batch",),  # many problems at once
    ("storage",),  # the result store
    ("plot",),  # drawing worlds, roadmaps and paths
    ("__init__",),  # the package's namespace: the public names of the layers below
    ("cli", "__main__"),  # the command line (uses the namespace)
]


def module_names(root: Path) -> dict[str, Path]:
    """The package's modules by dotted name relative to the package (a folder's
    ``__init__.py`` under the folder's name, the package's own under ``__init__``)."""
    names = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts == ["__init__"]:
            names["__init__"] = path
            continue
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join(parts)] = path
    for stub in sorted(root.rglob("*.pyi")):  # native modules, seen through their stubs
        name = ".".join(stub.relative_to(root).with_suffix("").parts)
        names.setdefault(name, stub)
    return names


def layer_of(name: str) -> int | None:
    best, rank = -1, None
    for i, entries in enumerate(LAYERS):
        for entry in entries:
            if (name == entry or name.startswith(entry + ".")) and len(entry) > best:
                best, rank = len(entry), i
    return rank


def _resolve(name: str, modules: dict[str, Path]) -> str | None:
    """A dotted name (relative to the package; "" for the package) as one of its
    modules, or None when it is not the package's."""
    if name == "":
        return "__init__"
    return name if name in modules else None


def imports_of(name: str, path: Path, modules: dict[str, Path]) -> list[tuple[str, int]]:
    """(module imported, line) for every import of a package module in ``path``."""
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    is_package = path.name == "__init__.py"
    here = [] if name == "__init__" else name.split(".")
    base = here if is_package else here[:-1]  # the package that holds the module
    found = []
    for node in ast.walk(tree):
        targets: list[str] = []
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "brimquell":
                    targets.append(".".join(parts[1:]))
        elif isinstance(node, ast.ImportFrom):
            if node.level:  # relative: from the package holding the module, up level - 1
                if node.level - 1 > len(base):
                    continue
                parts = base[: len(base) - (node.level - 1)]
                parts += node.module.split(".") if node.module else []
            else:
                parts = (node.module or "").split(".")
                if parts[0] != "brimquell":
                    continue
                parts = parts[1:]
            module = ".".join(parts)
            for alias in node.names:
                sub = f"{module}.{alias.name}" if module else alias.name
                # `from pkg import name` imports the submodule pkg.name when there is
                # one, else takes a name from pkg itself.
                targets.append(sub if sub in modules else module)
        for target in targets:
            resolved = _resolve(target, modules)
            if resolved is not None and resolved != name:
                found.append((resolved, node.lineno))
    return found


def check(root: Path) -> list[str]:
    """Every upward import, module outside the layers and circle in the package at
    ``root``, as messages (none: the package passes)."""
    modules = module_names(root)
    problems = []
    graph: dict[str, dict[str, int]] = {}
    for name, path in modules.items():
        if layer_of(name) is None:
            problems.append(f"{path}: module {name!r} belongs to no layer (add it to LAYERS)")
        if path.suffix == ".pyi":
            graph[name] = {}
            continue
        edges = graph.setdefault(name, {})
        for target, line in imports_of(name, path, modules):
            edges.setdefault(target, line)
            low, high = layer_of(name), layer_of(target)
            if low is not None and high is not None and high > low:
                problems.append(
                    f"{path}:{line}: {name} (layer {low}: {LAYERS[low][0]}) imports "
                    f"{target} of a higher layer ({high}: {LAYERS[high][0]})"
                )
    for group, circle in _circles(graph):
        steps = " -> ".join(
            f"{a} ({modules[a]}:{graph[a][b]})" for a, b in zip(circle, circle[1:] + circle[:1])
        )
        problems.append(
            f"modules that import each other: {', '.join(sorted(group))}; "
            f"e.g. {steps} -> {circle[0]}"
        )
    return problems


def _circles(graph: dict[str, dict[str, int]]) -> list[tuple[set[str], list[str]]]:
    """Each group of modules that reach one another through their imports (Tarjan's
    strongly connected components, iteratively) with one circle through it."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(set(group))
    return [(group, _circle_in(graph, group)) for group in groups]


def _circle_in(graph: dict[str, dict[str, int]], group: set[str]) -> list[str]:
    """A shortest circle through the group's first module, found breadth first."""
    first = min(group)
    came_from: dict[str, str] = {}
    frontier = [first]
    while frontier:
        nxt = []
        for node in frontier:
            for child in sorted(graph[node]):
                if child not in group:
                    continue
                if child == first:
                    path = [node]
                    while path[-1] != first:
                        path.append(came_from[path[-1]])
                    return path[::-1]
                if child not in came_from:
                    came_from[child] = node
                    nxt.append(child)
        frontier = nxt
    return sorted(group)


def main(argv: list[str]) -> int:
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).parent.parent / "src" / "brimquell")
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(
            f"layers: {len(problems)} problem(s); the layer table is LAYERS in {__file__}",
            file=sys.stderr,
        )
        return 1
    print(f"layers: {len(module_names(root))} modules, imports point down, no circles")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
