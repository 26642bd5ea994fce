// KV5120 fed what a device or a caller may hand it: the descriptors the
// device returns at start, control codes with buffers of every length,
// reads and writes, and WMI buffers. Each input runs on a fresh simulated
// system (layer, bus, device, driver) with the verifier on; any violation,
// and any answer larger than its buffer, is a broken promise.
#include "fuzzsupport.h"
#include "target_kv5120.h"
#include "targets.h"

#include <kv5120/kv5120ioctl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kvos/system.h"
#include "kvos/usb.h"
#include "usbsim/usbsim.h"

// Fuzz targets for the KV5120 driver, each running on a freshly reset simulated system. Every
// entry point builds a Rig, which loads the driver through DriverEntry, plugs in a simulated USB
// device, starts it and opens it by kInterface. The target then drives control codes, transfers or
// WMI requests only while Rig::Started() holds, and ends with Finish. Finish tears everything down
// and reports the first message gathered from the violation hook or from a failed Expect. Helpers
// such as Control and Transfer add the checks on reported lengths and on guard bytes.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace fuzz {

namespace {

// The device interface the rig opens once the device has started.
constexpr GUID kInterface = {0x4c9e98d5, 0x9665, 0x4aba, {0x81, 0xa1, 0xbd, 0x6f, 0x3c, 0xc8, 0x13, 0xf3}};
// The WMI block the driver must answer for; Kv5120Wmi expects a 26-byte instance from it.
constexpr GUID kWmiBlock = {0xbba21300, 0x6dd3, 0x11d2, {0xb8, 0x44, 0x00, 0xc0, 0x4f, 0xad, 0x51, 0x71}};
// A block the driver must reject with STATUS_WMI_GUID_NOT_FOUND.
constexpr GUID kOtherBlock = {0x12345678, 0x1, 0x2, {0, 0, 0, 0, 0, 0, 0, 1}};

const auto& kCodes = kKv5120Codes;
// The entry count of the shared code table; in.Below(kCodeCount) picks an index into it.
constexpr int kCodeCount = static_cast<int>(sizeof kKv5120Codes / sizeof kKv5120Codes[0]);

// Lengths 0 ... 199 as they come, then the ones at and around the limits.
const ULONG kSpecialLengths[] = {255, 256, 257, 511, 512, 513, 600, 1024, 4096, 65535};
ULONG Length(Input& in)
{
    const std::uint8_t b = in.Byte();
    if (b < 200)
        return b;
    // Bytes 200…255 wrap over the ten special lengths, e.g. b = 213 gives (213 - 200) % 10 = 3,
    // which is 511, and b = 210 comes back to 255.
    return kSpecialLengths[(b - 200) % (sizeof kSpecialLengths / sizeof kSpecialLengths[0])];
}

// The bus's way with the next requests, from one byte.
void PlanBus(usbsim::Device* dev, std::uint8_t b)
{
    // The failure status is picked by bits 2–3, even for a plan that completes at once.
    static const NTSTATUS failures[] = {STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_CONNECTED, STATUS_CANCELLED,
                                        STATUS_INSUFFICIENT_RESOURCES};
    usbsim::Disposition how;
    // The low two bits pick the completion: 0 leaves the bus alone, then at once, fail at once,
    // fail later. For example b = 0x5E gives FailAtOnce with STATUS_INSUFFICIENT_RESOURCES for the
    // next 1 + 5 = 6 requests.
    switch (b & 3) {
    case 0:
        return;
    case 1:
        how.how = usbsim::Completion::AtOnce;
        break;
    case 2:
        how.how = usbsim::Completion::FailAtOnce;
        break;
    default:
        how.how = usbsim::Completion::FailLater;
        break;
    }
    how.status = failures[(b >> 2) & 3];
    usbsim::Plan(dev, how, {}, 1u + ((b >> 4) & 7));
}

// A fresh system with the driver loaded and the device plugged in, started
// and opened when it can be; every violation and broken promise is kept and
// reported once the system is gone again.
class Rig {
public:
    explicit Rig(const usbsim::DeviceOptions& options, bool randomBus = false, std::uint32_t busSeed = 0)
    {
        kvsys::SystemConfig config;
        config.clockRate = 1000; // the driver's 10 s read time-out takes 10 ms
        kvsys::Reset(config);
        // The hook captures this, so Finish clears it after Shutdown, before the Rig goes away.
        kvsys::SetViolationHook([this](const kvsys::Violation& v) { Broken(v.rule + ": " + v.detail); });
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = kvsys::LoadDriver(DriverEntry, u"KV5120", &status);
        // On an early return the members stay null, and Finish then skips their teardown.
        if (!driver_) {
            Broken("the driver did not load");
            return;
        }
        dev_ = usbsim::CreateDevice(options);
        // The bus completes requests in a random way from busSeed; the numbers are handed to
        // usbsim as they stand.
        if (randomBus)
            usbsim::SetRandomCompletion(dev_, {busSeed, 300, 100, 100});
        node_ = kvsys::CreateDevNode(usbsim::Pdo(dev_));
        if (kvsys::PnpAddDevice(node_, driver_) != STATUS_SUCCESS) {
            Broken("AddDevice failed");
            return;
        }
        started_ = NT_SUCCESS(kvsys::PnpStart(node_));
        // The open is only tried after a successful start; a start that fails is allowed, an open
        // that fails after one is not.
        if (started_ && !NT_SUCCESS(kvsys::OpenByInterface(kInterface, &handle_)))
            Broken("a started device could not be opened");
    }

