"""The code of the README and of the user guide, and the example planner, run as documented."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"


def documented_pages():
    """The README, the site's front page and the user guide's pages in the order the
    site's table of contents lists them (later pages use names from earlier ones)."""
    index = (DOCS / "index.md").read_text()
    guide = re.findall(r"^(guide/[\w-]+)$", index, flags=re.M)
    assert guide, "docs/index.md lists no guide pages"
    return [ROOT / "README.md", DOCS / "index.md"] + [DOCS / f"{page}.md" for page in guide]


def test_every_guide_page_is_listed():
    listed = {page.name for page in documented_pages() if page.parent.name == "guide"}
    assert listed == {page.name for page in (DOCS / "guide").glob("*.md")}


@pytest.mark.slow
def test_readme_python_snippets_run():
    snippets = []
    for page in documented_pages():
        found = re.findall(r"```python\n(.*?)```", page.read_text(), flags=re.S)
        snippets += [(code, str(page.relative_to(ROOT))) for code in found]
    assert len(snippets) > 10
    namespace = {"__name__": "__main__"}  # run as a script: the guarded parts too
    for code, where in snippets:  # later snippets use names from earlier ones
        exec(compile(code, where, "exec"), namespace)
    snippets = [code for code, _ in snippets]
    # A roadmap can leave the state nearest a corner unconnected (about once in a
    # thousand builds here), so the quick start gets a few tries to find its path.
    core = next(code for code in snippets if "build_prm" in code)
    for _ in range(5):
        if namespace["path"].shape[0] > 0:
            break
        exec(compile(core, "README.md", "exec"), namespace)
    path, wall, bq = namespace["path"], namespace["wall"], namespace["bq"]
    assert path.shape[0] >= 2
    for a, b in zip(path[:-1], path[1:]):
        assert bq.segment_intersects_polygon((a, b), wall) == 0


def test_example_planner_writes_its_picture(tmp_path):
    out = tmp_path / "plan.png"
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "plan.py"), str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "roadmap:" in result.stdout and "path:" in result.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
