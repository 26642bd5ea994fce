// Events and timed waits, work items, timers and DPCs, pool tags, partial
// descriptor lists and failing maps, device interfaces, the registry, text
// conversion, the Plug and Play manager's refusal of illegal orders, the
// application-side I/O manager and the WMI library.
#include <atomic>
#include <cstring>

#include "kvos/testing.h"
#include "kvos/usb.h"
#include "kvos/wmilib.h"
#include "usbsim/usbsim.h"

namespace {

// Test fixture for the layer. It speeds the clock up and provides helpers for tests that provoke
// verifier rules on purpose and then check them.
class SystemLayerTest : public kvsys::SystemTest {
 protected:
  kvsys::SystemConfig Configure() override {
    kvsys::SystemConfig c;
    c.clockRate = 1000;  // a layer second is a real millisecond
    return c;
  }
  // Installs a hook that does nothing, so each rule break is only recorded and the test can then
  // look for it with Violated.
  void ExpectViolations() {
    kvsys::SetViolationHook([](const kvsys::Violation&) {});
  }
  // Returns true if any violation recorded since the last clear names this rule.
  static bool Violated(const char* rule) {
    for (auto& v : kvsys::Violations())
      if (v.rule == rule) return true;
    return false;
  }
};

// In NT time a negative value is a relative interval in 100 ns units. For example, 50 ms gives
// -500000.
LARGE_INTEGER Relative(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

// One row of the event table: the type and initial state, whether the event is set before the
// wait, the status expected from a wait with a short limit, and the state read afterwards.
struct EventCase {
  EVENT_TYPE type;
  BOOLEAN initial;
  bool setBeforeWait;
  NTSTATUS firstWait;
  LONG stateAfter;
};

TEST_F(SystemLayerTest, EventsSatisfyWaitsByTheirType) {
  const EventCase cases[] = {
      {NotificationEvent, FALSE, false, STATUS_TIMEOUT, 0},
      {NotificationEvent, FALSE, true, STATUS_SUCCESS, 1},  // stays signalled for every waiter
      {NotificationEvent, TRUE, false, STATUS_SUCCESS, 1},
      {SynchronizationEvent, FALSE, true, STATUS_SUCCESS, 0},  // the wait consumes it
      {SynchronizationEvent, TRUE, false, STATUS_SUCCESS, 0},
      {SynchronizationEvent, FALSE, false, STATUS_TIMEOUT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " initial " << int(c.initial) << " set " << c.setBeforeWait);
    KEVENT e;
    KeInitializeEvent(&e, c.type, c.initial);
    if (c.setBeforeWait) KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER t = Relative(50);  // 50 layer ms
    // With clockRate 1000, this 50 ms limit costs about 50 µs of real time, so the rows that time
    // out stay fast.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), c.firstWait);
    EXPECT_EQ(KeReadStateEvent(&e), c.stateAfter);
  }
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  // KeResetEvent returns the previous state: 1 the first time, then 0 once the event is already
  // clear.
  EXPECT_EQ(KeResetEvent(&e), 1);
  EXPECT_EQ(KeResetEvent(&e), 0);
  LARGE_INTEGER zero{};
  // A zero timeout only polls the object; on a cleared event it returns STATUS_TIMEOUT at once.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(SystemLayerTest, AWaitIsReleasedBySetFromAnotherThread) {
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  std::thread setter([&] { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); });
  // The limit is only a backstop; the setter thread normally releases the wait almost immediately.
  LARGE_INTEGER t = Relative(60000);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  setter.join();
}

// The fields are filled in by WorkRoutine. irql starts at 99, which is no valid level, so a
// routine that never ran cannot pass the PASSIVE_LEVEL check.
struct WorkSeen {
  std::atomic<int> runs{0};
  KIRQL irql = 99;
  PDEVICE_OBJECT device = nullptr;
  PIO_WORKITEM item = nullptr;
  KEVENT done;
};

// Frees its own work item before signalling done, so the test must not free w.item again after the
// wait.
VOID WorkRoutine(PDEVICE_OBJECT d, PVOID ctx) {
  auto* w = static_cast<WorkSeen*>(ctx);
  w->irql = KeGetCurrentIrql();
  w->device = d;
  w->runs++;
  IoFreeWorkItem(w->item);
  KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(SystemLayerTest, WorkItemsRunAtPassiveLevelOnTheWorkerWithTheirDevice) {
  PDRIVER_OBJECT drv = kvsys::CreateBusDriver(u"work");
  PDEVICE_OBJECT dev;
  ASSERT_EQ(IoCreateDevice(drv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev), STATUS_SUCCESS);
  WorkSeen w;
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  w.item = IoAllocateWorkItem(dev);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // Holding a spin lock raises the thread to DISPATCH_LEVEL, so the queue call below is made at
  // that level.
  KeAcquireSpinLock(&lock, &old);  // queued from DISPATCH_LEVEL, as a completion routine would
  IoQueueWorkItem(w.item, WorkRoutine, DelayedWorkQueue, &w);
  KeReleaseSpinLock(&lock, old);
  KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.irql, PASSIVE_LEVEL);
  EXPECT_EQ(w.device, dev);
  IoDeleteDevice(dev);

  // After the injection, the next work item allocation fails and returns null.
  kvsys::InjectWorkItemFailure(0, 1);
  EXPECT_EQ(IoAllocateWorkItem(dev), nullptr);
}

struct TimerSeen {
  std::atomic<int> dpcs{0};
  KIRQL irql = 99;
  KEVENT fired;
};

// Records the IRQL it runs at and counts its runs. The event lets the test wait for the DPC itself
// and not only for the timer.
VOID TimerDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* t = static_cast<TimerSeen*>(ctx);
  t->irql = KeGetCurrentIrql();
  t->dpcs++;
  KeSetEvent(&t->fired, IO_NO_INCREMENT, FALSE);
}

