// Synchronous submission of request blocks to the USB stack and the small
// requests built on it: vendor requests, bulk transfers, pipe reset, port
// status and the firmware load.
#include "kv5120.h"
#include <firmware.h>

// Completion context for KvCallUsbd. Its event is set only by KvSyncCompletion, so waiting on it,
// rather than on the event given to the I/O manager, means the lower driver has finished with the
// request.
typedef struct _KV_SYNC_CONTEXT {
    KEVENT Done;
} KV_SYNC_CONTEXT, *PKV_SYNC_CONTEXT;

// Holds the request for its owner: it stays ours until the waiter hands it
// back, so a time-out's cancel can never touch a request already gone.
static NTSTATUS KvSyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(&((PKV_SYNC_CONTEXT)Context)->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB down the stack and waits for it. A TimeoutMs of 0 waits without limit. Otherwise
// the request is cancelled on time-out and then still waited for, so it has finished in every case
// before its status is read and it is released. Returns the request's final status, not the URB's
// own status.
NTSTATUS KvCallUsbd(PDEVICE_EXTENSION Ext, PURB Urb, ULONG TimeoutMs)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KV_SYNC_CONTEXT context;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&context.Done, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB,
                                             Ext->TopOfStackDeviceObject, NULL, 0, NULL, 0, TRUE,
                                             &event, &ioStatus);
    if (!irp) {
        KvPrint("IoBuildDeviceIoControlRequest failed\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = Urb;
    // The routine is set for success, error and cancel alike, so the Done event is set on every
    // completion path.
    IoSetCompletionRoutine(irp, KvSyncCompletion, &context, TRUE, TRUE, TRUE);

    KvIoIncrement(Ext);
    NTSTATUS status = IoCallDriver(Ext->TopOfStackDeviceObject, irp);
    // When IoCallDriver did not pend, the completion routine has already run and the status can be
    // read at once.
    if (status == STATUS_PENDING) {
        if (TimeoutMs) {
            LARGE_INTEGER timeout;
            // A negative value is a relative time in 100 ns units, so 5000 ms gives -50,000,000.
            timeout.QuadPart = -10000LL * (LONGLONG)TimeoutMs;
            status = KeWaitForSingleObject(&context.Done, Executive, KernelMode, FALSE, &timeout);
            if (status == STATUS_TIMEOUT) {
                IoCancelIrp(irp);
                // Cancelling only asks the lower driver to finish. This unbounded wait makes sure
                // it has done so before the status is read below.
                KeWaitForSingleObject(&context.Done, Executive, KernelMode, FALSE, NULL);
            }
        } else {
            KeWaitForSingleObject(&context.Done, Executive, KernelMode, FALSE, NULL);
        }
    }
    status = irp->IoStatus.Status;
    // Give the request back to the I/O manager, which releases it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KvIoDecrement(Ext);
    return status;
}

// Sends a vendor request with index 0 and waits without limit. Flags carry the transfer direction.
// Transferred gets the length the URB holds after the call, even when the call failed.
NTSTATUS KvVendorRequest(PDEVICE_EXTENSION Ext, UCHAR Request, USHORT Value, ULONG Flags,
                         PVOID Buffer, ULONG Length, PULONG Transferred)
{
    ULONG size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, KV_TAG);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, (USHORT)size, Flags, 0, Request, Value,
                          0, Length ? Buffer : NULL, NULL, Length, NULL);
    NTSTATUS status = KvCallUsbd(Ext, urb, 0);
    if (Transferred)
        *Transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
    ExFreePool(urb);
    return status;
}

// Returns USBD_TRANSFER_DIRECTION_IN for an IN endpoint. It returns 0, the OUT direction, for an
// OUT endpoint or for a Pipe at or past KV_MAX_PIPES.
ULONG KvPipeDirection(PDEVICE_EXTENSION Ext, ULONG Pipe)
{
    if (Pipe < KV_MAX_PIPES && USB_ENDPOINT_DIRECTION_IN(Ext->PipeInfo[Pipe].EndpointAddress))
        return USBD_TRANSFER_DIRECTION_IN;
    return 0;
}

