#!/usr/bin/env bash
# Mutation check of KV5120's test bed: puts one small, realistic bug at a
# time into a scratch copy of the driver, runs the driver's tests and a short
# soak against it, and prints which bugs were caught and by what. Every bug
# must be caught by a unit test or the soak with the verifier's report or a
# failed check, never by a hang alone.
#
#   scripts/kv5120-mutants.sh [MUTANT...]     default: every mutant
#
# The scratch copy and its build live in build-mutants (MUTANTS_DIR says
# otherwise); the sources in the work tree are never touched. A stuck request
# ends a test after KVOS_STUCK_MS (3000 here). Exits 1 when a mutant was not
# caught, 2 when a patch no longer applies or the unmutated driver fails.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${MUTANTS_DIR:-build-mutants}
src=$work/src
build=$work/build
logs=$work/logs
export KVOS_STUCK_MS=${KVOS_STUCK_MS:-3000}
soak_args=(--schedules 300 --seed 7 --threads 3)

# name|file under sys/kv5120|what the bug is
mutants=(
  "double-completion|kvioctl.cpp|0x22004C/0x220084 fall through and complete the request they handed down"
  "missing-completion|kvioctl.cpp|an asynchronous code whose allocation fails never completes its request"
  "leaked-allocation|kvrwr.cpp|a read or write of 0 bytes keeps its context"
  "count-not-released|kvrwr.cpp|a failed read does not release its outstanding-I/O count"
  "wait-at-raised-irql|kvioctl.cpp|0x220050 holds the vendor flag's spin lock across its vendor request"
  "pending-without-mark|kvrwr.cpp|a read returns STATUS_PENDING without marking the request pending"
  "bytes-past-buffer|kvioctl.cpp|control codes report their fixed byte count past the caller's buffer"
  "state-before-count|kvrwr.cpp|reads and writes check the state before they take their count"
  "remove-does-not-wait|kvpnp.cpp|remove deletes the device without waiting for requests in flight"
  "no-reset-after-failed-submit|kvrwr.cpp|a refused write or asynchronous submission never resets pipe 2"
  "capabilities-not-stored|kvpnp.cpp|the capabilities the lower drivers return are not kept"
  "name-check-too-loose|kvioctl.cpp|0x220014 accepts a buffer shorter than the name's UTF-16 bytes"
  "add-device-keeps-count|kvdriver.cpp|a failed WMI registration deletes the device with its count held"
  "query-stop-does-not-wait|kvpnp.cpp|a query stop passes on without waiting for requests in progress"
)

# Replaces the one place OLD stands in FILE with NEW (both literal); with a
# fourth argument "all", every place (at least one).
replace() {
  local file=$src/sys/kv5120/$1 all=${4:-one}
  if ! OLD=$2 ALL=$all perl -0777 -ne '$n++ while /\Q$ENV{OLD}\E/g; $n //= 0;
        exit(($ENV{ALL} eq "all" ? $n >= 1 : $n == 1) ? 0 : 1)' "$file"; then
    echo "kv5120-mutants: the patch no longer applies to $1 (the driver changed): update this script" >&2
    exit 2
  fi
  OLD=$2 NEW=$3 perl -0777 -i -pe 's/\Q$ENV{OLD}\E/$ENV{NEW}/g' "$file"
}

