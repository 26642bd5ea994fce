// kv5120-cli: the kernel layer, the simulated bus and device and the KV5120
// driver in one process. A technician opens the device by its interface
// class and issues reads, writes and control codes by name, and sees the
// statuses, the bytes and the driver's debug lines.
#include <kv5120/kv5120ioctl.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "kvos/system.h"
#include "kvos/usb.h"
#include "usbsim/usbsim.h"

// The driver's entry point, linked into this process and handed to kvsys::LoadDriver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

// Interface class that the open command looks devices up by.
constexpr GUID kKv5120Interface = {0x4c9e98d5, 0x9665, 0x4aba, {0x81, 0xa1, 0xbd, 0x6f, 0x3c, 0xc8, 0x13, 0xf3}};

// One row of the code table: the command name, the control code, and the texts the codes command
// prints for it.
struct CodeName {
  const char* name;
  ULONG code;
  const char* in;   // input bytes the code takes ("-": none)
  const char* out;  // output bytes it writes and reports ("-": none)
  const char* what;
};

// Searched both by name and by code. ioctl accepts either, and a number found here is printed with
// its name.
const CodeName kCodes[] = {
    {"get-config-descriptor", IOCTL_KV5120_GET_CONFIG_DESCRIPTOR, "-", "total length", "configuration descriptor"},
    {"get-port-status", IOCTL_KV5120_GET_PORT_STATUS, "-", "-", "status of the upstream port"},
    {"reset-pipe", IOCTL_KV5120_RESET_PIPE, "-", "-", "reset the handle's pipe (none: invalid parameter)"},
    {"read-pipe0", IOCTL_KV5120_READ_PIPE0, "-", "<= 256", "bulk in on pipe 0 with the read time-out"},
    {"write-pipe1", IOCTL_KV5120_WRITE_PIPE1, "<= 256", "-", "bulk out on pipe 1"},
    {"get-product-name", IOCTL_KV5120_GET_PRODUCT_NAME, "-", ">= 2 x chars", "product name as 8-bit text and a 0"},
    {"set-timeout", IOCTL_KV5120_SET_TIMEOUT, "4", "-", "read time-out in ms (0 = none)"},
    {"vendor-d2-write", IOCTL_KV5120_VENDOR_D2_WRITE, "any", "-", "vendor 0xD2, data to the device"},
    {"load-firmware", IOCTL_KV5120_LOAD_FIRMWARE, "-", "-", "load the firmware image"},
    {"read-pipe4-10", IOCTL_KV5120_READ_PIPE4_10, "-", "10", "10 bytes from pipe 4"},
    {"vendor-d5-read-16", IOCTL_KV5120_VENDOR_D5_READ_16, "-", "16", "vendor 0xD5, then 16 bytes from pipe 4"},
    {"write-pipe3", IOCTL_KV5120_WRITE_PIPE3, "<= 512", "-", "bulk out on pipe 3"},
    {"vendor-d6", IOCTL_KV5120_VENDOR_D6, "4", "-", "vendor 0xD6, value 0xFFFF when the word is not 0"},
    {"exchange-16", IOCTL_KV5120_EXCHANGE_16, "16", "16", "0xD9, 16 bytes out on pipe 3, 0xDA, 16 bytes from pipe 4"},
    {"get-vendor-flag", IOCTL_KV5120_GET_VENDOR_FLAG, "-", "4", "the vendor flag"},
    {"vendor-d3", IOCTL_KV5120_VENDOR_D3, "-", "-", "vendor 0xD3"},
    {"get-version", IOCTL_KV5120_GET_VERSION, "-", "4", "driver version"},
    {"vendor-db-async", IOCTL_KV5120_VENDOR_DB_ASYNC, "any", "1", "vendor 0xDB 0x00FF, then the input on pipe 1"},
    {"vendor-dc-read", IOCTL_KV5120_VENDOR_DC_READ, "-", "any, 2", "vendor 0xDC, out bytes from the device"},
    {"async-reply-10", IOCTL_KV5120_ASYNC_REPLY_10, "any", "10", "the input on pipe 1, then 10 bytes from pipe 4"},
    {"set-vendor-flag", IOCTL_KV5120_SET_VENDOR_FLAG, "2", "-", "vendor 0xDB with the 16-bit word; sets the flag"},
    {"vendor-e0-read", IOCTL_KV5120_VENDOR_E0_READ, "-", "any, 8", "vendor 0xE0, out bytes from the device"},
    {"vendor-de-write", IOCTL_KV5120_VENDOR_DE_WRITE, "any", "-", "vendor 0xDE value 1, data to the device"},
    {"vendor-de-read", IOCTL_KV5120_VENDOR_DE_READ, "-", "any", "vendor 0xDE value 2, out bytes from the device"},
    {"vendor-e1-read", IOCTL_KV5120_VENDOR_E1_READ, "-", "any, 1", "vendor 0xE1, out bytes from the device"},
    {"claim", IOCTL_KV5120_CLAIM, "4", "4", "claim (1) or release (other) the in-use flag"},
    {"vendor-e2", IOCTL_KV5120_VENDOR_E2, "-", "-", "vendor 0xE2"},
    {"vendor-e3", IOCTL_KV5120_VENDOR_E3, "-", "-", "vendor 0xE3"},
    {"vendor-e4", IOCTL_KV5120_VENDOR_E4, "-", "-", "vendor 0xE4"},
    {"vendor-e5", IOCTL_KV5120_VENDOR_E5, "-", "-", "vendor 0xE5"},
    {"vendor-d4-read-32", IOCTL_KV5120_VENDOR_D4_READ_32, "-", "32", "vendor 0xD4, then 32 bytes from pipe 4"},
    {"async-reply-32", IOCTL_KV5120_ASYNC_REPLY_32, "any", "32", "the input on pipe 1, then 32 bytes from pipe 4"},
    {"vendor-dd-write", IOCTL_KV5120_VENDOR_DD_WRITE, ">= 2", "10", "vendor 0xDD, value = first word, the input to the device"},
    {"vendor-df-read", IOCTL_KV5120_VENDOR_DF_READ, "-", "any, 2", "vendor 0xDF, out bytes from the device"},
    {"read-pipe4-512", IOCTL_KV5120_READ_PIPE4_512, "-", "512", "512 bytes from pipe 4"},
};

