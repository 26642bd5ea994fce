#!/usr/bin/env bash
# The real program on an X server of its own: a wrong password at the
# start-up login, its message box answered with Return, and the program
# ends with a non-zero status (a script or a service manager must see that
# nobody got in). Cancel of the first start's new administrator password
# ends it the same way.
#
#   startup_login_exit_status.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
lumetra="$build/lumetra/ui/lumetra"

work=$(mktemp -d)
xvfb_pid=
lumetra_pid=
finish() {
  local status=$?
  [ -n "$lumetra_pid" ] && kill "$lumetra_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 3>"$work/display" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$work/display")"

folder="$work/folder"
mkdir -p "$folder/language"
cp "$source_dir"/lumetra/language/*.ini "$folder/language/"

# Starts the program and types each argument ("key:NAME" presses a key);
# sets `status` to the program's exit status.
status=
run() {
  "$lumetra" --dir "$folder" >"$work/lumetra.log" 2>&1 &
  lumetra_pid=$!
  xdotool search --sync --onlyvisible --classname lumetra >/dev/null
  sleep 0.5
  for keys in "$@"; do
    case "$keys" in
      key:*) xdotool key "${keys#key:}" ;;
      *) xdotool type --delay 50 "$keys" ;;
    esac
    sleep 0.4
  done
  status=0
  for _ in $(seq 100); do
    kill -0 "$lumetra_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$lumetra_pid" 2>/dev/null; then
    echo "lumetra did not end" >&2
    exit 1
  fi
  wait "$lumetra_pid" || status=$?
  lumetra_pid=
}

# A wrong password, then the OK of "the program will end".
run wrong key:Return key:Return
[ "$status" -eq 1 ] || { echo "wrong password: exit status $status, not 1" >&2; exit 1; }

# The default password, the greeting's OK, then Escape at the new password.
run 739 key:Return key:Return key:Escape key:Return
[ "$status" -eq 1 ] || { echo "no new administrator password: exit status $status, not 1" >&2; exit 1; }
echo "a start-up that ends at the login exits with status 1"
