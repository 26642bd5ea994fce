// Power: system and device power requests, holding I/O before a lower-power
// state, and the wait-wake request.
#include "kv5120.h"

// Carries what KvDevPoCompletionRoutine needs to finish the system request once the device request
// it caused completes. KvSendDeviceIrp allocates it and the callback frees it.
typedef struct _POWER_COMPLETION_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PIRP SIrp;
} POWER_COMPLETION_CONTEXT, *PPOWER_COMPLETION_CONTEXT;

// Passes a held device power request to the worker that waits for outstanding I/O. The worker
// frees both the work item and this context.
typedef struct _WORKER_THREAD_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    PIO_WORKITEM WorkItem;
} WORKER_THREAD_CONTEXT, *PWORKER_THREAD_CONTEXT;

// The clear comes before the request is sent, so an early end cannot be lost.
static VOID KvPowerRequestBegin(PDEVICE_EXTENSION Ext)
{
    // Only the step from zero to one clears the event, so overlapping requests keep it unsignaled
    // until the last of them ends.
    if (InterlockedIncrement(&Ext->PowerRequests) == 1)
        KeClearEvent(&Ext->NoPowerRequests);
}

// The last use of the extension by a power callback.
static VOID KvPowerRequestEnd(PDEVICE_EXTENSION Ext)
{
    // Only the drop to zero signals, so a waiter on NoPowerRequests wakes once every begun request
    // has ended.
    if (InterlockedDecrement(&Ext->PowerRequests) == 0)
        KeSetEvent(&Ext->NoPowerRequests, IO_NO_INCREMENT, FALSE);
}

// Writes QueueState under DevStateLock. The callers here switch it between AllowRequests and
// HoldRequests.
static VOID KvSetQueueState(PDEVICE_EXTENSION Ext, ULONG Queue)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ext->DevStateLock, &oldIrql);
    Ext->QueueState = Queue;
    KeReleaseSpinLock(&Ext->DevStateLock, oldIrql);
}

// Finishes a power request here without passing it down. It starts the next power request,
// completes this one with Status and drops the count taken at dispatch.
static NTSTATUS KvFinishPower(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    KvIoDecrement(Ext);
    return Status;
}

// ---------------------------------------------------------------------------
// System power: passed down first; on the way up the driver asks for the
// device power state that the capabilities map to the new system state, and
// the system request finishes with that request's status.

static VOID KvDevPoCompletionRoutine(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                     POWER_STATE PowerState, PVOID Context,
                                     PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    PPOWER_COMPLETION_CONTEXT context = (PPOWER_COMPLETION_CONTEXT)Context;
    // The extension is read before the context is freed, since the context holds the only device
    // pointer here.
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)context->DeviceObject->DeviceExtension;
    PIRP sIrp = context->SIrp;
    ExFreePool(context);
    // The system request takes the device request's status, so a failed device transition fails
    // the system one too.
    sIrp->IoStatus.Status = IoStatus->Status;
    // PoStartNextPowerIrp comes before IoCompleteRequest because a completed request must not be
    // touched again.
    PoStartNextPowerIrp(sIrp);
    sIrp->IoStatus.Information = 0;
    IoCompleteRequest(sIrp, IO_NO_INCREMENT);
    // Ends the count begun in KvSendDeviceIrp, after the system request is completed.
    KvPowerRequestEnd(ext);
}

