// The simulated USB bus driver and device.
#include "usbsim/usbsim.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "firmware.h"
#include "kvos/system.h"

namespace usbsim {

namespace {

// Endpoint addresses of the built-in interface, in descriptor order. Addresses with the high bit
// set are IN endpoints, so this gives three IN and three OUT pipes. Because SelectConfiguration
// numbers pipes in descriptor order, pipe i of the default configuration is the endpoint
// kEndpoints[i].
constexpr UCHAR kEndpoints[6] = {0x81, 0x01, 0x02, 0x03, 0x84, 0x85};
// Written little-endian into the wMaxPacketSize of every built-in endpoint descriptor.
constexpr USHORT kMaxPacket = 512;
// Address in device memory whose bit 0 holds the microcontroller's reset state; a request 0xA0
// write that covers it can enter or leave reset.
constexpr USHORT kCpucs = 0xE600;
// Addresses below this are program memory: request 0xA0 may write them only while in reset, and on
// release they are compared with Image().
constexpr size_t kProgramMemory = 0xE000;

// Fill pattern for FixedBlock and ShortPacket reads. It depends only on the offset and wraps at
// 256: offset 2 gives 0xA5 + 6 = 0xAB, and offset 31 gives 0xA5 + 93 = 0x102, masked to 0x02.
UCHAR FixedByte(size_t i) { return static_cast<UCHAR>((0xA5 + 3 * i) & 0xFF); }

// Result of serving one request. When done, status goes into the IRP and usbd into the URB header
// through Finish.
struct Outcome {
  bool done = true;  // false: park the request
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
};

// Always a finished outcome.
Outcome Fail(NTSTATUS s, USBD_STATUS u) { return Outcome{true, s, u}; }

// One request held on a device's work list. BusLoop serves it once its due time passes, or once it
// is unparked.
struct Work {
  PIRP irp;
  std::chrono::steady_clock::time_point due;
  bool parked;  // waits for data or forever, not for its due time
  // Set by ABORT_PIPE. BusLoop then ends the request as cancelled instead of serving it, unless
  // the device has vanished by then.
  bool aborted = false;
  bool forced = false;  // ends with `outcome` instead of being served
  Outcome outcome;
};

// A scripted disposition for the next `count` matching requests. Choose decrements count and drops
// the entry when it reaches zero.
struct PlanEntry {
  Disposition how;
  RequestMatch match;
  unsigned count;
};

// Per-pipe state. halted is set by stalls and cleared by RESET_PIPE or a successful select.
// stallNext is a one-shot stall. received keeps every byte accepted on OUT, and lengths keeps the
// final TransferBufferLength of each finished bulk transfer.
struct Pipe {
  PipeOptions options{PipeMode::Sink, 7};
  bool halted = false;
  bool stallNext = false;
  std::vector<UCHAR> received;
  std::vector<ULONG> lengths;
};

}  // namespace

// All state of one simulated device. Every access in the dispatch routines, BusLoop and the test
// calls happens with g_mu held, except Memory().
class Device {
 public:
  DeviceOptions options;
  // PDO whose device extension holds a pointer back to this object (see Of).
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<UCHAR> deviceDescriptor;
  std::vector<UCHAR> configDescriptor;
  std::array<Pipe, kMaxPipes> pipes;
  UCHAR endpoint[kMaxPipes] = {};  // address of each pipe's endpoint
  int pipeCount = 0;
  // Only the address of each element is used. PipeIndex maps a handle back to its index by
  // comparing addresses, so the stored values never matter.
  UCHAR handles[kMaxPipes] = {};  // their addresses are the pipe handles
  bool configured = false;
  // Set by surprise removal, Vanish or remove. From then on Serve fails every non-power request
  // with device-gone.
  bool vanished = false;
  // Bytes written on Sink or Loopback OUT pipes, consumed first-in first-out by Loopback IN reads.
  // The device has one queue, shared by all of its pipes.
  std::deque<UCHAR> loop;
  std::list<Work> work;
  // The single pending wait-wake IRP. It is kept apart from `work`, so BusLoop never serves it.
  PIRP waitWake = nullptr;
  std::vector<VendorRecord> vendorLog;
  // Last data written for each vendor code in 0xD2..0xE5. IN requests with the same code read it
  // back.
  std::map<UCHAR, std::vector<UCHAR>> vendorData;
  // 64 KiB of device memory reached through request 0xA0 at address wValue.
  std::vector<UCHAR> memory = std::vector<UCHAR>(65536, 0);
  Microcontroller mc;
  Counters counters;
  // Seeded from options.seed and used only by DueTime.
  std::mt19937 rng;
  std::deque<PlanEntry> plans;
  RandomCompletion random;
  // Reseeded by SetRandomCompletion and used only by Choose. Because it is separate from rng,
  // turning on random completion leaves the sequence of delays unchanged.
  std::mt19937 completionRng;
};

namespace {

std::mutex g_mu;  // the bus: every device's state
// Wakes BusLoop when work is queued, unparked, given a new due time, or when the bus stops.
std::condition_variable g_cv;
std::list<Device*> g_devices;
PDRIVER_OBJECT g_busDriver = nullptr;
std::thread g_thread;
bool g_stop = false;
std::vector<UCHAR> g_image;  // expected program memory

Device* Of(PDEVICE_OBJECT pdo) { return *static_cast<Device**>(pdo->DeviceExtension); }

// Built on first use, which happens under g_mu from Vendor. The firmware table is a chain of
// records: a count, the address high byte, the address low byte, then count data bytes. A zero
// count ends the chain. For example, a record starting 3, 0x12, 0x34 puts three bytes at 0x1234.
// Bytes at or beyond kProgramMemory are dropped.
const std::vector<UCHAR>& Image() {
  if (g_image.empty()) {
    g_image.assign(kProgramMemory, 0);
    const unsigned char* p = KvFirmwareImage;
    while (p[0] != 0) {
      size_t n = p[0], a = static_cast<size_t>(p[1]) * 256 + p[2];
      for (size_t i = 0; i < n && a + i < kProgramMemory; ++i) g_image[a + i] = p[3 + i];
      p += 3 + n;
    }
  }
  return g_image;
}

// Builds an 18-byte device descriptor and a configuration descriptor: a 9-byte header, one 9-byte
// interface with six endpoints, and six 7-byte bulk endpoint descriptors, 60 bytes in all.
// Non-empty descriptors in the options replace the built ones whole.
void BuildDescriptors(Device* d) {
  const auto& o = d->options;
  // String indexes 1, 2 and 3 match the manufacturer, product and serial strings served by
  // StringDescriptor.
  d->deviceDescriptor = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
                         static_cast<UCHAR>(o.vendorId & 0xFF), static_cast<UCHAR>(o.vendorId >> 8),
                         static_cast<UCHAR>(o.productId & 0xFF), static_cast<UCHAR>(o.productId >> 8),
                         0x01, 0x00, 1, 2, 3, 1};
  // bmAttributes is 0x80, plus the remote-wakeup bit when options.remoteWake is set. The same flag
  // decides whether DispatchPower accepts wait-wake and what the capabilities report.
  std::vector<UCHAR> c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0,
                          static_cast<UCHAR>(0x80 | (o.remoteWake ? USB_CONFIG_REMOTE_WAKEUP : 0)), 50};
  std::vector<UCHAR> i = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0};
  c.insert(c.end(), i.begin(), i.end());
  for (UCHAR ep : kEndpoints) {
    std::vector<UCHAR> e = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, ep, USB_ENDPOINT_TYPE_BULK, kMaxPacket & 0xFF,
                            kMaxPacket >> 8, 0};
    c.insert(c.end(), e.begin(), e.end());
  }
  // wTotalLength comes from the real size: 60 gives c[2] = 60 and c[3] = 0.
  c[2] = static_cast<UCHAR>(c.size() & 0xFF);
  c[3] = static_cast<UCHAR>(c.size() >> 8);
  d->configDescriptor = c;
  if (!o.deviceDescriptor.empty()) d->deviceDescriptor = o.deviceDescriptor;
  if (!o.configDescriptor.empty()) d->configDescriptor = o.configDescriptor;
}

