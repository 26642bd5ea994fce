// The simulated system around a driver: lifetime, drivers, the Plug and Play
// and power manager, WMI requests and the application-side I/O manager.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal.h"


using namespace kvimpl;

namespace kvsys {

// One node per physical device object, made by CreateDevNode and owned by g_nodes until
// FreeEverything. mu guards state, added, sent, pnpBusy, pnpMinor, agreed, requested and reported.
// gateMutex guards inside and removing.
struct DevNode {
  PDEVICE_OBJECT pdo = nullptr;
  // The state starts at Added, but StateIn ignores it until added is set, so a node that never
  // went through PnpAddDevice fails every state check.
  PnpState state = PnpState::Added;
  // Set once, before AddDevice runs. A second PnpAddDevice is refused even when the first
  // AddDevice failed.
  bool added = false;
  std::mutex mu;
  // Counts requests per minor code as SendPnp sends them, including the cancel sent after a
  // refused query. PnpSentCount reads it, and a minor never sent reads as zero.
  std::map<UCHAR, unsigned> sent;
  // A Plug and Play request is on its way (its minor code).
  bool pnpBusy = false;
  // Last minor sent. It stays after the request ends, so it is meaningful only while pnpBusy is
  // true, and NodeStoppedForIo checks both.
  UCHAR pnpMinor = 0;
  // A query stop or query remove reached the bus: the function driver above
  // agreed and has nothing in flight any more.
  UCHAR agreed = 0;
  // Counted per minor by NotePowerRequested. reported holds the last device power state passed to
  // NotePowerReported.
  std::map<UCHAR, unsigned> requested;
  DEVICE_POWER_STATE reported = PowerDeviceUnspecified;
  // The manager sends one Plug and Play request at a time.
  std::mutex pnpMutex;
  // Requests from applications and the power manager pass this gate; once a
  // remove begins no new one reaches the stack, and the remove waits for
  // those already inside a dispatch routine (the platform holds the remove
  // back until handles close instead).
  std::mutex gateMutex;
  std::condition_variable gateCv;
  // inside counts threads between EnterNodeIo and LeaveNodeIo. removing is set by BeginRemove and
  // never cleared, so once a remove starts every later EnterNodeIo on this node fails.
  int inside = 0;
  bool removing = false;
};

// Application handle made by OpenByInterface. It holds a reference on top, which Close releases
// before it frees the file object and deletes the handle. node may be null, and then the gate is
// always open.
struct Handle {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  DevNode* node = nullptr;
};

// One application read, write or control request. It is allocated by StartTransfer or
// StartDeviceIoControl and deleted only by Finish. The completion callback in Start writes done,
// status and information under mu. irp stays null when the gate refused the request.
struct AsyncIo {
  PIRP irp = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG information = 0;
  // Buffered output to copy back.
  void* out = nullptr;
  // outLength is also the limit that Start clamps the reported byte count to, for reads, writes
  // and buffered controls.
  ULONG outLength = 0;
  bool buffered = false;
};

// A null node counts as entered, so devices without a node are never gated. Each true result must
// be matched by one LeaveNodeIo, or BeginRemove waits forever.
bool EnterNodeIo(DevNode* node) {
  if (!node) return true;
  std::lock_guard<std::mutex> lock(node->gateMutex);
  if (node->removing) return false;
  node->inside++;
  return true;
}

void LeaveNodeIo(DevNode* node) {
  if (!node) return;
  std::lock_guard<std::mutex> lock(node->gateMutex);
  node->inside--;
  // Wakes BeginRemove, which rechecks inside == 0.
  node->gateCv.notify_all();
}

namespace {

// removing is set before the wait, so inside can only fall while it waits. It returns once no
// gated request is inside a dispatch routine. Requests that already returned pending are not
// counted, because the gate is left when IoCallDriver returns.
void BeginRemove(DevNode* node) {
  std::unique_lock<std::mutex> lock(node->gateMutex);
  node->removing = true;
  node->gateCv.wait(lock, [node] { return node->inside == 0; });
}

// Holds the gate for the scope when it could be entered.
struct NodeIo {
  // A refused gate needs no release, so the destructor leaves only when entered is true.
  explicit NodeIo(DevNode* n) : node(n), entered(EnterNodeIo(n)) {}
  ~NodeIo() {
    if (entered) LeaveNodeIo(node);
  }
  DevNode* node;
  bool entered;
};

// The driver extension points back at the object beside it. registryPathU points into
// registryPath's buffer, so the record must not move. It lives on the heap, and growth of
// g_drivers moves only the owning pointers.
struct DriverRec {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string name;
  std::u16string registryPath;
  UNICODE_STRING registryPathU{};
  bool bus = false;
};

// Guards g_config writes, g_running, both vectors, the bus hooks and g_nodeCounter.
std::mutex g_sysMutex;
SystemConfig g_config;
bool g_running = false;
std::vector<std::unique_ptr<DriverRec>> g_drivers;
std::vector<std::unique_ptr<DevNode>> g_nodes;
// Set by RegisterBusHooks. Shutdown clears both, and it runs the shutdown hook only after the
// system threads have stopped.
std::function<bool()> g_busBusy;
std::function<void()> g_busShutdown;
// Reset sets this back to zero. CreateDevNode uses it to number each node's instance string.
unsigned g_nodeCounter = 0;

// Shared through shared_ptr by SendAndWait and the completion callback, so it lives until
// whichever of the two finishes last.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  IO_STATUS_BLOCK iosb{};
};

// Sends a request from this (application or manager) thread and waits for it.
NTSTATUS SendAndWait(PDEVICE_OBJECT top, PIRP irp, ULONG_PTR* information = nullptr, DevNode* gate = nullptr) {
  auto w = std::make_shared<Waiter>();
  // The status block is copied before FreeIrpMemory releases the request, so this thread must not
  // touch irp after IoCallDriver.
  Shadow(irp)->onFinal = [w](PIRP done) {
    IO_STATUS_BLOCK iosb = done->IoStatus;
    FreeIrpMemory(done);
    std::lock_guard<std::mutex> lock(w->mu);
    w->iosb = iosb;
    w->done = true;
    w->cv.notify_all();
  };
  // With a gate, the node is held only across IoCallDriver. A remove then waits for the dispatch
  // routine to return, but not for completion. When refused, the request was never sent and
  // onFinal never runs, so it is freed here.
  if (gate) {
    NodeIo io(gate);
    if (!io.entered) {
      FreeIrpMemory(irp);
      return STATUS_NO_SUCH_DEVICE;
    }
    IoCallDriver(top, irp);
  } else {
    IoCallDriver(top, irp);
  }
  std::unique_lock<std::mutex> lock(w->mu);
  // Zero means wait with no limit. Otherwise a request still open after stuckMs goes to StuckStop,
  // with the waiter's mutex released first because the completion callback needs it.
  const uint32_t stuckMs = StuckAfterMs();
  if (stuckMs == 0) {
    w->cv.wait(lock, [&] { return w->done; });
  } else if (!w->cv.wait_for(lock, std::chrono::milliseconds(stuckMs), [&] { return w->done; })) {
    lock.unlock();
    StuckStop("the system's request to " + Hex(top) + " did not complete within " + std::to_string(stuckMs) +
              " ms");
  }
  if (information) *information = w->iosb.Information;
  return w->iosb.Status;
}

// The stack size comes from top, so the request has a location for every device from top down.
// major and minor go into the next location, which is the one top's dispatch routine reads first.
PIRP NewRequest(PDEVICE_OBJECT top, IrpKind kind, UCHAR major, UCHAR minor) {
  PIRP irp = AllocateIrp(top->StackSize, kind);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  return irp;
}

// Frees requests, work items, objects, pool, interfaces and registry state, then drops every node
// and driver record without sending any remove. Any DevNode or driver object pointer handed out
// earlier must not be used afterwards.
void FreeEverything() {
  ResetIrps();
  ResetWorkItems();
  ResetObjects();
  ResetPool();
  ResetInterfaces();
  ResetRegistry();
  std::lock_guard<std::mutex> lock(g_sysMutex);
  g_nodes.clear();
  g_drivers.clear();
}

}  // namespace

