#!/usr/bin/env bash
# Builds the core's C++ tests (build/cpp, incrementally) and runs them with ctest. No
# Python module is needed; the CMake and Eigen come from .venv (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --deps-only
BIN="$PWD/.venv/bin"
"$BIN/cmake" -S . -B build/cpp -G Ninja --no-warn-unused-cli -DCMAKE_MAKE_PROGRAM="$BIN/ninja" \
  -DCMAKE_BUILD_TYPE=Release -DBRIMQUELL_BUILD_TESTS=ON -DPython_EXECUTABLE="$BIN/python" >/dev/null
"$BIN/cmake" --build build/cpp
cd build/cpp && exec "$BIN/ctest" --output-on-failure "$@"