// Gives a status's name and its eight-digit hex value. A status that kvsys::StatusName has no name
// for prints as unnamed status, followed by the value in parentheses.
std::string StatusText(NTSTATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  const char* name = kvsys::StatusName(status);
  return std::string(name ? name : "unnamed status") + " (" + hex + ")";
}

// Prints count bytes, 16 to a row, each row led by its offset. For example, 20 bytes give rows
// 0000 and 0010, the second with 4 bytes; a count of 0 prints nothing.
void PrintBytes(const UCHAR* data, ULONG count) {
  for (ULONG i = 0; i < count; i += 16) {
    std::printf("  %04X ", static_cast<unsigned>(i));
    for (ULONG j = i; j < i + 16 && j < count; ++j) std::printf(" %02X", data[j]);
    std::printf("\n");
  }
}

// A whole number of 0 or more (decimal, or 0x... hexadecimal) that fits 32 bits.
bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;  // no sign, no blank
  errno = 0;
  char* end = nullptr;
  // Base 0 takes 0x for hexadecimal and a leading 0 for octal. So 0x1F is 31, 010 is 8, and 08
  // fails at the 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // end must reach the end of the text, so 12a fails. Values above 0xFFFFFFFF fail even where
  // unsigned long is wider.
  if (errno == ERANGE || !end || *end != 0 || v > 0xFFFFFFFFull) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

// Appends the bytes of words[from] onward, each word being an even count of hex digits with an
// optional 0x; for example, 01 0A0B gives 01 0A 0B. An empty or odd-length word fails, leaving any
// bytes already appended for the caller to discard.
bool ParseHexBytes(const std::vector<std::string>& words, size_t from, std::vector<UCHAR>* bytes) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string w = words[i];
    if (w.rfind("0x", 0) == 0) w = w.substr(2);
    if (w.empty() || w.size() % 2) return false;
    for (size_t k = 0; k < w.size(); k += 2) {
      char* end = nullptr;
      std::string pair = w.substr(k, 2);
      unsigned long b = std::strtoul(pair.c_str(), &end, 16);
      if (!end || *end) return false;
      bytes->push_back(static_cast<UCHAR>(b));
    }
  }
  return true;
}

