// Read (pipe 0, one stage) and write (pipe 2, stages of 512 bytes).
#include "kv5120.h"

// Per-request state that a read or write carries from its dispatch to its completion;
// KvFreeRwContext releases it.
typedef struct _KV_RW_CONTEXT {
    PURB Urb;
    // Partial MDL describing the stage currently in flight.
    PMDL Mdl;
    ULONG Length;        // bytes still to go after the stage in flight
    ULONG Numxfer;       // bytes moved so far
    // Start of the next stage in the caller's buffer; each stage advances it by its own length.
    ULONG_PTR VirtualAddress;
    PDEVICE_EXTENSION DeviceExtension;
    // TRUE while the partial MDL has a system mapping, which MmPrepareMdlForReuse must release
    // before the MDL is rebuilt or freed.
    BOOLEAN Mapped;
} KV_RW_CONTEXT, *PKV_RW_CONTEXT;

// Fields still zero from RtlZeroMemory are skipped, so a context that was only partly set up can
// be freed too.
static VOID KvFreeRwContext(PKV_RW_CONTEXT Context)
{
    if (Context->Mdl) {
        if (Context->Mapped)
            MmPrepareMdlForReuse(Context->Mdl);
        IoFreeMdl(Context->Mdl);
    }
    if (Context->Urb)
        ExFreePool(Context->Urb);
    ExFreePool(Context);
}

// Completes a request that never reached the lower driver and drops the count taken in
// KvBeginTransfer.
static NTSTATUS KvFinishEarly(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    KvIoDecrement(Ext);
    return Status;
}

// Releases no count: callers reach it either before any count is held or after dropping their
// count.
static NTSTATUS KvRefuse(PIRP Irp)
{
    KvPrint("Invalid device state\n");
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_STATE;
}

// Points the next stack location at the URB as a USB submit. The current location is not copied,
// because the request now carries a different major function.
static VOID KvSetSubmitUrb(PIRP Irp, PURB Urb)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
}

// What a read and a write share before their first stage: the count, the
// state, the context and the length checks. STATUS_PENDING hands back the
// context and the length; any other status has completed the request.
static NTSTATUS KvBeginTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, const char* ContextFailText,
                                PKV_RW_CONTEXT* Context, ULONG* TotalLength)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    // Counted before the state is looked at, so a stop that follows either
    // waits for this request or is seen by it.
    if (!KvIoAcquire(ext))
        return KvRefuse(Irp);
    if (KvGetState(ext) != Working) {
        KvIoDecrement(ext);
        return KvRefuse(Irp);
    }

    PKV_RW_CONTEXT context =
        (PKV_RW_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KV_RW_CONTEXT), KV_TAG);
    if (!context) {
        KvPrint("%s", ContextFailText);
        return KvFinishEarly(ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(context, sizeof(KV_RW_CONTEXT));
    context->DeviceExtension = ext;

    // A request with no MDL counts as zero length and succeeds with nothing moved.
    ULONG totalLength = Irp->MdlAddress ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    if (totalLength == 0) {
        KvPrint("Transfer data length = 0\n");
        ExFreePool(context);
        return KvFinishEarly(ext, Irp, STATUS_SUCCESS);
    }
    // Anything above KV_MAX_TRANSFER fails with STATUS_INVALID_PARAMETER before any URB is built.
    if (totalLength > KV_MAX_TRANSFER) {
        KvPrint("Transfer length > circular buffer\n");
        ExFreePool(context);
        return KvFinishEarly(ext, Irp, STATUS_INVALID_PARAMETER);
    }
    *Context = context;
    *TotalLength = totalLength;
    // STATUS_PENDING only tells the caller to go on; the request is not marked pending yet.
    return STATUS_PENDING;
}

// The first stage's block on `Pipe`; the context then remembers what is left.
static BOOLEAN KvBuildFirstStage(PKV_RW_CONTEXT Context, USBD_PIPE_HANDLE Pipe, ULONG Flags, ULONG_PTR VirtualAddress,
                                 ULONG StageLength, ULONG TotalLength)
{
    ULONG urbSize = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    Context->Urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbSize, KV_TAG);
    if (!Context->Urb) {
        KvPrint("Failed to alloc mem for pUrb\n");
        return FALSE;
    }
    // The URB describes the stage's bytes through the MDL rather than a buffer pointer.
    UsbBuildInterruptOrBulkTransferRequest(Context->Urb, (USHORT)urbSize, Pipe, NULL, Context->Mdl, StageLength,
                                           Flags, NULL);
    // For example, a 1300-byte write with 512-byte stages sends 512 bytes now. That leaves Length
    // at 788 and moves VirtualAddress 512 bytes on.
    Context->Length = TotalLength - StageLength;
    Context->VirtualAddress = VirtualAddress + StageLength;
    return TRUE;
}

