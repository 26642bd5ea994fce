/*
 * Drives SaveCurrentWaveform against a real temporary program folder. Each test edits wave 3's
 * command list and window fields through the fixture, calls Save, and then checks the outcome, the
 * messages shown, the button captions and the files written under WaveLog, WaveModifylog and
 * WaveChange. The fixture loads a language table with no texts, fixes the clock so file names and
 * timestamps are predictable, and opens the daily modification log before any save. A refused save
 * leaves the wave file as it was and creates no log folders, while a save that only appends STOP
 * also stops before the logs.
 */
#include "wavesave.h"

#include "languagetext.h"
#include "programfolder.h"
#include "wavedatafiles.h"
#include "../support/recordingmessages.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;

// Counts newline characters, so a file of CRLF-terminated records gives its record count.
size_t Lines(const std::string& text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Messages show as their keys, so the tests read like the rules.
class WaveSave : public ::testing::Test {
protected:
    // dMaxPower 200 is set before SetList copies the wave into the fields, so the fields carry 200
    // (the record's 最大功率=200.00), the 100 W rows pass and the 250 W rows in later cases exceed it.
    void SetUp() override
    {
        LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
        fs::create_directory(dir.path() / "WaveData");
        LoadProgramData(dir.path(), data);
        data.waves.dMaxPower = 200;
        SetList({{"SPT", 10, 100}, {"WAIT", 20, 100}, {"SPR", 2, 0}, {"STOP", 0, 0}});
        // The daily CSV is opened here, before any save, which is why the first day's file has no
        // header row, while the next day's file, opened by a save, starts with one.
        modLog.OpenDailyCsv("WaveModifylog");
    }
    // Clears the program folder so no later test writes below this test's temporary directory once
    // it is removed.
    void TearDown() override { SetProgramFolder({}); }

    // Replaces the wave's rows with (command, parameter one, parameter two) triples, selects the
    // wave and rebuilds the fields from it, then forces QCW mode (iCWorQCW 1) at 10 Hz, so a test
    // that changes mode or frequency must do it after each SetList.
    void SetList(std::initializer_list<std::tuple<const char*, double, double>> rows, int wave = 3)
    {
        WaveProgram& w = data.waves.programs[static_cast<size_t>(wave)];
        // The count restarts at zero and later rows are not cleared, so only the first
        // iCommandCounts rows form the list.
        w.iCommandCounts = 0;
        for (auto& [cmd, p1, p2] : rows) {
            WaveCommand& r = w.rows[static_cast<size_t>(w.iCommandCounts++)];
            r.strCommand = cmd;
            r.dParameterOne = p1;
            r.dParameterTwo = p2;
        }
        data.waves.SelectWave(wave);
        fields = FieldsFromWave(data, wave);
        fields.iCWorQCW = 1;
        fields.dForeQunecy = 10;
    }

    // A fresh context is built from the fixture's shared state on each call, and its callback
    // collects, in order, every caption the save sets.
    SaveOutcome Save()
    {
        SaveContext ctx{data, gate, messages, modLog, clock, 0, [this](const std::string& c) { captions.push_back(c); }};
        return SaveCurrentWaveform(ctx, fields);
    }

    testsupport::TempDir dir;
    ProgramData data;
    EditGate gate;
    testsupport::RecordingMessages messages;
    // Milliseconds 42 make the WaveChange line end its time in :042, and tests move the time by
    // assigning now, which both the save's clock and the log's clock read.
    LocalTime now{2026, 4, 3, 9, 5, 7, 42};
    LocalClock clock = [this] { return now; };
    CLog modLog{[this] { return now; }};
    WindowFields fields;
    std::vector<std::string> captions;
};

TEST_F(WaveSave, ExampleSavesEverythingItRecords)
{
    // A full save stores the energy in both the program and the fields, records the waveform
    // number, writes the wave file and sets captions 3 and 4 in that order.
    ASSERT_EQ(Save(), SaveOutcome::Saved);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(captions, (std::vector<std::string>{"DLG_BUTTON_CHANGED_3", "DLG_BUTTON_CHANGED_4"}));
    EXPECT_EQ(data.waves.programs[3].dEnergy, 5);
    EXPECT_EQ(fields.dEnergy, 5);
    EXPECT_EQ(data.waves.programs[3].iWaveFormNumber, 3);
    EXPECT_TRUE(fs::exists(WaveFilePath(dir.path(), 3)));

    // The same record goes to the per-wave snapshot WaveLog/Wave<n>.csv and to
    // WaveModifylog/<year>/<month>/<yy-mm-dd>.csv, where the month is unpadded (2026/4).
    const std::string record = "修订日期=26年04月03日 09:05:07,波形号=3,峰值功率=100.0,"
                               "波形内容=QCW;1-SPT-10.00-100.00;2-WAIT-20.00;3-SPR-2.00-0.00;4-STOP,"
                               "最大功率=200.00,能量=5.00,脉宽=80.00,频率=10.00\r\n";
    EXPECT_EQ(ReadAll(dir / "WaveLog/Wave3.csv"), record);
    // The modification log opened at start gets no header.
    EXPECT_EQ(ReadAll(dir / "WaveModifylog/2026/4/26-04-03.csv"), record);
    // The WaveChange line joins the fields without commas, then repeats max power and energy after
    // semicolons, with a millisecond timestamp in front.
    EXPECT_EQ(ReadAll(dir / "WaveChange/26-04-03.txt"),
              "2026-04-03 09:05:07:042  修订日期=26年04月03日 09:05:07波形号=3峰值功率=100.0"
              "波形内容=QCW;1-SPT-10.00-100.00;2-WAIT-20.00;3-SPR-2.00-0.00;4-STOP"
              "最大功率=200.00能量=5.00脉宽=80.00频率=10.00;最大功率=200.00;能量=5.00\r\n");

    // A second save the next day: the snapshot keeps one row, the log a new dated file with its header.
    now = {2026, 4, 4, 0, 0, 1, 0};
    // With the date moved to the next day, this save opens a new dated log file.
    ASSERT_EQ(Save(), SaveOutcome::Saved);
    EXPECT_EQ(Lines(ReadAll(dir / "WaveLog/Wave3.csv")), 1u);
    std::string next = ReadAll(dir / "WaveModifylog/2026/4/26-04-04.csv");
    // rfind from position 0 tests that the file starts with the header, and the header plus one
    // record make two lines.
    EXPECT_EQ(next.rfind("修订日期,修订后的波形\r\n", 0), 0u) << next;
    EXPECT_EQ(Lines(next), 2u);
}

// Each case expects exactly one message. Two SPT rows in a row, or an SPT at power 0, give the
// COM_19 warning and still save. An SPT above the 200 maximum (COM_17) or an SPR whose first
// parameter is 0 (COM_18) refuses, and a list without STOP gives StopAppended.
TEST_F(WaveSave, ChecksAndTheirMessages)
{
    struct Case {
        std::initializer_list<std::tuple<const char*, double, double>> rows;
        const char* message;
        SaveOutcome outcome;
    };
    const Case cases[] = {
        {{{"SPT", 10, 250}, {"STOP", 0, 0}}, "DLG_TEXT_COM_17", SaveOutcome::Refused},
        {{{"SPR", 0, 50}, {"STOP", 0, 0}}, "DLG_TEXT_COM_18", SaveOutcome::Refused},
        {{{"SPT", 10, 50}, {"SPT", 5, 50}, {"STOP", 0, 0}}, "DLG_TEXT_COM_19", SaveOutcome::Saved},
        {{{"SPT", 10, 0}, {"STOP", 0, 0}}, "DLG_TEXT_COM_19", SaveOutcome::Saved},
        // The warning says "saved": a refusal after it is the only message.
        {{{"SPT", 10, 50}, {"SPT", 5, 50}, {"SPT", 5, 250}, {"STOP", 0, 0}}, "DLG_TEXT_COM_17",
         SaveOutcome::Refused},
        {{{"SPT", 10, 0}, {"SPR", 0, 50}, {"STOP", 0, 0}}, "DLG_TEXT_COM_18", SaveOutcome::Refused},
        {{{"SPT", 10, 50}, {"SPT", 5, 50}}, "DLG_TEXT_COM_22", SaveOutcome::StopAppended},
    };
    for (const Case& c : cases) {
        SetList(c.rows);
        // Cleared per case because the recording keeps every message shown since the fixture was
        // built.
        messages.shown.clear();
        EXPECT_EQ(Save(), c.outcome) << c.message;
        EXPECT_EQ(messages.shown, std::vector<std::string>{c.message});
    }

    // Nor does a frequency the pulse does not allow add a "saved" to its
    // "not saved".
    SetList({{"SPT", 10, 50}, {"SPT", 5, 50}, {"STOP", 0, 0}});
    // 1000 Hz is far above what the pulse allows, so the refusal replaces the warning the two SPT
    // rows would give. Only the prefix is checked because the message carries the computed
    // explanation.
    fields.dForeQunecy = 1000;
    messages.shown.clear();
    EXPECT_EQ(Save(), SaveOutcome::Refused);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].rfind("DLG_TEXT_COM_21", 0), 0u);
}