TEST_F(SystemLayerTest, TimersSignalAndQueueTheirDpcAtDispatchLevel) {
  TimerSeen seen;
  KeInitializeEvent(&seen.fired, NotificationEvent, FALSE);
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, TimerDpc, &seen);
  // KeSetTimer returns FALSE because the timer was not already queued.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(20), &dpc));
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  KeWaitForSingleObject(&seen.fired, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(seen.dpcs, 1);
  EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
  // A notification timer stays signalled after it expires, until it is set again.
  EXPECT_TRUE(KeReadStateTimer(&timer));

  // A set timer is re-armed by a second set and taken back by a cancel.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(3600000), &dpc));
  EXPECT_FALSE(KeReadStateTimer(&timer));
  // This set finds the one-hour timer still pending, so it returns TRUE and re-arms it.
  EXPECT_TRUE(KeSetTimer(&timer, Relative(3600000), &dpc));
  // The first cancel removes the pending timer and returns TRUE; a second cancel finds nothing
  // queued and returns FALSE.
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));

  // The DPC is queued directly, without the timer; WaitIdle lets it run before the count is
  // checked.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  ASSERT_TRUE(kvsys::WaitIdle());
  EXPECT_EQ(seen.dpcs, 2);
}

TEST_F(SystemLayerTest, PoolIsCountedByTagAndMisuseIsReported) {
  ExpectViolations();
  // A tag is stored as its bytes in memory order, so 'KluB' appears as "BulK" in the per-tag
  // counts.
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 10, 'KluB');
  PVOID b = ExAllocatePoolWithTag(PagedPool, 10, 'KluB');
  PVOID c = ExAllocatePoolWithTag(NonPagedPool, 10, 'tseT');
  auto pool = kvsys::OutstandingPoolByTag();
  EXPECT_EQ(pool["BulK"], 2u);
  EXPECT_EQ(pool["Test"], 1u);
  ExFreePoolWithTag(a, 'KluB');
  ExFreePool(b);
  EXPECT_TRUE(kvsys::Violations().empty());
  // Freeing with a tag other than the one used to allocate is reported, but the block is still
  // released, as the empty map on the next check shows.
  ExFreePoolWithTag(c, 'KluB');  // wrong tag
  EXPECT_TRUE(Violated(kvsys::kRulePoolMisuse));
  EXPECT_TRUE(kvsys::OutstandingPoolByTag().empty());

  kvsys::ClearViolations();
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // Paged pool is requested while the spin lock holds the thread at DISPATCH_LEVEL, which breaks
  // the IRQL rule.
  PVOID p = ExAllocatePoolWithTag(PagedPool, 8, 'KluB');
  KeReleaseSpinLock(&lock, old);
  EXPECT_TRUE(Violated(kvsys::kRuleIrql));
  ExFreePool(p);

  // Traced by the three calls below: the first allocation succeeds, the second returns null and
  // the third succeeds again.
  kvsys::InjectPoolFailure('KluB', 1, 1);
  PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, 'KluB');
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'KluB'), nullptr);
  PVOID third = ExAllocatePoolWithTag(NonPagedPool, 8, 'KluB');
  EXPECT_NE(third, nullptr);
  ExFreePool(first);
  ExFreePool(third);
}

