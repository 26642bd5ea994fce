/*
 * Builds a two-level device stack for kernel tests and exposes it through one shared Stack
 * instance. Each request sent to the upper device goes to UpperDispatch, which either calls a
 * test-supplied handler or skips its stack location and forwards to the lower device.
 * LowerDispatch then acts by the current mode: it completes the request, or it parks it in held,
 * with or without a cancel routine. A parked request is finished by exactly one of three paths:
 * CompleteHeld, the cancel routine, or the early-cancel check in the dispatch. Each path first
 * claims the pointer atomically, so the request is completed only once. BuildStack must run before
 * any request is sent, and it resets every field.
 */
#include "stack.h"

namespace kvtest {

namespace {
// The only Stack instance; Current() returns it and BuildStack reinitialises it.
Stack g_stack;

VOID LowerCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PIRP expected = irp;
  // Claims the held request only if it is still this IRP; if CompleteHeld or the dispatch's
  // early-cancel check took it first, this routine leaves it alone.
  if (!g_stack.held.compare_exchange_strong(expected, nullptr)) return;
  g_stack.cancelRoutineRuns++;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  switch (g_stack.mode) {
    case LowerMode::Complete: {
      NTSTATUS s = g_stack.lowerStatus;
      irp->IoStatus.Status = s;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return s;
    }
    case LowerMode::Pend:
      IoMarkIrpPending(irp);
      g_stack.held = irp;
      return STATUS_PENDING;
    case LowerMode::PendCancelable:
      IoMarkIrpPending(irp);
      g_stack.held = irp;
      IoSetCancelRoutine(irp, LowerCancel);
      // A cancel that came before the routine was set is honoured here.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        PIRP expected = irp;
        // The same claim as in LowerCancel, so a cancel routine that is already running cannot
        // complete this request a second time.
        if (g_stack.held.compare_exchange_strong(expected, nullptr)) {
          irp->IoStatus.Status = STATUS_CANCELLED;
          IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
      }
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT d, PIRP irp) {
  if (g_stack.upperDispatch) return g_stack.upperDispatch(d, irp);
  // Skipping means the lower device reads the same parameters that the sender wrote into the upper
  // device's next location.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(g_stack.lower, irp);
}
}  // namespace

Stack& Current() { return g_stack; }

void BuildStack() {
  g_stack.mode = LowerMode::Complete;
  g_stack.lowerStatus = STATUS_SUCCESS;
  g_stack.held = nullptr;
  g_stack.cancelRoutineRuns = 0;
  g_stack.upperDispatch = nullptr;
  // Each device gets its own driver object, so both drivers' MajorFunction tables can be filled
  // separately below.
  g_stack.lowerDriver = kvsys::CreateBusDriver(u"lower");
  g_stack.upperDriver = kvsys::CreateBusDriver(u"upper");
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
    g_stack.lowerDriver->MajorFunction[i] = LowerDispatch;
    g_stack.upperDriver->MajorFunction[i] = UpperDispatch;
  }
  IoCreateDevice(g_stack.lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_stack.lower);
  g_stack.lower->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  IoCreateDevice(g_stack.upperDriver, 64, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_stack.upper);
  IoAttachDeviceToDeviceStack(g_stack.upper, g_stack.lower);
  g_stack.upper->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
}

void CompleteHeld(NTSTATUS status) {
  // Takes ownership of the held request; if nothing is parked, or another path has already claimed
  // it, there is nothing to do.
  PIRP irp = g_stack.held.exchange(nullptr);
  if (!irp) return;
  // Clears the cancel routine so that a cancel arriving after the claim does not run it against a
  // completed request.
  IoSetCancelRoutine(irp, nullptr);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  irp->IoStatus.Status = status;
  {
    kvsys::ScopedActingDevice acting(g_stack.lower);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  KeLowerIrql(old);
}

PIRP NewIrp(CCHAR stackSize) {
  // A stackSize of 0 means "as deep as the upper device's stack", which covers both devices after
  // the attach.
  PIRP irp = IoAllocateIrp(stackSize ? stackSize : g_stack.upper->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = 1;
  return irp;
}

}  // namespace kvtest