// A changed correction changes what the laser gets: the modification log
// names it with its old and new value and who saved it.
TEST_F(WaveSave, AChangedCorrectionIsRecordedWithItsOldValue)
{
    ASSERT_EQ(Save(), SaveOutcome::Saved);
    // The first save stored the correction as set up (100 for wave 3), so changing it to 90 makes
    // the next save log the old and new value together with the user name passed as the context's
    // last member.
    fields.correction = 90;
    SaveContext ctx{data, gate, messages, modLog, clock, 0, [](const std::string&) {}, "管理员"};
    ASSERT_EQ(SaveCurrentWaveform(ctx, fields), SaveOutcome::Saved);
    const std::string log = ReadAll(dir / "WaveModifylog/2026/4/26-04-03.csv");
    EXPECT_NE(log.find("修订日期=26年04月03日 09:05:07,用户=管理员,功率校正,CorrectNumber3: 100.000000 -> 90.000000\r\n"),
              std::string::npos)
        << log;
    // Saved again unchanged, it adds only the revision record.
    ASSERT_EQ(SaveCurrentWaveform(ctx, fields), SaveOutcome::Saved);
    // Four lines: one record from the first save, a record and the correction line from the
    // second, and the third save's record.
    EXPECT_EQ(Lines(ReadAll(dir / "WaveModifylog/2026/4/26-04-03.csv")), 4u);
}

