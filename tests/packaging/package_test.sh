#!/usr/bin/env bash
# The Debian packages on this machine, as a workstation's administrator and
# its users meet them: built from the build tree, installed with apt-get over
# an older version, used by two members of group lumetra at once and by a
# user outside it, built against, removed and purged. Nothing of ours stays
# installed; users, groups and folders the test made go again.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
#
# Exit 77 (skipped) where it cannot run: not root, no dpkg, a real
# installation of ours on the machine, or a build tree not configured for /usr.
# What a killed run left is taken away by the next run before it starts.
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
packages=(lumetra kinetra libvqapi1 libvqapi-dev lumetra-sim kv5120-tools)
older=(lumetra kinetra libvqapi1)

skip() {
  echo "package test skipped: $*"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "it installs packages into this machine, so it runs only as root"
for tool in dpkg dpkg-query apt-get cpack setpriv useradd; do
  command -v "$tool" >/dev/null || skip "$tool is not there (a Debian machine is needed)"
done
grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
  skip "$build installs elsewhere than /usr; configure it with -DCMAKE_INSTALL_PREFIX=/usr"

# One package test at a time on a machine.
exec 9>/var/lock/lw-package-test.lock
flock -w 900 9 || { echo "another package test holds /var/lock/lw-package-test.lock" >&2; exit 1; }

users=(lwpkg-a lwpkg-b lwpkg-out)
# What a run has put into the machine, kept until it has taken it away
# again: a run that was killed leaves it, and the next run cleans up first.
state=/var/lib/lw-package-test.state

# take_away GROUP_MADE: our packages, the test's users, the group when the
# test made it, and the data folders.
take_away() {
  local installed=() p u
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$' && installed+=("$p")
  done
  [ ${#installed[@]} -eq 0 ] || apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "${installed[@]}" >/dev/null 2>&1 || true
  for u in "${users[@]}"; do ! getent passwd "$u" >/dev/null || userdel "$u" 2>/dev/null || true; done
  [ "$1" = 0 ] || groupdel lumetra 2>/dev/null || true
  rm -rf /var/lib/lumetra /var/lib/kinetra
}

if [ -f "$state" ]; then
  echo "package test: taking away what a stopped package test left: $(tr '\n' ' ' <"$state")"
  earlier_group_made=$(sed -n 's/^group_made=//p' "$state")
  earlier_work=$(sed -n 's/^work=//p' "$state")
  take_away "${earlier_group_made:-0}"
  case "$earlier_work" in /tmp/lw-package-test-*) rm -rf "$earlier_work" ;; esac
  rm -f "$state"
fi

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    skip "$p is installed on this machine; the test would replace it"
  fi
done
for f in /var/lib/lumetra /var/lib/kinetra; do
  [ ! -e "$f" ] || skip "$f exists (an earlier installation's data); the test would change it"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/lw-package-test-XXXXXX)
chmod 755 "$work"
group_made=0
getent group lumetra >/dev/null || group_made=1
printf 'group_made=%s\nwork=%s\n' "$group_made" "$work" >"$state"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  take_away "$group_made"
  rm -rf "$work"
  rm -f "$state"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "--- [${SECONDS} s] $*"; }

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "$@" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install $*"; }
}

# as USER COMMAND...: run as a user with a session of its groups (setpriv
# execs, so a program's process is the one started), a home in the work
# folder and the offscreen platform. The test's lock stays with the test.
run_as() {
  as_user=(setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups
    env HOME="$work/home-$1" QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8)
}
as() {
  run_as "$1"
  shift
  "${as_user[@]}" "$@" 9>&-
}

# The folder as bytes, owners and modes, one line per entry.
snapshot() {
  (cd "$1" && find . -printf '%p %u %g %m %s\n' | sort && find . -type f -exec sha256sum {} + | sort -k 2)
}

# start_program LOG USER COMMAND...: a window program in the background.
start_program() {
  local log=$1
  run_as "$2"
  shift 2
  "${as_user[@]}" "$@" >"$log" 2>&1 9>&- &
  last_pid=$!
  pids+=("$last_pid")
}