    // Tears the system down and reports the first broken promise.
    void Finish()
    {
        // Teardown runs in the reverse order of setup: handle, node, device, driver, then the
        // system itself.
        if (handle_)
            kvsys::Close(handle_);
        if (node_)
            kvsys::PnpRemoveFromAnyState(node_);
        if (dev_)
            usbsim::DestroyDevice(dev_);
        if (driver_)
            kvsys::UnloadDriver(driver_);
        kvsys::Shutdown();
        kvsys::SetViolationHook(nullptr);
        // Only the first broken promise is reported, though all of them are kept.
        if (!broken_.empty())
            Fail(__FILE__, __LINE__, broken_.front().c_str());
    }

    void Expect(bool condition, const std::string& what)
    {
        if (!condition)
            Broken(what);
    }

    // Targets test this before using Handle(), which stays null unless the open succeeded.
    bool Started() const { return started_ && handle_; }
    kvsys::Handle* Handle() { return handle_; }
    usbsim::Device* Device() { return dev_; }
    kvsys::DevNode* Node() { return node_; }

private:
    void Broken(const std::string& what)
    {
        // Appends are serialised, because both the violation hook and Expect add to broken_.
        std::lock_guard<std::mutex> lock(mutex_);
        broken_.push_back(what);
    }

    std::mutex mutex_;
    std::vector<std::string> broken_;
    PDRIVER_OBJECT driver_ = nullptr;
    usbsim::Device* dev_ = nullptr;
    kvsys::DevNode* node_ = nullptr;
    kvsys::Handle* handle_ = nullptr;
    bool started_ = false;
};

// Sends a control code; the answer never exceeds the output buffer, and the
// bytes past it stay as they were.
void Control(Rig& rig, ULONG code, std::vector<UCHAR> input, ULONG out)
{
    if (code == IOCTL_KV5120_SET_TIMEOUT && input.size() >= 4) {
        // 0 would let a read of an empty loopback wait for ever.
        ULONG ms;
        std::memcpy(&ms, input.data(), 4);
        // This maps any value into 1…20000 ms, e.g. 0 becomes 1 and 19999 becomes 20000.
        ms = 1 + ms % 20000;
        std::memcpy(input.data(), &ms, 4);
    }
    // Sixteen 0xEE guard bytes lie past the length the driver is told, so a write beyond out shows
    // up below.
    std::vector<UCHAR> output(out + 16, 0xEE);
    ULONG bytes = 0;
    // An empty input is passed as a null pointer with length 0.
    NTSTATUS status = kvsys::DeviceIoControl(rig.Handle(), code, input.empty() ? nullptr : input.data(),
                                             static_cast<ULONG>(input.size()), output.data(), out, &bytes);
    char what[96];
    std::snprintf(what, sizeof what, "code 0x%X in %zu out %lu: status 0x%08X, %lu bytes", static_cast<unsigned>(code),
                  input.size(), static_cast<unsigned long>(out), static_cast<unsigned>(status),
                  static_cast<unsigned long>(bytes));
    rig.Expect(bytes <= out, std::string(what) + ": more than the buffer");
    rig.Expect(std::all_of(output.begin() + out, output.end(), [](UCHAR c) { return c == 0xEE; }),
               std::string(what) + ": written past the buffer");
    if (code == IOCTL_KV5120_GET_VERSION && NT_SUCCESS(status))
        rig.Expect(bytes == 4 && output[0] == 0x0F && output[3] == 0x01, std::string(what) + ": wrong version");
}

// Starts a transfer and cancels it when the device keeps it waiting.
NTSTATUS Transfer(kvsys::AsyncIo* io, ULONG* bytes)
{
    // If the transfer has not completed within the wait it is cancelled; Finish then collects its
    // status and byte count either way.
    if (!kvsys::Wait(io, 30))
        kvsys::Cancel(io);
    return kvsys::Finish(io, bytes);
}

std::vector<UCHAR> Bytes(Input& in, ULONG n)
{
    std::vector<UCHAR> b(n);
    for (ULONG i = 0; i < n; ++i)
        b[i] = in.Byte();
    return b;
}

std::vector<UCHAR> Raw(const std::string& s) { return std::vector<UCHAR>(s.begin(), s.end()); }

} // namespace

