/*
 * Tests CReadWriteOperate, which reads and writes typed values in system.ini inside the program
 * folder. The fixture points the program folder at a fresh temporary folder before each test and
 * clears it afterwards, so every file path resolves there. The cases cover UTF-16 files, C-style
 * number conversion, absent keys, the power scale rule, the written formats, short truncation,
 * string length limits and a write into a missing folder.
 */
#include "programfolder.h"
#include "readwriteoperate.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

using lumetra::CReadWriteOperate;

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ReadWriteOperate : public ::testing::Test {
protected:
    // The settings file path is derived from the program folder, so this must run before any read
    // or write. TearDown empties it so no later test inherits a removed folder.
    void SetUp() override { lumetra::SetProgramFolder(dir_.path()); }
    void TearDown() override { lumetra::SetProgramFolder({}); }

    void WriteIni(const std::string& text)
    {
        // Binary mode writes "\r\n" exactly as given.
        std::ofstream(dir_ / "system.ini", std::ios::binary) << text;
    }
    std::string IniText() const { return ReadAll(dir_ / "system.ini"); }

    testsupport::TempDir dir_;
    CReadWriteOperate rw_;
};

// "system.ini" as the platform's profile functions write it: UTF-16 with a
// byte-order mark. Every key reads, and a write keeps the encoding and the
// other lines.
TEST_F(ReadWriteOperate, Utf16SettingsFileReadsAndStaysUtf16)
{
    // Encodes UTF-16LE with the FF FE mark, low byte first. It handles single code units only,
    // which is enough for this text.
    auto utf16 = [](std::u16string_view text) {
        std::string out = "\xFF\xFE";
        for (char16_t u : text) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        }
        return out;
    };
    WriteIni(utf16(u"[Language]\r\nLanguageType=1\r\n[SETTING]\r\nK=120.5\r\n[DRAW]\r\nIP=激光 192.168.0.2\r\n"));
    int language = -1;
    double k = 0;
    std::string ip;
    rw_.ReadValue("Language", "LanguageType", language);
    rw_.ReadValue("SETTING", "K", k);
    EXPECT_EQ(rw_.ReadValue("DRAW", "IP", ip), 14);
    EXPECT_EQ(language, 1);
    EXPECT_EQ(k, 120.5);
    EXPECT_EQ(ip, "激光 192.168.0.2");

    // A nonzero result means the write succeeded. An existing key is replaced in place and a new
    // section is appended at the end, still in UTF-16 with CRLF line ends.
    EXPECT_NE(rw_.WriteValue("SETTING", "K", 130.0), 0);
    EXPECT_NE(rw_.WriteValue("COMPORT", "Port", 3), 0);
    EXPECT_EQ(IniText(), utf16(u"[Language]\r\nLanguageType=1\r\n[SETTING]\r\nK=130.000000\r\n[DRAW]\r\n"
                               u"IP=激光 192.168.0.2\r\n[COMPORT]\r\nPort=3\r\n"));
    rw_.ReadValue("SETTING", "K", k);
    EXPECT_EQ(k, 130.0);
}

TEST_F(ReadWriteOperate, FileLivesInTheProgramFolder)
{
    std::string folder;
    // The folder comes back with a trailing slash, both as the return value and in the
    // out-parameter.
    EXPECT_EQ(rw_.GetProgramFolder(folder), dir_.path().string() + "/");
    EXPECT_EQ(folder, dir_.path().string() + "/");
    EXPECT_EQ(CReadWriteOperate::SettingsFile(), dir_ / "system.ini");
}

TEST_F(ReadWriteOperate, NumbersReadAsTheCConversionsReadThem)
{
    struct Case {
        const char* text;
        int asInt;
        double asDouble;
    };
    // Cases like atoi, strtol and strtod: "49.9" gives int 49, "1e3" gives int 1. An overflowing
    // int saturates at INT_MAX, while an overflowing double and "nan" read as 0.
    const Case cases[] = {
        {"12abc", 12, 12.0},
        {"-3", -3, -3.0},
        {"+7", 7, 7.0},
        {"49.9", 49, 49.9},
        {"100.000000", 100, 100.0},
        {"letters", 0, 0.0},
        {"", 0, 0.0},
        {"1e3", 1, 1000.0},
        {"99999999999", std::numeric_limits<int>::max(), 99999999999.0},
        {"nan", 0, 0.0},
        {"1e999", 1, 0.0},
    };
    for (const Case& c : cases) {
        WriteIni(std::string("[SETTING]\nV=") + c.text + "\n");
        int i = -1;
        double d = -1.0;
        float f = -1.0f;
        long l = -1;
        // The return value is the length of the text read. These texts are ASCII, so characters
        // equal bytes.
        EXPECT_EQ(rw_.ReadValue("SETTING", "V", i), static_cast<int>(std::string(c.text).size()));
        rw_.ReadValue("SETTING", "V", d);
        rw_.ReadValue("SETTING", "V", f);
        rw_.ReadValue("SETTING", "V", l);
        EXPECT_EQ(i, c.asInt) << c.text;
        EXPECT_DOUBLE_EQ(d, c.asDouble) << c.text;
        EXPECT_FLOAT_EQ(f, static_cast<float>(c.asDouble)) << c.text;
        // The saturated case is not compared for long, because long may be wide enough to hold the
        // full value.
        if (c.asInt != std::numeric_limits<int>::max()) {
            EXPECT_EQ(l, c.asInt) << c.text;
        }
    }
}

