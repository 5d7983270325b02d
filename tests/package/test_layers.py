"""scripts/check_layers.py: the package's imports point down its layers and never go
round in a circle. The real package passes; copies of it with one import planted
(at the top of a module or inside a function, relative or absolute) fail, naming it."""

from __future__ import annotations

import importlib.util
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "src" / "brimquell"


def _load():
    found = importlib.util.spec_from_file_location(
        "check_layers", ROOT / "scripts" / "check_layers.py"
    )
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


layers = _load()


@pytest.fixture
def copy(tmp_path):
    """A copy of the package's sources (Python files and stubs only)."""
    dest = tmp_path / "brimquell"
    shutil.copytree(PACKAGE, dest, ignore=shutil.ignore_patterns("*.so", "__pycache__", "data"))
    return dest


def _plant(root: Path, module: str, line: str, inside_function: bool) -> None:
    path = root / module
    text = path.read_text(encoding="utf-8")
    if inside_function:
        text += f"\n\ndef _planted():\n    {line}\n"
    else:
        head = "from __future__ import annotations\n"
        assert head in text, module
        text = text.replace(head, f"{head}{line}\n", 1)
    path.write_text(text, encoding="utf-8")


def test_the_package_passes():
    assert layers.check(PACKAGE) == []
    assert layers.main(["check_layers.py", str(PACKAGE)]) == 0


@pytest.mark.parametrize("inside_function", [False, True], ids=["top", "in a function"])
@pytest.mark.parametrize(
    "module, line, importer, imported",
    [
        (
            "world/world.py",
            "from ..planning.exact import visibility",
            "world.world",
            "planning.exact",
        ),
        ("world/world.py", "from .. import plot", "world.world", "plot"),
        ("_validate.py", "import brimquell.world.rings", "_validate", "world.rings"),
        ("robots.py", "from brimquell.world import World", "robots", "world"),
        ("errors.py", "from . import cli", "errors", "cli"),
        ("storage/run.py", "from brimquell import cli", "storage.run", "cli"),
        (
            "world/maps/raster.py",
            "from ...roadmap import files",
            "world.maps.raster",
            "roadmap.files",
        ),
    ],
)
def test_an_upward_import_fails(copy, module, line, importer, imported, inside_function):
    _plant(copy, module, line, inside_function)
    problems = layers.check(copy)
    upward = [p for p in problems if f": {importer} (layer" in p]
    assert len(upward) == 1, problems
    assert f"{module}:" in upward[0] and f"imports {imported} of a higher layer" in upward[0]


@pytest.mark.parametrize(
    "plants, members",
    [
        # Two modules of one layer importing each other (allowed one way).
        ([("planning/arcs.py", "from . import path_export")], None),
        (
            [
                ("planning/arcs.py", "from . import path_export"),
                ("planning/path_export.py", "from .arcs import lengths"),
            ],
            {"planning.arcs", "planning.path_export"},
        ),
        # Three, through a package's __init__ and an absolute import.
        (
            [
                ("world/wkt.py", "from .geojson import _read_geojson"),
                ("world/geojson.py", "import brimquell.world.example"),
                ("world/example.py", "from brimquell.world import wkt"),
            ],
            {"world.wkt", "world.geojson", "world.example"},
        ),
        # A module importing the folder it is in, whose __init__ imports it.
        (
            [("world/rings.py", "from ..world import World")],
            {"world", "world.rings", "world.world"},
        ),
    ],
    ids=["one way", "two", "three", "through __init__"],
)
def test_modules_importing_each_other_fail(copy, plants, members):
    for module, line in plants:
        _plant(copy, module, line, inside_function=True)
    problems = layers.check(copy)
    if members is None:
        assert problems == []
        return
    assert len(problems) == 1, problems
    assert problems[0].startswith("modules that import each other: " + ", ".join(sorted(members)))


def test_a_module_outside_the_layers_fails(copy):
    (copy / "extra.py").write_text("from . import world\n", encoding="utf-8")
    (problem,) = layers.check(copy)
    assert "'extra' belongs to no layer" in problem
    assert layers.main(["check_layers.py", str(copy)]) == 1


def test_names_resolve_to_the_modules_they_import(copy):
    # `from pkg import name` is the submodule pkg.name when there is one, else pkg.
    modules = layers.module_names(copy)
    _plant(copy, "batch/seeds.py", "from ..world import maps, World", inside_function=True)
    _plant(copy, "batch/seeds.py", "from .. import _native, world", inside_function=True)
    found = {t for t, _ in layers.imports_of("batch.seeds", copy / "batch/seeds.py", modules)}
    assert {"world.maps", "world", "_native"} <= found
    assert "_native" in modules  # the native module, known by its stub
