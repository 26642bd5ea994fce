#!/usr/bin/env bash
# Installs what is missing, builds Lumetra and starts it on a demo program
# folder holding the language files and an empty "WaveData" folder, so the
# window opens with 32 default waveforms. No waveform card is needed.
#
#   scripts/run.sh
#
# The demo folder is build/lumetra-demo (LUMETRA_DEMO_DIR chooses another);
# settings, waveforms and logs are written there. Without a display
# ($DISPLAY empty) Lumetra runs on a virtual X server (Xvfb); the script
# prints how to look at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lumetra -j"$(nproc)"

demo=${LUMETRA_DEMO_DIR:-$build/lumetra-demo}
mkdir -p "$demo/language" "$demo/WaveData"
cp lumetra/language/*.ini "$demo/language/"
program="$build/lumetra/ui/lumetra"
echo "run: program folder $demo"

if [ -z "${DISPLAY:-}" ]; then
  display=99
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
  done
  export DISPLAY=":$display"
  echo "run: no display found; Lumetra runs on the virtual display $DISPLAY."
  echo "     To look at it, connect a VNC viewer through x11vnc (apt-get install x11vnc;"
  echo "     x11vnc -display $DISPLAY), or take a picture with scripts/screenshot.sh."
  echo "     Stop it with Ctrl+C."
  "$program" --dir "$demo"
else
  exec "$program" --dir "$demo"
fi