TEST_F(SystemLayerTest, PartialDescriptorListsDescribeStagesAndMappingMayFail) {
  ExpectViolations();
  std::vector<UCHAR> buffer(1300);
  PMDL whole = IoAllocateMdl(buffer.data(), 1300, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(whole, KernelMode, IoWriteAccess);
  PMDL stage = IoAllocateMdl(buffer.data(), 512, FALSE, FALSE, nullptr);
  // The 1300-byte buffer is covered in three stages of 512, 512 and 276 bytes, the last one being
  // 1300 − 1024.
  for (ULONG offset : {0u, 512u, 1024u}) {
    ULONG n = std::min(512u, 1300u - offset);
    MmPrepareMdlForReuse(stage);
    IoBuildPartialMdl(whole, stage, buffer.data() + offset, n);
    EXPECT_EQ(MmGetMdlVirtualAddress(stage), buffer.data() + offset);
    EXPECT_EQ(MmGetMdlByteCount(stage), n);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(stage, HighPagePriority), buffer.data() + offset);
  }
  EXPECT_TRUE(kvsys::Violations().empty());

  IoBuildPartialMdl(whole, stage, buffer.data(), 16);  // still mapped from the last stage
  EXPECT_TRUE(Violated(kvsys::kRuleMdl));
  kvsys::ClearViolations();
  MmPrepareMdlForReuse(stage);
  // 1200 + 200 = 1400 runs past the 1300 bytes that whole describes, so this is reported.
  IoBuildPartialMdl(whole, stage, buffer.data() + 1200, 200);  // runs past the source
  EXPECT_TRUE(Violated(kvsys::kRuleMdl));

  kvsys::ClearViolations();
  MmPrepareMdlForReuse(stage);
  IoBuildPartialMdl(whole, stage, buffer.data(), 16);
  // Only the next mapping fails; the retry on the line after succeeds.
  kvsys::InjectMapFailure(0, 1);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(stage, HighPagePriority), nullptr);
  EXPECT_NE(MmGetSystemAddressForMdlSafe(stage, HighPagePriority), nullptr);
  // The stage's mapping is released before the MDL is freed, so the final checks find no
  // outstanding MDLs and no violations.
  MmPrepareMdlForReuse(stage);
  IoFreeMdl(stage);
  IoFreeMdl(whole);
  EXPECT_EQ(kvsys::OutstandingMdls(), 0u);
  EXPECT_TRUE(kvsys::Violations().empty());
}

const GUID kClass = {0x4c9e98d5, 0x9665, 0x4aba, {0x81, 0xa1, 0xbd, 0x6f, 0x3c, 0xc8, 0x13, 0xf3}};

TEST_F(SystemLayerTest, DeviceInterfacesAreRegisteredOnThePdoAndEnabledOrDisabled) {
  usbsim::Device* dev = usbsim::CreateDevice({});
  kvsys::CreateDevNode(usbsim::Pdo(dev));
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(usbsim::Pdo(dev), &kClass, nullptr, &link), STATUS_SUCCESS);
  // UNICODE_STRING.Length counts bytes, so dividing by 2 gives the number of 16-bit characters.
  std::u16string text(link.Buffer, link.Length / 2);
  EXPECT_NE(text.find(u"{4c9e98d5-9665-4aba-81a1-bd6f3cc813f3}"), std::u16string::npos);
  // By default only enabled interfaces are listed; passing false also lists interfaces that are
  // registered but disabled.
  EXPECT_TRUE(kvsys::InterfaceLinks(kClass).empty());
  EXPECT_EQ(kvsys::InterfaceLinks(kClass, false).size(), 1u);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(kvsys::InterfaceLinks(kClass), std::vector<std::u16string>{text});
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_TRUE(kvsys::InterfaceLinks(kClass).empty());
  kvsys::Handle* h = nullptr;
  // Once its only interface is disabled, the class cannot be opened by interface.
  EXPECT_EQ(kvsys::OpenByInterface(kClass, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&link);

  // Only a physical device object carries interfaces.
  PDRIVER_OBJECT drv = kvsys::CreateBusDriver(u"fdo");
  PDEVICE_OBJECT fdo;
  IoCreateDevice(drv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  // This device has no dev node of its own, so the request to register an interface on it is
  // refused.
  EXPECT_EQ(IoRegisterDeviceInterface(fdo, &kClass, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(fdo);
  usbsim::DestroyDevice(dev);
}

TEST_F(SystemLayerTest, RegistryValuesAreReadFromTheStoreWithDefaults) {
  static WCHAR path[] = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KV5120\\Parameters";
  static WCHAR name[] = u"KvIdleEnable";
  ULONG value = 77, fallback = 0;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = name;
  table[0].EntryContext = &value;
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  // Without RTL_REGISTRY_OPTIONAL, a missing key fails the whole query and the default is not
  // applied.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);  // no key at all
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr),
            STATUS_SUCCESS);
  // With the optional flag, the default data replaces the 77 that was in value beforehand.
  EXPECT_EQ(value, 0u);
  // The path and name are written in lower case here, yet the mixed-case query below finds them,
  // so the store matches names without regard to case.
  kvsys::RegistrySetDword(u"\\registry\\machine\\system\\currentcontrolset\\services\\kv5120\\parameters",
                          u"kvidleenable", 1);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
}

TEST_F(SystemLayerTest, UnicodeToAnsiReplacesWideCharactersAndNeverOverruns) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"Kv\u00e9\u4e2d5");
  // The string has five UTF-16 units, so its Length is 10 bytes.
  EXPECT_EQ(u.Length, 10);
  ANSI_STRING a;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
  EXPECT_STREQ(a.Buffer, "Kv??5");
  RtlFreeAnsiString(&a);
  char small[4];
  ANSI_STRING s{0, sizeof small, small};
  // With MaximumLength 4 and room kept for the terminator, only three characters fit, and the call
  // reports an overflow.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&s, &u, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(s.Length, 3);
  EXPECT_STREQ(small, "Kv?");
}

