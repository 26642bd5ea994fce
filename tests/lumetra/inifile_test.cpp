/*
 * Tests IniDocument, which parses raw file bytes, answers lookups, changes single values and gives
 * the bytes back through Text(), together with ReadIniValue and WriteIniValue, which apply it to
 * files on disk. Lookups ignore case in section and key names, use the first section with a given
 * name, trim values and drop one pair of quotes. Set rewrites only the line of an existing key,
 * appends a new key at the end of its section and a new section at the end of the file, using the
 * file's own line ending. A UTF-8 mark, UTF-16 in either byte order, untouched lines and odd bytes
 * all come back unchanged. Names or values that would break into other lines are refused.
 */
#include "inifile.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using lumetra::IniDocument;

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seeds the value with "stale" so that a miss must clear it to empty, and returns "<absent>" so a
// missing key can be told apart from a key whose value is empty, such as Bare.
std::string Get(const IniDocument& doc, std::string_view section, std::string_view key)
{
    std::string value = "stale";
    if (!doc.Get(section, key, value)) {
        EXPECT_EQ(value, "");
        return "<absent>";
    }
    return value;
}

// UTF-16 bytes of a text, little- or big-endian, without a byte-order mark.
std::string Utf16(std::u16string_view text, bool bigEndian = false)
{
    // Splits each code unit into its high and low byte and writes them in the chosen order. For
    // example u'A' (0x0041) becomes "A\0" little-endian and "\0A" big-endian. Surrogates get no
    // special handling, so a lone one passes through as a plain unit.
    std::string out;
    for (char16_t u : text) {
        char high = static_cast<char>(u >> 8);
        char low = static_cast<char>(u & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

// Covers a comment, a key before any section, spaces around key and value, a quoted value, a key
// without "=", a blank line, and a later section whose name differs from the first only in case.
const char kSample[] =
    "; machine settings\r\n"
    "top=outside any section\r\n"
    "[SETTING]\r\n"
    "  K = 49.9  \r\n"
    "; power scale in percent\r\n"
    "Name=\"quoted text\"\r\n"
    "Bare\r\n"
    "\r\n"
    "[Language]\r\n"
    "LanguageType=1\r\n"
    "[setting]\r\n"
    "K=77\r\n"
    "Extra=only in the second one\r\n";

TEST(IniDocument, LooksUpLikeThePrivateProfileFunctions)
{
    const IniDocument doc = IniDocument::Parse(kSample);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"SETTING", "K", "49.9"},              // trimmed
        {"setting", "k", "49.9"},              // case-insensitive, first section wins
        {"Setting", "Name", "quoted text"},    // one pair of quotes removed
        {"SETTING", "Bare", ""},               // key without "="
        {"SETTING", "Extra", "<absent>"},      // lives only in the later duplicate
        {"LANGUAGE", "languagetype", "1"},
        {"Language", "K", "<absent>"},
        {"Missing", "K", "<absent>"},
        {"SETTING", "top", "<absent>"},        // lines before any section
        {"SETTING", "; power scale in percent", "<absent>"},
        {"SETTING", "", "<absent>"},
    };
    // The section and key are printed with each failure so the failing case can be found.
    for (const Case& c : cases)
        EXPECT_EQ(Get(doc, c.section, c.key), c.value) << c.section << "/" << c.key;
}

TEST(IniDocument, WriteChangesOnlyTheKeyLine)
{
    IniDocument doc = IniDocument::Parse(kSample);
    // The first [SETTING] is the one changed; [setting]'s K=77 stays. The rewritten line keeps the
    // file's spelling "K" but loses the spaces. "bare" matches Bare and becomes "Bare=x". NewKey
    // goes after LanguageType, the end of [Language].
    ASSERT_TRUE(doc.Set("setting", "k", "100.000000"));
    ASSERT_TRUE(doc.Set("Language", "NewKey", "5"));
    ASSERT_TRUE(doc.Set("SETTING", "bare", "x"));
    EXPECT_EQ(doc.Text(),
              "; machine settings\r\n"
              "top=outside any section\r\n"
              "[SETTING]\r\n"
              "K=100.000000\r\n"
              "; power scale in percent\r\n"
              "Name=\"quoted text\"\r\n"
              "Bare=x\r\n"
              "\r\n"
              "[Language]\r\n"
              "LanguageType=1\r\n"
              "NewKey=5\r\n"
              "[setting]\r\n"
              "K=77\r\n"
              "Extra=only in the second one\r\n");
}

TEST(IniDocument, NewSectionGoesToTheEndInTheFilesLineEnds)
{
    // The UTF-8 mark is kept. The file ends in "x=1" with no line end, so that line first gains a
    // "\n", copied from the file, before the new section is appended.
    IniDocument doc = IniDocument::Parse("\xEF\xBB\xBF[A]\nx=1");
    ASSERT_TRUE(doc.Set("COMPORT", "Port", "3"));
    EXPECT_EQ(doc.Text(), "\xEF\xBB\xBF[A]\nx=1\n[COMPORT]\nPort=3\n");
    EXPECT_EQ(Get(doc, "A", "x"), "1");

    // An empty buffer has no line end to copy, so "\r\n" is used.
    IniDocument empty = IniDocument::Parse("");
    ASSERT_TRUE(empty.Set("DRAW", "IP", "192.168.0.10"));
    EXPECT_EQ(empty.Text(), "[DRAW]\r\nIP=192.168.0.10\r\n");

    // A key added to a section in the middle leaves the last line alone.
    IniDocument middle = IniDocument::Parse("[A]\nx=1\n[B]\ny=2");
    // A key added to [A] gets the file's "\n", and [B]'s y=2 still ends without one.
    ASSERT_TRUE(middle.Set("A", "z", "3"));
    EXPECT_EQ(middle.Text(), "[A]\nx=1\nz=3\n[B]\ny=2");
}

// The platform's profile functions write UTF-16 with a byte-order mark: such a
// file is read and written in UTF-16, every line it keeps byte for byte.
TEST(IniDocument, Utf16FilesStayUtf16)
{
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const std::string bom = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        const std::string bytes =
            bom + Utf16(u"; 设置 \xD800 lone\r\n[SETTING]\r\nK = 49.9\r\n[Language]\nLanguageType=1", bigEndian);
        IniDocument doc = IniDocument::Parse(bytes);
        EXPECT_EQ(doc.Text(), bytes);
        EXPECT_EQ(Get(doc, "setting", "k"), "49.9");
        EXPECT_EQ(Get(doc, "Language", "LanguageType"), "1");

        ASSERT_TRUE(doc.Set("SETTING", "K", "100.000000"));
        // LanguageType was the last line and had no end. Before [DRAW] is appended, that line gets
        // "\r\n", the first line end in the file, not the "\n" of the line before it.
        ASSERT_TRUE(doc.Set("Language", "LanguageType", "2"));
        ASSERT_TRUE(doc.Set("DRAW", "Name", "激光")); // in the file's first line end
        EXPECT_EQ(doc.Text(), bom + Utf16(u"; 设置 \xD800 lone\r\n[SETTING]\r\nK=100.000000\r\n[Language]\n"
                                          u"LanguageType=2\r\n[DRAW]\r\nName=激光\r\n",
                                          bigEndian));
        EXPECT_EQ(Get(doc, "DRAW", "Name"), "激光");
    }

    // An odd last byte is no unit; it stays where it was.
    const std::string odd = "\xFF\xFE" + Utf16(u"[A]\r\nk=1") + "Z";
    // The trailing "Z" cannot form a UTF-16 unit. It is carried through parsing and still sits
    // last after k is changed to 2.
    IniDocument doc = IniDocument::Parse(odd);
    EXPECT_EQ(doc.Text(), odd);
    EXPECT_EQ(Get(doc, "A", "k"), "1");
    ASSERT_TRUE(doc.Set("A", "k", "2"));
    EXPECT_EQ(doc.Text(), "\xFF\xFE" + Utf16(u"[A]\r\nk=2") + "Z");
}

