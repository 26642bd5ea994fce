// The main window: start-up, waveform selector, mode controls, menu, keys
// and leaving the program.
#include "uitest.h"

#include "aboutdlg.h"
#include "editdlg.h"
#include "recordquery.h"
#include "wavedatafiles.h"
#include "../../support/files.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>

#include <algorithm>
#include <map>

namespace {

using uitest::WindowTest;

// Looks the menu up by its object name. findChild returns null when no child matches, so callers
// need a window whose start-up got far enough to build the menu.
QMenu* Popup(lumetra::CLumetraDlg& w)
{
    return w.findChild<QMenu*>("popup");
}

// Menu actions carry their decimal command number as object name, so command 32789 is found under
// "32789". findChild searches all descendants, so the action is found wherever the menu nests it.
QAction* Action(lumetra::CLumetraDlg& w, int command)
{
    return w.findChild<QAction*>(QString::number(command));
}

// Compares the palette's Button colour with pure green (0, 255, 0) exactly, so any other shade of
// green counts as not green.
bool IsGreen(QPushButton* b)
{
    return b->palette().color(QPalette::Button) == QColor(0, 255, 0);
}

TEST_F(WindowTest, FreshFolderStartsWith32DefaultWaveformsAndTheLanguageTexts)
{
    // Start leaves its outcome in the fixture's started flag. Without that assert, every later
    // check would read a window whose start-up stopped early.
    Start();
    ASSERT_TRUE(started);
    // No port is configured: only that is reported.
    EXPECT_TRUE(noPortAtStart);
    EXPECT_TRUE(sink.shown.empty());
    // The title names the level and the user of the start-up login.
    EXPECT_EQ(window->windowTitle(), "测试窗口    [admin]管理员");

    QTableWidget* list = List();
    ASSERT_EQ(list->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c) {
        headers << list->horizontalHeaderItem(c)->text();
        // The braced array is indexed by the column, so column 0 must be 40 pixels wide, column 1
        // 70, and columns 2 and 3 88 each.
        EXPECT_EQ(list->columnWidth(c), (std::array{40, 70, 88, 88}[static_cast<size_t>(c)]));
    }
    EXPECT_EQ(headers, (QStringList{"No", "Cmd", "P1", "P2"}));
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    ASSERT_EQ(list->rowCount(), 1);
    // The value cells carry their unit in the cell text, as "(ms)" and "(w)" in the expected
    // strings show.
    EXPECT_EQ(RowTexts(0), (QStringList{"2", "", "1.00(ms)", "1.00(w)"}));

    // 1044 shows the number of the waveform on display. At start that is 0, so button 1000 is
    // green and its neighbour 1001 is not.
    EXPECT_EQ(Text(1044), "0");
    EXPECT_TRUE(IsGreen(Find<QPushButton>(1000)));
    EXPECT_FALSE(IsGreen(Find<QPushButton>(1001)));
    // The defaults are QCW with the ramps off.
    EXPECT_TRUE(Find<QRadioButton>(1046)->isChecked());
    EXPECT_TRUE(Find<QRadioButton>(1051)->isChecked());
    EXPECT_EQ(Text(1060), "10");

    // Missing data files are created.
    EXPECT_TRUE(std::filesystem::exists(dir / "Datas.xml"));
    // Each of the 32 waveforms, 0 through 31, has its own file at WaveFilePath. The streamed n
    // names the one that is missing.
    for (int n = 0; n < 32; ++n)
        EXPECT_TRUE(std::filesystem::exists(lumetra::WaveFilePath(dir.path(), n))) << n;

    // Texts missing from the file show their keys; fitted labels take the
    // text's extent plus 20 pixels.
    EXPECT_EQ(Find<QGroupBox>(1148)->title(), "IDC_STATIC_COMMANDEDIT");
    // This label is one of the fitted ones: its size is checked against the font's extent of its
    // text.
    auto* label = Find<QLabel>(1153);
    EXPECT_EQ(label->text(), "当前波形号");
    QSize extent = QFontMetrics(window->font()).size(Qt::TextSingleLine, label->text());
    // The 20 pixels are added to the height as well as the width. For example, an extent of 80x16
    // must give a label of 100x36.
    EXPECT_EQ(label->size(), extent + QSize(20, 20));

    // Edges do not resize it.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

TEST_F(WindowTest, MissingLanguageFileStopsTheStartUpWithTheTemplateShown)
{
    // Removing the whole language folder makes the language load fail before anything else is
    // read.
    std::filesystem::remove_all(dir / "language");
    Start();
    EXPECT_FALSE(started);
    // The stop is reported through the sink with exactly one message, and nothing else is shown.
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"load lang resouse fail!"}));
    EXPECT_EQ(window->windowTitle(), "波形编辑器--串口版");
    EXPECT_EQ(Find<QGroupBox>(1148)->title(), "命令编辑");
    // The list's columns are set up only after the language texts load, so here it has none.
    EXPECT_EQ(List()->columnCount(), 0);
    // No data was read, so nothing may be written over the folder's files.
    EXPECT_FALSE(std::filesystem::exists(dir / "Datas.xml"));
    // Save and Add stay disabled, and so does the 32794 menu item. About stays usable.
    EXPECT_FALSE(Find(1034)->isEnabled());
    EXPECT_FALSE(Find(1036)->isEnabled());
    EXPECT_FALSE(Action(*window, 32794)->isEnabled());
    EXPECT_TRUE(Action(*window, 16)->isEnabled());

    // Leaving must still work after a failed start. The second existence check shows that leaving
    // also writes no data file.
    ASSERT_TRUE(Find(1082)->isEnabled());
    Click(1082);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(std::filesystem::exists(dir / "Datas.xml"));
}

