#include "wavemodel.h"

#include "languagetext.h"

#include <gtest/gtest.h>

#include <climits>

using namespace lumetra;

namespace {

WaveProgram Program(std::initializer_list<WaveCommand> rows)
{
    WaveProgram w;
    w.iCommandCounts = 0;
    for (const WaveCommand& r : rows) {
        w.rows[static_cast<size_t>(w.iCommandCounts)] = r;
        ++w.iCommandCounts;
    }
    return w;
}

WaveCommand Row(int number, const char* cmd, double p1, double p2, const char* cond = "")
{
    WaveCommand r;
    r.iNumber = number;
    r.strCommand = cmd;
    r.dParameterOne = p1;
    r.dParameterTwo = p2;
    r.strCommand1 = cond;
    return r;
}

TEST(WaveModel, ResetValues)
{
    WaveTable t;
    t.programs[4].iCWorQCW = 0;
    t.programs[4].rows[0].strCommand = "SPT";
    t.dMaxPower = 500;
    t.Reset();
    const WaveProgram& w = t.programs[4];
    EXPECT_EQ(w.iCommandCounts, 1);
    EXPECT_EQ(w.rows[0].strCommand, "");
    EXPECT_EQ(w.rows[31].strMode, "NULL");
    EXPECT_EQ(w.iCWorQCW, 1);
    EXPECT_EQ(w.iPulseorLevel, 2);
    EXPECT_EQ(t.dMaxPower, 1);
    EXPECT_EQ(t.iMarkPointShootTime, 10);
    // A fresh waveform's only row.
    EXPECT_EQ(FormatRow(w.rows[0]), (RowCells{"2", "", "1.00(ms)", "1.00(w)"}));
}

TEST(WaveModel, CellFormats)
{
    struct Case {
        WaveCommand row;
        RowCells cells;
    };
    const Case cases[] = {
        {Row(0, "STOP", 10, 100), {"1", "STOP", "NULL", "NULL"}},
        {Row(1, "SPT", 10, 100), {"2", "SPT", "10.00(ms)", "100.00(w)"}},
        {Row(2, "SPR", 2, 0), {"3", "SPR", "2.00(w/ms)", "0.00(w)"}},
        {Row(3, "WAIT", 20, 80), {"4", "WAIT", "20.00(ms)", "TIME"}},
        {Row(4, "IN", 0, 0, "rise edge"), {"5", "IN", "rise edge", "DB25_13"}},
        {Row(5, "OUT", 0, 0, "low level"), {"6", "OUT", "low level", "DB25_20"}},
        {Row(6, "GOTO", 0, 2.6, "fall edge"), {"7", "GOTO", "fall edge", "3(LINE)"}},
        {Row(7, "LOOP", 5, 2, ""), {"8", "LOOP", "5(次)", "2(LINE)"}},
        {Row(8, "", 1, 1), {"9", "", "1.00(ms)", "1.00(w)"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatRow(c.row), c.cells) << c.row.strCommand;
}

TEST(WaveModel, AppendStopsAt32Rows)
{
    WaveProgram w = Program({});
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(AppendRow(w), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 32);
    EXPECT_EQ(w.rows[31].strCommand, "STOP");
    EXPECT_EQ(w.rows[31].iNumber, 31);
    EXPECT_EQ(AppendRow(w), kRowListFull);
    EXPECT_EQ(w.iCommandCounts, 32);
}

TEST(WaveModel, InsertMovesRowsButNotTheirMode)
{
    WaveProgram w = Program({Row(0, "SPT", 1, 10), Row(1, "SPT", 2, 20), Row(2, "IN", 0, 0, "rise edge"),
                             Row(3, "WAIT", 4, 20), Row(4, "STOP", 0, 0)});
    w.rows[2].strMode = "M2";
    ASSERT_EQ(InsertRow(w, 2), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 6);
    EXPECT_EQ(FormatRow(w.rows[2]), (RowCells{"3", "", "0.00(ms)", "0.00(w)"}));
    EXPECT_EQ(w.rows[2].strCommand1, "rise edge"); // the slot keeps its old condition
    EXPECT_EQ(FormatRow(w.rows[3]), (RowCells{"4", "IN", "rise edge", "DB25_13"}));
    EXPECT_EQ(FormatRow(w.rows[5]), (RowCells{"6", "STOP", "NULL", "NULL"}));
    EXPECT_EQ(w.rows[2].strMode, "M2");
    EXPECT_EQ(w.rows[3].strMode, "NULL");
}

TEST(WaveModel, InsertRefusals)
{
    WaveProgram w = Program({Row(0, "STOP", 0, 0)});
    EXPECT_EQ(InsertRow(w, -1), kRowNoSelection);
    EXPECT_EQ(InsertRow(w, 1), kRowNoSelection);
    for (int i = 0; i < 30; ++i)
        AppendRow(w);
    ASSERT_EQ(w.iCommandCounts, 31);
    EXPECT_EQ(InsertRow(w, 0), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 32);
    EXPECT_EQ(InsertRow(w, 0), kRowListFull);
}

TEST(WaveModel, DeleteAndClear)
{
    WaveProgram w = Program({Row(0, "SPT", 1, 10), Row(1, "IN", 0, 0, "high level"), Row(2, "STOP", 0, 0)});
    EXPECT_EQ(DeleteRow(w, 3), kRowNoSelection);
    EXPECT_EQ(DeleteRow(w, -1), kRowNoSelection);
    ASSERT_EQ(DeleteRow(w, 0), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 2);
    EXPECT_EQ(FormatRow(w.rows[0]), (RowCells{"1", "IN", "high level", "DB25_13"}));
    ClearRows(w);
    EXPECT_EQ(w.iCommandCounts, 0);
    ASSERT_EQ(AppendRow(w), kRowOk);
    EXPECT_EQ(FormatRow(w.rows[0]), (RowCells{"1", "STOP", "NULL", "NULL"}));
}

TEST(WaveModel, ChoosingCommandsGivesTheirStartValues)
{
    WaveProgram w = Program({Row(0, "SPT", 10, 100), Row(1, "SPT", 5, 80), Row(2, "", 0, 0), Row(3, "", 0, 0)});
    // STOP keeps the parameters but shows NULL.
    EXPECT_EQ(ChooseCommand(w, 0, 0, "high level"), (std::array<std::string, 2>{"NULL", "NULL"}));
    EXPECT_EQ(w.rows[0].dParameterOne, 10);
    EXPECT_EQ(w.rows[0].dParameterTwo, 100);
    // WAIT copies the row above, 0 on row 0.
    EXPECT_EQ(ChooseCommand(w, 2, 3, "high level"), (std::array<std::string, 2>{"0(ms)", "TIME"}));
    EXPECT_EQ(w.rows[2].dParameterTwo, 80);
    ChooseCommand(w, 0, 3, "high level");
    EXPECT_EQ(w.rows[0].dParameterTwo, 0);
    EXPECT_EQ(ChooseCommand(w, 3, 6, "fall edge"), (std::array<std::string, 2>{"fall edge", "2(LINE)"}));
    EXPECT_EQ(w.rows[3].strCommand1, "fall edge");
    EXPECT_EQ(ChooseCommand(w, 3, 7, "fall edge"), (std::array<std::string, 2>{"1(次)", "2(LINE)"}));
    EXPECT_EQ(ChooseCommand(w, 1, 2, "x"), (std::array<std::string, 2>{"1(w/ms)", "0(w)"}));
    EXPECT_EQ(ChooseCommand(w, 1, 1, "x"), (std::array<std::string, 2>{"0(ms)", "0(w)"}));
    EXPECT_EQ(ChooseCommand(w, 1, 4, "low level"), (std::array<std::string, 2>{"low level", "DB25_20"}));
    EXPECT_EQ(ChooseCommand(w, 1, 5, "rise edge"), (std::array<std::string, 2>{"rise edge", "DB25_13"}));
    // Out-of-range rows and indexes change nothing.
    EXPECT_EQ(ChooseCommand(w, 9, 1, "x"), (std::array<std::string, 2>{}));
    EXPECT_EQ(ChooseCommand(w, 1, 8, "x"), (std::array<std::string, 2>{}));
}

TEST(WaveModel, CommitNumber)
{
    WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, "WAIT", 5, 0), Row(2, "GOTO", 0, 2, "high level")});
    EXPECT_EQ(CommitNumber(w, 0, 3, "250(w)", 200), kRowAboveMaxPower);
    EXPECT_EQ(w.rows[0].dParameterTwo, 0);
    EXPECT_EQ(CommitNumber(w, 0, 3, "150", 200), kRowOk);
    EXPECT_EQ(w.rows[0].dParameterTwo, 150);
    // Editing a WAIT's time refreshes the power it holds.
    EXPECT_EQ(CommitNumber(w, 1, 2, "12.5(ms)", 200), kRowOk);
    EXPECT_EQ(w.rows[1].dParameterOne, 12.5);
    EXPECT_EQ(w.rows[1].dParameterTwo, 150);
    // A line number is checked against the rows, not the maximum power.
    EXPECT_EQ(CommitNumber(w, 2, 3, "300", 200), kRowJumpTarget);
    EXPECT_EQ(w.rows[2].dParameterTwo, 2);
    EXPECT_EQ(CommitNumber(w, 2, 3, "3(LINE)", 1), kRowOk);
    EXPECT_EQ(w.rows[2].dParameterTwo, 3);
    EXPECT_EQ(CommitNumber(w, 2, 0, "7.9", 200), kRowOk);
    EXPECT_EQ(w.rows[2].iNumber, 7);
    EXPECT_EQ(CommitNumber(w, 0, 2, "abc", 200), kRowOk);
    EXPECT_EQ(w.rows[0].dParameterOne, 0);
    EXPECT_EQ(CommitNumber(w, 5, 2, "1", 200), kRowNoSelection);
}

