// Device control codes.
#include "kv5120.h"
#include <kv5120/kv5120ioctl.h>

// Per-request state for the pipe-1 submission and, for the two reply codes, the following pipe-4
// read. It is allocated in KvSubmitAsync and freed in KvAsyncCompletion. Stage is 0 while the
// outbound transfer is in flight and 1 once the reply read has been issued. Code selects the reply
// size, and Urb is reused for both transfers.
typedef struct _KV_ASYNC_CONTEXT {
    ULONG Stage;
    ULONG Code;
    PURB Urb;
    PIRP Irp;
    PDEVICE_EXTENSION DeviceExtension;
} KV_ASYNC_CONTEXT, *PKV_ASYNC_CONTEXT;

// Points the next stack location at the lower driver's internal submit-URB code. The IRP itself
// carries the URB, so no separate IRP is allocated for the transfer.
static VOID KvSetSubmitUrb(PIRP Irp, PURB Urb)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
}

// Runs once after the outbound transfer and, for the reply codes, once more after the pipe-4 read.
// The second run frees the context and URB, sets Information and releases the hold that the
// dispatcher took when it accepted the request.
static NTSTATUS KvAsyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PKV_ASYNC_CONTEXT context = (PKV_ASYNC_CONTEXT)Context;
    PDEVICE_EXTENSION ext = context->DeviceExtension;
    // Reply size by code: ASYNC_REPLY_10 reads 10 bytes and ASYNC_REPLY_32 reads 32. Any other
    // code, such as VENDOR_DB_ASYNC, gets 0 and finishes after the first transfer.
    ULONG reply = context->Code == IOCTL_KV5120_ASYNC_REPLY_10 ? 10
                : context->Code == IOCTL_KV5120_ASYNC_REPLY_32 ? 32 : 0;

    // This branch runs whatever status the outbound transfer ended with, so a reply read is
    // attempted even after a failed send.
    if (reply && context->Stage == 0) {
        // The command went out (or failed); fetch the device's answer on pipe 4.
        context->Stage = 1;
        // The reply lands in the same system buffer that held the command, overwriting it.
        // KvCheckLengths has already required an output buffer of at least the reply size.
        UsbBuildInterruptOrBulkTransferRequest(
            context->Urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
            ext->PipeHandle[4], Irp->AssociatedIrp.SystemBuffer, NULL, reply,
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
        KvSetSubmitUrb(Irp, context->Urb);
        // The completion routine is set again because each pass down uses a fresh next stack
        // location.
        IoSetCompletionRoutine(Irp, KvAsyncCompletion, context, TRUE, TRUE, TRUE);
        IoCallDriver(ext->TopOfStackDeviceObject, Irp);
        // Keeps the I/O manager from completing the IRP, because it has just been sent down again
        // and this routine will run once more.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    NTSTATUS status = Irp->IoStatus.Status;
    ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // Example: ASYNC_REPLY_32 with a 40-byte output buffer reports 32. VENDOR_DB_ASYNC reports 1,
    // or 0 when its output buffer is empty. The reported count does not depend on the transfer's
    // status.
    ULONG info = reply ? reply : 1;
    Irp->IoStatus.Information = info > out ? out : info;
    ExFreePool(context->Urb);
    ExFreePool(context);
    // Returning a status other than STATUS_MORE_PROCESSING_REQUIRED lets completion continue
    // upward, so the pending mark is carried up the stack here.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    // Releases the hold from KvDispatchDevCtrl's KvIoAcquire, which returned without releasing it
    // for this request.
    KvIoDecrement(ext);
    return status;
}

// Sends in bytes of the buffer on pipe 1; the completion finishes the request.
static NTSTATUS KvSubmitAsync(PDEVICE_EXTENSION Ext, PIRP Irp, ULONG Code, ULONG InLength)
{
    // The URB is requested only when the context allocation succeeded, so one check at !urb covers
    // both failures.
    PKV_ASYNC_CONTEXT context = (PKV_ASYNC_CONTEXT)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(KV_ASYNC_CONTEXT), KV_TAG);
    ULONG urbSize = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    PURB urb = context ? (PURB)ExAllocatePoolWithTag(NonPagedPool, urbSize, KV_TAG) : NULL;
    if (!urb) {
        if (context)
            ExFreePool(context);
        // On allocation failure the IRP is completed here and the dispatcher's hold is released,
        // because the dispatcher returns this status without touching the IRP again.
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        KvIoDecrement(Ext);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, urbSize);
    context->Stage = 0;
    context->Code = Code;
    context->Urb = urb;
    context->Irp = Irp;
    context->DeviceExtension = Ext;
    // Sends InLength bytes of the system buffer. The direction comes from KvPipeDirection for pipe
    // 1 rather than being fixed.
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)urbSize, Ext->PipeHandle[1],
                                           Irp->AssociatedIrp.SystemBuffer, NULL, InLength,
                                           KvPipeDirection(Ext, 1) | USBD_SHORT_TRANSFER_OK, NULL);
    KvSetSubmitUrb(Irp, urb);
    IoSetCompletionRoutine(Irp, KvAsyncCompletion, context, TRUE, TRUE, TRUE);
    // Marked before the call because this function returns STATUS_PENDING in every case below,
    // even when the completion routine has already run.
    IoMarkIrpPending(Irp);
    KvIoIncrement(Ext); // ours while we may still reset the pipe
    NTSTATUS status = IoCallDriver(Ext->TopOfStackDeviceObject, Irp);
    // KvResetAfterFailedSubmit is called while the extra hold from KvIoIncrement is still held.
    if (!NT_SUCCESS(status))
        KvResetAfterFailedSubmit(Ext, status);
    KvIoDecrement(Ext);
    // The request's real outcome reaches the caller through KvAsyncCompletion, not through this
    // return value.
    return STATUS_PENDING;
}