TEST_F(WindowTest, MenuFollowsTheLanguageIndex)
{
    // Each case pairs a language index with the file it reads and the menu texts expected for it.
    // Index 9 reads the Chinese file and shows the Chinese texts.
    struct Case {
        int type;
        const char* file;
        QString popup;
        QString limits; // 32789
        QString login;  // 32784
        QString about;  // 16
    };
    const Case cases[] = {
        {0, "language_chs.ini", "菜单(&M)", "波形功率阈值设置(&L)", "用户登录(&I)", "关于 Lumetra(&A)..."},
        {1, "language_en.ini", "&Menu", "Wave&PowerParamSettings", "&Login On", "&About Lumetra..."},
        {2, "language_hug.ini", "&étlap", "Hullékszín &határérték beállítása", "Felhasználó &bejelentkezés",
         "&Névjegy: Lumetra..."},
        {3, "language_ind.ini", "&menu", "Pengaturan &Ambang Daya Gelombang", "&Masuk Pengguna", "&Tentang Lumetra..."},
        {4, "language_ger.ini", "&Menü", "Einstellung der Wellenform-&Leistungsschwelle", "Benutzer&anmeldung",
         "Ü&ber Lumetra..."},
        {5, "language_spa.ini", "&menú", "Configuración del &umbral de potencia de la forma de onda",
         "&Inicio de sesión del usuario", "&Acerca de Lumetra..."},
        {6, "language_rus.ini", "&Меню", "Порог &мощности волны", "\n&Вход пользователя", "&О программе Lumetra..."},
        {7, "language_fra.ini", "&Menu", "Paramètres du s&euil de puissance de forme d'onde", "&Connexion utilisateur",
         "À &propos de Lumetra..."},
        {9, "language_chs.ini", "菜单(&M)", "波形功率阈值设置(&L)", "用户登录(&I)", "关于 Lumetra(&A)..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Every case writes the same TestTexts into the file, yet the expected menu texts differ
        // by index. The menu texts therefore follow the index, not the file's content. The file
        // only has to exist so that the start-up gets past the language load.
        uitest::WriteLanguageFile(dir / "language" / c.file, uitest::TestTexts());
        // Only LanguageType changes between cases. Everything else in the ini stays as the fixture
        // wrote it.
        SetIni("Language", "LanguageType", std::to_string(c.type));
        Start();
        ASSERT_TRUE(started);
        QMenu* popup = Popup(*window);
        EXPECT_EQ(popup->title(), c.popup);
        EXPECT_EQ(Action(*window, 32789)->text(), c.limits);
        EXPECT_EQ(Action(*window, 32784)->text(), c.login);
        EXPECT_EQ(Action(*window, 16)->text(), c.about);
    }

    // Ten commands, separators after the third, fourth and seventh, then About.
    QStringList layout;
    // After the loop, the window is the one from the last case. Separators become "-" and each
    // command becomes its object name, so the order and the gaps are compared in one list.
    for (QAction* a : Popup(*window)->actions())
        layout << (a->isSeparator() ? QString("-") : a->objectName());
    EXPECT_EQ(layout, (QStringList{"32792", "32781", "32789", "-", "32780", "-", "32784", "32785", "32787", "-",
                                   "32777", "32775", "32794", "-", "32795", "-", "16"}));
}

TEST_F(WindowTest, EnglishIndexShowsTheEnglishLanguageFile)
{
    // The shipped English file is copied from LUMETRA_LANGUAGE_DIR instead of test texts, so the
    // real translations must reach the buttons, group boxes, headers and menu.
    std::filesystem::copy_file(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / "language_en.ini",
                               dir / "language" / "language_en.ini");
    SetIni("Language", "LanguageType", "1");
    Start();
    ASSERT_TRUE(started);
    EXPECT_EQ(Find<QPushButton>(1036)->text(), "Add");
    EXPECT_EQ(Find<QGroupBox>(1150)->title(), "Waveform Selection");
    EXPECT_EQ(List()->horizontalHeaderItem(1)->text(), "Command");
    EXPECT_EQ(Action(*window, 32792)->text(), "&Com Settings");
}

TEST_F(WindowTest, WaveformButtonShowsThatWaveformAndOnlyItsButtonIsGreen)
{
    Start();
    // The model is changed directly before any click. This checks that pressing a waveform button
    // reads the view from the model.
    lumetra::WaveTable& table = window->Data().waves;
    // iCommandCounts must match the rows filled in. With 2 here, the list shows exactly the SPT
    // and STOP rows.
    table.programs[7].iCommandCounts = 2;
    table.programs[7].rows[0] = Row("SPT", 5, 1);
    table.programs[7].rows[1] = Row("STOP");
    // An iCWorQCW of 0 shows up as the 1045 radio being checked, while the default of 1 checks
    // 1046.
    table.programs[7].iCWorQCW = 0;
    window->Data().corrections.percent[7] = 90;

    // Showing waveform 3 before 7 means the green mark must move, not merely appear. The loop over
    // all 32 buttons proves that only button 1007 stays green.
    Click(1003);
    Click(1007);
    EXPECT_EQ(Text(1044), "7");
    EXPECT_EQ(table.iNewWaveNumber, 7);
    ASSERT_EQ(List()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 1), "SPT");
    EXPECT_TRUE(Find<QRadioButton>(1045)->isChecked());
    EXPECT_EQ(Text(1059), "90");
    for (int n = 0; n < 32; ++n)
        EXPECT_EQ(IsGreen(Find<QPushButton>(1000 + n)), n == 7) << n;
}

TEST_F(WindowTest, ShowingAnotherWaveformAfterADiscardDropsFieldAndRowEdits)
{
    Start();
    Click(1003);
    // The frequency field and the cell are remembered before they are edited, so the comparison
    // after the discard is against the model's own values.
    const QString frequency = Text(1053);
    const QString cell = Cell(0, 2);
    Find<QLineEdit>(1053)->setText("77");
    TypeIntoCell(0, 2, "9");
    // The sink's answer to the save question is set to Discard before the switch.
    sink.saveAnswer = lumetra::SaveChoice::Discard;
    // Switching to waveform 4 with a field and a cell edited asks exactly once.
    Click(1004);
    EXPECT_EQ(sink.askedSave.size(), 1u);
    // Coming back asks nothing, because the discard restored the shown values from the model. The
    // field and the cell show their old texts again.
    Click(1003);
    EXPECT_EQ(sink.askedSave.size(), 1u) << "nothing changed since";
    EXPECT_EQ(Text(1053), frequency);
    EXPECT_EQ(Cell(0, 2), cell);
}

