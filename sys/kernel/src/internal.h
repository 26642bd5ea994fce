// Shared state of the layer's implementation files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kvos/system.h"
#include "kvos/usb.h"
#include "kvos/wdm.h"
#include "kvos/wmilib.h"

namespace kvsys {
// The node's gate for requests from outside the stack (false: removal begun).
bool EnterNodeIo(DevNode* node);
void LeaveNodeIo(DevNode* node);
// The node's Plug and Play state as text when its function driver has agreed
// to stop or remove it (or has not been started) and no Plug and Play
// request is on its way; NULL while the device may be sent requests.
const char* NodeStoppedForIo(DevNode* node);
// A Plug and Play request reached the node's bus driver.
void NotePnpAtBus(DevNode* node, UCHAR minor);
}  // namespace kvsys

namespace kvimpl {

// ---------------------------------------------------------------- verifier

void Report(const char* rule, const std::string& detail);
bool VerifierOn();
// Real milliseconds after which something never done counts as stuck (0: never).
uint32_t StuckAfterMs();
// SystemConfig::preemptUs.
uint32_t PreemptUs();
// Reports a stuck request or wait, prints every violation so far with what
// is still in flight, and ends the process: the thread cannot go on.
[[noreturn]] void StuckStop(const std::string& detail);
// What is in flight: live requests and the tracked outstanding-I/O counts.
std::string InFlightReport();
std::string Hex(const void* p);
std::string TagText(ULONG tag);

// ---------------------------------------------------------------- threads

// A queue of jobs run one at a time on its own thread.
class JobThread {
 public:
  void Start(const char* name, KIRQL irql);
  void Post(std::function<void()> job);
  void Stop();  // runs what is queued, then ends
  bool Idle();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool running_ = false;  // a job is running
  KIRQL irql_ = PASSIVE_LEVEL;
  std::thread thread_;
};

JobThread& Worker();
JobThread& PowerThread();

void StartTimerThread();
void StopTimerThread();
bool TimerThreadIdle();
// True when the block [p, p + size) holds a set timer or a queued DPC.
bool BlockHoldsTimerOrDpc(const void* p, size_t size, std::string* what);

// ---------------------------------------------------------------- acting device

PDEVICE_OBJECT ActingDevice();
void SetActingDevice(PDEVICE_OBJECT d);
struct ActingScope {
  explicit ActingScope(PDEVICE_OBJECT d) : prev(ActingDevice()) { SetActingDevice(d); }
  ~ActingScope() { SetActingDevice(prev); }
  PDEVICE_OBJECT prev;
};
struct IrqlScope {
  explicit IrqlScope(KIRQL level);
  ~IrqlScope();
  KIRQL prev;
};

// ---------------------------------------------------------------- clock

LONGLONG NowLayer();  // 100 ns units, interrupt time
std::chrono::steady_clock::time_point RealDeadline(LONGLONG layerInterval);

// ---------------------------------------------------------------- dispatcher

std::mutex& DispatcherMutex();
std::condition_variable& DispatcherCv();
void SignalObject(DISPATCHER_HEADER* h);  // with the dispatcher mutex held

// ---------------------------------------------------------------- injection

struct Injection {
  unsigned skip = 0;
  unsigned count = 0;
  ULONG tag = 0;
  unsigned permille = 0;  // random failures, beside the counted ones
};
bool ShouldFail(Injection& inj, ULONG tag = 0);
struct Injections {
  Injection pool, map, irp, mdl, workItem, timer;
  NTSTATUS createDevice = STATUS_SUCCESS;
  bool attach = false;
  NTSTATUS interfaceRegistration = STATUS_SUCCESS;
  NTSTATUS wmiRegistration = STATUS_SUCCESS;
};
Injections& Inject();
std::mutex& InjectMutex();
void ResetInjections();

// ---------------------------------------------------------------- pool

// Layer-owned pool memory (not counted against a driver).
PVOID AllocSystem(SIZE_T size);
void FreeSystem(PVOID p);
std::map<std::string, size_t> PoolOutstanding();
void ResetPool();

// ---------------------------------------------------------------- objects

struct DeviceInfo {
  bool isPdo = false;
  kvsys::DevNode* node = nullptr;
  PDEVICE_OBJECT lower = nullptr;  // attached to
  std::atomic<bool> deleted{false};
  const volatile LONG* ioCount = nullptr;
  LONG ioBase = 0;
  // Read by the WMI sender on its own thread while a remove deregisters.
  std::atomic<bool> wmiRegistered{false};
  std::u16string instance;
  // Reported with PoSetPowerState before the device joined a node's stack.
  DEVICE_POWER_STATE reported = PowerDeviceUnspecified;
  std::atomic<int> refs{1};  // one for the device object itself until IoDeleteDevice
};
DeviceInfo* Info(PDEVICE_OBJECT d);
void DeviceRef(PDEVICE_OBJECT d);
void DeviceUnref(PDEVICE_OBJECT d);
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT pdo);