// The label reads the whole leading number, as the parameters do, and keeps
// its integer part.
TEST(WaveModel, CommitNumberLabelTakesTheIntegerPartOfTheNumber)
{
    const std::pair<const char*, int> cases[] = {
        {"1e2", 100}, {"7.9", 7}, {"-3.7", -3}, {" 12(x)", 12}, {"abc", 0}, {"1e400", 0}, {"5e9", INT_MAX}, {"-5e9", INT_MIN},
    };
    for (const auto& [text, label] : cases) {
        WaveProgram w = Program({Row(0, "SPT", 10, 80)});
        EXPECT_EQ(CommitNumber(w, 0, 0, text, 200), kRowOk) << text;
        EXPECT_EQ(w.rows[0].iNumber, label) << text;
    }
}

// Refused commits leave the whole row as it was.
TEST(WaveModel, CommitNumberRefusesJumpsOutsideTheRowsAndNegativeValues)
{
    struct Case {
        const char* command;
        int column;
        const char* text;
        RowResult result;
    };
    const Case cases[] = {
        {"GOTO", 3, "0", kRowJumpTarget},
        {"GOTO", 3, "0.5", kRowJumpTarget}, // sent as its integer part, line 0
        {"GOTO", 3, "4", kRowJumpTarget},   // one past the last of 3 rows
        {"GOTO", 3, "99", kRowJumpTarget},
        {"GOTO", 3, "-1", kRowJumpTarget},
        {"GOTO", 3, "abc", kRowJumpTarget}, // no number reads as 0
        {"LOOP", 3, "0", kRowJumpTarget},
        {"LOOP", 3, "1e400", kRowJumpTarget},
        {"LOOP", 2, "-1", kRowNegative},
        {"SPT", 2, "-0.5", kRowNegative},
        {"SPT", 3, "-10(w)", kRowNegative},
        {"SPR", 2, "-2", kRowNegative},
        {"SPR", 3, "-1e3", kRowNegative},
        {"WAIT", 2, "-5(ms)", kRowNegative},
        {"WAIT", 3, "-5", kRowNegative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " column " + std::to_string(c.column) + " " + c.text);
        WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, c.command, 7, 2, "high level"), Row(2, "STOP", 0, 0)});
        const WaveCommand before = w.rows[1];
        EXPECT_EQ(CommitNumber(w, 1, c.column, c.text, 200), c.result);
        EXPECT_EQ(w.rows[1].dParameterOne, before.dParameterOne);
        EXPECT_EQ(w.rows[1].dParameterTwo, before.dParameterTwo);
    }

    // The edges that stay allowed.
    const Case allowed[] = {
        {"GOTO", 3, "1", kRowOk},  {"GOTO", 3, "3.9", kRowOk}, {"LOOP", 3, "3", kRowOk},
        {"LOOP", 2, "0", kRowOk},  {"SPT", 3, "0", kRowOk},    {"WAIT", 2, "-0", kRowOk},
        {"OUT", 3, "-4", kRowOk},  {"STOP", 2, "-4", kRowOk},  {"SPT", 2, "1e400", kRowOk},
    };
    for (const Case& c : allowed) {
        SCOPED_TRACE(std::string(c.command) + " column " + std::to_string(c.column) + " " + c.text);
        WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, c.command, 7, 2, "high level"), Row(2, "STOP", 0, 0)});
        EXPECT_EQ(CommitNumber(w, 1, c.column, c.text, 200), c.result);
    }
}

