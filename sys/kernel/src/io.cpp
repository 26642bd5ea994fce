// Device objects, requests (stack locations, passing down, completion,
// cancellation), descriptor lists, work items, device interfaces, the power
// calls and WMI registration, with the verifier's checks on each.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace kvimpl {

// ---------------------------------------------------------------- device objects

DeviceInfo* Info(PDEVICE_OBJECT d) { return static_cast<DeviceInfo*>(d->KvLayer); }

namespace {
// Guards g_devices, the AttachedDevice links that TopOf, IoAttachDeviceToDeviceStack and
// IoDetachDevice walk or change, and each driver object's NextDevice list.
std::mutex g_deviceMutex;
// A device stays in this set after IoDeleteDevice until its last reference is dropped, so
// ResetObjects also reaches devices whose memory is still held.
std::unordered_set<PDEVICE_OBJECT> g_devices;  // created, memory not yet released

// The entry is erased under the lock before the memory goes, so TrackedIoCounts and ResetObjects
// never see a device being freed; then the DeviceInfo, the extension and the object itself are
// released.
void ReleaseDeviceMemory(PDEVICE_OBJECT d) {
  {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    g_devices.erase(d);
  }
  delete Info(d);
  std::free(d->DeviceExtension);
  std::free(d);
}
}  // namespace

// refs starts at 1 for the object itself. IoCallDriver, completion routines, work items and posted
// power requests each add one around their use, so a routine that lets IoDeleteDevice run still
// returns to valid memory. Example: a dispatch routine deletes its own device: refs is 2 during
// dispatch, IoDeleteDevice drops it to 1, and the DeviceUnref after dispatch drops it to 0 and
// frees it.
void DeviceRef(PDEVICE_OBJECT d) { Info(d)->refs.fetch_add(1); }
void DeviceUnref(PDEVICE_OBJECT d) {
  // fetch_sub returns the value before the decrement, so 1 means this call dropped the last
  // reference.
  if (Info(d)->refs.fetch_sub(1) == 1) ReleaseDeviceMemory(d);
}

// Follows AttachedDevice links up from the given object to the highest device in its stack; the
// lock keeps a concurrent attach or detach from changing a link mid-walk.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> lock(g_deviceMutex);
  PDEVICE_OBJECT d = pdo;
  while (d->AttachedDevice) d = d->AttachedDevice;
  return d;
}

// Frees every tracked device whatever its reference count; the set is taken and cleared under the
// lock and the memory is freed outside it.
void ResetObjects() {
  std::vector<PDEVICE_OBJECT> all;
  {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    all.assign(g_devices.begin(), g_devices.end());
    g_devices.clear();
  }
  for (auto d : all) {
    delete Info(d);
    std::free(d->DeviceExtension);
    std::free(d);
  }
}

// ---------------------------------------------------------------- requests

namespace {
// Guards each request's shadow (state, marks, passes), g_liveIrps, g_quarantine and g_through.
std::mutex g_irpMutex;
std::unordered_set<PIRP> g_liveIrps;
// A freed request keeps its memory and its shadow with state Freed, so a later IoCallDriver,
// IoCompleteRequest, IoCancelIrp or IoFreeIrp on it is reported rather than reading released
// memory.
std::deque<PIRP> g_quarantine;  // freed requests kept readable to catch late use
// When a freed request would make the quarantine exceed this many, the oldest ones are released
// for good.
constexpr size_t kQuarantine = 4096;
// One counter orders dispatches, pending marks and completion passes alike, so comparing two
// serials tells whether a mark came during a given dispatch and before completion left that
// location.
std::atomic<unsigned long long> g_serial{0};

// Stack locations follow the IRP header in the same block and are numbered from 1, so location n
// is at index n - 1. Example: StackCount 3, Loc(irp, 4) is one past location 3, the position a
// request has before its first IoCallDriver.
PIO_STACK_LOCATION Loc(PIRP irp, int location) {
  return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

const char* KindName(IrpKind k) {
  switch (k) {
    case IrpKind::Allocated: return "allocated";
    case IrpKind::Built: return "built";
    case IrpKind::User: return "application";
    case IrpKind::Pnp: return "Plug and Play";
    case IrpKind::Power: return "power";
  }
  return "?";
}

// Major and minor are added only while CurrentLocation names a real location (1 to StackCount); an
// unsent or fully completed request shows only kind and address.
std::string Describe(PIRP irp) {
  std::string s = std::string(KindName(Shadow(irp)->kind)) + " request " + Hex(irp);
  if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION l = Loc(irp, irp->CurrentLocation);
    char b[64];
    std::snprintf(b, sizeof b, " (major 0x%02X minor 0x%02X)", l->MajorFunction, l->MinorFunction);
    s += b;
  }
  return s;
}

// One step of a request's path: the device it was dispatched to and the stack location that
// dispatch used.
struct Entry {
  PDEVICE_OBJECT dev;
  int loc;
};
// The devices a request passed through, by location: kept apart from the
// shadow's vectors so the deletion check reads only what is locked.
std::unordered_map<PIRP, std::vector<Entry>> g_through;
}  // namespace

// The layer's bookkeeping for a request hangs off the IRP's KvLayer field.
IrpShadow* Shadow(PIRP irp) { return static_cast<IrpShadow*>(irp->KvLayer); }
std::mutex& IrpMutex() { return g_irpMutex; }

// One zeroed block holds the IRP and its locations; a size below 1 is raised to 1. CurrentLocation
// starts at stackSize + 1 so the first IoCallDriver moves it to stackSize. The shadow vectors get
// stackSize + 2 entries so indexes 0 to stackSize + 1 are all valid. Example: stackSize 2 gives a
// block of the header plus two locations, CurrentLocation 3 and shadow vectors of 4.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind) {
  if (stackSize < 1) stackSize = 1;
  size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = Loc(irp, stackSize + 1);
  auto* sh = new IrpShadow;
  sh->kind = kind;
  sh->serial.assign(static_cast<size_t>(stackSize) + 2, 0);
  sh->marks.resize(static_cast<size_t>(stackSize) + 2);
  sh->passes.resize(static_cast<size_t>(stackSize) + 2);
  irp->KvLayer = sh;
  std::lock_guard<std::mutex> lock(g_irpMutex);
  g_liveIrps.insert(irp);
  return irp;
}

