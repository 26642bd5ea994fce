// The simulated USB bus driver and the device behind it. The bus driver owns
// the physical device object KV5120 attaches above; it serves
// IOCTL_INTERNAL_USB_SUBMIT_URB (select-configuration, get-descriptor,
// vendor requests, bulk transfers, reset and abort pipe) and
// IOCTL_INTERNAL_USB_GET_PORT_STATUS. By default it marks every block pending
// and completes it from its own thread after a delay on the layer's clock; a
// test (Plan) or the soak (SetRandomCompletion) makes it complete a request
// at once, refuse it at once, or fail it later instead, as a lower driver on
// the platform may.
//
// The device: one configuration, one interface, six bulk pipes in this order
// (the order select-configuration returns them):
//   pipe 0  endpoint 0x81 IN   default Loopback: answers the bytes written to OUT pipes in Sink mode
//   pipe 1  endpoint 0x01 OUT  default Sink
//   pipe 2  endpoint 0x02 OUT  default Sink (feeds the loopback)
//   pipe 3  endpoint 0x03 OUT  default Sink
//   pipe 4  endpoint 0x84 IN   default FixedBlock
//   pipe 5  endpoint 0x85 IN   default Silent
// Maximum packet size 512. Transfers follow the endpoint's direction; the
// direction flag of a block is compared with it and a disagreement is counted
// (DirectionMismatches), not refused.
//
// Vendor requests (to the device unless the block's direction flag is IN):
//   0xA0  firmware load: value = address, data to/from the microcontroller's
//         64 KiB memory. Writing 1 to 0xE600 holds the processor in reset,
//         writing 0 releases it; memory below 0xE000 may be written only while
//         held in reset (otherwise the request stalls). At each release the
//         device compares its memory below 0xE000 with the firmware image
//         (kv5120_firmware) byte for byte.
//   0xD2 ... 0xE5  no data stage: accepted and logged. Data to the device:
//         stored as the request's last data and logged. Data from the device:
//         the request's last data if any was stored (0xDE value 2 answers
//         what 0xDE value 1 stored), else bytes (request + i) & 0xFF.
//   any other request stalls.
// String descriptors: 0 = language list {0x0409}, 1 manufacturer, 2 product,
// 3 serial number.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvos/usb.h"