// Raw per-index overrides win, even for index 0. Otherwise index 0 lists the single language ID,
// and 1 to 3 encode option text as UTF-16LE. Any other index gives an empty vector, which makes
// Descriptor stall.
std::vector<UCHAR> StringDescriptor(Device* d, UCHAR index) {
  if (auto raw = d->options.strings.find(index); raw != d->options.strings.end()) return raw->second;
  std::u16string text;
  if (index == 0) return {4, USB_STRING_DESCRIPTOR_TYPE, static_cast<UCHAR>(d->options.languageId & 0xFF),
                          static_cast<UCHAR>(d->options.languageId >> 8)};
  if (index == 1) text = d->options.manufacturer;
  else if (index == 2) text = d->options.product;
  else if (index == 3) text = d->options.serial;
  else return {};
  // A limit of 126 UTF-16 units keeps bLength at 2 + 252 = 254, which fits in one byte.
  if (text.size() > 126) text.resize(126);
  std::vector<UCHAR> out = {static_cast<UCHAR>(2 + text.size() * 2), USB_STRING_DESCRIPTOR_TYPE};
  for (char16_t ch : text) {
    out.push_back(static_cast<UCHAR>(ch & 0xFF));
    out.push_back(static_cast<UCHAR>(ch >> 8));
  }
  return out;
}

// Where a block's data lives: its descriptor list or its buffer.
UCHAR* DataOf(PVOID buffer, PMDL mdl) {
  if (mdl) return static_cast<UCHAR*>(MmGetMdlVirtualAddress(mdl));
  return static_cast<UCHAR*>(buffer);
}

// Only the first pipeCount handles resolve, so a handle beyond the current configuration's pipes
// gives -1.
int PipeIndex(Device* d, USBD_PIPE_HANDLE h) {
  for (int i = 0; i < d->pipeCount; ++i)
    if (h == &d->handles[i]) return i;
  return -1;
}