TEST_F(WindowTest, ControlStatesShowAndHideTheModeControls)
{
    Start();
    // isVisible is true only when the control and all its parents are shown, so this also depends
    // on the window being on screen.
    auto shown = [this](int id) { return Find(id)->isVisible(); };
    // The four groups tested: the ramp controls, the QCW controls, the CW frequency check box
    // 1091, and the CW edits that box unlocks.
    const int ramp[] = {1049, 1054, 1055, 1069, 1070, 1071, 1072, 1073, 1074};
    const int qcw[] = {1075, 1051, 1052, 1053, 1076};
    const int cwEdits[] = {1080, 1083, 1097, 1098};
    auto expect = [&](bool rampShown, bool qcwShown, bool checkShown, bool editsShown) {
        for (int id : ramp)
            EXPECT_EQ(shown(id), rampShown) << id;
        for (int id : qcw)
            EXPECT_EQ(shown(id), qcwShown) << id;
        EXPECT_EQ(shown(1091), checkShown);
        for (int id : cwEdits)
            EXPECT_EQ(shown(id), editsShown) << id;
    };

    // The clicks run QCW with ramps off, then ramps on, then CW, then CW with frequency emission,
    // then back to QCW, then ramps off. Returning to QCW shows the ramps again, so the ramp choice
    // survives the detour through CW.
    Click(1046);
    {
        SCOPED_TRACE("QCW, ramps off");
        expect(false, true, false, false);
    }
    Click(1052);
    {
        SCOPED_TRACE("QCW, ramps on");
        expect(true, true, false, false);
    }
    Click(1045);
    {
        SCOPED_TRACE("CW");
        expect(false, false, true, false);
    }
    Click(1091);
    {
        SCOPED_TRACE("CW with frequency emission");
        expect(false, false, true, true);
    }
    // The check box reaches the model at once: iEnableCwFreq is already 1 without a save. The
    // radio fields behave differently.
    EXPECT_EQ(Wave().iEnableCwFreq, 1);
    Click(1046);
    {
        SCOPED_TRACE("back to QCW, ramps on");
        expect(true, true, false, false);
    }
    Click(1051);
    {
        SCOPED_TRACE("ramps off again");
        expect(false, true, false, false);
    }
    // The radio fields are not the model until a save.
    EXPECT_EQ(Wave().iCWorQCW, 1);
}

TEST_F(WindowTest, EnterAndEscapeNeitherCloseTheWindowNorPressAButton)
{
    Start();
    QWidget* add = Find(1036);
    // The keys go both to the focused Add button and to the window itself, so neither path may
    // close the window or press the button.
    add->setFocus();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(add, key);
        QTest::keyClick(window.get(), key);
    }
    EXPECT_TRUE(window->isVisible());
    // One row left means no Return or Enter pressed Add. The visible window means Escape did not
    // close it.
    EXPECT_EQ(List()->rowCount(), 1);
    // Space still presses the focused button.
    QTest::keyClick(add, Qt::Key_Space);
    // Space on the focused Add button adds a row, taking the count from 1 to 2.
    EXPECT_EQ(List()->rowCount(), 2);
}

TEST_F(WindowTest, ExitDropsUnsavedChangesAndRecordsTheLogOff)
{
    Start();
    // The frequency field is edited so there is an unsaved change that the save then stores.
    Find<QLineEdit>(1053)->setText("5");
    // The first save adds the missing STOP row, the second one saves.
    Click(1034);
    Click(1034);
    // Both save clicks together produced only this one message.
    ASSERT_EQ(sink.shown, (std::vector<std::string>{"M22"}));
    // The saved value is written with six decimals, so 5 appears as "5.000000" in waveform 0's
    // file.
    ASSERT_NE(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)).find("5.000000"), std::string::npos);
    // A second, unsaved change that the exit must drop.
    Find<QLineEdit>(1053)->setText("8");
    sink.saveAnswer = lumetra::SaveChoice::Discard;
    // Leaving with Discard asks once, hides the window and ends the dialog as Rejected.
    Click(1082);
    EXPECT_EQ(sink.askedSave.size(), 1u);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->result(), QDialog::Rejected);

    // The session log lies in WaveChange as one .txt file, and the log-off line is in it.
    auto logs = uitest::FilesIn(dir / "WaveChange", ".txt");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(uitest::ReadFile(logs[0]).find("注销用户: "), std::string::npos);

    // A new start shows 5, the saved value, not the dropped 8.
    Start();
    EXPECT_EQ(Text(1053), "5");
}

TEST_F(WindowTest, CloseBoxRecordsTheLogOffOfTheCurrentUser)
{
    Start();
    window->close();
    EXPECT_FALSE(window->isVisible());
    const auto logs = uitest::FilesIn(dir / "WaveChange", ".txt");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = uitest::ReadFile(logs[0]);
    // find returns npos, the largest size_t, when a text is missing. A missing log-in line fails
    // this comparison, but a missing log-off line would still pass, so the next check tests the
    // log-off line on its own.
    EXPECT_LT(log.find("登陆用户: 管理员"), log.find("注销用户: 管理员")) << log;
    EXPECT_NE(log.find("注销用户: 管理员"), std::string::npos) << log;
}

TEST_F(WindowTest, AboutShowsItsBox)
{
    Start();
    QString title;
    QString text;
    // The onDialog hook receives each dialog the window runs, and its return value stands for that
    // dialog's result. The dialogs list records the dialogs' object names.
    onDialog = [&](QDialog& d) {
        title = d.windowTitle();
        // The About text is read from the box's child named "text".
        text = d.findChild<QLabel*>("text")->text();
        return 1;
    };
    Action(*window, 16)->trigger();
    EXPECT_EQ(dialogs, (std::vector<std::string>{"100"}));
    EXPECT_EQ(title, "关于 Lumetra");
    EXPECT_EQ(text, "Lumetra，3.6.3 版");
}