apply() {
  case $1 in
  double-completion)
    replace kvioctl.cpp $'    case IOCTL_KV5120_ASYNC_REPLY_32:\n        return KvSubmitAsync(ext, Irp, code, in);' \
      $'    case IOCTL_KV5120_ASYNC_REPLY_32:\n        status = KvSubmitAsync(ext, Irp, code, in);\n        break;' ;;
  missing-completion)
    replace kvioctl.cpp $'        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;\n        Irp->IoStatus.Information = 0;\n        IoCompleteRequest(Irp, IO_NO_INCREMENT);\n' \
      $'        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;\n        Irp->IoStatus.Information = 0;\n' ;;
  leaked-allocation)
    replace kvrwr.cpp $'        KvPrint("Transfer data length = 0\\n");\n        ExFreePool(context);\n' \
      $'        KvPrint("Transfer data length = 0\\n");\n' ;;
  count-not-released)
    replace kvrwr.cpp $'    KvIoDecrement(ext);\n    return status;\n}\n\nNTSTATUS KvDispatchRead' \
      $'    if (NT_SUCCESS(status))\n        KvIoDecrement(ext);\n    return status;\n}\n\nNTSTATUS KvDispatchRead' ;;
  wait-at-raised-irql)
    replace kvioctl.cpp $'        USHORT value = KvReadWord16(buffer);\n        status = KvVendorRequest(ext, 0xDB, value, 0, NULL, 0, NULL);\n        if (NT_SUCCESS(status)) {\n            KIRQL oldIrql;\n            KeAcquireSpinLock(&ext->VendorLock, &oldIrql);\n            ext->VendorFlag = value ? 1 : 0;\n            KeReleaseSpinLock(&ext->VendorLock, oldIrql);\n        }' \
      $'        USHORT value = KvReadWord16(buffer);\n        KIRQL oldIrql;\n        KeAcquireSpinLock(&ext->VendorLock, &oldIrql);\n        status = KvVendorRequest(ext, 0xDB, value, 0, NULL, 0, NULL);\n        if (NT_SUCCESS(status))\n            ext->VendorFlag = value ? 1 : 0;\n        KeReleaseSpinLock(&ext->VendorLock, oldIrql);' ;;
  pending-without-mark)
    replace kvrwr.cpp $'    IoSetCompletionRoutine(Irp, KvReadCompletion, context, TRUE, TRUE, TRUE);\n    IoMarkIrpPending(Irp);\n' \
      $'    IoSetCompletionRoutine(Irp, KvReadCompletion, context, TRUE, TRUE, TRUE);\n' ;;
  bytes-past-buffer)
    replace kvioctl.cpp 'Irp->IoStatus.Information = info > out ? out : info;' 'Irp->IoStatus.Information = info;' all ;;
  state-before-count)
    replace kvrwr.cpp $'    if (!KvIoAcquire(ext))\n        return KvRefuse(Irp);\n    if (KvGetState(ext) != Working) {\n        KvIoDecrement(ext);\n        return KvRefuse(Irp);\n    }' \
      $'    if (KvGetState(ext) != Working)\n        return KvRefuse(Irp);\n    if (!KvIoAcquire(ext))\n        return KvRefuse(Irp);' ;;
  remove-does-not-wait)
    replace kvpnp.cpp $'    KeWaitForSingleObject(&Ext->RemoveEvent, Executive, KernelMode, FALSE, NULL);\n' '' ;;
  no-reset-after-failed-submit)
    replace kvrwr.cpp $'    if (Status == STATUS_CANCELLED || Status == STATUS_DEVICE_NOT_CONNECTED)\n        return;' \
      $'    return;' ;;
  capabilities-not-stored)
    replace kvpnp.cpp $'            KvSetCapabilities(Ext, caps);\n' '' ;;
  name-check-too-loose)
    replace kvioctl.cpp 'if (OutLength < name.Length || OutLength < chars + 1) {' 'if (OutLength < chars + 1) {' ;;
  add-device-keeps-count)
    replace kvdriver.cpp $'        KvPrint("WmiRegistration failed with %X\\n", status);\n        KvIoDecrement(ext);\n' \
      $'        KvPrint("WmiRegistration failed with %X\\n", status);\n' ;;
  query-stop-does-not-wait)
    replace kvpnp.cpp $'    KvIoDecrement(Ext);\n    KeWaitForSingleObject(&Ext->StopEvent, Executive, KernelMode, FALSE, NULL);\n' \
      $'    KvIoDecrement(Ext);\n' ;;
  *)
    echo "kv5120-mutants: no mutant $1" >&2
    exit 2 ;;
  esac
}