// Checks run in order: configured with a known handle, direction (counted only), halted, one-shot
// stall, then mode. Stall mode halts the pipe on every transfer. Silent parks the transfer until
// SetPipeMode, an abort or the device vanishing moves it.
Outcome Bulk(Device* d, PURB urb) {
  auto& b = urb->UrbBulkOrInterruptTransfer;
  int p = PipeIndex(d, b.PipeHandle);
  if (!d->configured || p < 0) return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
  Pipe& pipe = d->pipes[static_cast<size_t>(p)];
  bool in = USB_ENDPOINT_DIRECTION_IN(d->endpoint[p]) != 0;
  // A direction mismatch is only counted. The transfer still goes the way the endpoint address
  // says.
  if (((b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in) d->counters.directionMismatches++;
  if (pipe.halted) return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
  if (pipe.stallNext) {
    pipe.stallNext = false;
    pipe.halted = true;
    return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
  }
  UCHAR* data = DataOf(b.TransferBuffer, b.TransferBufferMDL);
  ULONG len = b.TransferBufferLength;
  switch (pipe.options.mode) {
    case PipeMode::Stall:
      pipe.halted = true;
      return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    case PipeMode::Silent:
      return Outcome{false};
    default:
      break;
  }
  if (in) {
    ULONG n = 0;
    switch (pipe.options.mode) {
      case PipeMode::Loopback:
        // An empty loop parks the read. BusLoop unparks it after OUT data arrives.
        if (d->loop.empty()) return Outcome{false};
        // Takes what is queued, up to the buffer: with 10 bytes queued and a 4-byte read, 4 bytes
        // are returned and 6 stay.
        n = static_cast<ULONG>(std::min<size_t>(len, d->loop.size()));
        for (ULONG i = 0; i < n; ++i) {
          data[i] = d->loop.front();
          d->loop.pop_front();
        }
        break;
      case PipeMode::FixedBlock:
        n = len;
        for (ULONG i = 0; i < n; ++i) data[i] = FixedByte(i);
        break;
      case PipeMode::ShortPacket:
        // For example, len 512 with shortLength 100 returns 100 bytes.
        n = std::min(len, pipe.options.shortLength);
        for (ULONG i = 0; i < n; ++i) data[i] = FixedByte(i);
        break;
      default:
        // Sink and any other IN mode return zero bytes. That fails as a short transfer unless
        // USBD_SHORT_TRANSFER_OK is set.
        n = 0;
        break;
    }
    // A short read without the short-OK flag fails, yet it still reports the n bytes it wrote.
    if (n < len && !(b.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
      b.TransferBufferLength = n;
      return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER);
    }
    b.TransferBufferLength = n;
    return Outcome{};
  }
  // On OUT, ShortPacket accepts only shortLength bytes and every other mode accepts the whole
  // buffer. FixedBlock OUT data is recorded in received but not fed to the loop.
  ULONG n = pipe.options.mode == PipeMode::ShortPacket ? std::min(len, pipe.options.shortLength) : len;
  pipe.received.insert(pipe.received.end(), data, data + n);
  // Both Sink and Loopback feed the shared loop, so an OUT pipe in Sink mode can supply a Loopback
  // IN pipe.
  if (pipe.options.mode == PipeMode::Sink || pipe.options.mode == PipeMode::Loopback)
    d->loop.insert(d->loop.end(), data, data + n);
  b.TransferBufferLength = n;
  return Outcome{};
}

// Request 0xA0 reads or writes device memory at wValue. Codes 0xD2..0xE5 store data and read it
// back. Every other code stalls. Each successful request is appended to vendorLog.
Outcome Vendor(Device* d, PURB urb) {
  auto& v = urb->UrbControlVendorClassRequest;
  bool in = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  UCHAR* data = DataOf(v.TransferBuffer, v.TransferBufferMDL);
  // A null buffer is treated as a request with no data stage.
  ULONG len = data ? v.TransferBufferLength : 0;
  VendorRecord rec{v.Request, v.Value, v.Index, in, {}};
  if (v.Request == 0xA0) {
    size_t a = v.Value;
    // The whole range must fit in 65536 bytes: wValue 0xFFF0 with 32 bytes stalls.
    if (a + len > d->memory.size()) return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    if (in) {
      // Reads are unrestricted, program memory included.
      std::memcpy(data, &d->memory[a], len);
      rec.data.assign(data, data + len);
    } else {
      rec.data.assign(data, data + len);
      // A refused program-memory write returns before the push_back, so it never reaches
      // vendorLog.
      if (a < kProgramMemory && !d->mc.inReset) return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
      std::memcpy(&d->memory[a], data, len);
      // A write covering kCpucs sets the reset state to bit 0 of the new byte. Only a change from
      // reset to running counts a release and compares program memory with the image.
      // firstMismatch is the first differing index, or kProgramMemory when all bytes match.
      if (a <= kCpucs && a + len > kCpucs) {
        bool reset = (d->memory[kCpucs] & 1) != 0;
        if (d->mc.inReset && !reset) {
          d->mc.releases++;
          const auto& img = Image();
          auto mismatch = std::mismatch(img.begin(), img.end(), d->memory.begin());
          d->mc.lastReleaseMatched = mismatch.first == img.end();
          d->mc.firstMismatch = static_cast<size_t>(mismatch.first - img.begin());
        }
        d->mc.inReset = reset;
      }
    }
    d->vendorLog.push_back(rec);
    return Outcome{};
  }
  // Codes outside 0xD2..0xE5 stall.
  if (v.Request < 0xD2 || v.Request > 0xE5) return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
  UCHAR key = v.Request;
  if (len == 0) {
    // no data stage
  } else if (!in) {
    rec.data.assign(data, data + len);
    // Replaces the whole stored value. A later IN longer than it is padded with zeros.
    d->vendorData[key] = rec.data;
  } else {
    auto it = d->vendorData.find(key);
    // With nothing stored, byte i is key + i: key 0xD2 with length 3 gives D2 D3 D4.
    for (ULONG i = 0; i < len; ++i) {
      if (it != d->vendorData.end())
        data[i] = i < it->second.size() ? it->second[i] : 0;
      else
        data[i] = static_cast<UCHAR>((key + i) & 0xFF);
    }
    rec.data.assign(data, data + len);
  }
  // Always reports the full buffer length as transferred.
  v.TransferBufferLength = len;
  d->vendorLog.push_back(rec);
  return Outcome{};
}

// Serves device, configuration (index 0 only) and string descriptors. Other types stall. It copies
// min(requested, size) bytes, so a 9-byte configuration request returns only the header; a caller
// can read wTotalLength from it and then ask for all 60 bytes.
Outcome Descriptor(Device* d, PURB urb) {
  auto& g = urb->UrbControlDescriptorRequest;
  std::vector<UCHAR> desc;
  switch (g.DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE: desc = d->deviceDescriptor; break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      if (g.Index != 0) return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
      desc = d->configDescriptor;
      break;
    case USB_STRING_DESCRIPTOR_TYPE: desc = StringDescriptor(d, g.Index); break;
    default: break;
  }
  if (desc.empty()) return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
  UCHAR* data = DataOf(g.TransferBuffer, g.TransferBufferMDL);
  ULONG n = static_cast<ULONG>(std::min<size_t>(g.TransferBufferLength, desc.size()));
  // With no buffer, nothing is copied but the length is still reported.
  if (data) std::memcpy(data, desc.data(), n);
  g.TransferBufferLength = n;
  return Outcome{};
}

// A null descriptor deconfigures: Bulk then refuses every pipe, while pipeCount and the pipe state
// stay as they were. Otherwise each interface record of the URB is checked against the stored
// configuration descriptor and filled in.
Outcome SelectConfiguration(Device* d, PURB urb) {
  auto& s = urb->UrbSelectConfiguration;
  if (!s.ConfigurationDescriptor) {
    d->configured = false;
    d->counters.deconfigurations++;
    return Outcome{};
  }
  // Every interface record of the block names an interface of the device's
  // own configuration and has room for exactly its endpoints; the pipes are
  // numbered in the order the records and their endpoints come.
  auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
  // Size of an interface record without its pipe array. A record shorter than this, or one that
  // runs past the URB's length, ends the walk.
  const size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  int pipes = 0, interfaces = 0;
  for (auto* info = &s.Interface; reinterpret_cast<PUCHAR>(info) + head <= end;) {
    if (info->Length < head || reinterpret_cast<PUCHAR>(info) + info->Length > end) break;
    const USB_INTERFACE_DESCRIPTOR* found = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    const auto& cfg = d->configDescriptor;
    // Bounded by both the stored bytes and wTotalLength, so a descriptor that claims more than it
    // holds is not read past its end.
    size_t total = cfg.size() >= 4 ? std::min<size_t>(cfg.size(), cfg[2] | (cfg[3] << 8)) : 0;
    // Steps by bLength. A length below 2 stops the loop, so it always moves forward.
    for (size_t at = 0; at + 2 <= total && cfg[at] >= 2 && at + cfg[at] <= total; at += cfg[at]) {
      if (cfg[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && cfg[at] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
        // Once the interface is found, the next interface descriptor ends its endpoint list.
        if (found) break;
        auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&cfg[at]);
        if (i->bInterfaceNumber == info->InterfaceNumber && i->bAlternateSetting == info->AlternateSetting) found = i;
      } else if (found && cfg[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && cfg[at] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&cfg[at]));
      }
    }
    // Any mismatch fails the whole select. configured and pipeCount keep their old values.
    if (!found || info->NumberOfPipes != endpoints.size() ||
        info->Length < head + endpoints.size() * sizeof(USBD_PIPE_INFORMATION) ||
        pipes + endpoints.size() > static_cast<size_t>(kMaxPipes))
      return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    info->Class = found->bInterfaceClass;
    info->SubClass = found->bInterfaceSubClass;
    info->Protocol = found->bInterfaceProtocol;
    // Both the interface handle and the configuration handle are the Device pointer itself.
    info->InterfaceHandle = d;
    for (size_t i = 0; i < endpoints.size(); ++i, ++pipes) {
      auto& p = info->Pipes[i];
      UCHAR address = endpoints[i]->bEndpointAddress;
      USHORT packet;
      // memcpy reads the field from the byte vector without assuming alignment.
      std::memcpy(&packet, &endpoints[i]->wMaxPacketSize, sizeof packet);
      p.MaximumPacketSize = packet;
      p.EndpointAddress = address;
      p.Interval = endpoints[i]->bInterval;
      p.PipeType = static_cast<USBD_PIPE_TYPE>(endpoints[i]->bmAttributes & USB_ENDPOINT_TYPE_MASK);
      p.PipeHandle = &d->handles[pipes];
      // A nonzero MaximumTransferSize from the caller is kept.
      if (p.MaximumTransferSize == 0) p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      d->endpoint[pipes] = address;
      // A pipe with no options supplied at creation gets its mode from its direction: IN becomes
      // FixedBlock and OUT becomes Sink. Pipes covered by options.pipes keep their current mode,
      // including any set by SetPipeMode.
      if (static_cast<size_t>(pipes) >= d->options.pipes.size())
        d->pipes[static_cast<size_t>(pipes)].options.mode =
            USB_ENDPOINT_DIRECTION_IN(address) ? PipeMode::FixedBlock : PipeMode::Sink;
    }
    // The next record starts info->Length bytes further on.
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    ++interfaces;
  }
  if (interfaces == 0) return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  d->pipeCount = pipes;
  s.ConfigurationHandle = d;
  d->configured = true;
  d->counters.selectConfigurations++;
  // Clears halts on every pipe, including those past pipeCount. stallNext is left as it is.
  for (auto& p : d->pipes) p.halted = false;
  return Outcome{};
}

// Runs with g_mu held. Fills the block and says how the request ends.
Outcome Serve(Device* d, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_POWER) return Outcome{false};  // wait-wake stays until woken
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  // Checked after the power test, so a parked wait-wake is not failed here.
  if (d->vanished) return Fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    d->counters.portStatusQueries++;
    auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
    // Reports enabled and connected whenever the device has not vanished.
    if (status) *status = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
    return Outcome{};
  }
  if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
    d->counters.idleRequests++;
    return Fail(STATUS_NOT_SUPPORTED, USBD_STATUS_SUCCESS);
  }
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) return Fail(STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  if (!urb) return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(d, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return Descriptor(d, urb);
    case URB_FUNCTION_VENDOR_DEVICE: return Vendor(d, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& b = urb->UrbBulkOrInterruptTransfer;
      int p = PipeIndex(d, b.PipeHandle);
      Outcome o = Bulk(d, urb);
      // Records every finished transfer on a known pipe, failures included, with whatever length
      // the URB holds. After an early failure that is still the requested length.
      if (p >= 0 && o.done) d->pipes[static_cast<size_t>(p)].lengths.push_back(b.TransferBufferLength);
      return o;
    }
    case URB_FUNCTION_RESET_PIPE: {
      int p = PipeIndex(d, urb->UrbPipeRequest.PipeHandle);
      if (p < 0) return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      d->pipes[static_cast<size_t>(p)].halted = false;
      d->counters.resets++;
      return Outcome{};
    }
    // Only parked bulk transfers on that pipe are marked. Delayed ones still run when due. The
    // abort request itself succeeds.
    case URB_FUNCTION_ABORT_PIPE: {
      int p = PipeIndex(d, urb->UrbPipeRequest.PipeHandle);
      if (p < 0) return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      d->counters.aborts++;
      for (auto& w : d->work) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(w.irp);
        auto* u = static_cast<PURB>(s->Parameters.Others.Argument1);
        if (w.parked && s->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && u &&
            u->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            u->UrbBulkOrInterruptTransfer.PipeHandle == urb->UrbPipeRequest.PipeHandle) {
          w.parked = false;
          w.aborted = true;
          w.due = std::chrono::steady_clock::now();
        }
      }
      return Outcome{};
    }
    default:
      return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

// Sets the IRP and URB status but does not complete the IRP. Information is reset to 0; callers
// set the byte count afterwards for successful bulk transfers. Runs with g_mu held.
void Finish(Device* d, PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
      stack->Parameters.Others.Argument1)
    static_cast<PURB>(stack->Parameters.Others.Argument1)->UrbHeader.Status = usbd;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  if (status == STATUS_CANCELLED) d->counters.cancelled++;
  d->counters.completed++;
}

