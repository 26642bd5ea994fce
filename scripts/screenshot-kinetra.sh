#!/usr/bin/env bash
# Renders Kinetra's window on the simulated motor and IO board into
# docs/kinetra-main.png, on the offscreen platform (no display needed).
# Channel 3 of the board runs above its alarm limit, so the picture shows
# an "NG" beside its temperature.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kinetra_screenshot lw-board-sim -j"$(nproc)"

folder=$(mktemp -d)
board_pid=
cleanup() {
  if [ -n "$board_pid" ]; then
    kill "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT
coproc BOARD_SIM { exec "$build/sim/lw-board-sim" --hot 3 --quit-on-stdin-eof; }
board_pid=$BOARD_SIM_PID
read -r -t 5 device <&"${BOARD_SIM[0]}"
echo "COM1=$device" >"$folder/comports.ini"
mkdir -p docs
QT_QPA_PLATFORM=offscreen "$build/kinetra/ui/kinetra_screenshot" --dir "$folder" --out docs/kinetra-main.png
# The user manual shows the same picture.
mkdir -p docs/manual/img
cp docs/kinetra-main.png docs/manual/img/
echo "screenshot-kinetra: docs/kinetra-main.png"
