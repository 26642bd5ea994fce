// Opens, reads and writes of KV5120 on the simulated bus.
#include "kv5120fixture.h"

using namespace kv5120test;

namespace {

// Exercises opening, reading and writing KV5120 through handles from the shared fixture, using the
// simulated device's loopback and per-pipe logs as the record of what reached the bus. Reads are
// checked against bytes a write put into the loopback. Writes are checked against the bytes and
// transfer lengths pipe 2 logged, counting only entries the current case added. Failure cases
// inject pool, map or MDL failures, or change a pipe's mode, then check the status, the byte count
// and the driver's debug line.
class IoTest : public Kv5120Test {};

// Three opens succeed. The fourth is refused while all three stay open and accepted once one of
// them closes.
TEST_F(IoTest, AFourthOpenIsRefusedUntilOneCloses) {
  Start();
  kvsys::Handle* h[3];
  for (auto& handle : h) ASSERT_EQ(TryOpen(&handle), STATUS_SUCCESS);
  kvsys::Handle* fourth = nullptr;
  EXPECT_EQ(TryOpen(&fourth), STATUS_INVALID_DEVICE_STATE);
  CloseHandle(h[1]);
  EXPECT_EQ(TryOpen(&fourth), STATUS_SUCCESS);
}

TEST_F(IoTest, ReadTakesOneStageOfAtMost512Bytes) {
  struct Case {
    ULONG length;
    ULONG looped;  // bytes waiting in the device's loopback
    NTSTATUS status;
    ULONG bytes;
    const char* line;
  };
  // A read sends one pipe 0 transfer of at most 512 bytes, whatever length is asked, up to 524288.
  // One byte more is refused before anything is sent, and a zero-length read succeeds without any
  // transfer.
  const Case cases[] = {
      {4096, 1000, STATUS_SUCCESS, 512, nullptr},
      {524288, 600, STATUS_SUCCESS, 512, nullptr},
      {524289, 600, STATUS_INVALID_PARAMETER, 0, "KV5120: Transfer length > circular buffer\n"},
      {0, 10, STATUS_SUCCESS, 0, "KV5120: Transfer data length = 0\n"},
      {100, 30, STATUS_SUCCESS, 30, nullptr},  // a short packet ends it early
      {512, 512, STATUS_SUCCESS, 512, nullptr},
  };
  Start();
  kvsys::Handle* h = Open();
  // One buffer big enough for the largest case is reused by every case.
  std::vector<UCHAR> buffer(524289);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "read of " << c.length);
    std::vector<UCHAR> loop(c.looped);
    for (ULONG i = 0; i < c.looped; ++i) loop[i] = static_cast<UCHAR>(i * 7);
    // Empty the loopback first.
    while (!usbsim::LoopbackContents(dev_).empty()) ASSERT_EQ(kvsys::Read(h, buffer.data(), 512, nullptr), STATUS_SUCCESS);
    // Each case loops its own pattern, byte i being i * 7, so the read can be compared against
    // known bytes.
    ASSERT_EQ(kvsys::Write(h, loop.data(), c.looped, nullptr), STATUS_SUCCESS);
    kvsys::ClearDebugLines();
    const size_t stagesBefore = usbsim::PipeTransferLengths(dev_, 0).size();

    // 12345 is preset so the check shows the byte count is written, including 0 on refusal.
    ULONG bytes = 12345;
    EXPECT_EQ(kvsys::Read(h, buffer.data(), c.length, &bytes), c.status);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + c.bytes),
              std::vector<UCHAR>(loop.begin(), loop.begin() + c.bytes));
    if (c.line) {
      EXPECT_TRUE(kvsys::HasDebugLine(c.line));
    }
    const auto stages = usbsim::PipeTransferLengths(dev_, 0);
    // A successful non-empty read adds exactly one pipe 0 entry, holding the bytes moved; a
    // refused or empty read adds none.
    if (NT_SUCCESS(c.status) && c.length) {
      ASSERT_EQ(stages.size(), stagesBefore + 1);
      EXPECT_EQ(stages.back(), c.bytes);
    } else {
      EXPECT_EQ(stages.size(), stagesBefore);
    }
  }
}