// Every caller runs this after releasing g_mu. Completion can lead back into the bus dispatch
// routines, which take the non-recursive g_mu.
void CompleteOutside(PDEVICE_OBJECT pdo, PIRP irp) {
  kvsys::ScopedActingDevice acting(pdo);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Removes the IRP from `work` or `waitWake` if either still holds it. If neither does, another
// path has already claimed the IRP by clearing its cancel routine and will complete it, so this
// does nothing.
VOID BusCancel(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Device* d = Of(pdo);
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto it = d->work.begin(); it != d->work.end(); ++it)
      if (it->irp == irp) {
        d->work.erase(it);
        mine = true;
        break;
      }
    if (d->waitWake == irp) {
      d->waitWake = nullptr;
      mine = true;
    }
    if (mine) Finish(d, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  }
  if (mine) CompleteOutside(pdo, irp);
}

// Takes every request of the device off the bus, ending each with status.
std::vector<PIRP> DrainAll(Device* d, NTSTATUS status, USBD_STATUS usbd) {
  std::vector<PIRP> out;
  for (auto it = d->work.begin(); it != d->work.end();) {
    // Clearing the cancel routine claims the IRP for this path.
    if (IoSetCancelRoutine(it->irp, nullptr)) {
      Finish(d, it->irp, status, usbd);
      out.push_back(it->irp);
      it = d->work.erase(it);
    } else {
      ++it;  // its cancel routine is on its way and will take it
    }
  }
  if (d->waitWake && IoSetCancelRoutine(d->waitWake, nullptr)) {
    Finish(d, d->waitWake, status, usbd);
    out.push_back(d->waitWake);
    d->waitWake = nullptr;
  }
  return out;
}