// onFinal is dropped so whatever its callback captured is released; the request leaves the live
// set and the path table but its memory stays readable in the quarantine.
void FreeIrpMemory(PIRP irp) {
  std::lock_guard<std::mutex> lock(g_irpMutex);
  Shadow(irp)->state = IrpState::Freed;
  Shadow(irp)->onFinal = nullptr;
  g_liveIrps.erase(irp);
  g_through.erase(irp);
  g_quarantine.push_back(irp);
  while (g_quarantine.size() > kQuarantine) {
    PIRP old = g_quarantine.front();
    g_quarantine.pop_front();
    delete Shadow(old);
    std::free(old);
  }
}

// With driverOwnedOnly, counts only Allocated and Built requests, the ones a driver made itself;
// others are the layer's to finish.
size_t LiveIrpCount(bool driverOwnedOnly) {
  std::lock_guard<std::mutex> lock(g_irpMutex);
  if (!driverOwnedOnly) return g_liveIrps.size();
  size_t n = 0;
  for (PIRP irp : g_liveIrps)
    if (Shadow(irp)->kind == IrpKind::Allocated || Shadow(irp)->kind == IrpKind::Built) ++n;
  return n;
}

// A user request counts as unfinished once sent (not Idle) and until completion has reached the
// top (Final).
size_t UnfinishedUserIrps(std::vector<std::string>* descriptions) {
  std::lock_guard<std::mutex> lock(g_irpMutex);
  size_t n = 0;
  for (PIRP irp : g_liveIrps) {
    IrpShadow* sh = Shadow(irp);
    if (sh->kind != IrpKind::User || sh->state == IrpState::Final || sh->state == IrpState::Idle) continue;
    ++n;
    if (descriptions) descriptions->push_back(Describe(irp));
  }
  return n;
}

std::vector<std::string> LiveIrpDescriptions() {
  std::lock_guard<std::mutex> lock(g_irpMutex);
  std::vector<std::string> out;
  for (PIRP irp : g_liveIrps) out.push_back(Describe(irp));
  return out;
}

// Releases live and quarantined requests with their shadows and forgets every path.
void ResetIrps() {
  std::lock_guard<std::mutex> lock(g_irpMutex);
  for (PIRP irp : g_liveIrps) {
    delete Shadow(irp);
    std::free(irp);
  }
  for (PIRP irp : g_quarantine) {
    delete Shadow(irp);
    std::free(irp);
  }
  g_liveIrps.clear();
  g_quarantine.clear();
  g_through.clear();
}

// ---------------------------------------------------------------- descriptor lists

namespace {
std::mutex g_mdlMutex;
// The flag is true for lists the layer made for request buffers, which a driver must not free.
std::unordered_map<PMDL, bool> g_mdls;  // -> owned by the system (application buffers)
}  // namespace

// The address is split into its page base and the offset in the low 12 bits. Example: va
// 0x12345678 gives StartVa 0x12345000 and ByteOffset 0x678.
PMDL AllocateMdl(PVOID va, ULONG length, bool systemOwned) {
  auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
  auto a = reinterpret_cast<uintptr_t>(va);
  mdl->StartVa = reinterpret_cast<PVOID>(a & ~uintptr_t{0xFFF});
  mdl->ByteOffset = static_cast<ULONG>(a & 0xFFF);
  mdl->ByteCount = length;
  mdl->Size = sizeof(MDL);
  std::lock_guard<std::mutex> lock(g_mdlMutex);
  g_mdls[mdl] = systemOwned;
  return mdl;
}

// With driverOwnedOnly, lists the layer made itself are left out of the count.
size_t LiveMdlCount(bool driverOwnedOnly) {
  std::lock_guard<std::mutex> lock(g_mdlMutex);
  size_t n = 0;
  for (auto& [m, sys] : g_mdls)
    if (!driverOwnedOnly || !sys) ++n;
  return n;
}

// Does no checks of its own; IoFreeMdl checks before calling it.
void FreeMdlMemory(PMDL mdl) {
  {
    std::lock_guard<std::mutex> lock(g_mdlMutex);
    g_mdls.erase(mdl);
  }
  std::free(mdl);
}

// ---------------------------------------------------------------- work items

namespace {
// Live work items, so IoFreeWorkItem can reject a pointer it never handed out and
// LiveWorkItemCount can report leaks.
std::mutex g_workMutex;
std::unordered_set<PIO_WORKITEM> g_workItems;
}  // namespace

size_t LiveWorkItemCount() {
  std::lock_guard<std::mutex> lock(g_workMutex);
  return g_workItems.size();
}

// ---------------------------------------------------------------- interfaces

namespace {
// One entry per PDO and interface class, with its symbolic link and whether it is enabled.
std::mutex g_interfaceMutex;
std::vector<InterfaceEntry> g_interfaces;
}  // namespace

// Returns a copy, so the caller reads it without holding the lock.
std::vector<InterfaceEntry> Interfaces() {
  std::lock_guard<std::mutex> lock(g_interfaceMutex);
  return g_interfaces;
}
void ResetInterfaces() {
  std::lock_guard<std::mutex> lock(g_interfaceMutex);
  g_interfaces.clear();
}

}  // namespace kvimpl

using namespace kvimpl;

// Frees every tracked work item, queued or not, and forgets them all.
void ResetWorkItemsImpl() {
  std::lock_guard<std::mutex> lock(g_workMutex);
  for (auto w : g_workItems) std::free(w);
  g_workItems.clear();
}
void kvimpl::ResetWorkItems() { ResetWorkItemsImpl(); }