TEST(WaveModel, DescribeCommitGivesTheMessageAndTheCellText)
{
    ASSERT_EQ(LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF"
                                                       "DLG_TEXT_COM_30=above\n"
                                                       "DLG_TEXT_COM_40=row %1 jumps outside 1-%2\n"
                                                       "DLG_TEXT_COM_41=row %1 negative\n"),
              0);
    WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, "LOOP", 3, 1), Row(2, "STOP", 0, 0)});

    CommitRefusal above = DescribeCommit(kRowAboveMaxPower, w, 0, 3, 200);
    EXPECT_EQ(above.key, "DLG_TEXT_COM_30");
    EXPECT_EQ(above.message, "above");
    EXPECT_EQ(above.cellText, "0(w)");
    // Without a maximum power the operator is told to set it first; the key
    // missing from the table shows as itself.
    CommitRefusal noMax = DescribeCommit(kRowAboveMaxPower, w, 0, 3, 0);
    EXPECT_EQ(noMax.key, "DLG_TEXT_COM_45");
    EXPECT_EQ(noMax.message, "DLG_TEXT_COM_45");
    EXPECT_EQ(DescribeCommit(kRowAboveMaxPower, w, 0, 3, -5).key, "DLG_TEXT_COM_45");

    ASSERT_EQ(CommitNumber(w, 1, 3, "9", 200), kRowJumpTarget);
    CommitRefusal jump = DescribeCommit(kRowJumpTarget, w, 1, 3, 200);
    EXPECT_EQ(jump.key, "DLG_TEXT_COM_40");
    EXPECT_EQ(jump.message, "row 2 jumps outside 1-3");
    EXPECT_EQ(jump.cellText, "1(LINE)");

    ASSERT_EQ(CommitNumber(w, 1, 2, "-2", 200), kRowNegative);
    CommitRefusal negative = DescribeCommit(kRowNegative, w, 1, 2, 200);
    EXPECT_EQ(negative.message, "row 2 negative");
    EXPECT_EQ(negative.cellText, "3(次)");
    EXPECT_EQ(DescribeCommit(kRowNegative, w, 0, 3, 200).cellText, "80.00(w)");

    // Accepted values keep the cell as typed and show nothing.
    CommitRefusal ok = DescribeCommit(kRowOk, w, 0, 3, 200);
    EXPECT_TRUE(ok.key.empty());
    EXPECT_TRUE(ok.message.empty());
    EXPECT_FALSE(ok.cellText.has_value());
    EXPECT_FALSE(DescribeCommit(kRowNoSelection, w, 7, 3, 200).cellText.has_value());
}

TEST(WaveModel, CountsOutsideTheSlotsStayInBounds)
{
    WaveProgram w;
    w.iCommandCounts = -4;
    EXPECT_EQ(w.RowCount(), 0);
    EXPECT_EQ(AppendRow(w), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 1);
    w.iCommandCounts = 1000;
    EXPECT_EQ(w.RowCount(), kRowSlots);
    EXPECT_EQ(AppendRow(w), kRowListFull);
    EXPECT_EQ(InsertRow(w, 0), kRowListFull);
    EXPECT_EQ(DeleteRow(w, 49), kRowOk);
    WaveTable t;
    EXPECT_FALSE(t.SelectWave(32));
    EXPECT_FALSE(t.SelectWave(-1));
    EXPECT_TRUE(t.SelectWave(31));
    EXPECT_EQ(t.iNewWaveNumber, 31);
}

} // namespace
