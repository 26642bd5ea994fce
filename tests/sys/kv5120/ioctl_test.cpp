// Device control codes of KV5120 on the simulated bus.
#include <firmware.h>

#include <chrono>
#include <future>

#include "kv5120fixture.h"

using namespace kv5120test;

namespace {

// Exercises KV5120's device control codes through the shared fixture's Ioctl helper and checks
// each against what the simulated device logged. The device records vendor requests with their
// value, index and direction, the bytes each pipe received, and counts of blocks, cancellations
// and direction mismatches. Most tests open one handle after Start and run a table of cases on it.
// Each case first clears the vendor log or takes counts, so only its own traffic is compared.
// Failure paths are driven by pipe modes, injected pool failures and short buffers, and are
// checked for status, reported byte count and absence of device traffic.
class IoctlTest : public Kv5120Test {};

// Byte i of the block pipe 4 answers: 0xA5 stepping by 3, modulo 256. Bytes 0, 1 and 2 are 0xA5,
// 0xA8 and 0xAB, and byte 31 wraps to 0x02.
UCHAR FixedBlockByte(size_t i) { return static_cast<UCHAR>((0xA5 + 3 * i) & 0xFF); }

TEST_F(IoctlTest, VersionIsLittleEndian0x0100000F) {
  Start();
  Reply r = Ioctl(Open(), IOCTL_KV5120_GET_VERSION, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 4u);
  // Low byte first: 0x0F, 0x00, 0x00, 0x01 read as 0x0100000F.
  EXPECT_EQ(r.data, (std::vector<UCHAR>{0x0F, 0x00, 0x00, 0x01}));
}

TEST_F(IoctlTest, ClaimAndReleaseTheInUseFlag) {
  struct Step {
    ULONG word;
    ULONG answer;
  };
  // The open has set the flag.
  const Step steps[] = {{1, 0}, {0, 0}, {1, 1}, {1, 0}, {7, 7}, {1, 1}};
  Start();
  kvsys::Handle* h = Open();
  // Each answer depends on the flag left by the open and by every earlier step, so the steps must
  // run in this order on one handle.
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "word " << s.word);
    Reply r = Ioctl(h, IOCTL_KV5120_CLAIM, Word32(s.word), 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(r.data, Word32(s.answer));
  }
}

TEST_F(IoctlTest, ReadPipe0WithItsTimeOut) {
  usbsim::DeviceOptions options;
  options.pipes[0].mode = usbsim::PipeMode::Silent;
  Start(options);
  kvsys::Handle* h = Open();
  const unsigned pendingBefore = usbsim::GetCounters(dev_).pending;  // the wait-wake request

  // A 300-byte read is refused with nothing moved, before any transfer.
  Reply tooLong = Ioctl(h, IOCTL_KV5120_READ_PIPE0, {}, 300);
  EXPECT_EQ(tooLong.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(tooLong.bytes, 0u);

  // Ten seconds of the layer's clock, then the transfer is cancelled once.
  Reply silent = Ioctl(h, IOCTL_KV5120_READ_PIPE0, {}, 64);
  EXPECT_EQ(silent.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(silent.bytes, 0u);
  // Once the time-out's cancel has completed, only the requests pending before the read remain.
  ASSERT_TRUE(kvsys::WaitIdle());
  EXPECT_EQ(usbsim::GetCounters(dev_).cancelled, 1u);
  EXPECT_EQ(usbsim::GetCounters(dev_).pending, pendingBefore);
}

TEST_F(IoctlTest, ReadTimeOutZeroWaitsWithoutLimit) {
  Start();  // pipe 0 loops back what pipe 2 received: nothing yet
  kvsys::Handle* h = Open();
  // A time-out of 0, sent as a 32-bit word, removes the read's time limit.
  ASSERT_EQ(Ioctl(h, IOCTL_KV5120_SET_TIMEOUT, Word32(0), 0).status, STATUS_SUCCESS);
  // The submission blocks the caller's thread.
  auto read = std::async(std::launch::async, [&] { return Ioctl(h, IOCTL_KV5120_READ_PIPE0, {}, 64); });
  // 50 ms of real time are 50 s on the layer's clock, well past the default 10 s.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Three bytes written on pipe 2 fill the loopback, which completes the waiting read with them.
  const UCHAR sent[3] = {0x11, 0x22, 0x33};
  ASSERT_EQ(kvsys::Write(h, sent, 3, nullptr), STATUS_SUCCESS);
  Reply r = read.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 3u);
  EXPECT_EQ(r.data[2], 0x33);
}

TEST_F(IoctlTest, UnknownCodesAreInvalidRequests) {
  Start();
  kvsys::Handle* h = Open();
  // Each code is outside the driver's set and is refused with no bytes reported.
  for (ULONG code : {0x220054u, 0x220058u, 0x220094u, 0x220001u, 0x000000u}) {
    Reply r = Ioctl(h, code, {}, 8);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    EXPECT_EQ(r.bytes, 0u);
  }
  // RESET_PIPE with no input is a parameter error, not an unknown code.
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_RESET_PIPE, {}, 0).status, STATUS_INVALID_PARAMETER);
}