TEST(IniDocument, RefusesNamesAndValuesThatWouldSpillIntoOtherLines)
{
    IniDocument doc = IniDocument::Parse("[A]\r\nx=1\r\n");
    // Each name is empty, blank, or holds "=", "[", "]", a leading ";" or a line break, any of
    // which would read back as a different line. Set must return false and leave the text as it
    // was.
    const std::pair<std::string, std::string> bad[] = {
        {"", "x"}, {"A", ""}, {"A", "  "}, {"A", "a=b"}, {"A", "[B]"}, {"A", ";x"},
        {"A]", "x"}, {"A\nB", "x"}, {"A", "x\r\ny"},
    };
    for (const auto& [section, key] : bad)
        EXPECT_FALSE(doc.Set(section, key, "v")) << section << "/" << key;
    EXPECT_FALSE(doc.Set("A", "x", "1\r\n[B]"));
    EXPECT_EQ(doc.Text(), "[A]\r\nx=1\r\n");
}

TEST(IniDocument, OddBuffersNeverBreakTheParser)
{
    // Stray brackets and "\r", embedded NULs, cut-off byte-order marks, 100000 "[" and UTF-16
    // buffers with dangling bytes.
    const std::string buffers[] = {
        "", "[", "]", "[]", "[[]]=]", "=", "==", "\r", "\r\r\n", "[A", "[A]\n=", "[A]\n=x",
        std::string("[A]\0\nk\0=v\0\n", 12), "\xEF\xBB", "\xEF\xBB\xBF", "[A]\nk=\"", "[A]\nk='x\"",
        std::string(100000, '['), "\xFF\xFE", "\xFF\xFE\n", "\xFE\xFF\0", "\xFF\xFE\n\0\r\0",
        std::string("\xFF\xFE\r\0\n\0\0\xD8=\0", 10), "\xFE\xFF\0[\0A\0]\0\n\0k\0=",
    };
    // Each buffer must come back byte for byte. After Set, A/k must read back as "v", whatever the
    // buffer held.
    for (const std::string& b : buffers) {
        IniDocument doc = IniDocument::Parse(b);
        EXPECT_EQ(doc.Text(), b);
        std::string value;
        doc.Get("A", "k", value);
        doc.Set("A", "k", "v");
        EXPECT_EQ(Get(doc, "A", "k"), "v");
    }
}

