#!/usr/bin/env bash
# Installs what is missing, builds Kinetra and the simulated motor and IO
# board and starts Kinetra on a demo program folder, with the board as COM1.
# No hardware is needed.
#
#   scripts/run-kinetra.sh [SIMULATOR OPTIONS...]
#
# The demo folder is build/kinetra-demo (KINETRA_DEMO_DIR chooses another);
# its comports.ini maps COM1 to the board's line (board-line in the folder).
# Options go to lw-board-sim, e.g. "--hot 2" for a channel over its alarm
# limit or "--fault silent" for a board that does not answer. Lines typed into
# this terminal go to the board while it runs ("fault silent", "fault none",
# "unplug", "plug"). The board ends when Kinetra ends.
#
# Without a display ($DISPLAY empty) Kinetra runs on a virtual X server
# (Xvfb); the script prints how to look at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
. scripts/virtualdisplay.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kinetra lw-board-sim -j"$(nproc)"

demo=${KINETRA_DEMO_DIR:-$build/kinetra-demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
link="$demo/board-line"
ports="$demo/comports.ini"
{
  if [ -f "$ports" ]; then
    grep -v -i -E '^[[:space:]]*COM1[[:space:]]*=' "$ports" || true
  fi
  echo "COM1=$link"
} >"$ports.new"
mv "$ports.new" "$ports"

board_pid=
typing_pid=
cleanup() {
  if [ -n "$typing_pid" ]; then
    kill "$typing_pid" 2>/dev/null || true
  fi
  if [ -n "$board_pid" ]; then
    kill "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  virtual_display_stop
}
trap cleanup EXIT

coproc BOARD_SIM { exec "$build/sim/lw-board-sim" --link "$link" --quit-on-stdin-eof "$@"; }
board_pid=$BOARD_SIM_PID
if ! read -r -t 5 device <&"${BOARD_SIM[0]}" || [ -z "$device" ]; then
  echo "run-kinetra: the simulated board did not start" >&2
  exit 1
fi
echo "run-kinetra: program folder $demo"
echo "run-kinetra: simulated board on $device (COM1 = $link)"
if [ -t 0 ]; then
  echo "run-kinetra: type 'fault silent', 'fault none', 'unplug' or 'plug' here to change the board"
  # A coprocess's descriptors do not reach background jobs; a copy does.
  exec {board_in}>&"${BOARD_SIM[1]}"
  cat <&0 >&"$board_in" &
  typing_pid=$!
  exec {board_in}>&-
fi

virtual_display_start 1600x1000x24 Kinetra scripts/screenshot-kinetra.sh run-kinetra
"$build/kinetra/ui/kinetra" --dir "$demo"
