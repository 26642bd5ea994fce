// The peak-power limit dialog and the power mapping dialog.
#include "uitest.h"

#include "editdlg.h"
#include "powercurdlg.h"
#include "programfolder.h"
#include "readwriteoperate.h"

#include <QAction>
#include <QCheckBox>

namespace {

using uitest::WindowTest;

// Fixture for the dialog tests: each test gets its own temporary folder as the program folder, and
// the dialogs report messages to sink, whose shown list the tests read instead of real message
// boxes.
class DialogTest : public ::testing::Test {
protected:
    // The program folder is pointed at dir before any dialog is built, so every system.ini the
    // dialogs write lands in dir, where Ini and the exists checks look for it.
    DialogTest() { lumetra::SetProgramFolder(dir.path()); }

    // Reads one key of dir/system.ini as text. The result of ReadIniValue is not checked; the
    // tests compare only the text left in value.
    std::string Ini(const std::string& section, const std::string& key)
    {
        std::string value;
        lumetra::ReadIniValue(dir / "system.ini", section, key, value);
        return value;
    }

    // Finds a control by its object name, which is its decimal id. A missing control fails the
    // test with the id in the message but still returns null, so callers that dereference the
    // result need the control to exist.
    template <typename W>
    static W* Find(QWidget& parent, int id)
    {
        W* w = parent.findChild<W*>(QString::number(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }

    testsupport::TempDir dir;
    uitest::RecordingSink sink;
};

// Shows a table with known values, edits four fields, presses 1063 (OK), and checks both the table
// and system.ini. The keys are E, L and H followed by the waveform number, and waveform 31 is the
// last named, so 3 × 32 gives 96.
TEST_F(DialogTest, LimitDialogShowsTheTableAndSavesAll96Keys)
{
    lumetra::PowerLimitTable table;
    table.Enabled(0) = 1;
    // Only a value of exactly 1 checks the box. After the save, Enabled(5) reads 0 and E5 is
    // written as "0", so the 2 is not kept.
    table.Enabled(5) = 2; // only 1 enables
    table.Lower(0) = 100;
    table.Upper(31) = 200;
    lumetra::CEditDlg dialog(table, sink);
    EXPECT_EQ(dialog.windowTitle(), "波形的峰值功率限制");
    // 1137 is waveform 0's check box and 1133 its lower field. 1239 shows Upper(31) = 200, and
    // 1194 belongs to a waveform left at 0, so an untouched limit shows "0".
    EXPECT_TRUE(Find<QCheckBox>(dialog, 1137)->isChecked());
    EXPECT_FALSE(Find<QCheckBox>(dialog, lumetra::CEditDlg::CheckId(5))->isChecked());
    EXPECT_EQ(Find<QLineEdit>(dialog, 1133)->text(), "100");
    EXPECT_EQ(Find<QLineEdit>(dialog, 1239)->text(), "200");
    EXPECT_EQ(Find<QLineEdit>(dialog, 1194)->text(), "0");

    Find<QCheckBox>(dialog, 1240)->setChecked(true);       // waveform 31
    // Spaces around the number are accepted: Lower(31) becomes 150.
    Find<QLineEdit>(dialog, 1238)->setText(" 150 ");       // its lower limit
    Find<QLineEdit>(dialog, 1134)->setText("0");           // upper limit of 0
    // A leading '+' is taken, giving 20; "-20" is refused in the next test.
    Find<QLineEdit>(dialog, 1188)->setText("+20");         // upper limit of 14
    QTest::mouseClick(Find<QPushButton>(dialog, 1063), Qt::LeftButton);

    // No message means every field passed the check and the dialog accepted.
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(table.Enabled(31), 1);
    EXPECT_EQ(table.Enabled(5), 0);
    EXPECT_EQ(table.Lower(31), 150);
    EXPECT_EQ(table.Upper(0), 0);
    EXPECT_EQ(table.Upper(14), 20);
    EXPECT_EQ(Ini("PowerLimit", "E31"), "1");
    EXPECT_EQ(Ini("PowerLimit", "E5"), "0");
    EXPECT_EQ(Ini("PowerLimit", "L31"), "150");
    // L0 was never edited but is written with 100: the save writes every key, not only the changed
    // ones.
    EXPECT_EQ(Ini("PowerLimit", "L0"), "100");
    EXPECT_EQ(Ini("PowerLimit", "H31"), "200");
    EXPECT_EQ(Ini("PowerLimit", "H14"), "20");
}

// A limit that is not wholly a number of watts is named, and nothing of the
// dialog is taken or written.
TEST_F(DialogTest, LimitDialogRefusesATypoByNameAndSavesNothing)
{
    // The real Chinese language file is loaded because the refusal message is checked for the
    // field's translated name.
    ASSERT_EQ(lumetra::LanguageTable::Instance().Load(std::filesystem::path(LUMETRA_LANGUAGE_DIR) /
                                                      "language_chs.ini"),
              0);
    // Each text fails to be a whole, non-negative number of watts: a fraction, letters, a
    // negative, a comma, a letter in place of zeros, an empty field, and a value beyond double
    // range.
    for (const char* typed : {"150.7", "abc", "-20", "1,5", "2OOOO", "", "1e400"}) {
        SCOPED_TRACE(typed);
        // Sink, table and dialog are new for each case, so a message or value cannot carry over
        // from the previous case.
        sink.shown.clear();
        lumetra::PowerLimitTable table;
        table.Upper(14) = 300;
        lumetra::CEditDlg dialog(table, sink);
        // The dialog is shown so that isVisible at the end proves the refusal kept it open.
        dialog.show();
        Find<QCheckBox>(dialog, 1240)->setChecked(true);
        // A valid edit elsewhere in the same dialog shows that a refusal takes nothing at all, not
        // just skips the bad field.
        Find<QLineEdit>(dialog, 1238)->setText("150"); // waveform 31's lower limit, fine
        QLineEdit* edit = Find<QLineEdit>(dialog, 1188); // upper limit of 14
        edit->setText(typed);
        QTest::mouseClick(Find<QPushButton>(dialog, 1063), Qt::LeftButton);
        ASSERT_EQ(sink.shown.size(), 1u);
        EXPECT_NE(sink.shown[0].find("波形14 上限(W)"), std::string::npos) << sink.shown[0];
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.isVisible());
        // Waveform 14 keeps 300, and waveform 31's valid check and lower limit are not taken
        // either. No system.ini is created.
        EXPECT_EQ(table.Upper(14), 300);
        EXPECT_EQ(table.Enabled(31), 0);
        EXPECT_EQ(table.Lower(31), 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "system.ini"));
    }
}

// Cancel (1064) rejects the dialog; the edits to waveform 0 are not copied into the table and no
// file is written.
TEST_F(DialogTest, LimitDialogCancelWritesNothing)
{
    lumetra::PowerLimitTable table;
    lumetra::CEditDlg dialog(table, sink);
    Find<QCheckBox>(dialog, 1137)->setChecked(true);
    Find<QLineEdit>(dialog, 1133)->setText("300");
    QTest::mouseClick(Find<QPushButton>(dialog, 1064), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(table.Enabled(0), 0);
    EXPECT_EQ(table.Lower(0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "system.ini"));
}

// The test texts are written to dir/language and loaded, so the title and captions compared below
// come from uitest::TestTexts.
TEST_F(DialogTest, PowerMapSavesVqXmlAndStaysOpen)
{
    uitest::WriteLanguageFile(dir / "language" / "language_chs.ini", uitest::TestTexts());
    ASSERT_EQ(lumetra::LanguageTable::Instance().Load(dir / "language" / "language_chs.ini"), 0);
    lumetra::PowerMapTable table;
    // The dialog is given dir as its folder, which is where VQ.xml is expected.
    lumetra::CPowerCurDlg dialog(table, dir.path(), sink);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Power map");
    EXPECT_EQ(Find<QPushButton>(dialog, 1144)->text(), "Save");
    EXPECT_EQ(Find<QCheckBox>(dialog, 1188)->text(), "Enable");
    EXPECT_FALSE(Find<QCheckBox>(dialog, 1188)->isChecked());
    // These values rely on the defaults of a new PowerMapTable. Comments count pairs from 0 here,
    // while the refusal messages in a later test count from 1.
    EXPECT_EQ(Find<QLineEdit>(dialog, 1039)->text(), "45"); // set power of pair 3
    EXPECT_EQ(Find<QLineEdit>(dialog, 1052)->text(), "135"); // measured power of pair 9

    Find<QLineEdit>(dialog, 1039)->setText("50");
    // Surrounding spaces are trimmed and a fraction is accepted here, unlike in the limit dialog.
    Find<QLineEdit>(dialog, 1041)->setText(" 90.5 ");
    Find<QCheckBox>(dialog, 1188)->setChecked(true);
    // 1144 saves without closing the dialog, as the isVisible check after it confirms.
    QTest::mouseClick(Find<QPushButton>(dialog, 1144), Qt::LeftButton);

    EXPECT_TRUE(sink.shown.empty());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(table.enabled);
    EXPECT_EQ(table.set[3], 50);
    EXPECT_EQ(table.measured[3], 90.5);
    // In VQ.xml, set powers are dWavePowerCur1_<index> and measured powers are
    // dWavePowerCur2_<index>, written with six decimals; the switch is written as TRUE or FALSE.
    const std::string xml = uitest::ReadFile(dir / "VQ.xml");
    EXPECT_NE(xml.find("<bWavePowerCurEnable>TRUE<"), std::string::npos);
    EXPECT_NE(xml.find("<dWavePowerCur1_3>50.000000<"), std::string::npos);
    EXPECT_NE(xml.find("<dWavePowerCur2_3>90.500000<"), std::string::npos);
}

// One dialog is reused for all four texts. Pair 1's field 1146 gets a valid 7, yet set[1] stays
// 15: a single bad field (1050) keeps every field from being taken.
TEST_F(DialogTest, PowerMapRefusesAFieldThatIsNotANumber)
{
    lumetra::PowerMapTable table;
    lumetra::CPowerCurDlg dialog(table, dir.path(), sink);
    for (const char* text : {"", "12abc", "nan", "--1"}) {
        SCOPED_TRACE(text);
        sink.shown.clear();
        Find<QLineEdit>(dialog, 1146)->setText("7");
        Find<QLineEdit>(dialog, 1050)->setText(text);
        QTest::mouseClick(Find<QPushButton>(dialog, 1144), Qt::LeftButton);
        // Exactly one message per click, and it is the fixed kNotANumber text.
        EXPECT_EQ(sink.shown, (std::vector<std::string>{lumetra::CPowerCurDlg::kNotANumber}));
        EXPECT_EQ(table.set[1], 15);
        EXPECT_FALSE(std::filesystem::exists(dir / "VQ.xml"));
    }
}

// A measured power of 0 W or less would send full power; set powers that do
// not rise leave gaps. An enabled table with either is not saved.
TEST_F(DialogTest, PowerMapRefusesAnUnsoundTableNamingThePair)
{
    // Keys 42 and 44 are given the short texts "measured %1" and "set %1". Each expected message
    // below is one of these, with %1 filled by the pair number counted from 1.
    ASSERT_EQ(lumetra::LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF"
                                                                "DLG_TEXT_COM_42=measured %1\n"
                                                                "DLG_TEXT_COM_44=set %1\n"),
              0);
    // Names the field typed into, what is typed, the one message expected, and the field that must
    // hold focus afterwards. In every case that is the field at fault.
    struct Case {
        int edit;
        const char* text;
        const char* message;
        int focused;
    };
    // 1044 is measured[5] and its message reads "measured 6". 1040 is set[4], whose 30 W falls
    // below set[3]'s 45 W. 1146 is set[1], whose -1 W falls below set[0]'s 0 W. 1145 is set[0],
    // refused for being below 0 W on its own.
    const Case cases[] = {
        {1044, "0", "measured 6", 1044},    // the sixth pair
        {1052, "-10", "measured 10", 1052}, // the last pair
        {1040, "30", "set 5", 1040},        // 30 W after 45 W
        {1146, "-1", "set 2", 1146},        // -1 W after 0 W
        {1145, "-1", "set 1", 1145},        // the first below 0 W
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        lumetra::PowerMapTable table;
        lumetra::CPowerCurDlg dialog(table, dir.path(), sink);
        dialog.show();
        sink.shown.clear();
        Find<QLineEdit>(dialog, c.edit)->setText(c.text);
        // The box is checked on purpose, because the soundness checks apply only to an enabled
        // table.
        Find<QCheckBox>(dialog, 1188)->setChecked(true);
        QTest::mouseClick(Find<QPushButton>(dialog, 1144), Qt::LeftButton);
        EXPECT_EQ(sink.shown, (std::vector<std::string>{c.message}));
        EXPECT_EQ(dialog.focusWidget(), Find<QLineEdit>(dialog, c.focused));
        // Nothing is taken: enabled stays false, the sixth pair keeps its default 75, and VQ.xml
        // is not created.
        EXPECT_FALSE(table.enabled);
        EXPECT_EQ(table.measured[5], 75);
        EXPECT_FALSE(std::filesystem::exists(dir / "VQ.xml"));
    }

    // Switched off, the table is not used and may be saved as it stands.
    lumetra::PowerMapTable table;
    // The table starts enabled, so unchecking the box is a real change. The 0 W measured value is
    // then saved as typed.
    table.enabled = true;
    lumetra::CPowerCurDlg dialog(table, dir.path(), sink);
    sink.shown.clear();
    Find<QLineEdit>(dialog, 1044)->setText("0");
    Find<QCheckBox>(dialog, 1188)->setChecked(false);
    QTest::mouseClick(Find<QPushButton>(dialog, 1144), Qt::LeftButton);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_FALSE(table.enabled);
    EXPECT_EQ(table.measured[5], 0);
    EXPECT_NE(uitest::ReadFile(dir / "VQ.xml").find("<bWavePowerCurEnable>FALSE<"), std::string::npos);
}

// onDialog drives whichever dialog the window opens. Menu command 32794 must open exactly one,
// named 148, and its save must reach the window's own power map and VQ.xml without the window
// being reopened.
TEST_F(WindowTest, PowerMapFromTheMenuAppliesToTheWindowAtOnce)
{
    Start();
    onDialog = [](QDialog& d) {
        d.findChild<QLineEdit*>("1146")->setText("20");
        d.findChild<QCheckBox*>("1188")->setChecked(true);
        QTest::mouseClick(d.findChild<QPushButton*>("1144"), Qt::LeftButton);
        return 0;
    };
    window->findChild<QAction*>("32794")->trigger();
    EXPECT_EQ(dialogs, (std::vector<std::string>{"148"}));
    EXPECT_TRUE(window->Data().powerMap.enabled);
    EXPECT_EQ(window->Data().powerMap.set[1], 20);
    EXPECT_NE(uitest::ReadFile(dir / "VQ.xml").find("<dWavePowerCur1_1>20.000000<"), std::string::npos);
}

// Limits of 300 to 400 W are entered for waveform 0 from menu command 32789. The next save through
// 1034, with 500 typed into 1040, is then answered with M20, so the new limits are in force at
// once.
TEST_F(WindowTest, LimitDialogFromTheMenuGuardsTheNextSave)
{
    Start();
    window->Gate().lock = 0;
    onDialog = [](QDialog& d) {
        d.findChild<QCheckBox*>("1137")->setChecked(true);
        d.findChild<QLineEdit*>("1133")->setText("300");
        d.findChild<QLineEdit*>("1134")->setText("400");
        QTest::mouseClick(d.findChild<QPushButton*>("1063"), Qt::LeftButton);
        // The dialog's own result is returned, so the window sees the dialog accepted after OK.
        return d.result();
    };
    window->findChild<QAction*>("32789")->trigger();
    SetRows({Row("SPT", 10, 100), Row("STOP")});
    Find<QLineEdit>(1040)->setText("500");
    Click(1034);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M20"}));
}

} // namespace
