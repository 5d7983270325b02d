"""Sphinx configuration of brimquell's documentation site (bash scripts/docs.sh builds it).

The pages are Markdown (myst-parser) except the API reference, which autodoc writes
from the docstrings of the installed package: the build imports brimquell, so it runs
in the environment scripts/setup.sh makes.
"""

import brimquell

project = "brimquell"
author = "the brimquell developers"
copyright = "the brimquell developers"
release = brimquell.__version__
version = ".".join(release.split(".")[:2])

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Headings become link targets ("benchmarks.md#maps"), down to the third level.
myst_heading_anchors = 3

# The reference shows members in the order the source gives them (related ones sit
# together there), signatures with their annotations as written.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}

html_theme = "alabaster"
html_title = f"brimquell {release}"
html_static_path: list[str] = []
