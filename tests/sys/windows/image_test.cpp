// kv5120.sys as scripts/kv5120-windows.sh builds it for Windows x64, read by
// our own PE reader; and the check itself, on copies of the image with one
// fault put in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../support/files.h"
#include "../../support/tempdir.h"
#include "imagecheck.h"
#include "peimage.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Uses KV_WINDOWS_CXX when it is set and not empty, else the default MinGW name; the result is
// both probed with command -v and shown in the skip message.
std::string CrossCompiler() {
  const char* named = std::getenv("KV_WINDOWS_CXX");
  return named && *named ? named : "x86_64-w64-mingw32-g++";
}

// Puts a line break and two spaces before each finding, so {"a", "b"} prints as "\n  a\n  b" under
// a failed expectation.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  return all;
}

// A substring match, so a fault's expected text need only be part of a finding, as "not x64" is
// part of the full machine message.
bool AnyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Fixed places of the headers, found here without the reader under test.
uint32_t Get32(const Bytes& b, size_t at) {
  // Little-endian read; the top byte is cast before shifting so that a byte of 0x80 or more does
  // not shift into the sign bit of an int.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Offset 0x3C of the DOS header holds the file offset of the PE signature, and the COFF header
// follows its 4 bytes.
size_t CoffHeader(const Bytes& b) { return Get32(b, 0x3C) + 4; }
// The COFF file header is 20 bytes long.
size_t OptionalHeader(const Bytes& b) { return CoffHeader(b) + 20; }
size_t SectionTable(const Bytes& b) {
  // The section table follows the optional header, whose size is the 16-bit field at offset 16 of
  // the COFF header.
  return OptionalHeader(b) + static_cast<size_t>(b[CoffHeader(b) + 16] | b[CoffHeader(b) + 17] << 8);
}
// In a PE32+ optional header the data directories start at 112, each 8 bytes: the RVA, then the
// size at +4.
size_t DataDirectory(const Bytes& b, unsigned index) { return OptionalHeader(b) + 112 + 8 * index; }

// Returns SIZE_MAX when the text is absent; the fault lambdas index with the result directly, so
// each text they search for must be in the built image.
size_t Find(const Bytes& b, const std::string& text, size_t from = 0) {
  auto at = std::search(b.begin() + static_cast<long>(from), b.end(), text.begin(), text.end());
  return at == b.end() ? SIZE_MAX : static_cast<size_t>(at - b.begin());
}

// The 18-byte symbol record whose short name (8 bytes, 0-padded) is `name`.
size_t ShortSymbolRecord(const Bytes& b, const std::string& name) {
  // The COFF header gives the symbol table's file offset at +8 and its symbol count at +12.
  const size_t table = Get32(b, CoffHeader(b) + 8);
  const uint32_t count = Get32(b, CoffHeader(b) + 12);
  std::string padded = name;
  // Padding to 8 bytes makes the compare also require the name to end there, so "memcpy" does not
  // match a longer short name; names over 8 bytes are kept elsewhere and are never found here.
  padded.resize(8, '\0');
  for (uint32_t i = 0; i < count; ++i)
    if (std::memcmp(&b[table + i * 18], padded.data(), 8) == 0) return table + i * 18;
  return SIZE_MAX;
}

// The checksum sits at 64 in the optional header; its offset goes to pe::Checksum, as
// CheckDriverImage passes the reader's checksumOffset.
void FixChecksum(Bytes& b) {
  const size_t at = OptionalHeader(b) + 64;
  Put32(b, at, pe::Checksum(b, at));
}

class ImageTest : public ::testing::Test {
 protected:
  // One build for all the tests of this binary.
  static void SetUpTestSuite() {
    out_ = new testsupport::TempDir;
    // A missing compiler turns every test into a skip rather than a failure; image_ then stays
    // null.
    if (std::system(("command -v " + CrossCompiler() + " >/dev/null 2>&1").c_str()) != 0) {
      skip_ = "kv5120-windows: skipped, " + CrossCompiler() +
              " is not installed (scripts/setup.sh installs g++-mingw-w64-x86-64-win32)";
      return;
    }
    const fs::path log = *out_ / "build.log";
    // The script writes into out/ under the temporary folder, and its stdout and stderr go to
    // build.log so a failed build can show them.
    const std::string command = "bash '" LW_SOURCE_DIR "/scripts/kv5120-windows.sh' '" + (*out_ / "out").string() +
                                "' >'" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
      // The log text is kept so that SetUp can fail each test with it.
      buildError_ = "scripts/kv5120-windows.sh failed:\n" + testsupport::ReadAll(log);
      return;
    }
    const std::string bytes = testsupport::ReadAll(*out_ / "out" / "kv5120.sys");
    // Held in statics for the whole suite and freed in TearDownTestSuite; tests that alter bytes
    // work on copies.
    image_ = new Bytes(bytes.begin(), bytes.end());
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
    delete out_;
    out_ = nullptr;
  }
  void SetUp() override {
    // The skip check must come first: with no compiler image_ is also null, and the assertion
    // would otherwise fail the test.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(image_, nullptr) << buildError_;
  }

  static inline testsupport::TempDir* out_ = nullptr;
  static inline Bytes* image_ = nullptr;
  static inline std::string skip_;
  static inline std::string buildError_;
};

