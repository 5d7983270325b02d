#!/usr/bin/env bash
# Sets up (see setup.sh) and runs `brimquell plan`: without arguments it plans a path
# through the built-in demo world and writes plan.png; arguments go to the command
# (e.g. a world file, --start X Y --goal X Y, --seed S, -o picture.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/brimquell plan "$@"