// ---------------------------------------------------------------- lifetime

void Reset(const SystemConfig& config) {
  // Shutdown frees state only when the system was running. The separate FreeEverything also clears
  // anything left while it was not running.
  Shutdown();
  FreeEverything();
  ResetDebug();
  ClearViolations();
  ResetInjections();
  {
    std::lock_guard<std::mutex> lock(g_sysMutex);
    g_config = config;
    // A set, non-empty KVOS_STUCK_MS overrides the configured limit, for example "5000" gives 5000
    // ms. Text strtoul cannot parse gives 0, which turns the stuck limit off.
    if (const char* stuck = std::getenv("KVOS_STUCK_MS"); stuck && *stuck)
      g_config.stuckAfterMs = static_cast<uint32_t>(std::strtoul(stuck, nullptr, 10));
    g_running = true;
    g_nodeCounter = 0;
  }
  // The threads start after g_config is stored, because StuckAfterMs and PreemptUs read it.
  SetVerifierEnabled(config.verifier);
  SetClockRate(config.clockRate);
  Worker().Start("worker", PASSIVE_LEVEL);
  PowerThread().Start("power", PASSIVE_LEVEL);
  StartTimerThread();
}

void Shutdown() {
  std::function<void()> busShutdown;
  {
    std::lock_guard<std::mutex> lock(g_sysMutex);
    if (!g_running) return;
    g_running = false;
    // The hook is moved out under the lock and called later without it, after the worker, power
    // and timer threads have stopped.
    busShutdown = std::move(g_busShutdown);
    g_busShutdown = nullptr;
    g_busBusy = nullptr;
  }
  Worker().Stop();
  PowerThread().Stop();
  StopTimerThread();
  if (busShutdown) busShutdown();
  // Once the bus has shut down, each application request still unfinished is reported as stuck,
  // and then everything is freed.
  std::vector<std::string> stuck;
  UnfinishedUserIrps(&stuck);
  for (auto& d : stuck) Report(kRuleStuckRequest, d + " was never completed");
  FreeEverything();
}

