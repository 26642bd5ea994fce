// The seeds of KV5120's fuzz targets, in the targets' input formats (see
// target_kv5120.cpp).
#include "fuzzsupport.h"
#include "target_kv5120.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace fuzz {

namespace {

// Element count of kKv5120Codes, taken with sizeof, which needs it to be an array.
constexpr int kCodeCount = static_cast<int>(sizeof kKv5120Codes / sizeof kKv5120Codes[0]);

// The default device's descriptors, as the raw bytes a device might send.
std::string DeviceDescriptor()
{
    // The explicit length keeps the zero bytes inside the 18-byte literal.
    return std::string("\x12\x01\x00\x02\xFF\xFF\xFF\x40\x09\x12\x20\x51\x01\x00\x01\x02\x03\x01", 18);
}

std::string Endpoint(std::uint8_t address)
{
    return std::string("\x07\x05", 2) + static_cast<char>(address) + std::string("\x02\x00\x02\x00", 4);
}

std::string Interface(std::uint8_t number, std::uint8_t endpoints)
{
    // Nine bytes: two header bytes, the interface number, a zero, the endpoint count, then four
    // fixed bytes.
    return std::string("\x09\x04", 2) + static_cast<char>(number) + std::string(1, '\0') +
           static_cast<char>(endpoints) + std::string("\xFF\xFF\xFF\x00", 4);
}

std::string Configuration(std::uint8_t interfaces, std::uint8_t attributes, const std::string& body,
                          int totalLength = -1)
{
    // Without totalLength the total is 9 plus the body, stored low byte first: Six() is 9 + 6 × 7
    // = 51 bytes, so 60 gives 3C 00; seeds pass 20 or 400 (90 01) to disagree with the body.
    const std::size_t total = totalLength >= 0 ? static_cast<std::size_t>(totalLength) : 9 + body.size();
    std::string c("\x09\x02", 2);
    c += static_cast<char>(total & 0xFF);
    c += static_cast<char>(total >> 8);
    c += static_cast<char>(interfaces);
    c += '\x01';
    c += '\x00';
    c += static_cast<char>(attributes);
    c += '\x32';
    return c + body;
}

std::string Six()
{
    // An interface declaring six endpoints, followed by exactly six.
    std::string body = Interface(0, 6);
    for (int ep : {0x81, 0x01, 0x02, 0x03, 0x84, 0x85})
        body += Endpoint(static_cast<std::uint8_t>(ep));
    return body;
}

std::string Text(const std::string& s)
{
    // Wraps a descriptor in the length-byte form Input::Text reads back, cut to 255 bytes.
    Output out;
    out.Text(s);
    return out.Bytes();
}

std::string StringDescriptor(const std::u16string& text, int length = -1)
{
    std::string d;
    // The length byte defaults to 2 plus 2 per code unit, e.g. 18 for "Odd name", which the
    // odd-length seed overrides with 9.
    d += static_cast<char>(length >= 0 ? length : static_cast<int>(2 + 2 * text.size()));
    d += '\x03';
    for (char16_t c : text) {
        d += static_cast<char>(c & 0xFF);
        d += static_cast<char>(c >> 8);
    }
    return d;
}

std::string Ioctl(int code, std::uint8_t in, std::uint8_t out, std::uint8_t bus, const std::string& bytes = {})
{
    std::string s;
    s += static_cast<char>(code);
    s += static_cast<char>(in);
    s += static_cast<char>(out);
    s += static_cast<char>(bus);
    std::string input = bytes;
    // Input bytes are padded with 0x01 or cut to in when in is below 200, else to 256, and never
    // beyond 64: in 16 gives 16 bytes, in 200 gives 64.
    input.resize(std::min<std::size_t>(in < 200 ? in : 256, 64), '\x01');
    return s + input;
}

} // namespace

