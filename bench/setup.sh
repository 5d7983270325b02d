#!/usr/bin/env bash
# Prepares the peers that run_all.py compares against and that the project's own
# set-up does not install: OMPL's C++ library (Debian's libompl-dev) with a small PRM
# harness and an RRT-Connect harness (SE(2), Dubins and Reeds-Shepp spaces) built against
# it, and OMPL's Python bindings (the PyPI package `ompl`) in the project's .venv.
# Idempotent; run from anywhere after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

if [ ! -d /usr/include/ompl-1.5 ] && ! ls -d /usr/include/ompl-* >/dev/null 2>&1; then
  echo "bench setup: installing libompl-dev" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libompl-dev >/dev/null
fi

OMPL_INC=$(ls -d /usr/include/ompl-* | sort -V | tail -1)
mkdir -p bench/build
if [ ! -x bench/build/prm_harness ] || [ bench/ompl/prm_harness.cpp -nt bench/build/prm_harness ]; then
  echo "bench setup: building the OMPL PRM harness" >&2
  g++ -O2 -std=c++17 -I"$OMPL_INC" -I/usr/include/eigen3 bench/ompl/prm_harness.cpp \
    -lompl -o bench/build/prm_harness
fi
if [ ! -x bench/build/rrt_harness ] || [ bench/ompl/rrt_harness.cpp -nt bench/build/rrt_harness ]; then
  echo "bench setup: building the OMPL RRT-Connect harness (SE(2) and car spaces)" >&2
  g++ -O2 -std=c++17 -I"$OMPL_INC" -I/usr/include/eigen3 bench/ompl/rrt_harness.cpp \
    -lompl -o bench/build/rrt_harness
fi
if [ ! -x bench/build/discs_harness ] || [ bench/ompl/discs_harness.cpp -nt bench/build/discs_harness ]; then
  echo "bench setup: building the OMPL single-query harness (discs and grid)" >&2
  g++ -O2 -std=c++17 -I"$OMPL_INC" -I/usr/include/eigen3 bench/ompl/discs_harness.cpp \
    -lompl -o bench/build/discs_harness
fi

# OMPL from Python: the PyPI wheels cover CPython 3.11 on x86-64 Linux. When they do
# not install, run_all.py reports the row as missing.
if ! .venv/bin/python -c "import ompl.base" 2>/dev/null; then
  echo "bench setup: installing the Python package ompl" >&2
  .venv/bin/python -m pip install -q ompl || echo "bench setup: ompl for Python did not install" >&2
fi