// Polls every 200 microseconds until the worker, power thread, timer thread and bus hook are all
// idle. It returns false once the deadline passes, and it checks at least once even with a zero
// timeout. The hook is copied under the lock and called outside it.
bool WaitIdle(uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::function<bool()> busy;
    {
      std::lock_guard<std::mutex> lock(g_sysMutex);
      busy = g_busBusy;
    }
    if (Worker().Idle() && PowerThread().Idle() && TimerThreadIdle() && (!busy || !busy())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

const SystemConfig& Config() { return g_config; }

// Replaces any earlier hooks. WaitIdle and Shutdown read them.
void RegisterBusHooks(std::function<bool()> busy, std::function<void()> shutdown) {
  std::lock_guard<std::mutex> lock(g_sysMutex);
  g_busBusy = std::move(busy);
  g_busShutdown = std::move(shutdown);
}

// ---------------------------------------------------------------- drivers

static DriverRec* NewDriver(std::u16string_view name) {
  auto rec = std::make_unique<DriverRec>();
  rec->name = name;
  // The path is the services key followed by the name. Length counts two bytes per character
  // without the terminator. MaximumLength adds two bytes for the terminator that u16string keeps
  // after its data, so a path of N characters gives 2N and 2N+2.
  rec->registryPath = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
  rec->registryPathU.Buffer = rec->registryPath.data();
  rec->registryPathU.Length = static_cast<USHORT>(rec->registryPath.size() * 2);
  rec->registryPathU.MaximumLength = static_cast<USHORT>(rec->registryPath.size() * 2 + 2);
  rec->object.Type = 4;
  rec->object.Size = sizeof(DRIVER_OBJECT);
  rec->object.DriverExtension = &rec->extension;
  rec->extension.DriverObject = &rec->object;
  DriverRec* r = rec.get();
  std::lock_guard<std::mutex> lock(g_sysMutex);
  g_drivers.push_back(std::move(rec));
  return r;
}

// Registers a record without calling any entry point and marks it as the bus driver.
PDRIVER_OBJECT CreateBusDriver(std::u16string_view name) {
  DriverRec* r = NewDriver(name);
  r->bus = true;
  return &r->object;
}

// Calls driverEntry with the record's own object and registry path. On failure it returns null,
// and the record stays in g_drivers until the next FreeEverything. status is optional.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE driverEntry, std::u16string_view serviceName, NTSTATUS* status) {
  DriverRec* r = NewDriver(serviceName);
  NTSTATUS s = driverEntry(&r->object, &r->registryPathU);
  if (status) *status = s;
  if (!NT_SUCCESS(s)) return nullptr;
  return &r->object;
}

// Reports device objects still attached, then calls DriverUnload and waits for idle. It then
// reports leftover pool grouped by tag, such as "2 block(s) tagged "Abcd", 1 block(s) tagged
// "Efgh"", and any live requests, descriptor lists and work items. The record itself stays.
void UnloadDriver(PDRIVER_OBJECT driver) {
  if (driver->DeviceObject)
    Report(kRuleObjectLeak, "driver unloaded with device object " + Hex(driver->DeviceObject) + " not deleted");
  if (driver->DriverUnload) driver->DriverUnload(driver);
  WaitIdle();
  auto pool = PoolOutstanding();
  if (!pool.empty()) {
    std::string d;
    for (auto& [tag, n] : pool) d += (d.empty() ? "" : ", ") + std::to_string(n) + " block(s) tagged \"" + tag + "\"";
    Report(kRulePoolLeak, d);
  }
  size_t irps = LiveIrpCount(true), mdls = LiveMdlCount(true), items = LiveWorkItemCount();
  if (irps || mdls || items)
    Report(kRuleObjectLeak, std::to_string(irps) + " request(s), " + std::to_string(mdls) +
                                " descriptor list(s), " + std::to_string(items) + " work item(s) not freed");
}

// ---------------------------------------------------------------- Plug and Play manager

DevNode* CreateDevNode(PDEVICE_OBJECT pdo) {
  auto node = std::make_unique<DevNode>();
  node->pdo = pdo;
  DevNode* n = node.get();
  std::lock_guard<std::mutex> lock(g_sysMutex);
  // Marks the object as a physical device object and links it to its node, under g_sysMutex.
  Info(pdo)->isPdo = true;
  Info(pdo)->node = n;
  unsigned k = ++g_nodeCounter;
  std::u16string s = u"5&2f1c0e&0&";
  // Only the last two decimal digits of the counter are appended: k = 7 gives "07" and k = 123
  // gives "23".
  s += static_cast<char16_t>(u'0' + (k / 10) % 10);
  s += static_cast<char16_t>(u'0' + k % 10);
  Info(pdo)->instance = s;
  g_nodes.push_back(std::move(node));
  return n;
}

// added is claimed before AddDevice runs, so only one caller ever reaches AddDevice for a node. A
// failed AddDevice leaves the node Removed. On success, if a device was attached above the
// physical one, the top must have cleared DO_DEVICE_INITIALIZING.
NTSTATUS PnpAddDevice(DevNode* node, PDRIVER_OBJECT driver) {
  {
    std::lock_guard<std::mutex> lock(node->mu);
    if (node->added) return STATUS_INVALID_DEVICE_STATE;
    node->added = true;
  }
  NTSTATUS s = driver->DriverExtension->AddDevice(driver, node->pdo);
  std::lock_guard<std::mutex> lock(node->mu);
  node->state = NT_SUCCESS(s) ? PnpState::Added : PnpState::Removed;
  if (NT_SUCCESS(s)) {
    PDEVICE_OBJECT top = TopOf(node->pdo);
    if (top != node->pdo && (top->Flags & DO_DEVICE_INITIALIZING))
      Report(kRuleStack, "AddDevice left DO_DEVICE_INITIALIZING set on " + Hex(top));
  }
  return s;
}

// Plug and Play requests do not pass the gate, so the remove request still reaches the stack after
// BeginRemove has closed it. The status is preset to STATUS_NOT_SUPPORTED, which a stack that
// ignores the minor code leaves in place. The count and minor are recorded before sending.
static NTSTATUS SendPnp(DevNode* node, UCHAR minor, DEVICE_CAPABILITIES* caps = nullptr) {
  PDEVICE_OBJECT top = TopOf(node->pdo);
  PIRP irp = NewRequest(top, IrpKind::Pnp, IRP_MJ_PNP, minor);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  if (caps) IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = caps;
  {
    std::lock_guard<std::mutex> lock(node->mu);
    node->sent[minor]++;
    node->pnpMinor = minor;
  }
  return SendAndWait(top, irp);
}

namespace {
// The manager's request is on its way until the node's new state is set.
struct PnpBusyScope {
  // Declared after the state check, so pnpBusy is set only for a request that will be sent. It is
  // cleared at function exit, after SetState has run.
  explicit PnpBusyScope(DevNode* n) : node(n) {
    std::lock_guard<std::mutex> lock(node->mu);
    node->pnpBusy = true;
  }
  ~PnpBusyScope() {
    std::lock_guard<std::mutex> lock(node->mu);
    node->pnpBusy = false;
  }
  DevNode* node;
};
// Always false for a node not yet added, whatever states are listed.
bool StateIn(DevNode* node, std::initializer_list<PnpState> states) {
  std::lock_guard<std::mutex> lock(node->mu);
  if (!node->added) return false;
  return std::find(states.begin(), states.end(), node->state) != states.end();
}
void SetState(DevNode* node, PnpState s) {
  std::lock_guard<std::mutex> lock(node->mu);
  node->state = s;
}
}  // namespace

static NTSTATUS SendCapabilities(DevNode* node, DEVICE_CAPABILITIES* caps, bool keepCallerHeader);

// Every manager request takes pnpMutex, so they run one at a time per node. A failed start leaves
// NotStarted. A successful one sends a capabilities query with a freshly built header, still
// inside the same lock and busy scope.
NTSTATUS PnpStart(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::Added, PnpState::Stopped})) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_START_DEVICE);
  SetState(node, NT_SUCCESS(s) ? PnpState::Started : PnpState::NotStarted);
  // As the platform does once a start has succeeded.
  if (NT_SUCCESS(s)) {
    DEVICE_CAPABILITIES caps;
    SendCapabilities(node, &caps, false);
  }
  return s;
}