// The device has gone: the blocks the bus holds end from its thread once the
// gone delay has passed (a surprise removal ends the wait-wake request now).
void GoneLater(Device* d, bool endWaitWake) {
  PIRP wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    d->vanished = true;
    // The microsecond delay times ten goes through kvsys::LayerToReal, the same conversion DueTime
    // uses.
    auto due = std::chrono::steady_clock::now() + kvsys::LayerToReal(static_cast<ULONGLONG>(d->options.goneDelayUs) * 10);
    // Every request, parked or not, gets the same due time. BusLoop serves even parked ones once
    // vanished is set, and Serve then fails them with device-gone; forced outcomes still win.
    for (auto& w : d->work) {
      w.parked = false;
      w.due = due;
    }
    if (endWaitWake && d->waitWake && IoSetCancelRoutine(d->waitWake, nullptr)) {
      wake = d->waitWake;
      d->waitWake = nullptr;
      Finish(d, wake, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
  }
  if (wake) CompleteOutside(d->pdo, wake);
}

// Runs at DISPATCH_LEVEL and holds g_mu except while completing. Each pass serves due requests on
// all devices, collects the finished ones, completes them unlocked and rescans. When nothing
// finishes, it sleeps until the earliest due time, at most an hour, or until notified.
void BusLoop() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  std::unique_lock<std::mutex> lock(g_mu);
  while (!g_stop) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    std::vector<std::pair<PDEVICE_OBJECT, PIRP>> done;
    for (Device* d : g_devices) {
      for (auto it = d->work.begin(); it != d->work.end();) {
        // Parked requests are skipped unless the device has vanished.
        if (it->parked && !d->vanished) {
          // A loopback read waits for data.
          ++it;
          continue;
        }
        if (!it->parked && it->due > now) {
          next = std::min(next, it->due);
          ++it;
          continue;
        }
        PIRP irp = it->irp;
        // Vanishing overrides an abort, so such a request ends device-gone instead of cancelled.
        bool aborted = it->aborted && !d->vanished;
        // Precedence: a forced outcome, then an abort, then real service.
        Outcome o = it->forced ? it->outcome : aborted ? Fail(STATUS_CANCELLED, USBD_STATUS_CANCELED) : Serve(d, irp);
        if (!o.done) {
          it->parked = true;
          ++it;
          continue;
        }
        // Lost the race with cancellation. Serve's effects on the device stay, and BusCancel
        // erases the entry once g_mu is free.
        if (!IoSetCancelRoutine(irp, nullptr)) {
          ++it;  // being cancelled: the cancel routine takes it off the list
          continue;
        }
        Finish(d, irp, o.status, o.usbd);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<PURB>(s->Parameters.Others.Argument1);
        // Information becomes the byte count only for successful bulk transfers.
        if (NT_SUCCESS(o.status) && s->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            s->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb &&
            urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
          irp->IoStatus.Information = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        done.emplace_back(d->pdo, irp);
        it = d->work.erase(it);
      }
      // New loopback data wakes parked reads.
      if (!d->loop.empty())
        for (auto& w : d->work)
          if (w.parked && IoGetCurrentIrpStackLocation(w.irp)->MajorFunction != IRP_MJ_POWER) {
            PURB u = static_cast<PURB>(IoGetCurrentIrpStackLocation(w.irp)->Parameters.Others.Argument1);
            int p = u && u->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                        ? PipeIndex(d, u->UrbBulkOrInterruptTransfer.PipeHandle)
                        : -1;
            // Only reads on Loopback pipes wake. A parked Silent transfer stays parked. Setting
            // next to now makes the next pass run without waiting.
            if (p >= 0 && d->pipes[static_cast<size_t>(p)].options.mode == PipeMode::Loopback) {
              w.parked = false;
              w.due = now;
              next = now;
            }
          }
    }
    if (!done.empty()) {
      lock.unlock();
      for (auto& [pdo, irp] : done) CompleteOutside(pdo, irp);
      lock.lock();
      // Rescans, because the state may have changed while the lock was released.
      continue;
    }
    if (next <= now) continue;
    g_cv.wait_until(lock, next);
  }
}