void PrintHelp() {
  std::printf(
      "Commands:\n"
      "  open                     open the device by its interface class\n"
      "  close                    close the handle opened last\n"
      "  read LENGTH              read request (pipe 0)\n"
      "  write HEX...             write request (pipe 2), e.g. write 01 02 0A0B\n"
      "  write-text TEXT          write the text's bytes\n"
      "  write-pattern LENGTH     write LENGTH bytes of a counting pattern\n"
      "  ioctl NAME|CODE [in=HEX] [word=N] [out=N]\n"
      "                           any control code (see codes); in= the input bytes,\n"
      "                           word= a 32-bit input word, out= the output length\n"
      "  firmware                 load the firmware and report the device's check\n"
      "  version                  the driver version\n"
      "  name                     the product name\n"
      "  codes                    list the control codes\n"
      "  pnp query-stop|cancel-stop|stop|start|query-remove|cancel-remove|surprise|remove\n"
      "  power S0|S1|S2|S3|S4 [query]\n"
      "  pipe N MODE [LENGTH]     change a pipe: loopback fixed silent short stall sink\n"
      "  vanish                   the device disappears from the bus\n"
      "  debug                    print the driver's debug lines since the last time\n"
      "  quit\n"
      "On the command line, commands are separated by a lone comma:\n"
      "  kv5120-cli open , write-text please open the door , read 64\n"
      "A control code never reports more bytes than out= gives it room for.\n");
}

void PrintUsage() {
  std::printf(
      "usage: kv5120-cli [options] [command [arguments]] ...\n"
      "Runs the kernel layer, the simulated USB bus and device and the KV5120\n"
      "driver in one process. Commands come from the command line or, when\n"
      "there are none, from standard input (one per line).\n\n"
      "Options (the simulated device):\n"
      "  --pipe N=MODE[:LENGTH]   pipe N's mode: loopback fixed silent short stall sink\n"
      "  --no-remote-wake         configuration without the remote wake-up bit\n"
      "  --product TEXT           the product-name string\n"
      "  --delay MIN:MAX          each block's delay in microseconds\n"
      "  --idle-enable N          registry value KvIdleEnable\n"
      "  --clock-rate R           the layer's clock runs R times real time (default 1)\n"
      "  --io-timeout MS          reads and writes are cancelled after MS ms (default 5000)\n"
      "  --quiet                  do not print the driver's debug lines\n\n"
      "Exit status: 0 when every command succeeded and the verifier found nothing,\n"
      "1 when a command failed or the verifier reported a violation, 2 for bad options.\n\n");
  PrintHelp();
}

// Maps a mode name to the simulator's pipe mode. An unknown name fails and leaves mode unset.
bool ParseMode(const std::string& text, usbsim::PipeMode* mode) {
  static const std::map<std::string, usbsim::PipeMode> modes = {
      {"loopback", usbsim::PipeMode::Loopback}, {"fixed", usbsim::PipeMode::FixedBlock},
      {"silent", usbsim::PipeMode::Silent},     {"short", usbsim::PipeMode::ShortPacket},
      {"stall", usbsim::PipeMode::Stall},       {"sink", usbsim::PipeMode::Sink}};
  auto it = modes.find(text);
  if (it == modes.end()) return false;
  *mode = it->second;
  return true;
}

// Decodes UTF-8 by the lead byte's range without checking continuation bytes. A lead byte with too
// few bytes after it is kept as its own code unit. Code points above 0xFFFF become a surrogate
// pair: U+1F600 becomes 0xF600 after the subtraction, then 0xD83D and 0xDE00.
std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Holds the state of one run: the simulated device, its device node, the loaded driver and the
// open handles. Every command uses the last handle in the list.
class Cli {
 public:
  bool quiet = false;
  usbsim::Device* dev = nullptr;
  kvsys::DevNode* node = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  std::vector<kvsys::Handle*> handles;
  // Count of debug lines already printed, so each call prints only the new ones.
  size_t debugShown = 0;
  // How long Transfer waits before cancelling; it is set from --io-timeout.
  uint32_t ioTimeoutMs = 5000;
  bool failed = false;  // some command failed: the exit status says so

  // A failed status fails the run.
  NTSTATUS Note(NTSTATUS status) {
    if (!NT_SUCCESS(status)) failed = true;
    return status;
  }
  // A command that cannot be carried out as given.
  void Refuse(const char* text) {
    std::printf("%s\n", text);
    failed = true;
  }