// Queued is set by IoQueueWorkItem and cleared on the worker thread just before the routine runs,
// so the routine may queue its own item again.
struct _IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
  std::atomic<bool> Queued;
};

// ---------------------------------------------------------------- device objects

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  {
    // A set createDevice status fails exactly one call and is then reset to success.
    std::lock_guard<std::mutex> lock(InjectMutex());
    if (Inject().createDevice != STATUS_SUCCESS) {
      NTSTATUS s = Inject().createDevice;
      Inject().createDevice = STATUS_SUCCESS;
      *DeviceObject = nullptr;
      return s;
    }
  }
  // A new device has StackSize 1 until it is attached, starts flagged as initializing, and is
  // zeroed, including AttachedDevice; its DeviceInfo starts with one reference.
  auto* d = static_cast<PDEVICE_OBJECT>(std::calloc(1, sizeof(DEVICE_OBJECT)));
  d->Type = 3;
  d->Size = sizeof(DEVICE_OBJECT);
  d->DriverObject = DriverObject;
  d->DeviceType = DeviceType;
  d->Characteristics = DeviceCharacteristics;
  d->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  d->StackSize = 1;
  d->DeviceExtension = DeviceExtensionSize ? std::calloc(1, DeviceExtensionSize) : nullptr;
  d->KvLayer = new DeviceInfo;
  {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    g_devices.insert(d);
    // The new device is pushed at the head of its driver's device list.
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
  }
  *DeviceObject = d;
  return STATUS_SUCCESS;
}

// Checks run in this order: deleted twice, outstanding-I/O count against the base set by
// KvVerifierTrackIoCount, WMI registration, requests in flight through it, still attached. Then
// the device leaves its driver's list and loses the reference it held for itself; its memory goes
// only when every other holder has let go.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  DeviceInfo* info = Info(DeviceObject);
  // A second delete reports and returns without dropping another reference.
  if (info->deleted) {
    Report(kvsys::kRuleStack, "device object " + Hex(DeviceObject) + " deleted twice");
    return;
  }
  if (info->ioCount) {
    LONG v = __atomic_load_n(info->ioCount, __ATOMIC_SEQ_CST);
    if (v != info->ioBase)
      Report(kvsys::kRuleIoCountAtDelete, "device object " + Hex(DeviceObject) + ": outstanding-I/O count " +
                                              std::to_string(v) + ", expected " + std::to_string(info->ioBase));
  }
  if (info->wmiRegistered)
    Report(kvsys::kRuleDeleteRegistered, "device object " + Hex(DeviceObject) + " is still registered with WMI");
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    // Only requests that were sent and not yet finished or freed are judged; one whose recorded
    // path includes this device is reported unless one of the two exceptions below applies.
    for (auto& [irp, entries] : g_through) {
      IrpShadow* sh = Shadow(irp);
      if (sh->state == IrpState::Final || sh->state == IrpState::Freed || sh->state == IrpState::Idle) continue;
      bool through = false;
      for (auto& e : entries) through = through || e.dev == DeviceObject;
      if (!through) continue;
      // The remove request itself is on its way through the device being deleted.
      if (sh->kind == IrpKind::Pnp) continue;
      // The device's own completion routine is finishing the request (it may
      // have released the count that let the remove go on).
      if (sh->state == IrpState::Owned && entries.back().dev == DeviceObject) continue;
      Report(kvsys::kRuleDeleteWithRequests,
             "device object " + Hex(DeviceObject) + " deleted while " + Describe(irp) + " is in flight through it");
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    // Still attached means the device below still points up at it, that is, IoDetachDevice was not
    // called on the lower device first.
    if (info->lower && info->lower->AttachedDevice == DeviceObject)
      Report(kvsys::kRuleStack, "device object " + Hex(DeviceObject) + " deleted while still attached");
    // Walks the driver's list by pointer to link, so unlinking the head and unlinking from the
    // middle are the same step; a device not on the list leaves it unchanged.
    PDEVICE_OBJECT* p = &DeviceObject->DriverObject->DeviceObject;
    while (*p && *p != DeviceObject) p = &(*p)->NextDevice;
    if (*p) *p = DeviceObject->NextDevice;
    info->deleted = true;
  }
  DeviceUnref(DeviceObject);
}

// Attaches at the current top of the target's stack, not at the target itself, and returns that
// top. The new device's StackSize is one more than the top's, so a request built for the new top
// has a location for each device. Example: a PDO with StackSize 1 gives the attached device 2. An
// armed injection fails just this one call with NULL.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  {
    std::lock_guard<std::mutex> lock(InjectMutex());
    if (Inject().attach) {
      Inject().attach = false;
      return nullptr;
    }
  }
  PDEVICE_OBJECT top = TargetDevice;
  {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    Info(SourceDevice)->lower = top;
    Info(SourceDevice)->node = Info(top)->node;
  }
  // A state the device reported before it joined the stack is the node's now.
  if (Info(SourceDevice)->reported != PowerDeviceUnspecified)
    NotePowerReported(SourceDevice, Info(SourceDevice)->reported);
  return top;
}

// Clears only the upward link; the lower pointer in the attached device's DeviceInfo stays.
// IoDeleteDevice reads that link, so detaching before deleting avoids its report.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> lock(g_deviceMutex);
  if (!TargetDevice->AttachedDevice) {
    Report(kvsys::kRuleStack, "IoDetachDevice on " + Hex(TargetDevice) + ", which has nothing attached");
    return;
  }
  TargetDevice->AttachedDevice = nullptr;
}

