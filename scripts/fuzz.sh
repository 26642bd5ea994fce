#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a given time, one after the
# other (the machines have two cores):
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    default: 60 s each, every target
#
# Inputs that add coverage collect in BUILD/fuzz-corpus/NAME, beside the small
# seeds of fuzz/corpus/NAME. A failing input is saved in
# BUILD/fuzz-findings/NAME/; once its fault is fixed, copy it into
# fuzz/regressions/NAME/, where every test run replays it. The build folder is
# build-fuzz unless FUZZ_BUILD_DIR says otherwise. Exits 1 when a target
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
all_targets=(ini settings language xml datafiles datafolder userfiles cardanswers simframes recordencoder preview
             cellcommits conversions portmap boardreplies kv5120descriptors kv5120ioctls kv5120transfers kv5120wmi
             powermonitor cardlink rundata)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

scripts/setup.sh
if ! command -v clang++ >/dev/null 2>&1 ||
   ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
  echo "fuzz: installing clang and its fuzzer runtime"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev
fi

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
flags="$sanitizers -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
  -DLW_BUILD_FUZZERS=ON -DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=OFF -DLW_BUILD_UI=OFF >/dev/null
cmake --build "$build" --target lw-fuzzers -j"$(nproc)"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
found=0
printf '%-14s %12s %8s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$corpus" "$findings"
  inputs=("$corpus" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  dict=()
  case $t in
    xml|datafiles|datafolder|userfiles) dict=(-dict=fuzz/dict/xml.dict) ;;
    ini|settings) dict=(-dict=fuzz/dict/ini.dict) ;;
  esac
  log="$build/fuzz-findings/$t.log"
  status=0
  "$build/fuzz/lw-fuzz-$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result="nothing found"
  if [ "$status" -ne 0 ]; then
    result="FOUND something, see $log and $findings/"
    found=1
  fi
  printf '%-14s %12s %8s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$result"
done
exit $found