  // A read of a silent pipe would wait for ever: cancel it after the limit.
  NTSTATUS Transfer(kvsys::AsyncIo* io, ULONG* bytes) {
    // Finish runs on both paths, so a cancelled request is still collected and its status printed.
    if (!kvsys::Wait(io, ioTimeoutMs)) {
      std::printf("(no answer within %u ms: cancelling)\n", static_cast<unsigned>(ioTimeoutMs));
      kvsys::Cancel(io);
    }
    return kvsys::Finish(io, bytes);
  }

  void ShowDebug(bool force = false) {
    std::vector<std::string> lines = kvsys::DebugLines();
    // If the log now holds fewer lines than were shown, printing restarts from its first line.
    if (lines.size() < debugShown) debugShown = 0;
    if (!quiet || force)
      for (size_t i = debugShown; i < lines.size(); ++i) std::printf("  debug: %s", lines[i].c_str());
    // Lines count as shown even when quiet hides them. A forced call therefore prints only the
    // lines added since the previous call.
    debugShown = lines.size();
  }

  // Returns the last opened handle, opening one first when none is open. It returns nullptr when
  // that open fails.
  kvsys::Handle* Current() {
    if (handles.empty()) {
      std::printf("(no handle open: opening one)\n");
      Open();
    }
    return handles.empty() ? nullptr : handles.back();
  }

  void Open() {
    kvsys::Handle* h = nullptr;
    NTSTATUS status = Note(kvsys::OpenByInterface(kKv5120Interface, &h));
    std::printf("open: %s", StatusText(status).c_str());
    if (NT_SUCCESS(status)) {
      handles.push_back(h);
      std::printf(", %zu handle(s) open", handles.size());
    }
    std::printf("\n");
  }

  void Close() {
    if (handles.empty()) {
      Refuse("close: no handle open");
      return;
    }
    // The handle leaves the list whatever the status, so the closing loop at exit always ends.
    NTSTATUS status = Note(kvsys::Close(handles.back()));
    handles.pop_back();
    std::printf("close: %s\n", StatusText(status).c_str());
  }