TEST_F(ImageTest, BuildsTheDriverAndItsInfIntoTheFolderItIsGiven) {
  std::vector<std::string> names;
  // directory_iterator order is unspecified, so the names are sorted before the compare.
  for (const auto& entry : fs::directory_iterator(*out_ / "out")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kv5120.inf", "kv5120.sys"}));

  // The INF goes out with the platform's line ends, otherwise unchanged.
  std::string source = testsupport::ReadAll(LW_SOURCE_DIR "/packaging/windows/kv5120.inf");
  std::string expected;
  // Each '\n' gets a '\r' before it: "a\nb" is expected as "a\r\nb".
  for (char c : source) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(testsupport::ReadAll(*out_ / "out" / "kv5120.inf"), expected);
}

TEST_F(ImageTest, KeepsEveryRuleOfAKernelModeDriver) {
  const std::vector<std::string> findings = CheckDriverImage(*image_);
  EXPECT_TRUE(findings.empty()) << Joined(findings);
}

// The reader sees the tables the driver really needs, so "only these
// libraries" is not passed by reading nothing.
TEST_F(ImageTest, ImportsWhatTheDriverCallsFromEachLibrary) {
  pe::Image image;
  ASSERT_EQ(pe::Read(*image_, &image), "");
  auto imported = [&](const std::string& dll, const std::string& function) {
    for (const pe::ImportedDll& d : image.imports)
      if (d.name == dll)
        for (const pe::Import& f : d.functions)
          if (f.name == function) return true;
    return false;
  };
  EXPECT_TRUE(imported("ntoskrnl.exe", "IoCreateDevice"));
  EXPECT_TRUE(imported("ntoskrnl.exe", "IofCallDriver"));
  EXPECT_TRUE(imported("ntoskrnl.exe", "PoRequestPowerIrp"));
  EXPECT_TRUE(imported("ntoskrnl.exe", "RtlQueryRegistryValues"));
  EXPECT_TRUE(imported("ntoskrnl.exe", "DbgPrint"));
  EXPECT_TRUE(imported("USBD.SYS", "USBD_ParseConfigurationDescriptorEx"));
  EXPECT_TRUE(imported("USBD.SYS", "USBD_CreateConfigurationRequestEx"));
  EXPECT_TRUE(imported("WMILIB.SYS", "WmiSystemControl"));
  EXPECT_TRUE(imported("WMILIB.SYS", "WmiCompleteRequest"));
  // The layer's test hook is nowhere: not called, not carried.
  EXPECT_EQ(image.FindSymbol("KvVerifierTrackIoCount"), nullptr);
  // A search of the raw bytes, so the name is absent from code, data and string tables alike, not
  // only from the symbol table.
  EXPECT_EQ(Find(*image_, "KvVerifier"), SIZE_MAX);
  // The firmware image travels inside the driver.
  EXPECT_NE(image.FindSymbol("KvFirmwareImage"), nullptr);
}

// One injected fault: put edits a copy of the image, and found is a substring that at least one
// finding must contain.
struct Fault {
  const char* what;
  std::function<void(Bytes&)> put;
  const char* found;  // part of the finding it must cause
  // True only for the checksum fault, where recomputing the checksum would undo the edit.
  bool keepChecksum = false;
};

TEST_F(ImageTest, FindsEachFaultPutIntoACopy) {
  pe::Image image;
  ASSERT_EQ(pe::Read(*image_, &image), "");
  // Located once with the reader before any copy is changed; the global-constructor fault writes
  // at this file offset.
  const pe::Symbol* ctors = image.FindSymbol("__CTOR_LIST__");
  ASSERT_NE(ctors, nullptr);
  // 16 bytes are required: the -1 word and the first entry after it, which CheckTable reads.
  const size_t ctorList = pe::RvaToOffset(image, image_->size(), image.SymbolRva(*ctors), 16);
  ASSERT_NE(ctorList, SIZE_MAX);
  size_t firstThunk = SIZE_MAX;
  {
    // 20 is the size of one import descriptor; this is the first one.
    const size_t descriptor = pe::RvaToOffset(image, image_->size(), image.Dir(pe::kImport).rva, 20);
    ASSERT_NE(descriptor, SIZE_MAX);
    // The descriptor's first 32-bit field is the RVA of its lookup table; 8 bytes cover one 64-bit
    // entry.
    firstThunk = pe::RvaToOffset(image, image_->size(), Get32(*image_, descriptor), 8);
    ASSERT_NE(firstThunk, SIZE_MAX);
  }

  // Offsets follow the PE32+ layout: optional header +16 is the entry-point RVA, +64 the checksum,
  // +68 the subsystem, and +71 the high byte of the DLL characteristics, where & 0xDF clears the
  // WDM bit 0x2000; bit 7 of a thunk's eighth byte is the 64-bit ordinal flag; +12 of a symbol
  // record is its section number, 0 meaning undefined; +39 of the first section header is the top
  // byte of its characteristics, and 0x80 there is the write bit.
  const std::vector<Fault> faults = {
      {"32-bit machine", [](Bytes& b) { Put16(b, CoffHeader(b), 0x14C); }, "not x64"},
      {"Windows GUI subsystem", [](Bytes& b) { Put16(b, OptionalHeader(b) + 68, 2); }, "not native (1)"},
      {"entry beside DriverEntry", [](Bytes& b) { Put32(b, OptionalHeader(b) + 16, Get32(b, OptionalHeader(b) + 16) + 16); },
       "is not DriverEntry"},
      {"no DriverEntry", [](Bytes& b) { b[Find(b, std::string("DriverEntry\0", 12)) + 10] = 'x'; },
       "no DriverEntry"},
      {"a user-mode runtime library", [](Bytes& b) { std::memcpy(&b[Find(b, "USBD.SYS")], "UCRT.DLL", 8); },
       "imports from UCRT.DLL"},
      {"a runtime function from the kernel", [](Bytes& b) { std::memcpy(&b[Find(b, std::string("memmove\0", 8))], "malloc\0", 8); },
       "imports runtime function malloc"},
      {"an import by ordinal", [&](Bytes& b) { b[firstThunk + 7] |= 0x80; }, "imports ordinal"},
      {"an unresolved symbol", [](Bytes& b) { Put16(b, ShortSymbolRecord(b, "memcpy") + 12, 0); },
       "unresolved symbol memcpy"},
      {"a runtime symbol",
       [](Bytes& b) {
         // The length 20 keeps the terminating 0 in the string, so the copied name ends inside the
         // longer mangled name's bytes.
         const std::string guard("__cxa_guard_acquire", 20);  // with its 0
         std::memcpy(&b[Find(b, "_Z13KvIoIncrementP17_DEVICE_EXTENSION")], guard.data(), guard.size());
       },
       "runtime symbol __cxa_guard_acquire"},
      {"a global constructor", [&](Bytes& b) { b[ctorList + 8] = 0x10; }, "global constructors"},
      {"thread-local storage", [](Bytes& b) { Put32(b, DataDirectory(b, pe::kTls) + 4, 40); }, "thread-local storage"},
      {"a runtime section",
       [](Bytes& b) {
         // Steps through 40-byte section headers until the one named .data; both names are 8
         // bytes, so the header keeps its layout.
         for (size_t at = SectionTable(b);; at += 40)
           if (std::memcmp(&b[at], ".data\0\0\0", 8) == 0) {
             std::memcpy(&b[at], ".CRT\0\0\0\0", 8);
             break;
           }
       },
       "runtime section .CRT"},
      {"writable code", [](Bytes& b) { b[SectionTable(b) + 39] |= 0x80; }, "section .text is writable and executable"},
      {"no relocations", [](Bytes& b) { Put32(b, DataDirectory(b, pe::kBaseReloc) + 4, 0); }, "no base relocations"},
      {"not a WDM driver", [](Bytes& b) { b[OptionalHeader(b) + 71] &= 0xDF; }, "not marked as a WDM driver"},
      {"a wrong checksum", [](Bytes& b) { Put32(b, OptionalHeader(b) + 64, Get32(b, OptionalHeader(b) + 64) ^ 1); },
       "in the header", true},
  };
  // SCOPED_TRACE labels any failure with the fault; each fault gets a fresh copy, so no two faults
  // combine.
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    Bytes copy = *image_;
    fault.put(copy);
    // Recomputing the checksum leaves the copy differing from the good image only by the fault
    // itself.
    if (!fault.keepChecksum) FixChecksum(copy);
    const std::vector<std::string> findings = CheckDriverImage(copy);
    EXPECT_TRUE(AnyContains(findings, fault.found)) << "found:" << Joined(findings);
  }
}