// The limits are usable where the item is enabled, and greyed elsewhere:
// never enabled and then refused.
TEST_F(WindowTest, PeakPowerLimitsOpenForTheLevelsThatHaveTheItem)
{
    Start();
    EXPECT_TRUE(Action(*window, 32789)->isEnabled());
    // As administrator the item opens dialog 131, and no message comes before it.
    ChooseMenu(32789);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"131"}));
    EXPECT_TRUE(sink.shown.empty());

    // After "注销" the item is greyed: a click does nothing.
    dialogs.clear();
    // 32787 logs off. Its own messages are cleared so that the next checks see only what the
    // greyed item does.
    ChooseMenu(32787);
    sink.shown.clear();
    EXPECT_FALSE(Action(*window, 32789)->isEnabled());
    ChooseMenu(32789);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(sink.shown.empty());

    // The edit gate stands in front of it as in front of the system settings.
    SetIni("LOGIN", "Enable", "1");
    Start();
    dialogs.clear();
    ChooseMenu(32789);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M31"});
    EXPECT_TRUE(dialogs.empty());
}

} // namespace

namespace {

TEST_F(WindowTest, AnUnreadableDataFileIsReportedOnceWithWhereItsBytesWent)
{
    Start();
    // The first window is destroyed before the file is cut short, so the next Start reads the
    // damaged file.
    window.reset();
    const std::filesystem::path file = lumetra::WaveFilePath(dir.path(), 3);
    // Truncated XML, which cannot be parsed.
    testsupport::WriteAll(file, "<Datas><iCommandCountsGroup>2</iComm");
    sink.shown.clear();
    Start();
    ASSERT_EQ(sink.shown.size(), 1u);
    const std::string& shown = sink.shown[0];
    // rfind(prefix, 0) == 0 tests whether the message starts with the prefix. The message names
    // the file, then a second path made from the file's name plus ".unreadable-" and a suffix,
    // which is not checked.
    ASSERT_EQ(shown.rfind("M39 " + file.string() + " " + file.string() + ".unreadable-", 0), 0u) << shown;
    const std::filesystem::path kept = shown.substr(("M39 " + file.string() + " ").size());
    EXPECT_EQ(uitest::ReadFile(kept), "<Datas><iCommandCountsGroup>2</iComm");
    // Defaults stand in its place, and the next start has nothing to report.
    EXPECT_NE(uitest::ReadFile(file).find("<iCommandCountsGroup>"), std::string::npos);
    sink.shown.clear();
    Start();
    // The defaults written in the damaged file's place read cleanly, so a third start shows
    // nothing.
    EXPECT_TRUE(sink.shown.empty());
}

} // namespace

namespace {

TEST_F(WindowTest, RadioPairsNeitherOverlapNorLeaveTheirGroupInAnyLanguage)
{
    const char* files[] = {"language_chs.ini", "language_en.ini",  "language_hug.ini", "language_ind.ini",
                           "language_ger.ini", "language_spa.ini", "language_rus.ini", "language_fra.ini"};
    for (int type = 0; type < 8; ++type) {
        SCOPED_TRACE(files[type]);
        // Each shipped file is copied with overwrite_existing, so a file the fixture already wrote
        // does not make copy_file fail.
        std::filesystem::copy_file(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / files[type],
                                   dir / "language" / files[type],
                                   std::filesystem::copy_options::overwrite_existing);
        SetIni("Language", "LanguageType", std::to_string(type));
        Start();
        ASSERT_TRUE(started);
        // Two radio pairs are checked: 1045 with 1046, and 1051 with 1052.
        for (const auto& [left, right] : {std::pair{1045, 1046}, std::pair{1051, 1052}}) {
            QWidget* l = Find(left);
            QWidget* r = Find(right);
            // adjustSize fits the left button to its translated text, so its geometry matches the
            // text's length in this language.
            l->adjustSize();
            // QRect::right() is x + width - 1, so the strict comparison needs at least the next
            // pixel free before the right button starts.
            EXPECT_LT(l->geometry().right(), r->x()) << left;
            // The right button's preferred width must end inside its parent group box.
            EXPECT_LE(r->x() + r->sizeHint().width(), r->parentWidget()->width()) << right;
        }
    }
}

} // namespace

namespace {

class LoginTest : public uitest::WindowTest {
protected:
    // The enabled state of every control and menu item the level table names.
    std::vector<std::pair<int, bool>> Enabling()
    {
        std::vector<std::pair<int, bool>> states;
        const lumetra::LevelEnabling expected = lumetra::EnablingForLevel(0);
        for (const auto& [id, on] : expected.controls)
            states.emplace_back(id, Find(id)->isEnabled());
        for (const auto& [command, on] : expected.menuItems)
            states.emplace_back(command, Action(*window, command)->isEnabled());
        return states;
    }
    // Concatenates a level's controls and then its menu items. The comparison with Enabling() is a
    // plain vector equality, so it holds only when every level's table names the same ids in the
    // same order as level 0's.
    static std::vector<std::pair<int, bool>> Expected(int level)
    {
        const lumetra::LevelEnabling e = lumetra::EnablingForLevel(level);
        std::vector<std::pair<int, bool>> all = e.controls;
        all.insert(all.end(), e.menuItems.begin(), e.menuItems.end());
        return all;
    }
};

TEST_F(LoginTest, TheStartUpLoginDecidesWhatTheOperatorMayUse)
{
    struct Case {
        int user;
        const char* password;
        bool started;
        int level;
    };
    // User 0 with the right password starts at level 0 and user 1 with an empty password starts at
    // level 4. A wrong or an empty administrator password stops the start, and their level of -1
    // is never read.
    const Case cases[] = {
        {0, "739", true, 0},
        {1, "", true, 4},
        {0, "7390", false, -1},
        {0, "", false, -1},
    };
    // A new administrator password is supplied, so a demanded replacement of the default is
    // answered and the start can go on.
    newAdminPassword = "neu739!";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.user) + " " + c.password);
        loginAs = c.user;
        password = c.password;
        sink.shown.clear();
        Start();
        EXPECT_EQ(started, c.started);
        // EndedAtLogin is the exact opposite of started in each case.
        EXPECT_EQ(window->EndedAtLogin(), !c.started);
        if (!c.started) {
            // There is no second try at start-up, and the message says so.
            EXPECT_EQ(sink.shown, std::vector<std::string>{"M107"});
            continue;
        }
        EXPECT_EQ(Enabling(), Expected(c.level));
    }
    // The file holds no plain password.
    EXPECT_EQ(uitest::ReadFile(dir / "User.xml").find(">739<"), std::string::npos);
}