// Only from Started. On refusal a cancel stop follows, so drivers that had agreed can undo it; its
// status is ignored, and the state stays Started.
NTSTATUS PnpQueryStop(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::Started})) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_QUERY_STOP_DEVICE);
  if (NT_SUCCESS(s)) {
    SetState(node, PnpState::QueryStopped);
  } else {
    SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
  }
  return s;
}

// The state returns to Started whatever the drivers answer.
NTSTATUS PnpCancelStop(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::QueryStopped})) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
  SetState(node, PnpState::Started);
  return s;
}

// Only from QueryStopped. The state becomes Stopped even if the stop fails.
NTSTATUS PnpStop(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::QueryStopped})) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_STOP_DEVICE);
  SetState(node, PnpState::Stopped);
  return s;
}

// Like PnpQueryStop: on refusal a cancel remove is sent, and the node stays Started.
NTSTATUS PnpQueryRemove(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::Started})) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
  if (NT_SUCCESS(s)) {
    SetState(node, PnpState::QueryRemoved);
  } else {
    SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
  }
  return s;
}

NTSTATUS PnpCancelRemove(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::QueryRemoved})) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
  SetState(node, PnpState::Started);
  return s;
}

// Allowed from any started or queried state, but not from Added, NotStarted, Removed or
// SurpriseRemoved. The state becomes SurpriseRemoved whatever the stack answers.
NTSTATUS PnpSurpriseRemoval(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::Started, PnpState::QueryStopped, PnpState::Stopped, PnpState::QueryRemoved}))
    return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  NTSTATUS s = SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
  SetState(node, PnpState::SurpriseRemoved);
  return s;
}

// BeginRemove closes the gate and waits for gated requests inside dispatch routines before the
// remove is sent. Because removing is never cleared, the node never takes gated I/O again.
NTSTATUS PnpRemove(DevNode* node) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (!StateIn(node, {PnpState::Added, PnpState::NotStarted, PnpState::QueryRemoved, PnpState::SurpriseRemoved}))
    return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  BeginRemove(node);
  NTSTATUS s = SendPnp(node, IRP_MN_REMOVE_DEVICE);
  SetState(node, PnpState::Removed);
  return s;
}

// Walks the node to a removable state. For example, Stopped → PnpStart → Started → PnpQueryRemove
// → PnpRemove. If that start fails, the node is NotStarted and goes straight to PnpRemove. Only a
// refused query remove stops the walk; other intermediate statuses are ignored.
NTSTATUS PnpRemoveFromAnyState(DevNode* node) {
  switch (GetPnpState(node)) {
    case PnpState::Removed:
      return STATUS_SUCCESS;
    case PnpState::QueryStopped:
      PnpCancelStop(node);
      break;
    case PnpState::Stopped:
      PnpStart(node);
      break;
    default:
      break;
  }
  if (GetPnpState(node) == PnpState::Started) {
    NTSTATUS status = PnpQueryRemove(node);
    if (!NT_SUCCESS(status)) return status;
  }
  return PnpRemove(node);
}

