#!/usr/bin/env bash
# Sets up (see setup.sh) and plans a path through the example world; extra arguments
# go to examples/plan.py (e.g. the output picture's file name).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/plan.py "$@"