// Deleted devices are left out even while their memory is still held.
std::vector<std::string> kvimpl::TrackedIoCounts() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(g_deviceMutex);
  for (PDEVICE_OBJECT d : g_devices) {
    DeviceInfo* info = Info(d);
    if (!info->ioCount || info->deleted) continue;
    out.push_back("device object " + Hex(d) + ": outstanding-I/O count " +
                  std::to_string(__atomic_load_n(info->ioCount, __ATOMIC_SEQ_CST)) + " (0 once removed)");
  }
  return out;
}

// The count is read by pointer at IoDeleteDevice and in reports, so the variable must stay valid
// until the device is deleted.
VOID KvVerifierTrackIoCount(PDEVICE_OBJECT DeviceObject, const volatile LONG* Count, LONG ExpectedAtDelete) {
  Info(DeviceObject)->ioCount = Count;
  Info(DeviceObject)->ioBase = ExpectedAtDelete;
}

// ---------------------------------------------------------------- requests

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
  // Failure follows the request injection's counted and random rules.
  if (ShouldFail(Inject().irp)) return nullptr;
  return AllocateIrp(StackSize, IrpKind::Allocated);
}

// A freed request is reported and left alone; one still in flight is reported but freed anyway,
// into the quarantine.
VOID IoFreeIrp(PIRP Irp) {
  IrpShadow* sh = Shadow(Irp);
  IrpState st;
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    st = sh->state;
  }
  if (st == IrpState::Freed) {
    Report(kvsys::kRuleFreeInFlight, "IoFreeIrp on " + Hex(Irp) + ", which was already freed");
    return;
  }
  if (st == IrpState::InFlight || st == IrpState::Completing)
    Report(kvsys::kRuleFreeInFlight, "IoFreeIrp on " + Describe(Irp) + " while a driver still holds it");
  FreeIrpMemory(Irp);
}

// Puts the request back to its allocated form: state Idle, marks, passes and path cleared, every
// location zeroed and CurrentLocation one past the last, so the next IoCallDriver starts at the
// bottom again. The kind is kept.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  IrpShadow* sh = Shadow(Irp);
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    if (sh->state == IrpState::InFlight || sh->state == IrpState::Completing)
      Report(kvsys::kRuleFreeInFlight, "IoReuseIrp on " + Describe(Irp) + " while a driver still holds it");
    if (sh->state == IrpState::Freed) Report(kvsys::kRuleFreeInFlight, "IoReuseIrp on a freed request");
    sh->state = IrpState::Idle;
    for (auto& m : sh->marks) m.clear();
    for (auto& p : sh->passes) p.clear();
    g_through.erase(Irp);
  }
  CCHAR n = Irp->StackCount;
  std::memset(reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1), 0, static_cast<size_t>(n) * sizeof(IO_STACK_LOCATION));
  Irp->MdlAddress = nullptr;
  Irp->AssociatedIrp.SystemBuffer = nullptr;
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  Irp->PendingReturned = FALSE;
  __atomic_store_n(&Irp->Cancel, FALSE, __ATOMIC_SEQ_CST);
  __atomic_store_n(&Irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  Irp->CurrentLocation = static_cast<CCHAR>(n + 1);
  Irp->Tail.Overlay.CurrentStackLocation = Loc(Irp, n + 1);
}

// Fills the next location, the one the first IoCallDriver will use, and sets up buffers by
// transfer method. Buffered: one system buffer of the larger length, input copied in, output
// copied back by FinalComplete. Direct: input in a system buffer, output described by a
// layer-owned list. Otherwise the caller's pointers pass through as they are. Example: buffered
// with input 8 and output 32 gives a 32-byte buffer whose first 8 bytes are the input.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  if (ShouldFail(Inject().irp)) return nullptr;
  PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::Built);
  IrpShadow* sh = Shadow(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
      ULONG n = std::max(InputBufferLength, OutputBufferLength);
      if (n) {
        irp->AssociatedIrp.SystemBuffer = AllocSystem(n);
        if (InputBuffer && InputBufferLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
      }
      sh->builtBuffered = true;
      sh->builtOut = OutputBuffer;
      sh->builtOutLength = OutputBufferLength;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (InputBufferLength) {
        irp->AssociatedIrp.SystemBuffer = AllocSystem(InputBufferLength);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
      }
      if (OutputBuffer && OutputBufferLength) {
        irp->MdlAddress = AllocateMdl(OutputBuffer, OutputBufferLength, true);
        sh->systemOwnedMdl = true;
      }
      break;
    default:
      next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
      irp->UserBuffer = OutputBuffer;
      break;
  }
  // FinalComplete copies the status into IoStatusBlock and signals Event once completion reaches
  // the top.
  irp->UserEvent = Event;
  irp->UserIosb = IoStatusBlock;
  irp->IoStatus.Status = STATUS_SUCCESS;
  return irp;
}

// Runs once the completion walk has left the top location. A built request copies back, on success
// only, the smaller of Information and the output length, then frees its buffers and itself and
// signals the event last. Example: Information 40 and output length 32 copies 32 bytes. A
// driver-allocated request reaching here is reported and left to its owner. Other kinds run
// onFinal.
static void FinalComplete(PIRP irp) {
  IrpShadow* sh = Shadow(irp);
  switch (sh->kind) {
    case IrpKind::Built: {
      if (sh->builtBuffered && irp->AssociatedIrp.SystemBuffer) {
        if (sh->builtOut && NT_SUCCESS(irp->IoStatus.Status)) {
          ULONG n = static_cast<ULONG>(std::min<ULONG_PTR>(irp->IoStatus.Information, sh->builtOutLength));
          std::memcpy(sh->builtOut, irp->AssociatedIrp.SystemBuffer, n);
        }
        FreeSystem(irp->AssociatedIrp.SystemBuffer);
      } else if (irp->AssociatedIrp.SystemBuffer) {
        FreeSystem(irp->AssociatedIrp.SystemBuffer);
      }
      if (sh->systemOwnedMdl && irp->MdlAddress) FreeMdlMemory(irp->MdlAddress);
      if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
      // The event is read before the request is freed, and set after, so a waiter wakes only once
      // the request is gone.
      PKEVENT ev = irp->UserEvent;
      FreeIrpMemory(irp);
      if (ev) KeSetEvent(ev, IO_NO_INCREMENT, FALSE);
      return;
    }
    case IrpKind::Allocated:
      Report(kvsys::kRuleStack, "driver-allocated " + Describe(irp) +
                                    " completed past its owner: the owner's completion routine must return "
                                    "STATUS_MORE_PROCESSING_REQUIRED");
      return;
    default:
      if (sh->onFinal) {
        // onFinal is copied first because the callback may free the request, which clears onFinal.
        auto f = sh->onFinal;
        f(irp);
      }
      return;
  }
}

