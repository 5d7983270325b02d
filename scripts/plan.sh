#!/usr/bin/env bash
# Sets up (see setup.sh) and runs `brimquell plan`: without a world it plans for a
# rectangular robot (0.40 x 0.22 m) driving as the differential drive it is
# (--motion diff-drive) through the built-in turtlebot3 arena map and writes
# plan.png; arguments go to the command (e.g. --seed S, -o picture.png,
# --animate plan.gif, --planner rrt_connect, --start X Y THETA --goal X Y THETA,
# --motion holonomic, or a world file or map first, planned for a point moving
# straight unless --radius/--footprint/--motion is given).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ $# -eq 0 ] || [[ "$1" == -* ]]; then
  exec .venv/bin/brimquell plan tb3_world --motion diff-drive "$@"
fi
exec .venv/bin/brimquell plan "$@"