stop_program() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# wait_for_line FILE TEXT: up to 30 s for TEXT in FILE.
wait_for_line() {
  for _ in $(seq 300); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_file FILE: up to 30 s (a new users file hashes two passwords).
wait_for_file() {
  for _ in $(seq 300); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

step "packages of version $version from $build, and an older version of three of them"
(cd "$build" && cpack -G DEB -B "$work/new" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
new_debs=()
for p in "${packages[@]}"; do
  deb=$(ls "$work"/new/"${p}_${version}_"*.deb 2>/dev/null) || fail "no package $p of version $version"
  new_debs+=("$deb")
done
# The same files under a lower version, so dpkg runs its upgrade path.
mkdir "$work/old"
old_debs=()
for p in "${older[@]}"; do
  dpkg-deb -R "$(ls "$work"/new/"${p}_${version}_"*.deb)" "$work/old/$p"
  sed -i -e "s/^Version: .*/Version: $version~older/" -e "s/(= $version)/(= $version~older)/g" \
    "$work/old/$p/DEBIAN/control"
  dpkg-deb -Zgzip -b "$work/old/$p" "$work/old/${p}_$version~older.deb" >/dev/null
  old_debs+=("$work/old/${p}_$version~older.deb")
done

step "the older version installed with apt-get"
apt_install "${old_debs[@]}"
grep -q 'adduser USER dialout' "$work/apt.log" || fail "the installation did not tell about group dialout"
getent group lumetra >/dev/null || fail "no group lumetra after the installation"
for folder in /var/lib/lumetra /var/lib/kinetra; do
  [ "$(stat -c '%U %G %a' "$folder")" = "root lumetra 2775" ] ||
    fail "$folder is $(stat -c '%U %G %a' "$folder"), not root lumetra 2775"
  [ -z "$(ls -A "$folder")" ] || fail "$folder is not empty before the first start"
done

useradd -M -N -g users -G lumetra lwpkg-a
useradd -M -N -g users -G lumetra lwpkg-b
useradd -M -N -g users lwpkg-out
for u in "${users[@]}"; do install -d -o "$u" -g users "$work/home-$u"; done

step "lumetra-cli on the installed folder and on a fresh one"
as lwpkg-a lumetra-cli check >"$work/check.txt" 2>&1 || { cat "$work/check.txt" >&2; fail "lumetra-cli check"; }
grep -q '^Program folder: /var/lib/lumetra$' "$work/check.txt" || fail "lumetra-cli did not work in /var/lib/lumetra"
as lwpkg-a mkdir "$work/home-lwpkg-a/fresh"
as lwpkg-a lumetra-cli check --dir "$work/home-lwpkg-a/fresh" >/dev/null 2>&1 || fail "lumetra-cli check on a fresh folder"
(cd /var/lib/lumetra && find . | sort) >"$work/installed.list"
(cd "$work/home-lwpkg-a/fresh" && find . | sort) >"$work/fresh.list"
diff "$work/installed.list" "$work/fresh.list" || fail "the installed folder and a fresh one hold different files"
for f in $(cd /usr/share/lumetra && find . -type f); do
  cmp -s "/usr/share/lumetra/$f" "/var/lib/lumetra/$f" || fail "/var/lib/lumetra/$f is not the installed default"
done
[ -d /var/lib/lumetra/WaveData ] || fail "no WaveData folder in /var/lib/lumetra"
odd=$(find /var/lib/lumetra \( ! -group lumetra -o ! -perm -g+w -o \( -type d ! -perm -g+s \) \))
[ -z "$odd" ] || fail "not shared with the group: $odd"

step "Lumetra and Kinetra started as members of the group"
start_program "$work/lumetra.log" lwpkg-b lumetra
lumetra_pid=$last_pid
start_program "$work/kinetra.log" lwpkg-b kinetra
kinetra_pid=$last_pid
wait_for_file /var/lib/lumetra/User.xml || { cat "$work/lumetra.log" >&2; fail "Lumetra did not come to its login"; }
wait_for_file /var/lib/kinetra/comports.ini || fail "Kinetra did not fill /var/lib/kinetra"
sleep 1
kill -0 "$lumetra_pid" 2>/dev/null || { cat "$work/lumetra.log" >&2; fail "Lumetra ended at start"; }
kill -0 "$kinetra_pid" 2>/dev/null || { cat "$work/kinetra.log" >&2; fail "Kinetra ended at start"; }
stop_program "$lumetra_pid"
stop_program "$kinetra_pid"
grep -E '^(lumetra|kinetra): ' "$work/lumetra.log" "$work/kinetra.log" && fail "a program had a problem at start"
cmp -s /usr/share/kinetra/comports.ini /var/lib/kinetra/comports.ini || fail "Kinetra did not fill /var/lib/kinetra"
[ "$(stat -c '%G' /var/lib/lumetra/User.xml)" = lumetra ] || fail "Lumetra's users file is not the group's"

step "two members saving at once"
# Each saves its own waveform over and over (the port does not exist, so
# nothing goes further than the save) while a reader checks that every data
# file it sees is whole. The waveforms start as the demo's example.
(. "$source/scripts/cardsim.sh" && mkdir -p "$work/example/WaveData" && demo_folder_example "$work/example")
as lwpkg-a cp "$work/example/Datas.xml" /var/lib/lumetra/Datas.xml
as lwpkg-a cp "$work/example/WaveData/WaveData_0.xml" /var/lib/lumetra/WaveData/WaveData_3.xml
as lwpkg-b cp "$work/example/WaveData/WaveData_0.xml" /var/lib/lumetra/WaveData/WaveData_4.xml
editor() {
  local user=$1 wave=$2
  for _ in $(seq 10); do
    as "$user" lumetra-cli download --wave "$wave" --device /nonexistent/port >>"$work/edit-$user.log" 2>&1 || true
  done
}
editor lwpkg-a 3 &
editor_a=$!
editor lwpkg-b 4 &
editor_b=$!
torn=
while kill -0 "$editor_a" 2>/dev/null || kill -0 "$editor_b" 2>/dev/null; do
  for f in /var/lib/lumetra/Datas.xml /var/lib/lumetra/WaveData/WaveData_3.xml /var/lib/lumetra/WaveData/WaveData_4.xml; do
    tail -c 20 "$f" | grep -q '</Datas>' || torn="$torn $f"
  done
done
wait "$editor_a" "$editor_b"
[ -z "$torn" ] || fail "a reader saw a half-written file:$torn"
for wave in 3 4; do
  cmp -s "$work/example/WaveData/WaveData_0.xml" "/var/lib/lumetra/WaveData/WaveData_$wave.xml" &&
    fail "waveform $wave was never saved: $(tail -n 5 "$work"/edit-*.log)"
  [ -s "/var/lib/lumetra/WaveLog/Wave$wave.csv" ] || fail "no revision record of waveform $wave"
done
grep -Eq '<iNewWaveNumber>(3|4)</iNewWaveNumber>' /var/lib/lumetra/Datas.xml || fail "Datas.xml is not one member's save"
left=$(find /var/lib/lumetra -name '*.tmp-*')
[ -z "$left" ] || fail "temporary files left: $left"
odd=$(find /var/lib/lumetra \( ! -group lumetra -o ! -perm -g+w \))
[ -z "$odd" ] || fail "saved files not writable for the group: $odd"
as lwpkg-a lumetra-cli check >"$work/check2.txt" 2>&1 || fail "lumetra-cli check after the saves"
grep -q 'could not be read' "$work/check2.txt" && fail "a data file could not be read after the saves"

step "an upgrade to $version keeps the data folders byte for byte"
snapshot /var/lib/lumetra >"$work/lumetra.before"
snapshot /var/lib/kinetra >"$work/kinetra.before"
apt_install "${new_debs[@]}"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$p")" = "$version" ] || fail "$p is not at version $version after the upgrade"
done
snapshot /var/lib/lumetra | diff "$work/lumetra.before" - || fail "the upgrade changed /var/lib/lumetra"
snapshot /var/lib/kinetra | diff "$work/kinetra.before" - || fail "the upgrade changed /var/lib/kinetra"
[ "$(lumetra-cli --version)" = "lumetra-cli $version" ] || fail "lumetra-cli --version says $(lumetra-cli --version)"
# The manual F1 opens, where the installed program looks for it, with its pictures.
for f in manual-zh.html manual-en.html img/main-zh.png img/main-en.png img/kinetra-main.png; do
  [ -f "/usr/share/laser-workstation/manual/$f" ] || fail "the manual's $f is not installed"
done

step "a program built against the installed libvqapi-dev, with CMake and with pkg-config"
mkdir "$work/vqapi"
cp "$source/vqapi/example/CMakeLists.txt" "$source/vqapi/example/example.cpp" "$work/vqapi/"
cmake -S "$work/vqapi" -B "$work/vqapi/build" >"$work/vqapi.log" 2>&1 &&
  cmake --build "$work/vqapi/build" >>"$work/vqapi.log" 2>&1 ||
  { cat "$work/vqapi.log" >&2; fail "the example does not build with find_package(VQAPI)"; }
"$work/vqapi/build/vqapi_example" >/dev/null || fail "the example built with CMake does not run"
c++ -std=c++17 -o "$work/vqapi/by-pkg-config" "$work/vqapi/example.cpp" $(pkg-config --cflags --libs vqapi) ||
  fail "the example does not build with pkg-config"
"$work/vqapi/by-pkg-config" >/dev/null || fail "the example built with pkg-config does not run"
for program in "$work/vqapi/build/vqapi_example" "$work/vqapi/by-pkg-config"; do
  ldd "$program" >"$work/ldd.txt"
  grep -Eq 'libvqapi.so.1 => (/usr)?/lib/' "$work/ldd.txt" || fail "$program does not use the installed library"
done

step "a serial device this user may not open"
lw-card-sim </dev/null >"$work/sim.out" 2>&1 9>&- &
pids+=($!)
sim_pid=$!
wait_for_line "$work/sim.out" /dev/ || fail "lw-card-sim did not start"
device=$(head -n 1 "$work/sim.out")
as lwpkg-a lumetra-cli download --dir "$work/home-lwpkg-a/fresh" --wave 0 --device "$device" >"$work/denied.txt" 2>&1 || true
device_group=$(stat -c %G "$device")
grep -F "$device" "$work/denied.txt" | grep -F "$device_group" | grep -qF lwpkg-a ||
  { cat "$work/denied.txt" >&2; fail "the message does not name the device, its group $device_group and the user"; }
stop_program "$sim_pid"

step "a folder of another group, and a user outside the group"
chgrp nogroup /var/lib/lumetra
as lwpkg-a lumetra-cli check >"$work/other.txt" 2>&1 && fail "lumetra-cli worked in a folder of another group"
grep -F /var/lib/lumetra "$work/other.txt" | grep -F nogroup | grep -qF lumetra ||
  { cat "$work/other.txt" >&2; fail "no message naming the folder and both groups"; }
start_program "$work/lumetra-other.log" lwpkg-a lumetra
wait_for_line "$work/lumetra-other.log" nogroup || { cat "$work/lumetra-other.log" >&2; fail "Lumetra did not name the folder's group"; }
grep -qF /var/lib/lumetra "$work/lumetra-other.log" || fail "Lumetra did not name the folder"
stop_program "$last_pid"
chgrp lumetra /var/lib/lumetra
chmod 2775 /var/lib/lumetra
as lwpkg-out lumetra-cli check >"$work/outside.txt" 2>&1 && fail "lumetra-cli worked for a user outside the group"
grep -F /var/lib/lumetra "$work/outside.txt" | grep -qF 'adduser lwpkg-out lumetra' ||
  { cat "$work/outside.txt" >&2; fail "no message naming the folder, the user and the group"; }
start_program "$work/lumetra-outside.log" lwpkg-out lumetra
wait_for_line "$work/lumetra-outside.log" 'adduser lwpkg-out lumetra' ||
  { cat "$work/lumetra-outside.log" >&2; fail "Lumetra did not tell a user outside the group"; }
stop_program "$last_pid"
start_program "$work/kinetra-outside.log" lwpkg-out kinetra
wait_for_line "$work/kinetra-outside.log" 'adduser lwpkg-out lumetra' ||
  { cat "$work/kinetra-outside.log" >&2; fail "Kinetra did not tell a user outside the group"; }
kill -0 "$last_pid" 2>/dev/null || fail "Kinetra ended instead of going on with its default devices"
stop_program "$last_pid"

step "remove keeps the data folders; purge keeps only the folder with the station's own files"
snapshot /var/lib/lumetra >"$work/lumetra.before"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 "${packages[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get remove"; }
for f in /usr/bin/lumetra /usr/bin/lumetra-cli /usr/bin/kinetra /usr/share/lumetra /usr/share/kinetra \
  /usr/share/laser-workstation /usr/include/vqapi; do
  [ ! -e "$f" ] || fail "$f stayed after the removal"
done
snapshot /var/lib/lumetra | diff "$work/lumetra.before" - || fail "the removal changed /var/lib/lumetra"
[ -e /var/lib/kinetra/comports.ini ] || fail "the removal took /var/lib/kinetra"
# An edited default keeps its folder: the purge step of Kinetra's own
# script, run as dpkg runs it, on the folder with an edited comports.ini.
cp -a /var/lib/kinetra "$work/kinetra-defaults"
as lwpkg-b sh -c 'echo "COM2=/dev/ttyUSB0" >>/var/lib/kinetra/comports.ini' || fail "a member cannot edit comports.ini"
/var/lib/dpkg/info/kinetra.postrm purge 2>"$work/postrm.log" || fail "kinetra's postrm purge: $(cat "$work/postrm.log")"
grep -q 'COM2=/dev/ttyUSB0' /var/lib/kinetra/comports.ini 2>/dev/null || fail "a purge takes an edited comports.ini"
rm -rf /var/lib/kinetra
cp -a "$work/kinetra-defaults" /var/lib/kinetra

# What has no maintainer scripts is gone already.
known=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$' && known+=("$p")
done
DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=300 "${known[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge"; }
snapshot /var/lib/lumetra | diff "$work/lumetra.before" - || fail "the purge changed /var/lib/lumetra, which holds the station's files"
grep -q '/var/lib/lumetra holds the station' "$work/apt.log" || fail "the purge did not say why /var/lib/lumetra stays"
[ ! -e /var/lib/kinetra ] || fail "the purge kept /var/lib/kinetra, which held nothing but defaults: $(ls -A /var/lib/kinetra)"
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$' && fail "$p is still known to dpkg"
done

echo "package test passed"
