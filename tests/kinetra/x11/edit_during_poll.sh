#!/usr/bin/env bash
# The real Kinetra on an X server of its own against lw-board-sim, driven
# with synthetic X input (XTest, through xdotool) as an engineer drives it:
# open the port, select channel 1's position, let the once-a-second poll run
# over the selection, type a new position, store it, confirm the question,
# and find the frame the board received.
#
#   edit_during_poll.sh BUILD_DIR
set -euo pipefail
build=$1
kinetra="$build/kinetra/ui/kinetra"
sim="$build/sim/lw-board-sim"

work=$(mktemp -d)
xvfb_pid=
kinetra_pid=
sim_pid=
finish() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    if [ -n "${DISPLAY:-}" ]; then
      echo "windows at the failure:" >&2
      xdotool search --onlyvisible --name . 2>/dev/null | while read -r id; do
        echo "  $id $(xdotool getwindowname "$id" 2>/dev/null) $(xdotool getwindowgeometry "$id" | tr '\n' ' ')" >&2
      done
    fi
    echo "frames the board received:" >&2
    grep -a '^<-' "$work/sim.err" >&2 || true
  fi
  [ -n "$kinetra_pid" ] && kill "$kinetra_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# An X server that picks its own display number.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 3>"$work/display" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$work/display")"

# The board as COM1 of the program folder; it logs every frame it hears.
folder="$work/folder"
mkdir -p "$folder"
echo "COM1=$folder/board-line" >"$folder/comports.ini"
coproc BOARD { exec "$sim" --link "$folder/board-line" --motor-speed 0 --verbose --quit-on-stdin-eof 2>"$work/sim.err"; }
sim_pid=$BOARD_PID
read -r -t 5 line <&"${BOARD[0]}"
[ -n "$line" ] || { echo "the simulated board did not start" >&2; exit 1; }

frames() { grep -a -c "^<- .*$1" "$work/sim.err" || true; }
wait_for() { # COMMAND COUNT, within 10 s
  for _ in $(seq 200); do
    [ "$(frames "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  echo "the board did not hear $1 $2 times" >&2
  return 1
}

window_named() { # NAME: the first visible window of that name, within 10 s
  local id
  for _ in $(seq 200); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.05
  done
  echo "no window \"$1\" came up" >&2
  return 1
}

"$kinetra" --dir "$folder" >"$work/kinetra.log" 2>&1 &
kinetra_pid=$!
window=$(window_named '^Kinetra$')
sleep 0.5

# "打开串口"; the poll starts asking for the position.
xdotool mousemove --window "$window" 153 42 click 1
wait_for 'CURR?' 1

# Channel 1's position, selected; two polls run over it.
xdotool mousemove --window "$window" 660 158 click 1
xdotool key ctrl+a
polls=$(frames 'CURR?')
wait_for 'CURR?' $((polls + 2))

# Typed over the selection and stored.
xdotool type --delay 50 20500
xdotool mousemove --window "$window" 850 158 click 1
window_named '保存通道位置' >/dev/null
xdotool key Return
wait_for 'GATE0' 1
sleep 0.3

stored=$(grep -a '^<- .*GATE0[0-9A-F]' "$work/sim.err" | sed 's/^<- //')
if [ "$stored" != '\x02\x03GATE05014\x0D' ]; then
  echo "the board received: $stored (expected GATE05014, channel 1 at 20500)" >&2
  exit 1
fi
echo "channel 1 stored at 20500"