restore() {
  # A plain copy: the file is newer than its object, so it is built again.
  cp sys/kv5120/*.cpp sys/kv5120/*.h "$src/sys/kv5120/"
}

build() {
  cmake --build "$build" -j2 --target kv5120_tests kv5120-soak >"$1" 2>&1
}

# The verifier's rules reported in a test log (or counted by the soak),
# distinct, separated by semicolons.
rules_in() {
  { grep -oE "(kvos )?verifier: [a-zA-Z][a-zA-Z ,'/-]*[a-zA-Z]:" "$1" | sed -E 's/^(kvos )?verifier: //; s/:$//'
    sed -n 's/^  by rule: \(.*\): [0-9]*$/\1/p' "$1"; } |
    grep -vE '^(in flight|the thread cannot go on; every violation so far)$' | sort -u | paste -sd ';' | sed 's/;/; /g'
}

# Runs the driver's tests and the short soak; prints "unit|how|soak|verdict".
examine() {
  local name=$1 unit_log=$logs/$1.tests.log soak_log=$logs/$1.soak.log
  local failed timeouts unit_rules unit how soak soak_status=0 verdict
  ctest --test-dir "$build" -R '^sys\.kv5120\.' -E 'soak_short' -j2 --timeout 120 --output-on-failure \
    >"$unit_log" 2>&1 || true
  failed=$(sed -n 's/^[[:space:]]*[0-9]* - sys\.kv5120\.\([^ ]*\) (\(.*\))$/\1 (\2)/p' "$unit_log")
  timeouts=$(grep -c '(Timeout)' <<<"$failed" || true)
  unit_rules=$(rules_in "$unit_log")
  if [ -z "$failed" ]; then
    unit="none"
    how="-"
  else
    unit="$(wc -l <<<"$failed") failed: $(head -1 <<<"$failed" | sed 's/ (.*//')"
    how=${unit_rules:-failed checks}
    [ "$timeouts" -gt 0 ] && how="$how; $timeouts timed out"
  fi
  timeout 300 "$build/sys/soak/kv5120-soak" "${soak_args[@]}" >"$soak_log" 2>&1 || soak_status=$?
  if [ "$soak_status" -eq 124 ]; then
    soak="hang"
  elif [ "$soak_status" -eq 0 ]; then
    soak="clean"
  else
    soak="$(sed -n 's/^violations: //p' "$soak_log" | tail -1)"
    soak="${soak:+$soak violations: }$(rules_in "$soak_log")"
    grep -q '^kvos verifier: request never completed' "$soak_log" && soak="stopped by the verifier: $soak"
    [ -z "$soak" ] && soak="stopped (status $soak_status)"
  fi
  if { [ -n "$failed" ] && [ "$(wc -l <<<"$failed")" -gt "$timeouts" ]; } ||
     { [ "$soak_status" -ne 0 ] && [ "$soak_status" -ne 124 ]; }; then
    verdict="caught"
  elif [ -n "$failed" ] || [ "$soak_status" -eq 124 ]; then
    verdict="HANG ONLY"
  else
    verdict="MISSED"
  fi
  echo "$unit|$how|$soak|$verdict"
}

scripts/setup.sh
selected=("$@")
rm -rf "$src"
mkdir -p "$src" "$logs"
git ls-files -z -co --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$src"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_BUILD_BENCH=OFF >"$logs/configure.log" 2>&1

echo "== the unmutated driver"
if ! build "$logs/unmutated.build.log"; then
  echo "kv5120-mutants: the driver does not build, see $logs/unmutated.build.log" >&2
  exit 2
fi
IFS='|' read -r unit how soak verdict <<<"$(examine unmutated)"
if [ "$unit" != none ] || [ "$soak" != clean ]; then
  echo "kv5120-mutants: the unmutated driver fails (tests: $unit; soak: $soak), see $logs/" >&2
  exit 2
fi

table=$work/mutants.txt
{
  printf '%-30s | %-8s | %-44s | %-60s | %s\n' mutant verdict "unit tests" "caught by" "short soak"
  printf '%s\n' "$(printf '%.0s-' {1..200})"
} >"$table"
missed=0
for entry in "${mutants[@]}"; do
  IFS='|' read -r name file what <<<"$entry"
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " == *" $name "* ]]; then
    continue
  fi
  echo "== $name: $what"
  restore
  apply "$name"
  if ! build "$logs/$name.build.log"; then
    echo "kv5120-mutants: $name does not build, see $logs/$name.build.log" >&2
    exit 2
  fi
  IFS='|' read -r unit how soak verdict <<<"$(examine "$name")"
  [ "$verdict" = caught ] || missed=1
  printf '%-30s | %-8s | %-44s | %-60s | %s\n' "$name" "$verdict" "$unit" "$how" "$soak" | tee -a "$table"
done
restore
build "$logs/restored.build.log" || true

echo
cat "$table"
echo "(logs in $logs/)"
exit $missed
