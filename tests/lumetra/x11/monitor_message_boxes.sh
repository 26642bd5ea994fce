#!/usr/bin/env bash
# The real program on an X server of its own, driven with synthetic X input
# (XTest, through xdotool) as an operator drives it: log in, open the laser
# power monitor from the menu, press "开始监测" with no laser connected, and
# find the message box "激光器未连接" painted on the screen and closed by a
# click on its button; then a typo'd laser port "2OOOO" and "连接激光器",
# and its refusal painted too and closed with Return. Both boxes lie wholly
# inside the monitor, which reaches past the main window.
#
#   monitor_message_boxes.sh BUILD_DIR SOURCE_DIR WINDOW_PIXELS
set -euo pipefail
build=$1
source_dir=$2
window_pixels=$3
lumetra="$build/lumetra/ui/lumetra"
. "$source_dir/scripts/cardsim.sh"
. "$source_dir/tests/lumetra/x11/xwait.sh"

work=$(mktemp -d)
xvfb_pid=
lumetra_pid=
finish() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "${DISPLAY:-}" ]; then
    echo "windows at the failure:" >&2
    xdotool search --onlyvisible --name . 2>/dev/null | while read -r id; do
      echo "  $id $(xdotool getwindowname "$id" 2>/dev/null) $(xdotool getwindowgeometry "$id" | tr '\n' ' ')" >&2
    done
    [ -s "$work/lumetra.log" ] && { echo "lumetra said:" >&2; cat "$work/lumetra.log" >&2; }
  fi
  [ -n "$lumetra_pid" ] && kill "$lumetra_pid" 2>/dev/null
  card_sim_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 3>"$work/display" &
xvfb_pid=$!
x_until "$x_wait_seconds" test -s "$work/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

folder="$work/folder"
mkdir -p "$folder/language" "$folder/WaveData"
cp "$source_dir"/lumetra/language/*.ini "$folder/language/"
card_port_configure "$folder"
card_sim_start "$build" "$folder"

"$lumetra" --dir "$folder" >"$work/lumetra.log" 2>&1 &
lumetra_pid=$!
x_answer '^登录$' 739 key:Return
x_answer '^Lumetra$' key:Return
x_answer '^设置密码$' 'Neu#2026' key:Tab 'Neu#2026' key:Return
x_answer '^Lumetra$' key:Return -- "$x_last"
x_gone "$x_last"
window=$(x_window '波形编辑器')
x_focus "$window"

# "菜单", then "监控激光器功率(IPG)", 165 of the drop-down's 274 pixels down.
xdotool mousemove --window "$window" 22 9 click 1
menu_of() {
  local id
  for id in $(xdotool search --onlyvisible --classname lumetra); do
    [ "$id" = "$window" ] && continue
    echo "$id"
    return 0
  done
  return 1
}
menu=
x_until "$x_wait_seconds" menu_of >/dev/null && menu=$(menu_of)
[ -n "$menu" ] || { echo "the menu did not open" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$menu")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 165 / 274)) click 1
monitor=$(x_window '^激光器功率$')

# Painted means mostly not black, and in more colours than a blank
# rectangle has (background, text, button).
painted() {
  local drawn total colours
  read -r drawn total colours < <("$window_pixels" "$1") || return 1
  [ "$drawn" -ge $((total * 9 / 10)) ] && [ "$colours" -ge 3 ]
}
expect_painted() {
  if ! x_until "$x_wait_seconds" painted "$1"; then
    echo "$2 is not painted on the screen: $("$window_pixels" "$1") (drawn, all, colours)" >&2
    exit 1
  fi
}
# The box lies inside the monitor.
expect_inside_monitor() {
  local bx by bw bh
  eval "$(xdotool getwindowgeometry --shell "$1")"
  bx=$X by=$Y bw=$WIDTH bh=$HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$monitor")"
  if [ "$bx" -lt "$X" ] || [ "$by" -lt "$Y" ] || [ $((bx + bw)) -gt $((X + WIDTH)) ] ||
    [ $((by + bh)) -gt $((Y + HEIGHT)) ]; then
    echo "$2 is not over the monitor" >&2
    exit 1
  fi
}

# "开始监测" with no laser connected.
x_focus "$monitor"
xdotool mousemove --window "$monitor" 335 146 click 1
box=$(x_window '^Lumetra$')
expect_painted "$box" "the message box \"激光器未连接\""
expect_inside_monitor "$box" "the message box \"激光器未连接\""
# Its one button, centred under the text.
eval "$(xdotool getwindowgeometry --shell "$box")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 23)) click 1
x_gone "$box"

# A laser at 127.0.0.1, port "2OOOO", and "连接激光器".
xdotool mousemove --window "$monitor" 180 31 click 1
xdotool type --delay 30 127.0.0.1
xdotool mousemove --window "$monitor" 360 31 click 1
xdotool type --delay 30 2OOOO
xdotool mousemove --window "$monitor" 475 31 click 1
refusal=$(x_window '^Lumetra$' "$box")
expect_painted "$refusal" "the refusal of port \"2OOOO\""
expect_inside_monitor "$refusal" "the refusal of port \"2OOOO\""
x_focus "$refusal"
xdotool key Return
x_gone "$refusal"
x_focus "$monitor"
echo "both message boxes over the power monitor were painted and closed"