TEST_F(ImageTest, RefusesAPe32Image) {
  Bytes copy = *image_;
  // The optional header begins with its magic, and 0x10B there marks PE32.
  Put16(copy, OptionalHeader(copy), 0x10B);
  FixChecksum(copy);
  const std::vector<std::string> findings = CheckDriverImage(copy);
  EXPECT_TRUE(AnyContains(findings, "not PE32+")) << "found:" << Joined(findings);
}

// The reader takes outside bytes: a cut-short or mangled file is refused
// without reading past its end.
TEST_F(ImageTest, RefusesCutShortAndMangledFilesWithoutOverreading) {
  // Prefixes of 0, 61, 122, ... bytes, up to but not including the full size; each one must
  // produce at least one finding.
  for (size_t length = 0; length < image_->size(); length += 61) {
    const Bytes cut(image_->begin(), image_->begin() + static_cast<long>(length));
    EXPECT_FALSE(CheckDriverImage(cut).empty()) << "cut at " << length;
  }
  Bytes far = *image_;
  // An offset near 4 GiB puts the PE headers far beyond the end of the file.
  Put32(far, 0x3C, 0xFFFFFFF0u);
  EXPECT_FALSE(CheckDriverImage(far).empty());
  Bytes symbols = *image_;
  // A symbol count whose 18-byte records would run far past the file.
  Put32(symbols, CoffHeader(symbols) + 12, 0x7FFFFFFF);
  EXPECT_FALSE(CheckDriverImage(symbols).empty());
  Bytes imports = *image_;
  // The import directory's RVA is set far beyond every section.
  Put32(imports, DataDirectory(imports, pe::kImport), 0xFFFFFF00u);
  EXPECT_FALSE(CheckDriverImage(imports).empty());
}

}  // namespace
