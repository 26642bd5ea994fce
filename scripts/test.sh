#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)"
# The package test (label "package") installs our packages into this machine
# and takes them away again; it needs root and dpkg.
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "test.sh: the package test is skipped: it runs only as root on a machine with dpkg"
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