// Returns STATUS_PENDING when the device request is on its way (its callback
// finishes the system request), or the failure to finish it with.
static NTSTATUS KvSendDeviceIrp(PDEVICE_EXTENSION Ext, PIRP SIrp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(SIrp);
    SYSTEM_POWER_STATE systemState = stack->Parameters.Power.State.SystemState;
    DEVICE_CAPABILITIES caps;
    KvGetCapabilities(Ext, &caps);
    POWER_STATE devState;
    // D0 is the default when the system state falls outside the capabilities table.
    devState.DeviceState = PowerDeviceD0;
    // The guard keeps the index inside DeviceState, which has one entry per SYSTEM_POWER_STATE
    // below PowerSystemMaximum. For example, PowerSystemSleeping3 picks
    // caps.DeviceState[PowerSystemSleeping3].
    if (systemState >= PowerSystemWorking && systemState < PowerSystemMaximum)
        devState.DeviceState = caps.DeviceState[systemState];
    // An unspecified mapping becomes D0 for the working state and D3 for any sleep or shutdown
    // state.
    if (devState.DeviceState == PowerDeviceUnspecified)
        devState.DeviceState = systemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;

    PPOWER_COMPLETION_CONTEXT context = (PPOWER_COMPLETION_CONTEXT)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(POWER_COMPLETION_CONTEXT), KV_TAG);
    if (!context) {
        KvPrint("Failed to alloc memory for powerContext\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The functional device object is stored rather than the extension; the callback reaches the
    // extension through it.
    context->DeviceObject = Ext->FunctionalDeviceObject;
    context->SIrp = SIrp;
    // The count begins before the request is sent, so a callback racing the call cannot end a
    // count that was not yet taken.
    KvPowerRequestBegin(Ext);
    // Sends the same minor function as the system request, so a system query yields a device query
    // and a system set yields a device set.
    NTSTATUS status = PoRequestPowerIrp(Ext->PhysicalDeviceObject, stack->MinorFunction, devState,
                                        KvDevPoCompletionRoutine, context, NULL);
    // On success the callback will finish the system request, so nothing more is done here.
    if (NT_SUCCESS(status))
        return STATUS_PENDING;
    // On failure no callback runs, so the count and the context are undone here. The caller then
    // completes the system request with this status.
    KvPowerRequestEnd(Ext);
    ExFreePool(context);
    return status;
}

static NTSTATUS KvSysPoCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status = Irp->IoStatus.Status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Only a system request that the lower drivers succeeded leads to a device request. A failure
    // goes straight up with its own status.
    if (NT_SUCCESS(status)) {
        // Queries leave the recorded system state unchanged; only a set records it.
        if (stack->MinorFunction == IRP_MN_SET_POWER)
            KvSetSysPower(ext, stack->Parameters.Power.State.SystemState);
        // Reuses this same request: KvSendDeviceIrp reads the target state from its current stack
        // location.
        status = KvSendDeviceIrp(ext, Irp);
        if (status == STATUS_PENDING) {
            // The device request counts for itself; holding this one too
            // would keep a power-down waiting for it forever.
            KvIoDecrement(ext);
            // Halts completion here; KvDevPoCompletionRoutine completes the system request later.
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // The device request could not be sent, so the system request completes with that failure.
        Irp->IoStatus.Status = status;
    }
    // When a completion routine lets the request continue, it must carry the pending flag up the
    // stack.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PoStartNextPowerIrp(Irp);
    // Drops the count that was taken at dispatch.
    KvIoDecrement(ext);
    return status;
}

static NTSTATUS KvHandleSystemPower(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // Marked pending before it goes down because the completion routine may hold it with
    // STATUS_MORE_PROCESSING_REQUIRED. For that reason the dispatch always returns STATUS_PENDING.
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The routine is called on success, error and cancel alike, so every outcome passes through
    // KvSysPoCompletionRoutine.
    IoSetCompletionRoutine(Irp, KvSysPoCompletionRoutine, Ext, TRUE, TRUE, TRUE);
    PoCallDriver(Ext->TopOfStackDeviceObject, Irp);
    return STATUS_PENDING;
}

static NTSTATUS KvHandleSystemQueryPower(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    SYSTEM_POWER_STATE state = stack->Parameters.Power.State.SystemState;
    DEVICE_CAPABILITIES caps;
    KvGetCapabilities(Ext, &caps);
    // With wait-wake on, a state deeper than the deepest one the device can wake from is refused.
    // For example, a SystemWake of S3 refuses a query for S4.
    if (KvReadLong(&Ext->WaitWakeEnable) && state > caps.SystemWake) {
        KvPrint("Query for an incompatible system power state\n");
        return KvFinishPower(Ext, Irp, STATUS_INVALID_DEVICE_STATE);
    }
    // Wait-wake is armed before a move to a deeper state than the current one. If a request is
    // already outstanding, KvIssueWaitWake returns busy and sends no second one.
    if (KvReadLong(&Ext->WaitWakeEnable) && state > KvGetSysPower(Ext))
        KvIssueWaitWake(Ext);
    // An accepted query goes down like a set, and on the way up it produces a matching device
    // query.
    return KvHandleSystemPower(Ext, Irp);
}

// ---------------------------------------------------------------------------
// Device power.

static NTSTATUS KvFinishDevPoUpIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status = Irp->IoStatus.Status;
    // Only a successful request changes anything; a failed one leaves the recorded state and the
    // queue as they were.
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        // A device query also completes through here, but it records no state.
        if (stack->MinorFunction == IRP_MN_SET_POWER) {
            POWER_STATE newState = stack->Parameters.Power.State;
            // Both the extension's record and the power manager learn the new device state.
            KvSetDevPower(ext, newState.DeviceState);
            PoSetPowerState(DeviceObject, DevicePowerState, newState);
            // Only reaching D0 reopens the queue. A successful move to D1-D3 leaves new requests
            // held as KvHoldIoRequests set them.
            if (newState.DeviceState == PowerDeviceD0)
                KvSetQueueState(ext, AllowRequests);
        }
    } else {
        KvPrint("Lower drivers failed a power pIrp\n");
    }
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PoStartNextPowerIrp(Irp);
    KvIoDecrement(ext);
    return status;
}