// Under the lock: a freed request or one with no location left is rejected; otherwise the request
// steps down one location, records this dispatch's serial there, becomes InFlight and joins the
// device to its path. Dispatch runs without the lock while a device reference is held. With the
// verifier on, the returned status is then checked against the pending marks of this location.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IrpShadow* sh = Shadow(Irp);
  unsigned long long mySerial = ++g_serial;
  int location;
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    if (sh->state == IrpState::Freed) {
      Report(kvsys::kRuleFreeInFlight, "IoCallDriver with a freed request " + Hex(Irp));
      return STATUS_INVALID_PARAMETER;
    }
    if (sh->state == IrpState::Final)
      Report(kvsys::kRuleDoubleCompletion, "IoCallDriver with " + Describe(Irp) + ", which was already completed");
    if (Irp->CurrentLocation <= 1) {
      Report(kvsys::kRuleStack, "IoCallDriver to " + Hex(DeviceObject) + ": no stack location left in " + Hex(Irp));
      return STATUS_INVALID_PARAMETER;
    }
    if (Info(DeviceObject)->deleted)
      Report(kvsys::kRuleStack, "IoCallDriver to deleted device object " + Hex(DeviceObject));
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    location = Irp->CurrentLocation;
    sh->serial[static_cast<size_t>(location)] = mySerial;
    sh->state = IrpState::InFlight;
    auto& entries = g_through[Irp];
    while (!entries.empty() && entries.back().loc < location) entries.pop_back();
    entries.push_back({DeviceObject, location});
  }
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(Irp);
  loc->DeviceObject = DeviceObject;
  UCHAR major = loc->MajorFunction;
  if (Info(DeviceObject)->isPdo && major == IRP_MJ_PNP) kvsys::NotePnpAtBus(Info(DeviceObject)->node, loc->MinorFunction);
  if (VerifierOn() && Info(DeviceObject)->isPdo &&
      (major == IRP_MJ_INTERNAL_DEVICE_CONTROL || major == IRP_MJ_READ || major == IRP_MJ_WRITE ||
       major == IRP_MJ_DEVICE_CONTROL)) {
    // Once the function driver has passed a query stop or query remove on
    // (and before a start, after a stop or a remove) it must leave the device
    // alone, except while it handles a stop, remove, start or cancel.
    if (const char* state = kvsys::NodeStoppedForIo(Info(DeviceObject)->node))
      Report(kvsys::kRuleIoWhileStopped, Describe(Irp) + " reached " + Hex(DeviceObject) + " while its node is " +
                                             state);
  }
  // The range check comes first so the dispatch table is never read out of range; the request is
  // then completed through the normal walk with STATUS_INVALID_DEVICE_REQUEST.
  if (major > IRP_MJ_MAXIMUM_FUNCTION || !DeviceObject->DriverObject->MajorFunction[major]) {
    Report(kvsys::kRuleStack, "no dispatch routine for major function " + std::to_string(major));
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
  DeviceRef(DeviceObject);
  NTSTATUS status;
  {
    ActingScope acting(DeviceObject);
    status = dispatch(DeviceObject, Irp);
  }
  DeviceUnref(DeviceObject);
  if (VerifierOn()) {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    // STATUS_PENDING needs the mark in this driver's own location, made
    // during this call: by the driver before it passed the request on or
    // queued it, or by the driver below when it skipped its location (they
    // share it then). A mark a lower driver made in its own location does
    // not count: when that driver completes at once there is none.
    // A mark made after the completion walk left this location belongs to a
    // later dispatch (a completion routine sent the request down again).
    bool marked = false;
    // A request freed during its dispatch is not judged.
    if (sh->state != IrpState::Freed) {
      const auto& marks = sh->marks[static_cast<size_t>(location)];
      const auto& passes = sh->passes[static_cast<size_t>(location)];
      // Both searches find the first entry at or after this dispatch's serial. Example: dispatch
      // 10, mark 11, pass 14 counts as marked. A lower driver that completes at once gives pass 12
      // and no mark: not marked. Mark 15 after pass 14 belongs to a later dispatch.
      auto pass = std::lower_bound(passes.begin(), passes.end(), mySerial);
      auto mark = std::lower_bound(marks.begin(), marks.end(), mySerial);
      marked = mark != marks.end() && (pass == passes.end() || *mark < *pass);
    }
    if (status == STATUS_PENDING && !marked && sh->state != IrpState::Freed)
      Report(kvsys::kRulePending, "dispatch of major 0x" + std::to_string(major) + " by " + Hex(DeviceObject) +
                                      " returned STATUS_PENDING without marking its own location pending "
                                      "(IoMarkIrpPending before passing the request on)");
    if (status != STATUS_PENDING && marked)
      Report(kvsys::kRulePending, "dispatch of major " + std::to_string(major) + " by " + Hex(DeviceObject) +
                                      " marked the request pending but returned a status");
  }
  return status;
}

// The serial is recorded only for a real location (1 to StackCount), so IoCallDriver can tell
// which dispatch made the mark.
VOID IoMarkIrpPending(PIRP Irp) {
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
  std::lock_guard<std::mutex> lock(g_irpMutex);
  int l = Irp->CurrentLocation;
  if (l >= 1 && l <= Irp->StackCount) Shadow(Irp)->marks[static_cast<size_t>(l)].push_back(++g_serial);
}