int Kv5120Descriptors(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    // Bits 0–3 replace the device descriptor, the configuration descriptor, string 2 and string 0
    // with fuzzer text. Bit 4 turns on the random bus.
    const std::uint8_t flags = in.Byte();
    usbsim::DeviceOptions options;
    if (flags & 1)
        options.deviceDescriptor = Raw(in.Text(64));
    if (flags & 2)
        options.configDescriptor = Raw(in.Text(255));
    if (flags & 4)
        options.strings[2] = Raw(in.Text(255));
    if (flags & 8)
        options.strings[0] = Raw(in.Text(8));
    // The seed byte is consumed even when bit 4 is clear, so the rest of the input lines up the
    // same either way.
    Rig rig(options, (flags & 16) != 0, in.Byte());
    if (rig.Started()) {
        std::vector<UCHAR> buffer(600, 0x11);
        ULONG bytes = 0;
        Transfer(kvsys::StartWrite(rig.Handle(), buffer.data(), 64), &bytes);
        rig.Expect(bytes <= 64, "write reported more than it was given");
        Transfer(kvsys::StartRead(rig.Handle(), buffer.data(), 600), &bytes);
        // A read is served in stages of at most 512 bytes, whatever its 600-byte buffer allows.
        rig.Expect(bytes <= 512, "read reported more than a stage");
        Control(rig, IOCTL_KV5120_GET_CONFIG_DESCRIPTOR, {}, 512);
        Control(rig, IOCTL_KV5120_GET_PRODUCT_NAME, {}, 255);
        // A 3-byte buffer exercises the product name answer when it cannot fit.
        Control(rig, IOCTL_KV5120_GET_PRODUCT_NAME, {}, 3);
        Control(rig, IOCTL_KV5120_READ_PIPE4_10, {}, 10);
        Control(rig, IOCTL_KV5120_ASYNC_REPLY_10, {1, 2}, 10);
        Control(rig, IOCTL_KV5120_VENDOR_DB_ASYNC, {1, 2}, 1);
        Control(rig, IOCTL_KV5120_WRITE_PIPE3, {1, 2, 3}, 0);
    }
    rig.Finish();
    return 0;
}

int Kv5120Ioctls(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const std::uint8_t flags = in.Byte();
    usbsim::DeviceOptions options;
    // These bits change pipe 4, switch pipe 0 to fixed blocks and turn off remote wake.
    if (flags & 1)
        options.pipes[4] = {usbsim::PipeMode::ShortPacket, 5};
    if (flags & 2)
        options.pipes[0].mode = usbsim::PipeMode::FixedBlock;
    if (flags & 4)
        options.remoteWake = false;
    Rig rig(options);
    // Each round reads a code index, two lengths, a bus plan byte and up to 64 input bytes. The
    // 4000 cap bounds the run.
    for (int n = 0; rig.Started() && n < 4000 && !in.Empty(); ++n) {
        const ULONG code = kCodes[in.Below(kCodeCount)];
        const ULONG inLength = Length(in);
        const ULONG outLength = Length(in);
        PlanBus(rig.Device(), in.Byte());
        Control(rig, code, Bytes(in, std::min<ULONG>(inLength, 64)), outLength);
        if (inLength > 64) // the rest of a long input is a pattern
            Control(rig, code, std::vector<UCHAR>(inLength, static_cast<UCHAR>(n)), outLength);
        // Plans are cleared so a round's bus behaviour never leaks into the next round.
        usbsim::ClearPlans(rig.Device());
    }
    rig.Finish();
    return 0;
}

