#!/usr/bin/env bash
# Renders Lumetra's windows on the offscreen platform, so no display is
# needed, connected to the simulated machine as in scripts/run.sh:
#
#   docs/lumetra-main.png       the main window with an example waveform (SPT
#                               10 ms 100 W, WAIT 20 ms, SPR 2 W/ms to 0 W,
#                               STOP; QCW 10 Hz; maximum power 200 W)
#   docs/lumetra-main-rus.png   the same with Russian texts
#   docs/lumetra-detection.png  "动态检测" during an emission of the machine
#   docs/lumetra-monitor.png    the laser power monitor during a pulse
#   docs/lumetra-history.png    "生产记录" after those emissions, a save and a
#                               download of the example
#   docs/manual/img/            the pictures of the user manual: the ones
#                               above, in Chinese and English, and the copy,
#                               export and import dialogs
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lumetra_screenshot lw-card-sim -j"$(nproc)"
. scripts/cardsim.sh

folder=$(mktemp -d)
trap 'card_sim_stop; rm -rf "$folder"' EXIT
mkdir -p "$folder/language" "$folder/WaveData" docs
cp lumetra/language/*.ini "$folder/language/"
card_port_configure "$folder"
# The machine fires its example (waveform 0) every 1.5 s.
card_sim_start "$build" "$folder" --preload-example --trigger-every 1500 --hold-after-version 800 \
  --laser-port 0 --laser-max-power 200
ini_set "$folder/system.ini" DRAW IP 127.0.0.1
ini_set "$folder/system.ini" DRAW EPort "$card_sim_laser_port"
ini_set "$folder/system.ini" DRAW XMAX 1000
ini_set "$folder/system.ini" DRAW YMAX 200
shot="$build/lumetra/ui/lumetra_screenshot"
export QT_QPA_PLATFORM=offscreen
"$shot" --dir "$folder" --out docs/lumetra-main.png --language 0
"$shot" --dir "$folder" --out docs/lumetra-detection.png --open 1039
"$shot" --dir "$folder" --out docs/lumetra-monitor.png --open 32777
"$shot" --dir "$folder" --out docs/lumetra-history.png --open 32795
"$shot" --dir "$folder" --out docs/lumetra-main-rus.png --language 6

# The manual's pictures, in its two languages.
mkdir -p docs/manual/img
cp docs/lumetra-detection.png docs/lumetra-monitor.png docs/lumetra-history.png docs/manual/img/
for lang in zh:0 en:1; do
  code=${lang%%:*}
  "$shot" --dir "$folder" --out "docs/manual/img/main-$code.png" --language "${lang##*:}"
  "$shot" --dir "$folder" --out "docs/manual/img/copy-$code.png" --open 32820
  "$shot" --dir "$folder" --out "docs/manual/img/export-$code.png" --open 32821
  "$shot" --dir "$folder" --out "docs/manual/img/import-$code.png" --open 32822
done
# (The language the pictures above were made in.)
"$shot" --dir "$folder" --out docs/lumetra-main.png --language 0