TEST_F(IoctlTest, FirmwareLoadsByteForByte) {
  Start();
  // The load completes before the call returns: the microcontroller has been released once and its
  // memory compared with the image.
  Reply r = Ioctl(Open(), IOCTL_KV5120_LOAD_FIRMWARE, {}, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);

  usbsim::Microcontroller mc = usbsim::MicrocontrollerState(dev_);
  EXPECT_FALSE(mc.inReset);
  EXPECT_EQ(mc.releases, 1u);
  EXPECT_TRUE(mc.lastReleaseMatched) << "first difference at " << mc.firstMismatch;

  const auto log = usbsim::VendorLog(dev_);
  // One write per image record, between the write of 1 that holds the microcontroller in reset and
  // the write of 0 that releases it.
  ASSERT_EQ(log.size(), kKvFirmwareRecords + 2);
  EXPECT_EQ(log.front().value, 0xE600);
  EXPECT_EQ(log.front().data, std::vector<UCHAR>{1});
  EXPECT_EQ(log.back().value, 0xE600);
  EXPECT_EQ(log.back().data, std::vector<UCHAR>{0});
  size_t dataBytes = 0;
  // Every entry between the first and the last is a record write: request 0xA0, host to device,
  // and together their data add up to the image's data bytes.
  for (size_t i = 1; i + 1 < log.size(); ++i) {
    EXPECT_EQ(log[i].request, 0xA0);
    EXPECT_FALSE(log[i].in);
    dataBytes += log[i].data.size();
  }
  EXPECT_EQ(dataBytes, kKvFirmwareDataBytes);
}

TEST_F(IoctlTest, FirmwareLoadStopsAtTheFirstFailure) {
  Start();
  kvsys::Handle* h = Open();
  // Every vendor request allocates one block; the 11th fails.
  kvsys::InjectPoolFailure('KluB', 10, 1);
  Reply r = Ioctl(h, IOCTL_KV5120_LOAD_FIRMWARE, {}, 0);
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  // Ten requests went out and the load stopped at the failure, so the release was never sent and
  // the microcontroller is still in reset.
  EXPECT_EQ(usbsim::VendorLog(dev_).size(), 10u);
  EXPECT_TRUE(usbsim::MicrocontrollerState(dev_).inReset);
}

TEST_F(IoctlTest, ShortBuffersAreRefusedBeforeAnythingIsSent) {
  struct Case {
    ULONG code;
    ULONG in;
    ULONG out;
    NTSTATUS status;
  };
  // Each case gives an output one byte short of the code's size, or an input of the wrong length.
  // A short input is a parameter error; a short output mostly a buffer error.
  const Case cases[] = {
      {IOCTL_KV5120_READ_PIPE4_10, 0, 9, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_VENDOR_D5_READ_16, 0, 15, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_EXCHANGE_16, 16, 15, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_EXCHANGE_16, 15, 16, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_ASYNC_REPLY_10, 4, 9, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_VENDOR_D4_READ_32, 0, 31, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_ASYNC_REPLY_32, 4, 31, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_READ_PIPE4_512, 0, 511, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_GET_VERSION, 0, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_GET_VENDOR_FLAG, 0, 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_CLAIM, 4, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_CLAIM, 3, 4, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_SET_TIMEOUT, 3, 0, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_VENDOR_D6, 0, 0, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_SET_VENDOR_FLAG, 1, 0, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_VENDOR_DD_WRITE, 1, 10, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_GET_CONFIG_DESCRIPTOR, 0, 8, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_KV5120_GET_PRODUCT_NAME, 0, 23, STATUS_BUFFER_TOO_SMALL},  // 23 characters and a 0
      {IOCTL_KV5120_GET_PRODUCT_NAME, 0, 45, STATUS_BUFFER_TOO_SMALL},  // less than their 46 UTF-16 bytes
  };
  Start();
  kvsys::Handle* h = Open();
  // urbs counts every block the device saw, so the difference bounds what the refused codes sent.
  const unsigned urbsBefore = usbsim::GetCounters(dev_).urbs;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec << " in " << c.in << " out "
                                    << c.out);
    // Every output byte must still read 0xEE afterwards, showing the refused code wrote nothing
    // into the buffer.
    Reply r = Ioctl(h, c.code, std::vector<UCHAR>(c.in, 1), c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.data, std::vector<UCHAR>(c.out, 0xEE));
  }
  EXPECT_TRUE(usbsim::VendorLog(dev_).empty());
  // Only the product name's descriptor reads may have gone out (the language
  // once, the name for each of its two cases).
  EXPECT_LE(usbsim::GetCounters(dev_).urbs - urbsBefore, 3u);
}

