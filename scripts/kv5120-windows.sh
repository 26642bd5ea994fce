#!/usr/bin/env bash
# Builds KV5120 for Windows x64 into OUTDIR: kv5120.sys, a kernel-mode driver
# cross-compiled from sys/kv5120/ with MinGW-w64 against its own kernel
# headers and import libraries, and kv5120.inf. The image is unsigned.
#
#   scripts/kv5120-windows.sh OUTDIR
#
# KV_WINDOWS_CXX names another cross compiler; CXX the host compiler that
# generates the firmware table. ccache is used when it is installed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
cxx=${KV_WINDOWS_CXX:-x86_64-w64-mingw32-g++}
hostcxx=${CXX:-c++}

if ! command -v "$cxx" >/dev/null; then
  echo "kv5120-windows: $cxx not found; scripts/setup.sh installs it (g++-mingw-w64-x86-64-win32)" >&2
  exit 3
fi
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

# The kernel headers sit in the ddk folder of the compiler's include path.
ddk=""
while read -r dir; do
  if [ -f "$dir/ddk/wdm.h" ]; then ddk="$dir/ddk"; break; fi
done < <("$cxx" -x c++ -E -v /dev/null 2>&1 >/dev/null |
         sed -n '/^#include <...> search starts here:/,/^End of search list./p' | sed 's/^ *//')
if [ -z "$ddk" ]; then
  echo "kv5120-windows: no ddk/wdm.h in $cxx's include path (package mingw-w64-x86-64-dev)" >&2
  exit 3
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The firmware table is generated on the build machine, as for the tests.
"${launcher[@]}" "$hostcxx" -std=c++20 -O2 "$root/sys/firmware/genfirmware.cpp" -o "$work/genfirmware"
"$work/genfirmware" "$work/firmwareimage.cpp"

# No C or C++ runtime exists in the kernel: no exceptions or RTTI, no start
# files or libraries but the kernel's. Anything that would need the runtime
# (operator new, a guarded static, a stack probe) is left unresolved and fails
# the link. Strict aliasing stays off, as the platform's headers assume.
cxxflags=(
  -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -fno-exceptions -fno-rtti -fno-strict-aliasing -fno-stack-protector
  -isystem "$ddk"
  -I"$root/sys/platform" -I"$root/sys/kv5120/include" -I"$root/sys/firmware"
)
objects=()
for src in "$root"/sys/kv5120/*.cpp "$work/firmwareimage.cpp"; do
  obj="$work/$(basename "$src" .cpp).o"
  "${launcher[@]}" "$cxx" "${cxxflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done

# A native image entered at DriverEntry, relocatable, exporting nothing,
# importing only through the import libraries named here. The time stamp is
# left 0, so the same sources give the same bytes.
"$cxx" -nostdlib -nostartfiles -o "$work/kv5120.sys" "${objects[@]}" \
  -Wl,--subsystem,native -Wl,--entry,DriverEntry \
  -Wl,--wdmdriver -Wl,--dynamicbase -Wl,--nxcompat \
  -Wl,--image-base,0x140000000 -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 \
  -Wl,--exclude-all-symbols -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc \
  -Wl,--no-insert-timestamp \
  -lntoskrnl -lhal -lusbd -lwmilib

mkdir -p "$out"
cp "$work/kv5120.sys" "$out/kv5120.sys"
# Setup reads INF files as the platform writes text: lines end in CR LF.
sed 's/\r$//; s/$/\r/' "$root/packaging/windows/kv5120.inf" >"$out/kv5120.inf"
echo "kv5120-windows: $out/kv5120.sys $out/kv5120.inf"
