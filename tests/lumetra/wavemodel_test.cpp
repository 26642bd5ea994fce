/*
 * Tests the in-memory waveform editor model. WaveTable holds programs, each with kRowSlots (32)
 * row slots and a row count in iCommandCounts. AppendRow, InsertRow, DeleteRow and ClearRows edit
 * rows and return RowResult codes. FormatRow gives a row's four table cells: a 1-based label, the
 * command and two parameter cells with units. ChooseCommand sets a row's command by index: 0 STOP,
 * 1 SPT, 2 SPR, 3 WAIT, 4 OUT, 5 IN, 6 GOTO, 7 LOOP. CommitNumber and CommitEditedCell parse typed
 * cell text for column 0 (label), 2 (first parameter) or 3 (second parameter), and DescribeCommit
 * turns their results into a message and the text to put back in the cell.
 */
#include "wavemodel.h"

#include "languagetext.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

using namespace lumetra;

namespace {

// Rows are copied into slots in order and counted; slots past them keep their defaults.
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
    // Reset restores every program's defaults: one row with an empty command, NULL mode in every
    // slot, iCWorQCW 1 and iPulseorLevel 2. It also sets dMaxPower to 1 and iMarkPointShootTime to
    // 10.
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
    // The label is iNumber + 1. STOP shows NULL in both cells, and WAIT shows TIME in its second
    // cell. IN and OUT show the condition and a fixed pin, DB25_13 or DB25_20. GOTO and LOOP show
    // the second parameter as a whole line number, so 2.6 shows as 3. An empty command is shown
    // like SPT.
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
    // Each appended row is a STOP whose iNumber is its slot index, so the 32nd row has 31.
    WaveProgram w = Program({});
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(AppendRow(w), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 32);
    EXPECT_EQ(w.rows[31].strCommand, "STOP");
    EXPECT_EQ(w.rows[31].iNumber, 31);
    // A 33rd append is refused and leaves the count at 32.
    EXPECT_EQ(AppendRow(w), kRowListFull);
    EXPECT_EQ(w.iCommandCounts, 32);
}

TEST(WaveModel, InsertMovesRowsButNotTheirMode)
{
    WaveProgram w = Program({Row(0, "SPT", 1, 10), Row(1, "SPT", 2, 20), Row(2, "IN", 0, 0, "rise edge"),
                             Row(3, "WAIT", 4, 20), Row(4, "STOP", 0, 0)});
    w.rows[2].strMode = "M2";
    // Inserting at index 2 moves rows 2 to 4 down to 3 to 5 and renumbers their labels. Slot 2
    // gets a zero row with an empty command but keeps its slot's mode and condition, so the mode
    // stays with the slot rather than the row.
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
    // The index must name an existing row, so -1 and 1 (the count itself) are refused.
    EXPECT_EQ(InsertRow(w, -1), kRowNoSelection);
    EXPECT_EQ(InsertRow(w, 1), kRowNoSelection);
    // Thirty appends make 31 rows; one insert fills the last slot and the next is refused.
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
    // After a delete the rows move up and are renumbered, so the IN row now has label 1.
    EXPECT_EQ(FormatRow(w.rows[0]), (RowCells{"1", "IN", "high level", "DB25_13"}));
    ClearRows(w);
    // ClearRows leaves zero rows, and the next append gives a STOP with label 1.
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
    // Row 0 has no row above, so WAIT's power there is 0.
    ChooseCommand(w, 0, 3, "high level");
    EXPECT_EQ(w.rows[0].dParameterTwo, 0);
    // For GOTO the given condition is stored in strCommand1.
    EXPECT_EQ(ChooseCommand(w, 3, 6, "fall edge"), (std::array<std::string, 2>{"fall edge", "2(LINE)"}));
    EXPECT_EQ(w.rows[3].strCommand1, "fall edge");
    EXPECT_EQ(ChooseCommand(w, 3, 7, "fall edge"), (std::array<std::string, 2>{"1(次)", "2(LINE)"}));
    // SPR starts at 1 w/ms with power 0; SPT starts at 0 ms and 0 w.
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
    // A power above the maximum is refused, and the row's power is set to 0 rather than kept at
    // 80.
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
    // Column 0 sets the label iNumber directly.
    EXPECT_EQ(CommitNumber(w, 2, 0, "7", 200), kRowOk);
    EXPECT_EQ(w.rows[2].iNumber, 7);
    // Row 5 does not exist.
    EXPECT_EQ(CommitNumber(w, 5, 2, "1", 200), kRowNoSelection);
}