enum class IrpKind { Allocated, Built, User, Pnp, Power };
enum class IrpState { Idle, InFlight, Completing, Owned, Final, Freed };

struct IrpShadow {
  IrpKind kind = IrpKind::Allocated;
  IrpState state = IrpState::Idle;
  std::vector<PDEVICE_OBJECT> path;       // by location, while active
  std::vector<unsigned long long> serial;  // dispatch serial by location
  // By location, in serial order: each IoMarkIrpPending, and each time the
  // completion walk left the location.
  std::vector<std::vector<unsigned long long>> marks;
  std::vector<std::vector<unsigned long long>> passes;
  // Built requests: buffered output to copy back.
  PVOID builtOut = nullptr;
  ULONG builtOutLength = 0;
  bool builtBuffered = false;
  // User, PnP and power requests: called when completion reaches the top.
  std::function<void(PIRP)> onFinal;
  bool systemOwnedMdl = false;
};
IrpShadow* Shadow(PIRP irp);
std::mutex& IrpMutex();
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
void FreeIrpMemory(PIRP irp);
size_t LiveIrpCount(bool driverOwnedOnly);
size_t UnfinishedUserIrps(std::vector<std::string>* descriptions);
std::vector<std::string> LiveIrpDescriptions();
void ResetIrps();

PMDL AllocateMdl(PVOID va, ULONG length, bool systemOwned);
size_t LiveMdlCount(bool driverOwnedOnly);
void FreeMdlMemory(PMDL mdl);
// The registration answer of IRP_MN_REGINFO travels in the request's buffer.
struct WmiRegInfoAnswer {
  ULONG flags;
  UNICODE_STRING* registryPath;
  UNICODE_STRING mofResourceName;
  UNICODE_STRING instanceName;
  PDEVICE_OBJECT pdo;
};
size_t LiveWorkItemCount();
void ResetObjects();
// "device D: outstanding-I/O count N (base B)" for every tracked device.
std::vector<std::string> TrackedIoCounts();

// Interfaces, registry, WMI.
void ResetInterfaces();
void ResetRegistry();
struct InterfaceEntry {
  GUID guid;
  PDEVICE_OBJECT pdo;
  bool enabled;
  std::u16string link;
};
std::vector<InterfaceEntry> Interfaces();
void RegistrySet(std::u16string_view key, std::u16string_view name, ULONG value);
void RegistryDelete(std::u16string_view key, std::u16string_view name);

// Power: reported device state per node, counts.
void NotePowerReported(PDEVICE_OBJECT d, DEVICE_POWER_STATE s);
void NotePowerRequested(PDEVICE_OBJECT d, UCHAR minor);

// Spin lock bookkeeping: a lock this thread still holds.
bool ThreadHolds(PKSPIN_LOCK lock);
PKSPIN_LOCK CancelLock();

void SetClockRate(double rate);
void ResetDebug();
std::vector<std::string> DebugSnapshot();
bool RegistryGet(std::u16string_view key, std::u16string_view name, ULONG* value, bool* keyExists);
void ResetWorkItems();

std::u16string ToU16(std::string_view s);
std::string ToUtf8(std::u16string_view s);
std::u16string Lower(std::u16string_view s);
std::u16string GuidText(const GUID& g);

}  // namespace kvimpl