// Forwards unchanged to KvFinishDevPoUpIrp, so power-down and power-up requests finish with the
// same steps.
static NTSTATUS KvFinishDevPoDnIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    return KvFinishDevPoUpIrp(DeviceObject, Irp, Context);
}

// Runs from the delayed work queue at PASSIVE_LEVEL, where it may block. It waits for the I/O
// count to drain and then passes the held power request down.
static VOID KvHoldIoRequestsWorkerRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PWORKER_THREAD_CONTEXT context = (PWORKER_THREAD_CONTEXT)Context;
    PIRP irp = context->Irp;

    // Two counts are ours: the request's and the work item's.
    KvIoDecrement(ext);
    KvIoDecrement(ext);
    // The wait has no timeout, so the power request stays held until StopEvent is signaled.
    KeWaitForSingleObject(&ext->StopEvent, Executive, KernelMode, FALSE, NULL);
    // Both counts are taken again after the wait. KvFinishDevPoDnIrp's completion releases one,
    // and the end of this routine releases the other.
    KvIoIncrement(ext);
    KvIoIncrement(ext);

    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, KvFinishDevPoDnIrp, ext, TRUE, TRUE, TRUE);
    PoCallDriver(ext->TopOfStackDeviceObject, irp);

    // The work item and the context are freed only after the request is sent; the request itself
    // is not touched again here.
    IoFreeWorkItem(context->WorkItem);
    ExFreePool(context);
    // Releases the work item's count taken in KvHoldIoRequests.
    KvIoDecrement(ext);
}

