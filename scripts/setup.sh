#!/usr/bin/env bash
# Sets up everything _brimquell needs and builds it into ./.venv: a virtual environment
# with the build requirements and every optional group of pyproject.toml (test,
# examples, bench, lint, ...), then the module itself. Needs only Python 3 and a C++17
# compiler: Eigen comes from PyPI (cmeel-eigen) unless the system has one.
# Idempotent: a second run only reinstalls when pyproject.toml changed and only
# rebuilds (incrementally, in build/) when a source file changed.
# --deps-only stops after the requirements (for checks that need no module).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv" >&2
  "$PYTHON" -m venv .venv
fi
VPY=.venv/bin/python
mkdir -p .venv/stamps

# Requirements: reinstalled only when pyproject.toml (or this script) changes. The list
# is pyproject.toml's own: the build requirements, the dependencies and every optional
# group; cmake and ninja are what scikit-build-core would add in an isolated build.
req_stamp=$(sha256sum pyproject.toml scripts/setup.sh | sha256sum | cut -c1-16)
if [ ! -f ".venv/stamps/req-$req_stamp" ]; then
  echo "setup: installing build, test and tool requirements" >&2
  "$VPY" -m pip install -q --upgrade pip
  if ! "$VPY" -c "import tomllib" 2>/dev/null; then "$VPY" -m pip install -q tomli; fi
  mapfile -t reqs < <("$VPY" - <<'EOF'
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    meta = tomllib.load(f)
reqs = list(meta["build-system"]["requires"]) + list(meta["project"].get("dependencies", []))
for group in meta["project"].get("optional-dependencies", {}).values():
    reqs += group
print("\n".join(dict.fromkeys(reqs)))
EOF
  )
  "$VPY" -m pip install -q "${reqs[@]}" cmake ninja
  rm -f .venv/stamps/req-* && touch ".venv/stamps/req-$req_stamp"
fi

if [ "${1:-}" = "--deps-only" ]; then exit 0; fi

# The module: rebuilt (incrementally, in build/) only when a source file changes.
src_stamp=$(find src CMakeLists.txt pyproject.toml -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
if [ ! -f ".venv/stamps/src-$src_stamp" ] || ! "$VPY" -c "import _brimquell" 2>/dev/null; then
  echo "setup: building _brimquell" >&2
  "$VPY" -m pip install -q --no-build-isolation --no-deps .
  rm -f .venv/stamps/src-* && touch ".venv/stamps/src-$src_stamp"
fi
