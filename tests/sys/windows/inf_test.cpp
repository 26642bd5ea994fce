// kv5120.inf against the driver itself: the interface class and the WMI
// block the driver registers (its own GUID objects, linked in here), the
// service whose key the driver reads and the value it reads there (from the
// driver's sources), and the driver's version.
#include <gtest/gtest.h>

#include <kv5120/kv5120ioctl.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../../support/files.h"
#include "inffile.h"
#include "kvos/wdm.h"

extern const GUID GUID_CLASS_KV5120;
extern const GUID KV5120_WMI_GUID;

namespace {

// Registry form with braces: 38 characters plus the terminator fit in 40 bytes, and Data1 0x1A
// prints as "0000001A".
std::string Text(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The UTF-16 literals of the driver's sources, escapes resolved.
std::vector<std::string> DriverWideLiterals() {
  std::vector<std::string> literals;
  // Captures the body of KV_WIDE("..."), where a backslash escapes the next character, so an
  // escaped quote does not end the match.
  const std::regex literal(R"re(KV_WIDE\("((?:[^"\\]|\\.)*)"\))re");
  for (const auto& entry : std::filesystem::directory_iterator(LW_SOURCE_DIR "/sys/kv5120")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string source = testsupport::ReadAll(entry.path());
    for (std::sregex_iterator m(source.begin(), source.end(), literal), end; m != end; ++m) {
      std::string value;
      const std::string raw = (*m)[1];
      // Keeps the character after each backslash, so the source text \\REGISTRY yields \REGISTRY;
      // a backslash in last place stays as it is.
      for (size_t i = 0; i < raw.size(); ++i) value += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
      literals.push_back(value);
    }
  }
  return literals;
}

class InfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(inf_.Parse(testsupport::ReadAll(LW_SOURCE_DIR "/packaging/windows/kv5120.inf"), &error)) << error;
    // The first [Manufacturer] line's values give the models section's base name and its platform
    // decoration.
    const std::vector<std::string> maker = inf_.Lines("Manufacturer").empty()
                                               ? std::vector<std::string>{}
                                               : inf_.Lines("Manufacturer").front().values;
    ASSERT_GE(maker.size(), 2u) << "[Manufacturer] names no models for a platform";
    // For example, values "Kv" and "NTamd64" name the section "Kv.NTamd64".
    models_ = maker[0] + "." + maker[1];
    ASSERT_EQ(InfLower(maker[1]), "ntamd64") << "the models are not for x64";
    ASSERT_FALSE(inf_.Lines(models_).empty()) << "no section [" << models_ << "]";
    const InfLine& model = inf_.Lines(models_).front();
    ASSERT_GE(model.values.size(), 2u) << "a model needs an install section and a hardware id";
    // The first value of the first model line names the install section; the hardware id comes
    // second.
    install_ = model.values[0];
  }

  // The install section with a suffix, in its most specific decoration.
  std::string Install(const std::string& suffix) const {
    // Tried from most to least specific: for install_ "Kv" and ".Services", "Kv.NTamd64.Services"
    // is checked first and the bare "Kv.Services" last.
    for (const char* decoration : {".NTamd64", ".NT", ""})
      if (inf_.HasSection(install_ + decoration + suffix)) return install_ + decoration + suffix;
    // When none exists, the .NT name is still returned, so failure messages name a section;
    // lookups on it find nothing.
    return install_ + ".NT" + suffix;
  }

  InfFile inf_;
  std::string models_;
  std::string install_;
};

TEST_F(InfTest, IsAnNtInfForTheDriversVersion) {
  EXPECT_EQ(InfLower(inf_.Value("Version", "Signature")), "$windows nt$");
  EXPECT_TRUE(std::regex_match(inf_.Value("Version", "ClassGuid"), std::regex("\\{[0-9A-Fa-f-]{36}\\}")));
  const std::vector<std::string> driverVer = inf_.Values("Version", "DriverVer");
  ASSERT_EQ(driverVer.size(), 2u);
  EXPECT_TRUE(std::regex_match(driverVer[0], std::regex("[01][0-9]/[0-3][0-9]/[0-9]{4}")));
  const unsigned v = KV5120_DRIVER_VERSION;
  EXPECT_EQ(driverVer[1], std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xFF) + "." +
                              std::to_string(v >> 8 & 0xFF) + "." + std::to_string(v & 0xFF));
}

TEST_F(InfTest, LeavesNoTextUndefined) {
  // Parse has already put in the [Strings] texts, and an unknown %key% keeps its percent signs, so
  // any '%' left here is a string that was never defined.
  for (const char* section : {"Version", "Manufacturer", "SourceDisksNames"})
    for (const InfLine& line : inf_.Lines(section))
      for (const std::string& value : line.values)
        EXPECT_EQ(value.find('%'), std::string::npos) << "[" << section << "] " << value;
  // The key of a model line is its display name.
  EXPECT_EQ(inf_.Lines(models_).front().key.find('%'), std::string::npos);
}

TEST_F(InfTest, CopiesTheDriverIntoTheDriversFolder) {
  bool listed = false;
  for (const std::string& copy : inf_.Values(Install(""), "CopyFiles"))
    for (const InfLine& line : inf_.Lines(copy))
      if (line.key.empty() && !line.values.empty() && InfLower(line.values[0]) == "kv5120.sys") listed = true;
  EXPECT_TRUE(listed) << "no CopyFiles section of " << Install("") << " lists kv5120.sys";
  EXPECT_FALSE(inf_.Values("SourceDisksFiles", "kv5120.sys").empty());
}

TEST_F(InfTest, AddsTheInterfaceClassTheDriverRegisters) {
  const std::vector<std::string> add = inf_.Values(Install(".Interfaces"), "AddInterface");
  ASSERT_FALSE(add.empty()) << "no AddInterface in [" << Install(".Interfaces") << "]";
  // Compared in lower case, since Text writes upper-case hex.
  EXPECT_EQ(InfLower(add[0]), InfLower(Text(GUID_CLASS_KV5120)));
  // Registered without a reference string, as the driver does.
  EXPECT_TRUE(add.size() < 2 || add[1].empty());
}

TEST_F(InfTest, NamesTheWmiBlockTheDriverRegisters) {
  const std::vector<std::string> wmi = inf_.Values(Install(".WMI"), "WMIInterface");
  ASSERT_FALSE(wmi.empty()) << "no WMIInterface in [" << Install(".WMI") << "]";
  EXPECT_EQ(InfLower(wmi[0]), InfLower(Text(KV5120_WMI_GUID)));
  // WMIInterface takes a GUID, flags and a section name; that third value's section must set
  // Security.
  ASSERT_EQ(wmi.size(), 3u);
  EXPECT_FALSE(inf_.Value(wmi[2], "Security").empty());
}

// The driver reads "KvIdleEnable" from an absolute key under the services:
// the INF must install the driver as that service and write the value there,
// or the driver never sees it.
TEST_F(InfTest, WritesTheRegistryValueWhereTheDriverReadsIt) {
  // Captures the service name and the rest of the path below it, ignoring case; when several
  // literals match, the last one scanned wins.
  const std::regex serviceKey(R"(\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\([^\\]+)\\(.+))",
                              std::regex::icase);
  std::string service, subkey;
  bool readsIdleEnable = false;
  for (const std::string& literal : DriverWideLiterals()) {
    std::smatch m;
    if (std::regex_match(literal, m, serviceKey)) {
      service = m[1];
      subkey = m[2];
    }
    if (literal == "KvIdleEnable") readsIdleEnable = true;
  }
  ASSERT_FALSE(service.empty()) << "no services key among the driver's wide literals";
  ASSERT_TRUE(readsIdleEnable) << "the driver's sources do not name KvIdleEnable";

  const std::vector<std::string> add = inf_.Values(Install(".Services"), "AddService");
  ASSERT_GE(add.size(), 3u) << "no AddService in [" << Install(".Services") << "]";
  EXPECT_EQ(InfLower(add[0]), InfLower(service));
  // Base 0 accepts both "2" and "0x00000002"; flag 0x2 makes the service the device's function
  // driver.
  EXPECT_NE(std::stoul(add[1], nullptr, 0) & 0x2, 0u) << "not the device's function driver";
  const std::string serviceSection = add[2];
  // ServiceType 1 is a kernel driver.
  EXPECT_EQ(inf_.Value(serviceSection, "ServiceType"), "1");
  EXPECT_TRUE(std::regex_match(inf_.Value(serviceSection, "ServiceBinary"), std::regex(R"(.*\\kv5120\.sys)")));

  bool written = false;
  for (const std::string& addReg : inf_.Values(serviceSection, "AddReg"))
    for (const InfLine& line : inf_.Lines(addReg)) {
      const std::vector<std::string>& v = line.values;
      // AddReg lines have no key: root, subkey, value name, flags, data; shorter lines and other
      // value names are passed over.
      if (!line.key.empty() || v.size() < 5 || v[2] != "KvIdleEnable") continue;
      EXPECT_EQ(InfLower(v[0]), "hkr") << "HKR of a service install is the service's key";
      EXPECT_EQ(InfLower(v[1]), InfLower(subkey));
      // The mask keeps the type bits and bit 0: flags 0x00010001 pass as a 32-bit value, while
      // 0x00010000 fails.
      EXPECT_EQ(std::stoul(v[3], nullptr, 0) & 0xFFFF0001u, 0x00010001u) << "not a 32-bit value";
      EXPECT_EQ(v[4], "0") << "selective suspend stays off unless set by hand";
      written = true;
    }
  EXPECT_TRUE(written) << "no AddReg of " << serviceSection << " writes KvIdleEnable";
}

// One text covers a comment line, a trailing comment, a quoted ';', doubled quotes, a [Strings]
// entry used before it is defined, an unknown %12% and %%, then three texts Parse must refuse.
TEST(InfFileTest, ReadsQuotesCommentsAndStrings) {
  InfFile inf;
  std::string error;
  ASSERT_TRUE(inf.Parse("; head\r\n[Version]\r\nSignature = \"$WINDOWS NT$\" ; a note\r\n"
                        "[A]\r\nKey = %Name%, \"x;y\", %12%\\f.sys, \"say \"\"hi\"\"\", 100%%\r\nbare, list\r\n"
                        "[strings]\r\nname = \"The \"\"name\"\"\"\r\n",
                        &error))
      << error;
  EXPECT_EQ(inf.Value("version", "SIGNATURE"), "$WINDOWS NT$");
  EXPECT_EQ(inf.Values("A", "key"),
            (std::vector<std::string>{"The \"name\"", "x;y", "%12%\\f.sys", "say \"hi\"", "100%"}));
  ASSERT_EQ(inf.Lines("A").size(), 2u);
  EXPECT_EQ(inf.Lines("A")[1].values, (std::vector<std::string>{"bare", "list"}));
  // An unclosed section header, a line before any section and an unclosed quote each make Parse
  // return false.
  EXPECT_FALSE(inf.Parse("[Version\n", &error));
  EXPECT_FALSE(inf.Parse("Key = 1\n", &error));
  EXPECT_FALSE(inf.Parse("[A]\nKey = \"open\n", &error));
}

}  // namespace