static NTSTATUS KvHoldIoRequests(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // New requests are held before anything is allocated; the failure path below reopens the
    // queue.
    KvSetQueueState(Ext, HoldRequests);
    PWORKER_THREAD_CONTEXT context = (PWORKER_THREAD_CONTEXT)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(WORKER_THREAD_CONTEXT), KV_TAG);
    // The work item is tried only when the context exists, so one check covers both failures.
    PIO_WORKITEM item = context ? IoAllocateWorkItem(Ext->FunctionalDeviceObject) : NULL;
    if (!item) {
        KvPrint("Failed to alloc memory for worker thread context\n");
        if (context)
            ExFreePool(context);
        // Reopens the queue because the power-down is not going ahead.
        KvSetQueueState(Ext, AllowRequests);
        return KvFinishPower(Ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->DeviceObject = Ext->FunctionalDeviceObject;
    context->Irp = Irp;
    context->WorkItem = item;
    // The work item's own count, so outstanding I/O includes the queued worker.
    KvIoIncrement(Ext);
    // Marked pending before queuing, since the worker may send the request and see it complete
    // before this returns.
    IoMarkIrpPending(Irp);
    IoQueueWorkItem(item, KvHoldIoRequestsWorkerRoutine, DelayedWorkQueue, context);
    return STATUS_PENDING;
}

static NTSTATUS KvPassDevicePowerUp(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The completion runs on every outcome, so KvFinishDevPoUpIrp always starts the next power
    // request and drops the dispatch count.
    IoSetCompletionRoutine(Irp, KvFinishDevPoUpIrp, Ext, TRUE, TRUE, TRUE);
    PoCallDriver(Ext->TopOfStackDeviceObject, Irp);
    return STATUS_PENDING;
}

static NTSTATUS KvHandleDeviceSetPower(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DEVICE_POWER_STATE newState = stack->Parameters.Power.State.DeviceState;
    DEVICE_POWER_STATE oldState = KvGetDevPower(Ext);

    // DEVICE_POWER_STATE values grow as power falls, so a smaller value is a power-up, such as D3
    // to D0. It goes down at once and reopens the queue on completion.
    if (newState < oldState)
        return KvPassDevicePowerUp(Ext, Irp);
    // Leaving D0 holds new I/O and waits for outstanding I/O before the request goes down.
    if (oldState == PowerDeviceD0 && newState > PowerDeviceD0)
        return KvHoldIoRequests(Ext, Irp);
    // A set from D0 to D0 reopens the queue, for instance after a query held it, and then passes
    // down.
    if (oldState == PowerDeviceD0 && newState == PowerDeviceD0)
        KvSetQueueState(Ext, AllowRequests);
    // Other moves, such as D2 to D3, pass down without waiting, since the queue was held when the
    // device left D0.
    return KvPassDevicePowerUp(Ext, Irp);
}

static NTSTATUS KvHandleDeviceQueryPower(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    DEVICE_CAPABILITIES caps;
    KvGetCapabilities(Ext, &caps);
    // With wait-wake on, a device state deeper than DeviceWake is refused.
    if (KvReadLong(&Ext->WaitWakeEnable) && state > caps.DeviceWake)
        return KvFinishPower(Ext, Irp, STATUS_INVALID_DEVICE_STATE);
    // A query for the current state or a lower-power one holds I/O just as a set does. The queue
    // stays held until a set to D0 completes.
    if (state >= KvGetDevPower(Ext))
        return KvHoldIoRequests(Ext, Irp);
    // A query for a higher-power state needs no waiting and goes straight down.
    return KvPassDevicePowerUp(Ext, Irp);
}

// ---------------------------------------------------------------------------
// Wait-wake. The request pointer and the two flags are exchanged
// interlocked, so a cancel racing the completion finishes it exactly once.

static NTSTATUS KvWaitWakeCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    // Only this request's own pointer: a new one may be stored already.
    if (InterlockedCompareExchangePointer((PVOID*)&ext->WaitWakeIrp, NULL, Irp) == Irp)
        return STATUS_SUCCESS; // nobody is cancelling: it goes on up
    // A cancel has taken the request; whichever of us comes second finishes it.
    if (InterlockedExchange(&ext->FlagWWCancel, 1))
        return STATUS_SUCCESS;
    // First to set the flag while a cancel holds the request: completion halts, and
    // KvCancelWaitWake completes it as cancelled.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID KvWakeD0Callback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                             PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    // Context is the extension passed by KvWaitWakeCallback. This ends the D0 request's count
    // whatever its status.
    KvPowerRequestEnd((PDEVICE_EXTENSION)Context);
}