// Freed, completing or final requests are reported and not walked again. An InFlight request
// completed by a device on its path that is not the last one is reported, since a lower driver
// still holds it. The walk then climbs the locations, running completion routines, and hands the
// request to FinalComplete.
VOID IoCompleteRequest(PIRP Irp, CCHAR) {
  IrpShadow* sh = Shadow(Irp);
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    switch (sh->state) {
      case IrpState::Freed:
        Report(kvsys::kRuleDoubleCompletion, "IoCompleteRequest on freed request " + Hex(Irp));
        return;
      case IrpState::Final:
      case IrpState::Completing:
        Report(kvsys::kRuleDoubleCompletion, Describe(Irp) + " completed again (status 0x" +
                                                 [&] {
                                                   char b[16];
                                                   std::snprintf(b, sizeof b, "%08X", Irp->IoStatus.Status);
                                                   return std::string(b);
                                                 }() + ")");
        return;
      case IrpState::InFlight: {
        PDEVICE_OBJECT acting = ActingDevice();
        auto it = g_through.find(Irp);
        if (acting && it != g_through.end() && !it->second.empty() && it->second.back().dev != acting) {
          bool above = false;
          for (auto& e : it->second) above = above || e.dev == acting;
          if (above)
            Report(kvsys::kRuleCompletedWhileOwnedBelow, Describe(Irp) + " completed by " + Hex(acting) +
                                                             " while " + Hex(it->second.back().dev) +
                                                             " below it still holds it");
        }
        break;
      }
      default:
        break;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
      Report(kvsys::kRuleStack, Describe(Irp) + " completed with STATUS_PENDING");
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST))
      Report(kvsys::kRuleStack, Describe(Irp) + " completed with its cancel routine still set");
    sh->state = IrpState::Completing;
  }
  // Each pass takes the location at CurrentLocation, sets PendingReturned from its flag, takes and
  // clears its completion routine so it runs only once, records the pass serial, moves up one
  // location and drops path entries at or below it. Example: StackCount 2, the upper driver set a
  // routine in location 1: l = 1 runs it for Loc(2)'s device, l = 2 finds none, l = 3 ends the
  // walk.
  for (;;) {
    int l = Irp->CurrentLocation;
    if (l > Irp->StackCount) break;
    PIO_STACK_LOCATION loc = Loc(Irp, l);
    Irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
    PVOID ctx = loc->Context;
    UCHAR control = loc->Control;
    loc->CompletionRoutine = nullptr;
    loc->Context = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_irpMutex);
      sh->passes[static_cast<size_t>(l)].push_back(++g_serial);
      Irp->CurrentLocation++;
      Irp->Tail.Overlay.CurrentStackLocation++;
      auto it = g_through.find(Irp);
      if (it != g_through.end())
        while (!it->second.empty() && it->second.back().loc <= l) it->second.pop_back();
    }
    NTSTATUS st = Irp->IoStatus.Status;
    bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                              (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The routine was set in this location by the driver above, so it runs as that device; at
      // the top location there is none and up is NULL.
      PDEVICE_OBJECT up = (l + 1 <= Irp->StackCount) ? Loc(Irp, l + 1)->DeviceObject : nullptr;
      {
        std::lock_guard<std::mutex> lock(g_irpMutex);
        sh->state = IrpState::Owned;  // the routine's driver holds it while the routine runs
      }
      NTSTATUS r;
      // The device object outlives its routine even when the routine lets a
      // remove delete it.
      if (up) DeviceRef(up);
      {
        ActingScope acting(up);
        r = routine(up, Irp, ctx);
      }
      if (up) DeviceUnref(up);
      // STATUS_MORE_PROCESSING_REQUIRED leaves the request with the routine's driver and ends the
      // walk here.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
      std::lock_guard<std::mutex> lock(g_irpMutex);
      // A state other than Owned means the routine sent the request on or completed it itself, so
      // the walk must not go on.
      if (sh->state != IrpState::Owned) {
        Report(kvsys::kRuleStack, "completion routine passed " + Hex(Irp) +
                                      " on or completed it but did not return STATUS_MORE_PROCESSING_REQUIRED");
        return;
      }
      sh->state = IrpState::Completing;
      if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount &&
          !(Loc(Irp, Irp->CurrentLocation)->Control & SL_PENDING_RETURNED))
        Report(kvsys::kRulePending, "completion routine of " + Hex(up) +
                                        " did not propagate the pending state (IoMarkIrpPending when "
                                        "Irp->PendingReturned)");
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // Without a routine, the layer carries the pending flag up itself.
      Loc(Irp, Irp->CurrentLocation)->Control |= SL_PENDING_RETURNED;
    }
  }
  {
    // Final is set and the path erased before FinalComplete, which runs without the lock.
    std::lock_guard<std::mutex> lock(g_irpMutex);
    sh->state = IrpState::Final;
    g_through.erase(Irp);
  }
  FinalComplete(Irp);
}

// ---------------------------------------------------------------- cancellation

static KSPIN_LOCK g_cancelSpinLock = 0;
// Exposes the lock so the spin lock bookkeeping can recognize it.
PKSPIN_LOCK kvimpl::CancelLock() { return &g_cancelSpinLock; }

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelSpinLock, Irql); }
VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelSpinLock, Irql); }