// Uniform over [min, max] microseconds; a max below min counts as min. For example, min 100 and
// max 300 give 100 + rng % 201, so 100 to 300.
std::chrono::steady_clock::time_point DueTime(Device* d) {
  uint32_t lo = d->options.minDelayUs, hi = std::max(d->options.minDelayUs, d->options.maxDelayUs);
  uint32_t us = lo + (hi > lo ? static_cast<uint32_t>(d->rng() % (hi - lo + 1)) : 0);
  return std::chrono::steady_clock::now() + kvsys::LayerToReal(static_cast<ULONGLONG>(us) * 10);
}

// A pending request: marked before the bus lets go of it, ended later.
NTSTATUS Queue(Device* d, PIRP irp, bool parked, const Outcome* forced = nullptr) {
  IoMarkIrpPending(irp);
  std::unique_lock<std::mutex> lock(g_mu);
  // The routine is set first and then Cancel is checked. If the clear fails, BusCancel is already
  // running; it blocks on g_mu, which this function holds, and finds the IRP once it is listed.
  IoSetCancelRoutine(irp, BusCancel);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
    Finish(d, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    lock.unlock();
    CompleteOutside(d->pdo, irp);
    return STATUS_PENDING;
  }
  // The parked argument here means wait-wake: the IRP goes to waitWake, not `work`. Queued work
  // always starts unparked with a random delay.
  if (parked) {
    d->counters.urbs++;
    d->waitWake = irp;
  } else {
    Work w{irp, DueTime(d), false, false, false, Outcome{}};
    if (forced) {
      w.forced = true;
      w.outcome = *forced;
    }
    d->work.push_back(w);
  }
  lock.unlock();
  // Wakes BusLoop so it can recompute its wait.
  g_cv.notify_all();
  return STATUS_PENDING;
}

// Port-status requests match PortStatus, or Any with no pipe. Non-URB requests and a null URB
// match only Any with no pipe. A pipe filter needs a handle that resolves to that index, so it
// never matches vendor, descriptor or select requests.
bool Matches(Device* d, PIRP irp, const RequestMatch& m) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS)
    return m.kind == RequestKind::PortStatus || (m.kind == RequestKind::Any && m.pipe < 0);
  auto* urb = static_cast<PURB>(s->Parameters.Others.Argument1);
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB || !urb) return m.kind == RequestKind::Any && m.pipe < 0;
  RequestKind kind = RequestKind::Any;
  USBD_PIPE_HANDLE pipe = nullptr;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      kind = RequestKind::Bulk;
      pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
      break;
    case URB_FUNCTION_VENDOR_DEVICE: kind = RequestKind::Vendor; break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: kind = RequestKind::Descriptor; break;
    case URB_FUNCTION_SELECT_CONFIGURATION: kind = RequestKind::SelectConfiguration; break;
    case URB_FUNCTION_RESET_PIPE:
      kind = RequestKind::ResetPipe;
      pipe = urb->UrbPipeRequest.PipeHandle;
      break;
    case URB_FUNCTION_ABORT_PIPE:
      kind = RequestKind::AbortPipe;
      pipe = urb->UrbPipeRequest.PipeHandle;
      break;
    default: break;
  }
  if (m.kind != RequestKind::Any && m.kind != kind) return false;
  return m.pipe < 0 || (pipe && PipeIndex(d, pipe) == m.pipe);
}