// Each code ends with the fixed block from pipe 4. Some send a vendor request first, and some
// first send their input on pipe 1 or 3.
TEST_F(IoctlTest, FixedBlocksFromPipe4) {
  struct Case {
    ULONG code;
    ULONG in;  // bytes sent first (pipe 1 or 3)
    ULONG bytes;
    int vendor;       // vendor request before the block, or -1
    int commandPipe;  // pipe the input goes out on, or -1
  };
  const Case cases[] = {
      {IOCTL_KV5120_READ_PIPE4_10, 0, 10, -1, -1},
      {IOCTL_KV5120_VENDOR_D5_READ_16, 0, 16, 0xD5, -1},
      {IOCTL_KV5120_VENDOR_D4_READ_32, 0, 32, 0xD4, -1},
      {IOCTL_KV5120_READ_PIPE4_512, 0, 512, -1, -1},
      {IOCTL_KV5120_ASYNC_REPLY_10, 6, 10, -1, 1},
      {IOCTL_KV5120_ASYNC_REPLY_32, 9, 32, -1, 1},
      {IOCTL_KV5120_EXCHANGE_16, 16, 16, 0xD9, 3},
  };
  Start();
  kvsys::Handle* h = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
    usbsim::ClearVendorLog(dev_);
    // The pipe logs grow over the whole test, so the count taken before the case marks where its
    // bytes begin.
    const size_t sentBefore = c.commandPipe >= 0 ? usbsim::PipeReceived(dev_, c.commandPipe).size() : 0;
    std::vector<UCHAR> in(c.in);
    // Input bytes 0x40, 0x41 and onward make the command recognisable where it lands on the
    // command pipe.
    for (ULONG i = 0; i < c.in; ++i) in[i] = static_cast<UCHAR>(0x40 + i);
    Reply r = Ioctl(h, c.code, in, c.bytes);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.bytes, c.bytes);
    for (ULONG i = 0; i < c.bytes; ++i) ASSERT_EQ(r.data[i], FixedBlockByte(i)) << i;
    const auto log = usbsim::VendorLog(dev_);
    if (c.vendor >= 0) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front().request, c.vendor);
    } else {
      EXPECT_TRUE(log.empty());
    }
    if (c.commandPipe >= 0) {
      const auto sent = usbsim::PipeReceived(dev_, c.commandPipe);
      ASSERT_EQ(sent.size(), sentBefore + c.in);
      EXPECT_TRUE(std::equal(in.begin(), in.end(), sent.begin() + (long)sentBefore));
    }
  }
  // No transfer in any case went to a pipe against its direction.
  EXPECT_EQ(usbsim::GetCounters(dev_).directionMismatches, 0u);
}

TEST_F(IoctlTest, TheFixedByteCountStandsWhenTheDeviceFails) {
  Start();
  kvsys::Handle* h = Open();
  // With pipe 4 stalled, both codes fail but still report their fixed sizes, 10 and 32 bytes.
  usbsim::SetPipeMode(dev_, 4, usbsim::PipeMode::Stall);
  Reply r = Ioctl(h, IOCTL_KV5120_READ_PIPE4_10, {}, 10);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.bytes, 10u);
  r = Ioctl(h, IOCTL_KV5120_ASYNC_REPLY_32, {1, 2}, 32);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.bytes, 32u);
}