void WriteKv5120Seeds(const std::function<void(const std::string&, const std::string&, const std::string&)>& seed)
{
    // Descriptors: flags, then the raw descriptors the flags name.
    seed("kv5120descriptors", "device-own", std::string(1, '\0'));
    seed("kv5120descriptors", "raw-as-own", "\x03" + Text(DeviceDescriptor()) + Text(Configuration(1, 0xA0, Six())));
    seed("kv5120descriptors", "no-remote-wake", "\x02" + Text(Configuration(1, 0x80, Six())));
    seed("kv5120descriptors", "total-length-short", "\x02" + Text(Configuration(1, 0xA0, Six(), 20)));
    seed("kv5120descriptors", "total-length-long", "\x02" + Text(Configuration(1, 0xA0, Six(), 400)));
    // The configuration claims 255 interfaces but carries one.
    seed("kv5120descriptors", "declares-more-interfaces",
         "\x02" + Text(Configuration(255, 0xA0, Six())));
    seed("kv5120descriptors", "no-interface", "\x02" + Text(Configuration(1, 0xA0, "")));
    seed("kv5120descriptors", "two-pipes", "\x02" + Text(Configuration(1, 0xA0, Interface(0, 2) + Endpoint(0x81) + Endpoint(0x02))));
    std::string many = Interface(0, 9);
    for (std::uint8_t ep = 1; ep <= 9; ++ep)
        many += Endpoint(ep % 2 ? static_cast<std::uint8_t>(0x80 | ep) : ep);
    seed("kv5120descriptors", "nine-pipes", "\x02" + Text(Configuration(1, 0xA0, many)));
    seed("kv5120descriptors", "two-interfaces",
         "\x02" + Text(Configuration(2, 0xA0, Six() + Interface(1, 1) + Endpoint(0x86))));
    seed("kv5120descriptors", "zero-length-descriptor",
         "\x02" + Text(Configuration(1, 0xA0, Interface(0, 6) + std::string("\x00\x05", 2) + Endpoint(0x81))));
    // The interface declares six endpoints but only one follows.
    seed("kv5120descriptors", "endpoints-missing", "\x02" + Text(Configuration(1, 0xA0, Interface(0, 6) + Endpoint(0x81))));
    seed("kv5120descriptors", "short-device-descriptor", "\x01" + Text(DeviceDescriptor().substr(0, 8)));
    seed("kv5120descriptors", "product-odd-length", "\x04" + Text(StringDescriptor(u"Odd name", 9)));
    // The length claims 200 bytes while 12 are present.
    seed("kv5120descriptors", "product-longer-than-sent", "\x04" + Text(StringDescriptor(u"Short", 200)));
    seed("kv5120descriptors", "product-empty", "\x04" + Text(StringDescriptor(u"", 2)));
    seed("kv5120descriptors", "product-length-one", "\x04" + Text(std::string("\x01\x03", 2)));
    seed("kv5120descriptors", "no-language", "\x08" + Text(std::string("\x02\x03", 2)));
    // Flags and one more byte, with no length-prefixed descriptor.
    seed("kv5120descriptors", "random-bus", std::string("\x10\x07", 2));

    // Control codes: flags, then code index, in and out lengths, the bus's
    // way, up to 64 input bytes. Every code with every length 0 ... 33 in
    // and out, and the limits, in one input.
    std::string sweep(1, '\0');
    // Per code 34 lengths in each direction plus seven limits, 75 inputs, all with the bus's way
    // 0; the firmware code is left to its own seed.
    for (int code = 0; code < kCodeCount; ++code) {
        if (kKv5120Codes[code] == IOCTL_KV5120_LOAD_FIRMWARE)
            continue;
        for (int length = 0; length <= 33; ++length) {
            sweep += Ioctl(code, static_cast<std::uint8_t>(length), 33, 0, "\x05\x00\x00\x00");
            sweep += Ioctl(code, 33, static_cast<std::uint8_t>(length), 0, "\x05\x00\x00\x00");
        }
        for (int limit : {200, 201, 202, 203, 204, 205, 209})
            sweep += Ioctl(code, static_cast<std::uint8_t>(limit), static_cast<std::uint8_t>(limit), 0);
    }
    seed("kv5120ioctls", "every-code-every-length", sweep);
    std::string firmware(1, '\0');
    for (int code = 0; code < kCodeCount; ++code)
        if (kKv5120Codes[code] == IOCTL_KV5120_LOAD_FIRMWARE)
            firmware += Ioctl(code, 0, 0, 0) + Ioctl(code, 0, 0, 0x01 | (7 << 4)) + Ioctl(code, 0, 0, 0x02);
    seed("kv5120ioctls", "firmware", firmware);
    std::string bus("\x03", 1);
    for (int code = 0; code < kCodeCount; ++code)
        for (int way : {0x11, 0x12, 0x13, 0x16, 0x73})
            bus += Ioctl(code, 16, 64, static_cast<std::uint8_t>(way));
    seed("kv5120ioctls", "bus-at-once-and-failing", bus);

    // Transfers: op, length (2 bytes), then what the op takes.
    std::string transfers;
    // Op byte, length low byte first, then extra bytes: 1300 becomes 14 05 and 0xFFFF becomes FF
    // FF.
    auto op = [&](int o, unsigned length, const std::string& more = {}) {
        transfers += static_cast<char>(o);
        transfers += static_cast<char>(length & 0xFF);
        transfers += static_cast<char>(length >> 8);
        transfers += more;
    };
    op(1, 1300, "hello");
    op(0, 4096);
    op(0, 600);
    op(1, 0);
    op(0, 0);
    op(1, 0xFFFF);
    op(0, 0xFFFF);
    op(0, 0xFFF0);
    op(3, 0, "\x11");
    op(1, 513, "x");
    op(3, 0, "\x12");
    op(1, 64, "y");
    op(2, 7, "\x03"); // pipe 0 short packets
    op(1, 100, "z");
    op(0, 100);
    op(2, 7, "\x04"); // pipe 2 short packets
    op(1, 1300, "w");
    op(2, 0, "\x06"); // pipe 2 stalls
    op(1, 700, "v");
    seed("kv5120transfers", "reads-writes-and-the-bus", transfers);

    // WMI: op, ours or not, length, the bytes.
    std::string wmi;
    // Op, 0 or 1 for ours, the length, then the bytes padded with zeros or cut to it: call(1,
    // true, 4, byte 07) gives 01 01 04 07 00 00 00.
    auto call = [&](int o, bool ours, std::uint8_t length, const std::string& bytes = {}) {
        wmi += static_cast<char>(o);
        wmi += static_cast<char>(ours ? 1 : 0);
        wmi += static_cast<char>(length);
        std::string b = bytes;
        b.resize(length, '\0');
        wmi += b;
    };
    call(0, true, 26);
    call(0, true, 25);
    call(0, true, 0);
    call(1, true, 4, "\x07");
    call(0, true, 40);
    call(1, true, 3);
    call(1, true, 5);
    call(2, true, 4, "\x01\x09");
    wmi += std::string("\x02\x01\x04", 3) + std::string("\x01\x00\x00\x00", 4); // item: taken from the first byte
    // Calls with ours false, next to the same ops with ours true.
    call(0, false, 30);
    call(1, false, 4);
    seed("kv5120wmi", "queries-and-sets", wmi);
}

} // namespace fuzz
