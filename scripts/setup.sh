#!/usr/bin/env bash
# Sets up everything _brimquell needs on a Debian-like machine and builds it into
# ./.venv: Eigen (from the system packages, if missing), a virtual environment with the
# build and test requirements, and the module itself. Idempotent: a second run only
# rebuilds when the sources changed, and then incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/share/eigen3/cmake/Eigen3Config.cmake ] && [ ! -f /usr/lib/cmake/eigen3/Eigen3Config.cmake ]; then
  echo "setup: installing Eigen 3 (libeigen3-dev)" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libeigen3-dev >/dev/null
fi

PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv" >&2
  "$PYTHON" -m venv .venv
fi
VPY=.venv/bin/python
mkdir -p .venv/stamps

# Requirements: reinstalled only when pyproject.toml changes.
req_stamp=$(sha256sum pyproject.toml scripts/setup.sh | sha256sum | cut -c1-16)
if [ ! -f ".venv/stamps/req-$req_stamp" ]; then
  echo "setup: installing build and test requirements" >&2
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.12,<3" cmake ninja \
    numpy pytest shapely networkx scipy matplotlib
  # The brimquell package's optional extras, exercised by the tests.
  "$VPY" -m pip install -q tqdm "dask[distributed]" pyarrow
  rm -f .venv/stamps/req-* && touch ".venv/stamps/req-$req_stamp"
fi

# The module: rebuilt (incrementally, in build/) only when a source file changes.
src_stamp=$(find src CMakeLists.txt pyproject.toml -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
if [ ! -f ".venv/stamps/src-$src_stamp" ] || ! "$VPY" -c "import _brimquell" 2>/dev/null; then
  echo "setup: building _brimquell" >&2
  "$VPY" -m pip install -q --no-build-isolation --no-deps .
  rm -f .venv/stamps/src-* && touch ".venv/stamps/src-$src_stamp"
fi
