// Editing the command list: the row buttons, the in-place editors and the
// edit gate in front of them.
#include "uitest.h"

#include "wavedatafiles.h"

namespace {

using uitest::WindowTest;

TEST_F(WindowTest, AppendFillsUpTo32RowsThenRefuses)
{
    Start();
    // The one start-up row plus 31 appends make 32; the next append is refused with M28 and the
    // model count stays 32.
    for (int i = 0; i < 31; ++i)
        Click(1036);
    ASSERT_EQ(List()->rowCount(), 32);
    EXPECT_EQ(RowTexts(31), (QStringList{"32", "STOP", "NULL", "NULL"}));
    EXPECT_TRUE(sink.shown.empty());

    Click(1036);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M28"}));
    EXPECT_EQ(List()->rowCount(), 32);
    EXPECT_EQ(Wave().iCommandCounts, 32);
}

TEST_F(WindowTest, ClearEmptiesTheListAndAppendStartsItAgain)
{
    Start();
    // Clear leaves zero rows, and an append on the empty list gives row 1 as STOP.
    Click(1048);
    EXPECT_EQ(List()->rowCount(), 0);
    EXPECT_EQ(Wave().iCommandCounts, 0);
    Click(1036);
    ASSERT_EQ(List()->rowCount(), 1);
    EXPECT_EQ(RowTexts(0), (QStringList{"1", "STOP", "NULL", "NULL"}));
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(WindowTest, InsertNeedsASelectedRowAndPushesTheRestDown)
{
    Start();
    SetRows({Row("SPT", 1, 10), Row("SPT", 2, 20), Row("IN", 0, 0, "fall edge"), Row("WAIT", 4), Row("STOP")});
    // With no row selected, insert shows M29 and adds nothing.
    Click(1037);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M29"}));
    EXPECT_EQ(List()->rowCount(), 5);

    // Index 2 is the IN row; inserting there puts a blank row at 2 and renumbers the rows below
    // it.
    SelectRow(2);
    EXPECT_EQ(window->SelectedRow(), 2);
    Click(1037);
    ASSERT_EQ(List()->rowCount(), 6);
    EXPECT_EQ(RowTexts(1), (QStringList{"2", "SPT", "2.00(ms)", "20.00(w)"}));
    // The new row is empty and shows the units of SPT.
    EXPECT_EQ(RowTexts(2), (QStringList{"3", "", "0.00(ms)", "0.00(w)"}));
    EXPECT_EQ(RowTexts(3), (QStringList{"4", "IN", "fall edge", "DB25_13"}));
    EXPECT_EQ(RowTexts(4), (QStringList{"5", "WAIT", "4.00(ms)", "TIME"}));
    EXPECT_EQ(RowTexts(5), (QStringList{"6", "STOP", "NULL", "NULL"}));

    // The selection outlives the rebuild that cleared its highlight.
    EXPECT_TRUE(List()->selectedItems().isEmpty());
    EXPECT_EQ(window->SelectedRow(), 2);
    // A second insert at 2 pushes IN down to index 4.
    Click(1037);
    EXPECT_EQ(List()->rowCount(), 7);
    EXPECT_EQ(Cell(4, 1), "IN");
}

TEST_F(WindowTest, InsertIntoAFullListRefuses)
{
    Start();
    // The start-up row plus 30 appends make 31, so one insert fits and the next one finds 32 and
    // gives M28.
    for (int i = 0; i < 30; ++i)
        Click(1036);
    SelectRow(0);
    Click(1037);
    EXPECT_EQ(List()->rowCount(), 32);
    // The blank row went in at index 0.
    EXPECT_EQ(Cell(0, 1), "");
    EXPECT_TRUE(sink.shown.empty());
    Click(1037);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M28"}));
    EXPECT_EQ(List()->rowCount(), 32);
}

TEST_F(WindowTest, DeleteRemovesTheSelectedRowOnly)
{
    Start();
    SetRows({Row("SPT", 1, 10), Row("IN", 0, 0, "high level"), Row("STOP")});
    // Delete with nothing selected removes nothing and shows nothing.
    Click(1038);
    EXPECT_EQ(List()->rowCount(), 3);
    EXPECT_TRUE(sink.shown.empty());

    SelectRow(0);
    Click(1038);
    ASSERT_EQ(List()->rowCount(), 2);
    EXPECT_EQ(RowTexts(0), (QStringList{"1", "IN", "high level", "DB25_13"}));
    // The index stays; deleting again takes the row now at 0.
    Click(1038);
    EXPECT_EQ(RowTexts(0), (QStringList{"1", "STOP", "NULL", "NULL"}));
    SelectRow(0);
    Click(1038);
    // The list is already empty here, so this delete finds no row and still shows no message.
    Click(1038);
    EXPECT_EQ(List()->rowCount(), 0);
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(WindowTest, NumberEditorStoresWhatIsTypedAndRefusesPowersAboveTheMaximum)
{
    Start();
    window->Data().waves.dMaxPower = 200;
    SetRows({Row("SPT", 10, 100), Row("STOP")});

    // 250 is above the maximum of 200: M30, the power set to 0, the cell showing 0(w) and the
    // editor closed.
    TypeIntoCell(0, 3, "250(w)");
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M30"}));
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 0);
    EXPECT_EQ(Cell(0, 3), "0(w)");
    EXPECT_EQ(NumberEditor(), nullptr);

    // The accepted text stays in the cell as typed; the units come back only on a rebuild.
    TypeIntoCell(0, 3, "150");
    EXPECT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);
    EXPECT_EQ(Cell(0, 3), "150");

    TypeIntoCell(0, 2, "12.5");
    EXPECT_EQ(Wave().rows[0].dParameterOne, 12.5);
    TypeIntoCell(0, 0, "7");
    EXPECT_EQ(Wave().rows[0].iNumber, 7);
    EXPECT_EQ(Cell(0, 0), "7");

    // The next rebuild shows the model's values with their units.
    window->RebuildList();
    EXPECT_EQ(RowTexts(0), (QStringList{"8", "SPT", "12.50(ms)", "150.00(w)"}));

    // Line numbers of GOTO and LOOP are checked against the rows: a line
    // that does not exist is refused and the row keeps its target.
    SetRows({Row("LOOP", 1, 2), Row("STOP")});
    TypeIntoCell(0, 3, "300");
    EXPECT_EQ(sink.shown.back(), "M40");
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 2);
    EXPECT_EQ(Cell(0, 3), "2(LINE)");
    TypeIntoCell(0, 3, "1");
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 1);

    // With no maximum power set, the message says so.
    window->Data().waves.dMaxPower = 0;
    SetRows({Row("SPT", 10, 0), Row("STOP")});
    TypeIntoCell(0, 3, "5");
    EXPECT_EQ(sink.shown.back(), "M45");
    EXPECT_EQ(Cell(0, 3), "0(w)");
}