// Reads the product-name string descriptor and converts it to 8-bit
// characters: code points up to 0xFF are kept, anything above becomes '?'.
// The buffer must hold the name's UTF-16 bytes (and the terminating 0 of an
// empty name); the answer carries a terminating 0, counted in its bytes.
static NTSTATUS KvGetProductName(PDEVICE_EXTENSION Ext, PUCHAR Buffer, ULONG OutLength,
                                 PULONG Information)
{
    *Information = 0;
    // Without a device descriptor there is no iProduct index to ask for.
    if (!Ext->UsbDeviceDescriptor)
        return STATUS_UNSUCCESSFUL;
    UCHAR index = Ext->UsbDeviceDescriptor->iProduct;
    // Index 0 means the device declares no product string, so no request is sent.
    if (index == 0)
        return STATUS_UNSUCCESSFUL;

    ULONG urbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbSize, KV_TAG);
    // The second allocation is attempted only when the first succeeded, so a null raw covers both
    // failures and only urb may need freeing.
    PUCHAR raw = urb ? (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 256, KV_TAG) : NULL;
    if (!raw) {
        if (urb)
            ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;

    // The language is fetched once from string descriptor 0 and cached in LanguageId; a value of 0
    // means it has not been fetched yet.
    if (KvReadLong(&Ext->LanguageId) == 0) {
        RtlZeroMemory(raw, 256);
        UsbBuildGetDescriptorRequest(urb, (USHORT)urbSize, USB_STRING_DESCRIPTOR_TYPE, 0, 0, raw,
                                     NULL, 256, NULL);
        status = KvCallUsbd(Ext, urb, 0);
        if (NT_SUCCESS(status)) {
            // The first language ID sits little-endian in bytes 2 and 3 after the 2-byte header.
            // Example: bytes 0x34, 0x12 give 0x1234. Fewer than 4 bytes, either received or
            // declared in raw[0], means no language is listed.
            if (urb->UrbControlDescriptorRequest.TransferBufferLength >= 4 && raw[0] >= 4)
                InterlockedExchange(&Ext->LanguageId, raw[2] | (raw[3] << 8));
            else
                status = STATUS_UNSUCCESSFUL;
        }
    }

    UNICODE_STRING name = {0, 0, NULL};
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(raw, 256);
        UsbBuildGetDescriptorRequest(urb, (USHORT)urbSize, USB_STRING_DESCRIPTOR_TYPE, index,
                                     (USHORT)KvReadLong(&Ext->LanguageId), raw, NULL, 256, NULL);
        status = KvCallUsbd(Ext, urb, 0);
    }
    if (NT_SUCCESS(status)) {
        ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
        // The declared bLength is rounded down to whole UTF-16 units, clipped to the bytes
        // actually received, and the 2-byte header is dropped. Example: raw[0] = 19 with 19 bytes
        // received gives 18, then 16 bytes, which is 8 characters. A raw[0] of 0 or 1 gives an
        // empty name.
        ULONG length = raw[0] & ~1u;
        if (length > got)
            length = got & ~1u;
        length = length >= 2 ? length - 2 : 0;
        // One extra WCHAR holds the terminating 0 written below.
        name.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), KV_TAG);
        if (!name.Buffer) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(name.Buffer, raw + 2, length);
            name.Buffer[length / sizeof(WCHAR)] = 0;
            name.Length = (USHORT)length;
            name.MaximumLength = (USHORT)(length + sizeof(WCHAR));
        }
    }
    ExFreePool(raw);
    ExFreePool(urb);
    if (!NT_SUCCESS(status))
        return status;

    ULONG chars = name.Length / sizeof(WCHAR);
    // For 8 characters this asks for 16 bytes, since name.Length exceeds chars + 1. For an empty
    // name it asks for 1 byte.
    if (OutLength < name.Length || OutLength < chars + 1) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        // Each UTF-16 unit is mapped on its own, so a surrogate pair becomes two '?'.
        for (ULONG i = 0; i < chars; ++i) {
            WCHAR c = name.Buffer[i];
            Buffer[i] = c <= 0xFF ? (UCHAR)c : (UCHAR)'?';
        }
        Buffer[chars] = 0;
        *Information = chars + 1;
    }
    // Reached only after name.Buffer was allocated, because every allocation failure returned
    // earlier.
    ExFreePool(name.Buffer);
    return status;
}

