#!/usr/bin/env bash
# A whole fleet on this machine for a minute: a Mosquitto broker and a
# throw-away PostgreSQL cluster under build/, lumetra-collector, and three
# simulated stations (lw-card-sim machines watched by lumetra-cli monitor,
# each reporting its production record). Prints a fleet query, then stops
# everything.
#
#   scripts/run-fleet.sh [--seconds N] [--broker-pause SECONDS]
#
# --broker-pause stops the broker that long in the middle of the run and then
# checks that every station's record is in PostgreSQL exactly once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
seconds=60
pause=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --broker-pause) pause=$2; shift 2 ;;
    *) echo "usage: scripts/run-fleet.sh [--seconds N] [--broker-pause SECONDS]" >&2; exit 2 ;;
  esac
done
for t in lumetra-collector lumetra-cli lw-card-sim; do
  [ -n "$(find "$build" -name "$t" -type f -perm -u+x 2>/dev/null | head -1)" ] || {
    echo "run-fleet: build $t first (cmake --build build --target $t)" >&2; exit 1; }
done
collector=$build/fleet/collector/lumetra-collector
cli=$build/lumetra/cli/lumetra-cli
sim=$build/sim/lw-card-sim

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
logs=$fleet_dir/logs
mkdir -p "$logs"

# shellcheck disable=SC2046
"$collector" $(fleet_collector_args) > "$logs/collector.log" 2>&1 &
pids+=($!)

for i in 1 2 3; do
  station=ST-0$i
  folder=$fleet_dir/$station
  mkdir -p "$folder"
  "$cli" check --dir "$folder" > "$logs/$station-check.log" 2>&1
  cat >> "$folder/system.ini" <<INI

[FLEET]
Report=on
Host=127.0.0.1
Port=$fleet_broker_port
Station=$station
RetrySeconds=2
INI
  "$sim" --preload-example --link "$folder/card-line" --trigger-every $((500 + 150 * i)) > "$logs/$station-sim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "$folder/card-line" ] && break; sleep 0.05; done
  "$cli" monitor --dir "$folder" --device "$folder/card-line" > "$logs/$station-monitor.log" 2>&1 &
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

# shellcheck disable=SC2046
"$collector" $(fleet_collector_args) query emissions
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