namespace usbsim {

enum class PipeMode {
  Loopback,     // IN: answers what OUT pipes in Sink mode received; waits while empty
  FixedBlock,   // IN: answers the fixed block: byte i = (0xA5 + 3 * i) & 0xFF
  Silent,       // never completes (until cancelled, aborted or the device vanishes)
  ShortPacket,  // IN: answers at most shortLength bytes of the fixed block; OUT: accepts at most shortLength
  Stall,        // every transfer stalls (STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID)
  Sink          // OUT: accepts everything (and feeds Loopback)
};

struct PipeOptions {
  PipeMode mode = PipeMode::Sink;
  ULONG shortLength = 7;
};

struct DeviceOptions {
  bool remoteWake = true;  // bit 5 of the configuration's attributes
  std::u16string manufacturer = u"Lumetra Sim";
  std::u16string product = u"KV5120 Simulated Device";
  std::u16string serial = u"0001";
  USHORT languageId = 0x0409;
  USHORT vendorId = 0x1209;   // ids of this simulation only
  USHORT productId = 0x5120;
  std::array<PipeOptions, 6> pipes{{{PipeMode::Loopback, 7},
                                    {PipeMode::Sink, 7},
                                    {PipeMode::Sink, 7},
                                    {PipeMode::Sink, 7},
                                    {PipeMode::FixedBlock, 7},
                                    {PipeMode::Silent, 7}}};
  // Delay of each block, in microseconds of the layer's clock, drawn from
  // [minDelayUs, maxDelayUs] with the seed.
  uint32_t minDelayUs = 50;
  uint32_t maxDelayUs = 400;
  uint32_t seed = 1;
  // Once the device is gone (a surprise removal, Vanish), the blocks the bus
  // still holds end this long afterwards (layer microseconds), from the
  // bus's thread, as a hub reports a vanished port late.
  uint32_t goneDelayUs = 0;
  // Raw descriptors the device returns instead of its own (when not empty):
  // the device descriptor, configuration descriptor 0 with its interfaces
  // and endpoints (the pipes follow its endpoints), and string descriptors
  // by index. Pipes beyond the six above are FixedBlock (IN) or Sink (OUT).
  std::vector<UCHAR> deviceDescriptor;
  std::vector<UCHAR> configDescriptor;
  std::map<UCHAR, std::vector<UCHAR>> strings;
};

constexpr int kMaxPipes = 32;

// How the bus ends a request it is given.
enum class Completion {
  Pend,        // marked pending, ended from the bus's thread after its delay (the default)
  AtOnce,      // served and completed before IoCallDriver returns; one that has to wait
               // (a silent pipe, an empty loopback) is pended instead
  FailAtOnce,  // completed with `status` before IoCallDriver returns; nothing is served
  FailLater,   // marked pending and ended with `status` from the bus's thread; nothing is served
};

struct Disposition {
  Completion how = Completion::Pend;
  NTSTATUS status = STATUS_UNSUCCESSFUL;  // for the failures
  USBD_STATUS usbd = USBD_STATUS_DEV_NOT_RESPONDING;
};

enum class RequestKind { Any, Bulk, Vendor, Descriptor, SelectConfiguration, ResetPipe, AbortPipe, PortStatus };

struct RequestMatch {
  RequestKind kind = RequestKind::Any;
  int pipe = -1;  // bulk transfers, resets and aborts on this pipe only
};

class Device;

// Creates the device and its physical device object (on the simulated bus
// driver, loaded on first use after kvsys::Reset).
Device* CreateDevice(const DeviceOptions& options = {});
// Call after the device node's remove (or before any driver attached).
void DestroyDevice(Device* device);
PDEVICE_OBJECT Pdo(Device* device);
const DeviceOptions& Options(Device* device);

void SetPipeMode(Device* device, int pipe, PipeMode mode, ULONG shortLength = 7);

// The next `count` requests that match end as `how` says; plans are looked at
// in the order they were made, the first that matches is used.
void Plan(Device* device, const Disposition& how, const RequestMatch& match = {}, unsigned count = 1);
void ClearPlans(Device* device);
// Requests no plan takes end at random: these many in a thousand at once,
// refused at once, or failed later (with a status drawn from unsuccessful,
// device not connected, cancelled, insufficient resources and time-out);
// the others pend.
struct RandomCompletion {
  uint32_t seed = 1;
  unsigned atOnce = 0;
  unsigned failAtOnce = 0;
  unsigned failLater = 0;
};
void SetRandomCompletion(Device* device, const RandomCompletion& random);
// The next transfer on the pipe stalls and the pipe stays halted
// (USBD_STATUS_ENDPOINT_HALTED) until a reset-pipe block clears it.
void StallNext(Device* device, int pipe);
bool PipeHalted(Device* device, int pipe);
// (A surprise removal or remove request at the physical device object has
// the same effect.)
// The device is gone: blocks in progress and new ones fail with
// STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE, the port reports
// neither enabled nor connected. Tell the Plug and Play manager separately
// (kvsys::PnpSurpriseRemoval).
void Vanish(Device* device);
// Completes a pending wait-wake request with success (the device woke the system).
bool SignalWake(Device* device);
bool WaitWakePending(Device* device);

// Bytes of the loopback queue not yet read.
std::vector<UCHAR> LoopbackContents(Device* device);
// Bytes each OUT pipe received, in order.
std::vector<UCHAR> PipeReceived(Device* device, int pipe);
// Transfer stages seen per pipe: requested length of each bulk block.
std::vector<ULONG> PipeTransferLengths(Device* device, int pipe);

struct VendorRecord {
  UCHAR request;
  USHORT value;
  USHORT index;
  bool in;
  std::vector<UCHAR> data;  // data stage (to the device), or what was answered
};
std::vector<VendorRecord> VendorLog(Device* device);
void ClearVendorLog(Device* device);

struct Microcontroller {
  bool inReset = false;
  unsigned releases = 0;          // times released from reset
  bool lastReleaseMatched = false; // memory held exactly the image at the last release
  size_t firstMismatch = 0;        // address of the first differing byte then
};
Microcontroller MicrocontrollerState(Device* device);
const UCHAR* Memory(Device* device);  // 64 KiB

struct Counters {
  unsigned urbs = 0;
  unsigned completed = 0;
  unsigned cancelled = 0;
  unsigned pending = 0;  // held by the bus right now
  unsigned resets = 0;
  unsigned aborts = 0;
  unsigned directionMismatches = 0;
  unsigned selectConfigurations = 0;
  unsigned deconfigurations = 0;
  unsigned portStatusQueries = 0;
  unsigned idleRequests = 0;  // IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, never expected
  unsigned completedAtOnce = 0;  // ended before IoCallDriver returned (served or refused)
  unsigned failedByPlan = 0;     // ended by a failure a plan or the random choice asked for
};
Counters GetCounters(Device* device);

}  // namespace usbsim