// ---------------------------------------------------------------- Plug and Play manager

NTSTATUS PassDown(PDEVICE_OBJECT d, PIRP irp) {
  // The extension holds the device this FDO is attached to, as stored by AddDevice. Remove
  // requests are forwarded, then the FDO detaches and deletes itself. Other PnP and power requests
  // are forwarded, and anything else is completed here with success.
  PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(d->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_PNP && s->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoSkipCurrentIrpStackLocation(irp);
    // The request is forwarded before detaching and deleting, while d and its attachment are still
    // valid.
    NTSTATUS st = IoCallDriver(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(d);
    return st;
  }
  if (s->MajorFunction == IRP_MJ_PNP || s->MajorFunction == IRP_MJ_POWER) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  // The extension is sized to hold one device pointer, which the next line fills with the device
  // below.
  NTSTATUS s = IoCreateDevice(drv, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
  // The FDO is marked ready only after it is attached and its extension is set.
  fdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

NTSTATUS PassEntry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  for (auto& f : drv->MajorFunction) f = PassDown;
  drv->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

// The orders the PnP manager can be told to send; Do maps each one to the kvsys call that sends
// it.
enum Op { Start, QueryStop, CancelStop, Stop, QueryRemove, CancelRemove, Surprise, Remove };

NTSTATUS Do(kvsys::DevNode* n, Op op) {
  switch (op) {
    case Start: return kvsys::PnpStart(n);
    case QueryStop: return kvsys::PnpQueryStop(n);
    case CancelStop: return kvsys::PnpCancelStop(n);
    case Stop: return kvsys::PnpStop(n);
    case QueryRemove: return kvsys::PnpQueryRemove(n);
    case CancelRemove: return kvsys::PnpCancelRemove(n);
    case Surprise: return kvsys::PnpSurpriseRemoval(n);
    case Remove: return kvsys::PnpRemove(n);
  }
  return STATUS_UNSUCCESSFUL;
}

// A row gives the steps that take a fresh node into some state, then an order that must be refused
// in that state.
struct OrderCase {
  std::vector<Op> before;  // legal steps
  Op refused;
};

TEST_F(SystemLayerTest, PnpManagerRefusesOrdersItWouldNeverSend) {
  const OrderCase cases[] = {
      {{}, QueryStop},
      {{}, Stop},
      {{}, Surprise},
      {{Start}, Stop},
      {{Start}, Remove},
      {{Start}, CancelStop},
      {{Start}, Start},
      {{Start, QueryStop}, QueryRemove},
      {{Start, QueryStop, Stop}, QueryStop},
      {{Start, QueryRemove}, Stop},
      {{Start, Surprise}, CancelRemove},
      {{Start, Surprise}, Start},
      {{Start, QueryRemove, Remove}, Start},
      {{Start, QueryRemove, Remove}, Remove},
  };
  NTSTATUS st;
  PDRIVER_OBJECT drv = kvsys::LoadDriver(PassEntry, u"Pass", &st);
  for (const auto& c : cases) {
    usbsim::Device* dev = usbsim::CreateDevice({});
    kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
    ASSERT_EQ(kvsys::PnpAddDevice(node, drv), STATUS_SUCCESS);
    for (Op op : c.before) ASSERT_EQ(Do(node, op), STATUS_SUCCESS) << "step " << op;
    unsigned sent = 0;
    // Adds up the sends counted for every minor code from 0 to 0x17, so any request that slips
    // through to the driver raises the total.
    for (UCHAR m = 0; m < 0x18; ++m) sent += kvsys::PnpSentCount(node, m);
    EXPECT_EQ(Do(node, c.refused), STATUS_INVALID_DEVICE_STATE) << "op " << c.refused;
    unsigned after = 0;
    for (UCHAR m = 0; m < 0x18; ++m) after += kvsys::PnpSentCount(node, m);
    EXPECT_EQ(after, sent) << "a refused order reached the driver";
    // Leads the node to a state that allows removal along legal paths. A started node gets a query
    // remove. A query-stopped node gets a cancel stop first, then a query remove. A stopped node
    // is restarted, then query-removed. Other states go straight to the final remove.
    if (kvsys::GetPnpState(node) != kvsys::PnpState::Removed) {
      if (kvsys::GetPnpState(node) == kvsys::PnpState::Started) kvsys::PnpQueryRemove(node);
      if (kvsys::GetPnpState(node) == kvsys::PnpState::QueryStopped) kvsys::PnpCancelStop(node);
      if (kvsys::GetPnpState(node) == kvsys::PnpState::Started) kvsys::PnpQueryRemove(node);
      if (kvsys::GetPnpState(node) == kvsys::PnpState::Stopped) {
        kvsys::PnpStart(node);
        kvsys::PnpQueryRemove(node);
      }
      EXPECT_EQ(kvsys::PnpRemove(node), STATUS_SUCCESS);
    }
    usbsim::DestroyDevice(dev);
  }
  kvsys::UnloadDriver(drv);
}

TEST_F(SystemLayerTest, CapabilitiesComeFromTheBusWithTheWakeStatesOfTheDevice) {
  NTSTATUS st;
  PDRIVER_OBJECT drv = kvsys::LoadDriver(PassEntry, u"Pass", &st);
  for (bool wake : {true, false}) {
    usbsim::DeviceOptions o;
    o.remoteWake = wake;
    usbsim::Device* dev = usbsim::CreateDevice(o);
    kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
    ASSERT_EQ(kvsys::PnpAddDevice(node, drv), STATUS_SUCCESS);
    DEVICE_CAPABILITIES caps{};
    ASSERT_EQ(kvsys::PnpQueryCapabilities(node, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Size, 64);
    EXPECT_EQ(caps.Version, 1);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // Remote wake on the simulated device decides both wake fields; without it, both stay
    // unspecified.
    EXPECT_EQ(caps.SystemWake, wake ? PowerSystemSleeping3 : PowerSystemUnspecified);
    EXPECT_EQ(caps.DeviceWake, wake ? PowerDeviceD2 : PowerDeviceUnspecified);
    EXPECT_EQ(kvsys::PnpRemove(node), STATUS_SUCCESS);
    usbsim::DestroyDevice(dev);
  }
  kvsys::UnloadDriver(drv);
}

}  // namespace

// ---------------------------------------------------------------- application side

namespace echo {
// The single read parked by Dispatch, guarded by g_lock; a second parked read would overwrite it.
PIRP g_held = nullptr;
KSPIN_LOCK g_lock;
// Both codes use buffered I/O, so the input and output share AssociatedIrp.SystemBuffer.
constexpr ULONG kReverse = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverreport = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Releases the cancel spin lock first, then checks under g_lock that the request is still the held
// one. Only a cancel that finds its own request completes it, so the request is completed once.
VOID CancelHeld(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL old;
  KeAcquireSpinLock(&g_lock, &old);
  bool mine = g_held == irp;
  if (mine) g_held = nullptr;
  KeReleaseSpinLock(&g_lock, old);
  if (!mine) return;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The echo device's dispatch. A read of exactly 64 bytes is held until it is cancelled. A read of
// any other length fills its MDL with 1, 2, 3 and so on; a 5-byte read ends with buf[4] equal to
// 5. kReverse reverses its input in place, and any other control code reports more bytes than the
// output buffer holds.
NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_PNP || s->MajorFunction == IRP_MJ_POWER) return PassDown(d, irp);
  NTSTATUS st = STATUS_SUCCESS;
  ULONG_PTR info = 0;
  switch (s->MajorFunction) {
    case IRP_MJ_READ: {
      if (s->Parameters.Read.Length == 64) {  // held until cancelled
        IoMarkIrpPending(irp);
        KIRQL old;
        KeAcquireSpinLock(&g_lock, &old);
        g_held = irp;
        IoSetCancelRoutine(irp, CancelHeld);
        KeReleaseSpinLock(&g_lock, old);
        return STATUS_PENDING;
      }
      auto* p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      for (ULONG i = 0; i < s->Parameters.Read.Length; ++i) p[i] = static_cast<UCHAR>(i + 1);
      info = s->Parameters.Read.Length;
      break;
    }
    case IRP_MJ_DEVICE_CONTROL: {
      auto* b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
      ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
      if (s->Parameters.DeviceIoControl.IoControlCode == kReverse) {
        // Swaps from both ends toward the middle. For an input of 3 bytes, b[0] and b[2] trade
        // places and b[1] stays.
        for (ULONG i = 0; i < in / 2; ++i) std::swap(b[i], b[in - 1 - i]);
        info = in;
      } else {
        // For an 8-byte output buffer this reports 12 bytes, 4 more than the buffer holds.
        info = s->Parameters.DeviceIoControl.OutputBufferLength + 4;
      }
      break;
    }
    default:
      break;
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// After attaching, it registers and enables the test interface on the PDO, so OpenByInterface can
// find the device. The result is the registration status.
NTSTATUS AddEcho(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo) {
  NTSTATUS s = AddDevice(drv, pdo);
  if (!NT_SUCCESS(s)) return s;
  UNICODE_STRING link;
  s = IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link);
  if (NT_SUCCESS(s)) {
    IoSetDeviceInterfaceState(&link, TRUE);
    RtlFreeUnicodeString(&link);
  }
  return s;
}

NTSTATUS Entry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  // The lock must be ready before any request can reach Dispatch or CancelHeld.
  KeInitializeSpinLock(&g_lock);
  for (auto& f : drv->MajorFunction) f = Dispatch;
  drv->DriverExtension->AddDevice = AddEcho;
  return STATUS_SUCCESS;
}
}  // namespace echo

TEST_F(SystemLayerTest, ApplicationRequestsReachTheDriverWithTheirBuffers) {
  ExpectViolations();
  NTSTATUS st;
  PDRIVER_OBJECT drv = kvsys::LoadDriver(echo::Entry, u"Echo", &st);
  usbsim::Device* dev = usbsim::CreateDevice({});
  kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
  ASSERT_EQ(kvsys::PnpAddDevice(node, drv), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpStart(node), STATUS_SUCCESS);
  kvsys::Handle* h = nullptr;
  ASSERT_EQ(kvsys::OpenByInterface(kClass, &h), STATUS_SUCCESS);

  UCHAR buf[16] = {};
  ULONG bytes = 0;
  EXPECT_EQ(kvsys::Read(h, buf, 5, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(buf[5], 0);

  const UCHAR in[3] = {1, 2, 3};
  UCHAR out[8] = {};
  EXPECT_EQ(kvsys::DeviceIoControl(h, echo::kReverse, in, 3, out, 8, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[2], 1);
  EXPECT_TRUE(kvsys::Violations().empty());

  // A driver that claims more than the caller's buffer holds is caught, and
  // the copy back stops at the buffer.
  UCHAR guard[12];
  std::memset(guard, 0xEE, sizeof guard);
  // The driver reports 12 bytes, but only 8 are copied back, so guard[8] keeps its 0xEE fill.
  EXPECT_EQ(kvsys::DeviceIoControl(h, echo::kOverreport, nullptr, 0, guard, 8, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(guard[8], 0xEE);
  EXPECT_TRUE(Violated(kvsys::kRuleBufferOverrun));
  kvsys::ClearViolations();

  // An asynchronous request waits, times out on the caller's side, and ends
  // by cancel exactly once.
  UCHAR big[64];
  // A 64-byte read is the length that Dispatch holds until it is cancelled.
  kvsys::AsyncIo* io = kvsys::StartRead(h, big, 64);
  EXPECT_FALSE(kvsys::Wait(io, 1));
  EXPECT_EQ(kvsys::Status(io), STATUS_PENDING);
  EXPECT_EQ(kvsys::UnfinishedApplicationRequests(), 1u);  // what Shutdown would report as stuck
  // Cancel reaches CancelHeld, which completes the read; a second Cancel on the finished request
  // returns false.
  EXPECT_TRUE(kvsys::Cancel(io));
  EXPECT_TRUE(kvsys::Wait(io, 1000));
  EXPECT_FALSE(kvsys::Cancel(io));
  EXPECT_EQ(kvsys::Finish(io, &bytes), STATUS_CANCELLED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(kvsys::UnfinishedApplicationRequests(), 0u);

  // The handle is closed before the query remove and the remove.
  EXPECT_EQ(kvsys::Close(h), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpQueryRemove(node), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpRemove(node), STATUS_SUCCESS);
  usbsim::DestroyDevice(dev);
  kvsys::UnloadDriver(drv);
  EXPECT_TRUE(kvsys::Violations().empty()) << kvsys::ViolationReport();
}

// ---------------------------------------------------------------- WMI library

namespace wmi {
const GUID kBlock = {0xbba21300, 0x6dd3, 0x11d2, {0xb8, 0x44, 0x00, 0xc0, 0x4f, 0xad, 0x51, 0x71}};
// One instance of the one data block.
WMIGUIDREGINFO g_guids[1] = {{&kBlock, 1, 0}};
// Starts at 7; the test writes 42 into it through item 1.
ULONG g_level = 7;
// The library is given a pointer to this string, so it must outlive the RegInfo call.
UNICODE_STRING g_path;
WCHAR g_pathText[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Wmi";
WCHAR g_mof[] = u"MofResourceName";

NTSTATUS RegInfo(PDEVICE_OBJECT d, PULONG flags, PUNICODE_STRING, PUNICODE_STRING* path, PUNICODE_STRING mof,
                 PDEVICE_OBJECT* pdo) {
  *flags = WMIREG_FLAG_INSTANCE_PDO;
  RtlInitUnicodeString(&g_path, g_pathText);
  *path = &g_path;
  RtlInitUnicodeString(mof, g_mof);
  *pdo = *static_cast<PDEVICE_OBJECT*>(d->DeviceExtension);
  return STATUS_SUCCESS;
}
NTSTATUS Query(PDEVICE_OBJECT d, PIRP irp, ULONG, ULONG, ULONG, PULONG lengths, ULONG avail, PUCHAR buffer) {
  // A buffer under 4 bytes is refused, and 4 is reported as the size needed; the test's 2-byte
  // query gets bytes equal to 4.
  if (avail < 4) return WmiCompleteRequest(d, irp, STATUS_BUFFER_TOO_SMALL, 4, IO_NO_INCREMENT);
  std::memcpy(buffer, &g_level, 4);
  lengths[0] = 4;
  return WmiCompleteRequest(d, irp, STATUS_SUCCESS, 4, IO_NO_INCREMENT);
}
NTSTATUS SetItem(PDEVICE_OBJECT d, PIRP irp, ULONG, ULONG, ULONG item, ULONG size, PUCHAR buffer) {
  // Only item 1 is writable, and it must be exactly 4 bytes; any other item is read-only and any
  // other size is a mismatch.
  NTSTATUS s = item != 1 ? STATUS_WMI_READ_ONLY : size != 4 ? STATUS_INFO_LENGTH_MISMATCH : STATUS_SUCCESS;
  if (NT_SUCCESS(s)) std::memcpy(&g_level, buffer, 4);
  return WmiCompleteRequest(d, irp, s, 0, IO_NO_INCREMENT);
}
// One GUID, with registration, block query and item set callbacks. The null whole-block set makes
// a change to a whole instance come back as STATUS_WMI_READ_ONLY.
WMILIB_CONTEXT g_context = {1, g_guids, RegInfo, Query, nullptr, SetItem, nullptr, nullptr};

NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
    SYSCTL_IRP_DISPOSITION disposition;
    NTSTATUS st = WmiSystemControl(&g_context, d, irp, &disposition);
    // System control requests the library did not fully handle are passed to the device below.
    if (disposition == IrpProcessed) return st;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(d->DeviceExtension), irp);
  }
  if (s->MajorFunction == IRP_MJ_PNP && s->MinorFunction == IRP_MN_REMOVE_DEVICE)
    IoWMIRegistrationControl(d, WMIREG_ACTION_DEREGISTER);
  return PassDown(d, irp);
}
NTSTATUS Add(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo) {
  NTSTATUS s = AddDevice(drv, pdo);
  // Registration is attempted only after the FDO exists and is attached.
  if (NT_SUCCESS(s)) s = IoWMIRegistrationControl(drv->DeviceObject, WMIREG_ACTION_REGISTER);
  return s;
}
NTSTATUS Entry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  for (auto& f : drv->MajorFunction) f = Dispatch;
  drv->DriverExtension->AddDevice = Add;
  return STATUS_SUCCESS;
}
}  // namespace wmi

TEST_F(SystemLayerTest, WmiLibraryDispatchesToTheDriversCallbacks) {
  NTSTATUS st;
  PDRIVER_OBJECT drv = kvsys::LoadDriver(wmi::Entry, u"Wmi", &st);
  usbsim::Device* dev = usbsim::CreateDevice({});
  kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
  ASSERT_EQ(kvsys::PnpAddDevice(node, drv), STATUS_SUCCESS);
  EXPECT_TRUE(kvsys::WmiRegistered(node));

  kvsys::WmiRegInfo info;
  ASSERT_EQ(kvsys::WmiQueryRegInfo(node, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.mofResourceName, u"MofResourceName");
  EXPECT_EQ(info.pdo, usbsim::Pdo(dev));
  EXPECT_NE(info.registryPath.find(u"Services\\Wmi"), std::u16string::npos);

  UCHAR buf[8];
  ULONG bytes = 0;
  EXPECT_EQ(kvsys::WmiQuerySingleInstance(node, wmi::kBlock, buf, 2, &bytes), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 4u);
  ULONG level = 42;
  EXPECT_EQ(kvsys::WmiChangeSingleItem(node, wmi::kBlock, 1, &level, 4), STATUS_SUCCESS);
  EXPECT_EQ(kvsys::WmiChangeSingleItem(node, wmi::kBlock, 2, &level, 4), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(kvsys::WmiChangeSingleInstance(node, wmi::kBlock, &level, 4), STATUS_WMI_READ_ONLY);  // no callback
  EXPECT_EQ(kvsys::WmiQuerySingleInstance(node, wmi::kBlock, buf, 8, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(buf[0], 42);
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // A GUID the driver never registered is not found.
  EXPECT_EQ(kvsys::WmiQuerySingleInstance(node, other, buf, 8, &bytes), STATUS_WMI_GUID_NOT_FOUND);

  ASSERT_EQ(kvsys::PnpRemove(node), STATUS_SUCCESS);
  EXPECT_FALSE(kvsys::WmiRegistered(node));
  usbsim::DestroyDevice(dev);
  kvsys::UnloadDriver(drv);
}

namespace {

// A function driver that has agreed to a query stop must leave the device
// alone until the cancel (or the stop and the next start).
TEST_F(SystemLayerTest, VerifierCatchesARequestSentToAQueryStoppedDevice) {
  ExpectViolations();
  NTSTATUS st;
  PDRIVER_OBJECT drv = kvsys::LoadDriver(PassEntry, u"Pass", &st);
  usbsim::Device* dev = usbsim::CreateDevice({});
  kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
  ASSERT_EQ(kvsys::PnpAddDevice(node, drv), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpStart(node), STATUS_SUCCESS);
  // Sends a vendor control request straight to the PDO, as an internal USB submit with the URB in
  // Argument1, and waits for it to complete.
  auto vendorRequest = [&] {
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0xD3, 0, 0, nullptr, nullptr, 0, nullptr);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, usbsim::Pdo(dev), nullptr, 0, nullptr, 0,
                                             TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    IoCallDriver(usbsim::Pdo(dev), irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  };
  vendorRequest();
  EXPECT_TRUE(kvsys::Violations().empty());
  ASSERT_EQ(kvsys::PnpQueryStop(node), STATUS_SUCCESS);
  // The node is now query-stopped, so a request sent to the device breaks the rule.
  vendorRequest();
  EXPECT_TRUE(Violated(kvsys::kRuleIoWhileStopped));
  kvsys::ClearViolations();
  ASSERT_EQ(kvsys::PnpCancelStop(node), STATUS_SUCCESS);
  vendorRequest();
  // After the cancel stop, the device accepts requests again without a report.
  EXPECT_TRUE(kvsys::Violations().empty());
  ASSERT_EQ(kvsys::PnpQueryRemove(node), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpRemove(node), STATUS_SUCCESS);
  usbsim::DestroyDevice(dev);
  kvsys::UnloadDriver(drv);
}

class StuckTest : public kvsys::SystemTest {
 protected:
  kvsys::SystemConfig Configure() override {
    kvsys::SystemConfig c;
    // A wait with no limit that lasts longer than 100 ms counts as stuck.
    c.stuckAfterMs = 100;
    return c;
  }
};

// A wait that nothing will satisfy ends the test with the verifier's report
// (and what is in flight) instead of hanging it.
TEST_F(StuckTest, AWaitNeverSatisfiedStopsTheProcessWithTheReport) {
  // The threadsafe style re-runs the test binary in a child process for the death statement, which
  // suits a layer that runs its own threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      "request never completed: a wait without limit for .* was not satisfied within [0-9]+ ms");
}

}  // namespace
