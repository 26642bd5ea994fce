#!/usr/bin/env bash
# Installs what is missing, builds Lumetra and the simulated machine and
# starts Lumetra on a demo program folder, connected to the simulated card as
# COM1 and to the simulated laser on a loopback port. No hardware is needed.
#
#   scripts/run.sh
#
# The demo folder is build/lumetra-demo (LUMETRA_DEMO_DIR chooses another);
# settings, waveforms and logs are written there. A new folder starts with an
# example in waveform 0 (SPT 20 ms 150 W, WAIT 1200 ms, SPR 1.5 W/ms to 0 W,
# STOP; CW; maximum power 200 W), which is downloaded to the card at once with
# lumetra-cli. The machine fires the card's waveform every 2 seconds
# (LUMETRA_TRIGGER_MS chooses the period); the pulse is long enough for the
# power monitor's tenth sample. The card keeps what it was sent in card-dump/
# of the demo folder (slotN.hex per waveform N) and holds it again at the next
# start. The laser's maximum power is "dMaxPower" of Datas.xml; system.ini
# section "DRAW" points the power monitor at the laser.
#
# Without a display ($DISPLAY empty) Lumetra runs on a virtual X server
# (Xvfb); the script prints how to look at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lumetra lumetra-cli lw-card-sim -j"$(nproc)"
. scripts/cardsim.sh
. scripts/virtualdisplay.sh

demo=${LUMETRA_DEMO_DIR:-$build/lumetra-demo}
new_folder=0
[ -e "$demo/Datas.xml" ] || [ -e "$demo/WaveData/WaveData_0.xml" ] || new_folder=1
mkdir -p "$demo/language" "$demo/WaveData"
cp lumetra/language/*.ini "$demo/language/"

if [ "$new_folder" = 1 ]; then
  demo_folder_example "$demo"
  echo "run: new demo folder with an example in waveform 0"
fi

card_port_configure "$demo"
program="$build/lumetra/ui/lumetra"
echo "run: program folder $demo"

# The laser is as strong as the waveforms say (whole watts; 200 W when
# Datas.xml holds no usable value).
max_power=$(sed -n 's:.*<dMaxPower>[[:space:]]*\([0-9]*\)\(\.[0-9]*\)\{0,1\}[[:space:]]*</dMaxPower>.*:\1:p' \
  "$demo/Datas.xml" 2>/dev/null | head -n 1)
case "$max_power" in '' | *[!0-9]* | ?????????*) max_power=200 ;; esac
max_power=$((10#$max_power))
[ "$max_power" -ge 1 ] || max_power=200
first_download=0
[ -e "$demo/card-dump/slot0.hex" ] || first_download=1

cleanup() {
  card_sim_stop
  virtual_display_stop
}
trap cleanup EXIT

trigger_ms=${LUMETRA_TRIGGER_MS:-2000}
card_sim_start "$build" "$demo" --dump-dir "$demo/card-dump" --load-dir "$demo/card-dump" \
  --trigger-every "$trigger_ms" --hold-after-version 800 \
  --laser-port 0 --laser-max-power "$max_power"
echo "run: simulated waveform card on $card_sim_device (COM1 = $demo/card-line)"
echo "run: simulated laser on 127.0.0.1:$card_sim_laser_port (${max_power} W), an emission every $trigger_ms ms"
if [ "$first_download" = 1 ]; then
  # The machine fires what the card holds: give it waveform 0 as the
  # operator's "3-下载波形" would.
  echo "run: downloading waveform 0 to the simulated card"
  "$build/lumetra/cli/lumetra-cli" download --dir "$demo" --wave 0 >"$demo/first-download.txt" 2>&1 ||
    echo "run: the first download failed, see $demo/first-download.txt" >&2
fi
# The power monitor finds the laser; its plot limits stay as the operator set them.
ini_set "$demo/system.ini" DRAW IP 127.0.0.1
ini_set "$demo/system.ini" DRAW EPort "$card_sim_laser_port"
ini_set "$demo/system.ini" DRAW XMAX 1500 missing
ini_set "$demo/system.ini" DRAW YMAX "$max_power" missing

# The wobble head: its programs are fetched at start, and the editor's
# amplitude limits follow a 150 mm focal length, unless set otherwise.
ini_set "$demo/system.ini" WOBBLE EN 1 missing
ini_set "$demo/system.ini" FOCUS F 150 missing

virtual_display_start 1280x800x24 Lumetra scripts/screenshot.sh run
"$program" --dir "$demo"
