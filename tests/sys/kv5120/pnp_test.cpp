// Plug and Play, power and WMI sequences of KV5120 on the simulated bus.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kv5120fixture.h"

using namespace kv5120test;
using namespace std::chrono_literals;

namespace {

class PnpTest : public Kv5120Test {};

TEST_F(PnpTest, QueryStopWaitsForTheReadInProgressAndCancelStopReturnsToWorking) {
  Start();
  kvsys::Handle* h = Open();
  std::vector<UCHAR> buffer(64);
  kvsys::AsyncIo* read = kvsys::StartRead(h, buffer.data(), 64);  // nothing looped back yet
  ASSERT_FALSE(kvsys::Wait(read, 20));

  auto queryStop = std::async(std::launch::async, [&] { return kvsys::PnpQueryStop(node_); });
  EXPECT_EQ(queryStop.wait_for(30ms), std::future_status::timeout);
  kvsys::Cancel(read);
  EXPECT_EQ(kvsys::Finish(read), STATUS_CANCELLED);
  EXPECT_EQ(queryStop.get(), STATUS_SUCCESS);

  // PendingStop: refused at once.
  ULONG bytes = 99;
  EXPECT_EQ(kvsys::Read(h, buffer.data(), 64, &bytes), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(kvsys::HasDebugLine("KV5120: Invalid device state\n"));

  ASSERT_EQ(kvsys::PnpCancelStop(node_), STATUS_SUCCESS);
  const UCHAR sent[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(kvsys::Write(h, sent, 5, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(kvsys::Read(h, buffer.data(), 64, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 5u);
}

TEST_F(PnpTest, SurpriseRemovalThenRemoveWithRequestsInProgress) {
  usbsim::DeviceOptions options;
  options.pipes[0].mode = usbsim::PipeMode::Silent;
  Start(options);
  kvsys::Handle* h = Open();
  std::vector<UCHAR> buffer(64);
  kvsys::AsyncIo* read = kvsys::StartRead(h, buffer.data(), 64);
  kvsys::AsyncIo* write = kvsys::StartWrite(h, buffer.data(), 64);
  auto vendorRead = std::async(std::launch::async, [&] { return Ioctl(h, IOCTL_KV5120_READ_PIPE0, {}, 16); });
  ASSERT_FALSE(kvsys::Wait(read, 5));

  usbsim::Vanish(dev_);
  ASSERT_EQ(kvsys::PnpSurpriseRemoval(node_), STATUS_SUCCESS);
  EXPECT_TRUE(kvsys::InterfaceLinks(kKv5120Interface).empty());
  EXPECT_EQ(kvsys::Write(h, buffer.data(), 4, nullptr), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(kvsys::Finish(read), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(kvsys::Finish(write), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(vendorRead.get().status));  // refused or failed, by how far it got

  // The verifier stops the test if the device object goes with requests in
  // flight or the outstanding-I/O count is not back to 0.
  EXPECT_EQ(kvsys::PnpRemove(node_), STATUS_SUCCESS);
  EXPECT_EQ(kvsys::TopOfStack(node_), nullptr);
}

// The remove must wait for what is still in flight: the bus ends the blocks
// of a vanished device only a while after the surprise removal, so the
// remove arrives with the requests still below the driver.
TEST_F(PnpTest, RemoveRightAfterASurpriseRemovalWaitsForTheRequestsInFlight) {
  usbsim::DeviceOptions options;
  options.pipes[0].mode = usbsim::PipeMode::Silent;
  options.pipes[1].mode = usbsim::PipeMode::Silent;
  options.pipes[2].mode = usbsim::PipeMode::Silent;
  options.goneDelayUs = 30'000'000;  // 30 ms of real time at the fixture's clock
  Start(options);
  kvsys::Handle* h = Open();
  std::vector<UCHAR> in(64), out(64, 1), reply(10);
  kvsys::AsyncIo* read = kvsys::StartRead(h, in.data(), 64);
  kvsys::AsyncIo* write = kvsys::StartWrite(h, out.data(), 64);
  const UCHAR command[2] = {1, 2};
  kvsys::AsyncIo* async = kvsys::StartDeviceIoControl(h, IOCTL_KV5120_ASYNC_REPLY_10, command, 2, reply.data(), 10);
  ASSERT_TRUE(kvsys::WaitIdle());  // all three wait on their silent pipes
  ASSERT_FALSE(kvsys::IsDone(read) || kvsys::IsDone(write) || kvsys::IsDone(async));

  ASSERT_EQ(kvsys::PnpSurpriseRemoval(node_), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpRemove(node_), STATUS_SUCCESS);
  // The device object is gone only after every request ended (the verifier
  // reports a deletion with requests in flight).
  EXPECT_TRUE(kvsys::IsDone(read));
  EXPECT_TRUE(kvsys::IsDone(write));
  EXPECT_TRUE(kvsys::IsDone(async));
  EXPECT_EQ(kvsys::Finish(read), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(kvsys::Finish(write), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(kvsys::Finish(async), STATUS_DEVICE_NOT_CONNECTED);
}

// A read that looked at the state before it took its count could slip past
// a query stop and reach the device after the driver agreed to stop; the
// verifier reports any request reaching the bus after the query stop did.
// The readers sleep at every spin lock release, so they dawdle in such
// windows while the query stops run at full speed.
TEST_F(PnpTest, NoReadReachesTheDeviceAfterAQueryStop) {
  usbsim::DeviceOptions options;
  options.pipes[0].mode = usbsim::PipeMode::FixedBlock;  // every read ends at once
  Start(options);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    kvsys::Handle* h = Open();
    readers.emplace_back([h, &stop] {
      kvsys::SetThreadPreemptUs(400);
      std::vector<UCHAR> buffer(64);
      while (!stop) {
        NTSTATUS status = kvsys::Read(h, buffer.data(), 64, nullptr);
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_DEVICE_STATE) << std::hex << status;
      }
    });
  }
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(kvsys::PnpQueryStop(node_), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a read that slipped through goes down now
    ASSERT_EQ(kvsys::PnpCancelStop(node_), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // the readers take up their reads again
  }
  stop = true;
  for (auto& r : readers) r.join();
}

TEST_F(PnpTest, TheStartAsksForTheCapabilitiesSoSleepStatesAreChecked) {
  Start();
  EXPECT_EQ(kvsys::PnpSentCount(node_, IRP_MN_QUERY_CAPABILITIES), 1u);
  EXPECT_EQ(kvsys::PoQuerySystemPower(node_, PowerSystemSleeping3), STATUS_SUCCESS);
  kvsys::ClearDebugLines();
  // The device wakes the system from S3 at the deepest.
  EXPECT_EQ(kvsys::PoQuerySystemPower(node_, PowerSystemHibernate), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(kvsys::HasDebugLine("KV5120: Query for an incompatible system power state"));
}

struct AddFailure {
  const char* name;
  void (*inject)();
  NTSTATUS status;
  const char* line;  // or NULL
};

// Each way AddDevice can fail leaves nothing behind: no device object, no
// WMI registration, no pool, and the count released before the delete.
TEST_F(PnpTest, AddDeviceFailuresLeaveNothingBehind) {
  const AddFailure cases[] = {
      {"device object", [] { kvsys::InjectCreateDeviceFailure(STATUS_INSUFFICIENT_RESOURCES); },
       STATUS_INSUFFICIENT_RESOURCES, "KV5120: Failed to create device object"},
      {"WMI registration", [] { kvsys::InjectWmiRegistrationFailure(STATUS_UNSUCCESSFUL); }, STATUS_UNSUCCESSFUL,
       "KV5120: WmiRegistration failed with C0000001"},
      {"attach", [] { kvsys::InjectAttachFailure(); }, STATUS_NO_SUCH_DEVICE, nullptr},
      {"interface registration", [] { kvsys::InjectInterfaceRegistrationFailure(STATUS_INVALID_DEVICE_REQUEST); },
       STATUS_INVALID_DEVICE_REQUEST, nullptr},
  };
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  driver_ = kvsys::LoadDriver(DriverEntry, u"KV5120", &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  for (const AddFailure& c : cases) {
    SCOPED_TRACE(c.name);
    kvsys::ClearDebugLines();
    usbsim::Device* dev = usbsim::CreateDevice({});
    kvsys::DevNode* node = kvsys::CreateDevNode(usbsim::Pdo(dev));
    c.inject();
    EXPECT_EQ(kvsys::PnpAddDevice(node, driver_), c.status);
    if (c.line) {
      EXPECT_TRUE(kvsys::HasDebugLine(c.line));
    }
    EXPECT_FALSE(kvsys::WmiRegistered(node));
    EXPECT_EQ(kvsys::TopOfStack(node), nullptr);
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    EXPECT_TRUE(kvsys::InterfaceLinks(kKv5120Interface, false).empty());
    usbsim::DestroyDevice(dev);
  }
  // The unload finds no pool left behind.
}

TEST_F(PnpTest, CapabilitiesQuery) {
  struct Case {
    USHORT size;
    USHORT version;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {64, 1, STATUS_SUCCESS},
      {32, 1, STATUS_UNSUCCESSFUL},  // shorter than the record
      {64, 0, STATUS_UNSUCCESSFUL},  // version 0
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " version " << c.version);
    kvsys::ClearDebugLines();
    DEVICE_CAPABILITIES caps{};
    caps.Size = c.size;
    caps.Version = c.version;
    EXPECT_EQ(kvsys::PnpQueryCapabilities(node_, &caps, true), c.expected);
    if (NT_SUCCESS(c.expected))
      EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    else
      EXPECT_TRUE(kvsys::HasDebugLine("KV5120: PnpQueryCapabilities::request failed"));
  }
}

class WaitWakeTest : public Kv5120Test, public testing::WithParamInterface<bool> {};

TEST_P(WaitWakeTest, IssuedOnlyWithTheRemoteWakeBit) {
  const bool remoteWake = GetParam();
  usbsim::DeviceOptions options;
  options.remoteWake = remoteWake;
  Start(options);
  EXPECT_EQ(kvsys::PoRequestedCount(node_, IRP_MN_WAIT_WAKE), remoteWake ? 1u : 0u);
  EXPECT_EQ(usbsim::WaitWakePending(dev_), remoteWake);
  if (remoteWake) return;

  for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping3, PowerSystemHibernate})
    EXPECT_EQ(kvsys::PoQuerySystemPower(node_, s), STATUS_SUCCESS) << s;
  EXPECT_EQ(kvsys::PoRequestedCount(node_, IRP_MN_WAIT_WAKE), 0u);
  EXPECT_FALSE(usbsim::WaitWakePending(dev_));
}

INSTANTIATE_TEST_SUITE_P(RemoteWake, WaitWakeTest, testing::Bool());

TEST_F(PnpTest, WakeSignalBringsTheDeviceToD0AndRearmsWaitWake) {
  Start();
  ASSERT_TRUE(usbsim::WaitWakePending(dev_));
  ASSERT_EQ(kvsys::PoSetSystemPower(node_, PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_NE(kvsys::ReportedDevicePower(node_), PowerDeviceD0);
  ASSERT_TRUE(usbsim::SignalWake(dev_));
  ASSERT_TRUE(kvsys::WaitIdle());
  EXPECT_EQ(kvsys::ReportedDevicePower(node_), PowerDeviceD0);
  EXPECT_TRUE(usbsim::WaitWakePending(dev_));
  EXPECT_EQ(kvsys::PoRequestedCount(node_, IRP_MN_WAIT_WAKE), 2u);
}

TEST_F(PnpTest, SleepAndResumeWithAReadInProgress) {
  Start();
  kvsys::Handle* h = Open();
  std::vector<UCHAR> buffer(64);
  kvsys::AsyncIo* read = kvsys::StartRead(h, buffer.data(), 64);
  auto sleep = std::async(std::launch::async,
                          [&] { return kvsys::PoSetSystemPower(node_, PowerSystemSleeping3); });
  // The device leaves D0 only once the read is finished.
  EXPECT_EQ(sleep.wait_for(30ms), std::future_status::timeout);
  kvsys::Cancel(read);
  EXPECT_EQ(kvsys::Finish(read), STATUS_CANCELLED);
  EXPECT_EQ(sleep.get(), STATUS_SUCCESS);
  EXPECT_NE(kvsys::ReportedDevicePower(node_), PowerDeviceD0);

  EXPECT_EQ(kvsys::PoSetSystemPower(node_, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(kvsys::ReportedDevicePower(node_), PowerDeviceD0);
  ULONG bytes = 0;
  const UCHAR sent[3] = {7, 8, 9};
  ASSERT_EQ(kvsys::Write(h, sent, 3, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(kvsys::Read(h, buffer.data(), 64, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 3u);
}

TEST_F(PnpTest, IdleEnableInTheRegistryNeverSendsAnIdleRequest) {
  kvsys::RegistrySetDword(kvsys::kKv5120Parameters, u"KvIdleEnable", 1);
  Start();
  kvsys::Handle* h = Open();
  UCHAR buffer[8] = {};
  ASSERT_EQ(kvsys::Write(h, buffer, 8, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::Read(h, buffer, 8, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PoSetSystemPower(node_, PowerSystemSleeping1), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PoSetSystemPower(node_, PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_TRUE(kvsys::WaitIdle());
  EXPECT_EQ(usbsim::GetCounters(dev_).idleRequests, 0u);
}

TEST_F(PnpTest, StopAndStartAgainWithAHandleOpenAcrossIt) {
  Start();
  kvsys::Handle* early = Open();
  ASSERT_EQ(kvsys::PnpQueryStop(node_), STATUS_SUCCESS);
  ASSERT_EQ(kvsys::PnpStop(node_), STATUS_SUCCESS);
  EXPECT_EQ(usbsim::GetCounters(dev_).deconfigurations, 1u);
  ASSERT_EQ(kvsys::PnpStart(node_), STATUS_SUCCESS);
  // The start cleared the open count; the early handle's close must not
  // take it below zero and lock later opens out.
  CloseHandle(early);
  kvsys::Handle* h[3];
  for (auto& handle : h) ASSERT_EQ(TryOpen(&handle), STATUS_SUCCESS);
  kvsys::Handle* fourth = nullptr;
  EXPECT_EQ(TryOpen(&fourth), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PnpTest, QueryRemoveThenCancelRemoveKeepsServing) {
  Start();
  kvsys::Handle* h = Open();
  ASSERT_EQ(kvsys::PnpQueryRemove(node_), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_GET_VERSION, {}, 4).status, STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(kvsys::PnpCancelRemove(node_), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_GET_VERSION, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(PnpTest, LoadPrintsTheVersionAndStartSelectsTheConfiguration) {
  Start();
  EXPECT_TRUE(kvsys::HasDebugLine("KV5120: Version 100000f\n"));
  EXPECT_EQ(usbsim::GetCounters(dev_).selectConfigurations, 1u);
  EXPECT_EQ(kvsys::InterfaceLinks(kKv5120Interface).size(), 1u);
  EXPECT_TRUE(kvsys::WmiRegistered(node_));
}

TEST_F(PnpTest, WmiDataBlock) {
  const GUID block = {0xbba21300, 0x6dd3, 0x11d2, {0xb8, 0x44, 0x00, 0xc0, 0x4f, 0xad, 0x51, 0x71}};
  const GUID other = {0x12345678, 0x1, 0x2, {0, 0, 0, 0, 0, 0, 0, 1}};
  Start();

  kvsys::WmiRegInfo info;
  ASSERT_EQ(kvsys::WmiQueryRegInfo(node_, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.mofResourceName, u"MofResourceName");
  EXPECT_EQ(info.registryPath, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KV5120");
  EXPECT_EQ(info.pdo, usbsim::Pdo(dev_));

  UCHAR buffer[64] = {};
  ULONG bytes = 0;
  EXPECT_EQ(kvsys::WmiQuerySingleInstance(node_, block, buffer, 10, &bytes), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 26u);  // level, count, nine characters and their 0
  ASSERT_EQ(kvsys::WmiQuerySingleInstance(node_, block, buffer, sizeof buffer, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 26u);
  EXPECT_EQ(buffer[4], 20);
  EXPECT_EQ(buffer[6], 'K');
  EXPECT_EQ(kvsys::WmiQuerySingleInstance(node_, other, buffer, sizeof buffer, &bytes),
            STATUS_WMI_GUID_NOT_FOUND);

  struct Case {
    bool item;
    ULONG itemId;
    ULONG size;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {false, 0, 4, STATUS_SUCCESS},
      {false, 0, 3, STATUS_INFO_LENGTH_MISMATCH},
      {false, 0, 8, STATUS_INFO_LENGTH_MISMATCH},
      {true, 1, 4, STATUS_SUCCESS},
      {true, 1, 2, STATUS_INFO_LENGTH_MISMATCH},
      {true, 2, 4, STATUS_WMI_READ_ONLY},
  };
  ULONG level = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "item " << c.item << " id " << c.itemId << " size " << c.size);
    const ULONG data[2] = {++level, 0};
    NTSTATUS status = c.item ? kvsys::WmiChangeSingleItem(node_, block, c.itemId, data, c.size)
                             : kvsys::WmiChangeSingleInstance(node_, block, data, c.size);
    EXPECT_EQ(status, c.expected);
    if (NT_SUCCESS(c.expected)) {
      ASSERT_EQ(kvsys::WmiQuerySingleInstance(node_, block, buffer, sizeof buffer, &bytes), STATUS_SUCCESS);
      ULONG stored = 0;
      std::memcpy(&stored, buffer, 4);
      EXPECT_EQ(stored, level);
    }
  }
}

}  // namespace