// A cell takes only a text that is wholly a number of its kind, with the
// cell's own unit at most; anything else leaves the whole row as it was.
TEST(WaveModel, CommitNumberTakesOnlyWholeNumbersOfTheCellsKind)
{
    struct Case {
        const char* command;
        int column;
        const char* text;
        std::optional<double> value; // none: refused as no number
    };
    // Accepted text is a number with at most the cell's own unit, in any letter case, with spaces
    // around. Decimal commas, hex, nan, trailing letters and values beyond a double (1e400) are
    // refused. Exponents and a leading dot are accepted. LOOP counts and GOTO lines must be whole
    // numbers. A cell that shows NULL or a pin refuses that text but takes a number, even -4.
    const Case cases[] = {
        {"SPT", 3, "1,5", std::nullopt},
        {"SPT", 3, "abc", std::nullopt},
        {"SPT", 3, "", std::nullopt},
        {"SPT", 3, "   ", std::nullopt},
        {"SPT", 3, "1e400", std::nullopt},
        {"SPT", 3, "12abc", std::nullopt},
        {"SPT", 3, "12(ms)", std::nullopt}, // another cell's unit
        {"SPT", 3, "(w)", std::nullopt},
        {"SPT", 3, "nan", std::nullopt},
        {"SPT", 3, "0x10", std::nullopt},
        {"SPT", 2, "2OOOO", std::nullopt},
        {"SPT", 3, "150", 150},
        {"SPT", 3, " 150.5 (w) ", 150.5},
        {"SPT", 3, "150(W)", 150},
        {"SPT", 3, "1e2", 100},
        {"SPT", 3, ".5", 0.5},
        {"SPT", 2, "12.5(ms)", 12.5},
        {"SPR", 2, "2(w/ms)", 2},
        {"SPR", 2, "2(ms)", std::nullopt},
        {"", 2, "3(ms)", 3},
        {"LOOP", 2, "4(次)", 4},
        {"LOOP", 2, "1.5", std::nullopt},
        {"GOTO", 3, "2(LINE)", 2},
        {"GOTO", 3, "2(line)", 2},
        {"GOTO", 3, "2.5", std::nullopt},
        {"LOOP", 3, "3.9", std::nullopt},
        {"STOP", 2, "NULL", std::nullopt},
        {"OUT", 3, "DB25_20", std::nullopt},
        {"STOP", 3, "-4", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " column " + std::to_string(c.column) + " \"" + c.text + "\"");
        // The edited row sits in the middle, so jump targets 1 to 3 exist and row 0 has a power
        // above it.
        WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, c.command, 1, 1, "high level"), Row(2, "STOP", 0, 0)});
        const WaveCommand before = w.rows[1];
        const RowResult result = CommitNumber(w, 1, c.column, c.text, 200);
        if (!c.value) {
            EXPECT_EQ(result, kRowNotANumber);
            EXPECT_EQ(w.rows[1].dParameterOne, before.dParameterOne);
            EXPECT_EQ(w.rows[1].dParameterTwo, before.dParameterTwo);
            continue;
        }
        EXPECT_EQ(result, kRowOk);
        // Column 2 writes the first parameter, column 3 the second.
        EXPECT_EQ(c.column == 2 ? w.rows[1].dParameterOne : w.rows[1].dParameterTwo, *c.value);
    }
}