TEST_F(WaveSave, RefusedSaveWritesNothing)
{
    // An enabled range of 150 to 200 for wave 3 is not met by the SetUp wave, so the save is
    // refused with COM_20 before any file is written.
    data.limits.Enabled(3) = 1;
    data.limits.Lower(3) = 150;
    data.limits.Upper(3) = 200;
    std::string before = ReadAll(WaveFilePath(dir.path(), 3));
    EXPECT_EQ(Save(), SaveOutcome::Refused);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_20"});
    EXPECT_EQ(ReadAll(WaveFilePath(dir.path(), 3)), before);
    EXPECT_FALSE(fs::exists(dir / "WaveLog"));
    EXPECT_FALSE(fs::exists(dir / "WaveChange"));
}

// A jump into the record's header or past its last row is refused at the
// save, in list order with the other findings, and nothing is written.
TEST_F(WaveSave, JumpOutsideTheRowsIsRefused)
{
    struct Case {
        std::initializer_list<std::tuple<const char*, double, double>> rows;
        int code;
        int row;
    };
    // Jump targets sit in parameter two and count rows from 1, as the record's numbering does.
    // With 3 rows, 0 and anything above 3 are refused, while GOTO 3 in a 4-row list is accepted.
    // check.row is the 0-based index of the finding, and -1 for the max-power finding; the first
    // finding in list order wins.
    const Case cases[] = {
        {{{"SPT", 10, 50}, {"LOOP", 2, 0}, {"STOP", 0, 0}}, kCheckJumpTarget, 1},
        {{{"SPT", 10, 50}, {"GOTO", 0, 99}, {"STOP", 0, 0}}, kCheckJumpTarget, 1},
        {{{"SPT", 10, 50}, {"GOTO", 0, 4}, {"STOP", 0, 0}}, kCheckJumpTarget, 1},
        {{{"GOTO", 0, 0.9}, {"STOP", 0, 0}}, kCheckJumpTarget, 0},
        {{{"GOTO", 0, -1}, {"SPT", 10, 250}, {"STOP", 0, 0}}, kCheckJumpTarget, 0},
        {{{"SPT", 10, 250}, {"GOTO", 0, -1}, {"STOP", 0, 0}}, kCheckSptAboveMax, -1},
        {{{"SPT", 10, 50}, {"GOTO", 0, 3}, {"LOOP", 2, 1}, {"STOP", 0, 0}}, kCheckOk, -1},
    };
    for (const Case& c : cases) {
        SetList(c.rows);
        // Called directly with max power 200 and wave 3 to see the finding's code and row, which
        // Save only turns into a message.
        CommandCheck check = CheckCommands(data.waves.programs[3], 200, data.limits, 3);
        EXPECT_EQ(check.code, c.code) << c.row;
        EXPECT_EQ(check.row, c.row);
    }

    // With a real text for COM_40, the save fills %1 with the 1-based row (index 1 becomes 2) and
    // %2 with the row count.
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF" "DLG_TEXT_COM_40=row %1 of %2\n");
    SetList({{"SPT", 10, 50}, {"LOOP", 2, 0}, {"STOP", 0, 0}});
    std::string before = ReadAll(WaveFilePath(dir.path(), 3));
    EXPECT_EQ(Save(), SaveOutcome::Refused);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"row 2 of 3"});
    EXPECT_EQ(ReadAll(WaveFilePath(dir.path(), 3)), before);
    EXPECT_FALSE(fs::exists(dir / "WaveLog"));
}