TEST_F(LoginTest, LoginAndLogoutFromTheMenu)
{
    Start();
    // As the operator: nothing to edit, and the title says who.
    onDialog = [](QDialog& d) {
        // The login dialog's result is returned unchanged, so the hook stands in for the user who
        // fills it in.
        LogIn(d, 1, "");
        return d.result();
    };
    Action(*window, 32784)->trigger();
    // The login dialog is 150.
    EXPECT_EQ(dialogs, std::vector<std::string>{"150"});
    EXPECT_EQ(window->windowTitle(), "测试窗口    [operator]操作员");
    EXPECT_EQ(Enabling(), Expected(4));

    onDialog = [this](QDialog& d) {
        LogIn(d, 0, password);
        return d.result();
    };
    Action(*window, 32784)->trigger();
    EXPECT_EQ(Enabling(), Expected(0));

    // A wrong password logs the administrator off: the window does not go
    // on with the rights of the one before.
    onDialog = [](QDialog& d) {
        LogIn(d, 0, "wrong");
        return d.result();
    };
    sink.shown.clear();
    ChooseMenu(32784);
    // A wrong password does not keep the previous user's rights. It shows U1 and drops the window
    // to level 4 with Save disabled.
    EXPECT_EQ(sink.shown, std::vector<std::string>{"U1"});
    // The title shows the key M33 where a user would stand.
    EXPECT_EQ(window->windowTitle(), "测试窗口  M33");
    EXPECT_EQ(Enabling(), Expected(4));
    EXPECT_FALSE(Find(1034)->isEnabled());
    // A cancelled login changes nothing.
    onDialog = [](QDialog& d) {
        // Button 1110 cancels the login, and the title stays as the failed login left it.
        d.findChild<QPushButton*>("1110")->click();
        return d.result();
    };
    ChooseMenu(32784);
    EXPECT_EQ(window->windowTitle(), "测试窗口  M33");

    onDialog = [this](QDialog& d) {
        LogIn(d, 0, password);
        return d.result();
    };
    ChooseMenu(32784);
    EXPECT_EQ(Enabling(), Expected(0));

    sink.shown.clear();
    // Logging off shows M32 and returns to level 4.
    Action(*window, 32787)->trigger();
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M32"});
    EXPECT_EQ(window->windowTitle(), "测试窗口  M33");
    EXPECT_EQ(Enabling(), Expected(4));
    // The user name is kept after logging off. Only the level and the title change.
    EXPECT_EQ(window->Users().currentUserName, "管理员");
}

TEST_F(LoginTest, NotesAreTheWaveformButtonsTooltips)
{
    lumetra::WaveNotes notes;
    // Markup characters are kept as they are in the tooltip text, and an empty note gives an empty
    // tooltip.
    notes.note[5] = "Naht <5> & Co";
    notes.note[6] = "";
    ASSERT_TRUE(lumetra::WriteNotesFile(dir.path(), notes));
    Start();
    EXPECT_EQ(Find(1005)->toolTip(), "Naht <5> & Co");
    EXPECT_EQ(Find(1006)->toolTip(), "");
    // Waveform 31 has no note written, so its tooltip is its own number.
    EXPECT_EQ(Find(1031)->toolTip(), "31");
}

} // namespace

namespace {

TEST_F(LoginTest, NotesDialogSavesAndStaysOpenAndTheTooltipsFollowAtTheNextStart)
{
    Start();
    bool stillOpen = false;
    onDialog = [&](QDialog& d) {
        // Field 1058 starts at "30" and stores note 30, which the check of Notes().note[30]
        // confirms.
        EXPECT_EQ(d.findChild<QLineEdit*>("1058")->text(), "30");
        d.findChild<QLineEdit*>("1058")->setText("Rohr & <Flansch>");
        d.findChild<QLineEdit*>("1055")->setText("");
        // Button 1000 saves. The dialog's result stays 0, so it is still open after saving.
        d.findChild<QPushButton*>("1000")->click();
        stillOpen = d.result() == 0;
        return 0;
    };
    Action(*window, 32775)->trigger();
    EXPECT_EQ(dialogs, std::vector<std::string>{"141"});
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(window->Notes().note[30], "Rohr & <Flansch>");
    // This run's tooltips keep their texts; the next start shows the notes.
    EXPECT_EQ(Find(1030)->toolTip(), "30");
    Start();
    EXPECT_EQ(Find(1030)->toolTip(), "Rohr & <Flansch>");
    // Clearing field 1055 is what leaves button 1007 without a tooltip at the next start.
    EXPECT_EQ(Find(1007)->toolTip(), "");

    // A file that cannot be written is named; the notes hold for the run.
    const std::filesystem::path file = dir / "WaveTips.xml";
    std::filesystem::remove(file);
    // A folder in the file's place makes the write fail, so the message M49 naming the path can be
    // shown.
    std::filesystem::create_directory(file);
    onDialog = [&](QDialog& d) {
        d.findChild<QLineEdit*>("1034")->setText("zero");
        d.findChild<QPushButton*>("1000")->click();
        return 0;
    };
    Action(*window, 32775)->trigger();
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M49 " + file.string()});
    // Field 1034 holds note 0. The failed write still keeps the note in memory for the run.
    EXPECT_EQ(window->Notes().note[0], "zero");
}

} // namespace