// Drivers fill a heap copy, which is then copied back to caps. With keepCallerHeader the caller's
// whole structure is sent as is. Without it, the copy is zeroed and given Size, Version 1 and
// all-ones Address and UINumber.
static NTSTATUS SendCapabilities(DevNode* node, DEVICE_CAPABILITIES* caps, bool keepCallerHeader) {
  auto buffer = std::make_unique<DEVICE_CAPABILITIES>();
  std::memcpy(buffer.get(), caps, sizeof(DEVICE_CAPABILITIES));
  if (!keepCallerHeader) {
    std::memset(buffer.get(), 0, sizeof(DEVICE_CAPABILITIES));
    buffer->Size = sizeof(DEVICE_CAPABILITIES);
    buffer->Version = 1;
    buffer->Address = 0xFFFFFFFF;
    buffer->UINumber = 0xFFFFFFFF;
  }
  NTSTATUS s = SendPnp(node, IRP_MN_QUERY_CAPABILITIES, buffer.get());
  std::memcpy(caps, buffer.get(), sizeof(DEVICE_CAPABILITIES));
  return s;
}

// Allowed in any state once the node is added, except Removed.
NTSTATUS PnpQueryCapabilities(DevNode* node, DEVICE_CAPABILITIES* caps, bool keepCallerHeader) {
  std::lock_guard<std::mutex> serial(node->pnpMutex);
  if (StateIn(node, {PnpState::Removed}) || !node->added) return STATUS_INVALID_DEVICE_STATE;
  PnpBusyScope busy(node);
  return SendCapabilities(node, caps, keepCallerHeader);
}

// Called when a request reaches the bus. A query stop or query remove that gets there is
// remembered in agreed. A cancel or a start clears it, and every other minor leaves it unchanged.
void NotePnpAtBus(DevNode* node, UCHAR minor) {
  if (!node) return;
  std::lock_guard<std::mutex> lock(node->mu);
  if (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE)
    node->agreed = minor;
  else if (minor == IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE || minor == IRP_MN_START_DEVICE)
    node->agreed = 0;
}

// Returns a label when the device should not see I/O, or null when I/O is acceptable. While start,
// stop, remove, capabilities or any other minor besides the two queries is in flight, it returns
// null. During a query remove it returns null until the query reaches the bus, and "query-removed"
// after that.
const char* NodeStoppedForIo(DevNode* node) {
  if (!node) return nullptr;
  std::lock_guard<std::mutex> lock(node->mu);
  // The requests during which the driver itself talks to the device.
  if (node->pnpBusy && node->pnpMinor != IRP_MN_QUERY_STOP_DEVICE && node->pnpMinor != IRP_MN_QUERY_REMOVE_DEVICE)
    return nullptr;
  if (node->agreed == IRP_MN_QUERY_STOP_DEVICE) return "query-stopped";
  if (node->agreed == IRP_MN_QUERY_REMOVE_DEVICE) return "query-removed";
  if (node->pnpBusy) return nullptr;
  // Started, the two query states and SurpriseRemoved give null unless agreed is set.
  switch (node->state) {
    case PnpState::Added:
    case PnpState::NotStarted: return "not started";
    case PnpState::Stopped: return "stopped";
    case PnpState::Removed: return "removed";
    default: return nullptr;
  }
}

PnpState GetPnpState(DevNode* node) {
  std::lock_guard<std::mutex> lock(node->mu);
  return node->state;
}

// Null for a node never added or already removed. Otherwise it returns whatever TopOf reports for
// the physical device.
PDEVICE_OBJECT TopOfStack(DevNode* node) {
  {
    std::lock_guard<std::mutex> lock(node->mu);
    if (!node->added || node->state == PnpState::Removed) return nullptr;
  }
  return TopOf(node->pdo);
}

// Uses operator[], so a minor never sent adds a zero entry and returns 0.
unsigned PnpSentCount(DevNode* node, UCHAR minor) {
  std::lock_guard<std::mutex> lock(node->mu);
  return node->sent[minor];
}

// ---------------------------------------------------------------- power manager

static NTSTATUS SendSystemPower(DevNode* node, UCHAR minor, SYSTEM_POWER_STATE state) {
  if (!node->added || StateIn(node, {PnpState::Removed})) return STATUS_INVALID_DEVICE_STATE;
  PDEVICE_OBJECT top = TopOf(node->pdo);
  PIRP irp = NewRequest(top, IrpKind::Power, IRP_MJ_POWER, minor);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = SystemPowerState;
  next->Parameters.Power.State.SystemState = state;
  // Working maps to none, Shutdown and anything above it to shutdown, Hibernate to hibernate, and
  // the remaining sleep states to sleep. This follows the order of SYSTEM_POWER_STATE.
  next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone
                                        : state >= PowerSystemShutdown ? PowerActionShutdown
                                        : state == PowerSystemHibernate ? PowerActionHibernate
                                                                        : PowerActionSleep;
  // Power requests pass the gate, so once a remove has begun they return STATUS_NO_SUCH_DEVICE
  // without being sent.
  return SendAndWait(top, irp, nullptr, node);
}

NTSTATUS PoQuerySystemPower(DevNode* node, SYSTEM_POWER_STATE state) {
  return SendSystemPower(node, IRP_MN_QUERY_POWER, state);
}
NTSTATUS PoSetSystemPower(DevNode* node, SYSTEM_POWER_STATE state) {
  return SendSystemPower(node, IRP_MN_SET_POWER, state);
}

DEVICE_POWER_STATE ReportedDevicePower(DevNode* node) {
  std::lock_guard<std::mutex> lock(node->mu);
  return node->reported;
}

unsigned PoRequestedCount(DevNode* node, UCHAR minor) {
  std::lock_guard<std::mutex> lock(node->mu);
  return node->requested[minor];
}

