#!/usr/bin/env bash
# A whole fleet on this machine for a minute: installs what is missing and
# builds, then starts a Mosquitto broker and a throw-away PostgreSQL cluster
# under build/, lumetra-collector, and three simulated stations (each a
# program folder like the demo's, an lw-card-sim machine firing waveform 0
# with a 200 W laser, the waveform downloaded once, lumetra-cli monitor
# watching card and laser and reporting the production record). Prints fleet
# queries, checks that every station's record is in PostgreSQL exactly once,
# then stops everything. Logs stay in build/fleet-demo-logs.
#
#   scripts/run-fleet.sh [--seconds N] [--broker-pause SECONDS]
#
# --broker-pause stops the broker that long in the middle of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
seconds=60
pause=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --broker-pause) pause=$2; shift 2 ;;
    *) echo "usage: scripts/run-fleet.sh [--seconds N] [--broker-pause SECONDS]" >&2; exit 2 ;;
  esac
done
case "$seconds$pause" in *[!0-9]*) echo "run-fleet: --seconds and --broker-pause take whole seconds" >&2; exit 2 ;; esac
if [ "$pause" -gt 0 ] && [ "$pause" -ge "$seconds" ]; then
  echo "run-fleet: the broker pause must be shorter than the run (--seconds)" >&2; exit 2
fi
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target lumetra-collector lumetra-cli lw-card-sim
collector=$build/fleet/collector/lumetra-collector
cli=$build/lumetra/cli/lumetra-cli
sim=$build/sim/lw-card-sim
. scripts/cardsim.sh

. scripts/fleet-services.sh
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  fleet_services_stop
}
trap stop_all EXIT
fleet_services_start "$build" "$build/fleet-demo"
# The logs outlive the servers' folder, which goes with them.
logs=$build/fleet-demo-logs
rm -rf "$logs"
mkdir -p "$logs"

# shellcheck disable=SC2046
"$collector" $(fleet_collector_args) > "$logs/collector.log" 2>&1 &
pids+=($!)

# Each station: a program folder like the demo's (waveform 0 of the example,
# a 200 W laser), a machine firing it, and the monitor watching card and laser.
for i in 1 2 3; do
  station=ST-0$i
  folder=$fleet_dir/$station
  mkdir -p "$folder/WaveData" "$folder/language"
  cp lumetra/language/*.ini "$folder/language/"
  demo_folder_example "$folder"
  "$cli" check --dir "$folder" > "$logs/$station-check.log" 2>&1
  cat >> "$folder/system.ini" <<INI

[FLEET]
Report=on
Host=127.0.0.1
Port=$fleet_broker_port
Station=$station
RetrySeconds=2
INI
  "$sim" --preload-example --link "$folder/card-line" --trigger-every $((500 + 150 * i)) \
    --hold-after-version 800 --laser-port 0 --laser-max-power 200 > "$logs/$station-sim.log" 2>&1 &
  pids+=($!)
  laser_port=
  for _ in $(seq 1 100); do
    laser_port=$(sed -n 's/^laser-port //p' "$logs/$station-sim.log" 2>/dev/null | head -n 1)
    [ -e "$folder/card-line" ] && [ -n "$laser_port" ] && break
    sleep 0.05
  done
  [ -e "$folder/card-line" ] && [ -n "$laser_port" ] || { echo "run-fleet: $station's machine did not start (logs: $logs)" >&2; exit 1; }
  # The revision behind every emission: what the station downloaded.
  "$cli" download --dir "$folder" --wave 0 --device "$folder/card-line" > "$logs/$station-download.log" 2>&1 ||
    { echo "run-fleet: $station's download failed (logs: $logs)" >&2; exit 1; }
  "$cli" monitor --dir "$folder" --device "$folder/card-line" --laser "127.0.0.1:$laser_port" \
    > "$logs/$station-monitor.log" 2>&1 &
  pids+=($!)
done
echo "run-fleet: three stations report to 127.0.0.1:$fleet_broker_port for $seconds s" >&2

if [ "$pause" -gt 0 ]; then
  sleep $(( (seconds - pause) / 2 ))
  echo "run-fleet: stopping the broker for $pause s" >&2
  kill "$fleet_broker_pid"; wait "$fleet_broker_pid" 2>/dev/null || true
  sleep "$pause"
  conf=$fleet_dir/broker/mosquitto.conf
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$(command -v mosquitto || echo /usr/sbin/mosquitto)" \
      -c "$conf" >/dev/null 2>&1 &
  else
    "$(command -v mosquitto || echo /usr/sbin/mosquitto)" -c "$conf" >/dev/null 2>&1 &
  fi
  fleet_broker_pid=$!
  _fleet_wait_port "$fleet_broker_port" mosquitto
  echo "run-fleet: broker back" >&2
  sleep $(( seconds - pause - (seconds - pause) / 2 ))
else
  sleep "$seconds"
fi

# Stop the machines and let each station drain what it still holds.
for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]:1}"; do wait "$p" 2>/dev/null || true; done
pids=("${pids[0]}")
for i in 1 2 3; do
  "$cli" fleet --dir "$fleet_dir/ST-0$i" --until-empty 30 > "$logs/ST-0$i-drain.log" 2>&1 || true
done
sleep 2

echo "== emissions per station and waveform"
# shellcheck disable=SC2046
"$collector" $(fleet_collector_args) query emissions
echo "== the last three emissions of ST-01 with the revision behind each"
# shellcheck disable=SC2046
"$collector" $(fleet_collector_args) query revisions --station ST-01 > "$logs/revisions.txt"
{ head -n 1 "$logs/revisions.txt"; tail -n +2 "$logs/revisions.txt" | tail -n 3; }
echo "== stations silent for a minute"
# shellcheck disable=SC2046
"$collector" $(fleet_collector_args) query silent --minutes 1
status=0
for i in 1 2 3; do
  station=ST-0$i
  recorded=$("$cli" history --dir "$fleet_dir/$station" --format json 2>/dev/null | wc -l)
  stored=$(PGPASSFILE= PGPASSWORD=$(cat "$fleet_db_password_file") "$(_fleet_pg_bin)/psql" -At -h 127.0.0.1 -p "$fleet_db_port" \
    -U "$fleet_db_user" -d "$fleet_db_name" -c "SELECT COUNT(*) || ' ' || COUNT(DISTINCT seq) FROM fleet_record WHERE station = '$station'")
  echo "$station: $recorded events recorded, stored (rows, distinct) $stored"
  [ "$stored" = "$recorded $recorded" ] || status=1
done
[ "$status" = 0 ] && echo "run-fleet: every record of every station is in PostgreSQL exactly once" \
  || echo "run-fleet: records missing or doubled (logs: $logs)" >&2
exit $status
