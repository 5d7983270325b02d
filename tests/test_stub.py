"""The shipped type stub must name exactly what the module defines."""
import ast
import pathlib

import _brimquell

STUB = pathlib.Path(_brimquell.__file__).with_name("_brimquell.pyi")


def _stub_tree():
    return ast.parse(STUB.read_text())


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_names_match_module():
    stub_names = {
        node.name
        for node in _stub_tree().body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef))
    }
    module_names = {name for name in vars(_brimquell) if not name.startswith("_")}
    assert stub_names == module_names


def test_stub_members_match_classes():
    for node in _stub_tree().body:
        if not isinstance(node, ast.ClassDef) or node.bases and isinstance(
            node.bases[0], ast.Name
        ) and node.bases[0].id == "Exception":
            continue
        cls = getattr(_brimquell, node.name)
        stub_members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        own = {
            name
            for name in vars(cls)
            if not name.startswith("_") or name in ("__init__", "__getitem__", "__iter__")
        }
        assert stub_members == own, node.name