// These helpers copy bytes instead of dereferencing a cast pointer, so the buffer needs no
// alignment. Values are in host byte order.
static ULONG KvReadWord32(PUCHAR Buffer)
{
    ULONG value;
    RtlCopyMemory(&value, Buffer, sizeof(ULONG));
    return value;
}

static USHORT KvReadWord16(PUCHAR Buffer)
{
    USHORT value;
    RtlCopyMemory(&value, Buffer, sizeof(USHORT));
    return value;
}

static VOID KvWriteWord32(PUCHAR Buffer, ULONG Value)
{
    RtlCopyMemory(Buffer, &Value, sizeof(ULONG));
}

// Bytes a code writes into the buffer whatever the caller asked for, and
// the input words it reads: shorter buffers are refused before anything runs.
static NTSTATUS KvCheckLengths(ULONG Code, ULONG In, ULONG Out)
{
    // Codes that are not listed need nothing here. Those with variable sizes check their own
    // limits in KvDispatchDevCtrl.
    ULONG needOut = 0, needIn = 0;
    switch (Code) {
    case IOCTL_KV5120_READ_PIPE4_10: needOut = 10; break;
    case IOCTL_KV5120_VENDOR_D5_READ_16: needOut = 16; break;
    case IOCTL_KV5120_EXCHANGE_16: needIn = 16; needOut = 16; break;
    case IOCTL_KV5120_ASYNC_REPLY_10: needOut = 10; break;
    case IOCTL_KV5120_VENDOR_D4_READ_32: needOut = 32; break;
    case IOCTL_KV5120_ASYNC_REPLY_32: needOut = 32; break;
    case IOCTL_KV5120_READ_PIPE4_512: needOut = 512; break;
    case IOCTL_KV5120_GET_VENDOR_FLAG: needOut = 4; break;
    case IOCTL_KV5120_GET_VERSION: needOut = 4; break;
    case IOCTL_KV5120_SET_TIMEOUT: needIn = 4; break;
    case IOCTL_KV5120_VENDOR_D6: needIn = 4; break;
    case IOCTL_KV5120_CLAIM: needIn = 4; needOut = 4; break;
    case IOCTL_KV5120_SET_VENDOR_FLAG: needIn = 2; break;
    case IOCTL_KV5120_VENDOR_DD_WRITE: needIn = 2; break;
    default: break;
    }
    // Input is checked first, so a request short on both sides gets STATUS_INVALID_PARAMETER.
    if (In < needIn)
        return STATUS_INVALID_PARAMETER;
    if (Out < needOut)
        return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

NTSTATUS KvDispatchDevCtrl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status;
    ULONG info = 0;
    ULONG moved = 0;

    // When the acquire fails no hold was taken, so the IRP is completed here without going through
    // done and its KvIoDecrement.
    if (!KvIoAcquire(ext)) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // From here on every failure goes through done, which releases the hold taken by the acquire.
    if (KvGetState(ext) != Working) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto done;
    }
    status = KvCheckLengths(code, in, out);
    if (!NT_SUCCESS(status))
        goto done;

    switch (code) {
    case IOCTL_KV5120_GET_CONFIG_DESCRIPTOR: {
        PUSB_CONFIGURATION_DESCRIPTOR config = ext->UsbConfigurationDescriptor;
        if (!config) {
            status = STATUS_UNSUCCESSFUL;
        } else if (out < config->wTotalLength) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(buffer, config, config->wTotalLength);
            info = config->wTotalLength;
            status = STATUS_SUCCESS;
        }
        break;
    }
    case IOCTL_KV5120_GET_PORT_STATUS:
        status = KvGetPortStatus(ext);
        break;
    // This code is refused in every case.
    case IOCTL_KV5120_RESET_PIPE:
        status = STATUS_INVALID_PARAMETER;
        break;
    case IOCTL_KV5120_READ_PIPE0:
        // Reads are limited to 256 bytes. Information is the byte count the transfer reports,
        // which may be short because short transfers are allowed.
        if (out > 256) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = KvBulkTransfer(ext, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                buffer, out, &moved, (ULONG)KvReadLong((PLONG)&ext->ReadTimeout));
        // Any lower-level error status is folded into STATUS_UNSUCCESSFUL.
        if (!NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        info = NT_SUCCESS(status) ? moved : 0;
        break;
    case IOCTL_KV5120_WRITE_PIPE1:
        // Writes are limited to 256 bytes and report 0 bytes of output.
        if (in > 256) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = KvBulkTransfer(ext, 1, KvPipeDirection(ext, 1) | USBD_SHORT_TRANSFER_OK, buffer,
                                in, NULL, 0);
        if (!NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        break;
    case IOCTL_KV5120_GET_PRODUCT_NAME:
        status = KvGetProductName(ext, buffer, out, &info);
        break;
    case IOCTL_KV5120_SET_TIMEOUT:
        // KvCheckLengths has already ensured 4 input bytes. The new timeout applies to later
        // pipe-0 reads.
        InterlockedExchange((PLONG)&ext->ReadTimeout, (LONG)KvReadWord32(buffer));
        status = STATUS_SUCCESS;
        break;
    case IOCTL_KV5120_VENDOR_D2_WRITE:
        // The whole input buffer goes out as the data stage of vendor request 0xD2.
        status = KvVendorRequest(ext, 0xD2, 0, 0, buffer, in, NULL);
        break;
    case IOCTL_KV5120_LOAD_FIRMWARE:
        status = KvLoadFirmware(ext);
        break;
    case IOCTL_KV5120_READ_PIPE4_10:
        status = KvBulkTransfer(ext, 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                buffer, 10, NULL, 0);
        info = 10;
        break;
    case IOCTL_KV5120_VENDOR_D5_READ_16:
        // The vendor command goes first. The 16-byte read on pipe 4 is attempted only if the
        // command succeeded.
        status = KvVendorRequest(ext, 0xD5, 0, 0, NULL, 0, NULL);
        if (NT_SUCCESS(status))
            status = KvBulkTransfer(ext, 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                    buffer, 16, NULL, 0);
        info = 16;
        break;
    case IOCTL_KV5120_WRITE_PIPE3:
        if (in > 512) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // Without the IN flag this is an outbound transfer of up to 512 bytes.
        status = KvBulkTransfer(ext, 3, USBD_SHORT_TRANSFER_OK, buffer, in, NULL, 0);
        if (!NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        break;
    case IOCTL_KV5120_VENDOR_D6:
        // Any nonzero input word is sent as wValue 0xFFFF, and zero is sent as 0.
        status = KvVendorRequest(ext, 0xD6, KvReadWord32(buffer) ? 0xFFFF : 0, 0, NULL, 0, NULL);
        break;
    // Four steps, each run only if the one before succeeded: 0xD9, the 16 input bytes out on pipe
    // 3, a 1 ms pause, then 0xDA. After that, 16 bytes are read from pipe 4 into the same buffer,
    // overwriting the input.
    case IOCTL_KV5120_EXCHANGE_16:
        status = KvVendorRequest(ext, 0xD9, 0xFFFF, 0, NULL, 0, NULL);
        if (NT_SUCCESS(status))
            status = KvBulkTransfer(ext, 3, USBD_SHORT_TRANSFER_OK, buffer, 16, NULL, 0);
        if (NT_SUCCESS(status)) {
            LARGE_INTEGER delay;
            delay.QuadPart = -10000; // 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            status = KvVendorRequest(ext, 0xDA, 0, 0, NULL, 0, NULL);
        }
        if (NT_SUCCESS(status))
            status = KvBulkTransfer(ext, 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                    buffer, 16, NULL, 0);
        info = 16;
        break;
    case IOCTL_KV5120_GET_VENDOR_FLAG: {
        KIRQL oldIrql;
        // VendorLock serializes this read with the update in IOCTL_KV5120_SET_VENDOR_FLAG.
        KeAcquireSpinLock(&ext->VendorLock, &oldIrql);
        ULONG flag = ext->VendorFlag;
        KeReleaseSpinLock(&ext->VendorLock, oldIrql);
        KvWriteWord32(buffer, flag);
        info = 4;
        status = STATUS_SUCCESS;
        break;
    }
    case IOCTL_KV5120_VENDOR_D3:
        status = KvVendorRequest(ext, 0xD3, 0, 0, NULL, 0, NULL);
        break;
    case IOCTL_KV5120_GET_VERSION:
        KvWriteWord32(buffer, KV_DRIVER_VERSION);
        info = 4;
        status = STATUS_SUCCESS;
        break;
    case IOCTL_KV5120_VENDOR_DB_ASYNC:
        // On success KvSubmitAsync owns the IRP, completes it and releases the hold, so the
        // function returns without going through done. On failure the request ends at done.
        status = KvVendorRequest(ext, 0xDB, 0x00FF, 0, NULL, 0, NULL);
        if (NT_SUCCESS(status))
            return KvSubmitAsync(ext, Irp, code, in);
        break;
    case IOCTL_KV5120_VENDOR_DC_READ:
        // Success reports 2 bytes, clamped to the output length at done.
        status = KvVendorRequest(ext, 0xDC, 0, USBD_TRANSFER_DIRECTION_IN, buffer, out, NULL);
        info = NT_SUCCESS(status) ? 2 : 0;
        break;
    case IOCTL_KV5120_ASYNC_REPLY_10:
    case IOCTL_KV5120_ASYNC_REPLY_32:
        // These codes skip the vendor command and go straight to the pipe-1 send and pipe-4 reply.
        return KvSubmitAsync(ext, Irp, code, in);
    case IOCTL_KV5120_SET_VENDOR_FLAG: {
        // The raw 16-bit value is sent as wValue of 0xDB. VendorFlag is cached as 0 or 1 only
        // after the device accepts it. The 0x00FF sent by VENDOR_DB_ASYNC leaves VendorFlag
        // unchanged.
        USHORT value = KvReadWord16(buffer);
        status = KvVendorRequest(ext, 0xDB, value, 0, NULL, 0, NULL);
        if (NT_SUCCESS(status)) {
            KIRQL oldIrql;
            KeAcquireSpinLock(&ext->VendorLock, &oldIrql);
            ext->VendorFlag = value ? 1 : 0;
            KeReleaseSpinLock(&ext->VendorLock, oldIrql);
        }
        break;
    }
    case IOCTL_KV5120_VENDOR_E0_READ:
        status = KvVendorRequest(ext, 0xE0, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                 buffer, out, NULL);
        info = NT_SUCCESS(status) ? 8 : 0;
        break;
    case IOCTL_KV5120_VENDOR_DE_WRITE:
        // 0xDE uses wValue 1 for the write and 2 for the read below. The read reports the full
        // output length on success.
        status = KvVendorRequest(ext, 0xDE, 1, 0, buffer, in, NULL);
        break;
    case IOCTL_KV5120_VENDOR_DE_READ:
        status = KvVendorRequest(ext, 0xDE, 2, USBD_TRANSFER_DIRECTION_IN, buffer, out, NULL);
        info = NT_SUCCESS(status) ? out : 0;
        break;
    case IOCTL_KV5120_VENDOR_E1_READ:
        status = KvVendorRequest(ext, 0xE1, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                 buffer, out, NULL);
        info = NT_SUCCESS(status) ? 1 : 0;
        break;
    case IOCTL_KV5120_CLAIM: {
        // A word of 1 tries to take InUse from 0 to 1 and answers 1 if this call took it or 0 if
        // it was already held. Any other word releases InUse and is echoed back; for example, 5
        // releases and answers 5. KvHandleStartDevice also clears InUse.
        ULONG word = KvReadWord32(buffer);
        ULONG answer;
        if (word == 1)
            answer = InterlockedCompareExchange(&ext->InUse, 1, 0) == 0 ? 1 : 0;
        else {
            InterlockedExchange(&ext->InUse, 0);
            answer = word;
        }
        KvWriteWord32(buffer, answer);
        info = 4;
        status = STATUS_SUCCESS;
        break;
    }
    case IOCTL_KV5120_VENDOR_E2:
        status = KvVendorRequest(ext, 0xE2, 0, 0, NULL, 0, NULL);
        break;
    case IOCTL_KV5120_VENDOR_E3:
        status = KvVendorRequest(ext, 0xE3, 0, 0, NULL, 0, NULL);
        break;
    case IOCTL_KV5120_VENDOR_E4:
        status = KvVendorRequest(ext, 0xE4, 0, 0, NULL, 0, NULL);
        break;
    case IOCTL_KV5120_VENDOR_E5:
        status = KvVendorRequest(ext, 0xE5, 0, 0, NULL, 0, NULL);
        break;
    case IOCTL_KV5120_VENDOR_D4_READ_32:
        status = KvVendorRequest(ext, 0xD4, 0, 0, NULL, 0, NULL);
        if (NT_SUCCESS(status))
            status = KvBulkTransfer(ext, 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                    buffer, 32, NULL, 0);
        info = 32;
        break;
    case IOCTL_KV5120_VENDOR_DD_WRITE:
        // The first 16-bit input word becomes wValue, and the whole input, that word included, is
        // sent as data. Information is set to 10, clamped to the output length at done.
        status = KvVendorRequest(ext, 0xDD, KvReadWord16(buffer), 0, buffer, in, NULL);
        info = 10;
        break;
    case IOCTL_KV5120_VENDOR_DF_READ:
        status = KvVendorRequest(ext, 0xDF, 0, USBD_TRANSFER_DIRECTION_IN, buffer, out, NULL);
        info = NT_SUCCESS(status) ? 2 : 0;
        break;
    case IOCTL_KV5120_READ_PIPE4_512:
        status = KvBulkTransfer(ext, 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                buffer, 512, NULL, 0);
        info = 512;
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }

// Every synchronous path ends here. It completes the IRP and releases the hold taken by
// KvIoAcquire.
done:
    // Never report more than the caller's buffer holds.
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = info > out ? out : info;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    KvIoDecrement(ext);
    return status;
}