TEST_F(IoctlTest, VendorRequests) {
  struct Case {
    ULONG code;
    std::vector<UCHAR> in;
    ULONG out;
    UCHAR request;
    USHORT value;
    bool fromDevice;
    ULONG bytes;
  };
  // Each code sends exactly one vendor request, matched on request, value, index 0 and direction.
  // 0xD6 turns input word 1 into value 0xFFFF and 0 into 0. 0xDD takes its value from the first
  // two input bytes, low first, so 0x34, 0x12 give 0x1234.
  const Case cases[] = {
      {IOCTL_KV5120_VENDOR_D2_WRITE, {1, 2, 3}, 0, 0xD2, 0, false, 0},
      {IOCTL_KV5120_VENDOR_D3, {}, 0, 0xD3, 0, false, 0},
      {IOCTL_KV5120_VENDOR_D6, {1, 0, 0, 0}, 0, 0xD6, 0xFFFF, false, 0},
      {IOCTL_KV5120_VENDOR_D6, {0, 0, 0, 0}, 0, 0xD6, 0, false, 0},
      {IOCTL_KV5120_VENDOR_DC_READ, {}, 2, 0xDC, 0, true, 2},
      {IOCTL_KV5120_VENDOR_E0_READ, {}, 8, 0xE0, 0, true, 8},
      {IOCTL_KV5120_VENDOR_DE_WRITE, {9, 8, 7, 6}, 0, 0xDE, 1, false, 0},
      {IOCTL_KV5120_VENDOR_DE_READ, {}, 6, 0xDE, 2, true, 6},
      {IOCTL_KV5120_VENDOR_E1_READ, {}, 1, 0xE1, 0, true, 1},
      {IOCTL_KV5120_VENDOR_E2, {}, 0, 0xE2, 0, false, 0},
      {IOCTL_KV5120_VENDOR_E3, {}, 0, 0xE3, 0, false, 0},
      {IOCTL_KV5120_VENDOR_E4, {}, 0, 0xE4, 0, false, 0},
      {IOCTL_KV5120_VENDOR_E5, {}, 0, 0xE5, 0, false, 0},
      {IOCTL_KV5120_VENDOR_DF_READ, {}, 2, 0xDF, 0, true, 2},
      {IOCTL_KV5120_VENDOR_DD_WRITE, {0x34, 0x12, 5, 6}, 10, 0xDD, 0x1234, false, 10},
      {IOCTL_KV5120_SET_VENDOR_FLAG, {1, 0}, 0, 0xDB, 1, false, 0},
  };
  Start();
  kvsys::Handle* h = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
    usbsim::ClearVendorLog(dev_);
    Reply r = Ioctl(h, c.code, c.in, c.out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, c.bytes);
    const auto log = usbsim::VendorLog(dev_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, c.request);
    EXPECT_EQ(log[0].value, c.value);
    EXPECT_EQ(log[0].index, 0);
    EXPECT_EQ(log[0].in, c.fromDevice);
    // SET_VENDOR_FLAG and 0xD6 turn their input into the request's value, so their data is not
    // compared with the input.
    if (!c.fromDevice && c.code != IOCTL_KV5120_SET_VENDOR_FLAG && c.code != IOCTL_KV5120_VENDOR_D6) {
      EXPECT_EQ(log[0].data, c.in);
    }
  }
  // 0xDE value 2 answers what value 1 stored.
  Reply stored = Ioctl(h, IOCTL_KV5120_VENDOR_DE_READ, {}, 4);
  EXPECT_EQ(stored.data, (std::vector<UCHAR>{9, 8, 7, 6}));
}

// Codes whose fixed byte count may be more than the caller's buffer holds
// report no more than the buffer (the I/O manager copies that many bytes).
TEST_F(IoctlTest, ByteCountsStayWithinTheCallersBuffer) {
  struct Case {
    ULONG code;
    std::vector<UCHAR> in;
    ULONG fixed;
  };
  const Case cases[] = {
      {IOCTL_KV5120_VENDOR_DD_WRITE, {0x34, 0x12}, 10}, {IOCTL_KV5120_VENDOR_DC_READ, {}, 2},
      {IOCTL_KV5120_VENDOR_E0_READ, {}, 8},             {IOCTL_KV5120_VENDOR_E1_READ, {}, 1},
      {IOCTL_KV5120_VENDOR_DF_READ, {}, 2},             {IOCTL_KV5120_VENDOR_DB_ASYNC, {1, 2}, 1},
  };
  Start();
  kvsys::Handle* h = Open();
  for (const Case& c : cases) {
    // Every output size from 0 up to the fixed count is tried. For example, 0xDD, with 10 fixed
    // and a 4-byte buffer, must report 4.
    for (ULONG out = 0; out <= c.fixed; ++out) {
      SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec << " out " << out);
      Reply r = Ioctl(h, c.code, c.in, out);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.bytes, std::min(out, c.fixed));
    }
  }
}

