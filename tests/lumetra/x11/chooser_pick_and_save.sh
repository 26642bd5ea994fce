#!/usr/bin/env bash
# The real program on an X server of its own, driven with synthetic X input
# (XTest, through xdotool) as an operator drives it: log in (and replace the
# default administrator password), double-click the command
# cell of row 2, pick "WAIT" in the drop-down with the mouse, press
# "2-保存", and find the waveform file saved with the WAIT row.
#
#   chooser_pick_and_save.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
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

# An X server that picks its own display number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 3>"$work/display" &
xvfb_pid=$!
x_until "$x_wait_seconds" test -s "$work/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# A program folder: SPT 10 ms 100 W, STOP, STOP in CW; the card simulated.
folder="$work/folder"
mkdir -p "$folder/language" "$folder/WaveData"
cp "$source_dir"/lumetra/language/*.ini "$folder/language/"
cat >"$folder/Datas.xml" <<'XML'
<Datas>
	<iNewWaveNumber>0</iNewWaveNumber>
	<dMaxPower>200.000000</dMaxPower>
	<iMarkPointShootTime>10</iMarkPointShootTime>
</Datas>
XML
{
  echo '<Datas>'
  echo '	<iCommandCountsGroup>3</iCommandCountsGroup>'
  row=0
  for cmd in "SPT 10 100" "STOP 0 0" "STOP 0 0"; do
    set -- $cmd
    printf '\t<iNumber%dGroup>%d</iNumber%dGroup>\n' $row $row $row
    printf '\t<strMode%dGroup>NULL</strMode%dGroup>\n' $row $row
    printf '\t<strCommand%dGroup>%s</strCommand%dGroup>\n' $row "$1" $row
    printf '\t<dParameterOne%dGroup>%s</dParameterOne%dGroup>\n' $row "$2" $row
    printf '\t<strCommand1%dGroup />\n' $row
    printf '\t<dParameterTwo%dGroup>%s</dParameterTwo%dGroup>\n' $row "$3" $row
    row=$((row + 1))
  done
  echo '	<iCWorQCWGroup>0</iCWorQCWGroup>'
  echo '</Datas>'
} >"$folder/WaveData/WaveData_0.xml"
card_port_configure "$folder"
card_sim_start "$build" "$folder"

"$lumetra" --dir "$folder" >"$work/lumetra.log" 2>&1 &
lumetra_pid=$!
# The login comes first: the default administrator, then the greeting's OK;
# the default password is then replaced, typed twice, and its word's OK.
# Each step waits for its window (the password's hash takes seconds on a
# busy machine) and for it to go.
x_answer '^登录$' 739 key:Return
x_answer '^Lumetra$' key:Return
x_answer '^设置密码$' 'Neu#2026' key:Tab 'Neu#2026' key:Return
x_answer '^Lumetra$' key:Return -- "$x_last"
x_gone "$x_last"
window=$(x_window '波形编辑器')
x_focus "$window"

# Row 2's command cell: the list's rows are 20 pixels apart below its header.
xdotool mousemove --window "$window" 95 98 click --repeat 2 --delay 80 1
popup_of() {
  local id
  for id in $(xdotool search --onlyvisible --classname lumetra); do
    [ "$id" = "$window" ] && continue
    echo "$id"
    return 0
  done
  return 1
}
popup=
x_until "$x_wait_seconds" popup_of >/dev/null && popup=$(popup_of)
[ -n "$popup" ] || { echo "the command chooser did not stay open" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$popup")"
# Eight commands, WAIT is the fourth.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 7 / 16)) click 1
x_gone "$popup"

# "2-保存".
xdotool mousemove --window "$window" 430 561 click 1
saved() { grep -q '<strCommand1Group>WAIT</strCommand1Group>' "$folder/WaveData/WaveData_0.xml"; }
if ! x_until "$x_wait_seconds" saved; then
  echo "row 2 was not saved as WAIT:" >&2
  cat "$folder/WaveData/WaveData_0.xml" >&2
  exit 1
fi
grep -q '<iCommandCountsGroup>3</iCommandCountsGroup>' "$folder/WaveData/WaveData_0.xml"
echo "row 2 saved as WAIT"