// ---------------------------------------------------------------- WMI

static PDEVICE_OBJECT WmiProvider(DevNode* node) {
  // Walks up from the physical device through AttachedDevice and returns the lowest device that
  // registered for WMI. It returns null when none did, or when the node is not added or is
  // removed.
  if (!node->added || StateIn(node, {PnpState::Removed})) return nullptr;
  PDEVICE_OBJECT d = node->pdo;
  while (d) {
    if (Info(d)->wmiRegistered) return d;
    d = d->AttachedDevice;
  }
  return nullptr;
}

bool WmiRegistered(DevNode* node) { return WmiProvider(node) != nullptr; }

static NTSTATUS SendWmi(DevNode* node, UCHAR minor, const GUID* guid, void* buffer, ULONG size, ULONG item,
                        ULONG* bytes) {
  PDEVICE_OBJECT provider = WmiProvider(node);
  if (!provider) return STATUS_WMI_GUID_NOT_FOUND;
  PDEVICE_OBJECT top = TopOf(node->pdo);
  // The request goes to the top of the stack, with ProviderId naming the registered device, so
  // devices above it can tell that the request is not theirs.
  PIRP irp = NewRequest(top, IrpKind::Pnp, IRP_MJ_SYSTEM_CONTROL, minor);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  auto& w = IoGetNextIrpStackLocation(irp)->Parameters.WMI;
  w.ProviderId = reinterpret_cast<ULONG_PTR>(provider);
  w.DataPath = const_cast<GUID*>(guid);
  w.Buffer = buffer;
  w.BufferSize = size;
  w.DataItemId = item;
  ULONG_PTR info = 0;
  NTSTATUS s = SendAndWait(top, irp, &info, node);
  // The byte count is the request's Information, narrowed to ULONG.
  if (bytes) *bytes = static_cast<ULONG>(info);
  return s;
}

NTSTATUS WmiQueryRegInfo(DevNode* node, WmiRegInfo* info) {
  WmiRegInfoAnswer answer{};
  // The answer lives on this stack frame. Strings are copied out by their byte length divided by
  // two before returning. registryPath is read through a pointer, while mofResourceName is held
  // inline.
  NTSTATUS s = SendWmi(node, IRP_MN_REGINFO, nullptr, &answer, sizeof answer, 0, nullptr);
  if (NT_SUCCESS(s)) {
    info->flags = answer.flags;
    info->pdo = answer.pdo;
    if (answer.registryPath && answer.registryPath->Buffer)
      info->registryPath.assign(answer.registryPath->Buffer, answer.registryPath->Length / 2);
    if (answer.mofResourceName.Buffer)
      info->mofResourceName.assign(answer.mofResourceName.Buffer, answer.mofResourceName.Length / 2);
  }
  return s;
}

NTSTATUS WmiQuerySingleInstance(DevNode* node, const GUID& guid, void* buffer, ULONG size, ULONG* bytes) {
  return SendWmi(node, IRP_MN_QUERY_SINGLE_INSTANCE, &guid, buffer, size, 0, bytes);
}
NTSTATUS WmiChangeSingleInstance(DevNode* node, const GUID& guid, const void* data, ULONG size) {
  // The driver gets a writable private copy, so the caller's const data is never written.
  std::vector<UCHAR> copy(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + size);
  return SendWmi(node, IRP_MN_CHANGE_SINGLE_INSTANCE, &guid, copy.data(), size, 0, nullptr);
}
NTSTATUS WmiChangeSingleItem(DevNode* node, const GUID& guid, ULONG itemId, const void* data, ULONG size) {
  std::vector<UCHAR> copy(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + size);
  return SendWmi(node, IRP_MN_CHANGE_SINGLE_ITEM, &guid, copy.data(), size, itemId, nullptr);
}

// ---------------------------------------------------------------- application side

std::vector<std::u16string> InterfaceLinks(const GUID& interfaceClass, bool enabledOnly) {
  // With enabledOnly false, disabled links are included too, in the order Interfaces() yields
  // them.
  std::vector<std::u16string> out;
  for (auto& e : Interfaces())
    if (e.guid == interfaceClass && (e.enabled || !enabledOnly)) out.push_back(e.link);
  return out;
}

// The file object goes on the first stack location and into OriginalFileObject. UserMode marks the
// buffers as coming from an application. The minor is always zero.
static PIRP UserRequest(Handle* h, UCHAR major) {
  PIRP irp = NewRequest(h->top, IrpKind::User, major, 0);
  IoGetNextIrpStackLocation(irp)->FileObject = h->file;
  irp->Tail.Overlay.OriginalFileObject = h->file;
  irp->RequestorMode = UserMode;
  return irp;
}

