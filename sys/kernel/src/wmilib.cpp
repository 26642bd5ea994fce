// The WMI library: decodes a system-control request for the provider it was
// sent to and calls the driver's callbacks.
#include "internal.h"


using namespace kvimpl;

// Records Status and the byte count in the IRP, completes it, and returns Status so a caller can
// return this call directly.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT, PIRP Irp, NTSTATUS Status, ULONG BufferUsed, CCHAR PriorityBoost) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = BufferUsed;
  IoCompleteRequest(Irp, PriorityBoost);
  return Status;
}

// Sets the disposition, then either leaves the IRP untouched and returns its current status (not
// WMI, or sent to another provider), or handles it here. Handling means looking up the GUID in
// GuidList and calling the matching WmiLibInfo callback; a callback that is called decides the
// IRP's completion itself.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // Minor codes above execute-method are not WMI requests, so the caller keeps the IRP and must
  // handle it.
  if (stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL || stack->MinorFunction > IRP_MN_EXECUTE_METHOD) {
    *IrpDisposition = IrpNotWmi;
    return Irp->IoStatus.Status;
  }
  // The provider ID names a device object by its address; a mismatch means the request belongs to
  // another device, and the caller passes it on.
  if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(DeviceObject)) {
    *IrpDisposition = IrpForward;
    return Irp->IoStatus.Status;
  }
  *IrpDisposition = IrpProcessed;
  ULONG index = 0;
  bool found = false;
  // Registration requests carry no GUID. All other requests name one through DataPath, and its
  // position in GuidList becomes the index passed to the callbacks. A null DataPath or an unlisted
  // GUID completes the request as not found.
  if (stack->MinorFunction != IRP_MN_REGINFO) {
    auto* guid = static_cast<const GUID*>(stack->Parameters.WMI.DataPath);
    for (ULONG i = 0; guid && i < WmiLibInfo->GuidCount; ++i)
      if (*WmiLibInfo->GuidList[i].Guid == *guid) {
        index = i;
        found = true;
        break;
      }
    if (!found) return WmiCompleteRequest(DeviceObject, Irp, STATUS_WMI_GUID_NOT_FOUND, 0, IO_NO_INCREMENT);
  }
  auto* buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
  ULONG size = stack->Parameters.WMI.BufferSize;
  ULONG instance = stack->Parameters.WMI.InstanceIndex;
  switch (stack->MinorFunction) {
    case IRP_MN_REGINFO: {
      auto* answer = reinterpret_cast<WmiRegInfoAnswer*>(buffer);
      NTSTATUS s = STATUS_INVALID_DEVICE_REQUEST;
      // The callback writes straight into the caller's buffer, so the buffer must hold a whole
      // answer; on success the reported byte count is its size.
      if (WmiLibInfo->QueryWmiRegInfo && answer && size >= sizeof(WmiRegInfoAnswer))
        s = WmiLibInfo->QueryWmiRegInfo(DeviceObject, &answer->flags, &answer->instanceName, &answer->registryPath,
                                        &answer->mofResourceName, &answer->pdo);
      return WmiCompleteRequest(DeviceObject, Irp, s, NT_SUCCESS(s) ? sizeof(WmiRegInfoAnswer) : 0, IO_NO_INCREMENT);
    }
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      if (!WmiLibInfo->QueryWmiDataBlock)
        return WmiCompleteRequest(DeviceObject, Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
      // Query-all-data always starts at instance 0, and the callback is asked for one instance.
      if (stack->MinorFunction == IRP_MN_QUERY_ALL_DATA) instance = 0;
      // With InstanceCount 1, instance 0 passes and instance 1 fails as not found.
      if (instance >= WmiLibInfo->GuidList[index].InstanceCount)
        return WmiCompleteRequest(DeviceObject, Irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0, IO_NO_INCREMENT);
      // The length array lives in the request's driver context so it
      // outlasts the callback.
      auto* lengths = reinterpret_cast<PULONG>(&Irp->Tail.Overlay.DriverContext[0]);
      *lengths = 0;
      // The length slot is cleared before the call, so nothing stale is left in it.
      return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, instance, 1, lengths, size, buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      // Without a set callback the block is reported read-only rather than invalid.
      if (!WmiLibInfo->SetWmiDataBlock)
        return WmiCompleteRequest(DeviceObject, Irp, STATUS_WMI_READ_ONLY, 0, IO_NO_INCREMENT);
      return WmiLibInfo->SetWmiDataBlock(DeviceObject, Irp, index, instance, size, buffer);
    case IRP_MN_CHANGE_SINGLE_ITEM:
      if (!WmiLibInfo->SetWmiDataItem)
        return WmiCompleteRequest(DeviceObject, Irp, STATUS_WMI_READ_ONLY, 0, IO_NO_INCREMENT);
      return WmiLibInfo->SetWmiDataItem(DeviceObject, Irp, index, instance, stack->Parameters.WMI.DataItemId, size,
                                        buffer);
    case IRP_MN_EXECUTE_METHOD:
      if (!WmiLibInfo->ExecuteWmiMethod)
        return WmiCompleteRequest(DeviceObject, Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
      // The buffer size is passed twice, in the slots after the 0.
      return WmiLibInfo->ExecuteWmiMethod(DeviceObject, Irp, index, instance, 0, size, size, buffer);
    // Only the enable and disable minor codes for events and collection reach here. Events map to
    // event control and the rest to data-block control; without a callback the request simply
    // succeeds.
    default: {
      bool enable = stack->MinorFunction == IRP_MN_ENABLE_EVENTS || stack->MinorFunction == IRP_MN_ENABLE_COLLECTION;
      auto kind = (stack->MinorFunction == IRP_MN_ENABLE_EVENTS || stack->MinorFunction == IRP_MN_DISABLE_EVENTS)
                      ? WmiEventControl
                      : WmiDataBlockControl;
      if (WmiLibInfo->WmiFunctionControl)
        return WmiLibInfo->WmiFunctionControl(DeviceObject, Irp, index, kind, enable ? TRUE : FALSE);
      return WmiCompleteRequest(DeviceObject, Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    }
  }
}
