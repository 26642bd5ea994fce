/*
 * Tests the language table, which loads key=value text from a byte buffer or file into a map,
 * along with the placeholder filler and the language-index lookups. The two encoders turn UTF-8
 * literals into UTF-16 byte strings, and Load feeds them to the process-wide
 * LanguageTable::Instance(). Because that table is a single shared object, each load replaces what
 * an earlier test left. The LoadFromFile test relies on this: the entry it loaded itself must
 * survive a failed load and then vanish after a successful one.
 */
#include "languagetext.h"
#include "textcodec.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using lumetra::LanguageTable;

// Writes each UTF-16 code unit low byte first; for example, U+4E3B becomes the bytes 3B 4E.
std::string Utf16Le(const std::string& utf8)
{
    std::string out;
    for (char16_t u : lumetra::Utf8ToUtf16(utf8)) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// Same as Utf16Le, but high byte first, so U+4E3B becomes 4E 3B.
std::string Utf16Be(const std::string& utf8)
{
    std::string out;
    for (char16_t u : lumetra::Utf8ToUtf16(utf8)) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

// Every buffer given here is expected to load with result 0. EXPECT rather than ASSERT keeps the
// test going after a failure. The entries are returned by value for comparison.
std::map<std::string, std::string> Load(const std::string& bytes)
{
    EXPECT_EQ(LanguageTable::Instance().LoadFromBuffer(bytes), 0);
    return LanguageTable::Instance().Entries();
}

TEST(LanguageText, LineRules)
{
    // Lines starting with "##" give no entry. Keys and values lose surrounding spaces and tabs,
    // and only the first '=' splits. Lines without '=' are dropped, and a later duplicate wins.
    // CRLF and LF both end a line, and the last line needs no terminator.
    const std::string file =
        "## DLG_TITLE_MAIN=commented out\r\n"
        "   DLG_TITLE_MAIN   =   Lumetra 主窗口  \r\n"
        "A=B=C\r\n"
        "x\r\n"
        "\r\n"
        "no equals sign here\r\n"
        "LIST_NUMBER=No.\r\n"
        "LIST_NUMBER=Number\r\n"
        "EMPTY=\t\r\n"
        "\tCase=lower\n"
        "CASE=upper";
    const std::map<std::string, std::string> expected = {
        {"DLG_TITLE_MAIN", "Lumetra 主窗口"},
        {"A", "B=C"},
        {"LIST_NUMBER", "Number"},
        {"EMPTY", ""},
        {"Case", "lower"},
        {"CASE", "upper"},
    };
    EXPECT_EQ(Load("\xFF\xFE" + Utf16Le(file)), expected);

    // Text returns the key itself when the key is absent or its value is empty. Lookup is
    // case-sensitive, so "case" finds neither "Case" nor "CASE".
    LanguageTable& t = LanguageTable::Instance();
    EXPECT_EQ(t.Text("DLG_TITLE_MAIN"), "Lumetra 主窗口");
    EXPECT_EQ(t.Text("DLG_TEXT_COM_28"), "DLG_TEXT_COM_28");
    EXPECT_EQ(t.Text("EMPTY"), "EMPTY");
    EXPECT_EQ(t.Text("case"), "case");
    EXPECT_EQ(t.Text(""), "");
}

TEST(LanguageText, ByteOrderMarkDecidesTheEncoding)
{
    // The final character takes four UTF-8 bytes, so the UTF-16 forms carry it as a surrogate pair
    // that must decode back intact.
    const std::string line = "DLG_TEXT_COM_1=串口打开失败 \xF0\x9F\x98\x80\r\nLIST_COMMAND=Befehl\r\n";
    const std::map<std::string, std::string> expected = {
        {"DLG_TEXT_COM_1", "串口打开失败 \xF0\x9F\x98\x80"}, {"LIST_COMMAND", "Befehl"}};
    EXPECT_EQ(Load("\xFF\xFE" + Utf16Le(line)), expected);
    // A buffer without a byte-order mark is read as UTF-16 LE.
    EXPECT_EQ(Load(Utf16Le(line)), expected); // no mark: UTF-16 LE
    EXPECT_EQ(Load("\xFE\xFF" + Utf16Be(line)), expected);
    EXPECT_EQ(Load("\xEF\xBB\xBF" + line), expected);
}

TEST(LanguageText, KeyLengthAndChunks)
{
    const std::string key255(255, 'K');
    const std::string key256(256, 'L');
    // 2046 characters per chunk: a long line's rest is a line of its own.
    const std::string longValue = std::string(2042, 'v') + "REST=tail";
    // Lines are read in chunks of at most 2046 characters. "LONG=" (5) plus 2041 'v' fills one
    // chunk, so the leftover "vREST=tail" becomes its own entry. A 255-character key is kept,
    // while a 256-character key drops its whole line.
    const std::string file = key255 + "=ok\n" + key256 + "=ignored\nLONG=" + longValue + "\n";
    const auto entries = Load(Utf16Le(file));
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.at(key255), "ok");
    EXPECT_EQ(entries.count(key256), 0u);
    EXPECT_EQ(entries.at("LONG"), std::string(2041, 'v'));
    EXPECT_EQ(entries.at("vREST"), "tail");

    // A line of exactly 2045 characters and its line feed fit one chunk.
    const auto exact = Load(Utf16Le("E=" + std::string(2043, 'e') + "\nNEXT=1\n"));
    EXPECT_EQ(exact.at("E"), std::string(2043, 'e'));
    EXPECT_EQ(exact.at("NEXT"), "1");
}

TEST(LanguageText, OddBytesNeverCrash)
{
    // The high-surrogate case reads as A = U+D800 followed by a line feed. The loop expects each
    // input, even an empty one, to load with result 0.
    const std::string inputs[] = {
        "", "\xFF", "\xFF\xFE", "\xFE\xFF\x00", "\xEF\xBB\xBF\xFF\xFE=\xC0",
        std::string("\xFF\xFE" "A\0=\0\x00\xD8\n\0", 10),   // lone high surrogate as text
        std::string("\xFF\xFE\x00\xDC=\0x\0", 8),           // lone low surrogate as key
        std::string(5000, '\0'), std::string(4097, '='),
    };
    for (const std::string& in : inputs)
        Load(in);
    const auto entries = Load(std::string("\xFF\xFE" "A\0=\0\x00\xD8\n\0", 10));
    // A lone surrogate in a value becomes U+FFFD, written as the UTF-8 bytes EF BF BD.
    EXPECT_EQ(entries.at("A"), "\xEF\xBF\xBD");
}

TEST(LanguageText, LoadFromFile)
{
    testsupport::TempDir dir;
    LanguageTable& t = LanguageTable::Instance();
    ASSERT_EQ(t.LoadFromBuffer(Utf16Le("KEEP=me\n")), 0);
    // An empty path and a missing file both return -1 without touching the table.
    EXPECT_EQ(t.Load(""), -1);
    EXPECT_EQ(t.Load(dir / "language_en.ini"), -1);
    EXPECT_EQ(t.Text("KEEP"), "me"); // a failed load leaves the table as it was

    std::ofstream(dir / "language_en.ini", std::ios::binary) << "\xFF\xFE" + Utf16Le("DLG_TITLE_LOGIN=Login\r\n");
    EXPECT_EQ(t.Load(dir / "language_en.ini"), 0);
    // A successful load drops every earlier entry, so KEEP is gone.
    EXPECT_EQ(t.Entries(), (std::map<std::string, std::string>{{"DLG_TITLE_LOGIN", "Login"}}));
}

TEST(LanguageText, LanguageIndexPicksFileAndMenu)
{
    struct Case {
        int type;
        const char* file;
        int menu;
    };
    // Indexes outside 0–7 (here 8, 9 and -1) fall back to index 0's file and menu.
    const Case cases[] = {
        {0, "language_chs.ini", 143}, {1, "language_en.ini", 144}, {2, "language_hug.ini", 147},
        {3, "language_ind.ini", 148}, {4, "language_ger.ini", 145}, {5, "language_spa.ini", 146},
        {6, "language_rus.ini", 149}, {7, "language_fra.ini", 150}, {8, "language_chs.ini", 143},
        {9, "language_chs.ini", 143}, {-1, "language_chs.ini", 143},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumetra::LanguageFileName(c.type), c.file) << c.type;
        EXPECT_EQ(lumetra::MenuResourceId(c.type), c.menu) << c.type;
    }
    EXPECT_EQ(lumetra::NormalizeLanguageType(9), 0);
    EXPECT_EQ(lumetra::NormalizeLanguageType(7), 7);
    // The path is built as folder / "language" / file name.
    EXPECT_EQ(lumetra::LanguageFilePath("/opt/lumetra", 1),
              std::filesystem::path("/opt/lumetra/language/language_en.ini"));
}

} // namespace

TEST(LanguageText, FillTextReplacesNumberedPlaceholders)
{
    struct Case {
        const char* text;
        std::initializer_list<std::string_view> args;
        const char* expected;
    };
    // %N takes the Nth argument, counting from 1. A placeholder with no argument and a bare % stay
    // as written. In "%%1" the first % is literal.
    const Case cases[] = {
        {"row %1: %2", {"3", "GOTO"}, "row 3: GOTO"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"no argument %1", {}, "no argument %1"},
        {"100 %", {"x"}, "100 %"},
        {"%%1", {"x"}, "%x"},
        {"文件 %1 未保存", {"WaveData_0.xml"}, "文件 WaveData_0.xml 未保存"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lumetra::FillText(c.text, c.args), c.expected) << c.text;
}