  // Sends one control code on the current handle with the given input and an output buffer of out
  // bytes. It then prints the status, the reported count and those bytes.
  void Ioctl(const CodeName* named, ULONG code, const std::vector<UCHAR>& in, ULONG out) {
    kvsys::Handle* h = Current();
    if (!h) return;
    // A numeric code that matches a table row is printed with that row's name.
    for (const CodeName& c : kCodes)
      if (!named && c.code == code) named = &c;
    // The buffer holds at least 1 byte, so data() is valid. An out of 0 still passes a null buffer
    // and a length of 0.
    std::vector<UCHAR> buffer(out ? out : 1, 0);
    ULONG bytes = 0;
    NTSTATUS status = Note(kvsys::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(),
                                                  static_cast<ULONG>(in.size()), out ? buffer.data() : nullptr, out,
                                                  &bytes));
    std::printf("ioctl 0x%06X%s%s in %zu out %u: %s, %u bytes\n", static_cast<unsigned>(code),
                named ? " " : "", named ? named->name : "", in.size(), static_cast<unsigned>(out),
                StatusText(status).c_str(), static_cast<unsigned>(bytes));
    PrintBytes(buffer.data(), bytes);
  }

  // Runs one command that has been split into words. Returns false only for quit; every other
  // command returns true so the next one runs, and any failure is recorded in failed.
  bool Run(const std::vector<std::string>& w) {
    if (w.empty()) return true;
    const std::string& cmd = w[0];
    unsigned long n = 0;
    if (cmd == "quit") return false;
    if (cmd == "help") {
      PrintHelp();
    } else if (cmd == "open") {
      Open();
    } else if (cmd == "close") {
      Close();
    } else if (cmd == "read") {
      // Lengths above 0x1000000 are refused. A length of 0 still gets a 1-byte buffer and asks for
      // 0 bytes.
      if (w.size() != 2 || !ParseNumber(w[1], &n) || n > 0x1000000) {
        Refuse("read: give a length");
        return true;
      }
      kvsys::Handle* h = Current();
      if (!h) return true;
      std::vector<UCHAR> buffer(n ? n : 1);
      ULONG bytes = 0;
      NTSTATUS status = Note(Transfer(kvsys::StartRead(h, buffer.data(), static_cast<ULONG>(n)), &bytes));
      std::printf("read %lu: %s, %u bytes\n", n, StatusText(status).c_str(), static_cast<unsigned>(bytes));
      PrintBytes(buffer.data(), bytes);
    } else if (cmd == "write" || cmd == "write-text" || cmd == "write-pattern") {
      std::vector<UCHAR> data;
      // write with no bytes passes ParseHexBytes and sends an empty write.
      if (cmd == "write" && !ParseHexBytes(w, 1, &data)) {
        Refuse("write: give bytes in hexadecimal");
        return true;
      }
      if (cmd == "write-text") {
        // Words are joined with single spaces because splitting dropped the original spacing. For
        // example, write-text open the door sends 13 bytes.
        for (size_t i = 1; i < w.size(); ++i) {
          if (i > 1) data.push_back(' ');
          data.insert(data.end(), w[i].begin(), w[i].end());
        }
      }
      if (cmd == "write-pattern") {
        if (w.size() != 2 || !ParseNumber(w[1], &n) || n > 0x1000000) {
          Refuse("write-pattern: give a length");
          return true;
        }
        // The counting bytes wrap at 256, so a length of 300 ends with 00 through 2B.
        for (unsigned long i = 0; i < n; ++i) data.push_back(static_cast<UCHAR>(i));
      }
      kvsys::Handle* h = Current();
      if (!h) return true;
      ULONG bytes = 0;
      NTSTATUS status = Note(Transfer(kvsys::StartWrite(h, data.data(), static_cast<ULONG>(data.size())), &bytes));
      std::printf("write %zu: %s, %u bytes\n", data.size(), StatusText(status).c_str(), static_cast<unsigned>(bytes));
    } else if (cmd == "ioctl") {
      if (w.size() < 2) {
        Refuse("ioctl: give a name or a code (see codes)");
        return true;
      }
      const CodeName* named = nullptr;
      ULONG code = 0;
      // Names are tried before numbers, so a name in the table always wins.
      for (const CodeName& c : kCodes)
        if (w[1] == c.name) named = &c;
      if (named) {
        code = named->code;
      } else if (ParseNumber(w[1], &n)) {
        code = static_cast<ULONG>(n);
        for (const CodeName& c : kCodes)
          if (c.code == code) named = &c;
      } else {
        std::printf("ioctl: unknown code %s (see codes)\n", w[1].c_str());
        failed = true;
        return true;
      }
      std::vector<UCHAR> in;
      unsigned long out = 0;
      // Arguments may come in any order and may repeat. in= and word= append to the input in the
      // order given. out= needs no body, since ParseNumber has already stored the length in out.
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i].rfind("in=", 0) == 0) {
          if (!ParseHexBytes({w[i].substr(3)}, 0, &in)) {
            Refuse("ioctl: in= takes bytes in hexadecimal");
            return true;
          }
        } else if (w[i].rfind("word=", 0) == 0 && ParseNumber(w[i].substr(5), &n)) {
          ULONG word = static_cast<ULONG>(n);
          const UCHAR* p = reinterpret_cast<const UCHAR*>(&word);
          // The word goes in the host's byte order, so word=1 is 01 00 00 00 on a little-endian
          // host.
          in.insert(in.end(), p, p + 4);
        } else if (w[i].rfind("out=", 0) == 0 && ParseNumber(w[i].substr(4), &out) && out <= 0x100000) {
        } else {
          // Also reached by out= above 0x100000, and by word= or out= with a bad number.
          std::printf("ioctl: cannot use %s (in=HEX, word=N, out=N with N a number of 0 or more)\n", w[i].c_str());
          failed = true;
          return true;
        }
      }
      Ioctl(named, code, in, static_cast<ULONG>(out));
    } else if (cmd == "firmware") {
      Ioctl(nullptr, IOCTL_KV5120_LOAD_FIRMWARE, {}, 0);
      // Reads the simulator's record of the microcontroller. The run fails unless it was released
      // at least once and the last release matched the image.
      usbsim::Microcontroller mc = usbsim::MicrocontrollerState(dev);
      if (mc.releases == 0 || !mc.lastReleaseMatched) failed = true;
      std::printf("firmware: microcontroller %s, released %u time(s), memory %s\n",
                  mc.inReset ? "held in reset" : "running", mc.releases,
                  mc.releases == 0           ? "not checked"
                  : mc.lastReleaseMatched    ? "holds exactly the image"
                                             : "differs from the image");
    } else if (cmd == "version") {
      kvsys::Handle* h = Current();
      if (!h) return true;
      UCHAR v[4] = {};
      ULONG bytes = 0;
      NTSTATUS status = Note(kvsys::DeviceIoControl(h, IOCTL_KV5120_GET_VERSION, nullptr, 0, v, 4, &bytes));
      // The 4 bytes are read little-endian, so 04 03 02 01 gives 0x01020304.
      ULONG version = static_cast<ULONG>(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24);
      std::printf("version: %s, %u bytes: %02X %02X %02X %02X = 0x%08X\n", StatusText(status).c_str(),
                  static_cast<unsigned>(bytes), v[0], v[1], v[2], v[3], static_cast<unsigned>(version));
    } else if (cmd == "name") {
      kvsys::Handle* h = Current();
      if (!h) return true;
      char text[256] = {};
      ULONG bytes = 0;
      // At most 255 bytes go into a zeroed 256-byte buffer, so the text always ends in a 0.
      NTSTATUS status = Note(kvsys::DeviceIoControl(h, IOCTL_KV5120_GET_PRODUCT_NAME, nullptr, 0, text, 255, &bytes));
      std::printf("name: %s, %u bytes: \"%s\"\n", StatusText(status).c_str(), static_cast<unsigned>(bytes),
                  NT_SUCCESS(status) ? text : "");
    } else if (cmd == "codes") {
      std::printf("  %-8s  %-22s %-7s %-13s %s\n", "code", "name", "in", "out", "what");
      for (const CodeName& c : kCodes)
        std::printf("  0x%06X  %-22s %-7s %-13s %s\n", static_cast<unsigned>(c.code), c.name, c.in, c.out, c.what);
      std::printf("  (in and out: the buffer lengths the code takes, in bytes; \"any, 2\": any length, 2 reported)\n");
    } else if (cmd == "pnp") {
      static const std::map<std::string, NTSTATUS (*)(kvsys::DevNode*)> ops = {
          {"query-stop", kvsys::PnpQueryStop},     {"cancel-stop", kvsys::PnpCancelStop},
          {"stop", kvsys::PnpStop},                {"start", kvsys::PnpStart},
          {"query-remove", kvsys::PnpQueryRemove}, {"cancel-remove", kvsys::PnpCancelRemove},
          {"surprise", kvsys::PnpSurpriseRemoval}, {"remove", kvsys::PnpRemove}};
      // Needs exactly one argument, a name from the map; anything else is refused.
      auto it = w.size() == 2 ? ops.find(w[1]) : ops.end();
      if (it == ops.end()) {
        Refuse("pnp: query-stop cancel-stop stop start query-remove cancel-remove surprise remove");
        return true;
      }
      std::printf("pnp %s: %s\n", w[1].c_str(), StatusText(Note(it->second(node))).c_str());
    } else if (cmd == "power") {
      static const std::map<std::string, SYSTEM_POWER_STATE> states = {
          {"S0", PowerSystemWorking},   {"S1", PowerSystemSleeping1}, {"S2", PowerSystemSleeping2},
          {"S3", PowerSystemSleeping3}, {"S4", PowerSystemHibernate}, {"S5", PowerSystemShutdown}};
      // S5 is accepted as well. A third word must be query, which asks instead of setting.
      auto it = w.size() >= 2 ? states.find(w[1]) : states.end();
      if (it == states.end() || w.size() > 3 || (w.size() == 3 && w[2] != "query")) {
        Refuse("power: S0 S1 S2 S3 S4 S5 [query]");
        return true;
      }
      bool query = w.size() == 3;
      NTSTATUS status =
          Note(query ? kvsys::PoQuerySystemPower(node, it->second) : kvsys::PoSetSystemPower(node, it->second));
      kvsys::WaitIdle();
      // The printed D number is the DEVICE_POWER_STATE value less 1, because PowerDeviceD0 is 1;
      // so D0 prints as D0.
      std::printf("power %s%s: %s, device D%d\n", w[1].c_str(), query ? " query" : "", StatusText(status).c_str(),
                  static_cast<int>(kvsys::ReportedDevicePower(node)) - 1);
    } else if (cmd == "pipe") {
      usbsim::PipeMode mode;
      unsigned long len = 7;
      // Pipes run from 0 to 5. LENGTH defaults to 7 and is parsed only when it is the fourth and
      // last word.
      if (w.size() < 3 || !ParseNumber(w[1], &n) || n > 5 || !ParseMode(w[2], &mode) ||
          (w.size() == 4 && !ParseNumber(w[3], &len))) {
        Refuse("pipe: N MODE [LENGTH]");
        return true;
      }
      usbsim::SetPipeMode(dev, static_cast<int>(n), mode, static_cast<ULONG>(len));
      std::printf("pipe %lu: %s\n", n, w[2].c_str());
    } else if (cmd == "vanish") {
      usbsim::Vanish(dev);
      std::printf("vanish: the device is gone from the bus\n");
    } else if (cmd == "debug") {
      // Returns before the ShowDebug below, which would find no new lines after a forced print.
      ShowDebug(true);
      return true;
    } else {
      std::printf("unknown command %s (help lists them)\n", cmd.c_str());
      failed = true;
    }
    ShowDebug();
    return true;
  }
};