TEST_F(IoctlTest, AllocationFailuresOfTheAsynchronousCodes) {
  struct Case {
    ULONG code;
    unsigned skip;  // pool allocations that succeed first
    ULONG out;
  };
  // 0x220044 allocates its vendor request's block first, then context and block.
  const Case cases[] = {
      {IOCTL_KV5120_ASYNC_REPLY_10, 0, 10}, {IOCTL_KV5120_ASYNC_REPLY_10, 1, 10},
      {IOCTL_KV5120_ASYNC_REPLY_32, 0, 32}, {IOCTL_KV5120_ASYNC_REPLY_32, 1, 32},
      {IOCTL_KV5120_VENDOR_DB_ASYNC, 1, 4}, {IOCTL_KV5120_VENDOR_DB_ASYNC, 2, 4},
  };
  Start();
  kvsys::Handle* h = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec << " skip " << c.skip);
    // For each asynchronous code, the case fails the first or a later pool allocation with the
    // tag, and every case must report no bytes.
    kvsys::InjectPoolFailure('KluB', c.skip, 1);
    Reply r = Ioctl(h, c.code, {1, 2, 3}, c.out);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.bytes, 0u);
  }
  // No failing case got its input as far as pipe 1.
  EXPECT_TRUE(usbsim::PipeReceived(dev_, 1).empty());
}

TEST_F(IoctlTest, VendorFlagFollowsASuccessfulRequest) {
  Start();
  kvsys::Handle* h = Open();
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_GET_VENDOR_FLAG, {}, 4).data, Word32(0));
  // {2, 0} is the word 2, low byte first; the flag afterwards reads 1, not 2.
  ASSERT_EQ(Ioctl(h, IOCTL_KV5120_SET_VENDOR_FLAG, {2, 0}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_GET_VENDOR_FLAG, {}, 4).data, Word32(1));
  ASSERT_EQ(Ioctl(h, IOCTL_KV5120_SET_VENDOR_FLAG, {0, 0}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_GET_VENDOR_FLAG, {}, 4).data, Word32(0));
}

TEST_F(IoctlTest, AsyncCommandAfterVendorRequestReportsOneByte) {
  Start();
  kvsys::Handle* h = Open();
  Reply r = Ioctl(h, IOCTL_KV5120_VENDOR_DB_ASYNC, {0xAA, 0xBB, 0xCC}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // Only 1 byte is reported although the caller gave a 4-byte buffer.
  EXPECT_EQ(r.bytes, 1u);
  const auto log = usbsim::VendorLog(dev_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, 0xDB);
  EXPECT_EQ(log[0].value, 0x00FF);
  EXPECT_EQ(usbsim::PipeReceived(dev_, 1), (std::vector<UCHAR>{0xAA, 0xBB, 0xCC}));
}

TEST_F(IoctlTest, BulkOutCodesAndTheirLimits) {
  struct Case {
    ULONG code;
    ULONG in;
    int pipe;
    NTSTATUS status;
  };
  // Limits of 256 bytes on pipe 1 and 512 on pipe 3. One byte over is refused, and nothing reaches
  // the pipe.
  const Case cases[] = {
      {IOCTL_KV5120_WRITE_PIPE1, 256, 1, STATUS_SUCCESS},
      {IOCTL_KV5120_WRITE_PIPE1, 257, 1, STATUS_INVALID_PARAMETER},
      {IOCTL_KV5120_WRITE_PIPE3, 512, 3, STATUS_SUCCESS},
      {IOCTL_KV5120_WRITE_PIPE3, 513, 3, STATUS_INVALID_PARAMETER},
  };
  Start();
  kvsys::Handle* h = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec << " in " << c.in);
    const size_t before = usbsim::PipeReceived(dev_, c.pipe).size();
    Reply r = Ioctl(h, c.code, std::vector<UCHAR>(c.in, 0x3C), 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(usbsim::PipeReceived(dev_, c.pipe).size(), before + (NT_SUCCESS(c.status) ? c.in : 0));
  }
  // A stall on pipe 3 turns the write into STATUS_UNSUCCESSFUL.
  usbsim::SetPipeMode(dev_, 3, usbsim::PipeMode::Stall);
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_WRITE_PIPE3, {1}, 0).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbsim::GetCounters(dev_).directionMismatches, 0u);
}