namespace {

// The dialog shows and stores what the downloads use: the stored maximum
// power, not a mistyped field of the main window, and the scale the start-up
// takes. OK saves only settings.
TEST_F(LoginTest, SystemSettingsShowWhatTheDownloadsUseAndOkSavesOnlySettings)
{
    Start();
    // No system.ini exists before the dialog's OK, so the checks below read only what the dialog
    // wrote.
    ASSERT_FALSE(std::filesystem::exists(dir / "system.ini"));
    // The model's maximum power is set to 600 without any save, so the dialog must show the
    // model's value.
    window->Data().waves.dMaxPower = 600;
    uitest::ClickOn(Find(1048)); // a blank waveform
    // The waveform's file is kept to prove later that the dialog left it untouched.
    const std::string waveFile = uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0));
    // Typed, never saved (the window's own save would refuse it).
    uitest::TypeOver(Find<QLineEdit>(1040), "5OO");
    std::map<std::string, QString> shown;
    onDialog = [&](QDialog& d) {
        uitest::ShowDialog(d);
        // The dialog's fields are read as first shown, before any typing.
        for (const char* id : {"1033", "1034", "1040"})
            shown[id] = d.findChild<QLineEdit*>(id)->text();
        // A scale the start-up would not take is refused with a message.
        uitest::TypeOver(d.findChild<QLineEdit*>("1033"), "200");
        // A scale of 200 is refused. The dialog stays visible, and the check of sink.shown after
        // the dialog shows the message M102 naming 200.
        uitest::ClickOn(d.findChild<QPushButton*>("1"));
        EXPECT_TRUE(d.isVisible());
        uitest::TypeOver(d.findChild<QLineEdit*>("1033"), "95.5");
        uitest::TypeOver(d.findChild<QLineEdit*>("1040"), "650");
        auto* language = d.findChild<QComboBox*>("1187");
        uitest::ClickOn(language);
        // Opens the combo box's popup, then moves down one entry and confirms it, which selects
        // index 1.
        uitest::KeyInto(*QApplication::activePopupWidget(), Qt::Key_Down);
        uitest::KeyInto(*QApplication::activePopupWidget(), Qt::Key_Return);
        EXPECT_EQ(language->currentIndex(), 1);
        uitest::ClickOn(d.findChild<QPushButton*>("1"));
        return d.result();
    };
    ChooseMenu(32781);
    EXPECT_EQ(dialogs, std::vector<std::string>{"145"});
    EXPECT_EQ(shown["1033"], "100");
    EXPECT_EQ(shown["1040"], "600");
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0].rfind("M102 ", 0), 0u) << sink.shown[0];
    EXPECT_NE(sink.shown[0].find("200"), std::string::npos);

    const std::string ini = uitest::ReadFile(dir / "system.ini");
    // Each expected line must be in the ini. K is written with six decimals, so 95.5 becomes
    // 95.500000.
    for (const char* line : {"[WOBBLE]", "EN=0", "[SETTING]", "K=95.500000", "[Language]", "LanguageType=1",
                             "[FOCUS]", "F=0"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
    EXPECT_DOUBLE_EQ(window->Data().k, 95.5);
    EXPECT_DOUBLE_EQ(window->Data().waves.dMaxPower, 650);
    // The new maximum power reaches the model, the main window's field 1040 and Datas.xml at once.
    EXPECT_EQ(Text(1040), "650");
    EXPECT_NE(uitest::ReadFile(dir / "Datas.xml").find("<dMaxPower>650.000000<"), std::string::npos);
    // The blank waveform got no STOP row and its file was not touched.
    EXPECT_EQ(Wave().RowCount(), 0);
    EXPECT_EQ(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)), waveFile);
    // The scale and the maximum power changes are in the modification log.
    const auto logs = uitest::FilesIn(dir / "WaveModifylog", ".csv");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = uitest::ReadFile(logs[0]);
    // Each log entry has the form key: old -> new, with values written with six decimals.
    EXPECT_NE(log.find("SETTING/K: 100.000000 -> 95.500000"), std::string::npos) << log;
    EXPECT_NE(log.find("dMaxPower: 600.000000 -> 650.000000"), std::string::npos) << log;
    // And in the production record, the maximum power too though no save wrote it.
    std::vector<std::string> recorded;
    lumetra::RecordFilter filter;
    filter.kind = lumetra::RecordKind::Settings;
    // Reads the settings events from the window's record database. Each one becomes "subject: old
    // -> new" so it can be compared with the expected line.
    lumetra::RecordReader(window->Record().Db()).ForEach(filter, [&](const lumetra::RecordEvent& e) {
        recorded.push_back(e.subject + ": " + e.oldValue + " -> " + e.newValue);
        return true;
    });
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), "Datas.xml dMaxPower: 600.000000 -> 650.000000"),
              recorded.end());
}

TEST_F(LoginTest, SystemSettingsRefuseABadFieldAndCancelWritesNothing)
{
    Start();
    onDialog = [&](QDialog& d) {
        // "1,5" uses a comma, and the field refuses it: OK leaves the result at 0.
        d.findChild<QLineEdit*>("1034")->setText("1,5");
        d.findChild<QPushButton*>("1")->click();
        EXPECT_EQ(d.result(), 0); // still open
        // Button 2 cancels, and the dialog closes without writing system.ini.
        d.findChild<QPushButton*>("2")->click();
        return d.result();
    };
    Action(*window, 32781)->trigger();
    ASSERT_EQ(sink.shown.size(), 1u);
    // The refusal shows M43, and the message contains the refused text.
    EXPECT_EQ(sink.shown[0].rfind("M43 ", 0), 0u) << sink.shown[0];
    EXPECT_NE(sink.shown[0].find("1,5"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "system.ini"));

    // The edit gate stands in front of the dialog.
    SetIni("LOGIN", "Enable", "1");
    Start();
    sink.shown.clear();
    dialogs.clear();
    Action(*window, 32781)->trigger();
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M31"});
    EXPECT_TRUE(dialogs.empty());
}

} // namespace