static NTSTATUS KvReadCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PKV_RW_CONTEXT context = (PKV_RW_CONTEXT)Context;
    PDEVICE_EXTENSION ext = context->DeviceExtension;
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status))
        KvPrint("ReadWriteCompletion - failed with status = %X\n", status);
    // Information is the length the bus driver reports. Because the read accepts short transfers,
    // it may be less than the stage.
    Irp->IoStatus.Information =
        NT_SUCCESS(status) ? context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    // The URB's length is read before this, since the URB is freed together with the context.
    KvFreeRwContext(context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    // Drops the count taken in KvBeginTransfer; this is the request's last use of the extension.
    KvIoDecrement(ext);
    return status;
}

NTSTATUS KvDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PKV_RW_CONTEXT context = NULL;
    ULONG totalLength = 0;
    NTSTATUS begun =
        KvBeginTransfer(DeviceObject, Irp, "Failed to alloc mem for pReadContext\n", &context, &totalLength);
    if (begun != STATUS_PENDING)
        return begun;
    PDEVICE_EXTENSION ext = context->DeviceExtension;

    // The completion sends no further stage, so a read moves at most KV_STAGE_SIZE bytes however
    // long the buffer is.
    ULONG stageLength = totalLength > KV_STAGE_SIZE ? KV_STAGE_SIZE : totalLength;
    ULONG_PTR virtualAddress = (ULONG_PTR)MmGetMdlVirtualAddress(Irp->MdlAddress);
    // The MDL covers only the stage, since a read never rebuilds it.
    context->Mdl = IoAllocateMdl((PVOID)virtualAddress, stageLength, FALSE, FALSE, NULL);
    if (!context->Mdl) {
        KvPrint("Failed to alloc mem for pMdl\n");
        KvFreeRwContext(context);
        return KvFinishEarly(ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // Describes just the first stageLength bytes of the caller's buffer.
    IoBuildPartialMdl(Irp->MdlAddress, context->Mdl, (PVOID)virtualAddress, stageLength);
    if (!KvBuildFirstStage(context, ext->PipeHandle[0], USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                           virtualAddress, stageLength, totalLength)) {
        KvFreeRwContext(context);
        return KvFinishEarly(ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }

    KvSetSubmitUrb(Irp, context->Urb);
    IoSetCompletionRoutine(Irp, KvReadCompletion, context, TRUE, TRUE, TRUE);
    // Marked pending before the call, since the completion may run first. The dispatch returns
    // STATUS_PENDING whatever the call returns.
    IoMarkIrpPending(Irp);
    NTSTATUS status = IoCallDriver(ext->TopOfStackDeviceObject, Irp);
    if (!NT_SUCCESS(status))
        KvPrint("IoCallDriver fails with status %X\n", status);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------

static NTSTATUS KvWriteCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PKV_RW_CONTEXT context = (PKV_RW_CONTEXT)Context;
    PDEVICE_EXTENSION ext = context->DeviceExtension;
    NTSTATUS status = Irp->IoStatus.Status;

    // Each successful stage adds what the bus actually moved, so short stages are counted exactly.
    if (NT_SUCCESS(status)) {
        context->Numxfer += context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // A Length of zero means the last stage is done, and the request finishes below with the
        // total.
        if (context->Length) {
            ULONG stageLength = context->Length > KV_STAGE_SIZE ? KV_STAGE_SIZE : context->Length;
            // The old mapping is released before the partial MDL is rebuilt over the next range.
            if (context->Mapped) {
                MmPrepareMdlForReuse(context->Mdl);
                context->Mapped = FALSE;
            }
            IoBuildPartialMdl(Irp->MdlAddress, context->Mdl, (PVOID)context->VirtualAddress,
                              stageLength);
            // A mapping failure ends the request with STATUS_INSUFFICIENT_RESOURCES, while
            // Information still reports the bytes already moved.
            if (!MmGetSystemAddressForMdlSafe(context->Mdl, HighPagePriority)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                context->Mapped = TRUE;
                context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = stageLength;
                context->Urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = context->Mdl;
                // Length and VirtualAddress advance only once the stage will be sent. For example,
                // with 788 bytes left this stage sends 512 and leaves 276.
                context->Length -= stageLength;
                context->VirtualAddress += stageLength;

                // The same request and URB are sent again. The next stack location and the
                // completion routine are set anew, because each pass down consumes them.
                KvSetSubmitUrb(Irp, context->Urb);
                IoSetCompletionRoutine(Irp, KvWriteCompletion, context, TRUE, TRUE, TRUE);
                IoCallDriver(ext->TopOfStackDeviceObject, Irp);
                // Keeps the I/O manager from finishing the request; the next stage's completion
                // comes back here.
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
    } else {
        KvPrint("ReadWriteCompletion - failed with status = %X\n", status);
    }

    Irp->IoStatus.Status = status;
    // A failure still reports the bytes moved by earlier stages.
    Irp->IoStatus.Information = context->Numxfer;
    KvFreeRwContext(context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    KvIoDecrement(ext);
    return status;
}

// Failures from cancel or disconnect are left alone. Any other failure resets the write pipe, and
// if the reset fails the port status is read.
VOID KvResetAfterFailedSubmit(PDEVICE_EXTENSION Ext, NTSTATUS Status)
{
    KvPrint("IoCallDriver fails with status %X\n", Status);
    if (Status == STATUS_CANCELLED || Status == STATUS_DEVICE_NOT_CONNECTED)
        return;
    if (!NT_SUCCESS(KvResetPipe(Ext, Ext->PipeHandle[2]))) {
        KvPrint("ResetUsbPipe failed\n");
        KvGetPortStatus(Ext);
    }
}

NTSTATUS KvDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PKV_RW_CONTEXT context = NULL;
    ULONG totalLength = 0;
    NTSTATUS begun =
        KvBeginTransfer(DeviceObject, Irp, "Failed to alloc mem for rwContext\n", &context, &totalLength);
    if (begun != STATUS_PENDING)
        return begun;
    PDEVICE_EXTENSION ext = context->DeviceExtension;

    ULONG stageLength = totalLength > KV_STAGE_SIZE ? KV_STAGE_SIZE : totalLength;
    ULONG_PTR virtualAddress = (ULONG_PTR)MmGetMdlVirtualAddress(Irp->MdlAddress);
    // Sized for the whole buffer, so every later stage fits the same list.
    context->Mdl = IoAllocateMdl((PVOID)virtualAddress, totalLength, FALSE, FALSE, NULL);
    if (!context->Mdl) {
        KvPrint("Failed to alloc mem for pMdl\n");
        KvFreeRwContext(context);
        return KvFinishEarly(ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    IoBuildPartialMdl(Irp->MdlAddress, context->Mdl, (PVOID)virtualAddress, stageLength);
    // The first stage is mapped like every later one. From here on Mapped is TRUE, so freeing
    // releases the mapping.
    if (!MmGetSystemAddressForMdlSafe(context->Mdl, HighPagePriority)) {
        KvFreeRwContext(context);
        return KvFinishEarly(ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->Mapped = TRUE;
    if (!KvBuildFirstStage(context, ext->PipeHandle[2], USBD_SHORT_TRANSFER_OK, virtualAddress, stageLength,
                           totalLength)) {
        KvFreeRwContext(context);
        return KvFinishEarly(ext, Irp, STATUS_INSUFFICIENT_RESOURCES);
    }

    KvSetSubmitUrb(Irp, context->Urb);
    IoSetCompletionRoutine(Irp, KvWriteCompletion, context, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    // The dispatch holds a count of its own while it may still reset the
    // pipe: the request's count goes with its completion.
    KvIoIncrement(ext);
    NTSTATUS status = IoCallDriver(ext->TopOfStackDeviceObject, Irp);
    if (!NT_SUCCESS(status))
        KvResetAfterFailedSubmit(ext, status);
    // Releases only the dispatch's count. The request's count goes with KvWriteCompletion.
    KvIoDecrement(ext);
    return STATUS_PENDING;
}