// The label is a whole number; one an int does not hold is no label.
TEST(WaveModel, CommitNumberLabelTakesWholeNumbersOnly)
{
    // An exponent is allowed when the result is whole. 5e9 is beyond the int range and is refused;
    // a refused label leaves iNumber at 0.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1e2", 100}, {"-3", -3}, {" 12 ", 12}, {"7.9", std::nullopt}, {"12(x)", std::nullopt},
        {"abc", std::nullopt}, {"5e9", std::nullopt},
    };
    for (const auto& [text, label] : cases) {
        WaveProgram w = Program({Row(0, "SPT", 10, 80)});
        w.rows[0].iNumber = 0;
        EXPECT_EQ(CommitNumber(w, 0, 0, text, 200), label ? kRowOk : kRowNotANumber) << text;
        EXPECT_EQ(w.rows[0].iNumber, label.value_or(0)) << text;
    }
}

// Leaving the editor with the text the cell showed changes nothing, also
// where that text is no number ("NULL", "TIME").
TEST(WaveModel, ACellLeftAsItWasChangesNothing)
{
    WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, "WAIT", 5, 33), Row(2, "STOP", 7, 8)});
    // CommitEditedCell takes the shown text and the edited text. When they are equal it returns
    // kRowUnchanged without parsing, so TIME and NULL pass and WAIT's power is not refreshed.
    EXPECT_EQ(CommitEditedCell(w, 1, 3, "TIME", "TIME", 200), kRowUnchanged);
    EXPECT_EQ(CommitEditedCell(w, 2, 2, "NULL", "NULL", 200), kRowUnchanged);
    EXPECT_EQ(CommitEditedCell(w, 1, 2, "5.00(ms)", "5.00(ms)", 200), kRowUnchanged);
    EXPECT_EQ(w.rows[1].dParameterTwo, 33); // a commit of the time would copy 80
    EXPECT_EQ(w.rows[2].dParameterOne, 7);
    EXPECT_EQ(CommitEditedCell(w, 1, 3, "TIME", "TIM", 200), kRowNotANumber);
    // A changed time is committed and copies row 0's power of 80 into the WAIT row.
    EXPECT_EQ(CommitEditedCell(w, 1, 2, "5.00(ms)", "6", 200), kRowOk);
    EXPECT_EQ(w.rows[1].dParameterTwo, 80);
    EXPECT_EQ(CommitEditedCell(w, 3, 2, "", "", 200), kRowNoSelection);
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
    // A GOTO or LOOP line must be between 1 and the row count, 3 here, and a GOTO to -1 counts as
    // a bad jump rather than a negative. Negative counts, times, rates and powers give
    // kRowNegative.
    const Case cases[] = {
        {"GOTO", 3, "0", kRowJumpTarget},
        {"GOTO", 3, "4", kRowJumpTarget},   // one past the last of 3 rows
        {"GOTO", 3, "99", kRowJumpTarget},
        {"GOTO", 3, "-1", kRowJumpTarget},
        {"LOOP", 3, "0", kRowJumpTarget},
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
        {"GOTO", 3, "1", kRowOk},  {"GOTO", 3, "3", kRowOk},   {"LOOP", 3, "3", kRowOk},
        {"LOOP", 2, "0", kRowOk},  {"SPT", 3, "0", kRowOk},    {"WAIT", 2, "-0", kRowOk},
        {"OUT", 3, "-4", kRowOk},  {"STOP", 2, "-4", kRowOk},
    };
    for (const Case& c : allowed) {
        SCOPED_TRACE(std::string(c.command) + " column " + std::to_string(c.column) + " " + c.text);
        WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, c.command, 7, 2, "high level"), Row(2, "STOP", 0, 0)});
        EXPECT_EQ(CommitNumber(w, 1, c.column, c.text, 200), c.result);
    }
}

