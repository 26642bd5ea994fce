// Plug and Play: the device's states, start-up configuration and removal.
#include "kv5120.h"

// Signals the waiter and stops completion processing, so the IRP stays with KvPassDownAndWait's
// caller, which must complete it.
static NTSTATUS KvIrpCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits until the lower drivers are done with it;
// the request is ours again afterwards.
static NTSTATUS KvPassDownAndWait(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // A stack event is enough because this function does not return until the completion has
    // signalled it, or until the call has already finished.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, KvIrpCompletionRoutine, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Ext->TopOfStackDeviceObject, Irp);
    // When the call did not pend, the completion routine has already run and the returned status
    // is final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

static NTSTATUS KvPassDown(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // The lower driver reuses this stack location and no completion routine is set, so the IRP is
    // not touched after this call.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Ext->TopOfStackDeviceObject, Irp);
}

// A negative Queue leaves QueueState as it was. The previous state is saved so that a cancel can
// restore it.
static VOID KvSetNewState(PDEVICE_EXTENSION Ext, ULONG State, LONG Queue)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ext->DevStateLock, &oldIrql);
    Ext->PrevDevState = Ext->DeviceState;
    Ext->DeviceState = State;
    if (Queue >= 0)
        Ext->QueueState = (ULONG)Queue;
    KeReleaseSpinLock(&Ext->DevStateLock, oldIrql);
}

static NTSTATUS KvHandleStartDevice(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // The lower drivers must finish starting before the device's descriptors can be read.
    NTSTATUS status = KvPassDownAndWait(Ext, Irp);
    if (!NT_SUCCESS(status)) {
        KvPrint("Lower drivers failed this pIrp\n");
        return status;
    }

    status = KvReadAndSelectDescriptors(Ext);
    if (!NT_SUCCESS(status)) {
        KvPrint("ReadAndSelectDescriptors failed\n");
        return status;
    }

    // A failure here is only logged and the start continues, but this status is what the start
    // request returns.
    status = IoSetDeviceInterfaceState(&Ext->InterfaceName, TRUE);
    if (!NT_SUCCESS(status))
        KvPrint("IoSetDeviceInterfaceState:enable:failed\n");

    KIRQL oldIrql;
    KeAcquireSpinLock(&Ext->DevStateLock, &oldIrql);
    Ext->PrevDevState = Ext->DeviceState;
    Ext->DeviceState = Working;
    Ext->QueueState = AllowRequests;
    KeReleaseSpinLock(&Ext->DevStateLock, oldIrql);
    // A fresh start drops any claim taken through IOCTL_KV5120_CLAIM and resets the open count.
    InterlockedExchange(&Ext->InUse, 0);
    InterlockedExchange(&Ext->OpenCount, 0);

    // The wait-wake fields belong to a request a stop cancelled until its
    // callback has run; issuing resets them when none is outstanding.
    if (KvReadLong(&Ext->WaitWakeEnable))
        KvIssueWaitWake(Ext);

    // SSEnable is cleared only when WdmVersion is WinXpOrBetter.
    if (Ext->WdmVersion == WinXpOrBetter)
        Ext->SSEnable = 0;
    return status;
}

// Query stop and query remove: no new request gets in, and the ones already
// in progress finish before the lower drivers are asked.
static NTSTATUS KvHandleQueryStopOrRemove(PDEVICE_EXTENSION Ext, PIRP Irp, ULONG NewState)
{
    // HoldRequests keeps new requests out while the state moves to NewState, so a later cancel can
    // restore PrevDevState.
    KvSetNewState(Ext, NewState, HoldRequests);
    // This request's own hold is released before the wait, so the wait on StopEvent is not also
    // waiting on this request.
    KvIoDecrement(Ext);
    KeWaitForSingleObject(&Ext->StopEvent, Executive, KernelMode, FALSE, NULL);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    // No hold remains for this IRP after the decrement above, so none is released after passing
    // down.
    return KvPassDown(Ext, Irp);
}

static NTSTATUS KvHandleCancelStopOrRemove(PDEVICE_EXTENSION Ext, PIRP Irp, ULONG Pending)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The lower drivers are asked, and the saved state restored, only when the matching query put
    // the device in Pending. Otherwise the request completes with success without going down.
    if (KvGetState(Ext) == Pending) {
        status = KvPassDownAndWait(Ext, Irp);
        if (NT_SUCCESS(status)) {
            KIRQL oldIrql;
            KeAcquireSpinLock(&Ext->DevStateLock, &oldIrql);
            Ext->DeviceState = Ext->PrevDevState;
            Ext->QueueState = AllowRequests;
            KeReleaseSpinLock(&Ext->DevStateLock, oldIrql);
        }
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    KvIoDecrement(Ext);
    return status;
}