// Cancel is set under the cancel spin lock even when no routine is set, so a driver checking it
// later, or a completion routine set to run on cancel, sees it. The routine is taken and cleared
// in one step; with none, FALSE. Otherwise the routine runs with the lock still held and the IRQL
// in CancelIrql, as the last device on the path; it must release the lock itself, and one it
// leaves held is reported and released here.
BOOLEAN IoCancelIrp(PIRP Irp) {
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    if (Shadow(Irp)->state == IrpState::Freed) {
      Report(kvsys::kRuleFreeInFlight, "IoCancelIrp on freed request " + Hex(Irp));
      return FALSE;
    }
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT dev = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_irpMutex);
    auto it = g_through.find(Irp);
    if (it != g_through.end() && !it->second.empty()) dev = it->second.back().dev;
  }
  {
    ActingScope acting(dev);
    routine(dev, Irp);
  }
  if (ThreadHolds(&g_cancelSpinLock)) {
    Report(kvsys::kRuleLockOrder, "cancel routine returned without releasing the cancel spin lock");
    IoReleaseCancelSpinLock(irql);
  }
  return TRUE;
}

// ---------------------------------------------------------------- descriptor lists

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
  // Only a primary list is attached to the request; a secondary one is just returned.
  if (ShouldFail(Inject().mdl)) return nullptr;
  PMDL mdl = AllocateMdl(VirtualAddress, Length, false);
  if (Irp && !SecondaryBuffer) Irp->MdlAddress = mdl;
  return mdl;
}

// A pointer that is not a live list is reported and left; a layer-owned list is reported but freed
// anyway.
VOID IoFreeMdl(PMDL Mdl) {
  {
    std::lock_guard<std::mutex> lock(g_mdlMutex);
    auto it = g_mdls.find(Mdl);
    if (it == g_mdls.end()) {
      Report(kvsys::kRuleMdl, "IoFreeMdl on " + Hex(Mdl) + ", which is not a live descriptor list");
      return;
    }
    if (it->second) Report(kvsys::kRuleMdl, "IoFreeMdl on the I/O manager's descriptor list " + Hex(Mdl));
  }
  FreeMdlMemory(Mdl);
}

// Length 0 means the rest of the source from VirtualAddress. Example: source at 0x1000 of 0x3000
// bytes and va 0x2800 gives Length 0x1800. The target gets a fresh page split, no mapping and only
// the partial and nonpaged-source flags.
VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
  auto src = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(SourceMdl));
  auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
  if (Length == 0) Length = static_cast<ULONG>(src + SourceMdl->ByteCount - va);
  if (va < src || va + Length > src + SourceMdl->ByteCount)
    Report(kvsys::kRuleMdl, "partial descriptor list outside its source");
  if (TargetMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED)
    Report(kvsys::kRuleMdl, "partial descriptor list " + Hex(TargetMdl) +
                                " rebuilt while still mapped (MmPrepareMdlForReuse first)");
  TargetMdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t{0xFFF});
  TargetMdl->ByteOffset = static_cast<ULONG>(va & 0xFFF);
  TargetMdl->ByteCount = Length;
  TargetMdl->MappedSystemVa = nullptr;
  TargetMdl->MdlFlags = static_cast<CSHORT>(MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL));
}

// For nonpaged memory the system address is the virtual address itself.
VOID MmBuildMdlForNonPagedPool(PMDL Mdl) {
  Mdl->MdlFlags = static_cast<CSHORT>(Mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL);
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
}
// Only the locked flag changes; no pages are touched.
VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE, ULONG) {
  Mdl->MdlFlags = static_cast<CSHORT>(Mdl->MdlFlags | MDL_PAGES_LOCKED);
}
VOID MmUnlockPages(PMDL Mdl) { Mdl->MdlFlags = static_cast<CSHORT>(Mdl->MdlFlags & ~MDL_PAGES_LOCKED); }

// A list already mapped or built for nonpaged pool returns its address without the map injection;
// otherwise the mapping can be failed, and mapping a partial list also sets the flag
// IoBuildPartialMdl checks.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG) {
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return MmGetMdlVirtualAddress(Mdl);
  if (ShouldFail(Inject().map)) return nullptr;
  CSHORT flags = MDL_MAPPED_TO_SYSTEM_VA;
  if (Mdl->MdlFlags & MDL_PARTIAL) flags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
  Mdl->MdlFlags = static_cast<CSHORT>(Mdl->MdlFlags | flags);
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  return Mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID, PMDL Mdl) {
  Mdl->MdlFlags = static_cast<CSHORT>(Mdl->MdlFlags & ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
  Mdl->MappedSystemVa = nullptr;
}

// Only a partial list that has been mapped is unmapped.
VOID MmPrepareMdlForReuse(PMDL Mdl) {
  if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
}

// ---------------------------------------------------------------- work items

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  // Failure follows the work item injection's counted and random rules.
  if (ShouldFail(Inject().workItem)) return nullptr;
  auto* w = static_cast<PIO_WORKITEM>(std::calloc(1, sizeof(IO_WORKITEM)));
  w->DeviceObject = DeviceObject;
  w->Queued.store(false);
  std::lock_guard<std::mutex> lock(g_workMutex);
  g_workItems.insert(w);
  return w;
}