TEST(IniFile, WriteCreatesTheFileAndKeepsTheRest)
{
    testsupport::TempDir dir;
    const auto file = dir / "system.ini";
    std::string value;
    EXPECT_FALSE(lumetra::ReadIniValue(file, "SETTING", "K", value));

    // The first write creates the file with "\r\n" endings, and the third, named "setting",
    // replaces K in the existing [SETTING].
    ASSERT_TRUE(lumetra::WriteIniValue(file, "SETTING", "K", "100.000000"));
    ASSERT_TRUE(lumetra::WriteIniValue(file, "WOBBLE", "EN", "1"));
    ASSERT_TRUE(lumetra::WriteIniValue(file, "setting", "K", "120.000000"));
    EXPECT_EQ(ReadAll(file), "[SETTING]\r\nK=120.000000\r\n[WOBBLE]\r\nEN=1\r\n");
    EXPECT_TRUE(lumetra::ReadIniValue(file, "Wobble", "en", value));
    EXPECT_EQ(value, "1");
    // A missing folder makes the write fail; the folder is not created.
    EXPECT_FALSE(lumetra::WriteIniValue(dir / "missing/system.ini", "A", "b", "c"));
}

TEST(IniFile, WriteKeepsTheFilesEncoding)
{
    testsupport::TempDir dir;
    const auto file = dir / "system.ini";
    const std::pair<std::string, std::string> files[] = {
        {"\xFF\xFE" + Utf16(u"[SETTING]\r\nK=120\r\n; 注释\r\n"),
         "\xFF\xFE" + Utf16(u"[SETTING]\r\nK=130\r\n; 注释\r\n[WOBBLE]\r\nEN=1\r\n")},
        {"\xEF\xBB\xBF[SETTING]\r\nK=120\r\n; 注释\r\n",
         "\xEF\xBB\xBF[SETTING]\r\nK=130\r\n; 注释\r\n[WOBBLE]\r\nEN=1\r\n"},
    };
    for (const auto& [before, after] : files) {
        // Each pass overwrites the file, so every pass starts from its own "before" bytes: UTF-16
        // little-endian with a mark, then UTF-8 with a mark.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
        std::string value;
        ASSERT_TRUE(lumetra::ReadIniValue(file, "SETTING", "K", value));
        EXPECT_EQ(value, "120");
        ASSERT_TRUE(lumetra::WriteIniValue(file, "SETTING", "K", "130"));
        ASSERT_TRUE(lumetra::WriteIniValue(file, "WOBBLE", "EN", "1"));
        EXPECT_EQ(ReadAll(file), after);
    }
}

} // namespace
