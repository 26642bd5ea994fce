// The command list's in-place editors driven with the mouse and the keyboard
// as an operator uses them. Also run on X11 (see CMakeLists.txt).
#include "uitest.h"

namespace {

class EditorTest : public uitest::WindowTest {
protected:
    void StartWithRows()
    {
        Start();
        window->Data().waves.dMaxPower = 200;
        SetRows({Row("SPT", 10, 100), Row("WAIT", 20, 100), Row("STOP")});
    }
};

TEST_F(EditorTest, ChooserStaysOpenAfterTheDoubleClickUntilAPick)
{
    StartWithRows();
    DoubleClickCell(2, 1);
    QComboBox* chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    QTest::qWait(300);
    ASSERT_EQ(Chooser(), chooser);
    EXPECT_TRUE(chooser->view()->isVisible());

    PickInChooser(3);
    EXPECT_EQ(RowTexts(2), (QStringList{"3", "WAIT", "0(ms)", "TIME"}));
    EXPECT_EQ(Wave().rows[2].strCommand, "WAIT");
    EXPECT_EQ(Wave().rows[2].dParameterTwo, 100);
    EXPECT_TRUE(List()->hasFocus());
}

TEST_F(EditorTest, NumberCellKeys)
{
    struct Case {
        int key;
        double stored;
        QString cell;
        bool nextOpen; // Tab goes on to the next cell's editor
    };
    const Case cases[] = {
        {Qt::Key_Return, 42, "42", false},
        {Qt::Key_Enter, 42, "42", false},
        {Qt::Key_Tab, 42, "42", true},
        {Qt::Key_Escape, 10, "10.00(ms)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        StartWithRows();
        DoubleClickCell(0, 2);
        ASSERT_NE(NumberEditor(), nullptr);
        Type("42");
        Key(c.key);
        EXPECT_EQ(Wave().rows[0].dParameterOne, c.stored);
        EXPECT_EQ(Cell(0, 2), c.cell);
        if (c.nextOpen) {
            ASSERT_NE(NumberEditor(), nullptr);
            EXPECT_TRUE(NumberEditor()->hasFocus());
            EXPECT_EQ(NumberEditor()->geometry().center().y(),
                      List()->visualRect(List()->model()->index(0, 3)).center().y());
        } else {
            EXPECT_EQ(NumberEditor(), nullptr);
            // The keyboard stays in the list and the window stays open.
            EXPECT_TRUE(List()->hasFocus());
        }
        EXPECT_TRUE(window->isVisible());
        window.reset();
    }
}

TEST_F(EditorTest, F2AndEnterOpenTheEditorOfTheCurrentCell)
{
    StartWithRows();
    DoubleClickCell(0, 3);
    Key(Qt::Key_Escape);
    ASSERT_EQ(NumberEditor(), nullptr);

    Key(Qt::Key_F2);
    ASSERT_NE(NumberEditor(), nullptr);
    Type("150");
    Key(Qt::Key_Return);
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);

    // Enter on the list opens the editor too; the arrows move between cells.
    Key(Qt::Key_Down);
    Key(Qt::Key_Left);
    Key(Qt::Key_Return);
    ASSERT_NE(NumberEditor(), nullptr);
    Type("25");
    Key(Qt::Key_Return);
    EXPECT_EQ(Wave().rows[1].dParameterOne, 25);
    EXPECT_EQ(Wave().rows[1].dParameterTwo, 150); // WAIT copied the new power
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(EditorTest, ArrowsChooseInTheChooser)
{
    StartWithRows();
    // In the dropped-down list: three down and Enter picks WAIT.
    DoubleClickCell(2, 1);
    ASSERT_NE(Chooser(), nullptr);
    for (int i = 0; i < 3; ++i)
        Key(Qt::Key_Down);
    Key(Qt::Key_Return);
    for (int i = 0; i < 100 && Chooser() != nullptr; ++i)
        QTest::qWait(10);
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_EQ(Cell(2, 1), "WAIT");
    EXPECT_EQ(Wave().rows[2].strCommand, "WAIT");

    // With the list closed the arrows step through the commands; Enter
    // commits, Escape leaves the row as it was.
    DoubleClickCell(2, 1);
    ASSERT_NE(Chooser(), nullptr);
    Key(Qt::Key_Escape);
    ASSERT_NE(Chooser(), nullptr);
    EXPECT_FALSE(Chooser()->view()->isVisible());
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    Key(Qt::Key_Escape);
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_EQ(Wave().rows[2].strCommand, "WAIT");

    DoubleClickCell(2, 1);
    Key(Qt::Key_Escape);
    const int start = Chooser()->currentIndex();
    ASSERT_LE(start, 5);
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    Key(Qt::Key_Return);
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_EQ(Wave().rows[2].strCommand, lumetra::kCommands[static_cast<size_t>(start + 2)]);

    // A command name typed into the chooser's field counts as choosing it.
    DoubleClickCell(2, 1);
    Key(Qt::Key_Escape);
    Chooser()->lineEdit()->selectAll();
    Type("loop");
    Key(Qt::Key_Return);
    EXPECT_EQ(Wave().rows[2].strCommand, "LOOP");
}

TEST_F(EditorTest, PreviewAndEnergyFollowACommittedCell)
{
    StartWithRows();
    Click(1057);
    EXPECT_EQ(Text(1056), "2.5"); // (10 × 50 + 20 × 100) / 1000
    TypeIntoCell(0, 3, "50");
    EXPECT_EQ(Text(1056), "1.25"); // (10 × 25 + 20 × 50) / 1000
    EXPECT_DOUBLE_EQ(window->LastPreview().energyJ, 1.25);

    DoubleClickCell(1, 1);
    PickInChooser(0); // WAIT becomes STOP: only the ramp is left
    EXPECT_EQ(Text(1056), "0.25");
}

} // namespace