// With g_mu held: the plan that takes the request, else the random choice.
Disposition Choose(Device* d, PIRP irp) {
  // Plans are tried in insertion order and the first match wins. A plan with count 2 takes the
  // next two matching requests.
  for (auto it = d->plans.begin(); it != d->plans.end(); ++it) {
    if (!Matches(d, irp, it->match)) continue;
    Disposition how = it->how;
    if (--it->count == 0) d->plans.erase(it);
    return how;
  }
  const RandomCompletion& r = d->random;
  // With every weight at zero, it returns a default Disposition without drawing from
  // completionRng.
  if (r.atOnce + r.failAtOnce + r.failLater == 0) return {};
  static const std::pair<NTSTATUS, USBD_STATUS> failures[] = {
      {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING},
      {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
      {STATUS_CANCELLED, USBD_STATUS_CANCELED},
      {STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_DEV_NOT_RESPONDING},
      {STATUS_IO_TIMEOUT, USBD_STATUS_DEV_NOT_RESPONDING},
  };
  // Weights are out of 1000. With atOnce 100, failAtOnce 50 and failLater 50: rolls 0–99 give
  // AtOnce, 100–149 FailAtOnce, 150–199 FailLater, and the rest return the default. AtOnce also
  // draws a failure pair, which DispatchInternal ignores because it serves the request instead.
  auto roll = static_cast<unsigned>(d->completionRng() % 1000);
  Disposition how;
  if (roll < r.atOnce) {
    how.how = Completion::AtOnce;
  } else if (roll < r.atOnce + r.failAtOnce) {
    how.how = Completion::FailAtOnce;
  } else if (roll < r.atOnce + r.failAtOnce + r.failLater) {
    how.how = Completion::FailLater;
  } else {
    return how;
  }
  const auto& f = failures[d->completionRng() % (sizeof failures / sizeof failures[0])];
  how.status = f.first;
  how.usbd = f.second;
  return how;
}

// For requests never marked pending: the status is returned directly to IoCallDriver's caller.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A request the bus ends before IoCallDriver returns: never marked pending,
// completed in the caller's thread, and the status it ends with returned.
NTSTATUS CompleteAtOnce(Device* d, PIRP irp, const Outcome& o) {
  Finish(d, irp, o.status, o.usbd);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  auto* urb = static_cast<PURB>(s->Parameters.Others.Argument1);
  if (NT_SUCCESS(o.status) && s->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb &&
      urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    irp->IoStatus.Information = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  d->counters.completedAtOnce++;
  return o.status;
}

// Under g_mu it counts the request and picks a disposition. Pend, and an AtOnce that has to wait,
// queue with the normal random delay. FailLater queues a forced outcome that still waits its
// delay. FailAtOnce ends the request without serving it.
NTSTATUS DispatchInternal(PDEVICE_OBJECT pdo, PIRP irp) {
  Device* d = Of(pdo);
  std::unique_lock<std::mutex> lock(g_mu);
  d->counters.urbs++;
  Disposition how = Choose(d, irp);
  switch (how.how) {
    case Completion::Pend:
      break;
    case Completion::FailLater: {
      d->counters.failedByPlan++;
      // Released before Queue, which takes g_mu itself.
      lock.unlock();
      Outcome o = Fail(how.status, how.usbd);
      return Queue(d, irp, false, &o);
    }
    case Completion::FailAtOnce: {
      d->counters.failedByPlan++;
      NTSTATUS status = CompleteAtOnce(d, irp, Fail(how.status, how.usbd));
      lock.unlock();
      CompleteOutside(pdo, irp);
      return status;
    }
    case Completion::AtOnce: {
      Outcome o = Serve(d, irp);
      if (!o.done) break;  // it has to wait: pended as usual
      NTSTATUS status = CompleteAtOnce(d, irp, o);
      lock.unlock();
      CompleteOutside(pdo, irp);
      return status;
    }
  }
  lock.unlock();
  return Queue(d, irp, false);
}

// Start, stop and query-remove requests succeed without changing device state. Unlisted minor
// codes complete with the status already in the IRP.
NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  Device* d = Of(pdo);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL: {
      // The device is gone: what the bus holds ends from its thread (after
      // the gone delay), and a block sent later fails the same way.
      GoneLater(d, true);
      g_cv.notify_all();
      return CompleteNow(irp, STATUS_SUCCESS);
    }
    case IRP_MN_REMOVE_DEVICE: {
      std::vector<PIRP> drained;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        // Requests whose cancel routine is already running stay for BusCancel. vanished makes
        // later requests fail.
        drained = DrainAll(d, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
        d->vanished = true;
        d->configured = false;
      }
      for (PIRP p : drained) CompleteOutside(pdo, p);
      return CompleteNow(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      // D2 is the only low-power state besides D3. Waking from D2 is reported only with
      // remoteWake.
      PDEVICE_CAPABILITIES c = s->Parameters.DeviceCapabilities.Capabilities;
      bool wake = d->options.remoteWake;
      c->DeviceD1 = 0;
      c->DeviceD2 = 1;
      c->Removable = 1;
      c->UniqueID = 1;
      c->WakeFromD2 = wake ? 1 : 0;
      c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      c->DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
      c->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
      c->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
      c->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
      c->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
      c->SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
      c->DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
      c->D2Latency = 100;
      c->D3Latency = 1000;
      return CompleteNow(irp, STATUS_SUCCESS);
    }
    default: {
      NTSTATUS st = irp->IoStatus.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return st;
    }
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  Device* d = Of(pdo);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // Called first for every power IRP, before it is handled.
  PoStartNextPowerIrp(irp);
  if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // Only one wait-wake can be held: a second one gets STATUS_DEVICE_BUSY. STATUS_PENDING here
      // only marks an IRP to be queued.
      if (!d->options.remoteWake) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
      } else if (d->waitWake) {
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
      } else {
        irp->IoStatus.Status = STATUS_PENDING;
      }
    }
    if (irp->IoStatus.Status != STATUS_PENDING) {
      NTSTATUS st = irp->IoStatus.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return st;
    }
    return Queue(d, irp, true);
  }
  // Set-power and query-power succeed without changing device state.
  if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER)
    return CompleteNow(irp, STATUS_SUCCESS);
  NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Completes the IRP with the status it already holds.
NTSTATUS DispatchLeave(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Installed for every major function that EnsureBus does not set.
NTSTATUS DispatchRefuse(PDEVICE_OBJECT, PIRP irp) { return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST); }

// True while any device has a request waiting on a due time. Parked requests and wait-wake do not
// count, so a parked loopback read does not keep the bus busy.
bool BusBusy() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (Device* d : g_devices)
    for (auto& w : d->work)
      if (!w.parked) return true;
  return false;
}