// Splits on any whitespace, so a comma with blanks around it stays a word of its own.
std::vector<std::string> SplitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  usbsim::DeviceOptions options;
  kvsys::SystemConfig config;
  // -1 means the option was not given, and the registry value is then left untouched.
  long idleEnable = -1;
  bool quiet = false;
  uint32_t ioTimeout = 5000;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it. A missing value ends the program with status
    // 2.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kv5120-cli: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      PrintUsage();
      return 0;
    } else if (a == "--pipe") {
      std::string v = value("--pipe");
      // Example: 3=short:12 sets pipe 3 to short with length 12, while 3=stall keeps the length at
      // 7.
      size_t eq = v.find('='), colon = v.find(':');
      unsigned long pipe = 0, len = 7;
      usbsim::PipeMode mode;
      if (eq == std::string::npos || !ParseNumber(v.substr(0, eq), &pipe) || pipe > 5 ||
          !ParseMode(v.substr(eq + 1, colon == std::string::npos ? std::string::npos : colon - eq - 1), &mode) ||
          (colon != std::string::npos && !ParseNumber(v.substr(colon + 1), &len))) {
        std::fprintf(stderr, "kv5120-cli: --pipe N=MODE[:LENGTH]\n");
        return 2;
      }
      options.pipes[pipe] = {mode, static_cast<ULONG>(len)};
    } else if (a == "--no-remote-wake") {
      options.remoteWake = false;
    } else if (a == "--product") {
      options.product = Utf8ToUtf16(value("--product"));
    } else if (a == "--delay") {
      std::string v = value("--delay");
      unsigned long lo = 0, hi = 0;
      size_t colon = v.find(':');
      if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), &lo) ||
          !ParseNumber(v.substr(colon + 1), &hi) || lo > hi) {
        std::fprintf(stderr, "kv5120-cli: --delay MIN:MAX\n");
        return 2;
      }
      options.minDelayUs = static_cast<uint32_t>(lo);
      options.maxDelayUs = static_cast<uint32_t>(hi);
    } else if (a == "--idle-enable") {
      unsigned long v = 0;
      if (!ParseNumber(value("--idle-enable"), &v)) {
        std::fprintf(stderr, "kv5120-cli: --idle-enable takes a number of 0 or more\n");
        return 2;
      }
      idleEnable = static_cast<long>(v);
    } else if (a == "--clock-rate") {
      std::string v = value("--clock-rate");
      char* end = nullptr;
      config.clockRate = std::strtod(v.c_str(), &end);
      // strtod must use the whole text and give a finite number above 0.
      if (v.empty() || !end || *end != 0 || !std::isfinite(config.clockRate) || config.clockRate <= 0) {
        std::fprintf(stderr, "kv5120-cli: --clock-rate takes a positive number\n");
        return 2;
      }
    } else if (a == "--io-timeout") {
      unsigned long v = 0;
      if (!ParseNumber(value("--io-timeout"), &v)) {
        std::fprintf(stderr, "kv5120-cli: --io-timeout takes a number of milliseconds, 0 or more\n");
        return 2;
      }
      ioTimeout = static_cast<uint32_t>(v);
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kv5120-cli: unknown option %s\n", a.c_str());
      return 2;
    } else {
      // The first word not starting with -- begins the commands.
      break;
    }
  }

  // The layer is reset first. The verifier hook and the registry value are installed next, and all
  // of this comes before the driver loads.
  kvsys::Reset(config);
  bool violated = false;
  kvsys::SetViolationHook([&](const kvsys::Violation& v) {
    violated = true;
    std::printf("VERIFIER: %s: %s\n", v.rule.c_str(), v.detail.c_str());
  });
  if (idleEnable >= 0)
    kvsys::RegistrySetDword(kvsys::kKv5120Parameters, u"KvIdleEnable", static_cast<ULONG>(idleEnable));

  Cli cli;
  cli.quiet = quiet;
  cli.ioTimeoutMs = ioTimeout;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  cli.driver = kvsys::LoadDriver(DriverEntry, u"KV5120", &status);
  std::printf("load driver: %s\n", StatusText(status).c_str());
  // Without a driver nothing can run, so the run ends with status 1 before any device is created.
  if (!cli.driver) return 1;
  cli.dev = usbsim::CreateDevice(options);
  cli.node = kvsys::CreateDevNode(usbsim::Pdo(cli.dev));
  std::printf("add device: %s\n", StatusText(cli.Note(kvsys::PnpAddDevice(cli.node, cli.driver))).c_str());
  // The simulated start asks for the capabilities afterwards, as the platform does.
  std::printf("start: %s\n", StatusText(cli.Note(kvsys::PnpStart(cli.node))).c_str());
  cli.ShowDebug();

  if (i < argc) {
    // Commands are separated by a lone comma, so a text may hold any word.
    std::vector<std::string> words;
    // Runs up to i == argc, so the last command, with no comma after it, is run too. Empty groups
    // from leading or doubled commas are skipped; open , read 64 runs open, then read 64.
    for (; i <= argc; ++i) {
      if (i == argc || std::string(argv[i]) == ",") {
        if (!words.empty() && !cli.Run(words)) break;
        words.clear();
        continue;
      }
      words.push_back(argv[i]);
    }
  } else {
    // The prompt is printed only when standard input is a terminal, so piped scripts give clean
    // output.
    const bool tty = isatty(0);
    std::string line;
    for (;;) {
      if (tty) {
        std::printf("kv5120> ");
        std::fflush(stdout);
      }
      if (!std::getline(std::cin, line)) break;
      std::vector<std::string> command;
      bool more = true;
      // Commas split a line too. A comma at the start or right after another comma runs nothing.
      for (const std::string& word : SplitWords(line)) {
        if (word != ",") {
          command.push_back(word);
        } else if (!command.empty()) {
          more = cli.Run(command);
          command.clear();
          if (!more) break;
        }
      }
      // The words after the line's last comma form its final command.
      if (more && !command.empty()) more = cli.Run(command);
      if (!more) break;
      std::fflush(stdout);
    }
  }

  while (!cli.handles.empty()) cli.Close();
  // Off the bus the way the Plug and Play manager would take it from its state.
  switch (kvsys::GetPnpState(cli.node)) {
    // A pending stop is cancelled, and a stopped device is started again, so that a started device
    // can take the query remove below.
    case kvsys::PnpState::QueryStopped:
      kvsys::PnpCancelStop(cli.node);
      break;
    case kvsys::PnpState::Stopped:
      kvsys::PnpStart(cli.node);
      break;
    default:
      break;
  }
  if (kvsys::GetPnpState(cli.node) == kvsys::PnpState::Started)
    std::printf("query remove: %s\n", StatusText(kvsys::PnpQueryRemove(cli.node)).c_str());
  // Remove runs even when the query remove failed. It is skipped only when the node is already
  // removed.
  if (kvsys::GetPnpState(cli.node) != kvsys::PnpState::Removed)
    std::printf("remove: %s\n", StatusText(kvsys::PnpRemove(cli.node)).c_str());
  usbsim::DestroyDevice(cli.dev);
  kvsys::UnloadDriver(cli.driver);
  cli.ShowDebug();
  kvsys::Shutdown();
  std::printf("verifier: %s\n", violated ? "violations above" : "no violations");
  if (cli.failed) std::printf("some commands failed\n");
  // Exits with 1 when a verifier rule was broken or any command failed. Option errors have already
  // returned 2.
  return violated || cli.failed ? 1 : 0;
}