static NTSTATUS KvHandleStopDevice(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // The order is: cancel wait-wake, mark Stopped, select no configuration, then free the cached
    // descriptors. KvSelectInterfaces rebuilds the pipe tables on the next start. QueueState keeps
    // whatever the query stop set.
    KvCancelWaitWake(Ext);
    KvSetNewState(Ext, Stopped, -1);
    NTSTATUS status = KvDeconfigureDevice(Ext);
    KvReleaseDescriptors(Ext);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    // The deconfigure result goes down as the IRP status, and the lower driver's return value is
    // what this handler returns.
    status = KvPassDown(Ext, Irp);
    KvIoDecrement(Ext);
    return status;
}

static NTSTATUS KvHandleSurpriseRemoval(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // The state first, so that no wait-wake request is issued after the cancel.
    KvSetNewState(Ext, SurpriseRemoved, FailRequests);
    KvCancelWaitWake(Ext);
    if (!NT_SUCCESS(IoSetDeviceInterfaceState(&Ext->InterfaceName, FALSE)))
        KvPrint("IoSetDeviceInterfaceState::disable:failed\n");
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = KvPassDown(Ext, Irp);
    KvIoDecrement(Ext);
    return status;
}

static NTSTATUS KvHandleRemoveDevice(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    // A surprise removal has already failed requests, cancelled wait-wake and disabled the
    // interface, so these steps run only on an orderly removal.
    if (KvGetState(Ext) != SurpriseRemoved) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&Ext->DevStateLock, &oldIrql);
        Ext->QueueState = FailRequests;
        KeReleaseSpinLock(&Ext->DevStateLock, oldIrql);
        KvCancelWaitWake(Ext);
        if (!NT_SUCCESS(IoSetDeviceInterfaceState(&Ext->InterfaceName, FALSE)))
            KvPrint("IoSetDeviceInterfaceState::disable:failed\n");
    }
    KvSetNewState(Ext, Removed, -1);
    // One issued between the surprise removal's cancel and now; and every
    // power callback must be done with the extension before it goes.
    KvCancelWaitWake(Ext);
    // Blocks until NoPowerRequests is signalled, and only then is WMI deregistered.
    KeWaitForSingleObject(&Ext->NoPowerRequests, Executive, KernelMode, FALSE, NULL);
    KvWmiDeRegistration(Ext);

    // One for this request, one for the count the device was created with.
    KvIoDecrement(Ext);
    KvIoDecrement(Ext);
    // RemoveEvent is awaited after both holds are released; only then are the cached descriptors
    // and pipe table freed.
    KeWaitForSingleObject(&Ext->RemoveEvent, Executive, KernelMode, FALSE, NULL);

    KvReleaseDescriptors(Ext);
    if (Ext->PipeOpen) {
        ExFreePool(Ext->PipeOpen);
        Ext->PipeOpen = NULL;
    }
    RtlFreeUnicodeString(&Ext->InterfaceName);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    // The lower device is saved first because the extension holding it is freed by IoDeleteDevice.
    // The IRP is sent down before detaching.
    PDEVICE_OBJECT lower = Ext->TopOfStackDeviceObject;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(lower, Irp);
    IoDetachDevice(lower);
    IoDeleteDevice(Ext->FunctionalDeviceObject);
    return status;
}