// The thread is moved out under the lock and joined without it, because BusLoop needs g_mu to
// finish. The Device objects still listed are then deleted, and g_busDriver is cleared so the next
// CreateDevice builds a new bus.
void BusShutdown() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
    t = std::move(g_thread);
  }
  g_cv.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(g_mu);
  for (Device* d : g_devices) delete d;
  g_devices.clear();
  g_busDriver = nullptr;
}

// The first call creates the bus driver, its dispatch table, the bus thread and the hooks. Later
// calls return early.
void EnsureBus() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_busDriver) return;
  g_busDriver = kvsys::CreateBusDriver(u"usbsim");
  for (auto& f : g_busDriver->MajorFunction) f = DispatchRefuse;
  g_busDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
  g_busDriver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  g_busDriver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  g_busDriver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchLeave;
  g_stop = false;
  g_thread = std::thread(BusLoop);
  kvsys::RegisterBusHooks(BusBusy, BusShutdown);
}

}  // namespace

// Pipe options given at creation fill the first pipes; the rest keep defaults until a select picks
// their mode by direction. The device joins g_devices last, so BusLoop sees it only once it is
// fully built.
Device* CreateDevice(const DeviceOptions& options) {
  EnsureBus();
  auto* d = new Device;
  d->options = options;
  d->rng.seed(options.seed);
  for (size_t i = 0; i < options.pipes.size(); ++i) d->pipes[i].options = options.pipes[i];
  BuildDescriptors(d);
  PDEVICE_OBJECT pdo = nullptr;
  IoCreateDevice(g_busDriver, sizeof(Device*), nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME,
                 FALSE, &pdo);
  *static_cast<Device**>(pdo->DeviceExtension) = d;
  pdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  pdo->Flags |= DO_POWER_PAGABLE;
  d->pdo = pdo;
  std::lock_guard<std::mutex> lock(g_mu);
  g_devices.push_back(d);
  return d;
}

// Requests are drained and the device is unlisted under g_mu, then completed outside it, before
// the PDO and the object are freed.
void DestroyDevice(Device* d) {
  std::vector<PIRP> drained;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    drained = DrainAll(d, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    g_devices.remove(d);
  }
  for (PIRP p : drained) CompleteOutside(d->pdo, p);
  IoDeleteDevice(d->pdo);
  delete d;
}

PDEVICE_OBJECT Pdo(Device* d) { return d->pdo; }
const DeviceOptions& Options(Device* d) { return d->options; }

// Unparks every parked request of the device, not only those on this pipe. Each is served again on
// the next pass, and any that still cannot finish park again.
void SetPipeMode(Device* d, int pipe, PipeMode mode, ULONG shortLength) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto& p = d->pipes[static_cast<size_t>(pipe)];
    p.options.mode = mode;
    p.options.shortLength = shortLength;
    // A pipe that stops being silent answers what waits on it.
    for (auto& w : d->work)
      if (w.parked) {
        w.parked = false;
        w.due = std::chrono::steady_clock::now();
      }
  }
  g_cv.notify_all();
}

// The next bulk transfer on this pipe fails with a stall and halts the pipe.
void StallNext(Device* d, int pipe) {
  std::lock_guard<std::mutex> lock(g_mu);
  d->pipes[static_cast<size_t>(pipe)].stallNext = true;
}

bool PipeHalted(Device* d, int pipe) {
  std::lock_guard<std::mutex> lock(g_mu);
  return d->pipes[static_cast<size_t>(pipe)].halted;
}

// Like surprise removal, except that a pending wait-wake is kept.
void Vanish(Device* d) {
  GoneLater(d, false);
  g_cv.notify_all();
}

// A count of zero is ignored. New plans go after existing ones, so earlier plans are matched
// first.
void Plan(Device* d, const Disposition& how, const RequestMatch& match, unsigned count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  d->plans.push_back(PlanEntry{how, match, count});
}

void ClearPlans(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  d->plans.clear();
}

void SetRandomCompletion(Device* d, const RandomCompletion& random) {
  std::lock_guard<std::mutex> lock(g_mu);
  d->random = random;
  // Reseeding makes the random sequence repeatable for a given seed.
  d->completionRng.seed(random.seed);
}

// Ends the pending wait-wake with success. It returns false when none is held or its cancel
// routine is already running. Completion runs at DISPATCH_LEVEL, as BusLoop's does.
bool SignalWake(Device* d) {
  PIRP irp = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!d->waitWake || !IoSetCancelRoutine(d->waitWake, nullptr)) return false;
    irp = d->waitWake;
    d->waitWake = nullptr;
    Finish(d, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  CompleteOutside(d->pdo, irp);
  KeLowerIrql(old);
  return true;
}

bool WaitWakePending(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  return d->waitWake != nullptr;
}

std::vector<UCHAR> LoopbackContents(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  return {d->loop.begin(), d->loop.end()};
}
std::vector<UCHAR> PipeReceived(Device* d, int pipe) {
  std::lock_guard<std::mutex> lock(g_mu);
  return d->pipes[static_cast<size_t>(pipe)].received;
}
std::vector<ULONG> PipeTransferLengths(Device* d, int pipe) {
  std::lock_guard<std::mutex> lock(g_mu);
  return d->pipes[static_cast<size_t>(pipe)].lengths;
}
std::vector<VendorRecord> VendorLog(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  return d->vendorLog;
}
void ClearVendorLog(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  d->vendorLog.clear();
}
Microcontroller MicrocontrollerState(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  return d->mc;
}
// Returned without g_mu. The vector is never resized, so the pointer stays valid until the device
// is destroyed.
const UCHAR* Memory(Device* d) { return d->memory.data(); }
Counters GetCounters(Device* d) {
  std::lock_guard<std::mutex> lock(g_mu);
  Counters c = d->counters;
  // Counts held work entries plus the wait-wake IRP.
  c.pending = static_cast<unsigned>(d->work.size() + (d->waitWake ? 1 : 0));
  return c;
}

}  // namespace usbsim
