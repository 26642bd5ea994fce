#!/usr/bin/env bash
# The KV5120 verifier soak under AddressSanitizer and ThreadSanitizer: builds
# kv5120-soak (and only the sys/ targets it needs) in build-asan and
# build-tsan, then runs the full soak in each and prints its figures.
#
#   scripts/kv5120-soak.sh [SCHEDULES] [SEED] [THREADS]   default: 10000 1 4
#
# Exits 1 when a run reports a violation or a sanitizer stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
schedules=${1:-10000}
seed=${2:-1}
threads=${3:-4}

scripts/setup.sh
status=0
for sanitizer in address thread; do
  build=build-tsan
  [ "$sanitizer" = address ] && build=build-asan
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_SYS_SANITIZE=$sanitizer \
    -DLW_BUILD_UI=OFF -DLW_BUILD_BENCH=OFF -DLW_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target kv5120-soak -j"$(nproc)"
  echo "== kv5120-soak under the ${sanitizer} sanitizer"
  run=("$build/sys/soak/kv5120-soak" --schedules "$schedules" --seed "$seed" --threads "$threads")
  # ThreadSanitizer needs the fixed memory layout some kernels randomise away.
  if [ "$sanitizer" = thread ] && command -v setarch >/dev/null 2>&1; then
    run=(setarch "$(uname -m)" -R "${run[@]}")
  fi
  if ! ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 "${run[@]}"; then
    status=1
  fi
done
exit $status