// index counts only enabled matches. With three entries for the class and the second disabled,
// index 1 opens the third. The gate is held for the whole open, including the create. The
// reference taken before the create is released again if the create fails.
NTSTATUS OpenByInterface(const GUID& interfaceClass, Handle** handle, size_t index) {
  *handle = nullptr;
  std::vector<InterfaceEntry> matches;
  for (auto& e : Interfaces())
    if (e.guid == interfaceClass && e.enabled) matches.push_back(e);
  if (index >= matches.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
  DevNode* node = Info(matches[index].pdo)->node;
  NodeIo gate(node);
  if (!gate.entered) return STATUS_NO_SUCH_DEVICE;
  auto* h = new Handle;
  h->node = node;
  h->top = TopOf(matches[index].pdo);
  if (Info(h->top)->deleted) {
    delete h;
    return STATUS_NO_SUCH_DEVICE;
  }
  DeviceRef(h->top);
  h->file = static_cast<PFILE_OBJECT>(AllocSystem(sizeof(FILE_OBJECT)));
  h->file->Type = 5;
  h->file->Size = sizeof(FILE_OBJECT);
  h->file->DeviceObject = h->top;
  PIRP irp = UserRequest(h, IRP_MJ_CREATE);
  // A single static context is shared by every open.
  static IO_SECURITY_CONTEXT security{0x001F01FF};
  IoGetNextIrpStackLocation(irp)->Parameters.Create.SecurityContext = &security;
  NTSTATUS s = SendAndWait(h->top, irp);
  if (!NT_SUCCESS(s)) {
    FreeSystem(h->file);
    DeviceUnref(h->top);
    delete h;
    return s;
  }
  *handle = h;
  return s;
}

// If the gate is refused or top is deleted, no request is sent, STATUS_SUCCESS is returned, and
// the handle's resources are still freed. Close is skipped if the device was deleted during
// cleanup. A failed cleanup status wins over the close status.
NTSTATUS Close(Handle* h) {
  NTSTATUS s = STATUS_SUCCESS;
  NodeIo gate(h->node);
  if (gate.entered && !Info(h->top)->deleted) {
    s = SendAndWait(h->top, UserRequest(h, IRP_MJ_CLEANUP));
    if (!Info(h->top)->deleted) {
      NTSTATUS c = SendAndWait(h->top, UserRequest(h, IRP_MJ_CLOSE));
      if (NT_SUCCESS(s)) s = c;
    }
  }
  FreeSystem(h->file);
  DeviceUnref(h->top);
  delete h;
  return s;
}

// The callback clamps and copies output, frees the system buffer and any MDL the system allocated,
// and then publishes the result. The request itself stays allocated until Finish frees it. A
// dispatch routine returning anything but STATUS_PENDING must already have completed the request.
static AsyncIo* Start(Handle* h, PIRP irp, AsyncIo* io) {
  io->irp = irp;
  Shadow(irp)->onFinal = [io](PIRP done) {
    ULONG_PTR info = done->IoStatus.Information;
    // Stack locations follow the request in memory, and the last one is the location the top
    // driver was given first, which NewRequest filled.
    PIO_STACK_LOCATION first = reinterpret_cast<PIO_STACK_LOCATION>(done + 1) + (done->StackCount - 1);
    ULONG limit = io->outLength;
    if (info > limit && (io->buffered || first->MajorFunction == IRP_MJ_READ || first->MajorFunction == IRP_MJ_WRITE)) {
      char b[160];
      std::snprintf(b, sizeof b, "major 0x%02X code 0x%X reported %lu bytes for a buffer of %lu",
                    first->MajorFunction, first->Parameters.DeviceIoControl.IoControlCode,
                    static_cast<unsigned long>(info), static_cast<unsigned long>(limit));
      Report(kRuleBufferOverrun, b);
      // For example, a 16-byte read that reports 20 bytes is reported and recorded as 16.
      info = limit;
    }
    if (io->buffered) {
      // Buffered output is copied back only on success, and only for the clamped count.
      if (io->out && done->AssociatedIrp.SystemBuffer && NT_SUCCESS(done->IoStatus.Status))
        std::memcpy(io->out, done->AssociatedIrp.SystemBuffer, info);
    }
    if (done->AssociatedIrp.SystemBuffer) FreeSystem(done->AssociatedIrp.SystemBuffer);
    done->AssociatedIrp.SystemBuffer = nullptr;
    if (done->MdlAddress && Shadow(done)->systemOwnedMdl) FreeMdlMemory(done->MdlAddress);
    done->MdlAddress = nullptr;
    std::lock_guard<std::mutex> lock(io->mu);
    io->status = done->IoStatus.Status;
    io->information = static_cast<ULONG>(info);
    io->done = true;
    io->cv.notify_all();
  };
  NTSTATUS s = IoCallDriver(h->top, irp);
  if (s != STATUS_PENDING && !IsDone(io))
    Report(kRulePending, "dispatch returned a status other than STATUS_PENDING without completing the request");
  return io;
}

static AsyncIo* StartTransfer(Handle* h, UCHAR major, void* buffer, ULONG length) {
  // Even when the gate refuses, the caller gets an AsyncIo already done with STATUS_NO_SUCH_DEVICE
  // and a null irp, which Finish handles.
  auto* io = new AsyncIo;
  io->outLength = length;
  NodeIo gate(h->node);
  if (!gate.entered || Info(h->top)->deleted) {
    io->done = true;
    io->status = STATUS_NO_SUCH_DEVICE;
    return io;
  }
  PIRP irp = UserRequest(h, major);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  if (major == IRP_MJ_READ)
    next->Parameters.Read.Length = length;
  else
    next->Parameters.Write.Length = length;
  // A non-zero length is described by a locked MDL over the caller's buffer, which must stay valid
  // until Finish. A zero length sends no MDL.
  if (length) {
    irp->MdlAddress = AllocateMdl(buffer, length, true);
    irp->MdlAddress->MdlFlags = MDL_PAGES_LOCKED;
    Shadow(irp)->systemOwnedMdl = true;
  }
  return Start(h, irp, io);
}

AsyncIo* StartRead(Handle* h, void* buffer, ULONG length) { return StartTransfer(h, IRP_MJ_READ, buffer, length); }
AsyncIo* StartWrite(Handle* h, const void* buffer, ULONG length) {
  return StartTransfer(h, IRP_MJ_WRITE, const_cast<void*>(buffer), length);
}

AsyncIo* StartDeviceIoControl(Handle* h, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
  auto* io = new AsyncIo;
  io->outLength = outLength;
  NodeIo gate(h->node);
  if (!gate.entered || Info(h->top)->deleted) {
    io->done = true;
    io->status = STATUS_NO_SUCH_DEVICE;
    return io;
  }
  PIRP irp = UserRequest(h, IRP_MJ_DEVICE_CONTROL);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outLength;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // One buffer serves both directions. For example, 8 bytes in and 32 out give a 32-byte
      // buffer whose first 8 bytes hold the input; the callback copies the output back.
      ULONG n = std::max(inLength, outLength);
      if (n) {
        irp->AssociatedIrp.SystemBuffer = AllocSystem(n);
        if (in && inLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
      }
      io->buffered = true;
      io->out = out;
      break;
    }
    // Input is copied into a system buffer, and output is described by an MDL over the caller's
    // buffer.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (inLength) {
        irp->AssociatedIrp.SystemBuffer = AllocSystem(inLength);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
      }
      if (out && outLength) {
        irp->MdlAddress = AllocateMdl(out, outLength, true);
        Shadow(irp)->systemOwnedMdl = true;
      }
      break;
    default:
      // Any other method passes the application's own pointers unchanged.
      next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
      irp->UserBuffer = out;
      break;
  }
  return Start(h, irp, io);
}