static NTSTATUS KvHandleQueryCapabilities(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    NTSTATUS status;
    // A version of 0 or a structure smaller than DEVICE_CAPABILITIES fails the query without
    // asking the lower drivers.
    if (caps->Version == 0 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
        KvPrint("PnpQueryCapabilities::request failed\n");
        status = STATUS_UNSUCCESSFUL;
    } else {
        // Set before passing down, and set again after KvSetCapabilities, because the lower
        // drivers or KvSetCapabilities may overwrite it.
        caps->SurpriseRemovalOK = TRUE;
        status = KvPassDownAndWait(Ext, Irp);
        if (NT_SUCCESS(status)) {
            KvSetCapabilities(Ext, caps);
            caps->SurpriseRemovalOK = TRUE;
        }
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    KvIoDecrement(Ext);
    return status;
}

NTSTATUS KvDispatchPnP(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    // Once the device is Removed, or when no hold can be taken, every PnP request fails with
    // STATUS_DELETE_PENDING.
    if (KvGetState(ext) == Removed || !KvIoAcquire(ext)) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }

    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The start IRP is still owned here after KvPassDownAndWait, so it is completed and its
        // hold released in this function.
        status = KvHandleStartDevice(ext, Irp);
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        KvIoDecrement(ext);
        return status;
    case IRP_MN_QUERY_STOP_DEVICE:
        return KvHandleQueryStopOrRemove(ext, Irp, PendingStop);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return KvHandleCancelStopOrRemove(ext, Irp, PendingStop);
    case IRP_MN_STOP_DEVICE:
        return KvHandleStopDevice(ext, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return KvHandleQueryStopOrRemove(ext, Irp, PendingRemove);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return KvHandleCancelStopOrRemove(ext, Irp, PendingRemove);
    case IRP_MN_SURPRISE_REMOVAL:
        return KvHandleSurpriseRemoval(ext, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return KvHandleRemoveDevice(ext, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return KvHandleQueryCapabilities(ext, Irp);
    default:
        // Unhandled minor codes go down unchanged, and the hold is released after the call
        // returns.
        status = KvPassDown(ext, Irp);
        KvIoDecrement(ext);
        return status;
    }
}

// ---------------------------------------------------------------------------
// Start-up configuration.

static NTSTATUS KvSelectInterfaces(PDEVICE_EXTENSION Ext, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    ULONG numberOfInterfaces = Config->bNumInterfaces;
    // One entry more than bNumInterfaces stays zeroed as the list terminator that
    // USBD_CreateConfigurationRequestEx expects.
    PUSBD_INTERFACE_LIST_ENTRY list = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(USBD_INTERFACE_LIST_ENTRY) * (numberOfInterfaces + 1), KV_TAG);
    if (!list) {
        KvPrint("Failed to allocate mem for pUsbInterfaceList\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(list, sizeof(USBD_INTERFACE_LIST_ENTRY) * (numberOfInterfaces + 1));

    ULONG found = 0;
    // Interface numbers need not be dense; a descriptor that declares more
    // interfaces than it holds must not keep us searching forever.
    for (LONG number = 0; found < numberOfInterfaces && number < 256; ++number) {
        PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(Config, Config, number, 0, -1, -1, -1);
        if (interfaceDescriptor) {
            list[found].InterfaceDescriptor = interfaceDescriptor;
            list[found].Interface = NULL;
            ++found;
        }
    }

    // The request is built even when no interface was found. In that case it is freed below
    // without being sent.
    PURB urb = USBD_CreateConfigurationRequestEx(Config, list);
    if (!urb) {
        KvPrint("USBD_CreateConfigurationRequestEx failed\n");
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (found > 0) {
        status = KvCallUsbd(Ext, urb, 0);
    }
    if (!NT_SUCCESS(status) || found == 0) {
        KvPrint("Failed to select an interface\n");
        if (NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        ExFreePool(urb);
        ExFreePool(list);
        return status;
    }

    // Only the first interface's information is kept, so every pipe handle below comes from that
    // interface.
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    Ext->UsbInterface =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, info->Length, KV_TAG);
    if (!Ext->UsbInterface) {
        KvPrint("memory alloc for pUsbInterfaceInfo failed\n");
        ExFreePool(urb);
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(Ext->UsbInterface, info, info->Length);

    if (Ext->PipeOpen)
        ExFreePool(Ext->PipeOpen);
    ULONG pipes = info->NumberOfPipes;
    // PipeOpen holds one byte per pipe, with at least 1 byte when there are no pipes. The old
    // table is freed first.
    Ext->PipeOpen = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, pipes ? pipes : 1, KV_TAG);
    if (Ext->PipeOpen)
        RtlZeroMemory(Ext->PipeOpen, pipes ? pipes : 1);

    Ext->NumberOfPipes = 0;
    RtlZeroMemory(Ext->PipeHandle, sizeof(Ext->PipeHandle));
    RtlZeroMemory(Ext->PipeInfo, sizeof(Ext->PipeInfo));
    // Pipes beyond KV_MAX_PIPES are dropped. MaximumPacketSize ends up as the last copied pipe's
    // value.
    for (ULONG i = 0; i < pipes && i < KV_MAX_PIPES; ++i) {
        Ext->PipeHandle[i] = info->Pipes[i].PipeHandle;
        Ext->PipeInfo[i] = info->Pipes[i];
        Ext->MaximumPacketSize = info->Pipes[i].MaximumPacketSize;
        Ext->NumberOfPipes = i + 1;
    }

    ExFreePool(urb);
    ExFreePool(list);
    return STATUS_SUCCESS;
}

static NTSTATUS KvConfigureDevice(PDEVICE_EXTENSION Ext)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), KV_TAG);
    if (!urb) {
        KvPrint("Failed to allocate mem for config Descriptor\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The header is read first only to learn wTotalLength, and the full descriptor is then read in
    // a second request of that size.
    ULONG size = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    PUSB_CONFIGURATION_DESCRIPTOR config =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, size, KV_TAG);
    if (!config) {
        KvPrint("Failed to allocate mem for config Descriptor\n");
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, NULL, size,
                                 NULL);
    NTSTATUS status = KvCallUsbd(Ext, urb, 0);
    if (!NT_SUCCESS(status) ||
        urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        KvPrint("UsbBuildGetDescriptorRequest failed\n");
        if (NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        ExFreePool(config);
        ExFreePool(urb);
        return status;
    }

    size = config->wTotalLength;
    ExFreePool(config);
    // A wTotalLength shorter than the header itself is refused before the second read.
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        KvPrint("Failed to read configuration descriptor\n");
        ExFreePool(urb);
        return STATUS_UNSUCCESSFUL;
    }
    config = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, size, KV_TAG);
    if (!config) {
        KvPrint("Failed to alloc mem for config Descriptor\n");
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, NULL, size,
                                 NULL);
    status = KvCallUsbd(Ext, urb, 0);
    ExFreePool(urb);
    // The second read must report the same wTotalLength as the first; otherwise the descriptor is
    // discarded.
    if (!NT_SUCCESS(status) || config->wTotalLength != size) {
        KvPrint("Failed to read configuration descriptor\n");
        ExFreePool(config);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }

    if (Ext->UsbConfigurationDescriptor)
        ExFreePool(Ext->UsbConfigurationDescriptor);
    Ext->UsbConfigurationDescriptor = config;
    // The remote-wakeup bit decides whether KvHandleStartDevice issues a wait-wake request.
    InterlockedExchange(&Ext->WaitWakeEnable, (config->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) ? 1 : 0);

    // The new descriptor stays in the extension even if interface selection fails.
    return KvSelectInterfaces(Ext, config);
}

NTSTATUS KvReadAndSelectDescriptors(PDEVICE_EXTENSION Ext)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), KV_TAG);
    if (!urb) {
        KvPrint("Failed to allocate memory for pUsb\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // On success the device descriptor replaces any earlier one; KvGetProductName later reads
    // iProduct from it.
    PUSB_DEVICE_DESCRIPTOR device = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), KV_TAG);
    if (!device) {
        KvPrint("Failed to allocate memory for pUsbDeviceDescriptor\n");
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device, NULL,
                                 sizeof(USB_DEVICE_DESCRIPTOR), NULL);
    NTSTATUS status = KvCallUsbd(Ext, urb, 0);
    ExFreePool(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(device);
        return status;
    }
    if (Ext->UsbDeviceDescriptor)
        ExFreePool(Ext->UsbDeviceDescriptor);
    Ext->UsbDeviceDescriptor = device;
    return KvConfigureDevice(Ext);
}

// Each pointer is taken and nulled in one atomic step, so a second call or a concurrent one finds
// NULL and frees nothing twice.
VOID KvReleaseDescriptors(PDEVICE_EXTENSION Ext)
{
    PVOID p;
    if ((p = InterlockedExchangePointer((PVOID*)&Ext->UsbConfigurationDescriptor, NULL)) != NULL)
        ExFreePool(p);
    if ((p = InterlockedExchangePointer((PVOID*)&Ext->UsbInterface, NULL)) != NULL)
        ExFreePool(p);
    if ((p = InterlockedExchangePointer((PVOID*)&Ext->UsbDeviceDescriptor, NULL)) != NULL)
        ExFreePool(p);
}

NTSTATUS KvDeconfigureDevice(PDEVICE_EXTENSION Ext)
{
    ULONG size = sizeof(struct _URB_SELECT_CONFIGURATION);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, KV_TAG);
    if (!urb) {
        KvPrint("Failed to allocate pUsb\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A select-configuration request with a NULL descriptor returns the device to the unconfigured
    // state.
    UsbBuildSelectConfigurationRequest(urb, (USHORT)size, NULL);
    NTSTATUS status = KvCallUsbd(Ext, urb, 0);
    ExFreePool(urb);
    return status;
}
