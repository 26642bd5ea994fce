// WMI: one data block holding the debug level and the model name.
#include "kv5120.h"

const GUID KV5120_WMI_GUID = {0xbba21300, 0x6dd3, 0x11d2,
                              {0xb8, 0x44, 0x00, 0xc0, 0x4f, 0xad, 0x51, 0x71}};

// Registers one GUID with one instance. Its block at index 0 is the only one, so every callback
// refuses any other GuidIndex.
static WMIGUIDREGINFO KvWmiGuidList[1] = {{&KV5120_WMI_GUID, 1, 0}};

static const WCHAR KvModelName[] = KV_WIDE("KV5120Usb");

// Data item ID of the debug level, the only item KvSetWmiDataItem lets a caller change.
#define WMI_KV5120_DEBUG_LEVEL 1

// Names instances after the physical device object, and hands WMI the driver's registry path and
// the MOF resource name.
static NTSTATUS KvQueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags,
                                  PUNICODE_STRING InstanceName, PUNICODE_STRING* RegistryPath,
                                  PUNICODE_STRING MofResourceName, PDEVICE_OBJECT* Pdo)
{
    static WCHAR mofName[] = KV_WIDE("MofResourceName");
    UNREFERENCED_PARAMETER(InstanceName);
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    *RegFlags = WMIREG_FLAG_INSTANCE_PDO;
    *RegistryPath = &KvRegistryPath;
    *Pdo = ext->PhysicalDeviceObject;
    RtlInitUnicodeString(MofResourceName, mofName);
    return STATUS_SUCCESS;
}

// Builds the block as the debug level (a ULONG), then the name's byte count (a USHORT), then the
// name. For KV5120Usb the name is 10 wide characters, or 20 bytes, so the block is 4 + 2 + 20 = 26
// bytes.
static NTSTATUS KvQueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
                                    ULONG InstanceIndex, ULONG InstanceCount,
                                    PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(InstanceCount);
    NTSTATUS status;
    ULONG size = 0;
    if (GuidIndex != 0) {
        status = STATUS_WMI_GUID_NOT_FOUND;
    } else {
        USHORT nameBytes = (USHORT)sizeof(KvModelName); // terminating 0 included
        size = sizeof(ULONG) + sizeof(USHORT) + nameBytes;
        // size keeps its value on this path too, so WmiCompleteRequest can report how large a
        // buffer the caller needs.
        if (BufferAvail < size) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            ULONG level = KvDebugLevel;
            RtlCopyMemory(Buffer, &level, sizeof(ULONG));
            RtlCopyMemory(Buffer + sizeof(ULONG), &nameBytes, sizeof(USHORT));
            RtlCopyMemory(Buffer + sizeof(ULONG) + sizeof(USHORT), KvModelName, nameBytes);
            if (InstanceLengthArray)
                *InstanceLengthArray = size;
            status = STATUS_SUCCESS;
        }
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, size, IO_NO_INCREMENT);
}

// Only the 4-byte debug level can be set as a whole block; the name is never taken from the
// caller. Any other size is refused, and the level is left unchanged.
static NTSTATUS KvSetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
                                  ULONG InstanceIndex, ULONG BufferSize, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    NTSTATUS status;
    ULONG info = 0;
    if (GuidIndex != 0) {
        status = STATUS_WMI_GUID_NOT_FOUND;
    } else if (BufferSize == sizeof(ULONG)) {
        RtlCopyMemory(&KvDebugLevel, Buffer, sizeof(ULONG));
        info = sizeof(ULONG);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_INFO_LENGTH_MISMATCH;
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, info, IO_NO_INCREMENT);
}

static NTSTATUS KvSetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
                                 ULONG InstanceIndex, ULONG DataItemId, ULONG BufferSize,
                                 PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    NTSTATUS status;
    ULONG info = 0;
    if (GuidIndex != 0) {
        status = STATUS_WMI_GUID_NOT_FOUND;
    } else if (DataItemId != WMI_KV5120_DEBUG_LEVEL) {
        // Every item ID other than the debug level is refused as read-only.
        status = STATUS_WMI_READ_ONLY;
    } else if (BufferSize == sizeof(ULONG)) {
        RtlCopyMemory(&KvDebugLevel, Buffer, sizeof(ULONG));
        info = sizeof(ULONG);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_INFO_LENGTH_MISMATCH;
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, info, IO_NO_INCREMENT);
}

// Fills the table WmiSystemControl reads, then registers the device object with WMI. No methods
// and no enable or disable callbacks are offered.
NTSTATUS KvWmiRegistration(PDEVICE_EXTENSION Ext)
{
    Ext->WmiLibInfo.GuidCount = sizeof(KvWmiGuidList) / sizeof(WMIGUIDREGINFO);
    Ext->WmiLibInfo.GuidList = KvWmiGuidList;
    Ext->WmiLibInfo.QueryWmiRegInfo = KvQueryWmiRegInfo;
    Ext->WmiLibInfo.QueryWmiDataBlock = KvQueryWmiDataBlock;
    Ext->WmiLibInfo.SetWmiDataBlock = KvSetWmiDataBlock;
    Ext->WmiLibInfo.SetWmiDataItem = KvSetWmiDataItem;
    Ext->WmiLibInfo.ExecuteWmiMethod = NULL;
    Ext->WmiLibInfo.WmiFunctionControl = NULL;
    return IoWMIRegistrationControl(Ext->FunctionalDeviceObject, WMIREG_ACTION_REGISTER);
}

NTSTATUS KvWmiDeRegistration(PDEVICE_EXTENSION Ext)
{
    return IoWMIRegistrationControl(Ext->FunctionalDeviceObject, WMIREG_ACTION_DEREGISTER);
}

// Refused with STATUS_DELETE_PENDING once the device is removed or KvIoAcquire fails. Otherwise
// the acquire is paired with the KvIoDecrement at the end, whatever the disposition.
NTSTATUS KvDispatchSysCtrl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    if (KvGetState(ext) == Removed || !KvIoAcquire(ext)) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }

    SYSCTL_IRP_DISPOSITION disposition;
    NTSTATUS status = WmiSystemControl(&ext->WmiLibInfo, DeviceObject, Irp, &disposition);
    switch (disposition) {
    // The WMI library or one of the callbacks above has already completed the request.
    case IrpProcessed:
        break;
    // The library handled the request but left its completion to the driver.
    case IrpNotCompleted:
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        break;
    // Not for this driver's block, so it is passed down unchanged to the next driver.
    case IrpForward:
    case IrpNotWmi:
    default:
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(ext->TopOfStackDeviceObject, Irp);
        break;
    }
    KvIoDecrement(ext);
    return status;
}