bool Wait(AsyncIo* io, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(io->mu);
  // UINT32_MAX means wait until done, subject to the stuck limit, and then return true. Any other
  // timeout returns false if the request is not done by then.
  if (timeoutMs == UINT32_MAX) {
    const uint32_t stuckMs = StuckAfterMs();
    if (stuckMs == 0) {
      io->cv.wait(lock, [&] { return io->done; });
    } else if (!io->cv.wait_for(lock, std::chrono::milliseconds(stuckMs), [&] { return io->done; })) {
      lock.unlock();
      StuckStop("application request " + Hex(io->irp) + " not completed within " + std::to_string(stuckMs) + " ms");
    }
    return true;
  }
  return io->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return io->done; });
}

bool IsDone(AsyncIo* io) {
  std::lock_guard<std::mutex> lock(io->mu);
  return io->done;
}

BOOLEAN Cancel(AsyncIo* io) {
  // Returns FALSE for a request never sent or already done.
  if (!io->irp || IsDone(io)) return FALSE;
  return IoCancelIrp(io->irp);
}

NTSTATUS Status(AsyncIo* io) {
  std::lock_guard<std::mutex> lock(io->mu);
  return io->status;
}

ULONG Information(AsyncIo* io) {
  std::lock_guard<std::mutex> lock(io->mu);
  return io->information;
}

// Waits up to the stuck limit. If the request is still open, it reports and cancels it, then waits
// again without its own limit, which StuckStop still bounds. Afterwards the request and io are
// freed, and io must not be used again.
NTSTATUS Finish(AsyncIo* io, ULONG* bytes) {
  const uint32_t stuckMs = StuckAfterMs();
  if (stuckMs != 0 && !Wait(io, stuckMs)) {
    // Perhaps only nobody cancels it: the report stands, and a cancel that
    // does not end it either stops the process.
    Report(kRuleStuckRequest, "application request " + Hex(io->irp) + " not completed within " +
                                  std::to_string(stuckMs) + " ms; cancelling it");
    Cancel(io);
  }
  Wait(io, UINT32_MAX);
  NTSTATUS s = io->status;
  if (bytes) *bytes = io->information;
  if (io->irp) FreeIrpMemory(io->irp);
  delete io;
  return s;
}

// These wrappers start a request and finish it at once, so each call blocks until completion.
NTSTATUS Read(Handle* h, void* buffer, ULONG length, ULONG* bytes) {
  return Finish(StartRead(h, buffer, length), bytes);
}
NTSTATUS Write(Handle* h, const void* buffer, ULONG length, ULONG* bytes) {
  return Finish(StartWrite(h, buffer, length), bytes);
}
NTSTATUS DeviceIoControl(Handle* h, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                         ULONG* bytes) {
  return Finish(StartDeviceIoControl(h, code, in, inLength, out, outLength), bytes);
}

size_t OutstandingIrps() { return LiveIrpCount(true); }
size_t UnfinishedApplicationRequests() { return UnfinishedUserIrps(nullptr); }
size_t OutstandingMdls() { return LiveMdlCount(true); }

}  // namespace kvsys

namespace kvimpl {
// Both read the current configuration, including the environment override applied by Reset.
uint32_t StuckAfterMs() { return kvsys::Config().stuckAfterMs; }
uint32_t PreemptUs() { return kvsys::Config().preemptUs; }

void NotePowerReported(PDEVICE_OBJECT d, DEVICE_POWER_STATE s) {
  // The state is recorded on the device itself and, when the device has a node, on that node too.
  Info(d)->reported = s;
  kvsys::DevNode* node = Info(d)->node;
  if (!node) return;
  std::lock_guard<std::mutex> lock(node->mu);
  node->reported = s;
}
void NotePowerRequested(PDEVICE_OBJECT d, UCHAR minor) {
  kvsys::DevNode* node = Info(d)->node;
  if (!node) return;
  std::lock_guard<std::mutex> lock(node->mu);
  node->requested[minor]++;
}
}  // namespace kvimpl
