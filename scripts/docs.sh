#!/usr/bin/env bash
# Builds the documentation site (docs/, Sphinx with myst-parser for the Markdown pages)
# into build/docs/index.html, with warnings as errors: a broken link, a heading out of
# order or a docstring autodoc cannot read fails the build (every warning is listed
# first). Sets up .venv first: the API reference imports the built package. Extra
# arguments go to sphinx-build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if ! .venv/bin/python -c "import sphinx, myst_parser" 2>/dev/null; then
  echo "docs: sphinx and myst-parser are missing from .venv (pyproject.toml's docs group" \
    "needs Python 3.11 or newer)" >&2
  exit 1
fi
# -E: a fresh read of every page, so that a warning is reported on every run, not only
# on the run after the page changed.
exec .venv/bin/sphinx-build -W --keep-going -E -q -b html docs build/docs "$@"
