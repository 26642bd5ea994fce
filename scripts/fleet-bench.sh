#!/usr/bin/env bash
# The collector's drain-rate benchmark: starts the broker and a throw-away
# PostgreSQL cluster (scripts/fleet-services.sh), queues 100,000 records of one
# station for the collector's session, and times the collector draining them
# into PostgreSQL. Options go to fleet_drain_bench (--count N, --batch B,
# --runs R). The servers stop with the script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target lumetra-collector fleet_drain_bench
. scripts/fleet-services.sh
trap fleet_services_stop EXIT
fleet_services_start "$build" "$build/fleet-bench"
"$build/bench/fleet/fleet_drain_bench" --broker-port "$fleet_broker_port" --database-port "$fleet_db_port" \
  --database-password-file "$fleet_db_password_file" --broker-pid "$fleet_broker_pid" "$@"