namespace {

TEST_F(LoginTest, UserManagerEditsAreSeenByTheNextLoginOfTheRun)
{
    Start();
    onDialog = [](QDialog& d) {
        // The hook returns 0 without pressing OK, so the restored users are never saved. The next
        // login still sees them.
        d.findChild<QPushButton*>("1142")->click(); // restore: the operator's password is empty
        return 0;
    };
    Action(*window, 32785)->trigger();
    EXPECT_EQ(dialogs, std::vector<std::string>{"147"});
    // Not saved, yet the next login of this run sees it.
    onDialog = [](QDialog& d) {
        LogIn(d, 1, "");
        return d.result();
    };
    Action(*window, 32784)->trigger();
    EXPECT_EQ(window->Users().currentUserName, "操作员");
    // The operator now logs in with an empty password and gets level 4.
    EXPECT_EQ(window->Users().currentLevel, 4);
}

} // namespace

namespace {

TEST_F(LoginTest, ReturnLogsInWhileEscapeAndF1DoNothing)
{
    Start();
    onDialog = [](QDialog& d) {
        // Index 1 of the user combo box selects the operator, as the name checked after the dialog
        // shows.
        d.findChild<QComboBox*>("1000")->setCurrentIndex(1);
        for (int key : {Qt::Key_Escape, Qt::Key_F1}) {
            QTest::keyClick(&d, static_cast<Qt::Key>(key));
            // Neither Escape nor F1 ends the dialog: its result is still 0 after each key.
            EXPECT_EQ(d.result(), 0) << key;
        }
        // Return in the password field 1033 logs in.
        QTest::keyClick(d.findChild<QLineEdit*>("1033"), Qt::Key_Return);
        return d.result();
    };
    Action(*window, 32784)->trigger();
    EXPECT_EQ(window->Users().currentUserName, "操作员");
}

} // namespace

namespace {

// The mapping, the corrections and the ramps change what the laser gets:
// only the levels that edit waveforms change them, and every change of the
// mapping is in the modification log.
TEST_F(LoginTest, PowerMappingIsReadOnlyForLevelsThatMayNotEdit)
{
    const std::string vq = "VQ.xml";
    // The same hook serves both users who may not edit. Field 1041 holds pair 3 and stays
    // read-only: typing 90 leaves its 45. The check box and the apply button 1144 are disabled, so
    // clicking it changes nothing.
    auto tryToEdit = [this](QDialog& d) {
        uitest::ShowDialog(d);
        auto* measured = d.findChild<QLineEdit*>("1041"); // pair 3
        EXPECT_TRUE(measured->isReadOnly());
        uitest::TypeOver(measured, "90");
        EXPECT_EQ(measured->text(), "45");
        EXPECT_FALSE(d.findChild<QCheckBox*>("1188")->isEnabled());
        EXPECT_FALSE(d.findChild<QPushButton*>("1144")->isEnabled());
        uitest::ClickOn(d.findChild<QPushButton*>("1144"));
        return 0;
    };
    // The operator, and anyone after "注销".
    loginAs = 1;
    password = "";
    Start();
    // The mapping file is kept before either attempt, so the comparison afterwards covers both.
    const std::string before = uitest::ReadFile(dir / vq);
    onDialog = tryToEdit;
    ChooseMenu(32794);
    EXPECT_EQ(dialogs, std::vector<std::string>{"148"});
    loginAs = 0;
    password = "739";
    // A second start as administrator, which is then logged off through 32787, gives the second
    // user who may not edit.
    Start();
    // With the hook cleared, the log-off runs without a dialog answer.
    onDialog = {};
    ChooseMenu(32787);
    onDialog = tryToEdit;
    dialogs.clear();
    ChooseMenu(32794);
    EXPECT_EQ(dialogs, std::vector<std::string>{"148"});
    // Neither attempt touched VQ.xml or the model. The mapping stays off and pair 3 stays at 45.
    EXPECT_EQ(uitest::ReadFile(dir / vq), before);
    EXPECT_FALSE(window->Data().powerMap.enabled);
    EXPECT_EQ(window->Data().powerMap.measured[3], 45);

    // The administrator changes it; the log has the old and the new values.
    Start();
    onDialog = [](QDialog& d) {
        uitest::ShowDialog(d);
        uitest::TypeOver(d.findChild<QLineEdit*>("1041"), "50");
        uitest::ClickOn(d.findChild<QCheckBox*>("1188"));
        uitest::ClickOn(d.findChild<QPushButton*>("1144"));
        return 0;
    };
    ChooseMenu(32794);
    EXPECT_TRUE(window->Data().powerMap.enabled);
    EXPECT_EQ(window->Data().powerMap.measured[3], 50);
    const auto logs = uitest::FilesIn(dir / "WaveModifylog", ".csv");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = uitest::ReadFile(logs[0]);
    // Both changes of one apply are in the same log line, after the user and the section. The flag
    // is written FALSE or TRUE, and the value with six decimals.
    EXPECT_NE(log.find("用户=管理员,功率映射,bWavePowerCurEnable: FALSE -> TRUE,"
                       "dWavePowerCur2_3: 45.000000 -> 50.000000"),
              std::string::npos)
        << log;
}

TEST_F(LoginTest, RampsAndWaveformFieldsAreNotTheOperatorsToChange)
{
    loginAs = 1;
    password = "";
    Start();
    // Each of these ids is disabled at the operator's level 4. The streamed id names any that is
    // not.
    for (int id : {1049, 1051, 1052, 1054, 1055, 1097, 1098, 1060})
        EXPECT_FALSE(Find(id)->isEnabled()) << id;
    // A click on the ramp radio does not switch the ramps on.
    uitest::ClickOn(Find(1052));
    EXPECT_FALSE(Find<QRadioButton>(1052)->isChecked());
}

// A user file nobody can read is replaced by the default users: that is said
// before anyone logs in, recorded, and the published default password is
// replaced at once, also at a first start.
TEST_F(LoginTest, AnUnreadableUserFileIsSaidBeforeTheLoginAndItsDefaultPasswordReplaced)
{
    // Two kinds of unreadable user file: cut-off XML, and a symlink to a small binary file.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to another file" : "garbage");
        // The log folder is emptied so that each round finds exactly one new log.
        std::filesystem::remove_all(dir / "WaveModifylog");
        std::filesystem::remove(dir / "User.xml");
        if (link) {
            testsupport::WriteAll(dir / "other.bin", std::string("\x7f" "ELF\x02\x01", 6));
            std::filesystem::create_symlink(dir / "other.bin", dir / "User.xml");
        } else {
            testsupport::WriteAll(dir / "User.xml", "<UserInfo><iUserCounts>2</iUser");
        }
        // With loginAs at -1 and no new administrator password, the hook below answers both the
        // login and the password dialog.
        loginAs = -1;
        newAdminPassword.clear();
        std::vector<std::string> beforeLogin;
        onDialog = [&](QDialog& d) {
            if (d.objectName() == "150") {
                // Takes a copy of the messages while the login dialog is open, which proves they
                // came before the login.
                beforeLogin = sink.shown;
                LogIn(d, 0, "739");
                return d.result();
            }
            EXPECT_EQ(d.objectName(), "password");
            uitest::ShowDialog(d);
            uitest::TypeOver(d.findChild<QLineEdit*>("newPassword"), "Neu#1");
            uitest::TypeOver(d.findChild<QLineEdit*>("confirmPassword"), "Neu#1");
            uitest::ClickOn(d.findChild<QPushButton*>("ok"));
            return d.result();
        };
        sink.shown.clear();
        Start();
        ASSERT_TRUE(started);
        ASSERT_EQ(beforeLogin.size(), 1u);
        // The message before the login is M103. It starts with the user file's path, followed by
        // further text that is not checked.
        EXPECT_EQ(beforeLogin[0].rfind("M103 " + (dir / "User.xml").string() + " ", 0), 0u) << beforeLogin[0];
        // The login is followed directly by the password dialog, since the default password must
        // be replaced.
        EXPECT_EQ(dialogs, (std::vector<std::string>{"150", "password"}));
        const auto logs = uitest::FilesIn(dir / "WaveModifylog", ".csv");
        ASSERT_EQ(logs.size(), 1u);
        // The reason the defaults replaced the file is recorded in the modification log.
        EXPECT_NE(uitest::ReadFile(logs[0]).find("用户文件无法读取"), std::string::npos);
        // The next start knows only the new password.
        dialogs.clear();
        onDialog = {};
        loginAs = 0;
        password = "739";
        Start();
        // The next start refuses the default password and accepts only the new one. It opens no
        // password dialog, because the default has been replaced.
        EXPECT_FALSE(started);
        password = "Neu#1";
        Start();
        EXPECT_TRUE(started);
        EXPECT_TRUE(dialogs.empty());
    }
}

