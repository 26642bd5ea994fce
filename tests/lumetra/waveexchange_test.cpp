/*
 * Tests the text exchange format for waveforms and the storing of an imported waveform.
 * WriteExchangeText turns a list of WaveEntry (number, program, note, power limit) into text that
 * starts with the line "LumetraWaveforms 1" and a comment line with the title. ReadExchangeText
 * parses the text back, checking powers against a maximum of 200, and returns either the entries
 * or the line and reason of the first refusal. StoreWaveEntry saves one entry through a
 * StoreContext into the waveform data file, the notes file, the PowerLimit settings and the logs.
 * The language table is loaded with only a comment line, so each message shows as its key.
 */
#include "waveexchange.h"
#include "wavestore.h"

#include "languagetext.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "wavedatafiles.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

// Builds five rows with awkward values: a mode containing '|' and a backslash, parameters that
// need more than six decimals, and a STOP last row. The note carries non-ASCII text, '|', a
// newline, a backslash and a trailing space. Each row's fields are number, mode, command, first
// parameter, condition and second parameter.
WaveEntry Example(int number)
{
    WaveEntry e;
    e.number = number;
    WaveProgram& w = e.program;
    w.iCommandCounts = 5;
    const WaveCommand rows[] = {
        {0, "NULL", "SPT", 10.125, "", 100},
        {1, "NULL", "WAIT", 0.1, "fall edge", 100},
        {2, "odd|mode\\", "OUT", 3, "rise edge", 7},
        {7, "NULL", "SPR", 1.0000001, "", 0},
        {4, "NULL", "STOP", 1e-7, "", 123456.789012345},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        w.rows[i] = rows[i];
    w.iWaveFormNumber = number;
    w.iCWorQCW = 1;
    w.iPulseorLevel = 3;
    w.dForeQunecy = 2.5;
    w.dUpTime = 0.3;
    w.iEnableWobble = 1;
    w.iWobbleNo = 2;
    w.dCwDuty = 33.3333;
    e.note = "焊点 A | line\nnext \\ end ";
    e.limitEnabled = true;
    e.limitLower = 90;
    e.limitUpper = 150;
    return e;
}

TEST(WaveExchange, WrittenAndReadBackHoldsTheSameWaveformsNotesAndLimits)
{
    // A table with just a BOM and a comment leaves every key untranslated, so refusal reasons
    // contain the keys themselves.
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
    WaveEntry empty;
    empty.number = 31;
    empty.program.iCommandCounts = 1;
    empty.program.rows[0].strCommand = "STOP";
    empty.program.iWaveFormNumber = 31;
    const std::vector<WaveEntry> entries = {Example(3), empty};
    // The newline in the title becomes a space in the comment line, as the next check shows.
    const std::string text = WriteExchangeText(entries, "Lumetra test\nstation");
    // rfind with position 0 checks that the text starts with the version and comment lines.
    EXPECT_EQ(text.rfind("LumetraWaveforms 1\n; Lumetra test station\n", 0), 0u) << text;

    // 200 is the maximum power; a row power of 250 is refused in the next test.
    const ExchangeRead read = ReadExchangeText(text, 200, 0);
    ASSERT_TRUE(read.Ok()) << read.line << ": " << read.reason;
    ASSERT_EQ(read.entries.size(), 2u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(read.entries[i].number, entries[i].number);
        // SameStoredContent compares the program as the data file keeps it.
        EXPECT_TRUE(SameStoredContent(read.entries[i].program, entries[i].program)) << i;
        EXPECT_EQ(read.entries[i].note, entries[i].note);
        EXPECT_EQ(read.entries[i].limitEnabled, entries[i].limitEnabled);
        EXPECT_EQ(read.entries[i].limitLower, entries[i].limitLower);
        EXPECT_EQ(read.entries[i].limitUpper, entries[i].limitUpper);
    }
    // Exact numbers, not the data file's six decimals.
    EXPECT_EQ(read.entries[0].program.rows[3].dParameterOne, 1.0000001);
    EXPECT_EQ(read.entries[0].program.rows[4].dParameterOne, 1e-7);

    // Windows line ends and a byte-order mark read the same.
    const std::string crlf = "\xEF\xBB\xBF" + std::regex_replace(text, std::regex("\n"), "\r\n");
    EXPECT_TRUE(ReadExchangeText(crlf, 200, 0).Ok());
}

// Each refusal names its line; the file is the example with one change.
TEST(WaveExchange, RefusesWhatItCannotReadByLine)
{
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
    const std::string good = WriteExchangeText({Example(3)}, "");
    // Lines of the example: 1 version, 2 blank, 3 [Waveform 3], 4 Note,
    // 5-7 limits, 8-18 the waveform-level values, 19 iCommandCounts, 20-24
    // rows, 25 blank, 26 [End].
    auto replaced = [&](const std::string& from, const std::string& to) {
        // Replaces only the first occurrence. The EXPECT_NE flags a case whose text is not in the
        // example and so would test nothing.
        const size_t at = good.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        std::string t = good;
        return t.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* mentions;
    };
    const Case cases[] = {
        {"newer version", replaced("LumetraWaveforms 1", "LumetraWaveforms 2"), 1, "2"},
        {"not an exchange file", "<Datas><iCommandCountsGroup>1</iCommandCountsGroup></Datas>\n", 1, "LumetraWaveforms 1"},
        {"empty file", "", 1, "LumetraWaveforms 1"},
        {"truncated in a row", good.substr(0, good.find("Row4=")), 22, "[End]"},
        {"truncated before its end line", good.substr(0, good.find("[End]")), 25, "[End]"},
        {"value out of range", replaced("iWobbleNo=2", "iWobbleNo=4"), 18, "iWobbleNo"},
        {"negative limit", replaced("LimitLower=90", "LimitLower=-1"), 6, "LimitLower"},
        {"power above the maximum", replaced("Row1=SPT|10.125||100|", "Row1=SPT|10.125||250|"), 20, "250"},
        {"decimal comma", replaced("dUpTime=0.3", "dUpTime=0,3"), 11, "0,3"},
        {"unknown command", replaced("Row4=SPR", "Row4=SPX"), 23, "SPX"},
        {"unknown key", replaced("Note=", "Notiz="), 4, "Notiz"},
        {"duplicate key", replaced("dUpTime=0.3", "dUpTime=0.3\ndUpTime=0.4"), 12, "dUpTime"},
        {"missing row", replaced("iCommandCounts=5", "iCommandCounts=6"), 3, "Row6"},
        {"waveform number out of range", replaced("[Waveform 3]", "[Waveform 32]"), 3, "32"},
        {"last row not STOP", replaced("Row5=STOP|1e-07||123456.789012345", "Row5=WAIT|1e-07||100"), 24, "DLG_TEXT_COM_22"},
        {"peak outside the limit", replaced("LimitUpper=150", "LimitUpper=99"), 5, "DLG_TEXT_COM_20"},
        {"QCW frequency above the pulse's", replaced("dForeQunecy=2.5", "dForeQunecy=500"), 10, "DLG_TEXT_COM_21"},
        {"SPR rate of 0", replaced("Row4=SPR|1.0000001|", "Row4=SPR|0|"), 23, "DLG_TEXT_COM_18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExchangeRead read = ReadExchangeText(c.text, 200, 0);
        ASSERT_FALSE(read.Ok());
        EXPECT_EQ(read.line, c.line) << read.reason;
        EXPECT_NE(read.reason.find(c.mentions), std::string::npos) << read.reason;
        EXPECT_TRUE(read.entries.empty() || c.line > 3);
    }
}

TEST(WaveExchange, EmptyWaveformIsNoRowsOrOneWithoutCommand)
{
    WaveProgram w;
    // A default WaveProgram counts as empty, as does one with zero rows; a single STOP row does
    // not.
    EXPECT_TRUE(IsEmptyWaveform(w));
    w.iCommandCounts = 0;
    EXPECT_TRUE(IsEmptyWaveform(w));
    w.iCommandCounts = 1;
    w.rows[0].strCommand = "STOP";
    EXPECT_FALSE(IsEmptyWaveform(w));
}

// What a store leaves behind is what a save leaves, plus the note and limit.
TEST(WaveStore, WritesTheDataFileNoteLimitAndRecords)
{
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
    testsupport::TempDir dir;
    fs::create_directory(dir.path() / "WaveData");
    ProgramData data;
    LoadProgramData(dir.path(), data);
    // The maximum power is 200, so the later row power of 250 is refused.
    data.waves.dMaxPower = 200;
    WaveNotes notes;
    CLog log;
    // The modification log goes under WaveModifylog, which the test later searches recursively.
    log.OpenDailyCsv("WaveModifylog");
    StoreContext context{data, notes, log};
    context.user = "管理员";
    context.what = "导入波形";

    WaveEntry entry = Example(7);
    const StoreResult stored = StoreWaveEntry(context, entry);
    ASSERT_EQ(stored.outcome, StoreOutcome::Stored) << stored.message;
    WaveProgram onDisk;
    ASSERT_TRUE(ReadSavedWaveform(dir.path(), 7, onDisk));
    EXPECT_TRUE(SameStoredContent(onDisk, entry.program));
    EXPECT_EQ(onDisk.iWaveFormNumber, 7);
    WaveNotes reread;
    ReadNotesFile(dir.path(), reread);
    EXPECT_EQ(reread.note[7], entry.note);
    // The limit is kept in the PowerLimit section under E, L and H followed by the waveform
    // number.
    int enabled = 0, lower = 0, upper = 0;
    CReadWriteOperate ini;
    ini.ReadValue("PowerLimit", "E7", enabled);
    ini.ReadValue("PowerLimit", "L7", lower);
    ini.ReadValue("PowerLimit", "H7", upper);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(lower, 90);
    EXPECT_EQ(upper, 150);
    EXPECT_TRUE(fs::exists(dir.path() / "WaveLog" / "Wave7.csv"));
    std::string modifications;
    for (const auto& f : fs::recursive_directory_iterator(dir.path() / "WaveModifylog"))
        if (f.is_regular_file())
            modifications += testsupport::ReadAll(f.path());
    EXPECT_NE(modifications.find("波形号=7"), std::string::npos);
    // The log records each changed setting as old -> new.
    EXPECT_NE(modifications.find("PowerLimit/E7: 0 -> 1"), std::string::npos);

    // A waveform the save would refuse changes nothing.
    entry.number = 8;
    // A power of 250 is above the 200 maximum, so this entry is refused with DLG_TEXT_COM_17.
    entry.program.rows[0].dParameterTwo = 250;
    const std::string before = testsupport::ReadAll(WaveFilePath(dir.path(), 8));
    const StoreResult refused = StoreWaveEntry(context, entry);
    EXPECT_EQ(refused.outcome, StoreOutcome::Refused);
    EXPECT_EQ(refused.message, "DLG_TEXT_COM_17");
    EXPECT_EQ(testsupport::ReadAll(WaveFilePath(dir.path(), 8)), before);
    // The note is not stored either; waveform 8 keeps its default note, its number as text.
    EXPECT_EQ(notes.note[8], "8");
    // Clears the program folder so later tests do not use this test's temporary one.
    SetProgramFolder({});
}

} // namespace