// A pointer not handed out is reported and left; a queued item is reported but freed anyway.
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  {
    std::lock_guard<std::mutex> lock(g_workMutex);
    if (!g_workItems.erase(IoWorkItem)) {
      Report(kvsys::kRulePoolMisuse, "IoFreeWorkItem on " + Hex(IoWorkItem) + ", which is not a live work item");
      return;
    }
  }
  if (IoWorkItem->Queued.load()) Report(kvsys::kRulePoolMisuse, "work item freed while still queued");
  std::free(IoWorkItem);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context) {
  // exchange sets the flag and returns its old value, so a second queue before the routine starts
  // is caught.
  if (IoWorkItem->Queued.exchange(true)) {
    Report(kvsys::kRulePoolMisuse, "work item " + Hex(IoWorkItem) + " queued twice");
    return;
  }
  PDEVICE_OBJECT dev = IoWorkItem->DeviceObject;
  // The reference keeps the device valid until its routine has run on the worker thread and
  // returned.
  DeviceRef(dev);
  Worker().Post([IoWorkItem, WorkerRoutine, Context, dev] {
    IoWorkItem->Queued.store(false);
    {
      ActingScope acting(dev);
      WorkerRoutine(dev, Context);
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Report(kvsys::kRuleIrql, "work item returned above PASSIVE_LEVEL");
    DeviceUnref(dev);
  });
}

// ---------------------------------------------------------------- interfaces

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING, PUNICODE_STRING SymbolicLinkName) {
  {
    // A set registration status fails exactly one call and is then reset to success.
    std::lock_guard<std::mutex> lock(InjectMutex());
    if (Inject().interfaceRegistration != STATUS_SUCCESS) {
      NTSTATUS s = Inject().interfaceRegistration;
      Inject().interfaceRegistration = STATUS_SUCCESS;
      return s;
    }
  }
  // Only a device marked as a PDO may register an interface.
  if (!Info(PhysicalDeviceObject)->isPdo) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string link;
  {
    std::lock_guard<std::mutex> lock(g_interfaceMutex);
    // Registering the same PDO and class again returns the existing link without a new entry; a
    // new entry starts disabled.
    for (auto& e : g_interfaces)
      if (e.pdo == PhysicalDeviceObject && e.guid == *InterfaceClassGuid) link = e.link;
    if (link.empty()) {
      link = u"\\??\\USB#VID_1209&PID_5120#" + Info(PhysicalDeviceObject)->instance + u"#" +
             GuidText(*InterfaceClassGuid);
      g_interfaces.push_back({*InterfaceClassGuid, PhysicalDeviceObject, false, link});
    }
  }
  // Length counts bytes, two per UTF-16 unit; the buffer has room for one more unit, the
  // terminator, which Length leaves out. The caller owns the pool buffer.
  auto bytes = static_cast<USHORT>(link.size() * 2);
  auto* buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2u, 0x4C536F49 /* "IoSL" */));
  if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buf, link.data(), bytes);
  buf[link.size()] = 0;
  SymbolicLinkName->Buffer = buf;
  SymbolicLinkName->Length = bytes;
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + 2);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  // The name need not be terminated: Length / 2 units are read, and links match without regard to
  // case.
  std::u16string link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / 2);
  std::lock_guard<std::mutex> lock(g_interfaceMutex);
  for (auto& e : g_interfaces)
    if (Lower(e.link) == Lower(link)) {
      e.enabled = Enable != 0;
      return STATUS_SUCCESS;
    }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------- power

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // IoCallDriver has not stepped down yet, so the request's major function is in the next
  // location.
  if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
    Report(kvsys::kRuleStack, "PoCallDriver with a request that is not a power request");
  return IoCallDriver(DeviceObject, Irp);
}

// Does nothing here.
VOID PoStartNextPowerIrp(PIRP) {}

// Only device states are recorded; the state passed in is returned as given.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  if (Type == DevicePowerState) NotePowerReported(DeviceObject, State.DeviceState);
  return State;
}

// Only set, query and wait-wake are accepted. The request is sized for the top of the stack and
// starts with STATUS_NOT_SUPPORTED, which a stack that never sets a status passes back. onFinal
// copies the status for the callback, then frees the request. *Irp is set before the request is
// posted, and the call returns STATUS_PENDING at once; the request is sent later on the power
// thread.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  if (ShouldFail(Inject().irp)) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT top = TopOf(DeviceObject);
  PIRP irp = AllocateIrp(top->StackSize, IrpKind::Power);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  Shadow(irp)->onFinal = [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
    IO_STATUS_BLOCK iosb = done->IoStatus;
    if (CompletionFunction) CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &iosb);
    FreeIrpMemory(done);
  };
  if (Irp) *Irp = irp;
  NotePowerRequested(DeviceObject, MinorFunction);
  DeviceRef(top);
  kvsys::DevNode* node = Info(DeviceObject)->node;
  PowerThread().Post([top, irp, node] {
    // The node's gate refuses once removal has begun; the request is then finished here with
    // STATUS_NO_SUCH_DEVICE and never dispatched.
    if (kvsys::EnterNodeIo(node)) {
      IoCallDriver(top, irp);
      kvsys::LeaveNodeIo(node);
    } else {
      // The device is being removed: the request never reaches the stack.
      irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
      {
        std::lock_guard<std::mutex> lock(g_irpMutex);
        // Final is set before onFinal runs, since IoCompleteRequest is bypassed.
        Shadow(irp)->state = IrpState::Final;
      }
      auto f = Shadow(irp)->onFinal;
      f(irp);
    }
    DeviceUnref(top);
  });
  return STATUS_PENDING;
}

// ---------------------------------------------------------------- WMI registration

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action) {
  // Register can be failed once by injection. Deregistering what is not registered returns
  // STATUS_INVALID_PARAMETER. Other actions succeed and change nothing. IoDeleteDevice reports a
  // device still registered.
  if (Action == WMIREG_ACTION_REGISTER) {
    {
      std::lock_guard<std::mutex> lock(InjectMutex());
      if (Inject().wmiRegistration != STATUS_SUCCESS) {
        NTSTATUS s = Inject().wmiRegistration;
        Inject().wmiRegistration = STATUS_SUCCESS;
        return s;
      }
    }
    Info(DeviceObject)->wmiRegistered = true;
    return STATUS_SUCCESS;
  }
  if (Action == WMIREG_ACTION_DEREGISTER) {
    if (!Info(DeviceObject)->wmiRegistered) return STATUS_INVALID_PARAMETER;
    Info(DeviceObject)->wmiRegistered = false;
    return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}

// True when the configured major is greater, or equal with a minor at least the one asked for.
// Example: configured 1.30 answers true for 1.20, false for 1.40 and for 2.0.
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  const auto& c = kvsys::Config();
  return c.wdmMajor > MajorVersion || (c.wdmMajor == MajorVersion && c.wdmMinor >= MinorVersion);
}
