#!/usr/bin/env bash
# Starts the simulated device from a build folder: the board launcher, which
# runs the firmware on a persistent board folder (./board by default).
set -euo pipefail
build=${1:-build}
shift || true
board_dir=${ORLUME_BOARD_DIR:-board}
launcher="$build/host/sim/board/orlume_board"
firmware="$build/targets/tarvo/src/orlume_firmware"
if [[ -x "$launcher" && -x "$firmware" ]]; then
  exec "$launcher" --firmware "$firmware" --board-dir "$board_dir" "$@"
elif [[ -x "$firmware" ]]; then
  exec "$firmware" "$@"
else
  echo "run: no firmware was built in $build" >&2
  exit 1
fi
