#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the test suite; extra arguments go to pytest.
#
# Two defaults make the everyday run quick, each left out when the arguments choose
# for themselves:
# - The tests marked `slow` (they start clusters, kill and restart workers, and
#   run every documented example) are deselected with -m "not slow". CI still runs
#   them: scripts/sanitize.sh runs the whole suite, slow tests included. Any -m
#   chooses instead: -m slow runs only those, -m "" every test.
# - The tests run on two worker processes (pytest-xdist, -n 2): every test keeps its
#   files in its own tmp_path, binds port 0 and looks only at processes it started, so
#   they may run side by side. Any -n (or --numprocesses, --dist) chooses instead;
#   -n 0 runs them in this process (as --pdb, -p no:xdist and --collect-only need).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

marks=1
workers=1
for arg in "$@"; do
  case "$arg" in
    -m | -m?*) marks=0 ;;
    -n | -n?* | --numprocesses | --numprocesses=* | --dist | --dist=*) workers=0 ;;
    --pdb | --trace | no:xdist | --collect-only | --co) workers=0 ;;
  esac
done
defaults=()
if [ $marks -eq 1 ]; then defaults+=(-m "not slow"); fi
if [ $workers -eq 1 ]; then defaults+=(-n 2); fi
exec .venv/bin/python -m pytest ${defaults[@]+"${defaults[@]}"} "$@"