TEST_F(ReadWriteOperate, AbsentKeyOverwritesTheCallersDefault)
{
    int i = 5;
    double d = 5.0;
    short s = 5;
    std::string text = "default";
    // Even with no file, the read returns 0 and writes 0 over the caller's default.
    EXPECT_EQ(rw_.ReadValue("SETTING", "K", d), 0); // no file at all
    EXPECT_EQ(d, 0.0);
    WriteIni("[SETTING]\nK=1\n");
    EXPECT_EQ(rw_.ReadValue("SETTING", "Missing", i), 0);
    EXPECT_EQ(rw_.ReadValue("Missing", "K", s), 0);
    EXPECT_EQ(rw_.ReadValue("SETTING", "Missing", text), 0);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(text, "");
}

TEST_F(ReadWriteOperate, PowerScaleStartUpRule)
{
    struct Case {
        const char* text;
        double scale;
    };
    const Case cases[] = {
        {"49.9", 100.0}, {"50", 50.0}, {"150", 150.0}, {"150.000001", 100.0},
        {"letters", 100.0}, {"", 100.0}, {"120.5", 120.5},
    };
    // ClampPowerScale keeps 50..150 and gives 100 for anything else. Unreadable text reads as 0,
    // so it gives 100; "150.000001" lies above 150 and also gives 100.
    for (const Case& c : cases) {
        WriteIni(std::string("[SETTING]\nK=") + c.text + "\n");
        double k = 0.0;
        rw_.ReadValue("SETTING", "K", k);
        EXPECT_EQ(lumetra::ClampPowerScale(k), c.scale) << c.text;
    }
    EXPECT_EQ(lumetra::ClampPowerScale(std::nan("")), 100.0);
}

TEST_F(ReadWriteOperate, WritesInTheFormatsOfTheFile)
{
    WriteIni("; settings of machine 4\r\n[SETTING]\r\nK=80.000000\r\n[Other]\r\nA=1\r\n");
    // Section and key match regardless of case, so this updates the existing K. The comment line
    // and the other section are kept.
    EXPECT_NE(rw_.WriteValue("setting", "k", 100.0), 0);
    EXPECT_NE(rw_.WriteValue("Mode2", "DIA", 1.5f), 0);
    EXPECT_NE(rw_.WriteValue("Mode2", "FREQ", -3), 0);
    EXPECT_NE(rw_.WriteValue("Mode2", "Type", static_cast<short>(-2)), 0);
    EXPECT_NE(rw_.WriteValue("Mode2", "L", 123456L), 0);
    EXPECT_NE(rw_.WriteValue("DRAW", "IP", "192.168.1.20"), 0);
    // Floats and doubles are written with six decimals, integers as they are. New sections are
    // appended in the order they are first written.
    EXPECT_EQ(IniText(),
              "; settings of machine 4\r\n[SETTING]\r\nK=100.000000\r\n[Other]\r\nA=1\r\n"
              "[Mode2]\r\nDIA=1.500000\r\nFREQ=-3\r\nType=-2\r\nL=123456\r\n"
              "[DRAW]\r\nIP=192.168.1.20\r\n");
}

TEST_F(ReadWriteOperate, ShortIsTruncatedTo16Bits)
{
    // 70000 - 65536 = 4464, and -32769 + 65536 = 32767, which is what keeping the low 16 bits
    // gives.
    WriteIni("[A]\nV=70000\nW=-32769\n");
    short v = 0;
    short w = 0;
    rw_.ReadValue("A", "V", v);
    rw_.ReadValue("A", "W", w);
    EXPECT_EQ(v, 4464);
    EXPECT_EQ(w, 32767);
}

TEST_F(ReadWriteOperate, StringsReadBackAtMost254Characters)
{
    const std::string longText(300, 'x');
    ASSERT_NE(rw_.WriteValue("DRAW", "IP", longText), 0);
    std::string text;
    // 300 characters are written, but only 254 are read back.
    EXPECT_EQ(rw_.ReadValue("DRAW", "IP", text), 254);
    EXPECT_EQ(text, std::string(254, 'x'));

    // Characters, not bytes; a pair that does not fit is not cut in half.
    std::string wide;
    for (int i = 0; i < 253; ++i)
        wide += "波";
    // This four-byte character needs two UTF-16 units, at positions 254 and 255. Only 254 fit, so
    // the whole pair is dropped, leaving 253 characters, or 759 bytes.
    wide += "\xF0\x9F\x98\x80";
    ASSERT_NE(rw_.WriteValue("DRAW", "Name", wide), 0);
    EXPECT_EQ(rw_.ReadValue("DRAW", "Name", text), 253);
    EXPECT_EQ(text, wide.substr(0, 253 * 3));
}

TEST_F(ReadWriteOperate, FailedWriteIsSilentAndLeavesNothing)
{
    // The folder does not exist. The write returns 0 and does not create it.
    lumetra::SetProgramFolder(dir_ / "not-there");
    EXPECT_EQ(rw_.WriteValue("SETTING", "K", 100.0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "not-there"));
}

} // namespace