TEST_F(IoctlTest, ConfigurationDescriptorCopy) {
  Start();
  kvsys::Handle* h = Open();
  Reply r = Ioctl(h, IOCTL_KV5120_GET_CONFIG_DESCRIPTOR, {}, 255);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_GE(r.bytes, 9u);
  EXPECT_EQ(r.data[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
  // The byte count must equal wTotalLength, read low byte first from bytes 2 and 3, so the whole
  // 60-byte descriptor fits in the 255-byte buffer.
  EXPECT_EQ(r.bytes, static_cast<ULONG>(r.data[2] | (r.data[3] << 8)));
  EXPECT_EQ(r.bytes, 9u + 9u + 6u * 7u);  // configuration, interface, six endpoints
}

// A name the device reports and the 8-bit text expected back for it.
struct ProductCase {
  std::u16string product;
  std::string expected;
};

class ProductNameTest : public Kv5120Test, public testing::WithParamInterface<ProductCase> {};

TEST_P(ProductNameTest, AsEightBitTextWithItsTerminatingZero) {
  usbsim::DeviceOptions options;
  options.product = GetParam().product;
  const std::string& expected = GetParam().expected;
  Start(options);
  kvsys::Handle* h = Open();
  const unsigned urbsBefore = usbsim::GetCounters(dev_).urbs;
  // A 64-byte buffer leaves room past the text, so the byte after the terminating zero can be
  // checked.
  Reply r = Ioctl(h, IOCTL_KV5120_GET_PRODUCT_NAME, {}, 64);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.bytes, expected.size() + 1);
  EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + (long)expected.size()), expected);
  EXPECT_EQ(r.data[expected.size()], 0);
  EXPECT_EQ(r.data[expected.size() + 1], 0xEE);  // nothing written past the text
  // The first call sends two blocks, the language list and the name; the second sends only the
  // name, making three in all.
  EXPECT_EQ(usbsim::GetCounters(dev_).urbs - urbsBefore, 2u);
  // The language is asked once.
  Ioctl(h, IOCTL_KV5120_GET_PRODUCT_NAME, {}, 64);
  EXPECT_EQ(usbsim::GetCounters(dev_).urbs - urbsBefore, 3u);
  // The buffer must hold the name's UTF-16 bytes (and an empty name's 0).
  const ULONG needed = std::max<ULONG>(2 * (ULONG)GetParam().product.size(), (ULONG)expected.size() + 1);
  Reply tight = Ioctl(h, IOCTL_KV5120_GET_PRODUCT_NAME, {}, needed);
  EXPECT_EQ(tight.status, STATUS_SUCCESS);
  EXPECT_EQ(tight.bytes, expected.size() + 1);
  // One byte less than needed is refused with no bytes reported.
  Reply tooSmall = Ioctl(h, IOCTL_KV5120_GET_PRODUCT_NAME, {}, needed - 1);
  EXPECT_EQ(tooSmall.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooSmall.bytes, 0u);
}

// Names each instance by its expected text in the test output.
void PrintTo(const ProductCase& c, std::ostream* out) { *out << '"' << c.expected << '"'; }

INSTANTIATE_TEST_SUITE_P(Names, ProductNameTest,
                         testing::Values(ProductCase{u"KV5120 Simulated Device", "KV5120 Simulated Device"},
                                         // Latin-1 is kept, anything else becomes '?'.
                                         ProductCase{u"Ger\u00e4t \u03a9", "Ger\xe4t ?"},
                                         ProductCase{u"", ""}));

// The code succeeds with no buffers and reaches the device as exactly one port status query.
TEST_F(IoctlTest, PortStatus) {
  Start();
  kvsys::Handle* h = Open();
  EXPECT_EQ(Ioctl(h, IOCTL_KV5120_GET_PORT_STATUS, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(usbsim::GetCounters(dev_).portStatusQueries, 1u);
}

}  // namespace