TEST_F(WindowTest, NumberCellRefusesATextThatIsNotANumberAndKeepsTheRow)
{
    Start();
    window->Data().waves.dMaxPower = 200;
    SetRows({Row("SPT", 10, 100), Row("STOP")});
    // Clicking 1057 fills Text(1056), so a refused edit can be shown to leave it unchanged.
    Click(1057);
    const QString energy = Text(1056);
    struct Case {
        int column;
        const char* text;
        double expected;
        std::string message; // empty: none
    };
    // Non-numbers, empty text, out-of-range values, a comma and letter O give M100 with row 1 and
    // the text, keeping the old value; units and surrounding spaces are accepted; negatives give
    // M41 and keep the value; 1e308 exceeds the maximum, so M30 and 0; in the number column 2.5
    // and overflow give M101 with 0, while 1e2 is taken as 100.
    const Case cases[] = {
        {2, "abc", 10, "M100 1 abc"},
        {2, "", 10, "M100 1 "},
        {2, "1e400", 10, "M100 1 1e400"},
        {3, "1,5", 100, "M100 1 1,5"},
        {3, "2OOOO", 100, "M100 1 2OOOO"},
        {3, "  42.5(W) ", 42.5, ""},
        {3, "-1", 42.5, "M41"},
        {3, "1e308", 0, "M30"},
        {2, "7", 7, ""},
        {2, "-5(ms)", 7, "M41"},
        {0, "99999999999", 0, "M101 1 99999999999"},
        {0, "2.5", 0, "M101 1 2.5"},
        {0, "1e2", 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sink.shown.clear();
        TypeIntoCell(0, c.column, c.text);
        const lumetra::WaveCommand& r = Wave().rows[0];
        // Column 0 reads iNumber, column 2 the first parameter and column 3 the second.
        double got = c.column == 0 ? r.iNumber : (c.column == 2 ? r.dParameterOne : r.dParameterTwo);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(sink.shown, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
        if (c.text == std::string("abc")) {
            // The row keeps its value and shows it; the preview did not move.
            EXPECT_EQ(Cell(0, 2), "10.00(ms)");
            EXPECT_EQ(Text(1056), energy);
        }
    }
    // A negative time draws no curve but breaks nothing.
    Click(1057);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowTest, EditingAWaitTimeCopiesThePowerAbove)
{
    Start();
    SetRows({Row("SPT", 10, 80), Row("WAIT", 5, 0), Row("STOP")});
    // Editing the WAIT time fills its second parameter with the 80 of the SPT above, replacing 0.
    TypeIntoCell(1, 2, "20");
    EXPECT_EQ(Wave().rows[1].dParameterOne, 20);
    EXPECT_EQ(Wave().rows[1].dParameterTwo, 80);
}

TEST_F(WindowTest, CommandChooserGivesTheRowItsStartingValues)
{
    Start();
    SetRows({Row("SPT", 10, 80), Row("STOP"), Row("STOP")});

    DoubleClickCell(1, 1);
    QComboBox* chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    QStringList items;
    for (int i = 0; i < chooser->count(); ++i)
        items << chooser->itemText(i);
    // PickInChooser counts from 0 in this order, so 3 is WAIT, 6 is GOTO and 7 is LOOP.
    EXPECT_EQ(items, (QStringList{"STOP", "SPT", "SPR", "WAIT", "OUT", "IN", "GOTO", "LOOP"}));
    EXPECT_TRUE(chooser->isEditable());
    EXPECT_EQ(chooser->currentText(), "STOP");
    PickInChooser(3);
    LeaveEditor();
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_EQ(Cell(1, 1), "WAIT");
    EXPECT_EQ(Cell(1, 3), "TIME");
    EXPECT_EQ(Wave().rows[1].strCommand, "WAIT");
    // WAIT starts with time 0 and copies 80 from the row above.
    EXPECT_EQ(Wave().rows[1].dParameterOne, 0);
    EXPECT_EQ(Wave().rows[1].dParameterTwo, 80);

    // A condition chosen on one row is what the next GOTO starts with.
    SetRows({Row("IN", 0, 0, "high level"), Row("STOP")});
    DoubleClickCell(0, 2);
    chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    // Item 3 of the condition list is fall edge.
    EXPECT_EQ(chooser->itemText(3), "fall edge");
    PickInChooser(3);
    LeaveEditor();
    EXPECT_EQ(Wave().rows[0].strCommand1, "fall edge");

    DoubleClickCell(1, 1);
    PickInChooser(6);
    LeaveEditor();
    EXPECT_EQ(RowTexts(1), (QStringList{"2", "GOTO", "fall edge", "2(LINE)"}));
    EXPECT_EQ(Wave().rows[1].strCommand1, "fall edge");
    EXPECT_EQ(Wave().rows[1].dParameterTwo, 2);

    // LOOP gives count 1 and line 2 at once.
    DoubleClickCell(1, 1);
    PickInChooser(7);
    LeaveEditor();
    EXPECT_EQ(RowTexts(1), (QStringList{"2", "LOOP", "1(次)", "2(LINE)"}));
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(WindowTest, ChooserLeftWithoutAChoiceChangesNothing)
{
    Start();
    SetRows({Row("SPT", 10, 80), Row("STOP")});
    DoubleClickCell(0, 1);
    QComboBox* chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    // Closing the popup without a pick leaves the command and its values as they were.
    chooser->hidePopup();
    LeaveEditor();
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_EQ(Wave().rows[0].strCommand, "SPT");
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 80);
    EXPECT_EQ(RowTexts(0), (QStringList{"1", "SPT", "10.00(ms)", "80.00(w)"}));

    // Choosing the first item counts as a choice.
    DoubleClickCell(0, 1);
    PickInChooser(0);
    LeaveEditor();
    EXPECT_EQ(RowTexts(0), (QStringList{"1", "STOP", "NULL", "NULL"}));
    // STOP keeps 80 as its second parameter in the model, though the row shows NULL.
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 80);
}

TEST_F(WindowTest, ConditionChooserKeepsTypedText)
{
    Start();
    SetRows({Row("OUT", 0, 0, "low level"), Row("STOP")});
    DoubleClickCell(0, 2);
    QComboBox* chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    chooser->hidePopup();
    chooser->lineEdit()->selectAll();
    QTest::keyClicks(chooser->lineEdit(), "pulse");
    LeaveEditor();
    // Text typed into the editable condition box is stored as typed.
    EXPECT_EQ(Wave().rows[0].strCommand1, "pulse");
    EXPECT_EQ(Cell(0, 2), "pulse");
}

TEST_F(WindowTest, DoubleClickBelowTheRowsClosesTheOpenEditor)
{
    Start();
    SetRows({Row("SPT", 10, 80), Row("STOP")});
    DoubleClickCell(0, 2);
    QLineEdit* editor = NumberEditor();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "42");
    QRect last = List()->visualRect(List()->model()->index(1, 2));
    // Three row heights below the last row there is no cell; the double-click there commits 42 and
    // closes the editor.
    DoubleClickAt(last.center() + QPoint(0, 3 * last.height()));
    EXPECT_EQ(NumberEditor(), nullptr);
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_EQ(Wave().rows[0].dParameterOne, 42);
    EXPECT_EQ(Cell(0, 2), "42");
}

