// KV5120 above a bus that completes a request at once, refuses it at once or
// fails it later, as a lower driver on the platform may: the submissions'
// failure branches (pipe reset, port status query) and the synchronous
// completions of reads, writes and the asynchronous control codes.
#include <firmware.h>

#include <map>

#include "kv5120fixture.h"

using namespace kv5120test;
using usbsim::Completion;
using usbsim::RequestKind;

namespace {

class LowerDriverTest : public Kv5120Test {};

// One planned disposition for the simulated bus, applied to requests that match.
struct Step {
  usbsim::Disposition how;
  usbsim::RequestMatch match;
  // The number of matching requests this disposition covers; the three-stage write plans 3 at
  // once.
  unsigned count = 1;
};

usbsim::Disposition AtOnce() { return {Completion::AtOnce}; }
usbsim::Disposition FailAtOnce(NTSTATUS s) { return {Completion::FailAtOnce, s}; }
usbsim::Disposition FailLater(NTSTATUS s) { return {Completion::FailLater, s}; }
usbsim::Disposition Pend() { return {Completion::Pend}; }
// BulkOn matches bulk transfers on one pipe. Only passes the kind with -1 as the pipe.
usbsim::RequestMatch BulkOn(int pipe) { return {RequestKind::Bulk, pipe}; }
usbsim::RequestMatch Only(RequestKind kind) { return {kind, -1}; }

// Read64, Write64 and Write1300 go through Read or Write with those lengths; every other op is
// sent as a control code looked up in the map below.
enum class Op { Read64, Write64, Write1300, VendorDbAsync, AsyncReply10, AsyncReply32, VendorD3, PortStatus, ReadPipe0 };

struct Case {
  const char* name;
  Op op;
  std::vector<Step> plan;
  NTSTATUS status;
  ULONG bytes;
  std::vector<const char*> lines;    // debug lines the request prints
  std::vector<const char*> absent;   // and those it must not print
  unsigned resets;                   // reset-pipe blocks that reached the device
  // Port status queries that reached the device during the case, compared as a difference of
  // counters like resets.
  unsigned portQueries;
};

// STATUS_UNSUCCESSFUL is C0000001, so these lines match the refusals the cases inject with that
// status.
const char* kSubmitFailed = "KV5120: IoCallDriver fails with status C0000001";
const char* kStageFailed = "KV5120: ReadWriteCompletion - failed with status = C0000001";
const char* kResetFailed = "KV5120: ResetUsbPipe failed";

TEST_F(LowerDriverTest, SubmissionsEndingAtOnceOrFailingLater) {
  // The cases run in order on one handle. A refusal at once logs kSubmitFailed. A refused write
  // resets pipe 2 unless the status is STATUS_DEVICE_NOT_CONNECTED or STATUS_CANCELLED. When that
  // reset is itself refused, a port status query follows instead and no reset is counted. For
  // Write1300, 1300 = 512 + 512 + 276, so a refusal at the second stage reports 512 bytes.
  const Case cases[] = {
      {"read completed at once", Op::Read64, {{AtOnce(), BulkOn(0)}}, STATUS_SUCCESS, 5, {}, {kSubmitFailed}, 0, 0},
      {"read refused at once", Op::Read64, {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(0)}}, STATUS_UNSUCCESSFUL, 0,
       {kSubmitFailed, kStageFailed}, {}, 0, 0},
      {"read failed later", Op::Read64, {{FailLater(STATUS_UNSUCCESSFUL), BulkOn(0)}}, STATUS_UNSUCCESSFUL, 0,
       {kStageFailed}, {kSubmitFailed}, 0, 0},
      {"write of three stages at once", Op::Write1300, {{AtOnce(), BulkOn(2), 3}}, STATUS_SUCCESS, 1300, {},
       {kSubmitFailed}, 0, 0},
      {"second stage refused at once", Op::Write1300, {{Pend(), BulkOn(2)}, {FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(2)}},
       STATUS_UNSUCCESSFUL, 512, {kStageFailed}, {kSubmitFailed}, 0, 0},
      {"write refused: pipe 2 reset", Op::Write64, {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(2)}}, STATUS_UNSUCCESSFUL,
       0, {kSubmitFailed, kStageFailed}, {kResetFailed}, 1, 0},
      {"write refused, reset refused: port status", Op::Write64,
       {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(2)}, {FailAtOnce(STATUS_UNSUCCESSFUL), Only(RequestKind::ResetPipe)}},
       STATUS_UNSUCCESSFUL, 0, {kSubmitFailed, "KV5120: ResetUsbPipe - failed", kResetFailed}, {}, 0, 1},
      {"write refused as gone: no reset", Op::Write64, {{FailAtOnce(STATUS_DEVICE_NOT_CONNECTED), BulkOn(2)}},
       STATUS_DEVICE_NOT_CONNECTED, 0, {"KV5120: IoCallDriver fails with status C000009D"}, {}, 0, 0},
      {"write refused as cancelled: no reset", Op::Write64, {{FailAtOnce(STATUS_CANCELLED), BulkOn(2)}},
       STATUS_CANCELLED, 0, {"KV5120: IoCallDriver fails with status C0000120"}, {}, 0, 0},
      {"0x220044 refused: pipe 2 reset", Op::VendorDbAsync, {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(1)}},
       STATUS_UNSUCCESSFUL, 1, {kSubmitFailed}, {}, 1, 0},
      {"0x22004C command refused, answer read", Op::AsyncReply10, {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(1)}},
       STATUS_SUCCESS, 10, {kSubmitFailed}, {}, 1, 0},
      {"0x220084 both stages at once", Op::AsyncReply32, {{AtOnce(), BulkOn(1)}, {AtOnce(), BulkOn(4)}},
       STATUS_SUCCESS, 32, {}, {kSubmitFailed}, 0, 0},
      {"0x220084 answer refused", Op::AsyncReply32, {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(4)}},
       STATUS_UNSUCCESSFUL, 32, {}, {kSubmitFailed}, 0, 0},
      {"0x220084 command and reset refused", Op::AsyncReply32,
       {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(1)}, {FailAtOnce(STATUS_UNSUCCESSFUL), Only(RequestKind::ResetPipe)}},
       STATUS_SUCCESS, 32, {kSubmitFailed, kResetFailed}, {}, 0, 1},
      {"vendor request at once", Op::VendorD3, {{AtOnce(), Only(RequestKind::Vendor)}}, STATUS_SUCCESS, 0, {}, {}, 0, 0},
      {"vendor request refused", Op::VendorD3, {{FailAtOnce(STATUS_UNSUCCESSFUL), Only(RequestKind::Vendor)}},
       STATUS_UNSUCCESSFUL, 0, {}, {}, 0, 0},
      {"port status refused", Op::PortStatus, {{FailAtOnce(STATUS_IO_TIMEOUT), Only(RequestKind::PortStatus)}},
       STATUS_IO_TIMEOUT, 0, {}, {}, 0, 0},
      {"port status at once", Op::PortStatus, {{AtOnce(), Only(RequestKind::PortStatus)}}, STATUS_SUCCESS, 0, {}, {}, 0,
       1},
      {"0x22000C at once", Op::ReadPipe0, {{AtOnce(), BulkOn(0)}}, STATUS_SUCCESS, 5, {}, {}, 0, 0},
      {"0x22000C refused", Op::ReadPipe0, {{FailAtOnce(STATUS_UNSUCCESSFUL), BulkOn(0)}}, STATUS_UNSUCCESSFUL, 0, {},
       {}, 0, 0},
  };
  Start();
  kvsys::Handle* h = Open();
  std::vector<UCHAR> buffer(1300, 0x77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five bytes wait in the loopback for the reads.
    while (!usbsim::LoopbackContents(dev_).empty()) ASSERT_EQ(kvsys::Read(h, buffer.data(), 512, nullptr), STATUS_SUCCESS);
    // Only read cases preload 5 bytes, which is why their successful cases expect 5.
    if (c.op == Op::Read64 || c.op == Op::ReadPipe0) {
      ASSERT_EQ(kvsys::Write(h, buffer.data(), 5, nullptr), STATUS_SUCCESS);
    }
    // Clearing the debug lines lets HasDebugLine see only what this case printed.
    kvsys::ClearDebugLines();
    // The counters accumulate over the whole loop, so each case is checked as after minus before.
    const usbsim::Counters before = usbsim::GetCounters(dev_);
    for (const Step& s : c.plan) usbsim::Plan(dev_, s.how, s.match, s.count);

    NTSTATUS status = STATUS_PENDING;
    // 12345 is a sentinel that exposes a path which never sets the byte count.
    ULONG bytes = 12345;
    switch (c.op) {
      case Op::Read64: status = kvsys::Read(h, buffer.data(), 64, &bytes); break;
      case Op::Write64: status = kvsys::Write(h, buffer.data(), 64, &bytes); break;
      case Op::Write1300: status = kvsys::Write(h, buffer.data(), 1300, &bytes); break;
      default: {
        // Maps each op to its control code and output length; every one is sent the same input {1,
        // 2, 3}.
        static const std::map<Op, std::pair<ULONG, ULONG>> codes = {
            {Op::VendorDbAsync, {IOCTL_KV5120_VENDOR_DB_ASYNC, 4}}, {Op::AsyncReply10, {IOCTL_KV5120_ASYNC_REPLY_10, 10}},
            {Op::AsyncReply32, {IOCTL_KV5120_ASYNC_REPLY_32, 32}}, {Op::VendorD3, {IOCTL_KV5120_VENDOR_D3, 0}},
            {Op::PortStatus, {IOCTL_KV5120_GET_PORT_STATUS, 0}},   {Op::ReadPipe0, {IOCTL_KV5120_READ_PIPE0, 64}}};
        auto [code, out] = codes.at(c.op);
        Reply r = Ioctl(h, code, {1, 2, 3}, out);
        status = r.status;
        bytes = r.bytes;
      }
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bytes, c.bytes);
    for (const char* line : c.lines) EXPECT_TRUE(kvsys::HasDebugLine(line)) << line;
    for (const char* line : c.absent) EXPECT_FALSE(kvsys::HasDebugLine(line)) << line;
    // Waiting for idle first lets late failures and any reset or port query the driver issues
    // reach the device before the counters are read.
    ASSERT_TRUE(kvsys::WaitIdle());
    const usbsim::Counters after = usbsim::GetCounters(dev_);
    EXPECT_EQ(after.resets - before.resets, c.resets);
    EXPECT_EQ(after.portStatusQueries - before.portStatusQueries, c.portQueries);
    usbsim::ClearPlans(dev_);  // a plan the request did not use is the case's fault
  }
  // Confirms that at least one request across all the cases actually took the simulator's at-once
  // completion path.
  EXPECT_GT(usbsim::GetCounters(dev_).completedAtOnce, 0u);
}