int Kv5120Transfers(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    static const usbsim::PipeMode inModes[] = {usbsim::PipeMode::Loopback, usbsim::PipeMode::FixedBlock,
                                               usbsim::PipeMode::ShortPacket, usbsim::PipeMode::Stall};
    static const usbsim::PipeMode outModes[] = {usbsim::PipeMode::Sink, usbsim::PipeMode::ShortPacket,
                                                usbsim::PipeMode::Stall};
    Rig rig(usbsim::DeviceOptions{});
    std::vector<UCHAR> buffer;
    for (int n = 0; rig.Started() && n < 48 && !in.Empty(); ++n) {
        const int op = in.Below(4);
        // The length is a little-endian 16-bit value. 0xFFF0 and above become 524288, or 524289
        // for 0xFFFF; the rest wrap at 6000, e.g. 0x2000 = 8192 gives 2192.
        ULONG length = in.Byte() | (static_cast<ULONG>(in.Byte()) << 8);
        if (length >= 0xFFF0) // the limits of a transfer
            length = length == 0xFFFF ? 524289 : 524288;
        else
            length %= 6000;
        ULONG bytes = 0;
        switch (op) {
        case 0:
            // The buffer has one spare byte, so even a length of 0 has a valid data pointer.
            buffer.assign(length + 1, 0);
            Transfer(kvsys::StartRead(rig.Handle(), buffer.data(), length), &bytes);
            rig.Expect(bytes <= std::min<ULONG>(length, 512), "read reported more than its stage");
            break;
        case 1:
            buffer.assign(length + 1, 0);
            // Only the first 64 bytes come from the input; the rest of a long write stays zero.
            for (ULONG i = 0; i < length && !in.Empty() && i < 64; ++i)
                buffer[i] = in.Byte();
            Transfer(kvsys::StartWrite(rig.Handle(), buffer.data(), length), &bytes);
            rig.Expect(bytes <= length, "write reported more than it was given");
            break;
        case 2: {
            const std::uint8_t b = in.Byte();
            // An odd byte reconfigures pipe 0 with an in mode, an even one pipe 2 with an out
            // mode; the mode parameter is 1…600.
            if (b & 1)
                usbsim::SetPipeMode(rig.Device(), 0, inModes[(b >> 1) % 4], 1 + (length % 600));
            else
                usbsim::SetPipeMode(rig.Device(), 2, outModes[(b >> 1) % 3], 1 + (length % 600));
            break;
        }
        default:
            PlanBus(rig.Device(), in.Byte());
            break;
        }
    }
    rig.Finish();
    return 0;
}

int Kv5120Wmi(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    Rig rig(usbsim::DeviceOptions{});
    ULONG level = 0;
    for (int n = 0; rig.Started() && n < 64 && !in.Empty(); ++n) {
        const int op = in.Below(3);
        // Seven in eight requests target the driver's own block.
        const bool ours = in.Below(8) != 0;
        const GUID& block = ours ? kWmiBlock : kOtherBlock;
        const ULONG length = in.Below(48);
        std::vector<UCHAR> buffer = Bytes(in, length);
        // Eight 0xEE guard bytes follow the length the driver is given.
        buffer.resize(length + 8, 0xEE);
        ULONG bytes = 0;
        NTSTATUS status;
        if (op == 0) {
            status = kvsys::WmiQuerySingleInstance(rig.Node(), block, buffer.data(), length, &bytes);
            if (!ours) {
                rig.Expect(status == STATUS_WMI_GUID_NOT_FOUND, "query of an unknown block");
            } else if (length < 26) {
                rig.Expect(status == STATUS_BUFFER_TOO_SMALL && bytes == 26, "query with a short buffer");
            } else {
                ULONG stored = 0;
                std::memcpy(&stored, buffer.data(), 4);
                // The first four bytes must echo the last level that was set successfully, which
                // is 0 before any set.
                rig.Expect(status == STATUS_SUCCESS && bytes == 26 && stored == level && buffer[4] == 20 &&
                               buffer[6] == 'K',
                           "query of the block");
            }
            rig.Expect(std::all_of(buffer.begin() + length, buffer.end(), [](UCHAR c) { return c == 0xEE; }),
                       "query wrote past the buffer");
        } else {
            // Only a single-item set (op 2) takes an item, 0…2.
            const ULONG item = op == 1 ? 0 : in.Below(3);
            status = op == 1 ? kvsys::WmiChangeSingleInstance(rig.Node(), block, buffer.data(), length)
                             : kvsys::WmiChangeSingleItem(rig.Node(), block, item, buffer.data(), length);
            // Unknown block first, then a read-only item for op 2, then the length; only a 4-byte
            // value is accepted.
            NTSTATUS expected = !ours                        ? STATUS_WMI_GUID_NOT_FOUND
                                : op == 2 && item != 1       ? STATUS_WMI_READ_ONLY
                                : length == 4                ? STATUS_SUCCESS
                                                             : STATUS_INFO_LENGTH_MISMATCH;
            rig.Expect(status == expected, "set of the block");
            if (status == STATUS_SUCCESS)
                std::memcpy(&level, buffer.data(), 4);
        }
    }
    rig.Finish();
    return 0;
}

} // namespace fuzz