TEST_F(LoginTest, TheDefaultAdministratorPasswordMustBeReplacedBeforeGoingOn)
{
    // At a first start: no new password, no program.
    newAdminPassword.clear();
    onDialog = [](QDialog& d) {
        EXPECT_EQ(d.objectName(), "password");
        return 0;
    };
    // The hook returns 0 for the password dialog, so no new password is given and the start stops
    // with M118.
    Start();
    EXPECT_FALSE(started);
    EXPECT_TRUE(window->EndedAtLogin());
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M118"});

    // Twice the same, not the default, not empty.
    sink.shown.clear();
    onDialog = [](QDialog& d) {
        uitest::ShowDialog(d);
        // The default pair and the empty pair each give M114, the differing pair gives M112, and
        // the accepted pair gives M122. Only the first four messages are checked.
        for (const auto& [first, second] : {std::pair{"739", "739"}, std::pair{"", ""}, std::pair{"a1", "a2"},
                                            std::pair{"Neu#2", "Neu#2"}}) {
            uitest::TypeOver(d.findChild<QLineEdit*>("newPassword"), first);
            uitest::TypeOver(d.findChild<QLineEdit*>("confirmPassword"), second);
            uitest::ClickOn(d.findChild<QPushButton*>("ok"));
        }
        return d.result();
    };
    Start();
    EXPECT_TRUE(started);
    ASSERT_GE(sink.shown.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(sink.shown.begin(), sink.shown.begin() + 4),
              (std::vector<std::string>{"M114", "M114", "M112", "M122"}));

    // From the menu: the defaults restored in the user manager, the default
    // password at the login, and no new one: logged off.
    onDialog = [](QDialog& d) {
        // Button 1142 restores the default users, which brings back the default administrator
        // password.
        d.findChild<QPushButton*>("1142")->click();
        return 0;
    };
    ChooseMenu(32785);
    onDialog = [](QDialog& d) {
        // Only the login dialog is answered. The password dialog gets 0, so no new password is
        // given.
        if (d.objectName() == "150") {
            LogIn(d, 0, "739");
            return d.result();
        }
        return 0;
    };
    sink.shown.clear();
    ChooseMenu(32784);
    // The login shows U2 and then M119, and the window ends logged off with Save disabled.
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"U2", "M119"}));
    EXPECT_EQ(window->windowTitle(), "测试窗口  M33");
    EXPECT_FALSE(Find(1034)->isEnabled());
}

TEST_F(LoginTest, ADamagedPasswordIsNamedWithHowToRestoreIt)
{
    Start();
    // The administrator's stored hash, cut short by a fault.
    std::string file = uitest::ReadFile(dir / "User.xml");
    const size_t at = file.find("<strUserPassWord0>");
    ASSERT_NE(at, std::string::npos);
    const size_t end = file.find("</strUserPassWord0>", at);
    // Removes the last 20 characters before the closing tag of the administrator's stored hash,
    // and leaves the rest of the file intact.
    file.erase(end - 20, 20);
    testsupport::WriteAll(dir / "User.xml", file);
    sink.shown.clear();
    Start();
    EXPECT_FALSE(started);
    EXPECT_TRUE(window->EndedAtLogin());
    // The start stops with M106, which names the user and the file's path.
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M106 管理员 " + (dir / "User.xml").string()});
}

} // namespace
