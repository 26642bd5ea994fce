# Waiting as an operator waits: for a window to appear, to take the
# keyboard, to go, or for a file to say something. Every wait is bounded by
# x_wait_seconds; none sleeps a fixed time, so a busy machine (a password
# hash that takes seconds) only makes the test slower. Source it from bash
# with DISPLAY set.

# A start-up under a full suite on two cores has taken over 30 s.
x_wait_seconds=${X_WAIT_SECONDS:-60}

# x_window NAME_REGEX [NOT_ID...]: prints the id of a visible window whose
# title matches, other than the NOT_IDs (a message box that is going).
x_window() {
  local name=$1 id not skip end=$((SECONDS + x_wait_seconds))
  shift
  while [ "$SECONDS" -le "$end" ]; do
    for id in $(xdotool search --onlyvisible --name "$name" 2>/dev/null); do
      skip=
      for not in "$@"; do [ "$id" = "$not" ] && skip=1; done
      if [ -z "$skip" ]; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.05
  done
  echo "no window \"$name\" within ${x_wait_seconds}s" >&2
  return 1
}

# x_focus ID: gives the window the keyboard and returns once it has it, so
# what is typed next cannot reach the window before.
x_focus() {
  local end=$((SECONDS + x_wait_seconds))
  while [ "$SECONDS" -le "$end" ]; do
    xdotool windowfocus "$1" 2>/dev/null || true
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0
    sleep 0.05
  done
  echo "window $1 did not take the keyboard within ${x_wait_seconds}s" >&2
  return 1
}

# x_gone ID: returns once the window is no longer visible.
x_gone() {
  local end=$((SECONDS + x_wait_seconds))
  while [ "$SECONDS" -le "$end" ]; do
    xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1" || return 0
    sleep 0.05
  done
  echo "window $1 stayed open for ${x_wait_seconds}s" >&2
  return 1
}

# x_answer NAME_REGEX KEYS... [-- NOT_ID...]: waits for the window, gives it
# the keyboard and types each argument ("key:NAME" presses a key). Sets
# x_last to its id. A dialog may stay open under the message its answer
# brings, so the next step waits for its own window (a message box that
# follows another names the one before as NOT_ID).
x_last=
x_answer() {
  local name=$1 id k
  local -a keys=() nots=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do keys+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift && nots=("$@")
  id=$(x_window "$name" "${nots[@]}") || return 1
  x_focus "$id" || return 1
  for k in "${keys[@]}"; do
    case "$k" in
      key:*) xdotool key "${k#key:}" ;;
      *) xdotool type --delay 30 "$k" ;;
    esac
  done
  x_last=$id
}

# x_until SECONDS COMMAND...: runs the command until it succeeds.
x_until() {
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -le "$end" ]; do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