// Runs once the wait-wake request completes by any path. It resets the pointer and flags, asks for
// D0 after a successful wake and may arm a new request.
static VOID KvWaitWakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                               POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    // One that never passed us leaves its pointer behind; a cancel that took
    // it sees the stage is idle and leaves the request alone.
    LONG stage = InterlockedExchange(&ext->WaitWakeStage, KV_WW_IDLE);
    if (stage == KV_WW_REQUESTED)
        InterlockedExchangePointer((PVOID*)&ext->WaitWakeIrp, NULL);
    // Cleared before any new KvIssueWaitWake below, which would otherwise return
    // STATUS_DEVICE_BUSY.
    InterlockedExchange(&ext->FlagWWOutstanding, 0);
    NTSTATUS status = IoStatus->Status;
    // A successful wake while below D0 asks for D0. The count begins first and is ended by
    // KvWakeD0Callback, or right here if the request could not be sent.
    if (NT_SUCCESS(status) && KvGetDevPower(ext) != PowerDeviceD0) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        KvPowerRequestBegin(ext);
        if (!NT_SUCCESS(PoRequestPowerIrp(ext->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                          KvWakeD0Callback, ext, NULL)))
            KvPowerRequestEnd(ext);
    }
    // Not after a stop or a removal began: nobody would cancel it then. One
    // cancelled by a stop is armed again if a start came before this callback
    // (the start found it still outstanding).
    if ((NT_SUCCESS(status) || status == STATUS_CANCELLED) && KvReadLong(&ext->WaitWakeEnable) &&
        KvGetState(ext) == Working)
        KvIssueWaitWake(ext);
    // Ends the count that KvIssueWaitWake began for this request.
    KvPowerRequestEnd(ext);
}

NTSTATUS KvIssueWaitWake(PDEVICE_EXTENSION Ext)
{
    ULONG state = KvGetState(Ext);
    if (state == Removed || state == SurpriseRemoved)
        return STATUS_DELETE_PENDING; // the device is going: nobody would cancel it
    // The flag admits one outstanding request at a time. A second caller gets STATUS_DEVICE_BUSY
    // and changes nothing.
    if (InterlockedExchange(&Ext->FlagWWOutstanding, 1))
        return STATUS_DEVICE_BUSY;
    // Reset for the new request: no cancel has happened yet, and the stage marks it as issued but
    // not yet seen by KvDispatchWaitWake.
    InterlockedExchange(&Ext->FlagWWCancel, 0);
    InterlockedExchange(&Ext->WaitWakeStage, KV_WW_REQUESTED);
    POWER_STATE powerState;
    DEVICE_CAPABILITIES caps;
    KvGetCapabilities(Ext, &caps);
    // The request names the deepest system state from which the device can wake the system.
    powerState.SystemState = caps.SystemWake;
    KvPowerRequestBegin(Ext);
    // The last argument has the power manager store the request in WaitWakeIrp, where
    // KvCancelWaitWake and the completion routine find it.
    NTSTATUS status = PoRequestPowerIrp(Ext->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, powerState,
                                        KvWaitWakeCallback, Ext, &Ext->WaitWakeIrp);
    // On failure no callback runs, so every field set above and the count are undone here.
    if (!NT_SUCCESS(status)) {
        InterlockedExchangePointer((PVOID*)&Ext->WaitWakeIrp, NULL);
        InterlockedExchange(&Ext->WaitWakeStage, KV_WW_IDLE);
        InterlockedExchange(&Ext->FlagWWOutstanding, 0);
        KvPowerRequestEnd(Ext);
    }
    return status;
}

