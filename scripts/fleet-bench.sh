#!/usr/bin/env bash
# The fleet's benchmarks (not tests):
#
#   scripts/fleet-bench.sh [drain] [--count N] [--batch B] [--runs R]
#     the collector's drain rate: starts the broker and a throw-away
#     PostgreSQL cluster (scripts/fleet-services.sh), queues 100,000 records
#     of one station for the collector's session, and times the collector
#     draining them into PostgreSQL (goal: over 5,000 records a second);
#   scripts/fleet-bench.sh window [--count N] [--max-rate R] [--record-every MS]
#     a station's backlog of 100,000 events drains through broker and
#     collector while the window's event loop runs: its longest stall (goal:
#     under 50 ms);
#   scripts/fleet-bench.sh stations [--stations N] [--rate R] [--seconds S]
#     ten stations at 20 emissions a second for five minutes: latency from
#     emission to row in PostgreSQL (p50, p99), rows lost and duplicated.
#
# The servers stop with the script.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=drain
case "${1:-}" in drain | window | stations) mode=$1; shift ;; esac
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$mode" != drain ]; then
  cmake --build "$build" -j2 --target lumetra-collector fleet_station_bench
  exec "$build/bench/fleet/fleet_station_bench" "$mode" "$@"
fi
cmake --build "$build" -j2 --target lumetra-collector fleet_drain_bench
. scripts/fleet-services.sh
trap fleet_services_stop EXIT
fleet_services_start "$build" "$build/fleet-bench"
"$build/bench/fleet/fleet_drain_bench" --broker-port "$fleet_broker_port" --database-port "$fleet_db_port" \
  --database-password-file "$fleet_db_password_file" --broker-pid "$fleet_broker_pid" "$@"
