// The window's value rules: control states, the editor a cell opens, and the
// number fields of the dialogs.
#include "fieldexchange.h"
#include "mainwindowstate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace lumetra;

TEST(MainWindowState, ModeSelectsTheControlState)
{
    struct Case {
        int cwOrQcw;
        int pulseOrLevel;
        int state;
    };
    // Any cwOrQcw other than 0 counts as QCW, and only pulseOrLevel 3 turns the ramp on, so {-1,
    // 3} gives kStateQcwRampOn while {1, 9} gives kStateQcwRampOff.
    const Case cases[] = {
        {0, 2, kStateCw}, {0, 3, kStateCw}, {1, 2, kStateQcwRampOff}, {1, 3, kStateQcwRampOn},
        // Values no editor writes: shown as QCW with the default ramps off.
        {7, 2, kStateQcwRampOff}, {-1, 3, kStateQcwRampOn}, {1, 0, kStateQcwRampOff}, {1, 9, kStateQcwRampOff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ControlStateFor(c.cwOrQcw, c.pulseOrLevel), c.state) << c.cwOrQcw << "/" << c.pulseOrLevel;
}

TEST(MainWindowState, CellsOpenTheirEditor)
{
    // Four rows are in use, so row 4 and row -1 lie outside the program and open no editor.
    WaveProgram w;
    w.iCommandCounts = 4;
    w.rows[0].strCommand = "SPT";
    w.rows[1].strCommand = "GOTO";
    w.rows[2].strCommand = "IN";
    w.rows[3].strCommand = "";
    struct Case {
        int row;
        int column;
        CellEditor editor;
    };
    // Column 1 always opens the command chooser, even for the empty command of row 3. Column 2
    // opens the condition chooser only for GOTO and IN and a number field otherwise. Column 4 is
    // past the last column.
    const Case cases[] = {
        {0, 0, CellEditor::Number},           {0, 1, CellEditor::CommandChooser}, {0, 2, CellEditor::Number},
        {0, 3, CellEditor::Number},           {1, 2, CellEditor::ConditionChooser}, {1, 3, CellEditor::Number},
        {2, 2, CellEditor::ConditionChooser}, {3, 1, CellEditor::CommandChooser}, {3, 2, CellEditor::Number},
        {4, 1, CellEditor::None},             {-1, 0, CellEditor::None},          {0, 4, CellEditor::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EditorForCell(w, c.row, c.column), c.editor) << c.row << "," << c.column;
}

TEST(MainWindowState, ConditionCommitKeepsAnyTextInsideTheRows)
{
    WaveProgram w;
    w.iCommandCounts = 1;
    CommitCondition(w, 0, "typed");
    EXPECT_EQ(w.rows[0].strCommand1, "typed");
    // Row 1 equals iCommandCounts, so the commit is dropped and the row keeps its empty text.
    CommitCondition(w, 1, "outside");
    EXPECT_EQ(w.rows[1].strCommand1, "");
    EXPECT_EQ(ConditionText(3), "fall edge");
    EXPECT_EQ(ConditionText(4), "high level");
}

TEST(FieldExchange, DoubleFieldsTakeWholeNumbersOnly)
{
    EXPECT_EQ(ParseDoubleField("12.5"), 12.5);
    EXPECT_EQ(ParseDoubleField("  -3 "), -3);
    EXPECT_EQ(ParseDoubleField("+4"), 4);
    // Exponents are taken, but only while the value fits a double; 1e400 is refused below.
    EXPECT_EQ(ParseDoubleField("1e3"), 1000);
    // The whole text must be one decimal number, so trailing letters, a comma, a doubled sign, hex
    // and the inf/nan spellings all fail.
    for (const char* bad : {"", " ", "12abc", "abc", "1e400", "inf", "nan", "+-1", "1,5", "0x10"})
        EXPECT_FALSE(ParseDoubleField(bad).has_value()) << bad;
    // Formatting drops a trailing .0 and gives 0.1 back as it was typed.
    EXPECT_EQ(FormatDoubleField(12.5), "12.5");
    EXPECT_EQ(FormatDoubleField(100), "100");
    EXPECT_EQ(FormatDoubleField(0.1), "0.1");
}

} // namespace
