#!/usr/bin/env bash
# Renders Lumetra's main window with an example waveform (SPT 10 ms 100 W,
# WAIT 20 ms, SPR 2 W/ms to 0 W, STOP; QCW 10 Hz; maximum power 200 W) on the
# offscreen platform, so no display is needed. The window is connected to the
# simulated waveform card, as in scripts/run.sh:
#
#   docs/lumetra-main.png       Chinese texts
#   docs/lumetra-main-rus.png   Russian texts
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
card_sim_start "$build" "$folder"
shot="$build/lumetra/ui/lumetra_screenshot"
export QT_QPA_PLATFORM=offscreen
"$shot" --dir "$folder" --out docs/lumetra-main.png --language 0
"$shot" --dir "$folder" --out docs/lumetra-main-rus.png --language 6
