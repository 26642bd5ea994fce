// KV5120 USB bulk function driver: the device extension and the routines the
// driver's units share.
#pragma once

#include <kvplatform.h>

#define KV_TAG 0x4B6C7542u // "BulK" in a pool dump
#define KV_DRIVER_VERSION 0x0100000F
#define KV_MAX_PIPES 6
#define KV_STAGE_SIZE 512
#define KV_MAX_TRANSFER 0x80000
#define KV_DEFAULT_READ_TIMEOUT 10000

#define KvPrint(...) DbgPrint("KV5120: " __VA_ARGS__)

// Interface class the applications open the device by.
// {4C9E98D5-9665-4ABA-81A1-BD6F3CC813F3}
extern const GUID GUID_CLASS_KV5120;
// {BBA21300-6DD3-11D2-B844-00C04FAD5171}
extern const GUID KV5120_WMI_GUID;

enum KV_DEVSTATE : ULONG {
    NotStarted = 0,
    Stopped = 1,
    Working = 2,
    PendingStop = 3,
    PendingRemove = 4,
    SurpriseRemoved = 5,
    Removed = 6,
};

enum KV_QUEUE_STATE : ULONG {
    HoldRequests = 0,
    AllowRequests = 1,
    FailRequests = 2,
};

// Where the driver's wait-wake request is. The power manager may finish one
// that never reached the stack (the device going away), so a cancel must know
// whether the request passed this driver before it touches it.
enum KV_WW_STAGE : LONG {
    KV_WW_IDLE = 0,
    KV_WW_REQUESTED = 1,       // asked for, not yet in our dispatch
    KV_WW_BELOW = 2,           // passed down with our completion routine
    KV_WW_CANCELLED_EARLY = 3, // cancelled before it reached our dispatch
};

enum KV_WDM_VERSION : ULONG {
    WinXpOrBetter = 0,
    Win2kOrBetter = 1,
    WinMeOrBetter = 2,
    Win98OrBetter = 3,
};

typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT TopOfStackDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    UNICODE_STRING InterfaceName;
    DEVICE_CAPABILITIES DeviceCapabilities;

    PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR UsbConfigurationDescriptor;
    PUSBD_INTERFACE_INFORMATION UsbInterface;
    USBD_PIPE_HANDLE PipeHandle[KV_MAX_PIPES];
    USBD_PIPE_INFORMATION PipeInfo[KV_MAX_PIPES];
    ULONG NumberOfPipes;
    USHORT MaximumPacketSize;
    PUCHAR PipeOpen;

    ULONG DeviceState;
    ULONG PrevDevState;
    KSPIN_LOCK DevStateLock;

    SYSTEM_POWER_STATE SysPower;
    DEVICE_POWER_STATE DevPower;

    ULONG QueueState;
    LIST_ENTRY NewRequestsQueue;
    KSPIN_LOCK QueueLock;

    KEVENT RemoveEvent;
    KEVENT StopEvent;
    LONG OutStandingIO;
    KSPIN_LOCK IOCountLock;

    LONG SSEnable;
    LONG SSRegistryEnable;
    KTIMER Timer;
    KDPC DeferredProcCall;
    KEVENT NoIdleReqPendEvent;
    KEVENT NoDpcWorkItemPendingEvent;
    BOOLEAN IdlePrepared;

    PIRP WaitWakeIrp;
    LONG FlagWWCancel;
    LONG FlagWWOutstanding;
    LONG WaitWakeStage; // KV_WW_*: where our wait-wake request is
    LONG WaitWakeEnable;
    // Power requests this driver asked the power manager for (wait-wake and
    // device power) whose callbacks have not run yet: a remove waits for 0.
    LONG PowerRequests;
    KEVENT NoPowerRequests;

    WMILIB_CONTEXT WmiLibInfo;
    ULONG WdmVersion;

    ULONG ReadTimeout;
    LONG LanguageId;
    LONG InUse;
    LONG OpenCount;
    UCHAR VendorFlag;
    KSPIN_LOCK VendorLock;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// Driver-wide data.
extern UNICODE_STRING KvRegistryPath;
extern ULONG KvDebugLevel;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Outstanding-I/O count.
LONG KvIoIncrement(PDEVICE_EXTENSION Ext);
BOOLEAN KvIoAcquire(PDEVICE_EXTENSION Ext);
LONG KvIoDecrement(PDEVICE_EXTENSION Ext);

// Device state under the state lock.
ULONG KvGetState(PDEVICE_EXTENSION Ext);

// Power states and the capabilities are written by completion routines and
// the Plug and Play thread and read by others: all under the state lock.
DEVICE_POWER_STATE KvGetDevPower(PDEVICE_EXTENSION Ext);
VOID KvSetDevPower(PDEVICE_EXTENSION Ext, DEVICE_POWER_STATE State);
SYSTEM_POWER_STATE KvGetSysPower(PDEVICE_EXTENSION Ext);
VOID KvSetSysPower(PDEVICE_EXTENSION Ext, SYSTEM_POWER_STATE State);
VOID KvGetCapabilities(PDEVICE_EXTENSION Ext, PDEVICE_CAPABILITIES Caps);
VOID KvSetCapabilities(PDEVICE_EXTENSION Ext, const DEVICE_CAPABILITIES* Caps);

// A word other threads change with interlocked operations, read whole.
inline LONG KvReadLong(volatile LONG* Value)
{
    return InterlockedCompareExchange(Value, 0, 0);
}

// Dispatch routines.
NTSTATUS KvDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchDevCtrl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchPnP(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvDispatchSysCtrl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS KvAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID KvDriverUnload(PDRIVER_OBJECT DriverObject);

// USB requests.
NTSTATUS KvCallUsbd(PDEVICE_EXTENSION Ext, PURB Urb, ULONG TimeoutMs);
NTSTATUS KvReadAndSelectDescriptors(PDEVICE_EXTENSION Ext);
NTSTATUS KvDeconfigureDevice(PDEVICE_EXTENSION Ext);
VOID KvReleaseDescriptors(PDEVICE_EXTENSION Ext);
NTSTATUS KvResetPipe(PDEVICE_EXTENSION Ext, USBD_PIPE_HANDLE Pipe);
NTSTATUS KvGetPortStatus(PDEVICE_EXTENSION Ext);
VOID KvResetAfterFailedSubmit(PDEVICE_EXTENSION Ext, NTSTATUS Status);
NTSTATUS KvVendorRequest(PDEVICE_EXTENSION Ext, UCHAR Request, USHORT Value, ULONG Flags,
                         PVOID Buffer, ULONG Length, PULONG Transferred);
NTSTATUS KvBulkTransfer(PDEVICE_EXTENSION Ext, ULONG Pipe, ULONG Flags, PVOID Buffer,
                        ULONG Length, PULONG Transferred, ULONG TimeoutMs);
ULONG KvPipeDirection(PDEVICE_EXTENSION Ext, ULONG Pipe);
NTSTATUS KvLoadFirmware(PDEVICE_EXTENSION Ext);

// Power and wait-wake.
NTSTATUS KvIssueWaitWake(PDEVICE_EXTENSION Ext);
VOID KvCancelWaitWake(PDEVICE_EXTENSION Ext);

// WMI.
NTSTATUS KvWmiRegistration(PDEVICE_EXTENSION Ext);
NTSTATUS KvWmiDeRegistration(PDEVICE_EXTENSION Ext);
