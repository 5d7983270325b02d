"""What a release is made of: one version everywhere, its changelog section, and a
reference page that documents every public name."""

import importlib.metadata
import pathlib
import re

import pytest

import brimquell
import brimquell.motion
import brimquell.plot
import brimquell.robots

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _pyproject():
    try:
        import tomllib
    except ImportError:  # Python < 3.11
        tomllib = pytest.importorskip("tomli")
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def test_one_version_everywhere():
    meta = _pyproject()
    version = brimquell.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    # The installed distribution's metadata is the package's own version ...
    assert importlib.metadata.version("brimquell") == version
    # ... because pyproject.toml reads it from the package rather than stating its own.
    assert "version" not in meta["project"] and "version" in meta["project"]["dynamic"]
    provider = meta["tool"]["scikit-build"]["metadata"]["version"]
    source = (ROOT / provider["input"]).read_text()
    assert re.findall(r'^__version__ = "(.+)"$', source, flags=re.M) == [version]


def test_changelog_has_the_version_section():
    text = (ROOT / "CHANGELOG.md").read_text()
    headings = re.findall(r"^## \[([^\]]+)\] - (\S+)$", text, flags=re.M)
    assert headings, "no version sections in CHANGELOG.md"
    versions = [v for v, _ in headings]
    assert versions[0] == brimquell.__version__
    assert len(versions) == len(set(versions))
    for _, date in headings:
        assert date == "unreleased" or re.fullmatch(r"\d{4}-\d{2}-\d{2}", date), date


def test_api_reference_documents_every_public_name():
    text = (ROOT / "docs" / "api.rst").read_text()
    documented = set(re.findall(r"^\.\. auto\w+:: ([\w.]+)$", text, flags=re.M))
    missing = [f"brimquell.{n}" for n in brimquell.__all__ if f"brimquell.{n}" not in documented]
    for module in (brimquell.plot, brimquell.robots, brimquell.motion):
        if module.__name__ in documented:
            continue  # the whole module: autodoc takes its public functions and classes
        missing += [
            f"{module.__name__}.{n}"
            for n in module.__all__
            if f"{module.__name__}.{n}" not in documented
            and f"brimquell.{n}" not in documented  # documented under the package's name
        ]
    assert missing == []


def test_readme_links_lead_to_files():
    text = (ROOT / "README.md").read_text()
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text)
    assert any(t.startswith("docs/") for t in targets)
    missing = [t for t in targets if "://" not in t and not (ROOT / t).exists()]
    assert missing == []