TEST(WaveModel, DescribeCommitGivesTheMessageAndTheCellText)
{
    // In these messages %1 is the 1-based row and %2 is the row count.
    ASSERT_EQ(LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF"
                                                       "DLG_TEXT_COM_30=above\n"
                                                       "DLG_TEXT_COM_40=row %1 jumps outside 1-%2\n"
                                                       "DLG_TEXT_COM_41=row %1 negative\n"),
              0);
    WaveProgram w = Program({Row(0, "SPT", 10, 80), Row(1, "LOOP", 3, 1), Row(2, "STOP", 0, 0)});

    // For a power above the maximum the cell text is 0(w), matching the 0 that CommitNumber
    // stores, although this row still holds 80.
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
    // Row index 1 shows as row 2, and 3 is the row count; the cell returns to the row's kept line,
    // 1(LINE).
    EXPECT_EQ(jump.message, "row 2 jumps outside 1-3");
    EXPECT_EQ(jump.cellText, "1(LINE)");

    ASSERT_EQ(CommitNumber(w, 1, 2, "-2", 200), kRowNegative);
    CommitRefusal negative = DescribeCommit(kRowNegative, w, 1, 2, 200);
    EXPECT_EQ(negative.message, "row 2 negative");
    // After a refusal the cell shows the row's kept value, here the LOOP count of 3.
    EXPECT_EQ(negative.cellText, "3(次)");
    EXPECT_EQ(DescribeCommit(kRowNegative, w, 0, 3, 200).cellText, "80.00(w)");

    // A text that is no number is named with its row; the cell shows the
    // row's value again.
    ASSERT_EQ(LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF"
                                                       "DLG_TEXT_COM_100=row %1: %2 no number\n"
                                                       "DLG_TEXT_COM_101=row %1: %2 no whole number\n"),
              0);
    // A power cell uses key 100 and a line cell, which needs a whole number, uses key 101; %2 is
    // the typed text.
    CommitRefusal text = DescribeCommit(kRowNotANumber, w, 0, 3, 200, "1,5");
    EXPECT_EQ(text.message, "row 1: 1,5 no number");
    EXPECT_EQ(text.cellText, "80.00(w)");
    CommitRefusal line = DescribeCommit(kRowNotANumber, w, 1, 3, 200, "2.5");
    EXPECT_EQ(line.message, "row 2: 2.5 no whole number");
    EXPECT_EQ(line.cellText, "1(LINE)");
    // An unchanged cell gets no message but still has its text put back.
    CommitRefusal unchanged = DescribeCommit(kRowUnchanged, w, 2, 3, 200, "NULL");
    EXPECT_TRUE(unchanged.message.empty());
    EXPECT_EQ(unchanged.cellText, "NULL");

    // Accepted values keep the cell as typed and show nothing.
    CommitRefusal ok = DescribeCommit(kRowOk, w, 0, 3, 200);
    EXPECT_TRUE(ok.key.empty());
    EXPECT_TRUE(ok.message.empty());
    EXPECT_FALSE(ok.cellText.has_value());
    // With no selection there is no cell text to put back.
    EXPECT_FALSE(DescribeCommit(kRowNoSelection, w, 7, 3, 200).cellText.has_value());
}

TEST(WaveModel, CountsOutsideTheSlotsStayInBounds)
{
    WaveProgram w;
    // RowCount clamps a negative count to 0, and an append then starts from an empty list.
    w.iCommandCounts = -4;
    EXPECT_EQ(w.RowCount(), 0);
    EXPECT_EQ(AppendRow(w), kRowOk);
    EXPECT_EQ(w.iCommandCounts, 1);
    // A count of 1000 is seen as kRowSlots, so appends and inserts are refused as full while a
    // delete at 49 is accepted.
    w.iCommandCounts = 1000;
    EXPECT_EQ(w.RowCount(), kRowSlots);
    EXPECT_EQ(AppendRow(w), kRowListFull);
    EXPECT_EQ(InsertRow(w, 0), kRowListFull);
    EXPECT_EQ(DeleteRow(w, 49), kRowOk);
    WaveTable t;
    // SelectWave accepts only 0 to 31 and sets iNewWaveNumber.
    EXPECT_FALSE(t.SelectWave(32));
    EXPECT_FALSE(t.SelectWave(-1));
    EXPECT_TRUE(t.SelectWave(31));
    EXPECT_EQ(t.iNewWaveNumber, 31);
}

} // namespace