TEST_F(IoTest, WriteGoesOutInStagesOf512) {
  struct Case {
    ULONG length;
    NTSTATUS status;
    std::vector<ULONG> stages;
  };
  // 1024 stages of 512 make up the 524288 bytes of the largest accepted write, and 1300 splits as
  // 512 + 512 + 276.
  std::vector<ULONG> full(1024, 512);
  const Case cases[] = {
      {1300, STATUS_SUCCESS, {512, 512, 276}},
      {0, STATUS_SUCCESS, {}},
      {512, STATUS_SUCCESS, {512}},
      {513, STATUS_SUCCESS, {512, 1}},
      {524288, STATUS_SUCCESS, full},
      {524289, STATUS_INVALID_PARAMETER, {}},
  };
  usbsim::DeviceOptions options;
  options.pipes[0].mode = usbsim::PipeMode::Silent;  // nothing fills a loopback
  // Equal minimum and maximum fix every transfer's delay at 1.
  options.minDelayUs = options.maxDelayUs = 1;
  Start(options);
  kvsys::Handle* h = Open();
  std::vector<UCHAR> data(524289);
  // Mixing in i >> 9 makes each 512-byte stage differ, so a stage sent twice or out of order would
  // not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 13 + (i >> 9));
  size_t received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write of " << c.length);
    const size_t stagesBefore = usbsim::PipeTransferLengths(dev_, 2).size();
    ULONG bytes = 12345;
    EXPECT_EQ(kvsys::Write(h, data.data(), c.length, &bytes), c.status);
    EXPECT_EQ(bytes, NT_SUCCESS(c.status) ? c.length : 0u);
    const auto stages = usbsim::PipeTransferLengths(dev_, 2);
    // Only the entries this case added are compared, from the count taken before it.
    EXPECT_EQ(std::vector<ULONG>(stages.begin() + (long)stagesBefore, stages.end()), c.stages);
    const auto got = usbsim::PipeReceived(dev_, 2);
    if (NT_SUCCESS(c.status)) {
      // The received bytes build up across cases, so this case's bytes start at the running total.
      ASSERT_EQ(got.size(), received + c.length);
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.length, got.begin() + (long)received));
      received += c.length;
    }
  }
}

TEST_F(IoTest, WriteStopsAtAFailedStage) {
  Start();
  kvsys::Handle* h = Open();
  std::vector<UCHAR> data(1300, 0x5A);
  ULONG bytes = 0;

  // The descriptor list of the second stage cannot be mapped.
  kvsys::InjectMapFailure(1, 1);
  // The first stage had already gone out, so 512 bytes are reported along with the error.
  EXPECT_EQ(kvsys::Write(h, data.data(), 1300, &bytes), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(bytes, 512u);

  // The device stalls the pipe.
  usbsim::SetPipeMode(dev_, 2, usbsim::PipeMode::Stall);
  kvsys::ClearDebugLines();
  EXPECT_EQ(kvsys::Write(h, data.data(), 1300, &bytes), STATUS_UNSUCCESSFUL);
  // The stall fails the first stage, so no bytes are reported, and the completion routine logs
  // STATUS_UNSUCCESSFUL, which is C0000001.
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(kvsys::HasDebugLine("KV5120: ReadWriteCompletion - failed with status = C0000001\n"));
}

TEST_F(IoTest, ReadAndWriteRefusedOutsideWorking) {
  Start();
  kvsys::Handle* h = Open();
  // The query-stop takes the device out of the working state until the stop is cancelled at the
  // end of the test.
  ASSERT_EQ(kvsys::PnpQueryStop(node_), STATUS_SUCCESS);
  UCHAR buffer[16] = {};
  ULONG bytes = 1;
  EXPECT_EQ(kvsys::Write(h, buffer, 16, &bytes), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(kvsys::Read(h, buffer, 16, &bytes), STATUS_INVALID_DEVICE_STATE);
  kvsys::Handle* other = nullptr;
  EXPECT_EQ(TryOpen(&other), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(kvsys::PnpCancelStop(node_), STATUS_SUCCESS);
}

TEST_F(IoTest, AllocationFailuresAreReportedAndLeaveNothingBehind) {
  struct Case {
    unsigned skip;
    const char* line;
  };
  // The read allocates its context, then the block.
  const Case cases[] = {
      {0, "KV5120: Failed to alloc mem for pReadContext\n"},
      {1, "KV5120: Failed to alloc mem for pUrb\n"},
  };
  Start();
  kvsys::Handle* h = Open();
  UCHAR buffer[64] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    kvsys::ClearDebugLines();
    // 'KluB' picks the pool tag; skip is the number of allocations with that tag that succeed
    // before one fails.
    kvsys::InjectPoolFailure('KluB', c.skip, 1);
    EXPECT_EQ(kvsys::Read(h, buffer, 64, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(kvsys::HasDebugLine(c.line));
  }
  // With pool allocations now succeeding, the first MDL allocation fails instead.
  kvsys::InjectMdlAllocationFailure(0, 1);
  EXPECT_EQ(kvsys::Read(h, buffer, 64, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(kvsys::HasDebugLine("KV5120: Failed to alloc mem for pMdl\n"));
}

}  // namespace
