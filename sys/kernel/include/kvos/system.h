// The simulated system around a driver: not part of any kernel. A test (or
// kv5120-cli) resets the system, stores registry values, loads a driver,
// plugs a device in through the Plug and Play manager, opens it from the
// application side, drives Plug and Play and power, and reads the debug
// lines and the verifier's findings.
//
//   kvsys::Reset();                                   // fresh system, verifier on
//   kvsys::RegistrySetDword(kvsys::kKv5120Parameters, u"KvIdleEnable", 1);
//   PDRIVER_OBJECT drv = kvsys::LoadDriver(DriverEntry, u"KV5120", &st);
//   usbsim::Device* dev = usbsim::CreateDevice({});   // bus PDO + device
//   kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
//   kvsys::PnpAddDevice(node, drv); kvsys::PnpStart(node);
//   kvsys::Handle* h; kvsys::OpenByInterface(kGuid, &h);
//   kvsys::DeviceIoControl(h, 0x220040, nullptr, 0, out, 4, &bytes);
//   kvsys::Close(h); kvsys::PnpRemove(node); usbsim::DestroyDevice(dev);
//   kvsys::UnloadDriver(drv);                         // leak check by tag
//   kvsys::Shutdown();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kvos/wdm.h"

namespace kvsys {

// ---------------------------------------------------------------- lifetime

struct SystemConfig {
  // The layer's clock runs this many times faster than real time: waits with
  // a time-out, timers and the bus's delays all follow it, so a 10 s time-out
  // takes 10 ms of real time at 1000.
  double clockRate = 1.0;
  // The WDM version IoIsWdmVersionAvailable reports (1.32: Windows XP and later).
  UCHAR wdmMajor = 1;
  UCHAR wdmMinor = 0x20;
  bool verifier = true;
  // Real milliseconds after which a request, a wait without limit or a spin
  // lock that is never given up counts as stuck: the verifier prints its
  // report and ends the process, so a test fails instead of hanging.
  // 0 waits for ever. KVOS_STUCK_MS in the environment overrides it.
  uint32_t stuckAfterMs = 20000;
  // When not 0, a thread that releases a spin lock back to PASSIVE_LEVEL
  // sleeps a random 0 ... preemptUs real microseconds, so other threads run
  // in the windows between a driver's steps (races show up).
  uint32_t preemptUs = 0;
};

// Stops anything left of a previous system and starts a fresh one: empty
// registry, interfaces, debug lines, violations, failure injections; worker,
// timer/DPC and power manager threads running.
void Reset(const SystemConfig& config = {});
// Stops the threads (work items, DPCs and power requests still queued run
// first), reports every application request still unfinished as a stuck
// request, and frees everything the system holds.
void Shutdown();
// Waits (real time, bounded by timeoutMs) until the worker, DPC and power
// queues are empty and no bus transfer is waiting for its delay.
bool WaitIdle(uint32_t timeoutMs = 2000);
const SystemConfig& Config();

// ---------------------------------------------------------------- registry

inline constexpr std::u16string_view kKv5120Parameters =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KV5120\\Parameters";
void RegistrySetDword(std::u16string_view key, std::u16string_view name, ULONG value);
void RegistryDeleteValue(std::u16string_view key, std::u16string_view name);

// ---------------------------------------------------------------- drivers

// Calls DriverEntry with the registry path
// \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\<serviceName>.
// Returns NULL (and the status) when DriverEntry fails.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE driverEntry, std::u16string_view serviceName, NTSTATUS* status);
// Calls DriverUnload, then reports a violation for every pool allocation,
// request, descriptor list and work item still outstanding (by tag).
void UnloadDriver(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------- Plug and Play manager

struct DevNode;
enum class PnpState { Added, NotStarted, Started, QueryStopped, Stopped, QueryRemoved, SurpriseRemoved, Removed };

// A device node for a bus driver's physical device object (usbsim::Pdo).
DevNode* CreateDevNode(PDEVICE_OBJECT pdo);
// Calls the driver's AddDevice for the node (once).
NTSTATUS PnpAddDevice(DevNode* node, PDRIVER_OBJECT driver);
// Each sends its request to the top of the node's stack and waits for it.
// An order the Plug and Play manager would never send (a stop before a query
// stop, anything after remove, ...) is refused with STATUS_INVALID_DEVICE_STATE
// without reaching the driver. A failed query stop / query remove is followed
// by the matching cancel, as the manager does; a failed start leaves the node
// NotStarted (only remove is allowed then).
NTSTATUS PnpStart(DevNode* node);
NTSTATUS PnpQueryStop(DevNode* node);
NTSTATUS PnpCancelStop(DevNode* node);
NTSTATUS PnpStop(DevNode* node);
NTSTATUS PnpQueryRemove(DevNode* node);
NTSTATUS PnpCancelRemove(DevNode* node);
NTSTATUS PnpSurpriseRemoval(DevNode* node);
NTSTATUS PnpRemove(DevNode* node);
// Takes the node to Removed by a legal road from whatever state it is in (a
// pending query stop is cancelled, a stopped node started again, a started
// one asked first): how a test or the soak ends a device.
NTSTATUS PnpRemoveFromAnyState(DevNode* node);
// caps->Size/Version are filled as the manager does (64, 1) unless
// keepCallerHeader is true (then the caller's Size and Version go down as given).
NTSTATUS PnpQueryCapabilities(DevNode* node, DEVICE_CAPABILITIES* caps, bool keepCallerHeader = false);
PnpState GetPnpState(DevNode* node);
PDEVICE_OBJECT TopOfStack(DevNode* node);  // NULL before AddDevice or after remove
// Counts of requests the manager has sent, by PnP minor code.
unsigned PnpSentCount(DevNode* node, UCHAR minor);

// ---------------------------------------------------------------- power manager

NTSTATUS PoQuerySystemPower(DevNode* node, SYSTEM_POWER_STATE state);
NTSTATUS PoSetSystemPower(DevNode* node, SYSTEM_POWER_STATE state);
// The device state last reported with PoSetPowerState by any device of the node.
DEVICE_POWER_STATE ReportedDevicePower(DevNode* node);
// Power requests sent through PoRequestPowerIrp for the node, by minor code.
unsigned PoRequestedCount(DevNode* node, UCHAR minor);

// ---------------------------------------------------------------- WMI

struct WmiRegInfo {
  ULONG flags = 0;
  std::u16string registryPath;
  std::u16string mofResourceName;
  PDEVICE_OBJECT pdo = nullptr;
};
bool WmiRegistered(DevNode* node);
NTSTATUS WmiQueryRegInfo(DevNode* node, WmiRegInfo* info);
// bytes: bytes written, or bytes needed with STATUS_BUFFER_TOO_SMALL.
NTSTATUS WmiQuerySingleInstance(DevNode* node, const GUID& guid, void* buffer, ULONG size, ULONG* bytes);
NTSTATUS WmiChangeSingleInstance(DevNode* node, const GUID& guid, const void* data, ULONG size);
NTSTATUS WmiChangeSingleItem(DevNode* node, const GUID& guid, ULONG itemId, const void* data, ULONG size);

// ---------------------------------------------------------------- application side (I/O manager)

struct Handle;
std::vector<std::u16string> InterfaceLinks(const GUID& interfaceClass, bool enabledOnly = true);
// Opens the index-th enabled interface of the class (create request). Returns
// the create's status; *handle is set only on success.
NTSTATUS OpenByInterface(const GUID& interfaceClass, Handle** handle, size_t index = 0);
// Cleanup then close; the handle is gone afterwards whatever the status.
NTSTATUS Close(Handle* handle);

// Synchronous I/O: waits for completion without limit. bytes may be NULL.
// Reads and writes use direct I/O (a descriptor list over the caller's
// buffer); device control codes follow their method (METHOD_BUFFERED: one
// system buffer for input and output, as large as the larger of the two).
NTSTATUS Read(Handle* handle, void* buffer, ULONG length, ULONG* bytes);
NTSTATUS Write(Handle* handle, const void* buffer, ULONG length, ULONG* bytes);
NTSTATUS DeviceIoControl(Handle* handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                         ULONG* bytes);

// Asynchronous I/O: the buffers must stay alive until the request is done.
struct AsyncIo;
AsyncIo* StartRead(Handle* handle, void* buffer, ULONG length);
AsyncIo* StartWrite(Handle* handle, const void* buffer, ULONG length);
AsyncIo* StartDeviceIoControl(Handle* handle, ULONG code, const void* in, ULONG inLength, void* out,
                              ULONG outLength);
// Real milliseconds (not the layer's clock); UINT32_MAX waits up to the stuck
// time, then stops the process with the verifier's report.
bool Wait(AsyncIo* io, uint32_t timeoutMs);
bool IsDone(AsyncIo* io);
BOOLEAN Cancel(AsyncIo* io);  // IoCancelIrp on the request if still in progress
NTSTATUS Status(AsyncIo* io);  // STATUS_PENDING while in progress
ULONG Information(AsyncIo* io);
// Waits for completion and frees the record. A request not done within the
// stuck time is reported (kRuleStuckRequest) and cancelled; one that does not
// end then either stops the process with the verifier's report.
NTSTATUS Finish(AsyncIo* io, ULONG* bytes = nullptr);

// ---------------------------------------------------------------- debug output

std::vector<std::string> DebugLines();  // each as printed, with its line feed
void ClearDebugLines();
// True when some line equals text exactly (with or without its line feed).
bool HasDebugLine(std::string_view text);
size_t CountDebugLines(std::string_view text);

// ---------------------------------------------------------------- failure injection

// SystemConfig::preemptUs for the calling thread only (a racing thread of a
// test dawdles in its windows while the others run at full speed).
void SetThreadPreemptUs(uint32_t us);

// After `skip` more successful allocations with this tag, fail the next
// `count` ones (tag 0: any tag).
void InjectPoolFailure(ULONG tag, unsigned skip, unsigned count);
void InjectMapFailure(unsigned skip, unsigned count);         // MmGetSystemAddressForMdlSafe
void InjectIrpAllocationFailure(unsigned skip, unsigned count);  // IoAllocateIrp, IoBuildDeviceIoControlRequest
void InjectMdlAllocationFailure(unsigned skip, unsigned count);  // IoAllocateMdl
void InjectWorkItemFailure(unsigned skip, unsigned count);    // IoAllocateWorkItem
void InjectCreateDeviceFailure(NTSTATUS status);              // next IoCreateDevice
void InjectAttachFailure();                                   // next IoAttachDeviceToDeviceStack
void InjectInterfaceRegistrationFailure(NTSTATUS status);     // next IoRegisterDeviceInterface
void InjectWmiRegistrationFailure(NTSTATUS status);           // next IoWMIRegistrationControl(REGISTER)
// A wait with a time-out ends at once (STATUS_TIMEOUT unless already
// signalled) and a timer set falls due at once: the clock jumped.
void InjectTimerFailure(unsigned skip, unsigned count);

// Failures at random points: each call of the kind fails with this chance,
// in thousandths, beside the counted injections above.
struct FailureRates {
  unsigned pool = 0;      // ExAllocatePoolWithTag, any tag
  unsigned irp = 0;       // IoAllocateIrp, IoBuildDeviceIoControlRequest, PoRequestPowerIrp
  unsigned mdl = 0;       // IoAllocateMdl
  unsigned map = 0;       // MmGetSystemAddressForMdlSafe
  unsigned workItem = 0;  // IoAllocateWorkItem
  unsigned timer = 0;     // waits with a time-out and timers, as InjectTimerFailure
};
void InjectRandomFailures(uint64_t seed, const FailureRates& rates);
// How many injected failures of any kind have happened since Reset.
unsigned InjectedFailures();

// ---------------------------------------------------------------- pool accounting

std::map<std::string, size_t> OutstandingPoolByTag();  // "BulK" -> count
size_t OutstandingIrps();  // allocated or built, not yet freed
size_t OutstandingMdls();
size_t UnfinishedApplicationRequests();  // sent by the I/O manager, not yet completed

// ---------------------------------------------------------------- verifier

struct Violation {
  std::string rule;    // e.g. "double completion"
  std::string detail;  // what, where, which request or tag
};
// Called on the thread that broke the rule. The default (no hook installed)
// prints the report to stderr and aborts the process.
using ViolationHook = std::function<void(const Violation&)>;
void SetViolationHook(ViolationHook hook);
std::vector<Violation> Violations();
void ClearViolations();
std::string ViolationReport();  // all violations so far, one per line
void SetVerifierEnabled(bool on);

// The rules' names as they appear in Violation::rule.
inline constexpr const char* kRuleDoubleCompletion = "request completed twice";
inline constexpr const char* kRuleCompletedWhileOwnedBelow = "request completed while a lower driver owns it";
inline constexpr const char* kRulePoolLeak = "pool allocation left at unload";
inline constexpr const char* kRuleObjectLeak = "request, descriptor list or work item left at unload";
inline constexpr const char* kRuleIoCountAtDelete = "outstanding-I/O count not back to its base at delete";
inline constexpr const char* kRuleDeleteWithRequests = "device object deleted with requests in flight";
inline constexpr const char* kRuleLockOrder = "spin lock released out of order";
inline constexpr const char* kRuleIrql = "wrong IRQL";
inline constexpr const char* kRulePending = "pending status and IoMarkIrpPending disagree";
inline constexpr const char* kRuleStack = "stack location misuse";
inline constexpr const char* kRuleFreeInFlight = "request freed while in flight";
inline constexpr const char* kRulePoolMisuse = "pool misuse";
inline constexpr const char* kRuleMdl = "descriptor list misuse";
inline constexpr const char* kRuleBufferOverrun = "reported bytes exceed the caller's buffer";
inline constexpr const char* kRuleDeleteRegistered = "device object deleted while registered with WMI";
inline constexpr const char* kRuleStuckRequest = "request never completed";
inline constexpr const char* kRuleIoWhileStopped = "request sent to a device its driver agreed to stop or remove";

// "STATUS_SUCCESS" for 0 and so on for every status this layer defines;
// NULL for any other value.
const char* StatusName(NTSTATUS status);

// ---------------------------------------------------------------- for bus drivers (usbsim)

// The driver on whose behalf this thread runs (completion from a bus thread);
// the verifier uses it to tell who completes a request.
class ScopedActingDevice {
 public:
  explicit ScopedActingDevice(PDEVICE_OBJECT device);
  ~ScopedActingDevice();
  ScopedActingDevice(const ScopedActingDevice&) = delete;
  ScopedActingDevice& operator=(const ScopedActingDevice&) = delete;

 private:
  PDEVICE_OBJECT previous_;
};
// Real time for an interval of the layer's clock (100 ns units).
std::chrono::nanoseconds LayerToReal(ULONGLONG hundredNs);
// Called by WaitIdle (true while the bus holds work that is due) and by
// Shutdown/Reset (stop the bus thread). Cleared by Reset.
void RegisterBusHooks(std::function<bool()> busy, std::function<void()> shutdown);
// A driver object for a bus driver (no DriverEntry, no unload check).
PDRIVER_OBJECT CreateBusDriver(std::u16string_view name);

}  // namespace kvsys