// Cancels the outstanding wait-wake request, if there is one. Taking the pointer with an exchange
// lets only one canceller act on it.
VOID KvCancelWaitWake(PDEVICE_EXTENSION Ext)
{
    PIRP irp = (PIRP)InterlockedExchangePointer((PVOID*)&Ext->WaitWakeIrp, NULL);
    if (!irp)
        return;
    // Swaps REQUESTED for CANCELLED_EARLY in one step; the returned old stage tells where the
    // request is.
    LONG stage = InterlockedCompareExchange(&Ext->WaitWakeStage, KV_WW_CANCELLED_EARLY,
                                            KV_WW_REQUESTED);
    if (stage != KV_WW_BELOW)
        return; // not here yet (our dispatch finishes it) or already finished
    // After IoCancelIrp asks the lower driver to finish, the FlagWWCancel exchange decides which
    // side completes the request.
    IoCancelIrp(irp);
    // If the flag was already set, the completion routine has halted the request with
    // STATUS_MORE_PROCESSING_REQUIRED, so this side completes it as cancelled.
    if (InterlockedExchange(&Ext->FlagWWCancel, 1)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Our own wait-wake request arrives: cancelled already, refused because the
// device is removed, or passed down.
static NTSTATUS KvDispatchWaitWake(PDEVICE_EXTENSION Ext, PIRP Irp, ULONG State)
{
    // Moves the stage from REQUESTED to BELOW atomically. If a cancel came first, the old stage is
    // CANCELLED_EARLY and the request is completed here without going down.
    LONG stage = InterlockedCompareExchange(&Ext->WaitWakeStage, KV_WW_BELOW, KV_WW_REQUESTED);
    if (stage == KV_WW_CANCELLED_EARLY) {
        PoStartNextPowerIrp(Irp);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    // A removed state refuses the request, and then no count is tried; otherwise the request is
    // refused if no count can be taken.
    if (State == Removed || !KvIoAcquire(Ext)) {
        PoStartNextPowerIrp(Irp);
        // If the pointer is still this request, no cancel is racing and the request is completed
        // here. Otherwise the FlagWWCancel exchange picks which side completes it.
        if (InterlockedCompareExchangePointer((PVOID*)&Ext->WaitWakeIrp, NULL, Irp) != Irp &&
            !InterlockedExchange(&Ext->FlagWWCancel, 1)) {
            IoMarkIrpPending(Irp); // a cancel holds it and finishes it
            return STATUS_PENDING;
        }
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, KvWaitWakeCompletionRoutine, Ext, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(Irp);
    NTSTATUS status = PoCallDriver(Ext->TopOfStackDeviceObject, Irp);
    if (!NT_SUCCESS(status))
        KvPrint("Lower drivers failed the wait-wake pIrp\n");
    // It may stay below for as long as the device is up; a stop must not
    // wait for it, so it is not counted past its passing down.
    KvIoDecrement(Ext);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------

NTSTATUS KvDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    ULONG state = KvGetState(ext);
    // Wait-wake is routed before the state checks and handles its own count.
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE)
        return KvDispatchWaitWake(ext, Irp, state);
    // A removed device refuses everything, and a not-started device is passed on without a count.
    // Any other state must take a count, or the request is refused.
    if (state == Removed || (state != NotStarted && !KvIoAcquire(ext))) {
        PoStartNextPowerIrp(Irp);
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    // With the device not started there is nothing to track, so the request is skipped down with
    // no completion routine and no count to release.
    if (state == NotStarted) {
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(ext->TopOfStackDeviceObject, Irp);
    }

    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        // The same minor function takes different paths for system and device power.
        if (stack->Parameters.Power.Type == SystemPowerState)
            return KvHandleSystemPower(ext, Irp);
        return KvHandleDeviceSetPower(ext, Irp);
    case IRP_MN_QUERY_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState)
            return KvHandleSystemQueryPower(ext, Irp);
        return KvHandleDeviceQueryPower(ext, Irp);
    default: {
        // Other minor functions go down untouched. With no completion routine, the count is
        // released as soon as the request is sent.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = PoCallDriver(ext->TopOfStackDeviceObject, Irp);
        if (!NT_SUCCESS(status))
            KvPrint("Lower drivers failed this pIrp\n");
        KvIoDecrement(ext);
        return status;
    }
    }
}