TEST_F(LowerDriverTest, FirmwareLoadsWhenEveryVendorRequestEndsAtOnce) {
  Start();
  kvsys::Handle* h = Open();
  // Plans kKvFirmwareRecords + 2 vendor requests to end at once. The load must succeed, and the
  // microcontroller must report lastReleaseMatched.
  usbsim::Plan(dev_, AtOnce(), Only(RequestKind::Vendor), kKvFirmwareRecords + 2);
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_LOAD_FIRMWARE, {}, 0).status, STATUS_SUCCESS);
  EXPECT_TRUE(usbsim::MicrocontrollerState(dev_).lastReleaseMatched);
}

// Whatever mix of completions the bus picks, every request ends exactly once
// and the device goes away clean (the verifier checks both).
TEST_F(LowerDriverTest, EveryRequestEndsOnceWhateverTheBusDoes) {
  Start();
  usbsim::SetRandomCompletion(dev_, {7, 300, 150, 150});
  kvsys::Handle* h = Open();
  std::vector<UCHAR> buffer(2000, 0x42);
  // Forty rounds with write lengths 1 + (i*97) % 1500, ranging from 1 to 1500 (i=0 gives 1, i=1
  // gives 98, i=16 gives 53), so some writes span several stages. Results are ignored because any
  // status may come back.
  for (int i = 0; i < 40; ++i) {
    kvsys::Write(h, buffer.data(), static_cast<ULONG>(1 + (i * 97) % 1500), nullptr);
    Ioctl(h, IOCTL_KV5120_ASYNC_REPLY_10, {1}, 10);
    Ioctl(h, IOCTL_KV5120_VENDOR_DB_ASYNC, {1}, 1);
    Ioctl(h, IOCTL_KV5120_EXCHANGE_16, std::vector<UCHAR>(16, 1), 16);
    Ioctl(h, IOCTL_KV5120_GET_PRODUCT_NAME, {}, 64);
    // Reads only when the loopback holds data, so no round waits out the driver's read time-out.
    if (!usbsim::LoopbackContents(dev_).empty()) kvsys::Read(h, buffer.data(), 512, nullptr);
  }
  // Both the at-once path and the plan-failed path must have been taken at least once for the mix
  // to count as exercised.
  EXPECT_GT(usbsim::GetCounters(dev_).completedAtOnce, 0u);
  EXPECT_GT(usbsim::GetCounters(dev_).failedByPlan, 0u);
}

}  // namespace
