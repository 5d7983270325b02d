"""The shipped type stubs must describe exactly what the modules define.

Names, kinds (class, function, method, property), parameter lists and return types are
compared with the signatures the binding layer writes into each docstring, and every
stub entry must carry a docstring of its own: the module itself has none to show.
"""

import ast
import pathlib
import re

import pytest

import _brimquell
import brimquell._native as native

STUB = pathlib.Path(_brimquell.__file__).with_name("_brimquell.pyi")
TREE = ast.parse(STUB.read_text())
CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}
EXCEPTIONS = {
    name
    for name, node in CLASSES.items()
    if any(isinstance(base, ast.Name) and base.id == "Exception" for base in node.bases)
}
# Dunder methods the module defines on purpose; the rest come from pybind11 or object.
OWN_DUNDERS = {"__init__", "__getitem__", "__iter__"}


def _split_top_level(text):
    """Split at commas outside brackets: 'a: x[1, 2], b: y' -> ['a: x[1, 2]', 'b: y']."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def _normalise_type(text):
    """A pybind11 type text in the stub's spelling: arrays as _Array, no module prefix."""
    while "numpy.ndarray[" in text:
        start = text.index("numpy.ndarray[")
        depth, i = 0, start + len("numpy.ndarray")
        while True:
            depth += {"[": 1, "]": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
        text = text[:start] + "_Array" + text[i:]
    text = text.replace("_brimquell.", "")
    return re.sub(r"\bList\[", "list[", re.sub(r"\bTuple\[", "tuple[", text))


def _bound_signature(obj):
    """(parameter names, return type) from the signature line of a bound callable."""
    first = obj.__doc__.strip().splitlines()[0]
    match = re.fullmatch(r"\w*\((.*)\) -> (.+)", first)
    assert match, first
    params = [part.split(":")[0].strip() for part in _split_top_level(match.group(1))]
    return params, _normalise_type(match.group(2))


def _stub_signature(node):
    args = node.args
    params = [a.arg for a in args.posonlyargs + args.args]
    # Positional only, as in the module; a lone self needs no marker.
    plain = [a.arg for a in args.args]
    assert plain in ([], ["self"]) and (not plain or not args.posonlyargs), node.name
    assert not args.kwonlyargs and args.vararg is None and args.kwarg is None, node.name
    return params, ast.unparse(node.returns)


def _is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def _stub_entries():
    """Every (qualified name, stub node, module object) pair the stub declares."""
    for name, node in FUNCTIONS.items():
        yield name, node, getattr(_brimquell, name)
    for cls_name, cls_node in CLASSES.items():
        cls = getattr(_brimquell, cls_name)
        for node in cls_node.body:
            if isinstance(node, ast.FunctionDef):
                yield f"{cls_name}.{node.name}", node, vars(cls)[node.name]


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_names_match_module():
    module_names = {name for name in vars(_brimquell) if not name.startswith("_")}
    assert set(CLASSES) | set(FUNCTIONS) == module_names
    for name in CLASSES:
        assert isinstance(getattr(_brimquell, name), type), name
    for name in FUNCTIONS:
        assert not isinstance(getattr(_brimquell, name), type), name
    assert {name for name in CLASSES if issubclass(getattr(_brimquell, name), Exception)} == (
        EXCEPTIONS
    )


@pytest.mark.parametrize("cls_name", sorted(set(CLASSES) - EXCEPTIONS))
def test_stub_members_match_classes(cls_name):
    cls = getattr(_brimquell, cls_name)
    stub = {n.name: n for n in CLASSES[cls_name].body if isinstance(n, ast.FunctionDef)}
    own = {name for name in vars(cls) if not name.startswith("_") or name in OWN_DUNDERS}
    assert set(stub) == own
    for name, node in stub.items():
        assert _is_property(node) == isinstance(vars(cls)[name], property), name
    bases = [b.id for b in CLASSES[cls_name].bases if isinstance(b, ast.Name)]
    assert [b.__name__ for b in cls.__bases__ if b.__module__ == "_brimquell"] == bases


@pytest.mark.parametrize("entry", list(_stub_entries()), ids=lambda e: e[0])
def test_stub_signatures_match_module(entry):
    qualname, node, obj = entry
    stub_params, stub_return = _stub_signature(node)
    if isinstance(obj, property):
        # A property's getter signature reads (arg0: Class) -> type.
        bound_params, bound_return = _bound_signature(obj.fget)
        assert stub_params == ["self"] and len(bound_params) == 1, qualname
    else:
        bound_params, bound_return = _bound_signature(obj)
        assert stub_params == bound_params, qualname
    if bound_return == "Iterator":  # __iter__: the stub names what it yields
        assert stub_return == "Iterator[_Array]", qualname
    else:
        assert stub_return == bound_return, qualname


def test_stub_documents_everything():
    missing = [name for name, node in CLASSES.items() if not ast.get_docstring(node)]
    missing += [name for name, node, _ in _stub_entries() if not ast.get_docstring(node)]
    assert ast.get_docstring(TREE)
    assert missing == []


def test_stub_docstrings_name_what_they_raise():
    # Every exception class of the module is mentioned by the entries that raise it.
    text = STUB.read_text()
    for name in EXCEPTIONS:
        assert text.count(name) >= 3, name


# ---------------------------------------------------------------------------------------
# brimquell._native: the package's own module, which grows with the package. Its stub
# (shipped beside it) types the package's calls for the type checker, so it must list
# the same names, members and parameters (names, and which have defaults) as the
# signatures pybind11 writes into the docstrings.

NATIVE_STUB = pathlib.Path(native.__file__).with_name("_native.pyi")
NATIVE_TREE = ast.parse(NATIVE_STUB.read_text())
NATIVE_CLASSES = {n.name: n for n in NATIVE_TREE.body if isinstance(n, ast.ClassDef)}
NATIVE_FUNCTIONS = {n.name: n for n in NATIVE_TREE.body if isinstance(n, ast.FunctionDef)}


def _native_bound_params(obj):
    """[(name, has a default)] from the signature line of a bound callable."""
    first = obj.__doc__.strip().splitlines()[0]
    match = re.fullmatch(r"\w*\((.*)\) -> (.+)", first)
    assert match, first
    parts = _split_top_level(match.group(1))
    return [(part.split(":")[0].strip(), " = " in part) for part in parts]


def _native_stub_params(node):
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs, node.name
    assert args.vararg is None and args.kwarg is None, node.name
    first_default = len(args.args) - len(args.defaults)
    return [(a.arg, i >= first_default) for i, a in enumerate(args.args)]


def _native_entries():
    for name, node in NATIVE_FUNCTIONS.items():
        yield name, node, getattr(native, name)
    for cls_name, cls_node in NATIVE_CLASSES.items():
        cls = getattr(native, cls_name)
        for node in cls_node.body:
            if isinstance(node, ast.FunctionDef):
                yield f"{cls_name}.{node.name}", node, vars(cls)[node.name]


def test_native_stub_is_installed_beside_the_module():
    assert NATIVE_STUB.is_file()
    assert ast.get_docstring(NATIVE_TREE)


def test_native_stub_names_match_module():
    module_names = {name for name in vars(native) if not name.startswith("_")}
    assert set(NATIVE_CLASSES) | set(NATIVE_FUNCTIONS) == module_names
    assert all(isinstance(getattr(native, name), type) for name in NATIVE_CLASSES)
    assert not any(isinstance(getattr(native, name), type) for name in NATIVE_FUNCTIONS)


@pytest.mark.parametrize("cls_name", sorted(NATIVE_CLASSES))
def test_native_stub_members_match_classes(cls_name):
    cls = getattr(native, cls_name)
    stub = {n.name: n for n in NATIVE_CLASSES[cls_name].body if isinstance(n, ast.FunctionDef)}
    own = {name for name in vars(cls) if not name.startswith("_") or name == "__init__"}
    # An enumeration's members are instances of it, listed as annotated class names.
    members = {name for name in own if isinstance(vars(cls)[name], cls)}
    listed = {
        n.target.id
        for n in NATIVE_CLASSES[cls_name].body
        if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)
    }
    assert listed == members
    assert set(stub) == own - members
    for name, node in stub.items():
        assert _is_property(node) == isinstance(vars(cls)[name], property), name
        assert ast.get_docstring(node), name


@pytest.mark.parametrize("entry", list(_native_entries()), ids=lambda e: e[0])
def test_native_stub_parameters_match_module(entry):
    qualname, node, obj = entry
    stub = _native_stub_params(node)
    if isinstance(obj, property):
        assert stub == [("self", False)], qualname
        return
    assert stub == _native_bound_params(obj), qualname
    assert ast.get_docstring(node), qualname