TEST_F(WaveSave, FrequencyAbovePulseLimit)
{
    // At 10 Hz the SetUp wave saves, so 20 Hz must exceed its limit: the pulse width is 0.08 s and
    // the limit its reciprocal, 1 / 0.08 = 12.5 Hz.
    fields.dForeQunecy = 20;
    EXPECT_EQ(Save(), SaveOutcome::Refused);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0], "DLG_TEXT_COM_21  脉宽为：0.080000s   频率为它的倒数  即频率为：12.500000Hz"
                                 "  频率可设置范围为：0 至 12.500000Hz");
    // The first argument selects the text: with 1 the full English explanation, with 4 only the
    // width with six decimals.
    EXPECT_EQ(FrequencyExplanation(1, 0.08, 12.5),
              "  The pulse width is：0.080000s   The frequency is its reciprocal, which is the frequency："
              "12.500000Hz  The frequency can be set within the range of 0 to 12.500000Hz");
    EXPECT_EQ(FrequencyExplanation(4, 0.08, 12.5), "0.080000");
    // CW mode has no repetition limit.
    messages.shown.clear();
    fields.iCWorQCW = 0;
    EXPECT_EQ(Save(), SaveOutcome::Saved);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(WaveSave, MissingStopIsAppendedThenTheSecondSaveSaves)
{
    // A lone SPT: the first save appends STOP and returns StopAppended with COM_22, having already
    // copied the fields into the data, and the second save finds STOP and saves.
    SetList({{"SPT", 10, 100}});
    fields.dForeQunecy = 5;
    fields.dMaxPower = 180;
    EXPECT_EQ(Save(), SaveOutcome::StopAppended);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_22"});
    EXPECT_EQ(data.waves.programs[3].RowCount(), 2);
    EXPECT_EQ(data.waves.programs[3].rows[1].strCommand, "STOP");
    EXPECT_EQ(data.waves.dMaxPower, 180); // the fields were committed already
    EXPECT_FALSE(fs::exists(dir / "WaveLog"));
    EXPECT_EQ(Save(), SaveOutcome::Saved);

    // An empty list also gets a STOP, leaving exactly one row.
    SetList({});
    messages.shown.clear();
    EXPECT_EQ(Save(), SaveOutcome::StopAppended);
    EXPECT_EQ(data.waves.programs[3].RowCount(), 1);
}

TEST_F(WaveSave, ZeroCorrectionWarnsAndStillSaves)
{
    // A stored correction of 0 for wave 3 gives the COM_23 warning, yet the save goes on and the
    // new 95 from the fields reads back from the correction table on disk.
    data.corrections.percent[3] = 0;
    fields.correction = 95;
    EXPECT_EQ(Save(), SaveOutcome::Saved);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_23"});
    PowerCorrectTable back;
    back.Load(dir.path());
    EXPECT_EQ(back.percent[3], 95);
}

TEST_F(WaveSave, GateRefusesBeforeAnything)
{
    // With login enabled the gate refuses with COM_31 before any check or write, and clearing lock
    // with login still enabled lets the next save through.
    gate.loginEnable = 1;
    EXPECT_EQ(Save(), SaveOutcome::Refused);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_31"});
    EXPECT_FALSE(fs::exists(dir / "WaveLog"));
    gate.lock = 0;
    messages.shown.clear();
    EXPECT_EQ(Save(), SaveOutcome::Saved);
}

TEST_F(WaveSave, LogOffRecord)
{
    // Takes no folder, so the line lands in the temporary folder that SetUp made the program
    // folder, in the file named for the clock's day.
    WriteLogOffRecord(clock, "operator1");
    EXPECT_EQ(ReadAll(dir / "WaveChange/26-04-03.txt"), "2026-04-03 09:05:07:042  注销用户: operator1\r\n");
}

} // namespace
