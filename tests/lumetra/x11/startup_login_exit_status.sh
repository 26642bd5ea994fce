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

. "$source_dir/tests/lumetra/x11/xwait.sh"

work=$(mktemp -d)
xvfb_pid=
lumetra_pid=
finish() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "${DISPLAY:-}" ]; then
    echo "windows at the failure:" >&2
    xdotool search --onlyvisible --name . 2>/dev/null | while read -r id; do
      echo "  $id $(xdotool getwindowname "$id" 2>/dev/null)" >&2
    done
    [ -s "$work/lumetra.log" ] && { echo "lumetra said:" >&2; cat "$work/lumetra.log" >&2; }
  fi
  [ -n "$lumetra_pid" ] && kill "$lumetra_pid" 2>/dev/null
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
mkdir -p "$folder/language"
cp "$source_dir"/lumetra/language/*.ini "$folder/language/"

start() {
  "$lumetra" --dir "$folder" >"$work/lumetra.log" 2>&1 &
  lumetra_pid=$!
}
# Sets `status` to the program's exit status once it has ended by itself.
status=
ended() {
  status=0
  if ! x_until "$x_wait_seconds" eval '! kill -0 "$lumetra_pid" 2>/dev/null'; then
    echo "lumetra did not end" >&2
    exit 1
  fi
  wait "$lumetra_pid" || status=$?
  lumetra_pid=
}

# A wrong password, then the OK of "the program will end".
start
x_answer '^登录$' wrong key:Return
x_answer '^Lumetra$' key:Return
ended
[ "$status" -eq 1 ] || { echo "wrong password: exit status $status, not 1" >&2; exit 1; }

# The default password, the greeting's OK, then Escape at the new password
# and the OK of "the program will end".
start
x_answer '^登录$' 739 key:Return
x_answer '^Lumetra$' key:Return
greeting=$x_last
x_answer '^设置密码$' key:Escape
x_answer '^Lumetra$' key:Return -- "$greeting"
ended
[ "$status" -eq 1 ] || { echo "no new administrator password: exit status $status, not 1" >&2; exit 1; }
echo "a start-up that ends at the login exits with status 1"