TEST_F(WindowTest, OpeningAnotherCellCommitsTheOpenEditor)
{
    Start();
    SetRows({Row("SPT", 10, 80), Row("STOP")});
    DoubleClickCell(0, 2);
    QTest::keyClicks(NumberEditor(), "33");
    // Double-clicking the command cell commits 33 and opens the chooser in place of the number
    // editor.
    DoubleClickCell(0, 1);
    EXPECT_EQ(Wave().rows[0].dParameterOne, 33);
    EXPECT_NE(Chooser(), nullptr);
    EXPECT_EQ(NumberEditor(), nullptr);
}

TEST_F(WindowTest, ZeroRowWaveformFileShowsAnEmptyList)
{
    Start();
    // The window is destroyed so that the edited file is read on the next Start; the count 1 in
    // waveform 0's file is replaced by 0.
    window.reset();
    auto file = lumetra::WaveFilePath(dir.path(), 0);
    std::string text = uitest::ReadFile(file);
    auto at = text.find("<iCommandCountsGroup>1<");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("<iCommandCountsGroup>1<").size(), "<iCommandCountsGroup>0<");
    std::ofstream(file, std::ios::binary) << text;

    Start();
    EXPECT_EQ(List()->rowCount(), 0);
    Click(1057);
    // With no rows, clicking 1057 gives 0 in Text(1056).
    EXPECT_EQ(Text(1056), "0");
    // On the empty list, 1034 gives M22 and appends one row.
    Click(1034);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M22"}));
    EXPECT_EQ(List()->rowCount(), 1);
}

TEST_F(WindowTest, LoginSwitchClosesTheGateOnEveryEditingOperation)
{
    SetIni("LOGIN", "Enable", "1");
    Start();
    SelectRow(0);
    const std::string before = uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0));
    // Each of the six buttons gets M31 and leaves the single row in place.
    for (int id : {1036, 1037, 1038, 1048, 1034, 1042}) {
        SCOPED_TRACE(id);
        sink.shown.clear();
        Click(id);
        EXPECT_EQ(sink.shown, (std::vector<std::string>{"M31"}));
        EXPECT_EQ(List()->rowCount(), 1);
    }
    sink.shown.clear();
    DoubleClickCell(0, 2);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M31"}));
    EXPECT_EQ(NumberEditor(), nullptr);
    // After every refusal the waveform file is byte for byte what it was.
    EXPECT_EQ(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)), before);

    // With the lock flag clear the same switch lets everything through.
    window->Gate().lock = 0;
    sink.shown.clear();
    Click(1036);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(List()->rowCount(), 2);
}

} // namespace