NTSTATUS KvBulkTransfer(PDEVICE_EXTENSION Ext, ULONG Pipe, ULONG Flags, PVOID Buffer,
                        ULONG Length, PULONG Transferred, ULONG TimeoutMs)
{
    // Cleared first, so every failure path reports 0 bytes.
    if (Transferred)
        *Transferred = 0;
    // A pipe at or past NumberOfPipes, or one without a handle, is refused before anything is
    // allocated.
    if (Pipe >= Ext->NumberOfPipes || !Ext->PipeHandle[Pipe])
        return STATUS_INVALID_DEVICE_STATE;
    ULONG size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, KV_TAG);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)size, Ext->PipeHandle[Pipe], Buffer, NULL,
                                           Length, Flags, NULL);
    NTSTATUS status = KvCallUsbd(Ext, urb, TimeoutMs);
    // The request can succeed while the USB stack records a failure in the URB header, so both are
    // checked.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status))
        status = STATUS_UNSUCCESSFUL;
    // The count is reported only on success. The URB then holds how many bytes actually moved,
    // which may be fewer than Length.
    if (Transferred && NT_SUCCESS(status))
        *Transferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    ExFreePool(urb);
    return status;
}

NTSTATUS KvResetPipe(PDEVICE_EXTENSION Ext, USBD_PIPE_HANDLE Pipe)
{
    ULONG size = sizeof(struct _URB_PIPE_REQUEST);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, KV_TAG);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    // No build macro is used here, so the header is filled by hand. The zeroing above leaves every
    // other field 0.
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
    urb->UrbPipeRequest.PipeHandle = Pipe;
    NTSTATUS status = KvCallUsbd(Ext, urb, 0);
    if (!NT_SUCCESS(status))
        KvPrint("ResetUsbPipe - failed\n");
    ExFreePool(urb);
    return status;
}

// Asks the stack below for the upstream port status and waits without limit. The request is built
// with an event and has no completion routine, so the I/O manager signals that event and releases
// the request itself.
NTSTATUS KvGetPortStatus(PDEVICE_EXTENSION Ext)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    ULONG portStatus = 0;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                             Ext->TopOfStackDeviceObject, NULL, 0, NULL, 0, TRUE,
                                             &event, &ioStatus);
    if (!irp) {
        KvPrint("memory alloc for pIrp failed\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = &portStatus;
    KvIoIncrement(Ext);
    NTSTATUS status = IoCallDriver(Ext->TopOfStackDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    } else {
        ioStatus.Status = status;
    }
    KvIoDecrement(Ext);
    return status;
}

// Holds the microcontroller in reset, writes each image record to its address, then releases it. A
// record is a length byte, a two-byte address (high byte first) and that many data bytes; a length
// of 0 ends the image. Any failure returns at once, and the release at the end is then not sent.
NTSTATUS KvLoadFirmware(PDEVICE_EXTENSION Ext)
{
    UCHAR data[16];
    data[0] = 1; // hold the microcontroller in reset
    NTSTATUS status = KvVendorRequest(Ext, 0xA0, 0xE600, 0, data, 1, NULL);
    if (!NT_SUCCESS(status))
        return status;

    const UCHAR* record = KvFirmwareImage;
    while (record[0] != 0) {
        ULONG length = record[0];
        // Example: the bytes 03 12 34 AA BB CC write AA BB CC at 0x1234, and the next record
        // starts 6 bytes on.
        USHORT address = (USHORT)(record[1] * 256 + record[2]);
        RtlCopyMemory(data, record + 3, length);
        status = KvVendorRequest(Ext, 0xA0, address, 0, data, length, NULL);
        if (!NT_SUCCESS(status))
            return status;
        record += 3 + length;
    }

    data[0] = 0; // release it: the new firmware runs
    return KvVendorRequest(Ext, 0xA0, 0xE600, 0, data, 1, NULL);
}
