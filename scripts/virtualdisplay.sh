# A virtual X server for the scripts that start a program when no display is
# there. Source it from bash.

# virtual_display_start SCREEN PROGRAM SCREENSHOT_SCRIPT PREFIX
# Without $DISPLAY starts Xvfb on the first free display with SCREEN
# (e.g. 1280x800x24), exports DISPLAY and says how to look at PROGRAM;
# sets virtual_display_pid (empty when a display was there already).
virtual_display_start() {
  local screen="$1" program="$2" screenshot="$3" prefix="$4" display=99
  virtual_display_pid=
  [ -z "${DISPLAY:-}" ] || return 0
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 "$screen" -nolisten tcp >/dev/null 2>&1 &
  virtual_display_pid=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
  done
  export DISPLAY=":$display"
  echo "$prefix: no display found; $program runs on the virtual display $DISPLAY."
  echo "     To look at it, connect a VNC viewer through x11vnc (apt-get install x11vnc;"
  echo "     x11vnc -display $DISPLAY), or take a picture with $screenshot."
  echo "     Stop it with Ctrl+C."
}

virtual_display_stop() {
  if [ -n "${virtual_display_pid:-}" ]; then
    kill "$virtual_display_pid" 2>/dev/null || true
    virtual_display_pid=
  fi
}
