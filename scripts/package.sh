#!/usr/bin/env bash
# Builds the workstation's Debian packages into build/packages/ (lumetra,
# kinetra, libvqapi1, libvqapi-dev, lumetra-sim, kv5120-tools), checks them
# with lintian (an error fails the build), and builds KV5120 for Windows
# into build/packages/windows/ when scripts/kv5120-windows.sh is there.
#
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
out="$build/packages"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --target package-content -j"$(nproc)"

mkdir -p "$out"
rm -f "$out"/*.deb
out=$(cd "$out" && pwd)
(cd "$build" && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"

echo "package: lintian"
lintian --fail-on error "$out"/*.deb

if [ -x scripts/kv5120-windows.sh ]; then
  scripts/kv5120-windows.sh "$out/windows"
else
  echo "package: skipped the Windows driver (kv5120.sys, kv5120.inf): scripts/kv5120-windows.sh is not there"
fi
echo "package: done"
ls -l "$out"/*.deb
