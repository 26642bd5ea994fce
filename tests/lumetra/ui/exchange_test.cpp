// Copying waveforms, exchange files, the process sheet and the manual, by
// mouse and keys through the window. Also run on X11.
#include "uitest.h"

#include "../../support/files.h"

#include "manualdlg.h"
#include "readwriteoperate.h"
#include "wavedatafiles.h"
#include "wavenotes.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QTextBrowser>

#include <regex>

namespace {

namespace fs = std::filesystem;
using uitest::ClickOn;
using uitest::ReadFile;

// Each test starts the window over a settings folder with login turned off and a 200 W maximum
// stored. The file chooser is replaced so that each test sets the answer in chosenFile and can
// check which kind of request was made.
class ExchangeTest : public uitest::WindowTest {
protected:
    ExchangeTest()
    {
        // The settings are written before Start because the window reads them as it starts.
        SetIni("LOGIN", "Enable", "0");
        // A 200 W laser, as stored: nothing on the screen is unsaved.
        lumetra::WaveTable stored;
        stored.Reset();
        stored.dMaxPower = 200;
        lumetra::WriteSettings(dir.path(), stored);
        Start();
        // Each call records its save flag in chosenAsked order and returns chosenFile, so export
        // and import use the test's path with no native dialog shown.
        window->SetFileChooser([this](bool save, const QString&, const QString&) {
            chooserAsked.push_back(save);
            return chosenFile;
        });
    }

    // Opens one of the two new menus with the mouse and clicks the item.
    void ChooseFrom(const char* menuName, int command)
    {
        // Clicking the centre of the menu's title in the bar opens it as a user would. The loop
        // below polls up to 200 times at 5 ms, about a second, for the popup to appear.
        auto* bar = window->findChild<QMenuBar*>();
        auto* menu = window->findChild<QMenu*>(menuName);
        ASSERT_NE(menu, nullptr);
        uitest::WindowMouse(QTest::MouseClick, bar, bar->actionGeometry(menu->menuAction()).center());
        for (int i = 0; i < 200 && !menu->isVisible(); ++i)
            QTest::qWait(5);
        ASSERT_TRUE(menu->isVisible());
        // Menu items are found by their command number used as the object name, so the number
        // passed must match the item's id.
        QAction* action = menu->findChild<QAction*>(QString::number(command));
        ASSERT_NE(action, nullptr);
        uitest::WindowMouse(QTest::MouseClick, menu, menu->actionGeometry(action).center());
        // If the click did not close the menu, it is closed here so that the next step does not
        // start with a popup holding the mouse.
        if (menu->isVisible())
            menu->close();
        QCoreApplication::processEvents();
    }

    // Shows waveform n, gives it these rows, a note and a limit, and saves.
    void SaveWave(int n, const std::vector<lumetra::WaveCommand>& rows, const std::string& note = {},
                  int lower = 0, int upper = 0)
    {
        // Button 1000 + n shows waveform n, so the rows set next belong to waveform n; for
        // example, n = 3 clicks button 1003.
        Click(1000 + n);
        SetRows(rows);
        // With an empty note the stored note is left as it is. A given note goes into the window's
        // notes and the notes file, so both show it before the save.
        if (!note.empty()) {
            lumetra::WaveNotes& notes = const_cast<lumetra::WaveNotes&>(window->Notes());
            notes.note[static_cast<size_t>(n)] = note;
            lumetra::WriteNotesFile(dir.path(), notes);
        }
        // A limit is written only when upper is above zero, so the 0/0 defaults leave the stored
        // limit untouched. The limit is enabled and saved through CReadWriteOperate, where the
        // copy test later reads it back under PowerLimit.
        if (upper > 0) {
            auto& limits = window->Data().limits;
            limits.Enabled(n) = 1;
            limits.Lower(n) = lower;
            limits.Upper(n) = upper;
            limits.Save(lumetra::CReadWriteOperate());
        }
        // The save button's caption reads "Saved" only after a successful save. Streaming n into
        // the assertion names the waveform when it fails.
        Click(1034);
        ASSERT_EQ(Find<QPushButton>(1034)->text(), "Saved") << n;
    }

    // Picks item `index` of a drop-down in a shown dialog with the mouse.
    static void Pick(QComboBox* combo, int index)
    {
        // The drop-down list is opened by clicking, then polled for about a second until it shows.
        // scrollTo brings the item into the viewport so that its rectangle can be clicked, and the
        // 20 ms wait lets the scroll settle.
        ASSERT_NE(combo, nullptr);
        ClickOn(combo);
        QAbstractItemView* view = combo->view();
        for (int i = 0; i < 200 && !view->isVisible(); ++i)
            QTest::qWait(5);
        ASSERT_TRUE(view->isVisible());
        view->scrollTo(combo->model()->index(index, 0));
        QTest::qWait(20);
        uitest::WindowMouse(QTest::MouseClick, view->viewport(),
                            view->visualRect(combo->model()->index(index, 0)).center());
        // The loop waits for the list to close, so a following Pick does not click into a popup
        // that is still open.
        for (int i = 0; i < 200 && view->isVisible(); ++i)
            QTest::qWait(5);
        ASSERT_EQ(combo->currentIndex(), index);
    }

    // The copy dialog answered with the mouse: from, to, and the button.
    void CopyWith(int from, int to, const char* button)
    {
        // onDialog receives each dialog the window opens and returns its result to the window. It
        // is reset afterward so that a later dialog is not answered by this handler.
        onDialog = [=](QDialog& d) {
            EXPECT_EQ(d.objectName(), "waveCopy");
            uitest::ShowDialog(d);
            Pick(d.findChild<QComboBox*>("from"), from);
            Pick(d.findChild<QComboBox*>("to"), to);
            ClickOn(d.findChild<QPushButton*>(button));
            return d.result();
        };
        ChooseFrom("waveMenu", 32820);
        onDialog = nullptr;
    }

    // Every data file the station keeps for its waveforms, notes and limits.
    std::map<std::string, std::string> Snapshot() const
    {
        // The files are keyed by name. Comparing two snapshots therefore catches any file in
        // WaveData that was added, removed or changed, as well as changes to the notes file and
        // system.ini. The tests use this to prove that nothing was written.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.path() / "WaveData"))
            files[entry.path().filename().string()] = ReadFile(entry.path());
        files["WaveTips.xml"] = ReadFile(dir.path() / "WaveTips.xml");
        files["system.ini"] = ReadFile(dir.path() / "system.ini");
        return files;
    }

    // The third argument of Row lands in dParameterTwo, so Example(120) gives a first row whose
    // dParameterTwo is 120, as the copy test checks.
    std::vector<lumetra::WaveCommand> Example(double power) const
    {
        return {Row("SPT", 10, power), Row("WAIT", 20, power), Row("SPR", 2, 0), Row("STOP")};
    }

    // One entry is recorded for each chooser request, holding its save flag.
    std::vector<bool> chooserAsked;
    QString chosenFile;
};

TEST_F(ExchangeTest, CopyAsksBeforeOverwritingAndGoesThroughTheSave)
{
    // Waveform 3 gets a note and a 100–150 limit. Waveform 0 gets two rows, so it is not empty,
    // while waveform 5 stays empty.
    SaveWave(3, Example(120), "焊点 A", 100, 150);
    SaveWave(0, {Row("SPT", 5, 50), Row("STOP")});
    sink.shown.clear();

    // Cancel writes nothing.
    const auto before = Snapshot();
    // Cancelling must neither change any file nor show a message.
    CopyWith(3, 5, "cancel");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(sink.shown.empty());

    // An empty target is written without a question, with note and limit.
    CopyWith(3, 5, "copy");
    // Waveform 5 had no rows, so no question is asked. The single message must name the target, 5.
    EXPECT_TRUE(sink.asked.empty());
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("5"), std::string::npos) << sink.shown[0];
    // Reading back from disk rather than from the window proves the copy was saved. It must have
    // all 4 rows and the first row's power of 120, and its waveform number must be rewritten to 5
    // instead of the source's 3.
    lumetra::WaveTable table;
    lumetra::LoadAllWaveData(dir.path(), table);
    EXPECT_EQ(table.programs[5].RowCount(), 4);
    EXPECT_EQ(table.programs[5].rows[0].dParameterTwo, 120);
    EXPECT_EQ(table.programs[5].iWaveFormNumber, 5);
    // The note follows into the window and the tooltip of button 1005. The 150 upper limit follows
    // both in memory and in system.ini under H5.
    EXPECT_EQ(window->Notes().note[5], "焊点 A");
    EXPECT_EQ(Find<QPushButton>(1005)->toolTip(), "焊点 A");
    EXPECT_EQ(window->Data().limits.Upper(5), 150);
    int upper = 0;
    lumetra::CReadWriteOperate().ReadValue("PowerLimit", "H5", upper);
    EXPECT_EQ(upper, 150);
    std::string modifications;
    // All the CSV logs in WaveModifylog are joined, so the check does not depend on which file
    // received the entry. The entry must carry the target number and the source-to-target text.
    for (const fs::path& f : uitest::FilesIn(dir.path() / "WaveModifylog", ".csv"))
        modifications += ReadFile(f);
    EXPECT_NE(modifications.find("波形号=5"), std::string::npos);
    EXPECT_NE(modifications.find("复制波形 3 -> 5"), std::string::npos);

    // A waveform with rows is overwritten only when the operator says yes.
    sink.shown.clear();
    // Waveform 0 holds 2 rows. With the answer set to no, one question is asked, it must contain
    // 2, and no file may change.
    sink.answer = false;
    const auto kept = Snapshot();
    CopyWith(3, 0, "copy");
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_NE(sink.asked[0].find("2"), std::string::npos) << sink.asked[0];
    EXPECT_EQ(Snapshot(), kept);
    sink.answer = true;
    // With the answer set to yes, a second question is asked and the files now differ from the
    // kept snapshot.
    CopyWith(3, 0, "copy");
    EXPECT_EQ(sink.asked.size(), 2u);
    // Waveform 0 is shown: the list shows the copy at once.
    EXPECT_EQ(window->Data().waves.iNewWaveNumber, 0);
    EXPECT_EQ(List()->rowCount(), 4);
    EXPECT_NE(Snapshot(), kept);
}

TEST_F(ExchangeTest, CopyIsRefusedForUnsavedSourceAndForOperators)
{
    SaveWave(3, Example(120));
    // A frequency typed but not saved: the copy would not be what is shown.
    uitest::TypeOver(Find<QLineEdit>(1053), "7");
    sink.shown.clear();
    const auto before = Snapshot();
    CopyWith(3, 6, "copy");
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("3"), std::string::npos) << sink.shown[0];
    EXPECT_EQ(Snapshot(), before);

    // After the log-off the operator may look, export and print, not copy.
    sink.saveAnswer = lumetra::SaveChoice::Discard;
    // After the log-off, the copy and import items are disabled while the other three stay
    // enabled.
    ChooseMenu(32787);
    EXPECT_FALSE(window->findChild<QAction*>("32820")->isEnabled());
    EXPECT_FALSE(window->findChild<QAction*>("32822")->isEnabled());
    EXPECT_TRUE(window->findChild<QAction*>("32821")->isEnabled());
    EXPECT_TRUE(window->findChild<QAction*>("32823")->isEnabled());
    EXPECT_TRUE(window->findChild<QAction*>("32824")->isEnabled());
    // The list of opened dialogs is cleared so that choosing the disabled copy item can be shown
    // to open nothing.
    dialogs.clear();
    ChooseFrom("waveMenu", 32820);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(ExchangeTest, ExportThenImportRestoresTheDataFilesByteForByte)
{
    // The note contains a |, the same character that separates fields in the file's rows, and it
    // must come back unchanged after the round trip.
    SaveWave(3, Example(120), "焊点 A|B", 100, 150);
    SaveWave(7, {Row("SPT", 1.25, 33.3), Row("LOOP", 3, 1), Row("STOP")}, "seven");
    // These are the bytes that the later import must restore exactly.
    const auto exported = Snapshot();

    chosenFile = QString::fromStdString((dir.path() / "two.lwf").string());
    onDialog = [](QDialog& d) {
        EXPECT_EQ(d.objectName(), "waveExport");
        uitest::ShowDialog(d);
        // Waveform 7, the current one, is ticked; 3 is added by hand.
        EXPECT_TRUE(d.findChild<QCheckBox*>("export7")->isChecked());
        ClickOn(d.findChild<QCheckBox*>("export3"));
        ClickOn(d.findChild<QPushButton*>("export"));
        return d.result();
    };
    ChooseFrom("waveMenu", 32821);
    // Exactly one chooser request is made, and it is a save.
    ASSERT_EQ(chooserAsked, std::vector<bool>{true});
    const std::string file = ReadFile(dir.path() / "two.lwf");
    // rfind with a start position of 0 tests whether the file starts with the header line.
    EXPECT_EQ(file.rfind("LumetraWaveforms 1\n", 0), 0u);
    EXPECT_NE(file.find("[Waveform 3]"), std::string::npos);
    EXPECT_NE(file.find("[Waveform 7]"), std::string::npos);

    // Both change on the station, then the file comes back.
    SaveWave(3, Example(90), "changed", 10, 190);
    SaveWave(7, {Row("SPT", 2, 20), Row("STOP")}, "changed too");
    ASSERT_NE(Snapshot(), exported);
    sink.shown.clear();
    int changedCells = 0;
    onDialog = [&](QDialog& d) {
        EXPECT_EQ(d.objectName(), "waveImport");
        uitest::ShowDialog(d);
        auto* table = d.findChild<QTableWidget*>("compare");
        // Column 2 of the comparison table holds the cells that differ, shown in bold. Three kinds
        // of data across two waveforms gives the lower bound of 6 checked below.
        for (int r = 0; r < table->rowCount(); ++r)
            if (QTableWidgetItem* item = table->item(r, 2); item != nullptr && item->font().bold())
                ++changedCells;
        ClickOn(d.findChild<QPushButton*>("import"));
        return d.result();
    };
    ChooseFrom("waveMenu", 32822);
    // Rows, notes and limits of both differ and are marked.
    EXPECT_GE(changedCells, 6);
    ASSERT_EQ(sink.shown.size(), 1u) << sink.shown[0];
    // After the import, every data file equals the exported snapshot again. The shown waveform 7
    // lists its 3 imported rows, and button 1003's tooltip gets back the note containing |.
    EXPECT_EQ(Snapshot(), exported);
    EXPECT_EQ(List()->rowCount(), 3);
    EXPECT_EQ(Find<QPushButton>(1003)->toolTip(), "焊点 A|B");

    // Cancelling the comparison writes nothing.
    SaveWave(7, {Row("SPT", 2, 20), Row("STOP")});
    const auto before = Snapshot();
    onDialog = [](QDialog& d) {
        uitest::ShowDialog(d);
        ClickOn(d.findChild<QPushButton*>("cancel"));
        return d.result();
    };
    ChooseFrom("waveMenu", 32822);
    EXPECT_EQ(Snapshot(), before);
}

// A file the import cannot take is named by its line, and nothing changes.
TEST_F(ExchangeTest, ImportRefusesABadFileByLineAndWritesNothing)
{
    // Only the current waveform, 3, is ticked, so the good file holds waveform 3 with power 120.
    // Saving it again at 90 makes the station differ from the file.
    SaveWave(3, Example(120));
    chosenFile = QString::fromStdString((dir.path() / "one.lwf").string());
    onDialog = [](QDialog& d) {
        uitest::ShowDialog(d);
        ClickOn(d.findChild<QPushButton*>("export"));
        return d.result();
    };
    ChooseFrom("waveMenu", 32821);
    const std::string good = ReadFile(dir.path() / "one.lwf");
    SaveWave(3, Example(90));
    const auto before = Snapshot();

    struct Case {
        const char* what;
        std::string text;
        const char* line;
        const char* names;
    };
    // Each case edits the good file. The first raises the power above the stored 200 W maximum to
    // 999; | is escaped in the pattern because it means alternation in a regex. The second cuts
    // the file before Row3, losing the end marker. The third raises the format number.
    const Case cases[] = {
        {"a power above the maximum", std::regex_replace(good, std::regex("Row1=SPT\\|10\\|\\|120"), "Row1=SPT|10||999"),
         "第 21 行", "999"},
        {"a truncated file", good.substr(0, good.find("Row3=")), "第 22 行", "[End]"},
        {"a newer format", std::regex_replace(good, std::regex("LumetraWaveforms 1"), "LumetraWaveforms 7"), "第 1 行",
         "7"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case's description to any failure inside the loop.
        SCOPED_TRACE(c.what);
        testsupport::WriteAll(dir.path() / "one.lwf", c.text);
        sink.shown.clear();
        dialogs.clear();
        ChooseFrom("waveMenu", 32822);
        // Each bad file gives one message with the expected line text and the offending value. No
        // comparison dialog opens, and no file changes.
        ASSERT_EQ(sink.shown.size(), 1u);
        EXPECT_NE(sink.shown[0].find(c.line), std::string::npos) << sink.shown[0];
        EXPECT_NE(sink.shown[0].find(c.names), std::string::npos) << sink.shown[0];
        EXPECT_TRUE(dialogs.empty());
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(ExchangeTest, ProcessSheetIsAPdfWithTheListOnItsPages)
{
    const auto pages = [](const std::string& pdf) {
        // The regex matches "/Type /Page" objects, and the [^s] excludes "/Pages", the page-tree
        // node, so the count is the number of pages.
        const std::regex page("/Type\\s*/Page[^s]");
        return std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator());
    };
    SaveWave(2, Example(120), "Spot A");
    chosenFile = QString::fromStdString((dir.path() / "sheet.pdf").string());
    ChooseFrom("waveMenu", 32823);
    std::string pdf = ReadFile(dir.path() / "sheet.pdf");
    // A file that starts with %PDF- is taken to be a PDF.
    ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(pages(pdf), 1);

    std::vector<lumetra::WaveCommand> rows;
    // 31 SPT rows plus STOP gives 32 rows, which must spill onto a second page where 4 rows fitted
    // on one.
    for (int i = 0; i < 31; ++i)
        rows.push_back(Row("SPT", 1, i % 2 == 0 ? 10 : 20));
    rows.push_back(Row("STOP"));
    SaveWave(2, rows);
    ChooseFrom("waveMenu", 32823);
    pdf = ReadFile(dir.path() / "sheet.pdf");
    EXPECT_EQ(pages(pdf), 2);
}

TEST_F(ExchangeTest, F1OpensTheManualInTheProgramsLanguage)
{
    const fs::path manual = dir.path() / "manual";
    fs::create_directories(manual);
    testsupport::WriteAll(manual / "manual-zh.html", "<html><body><h1>手册</h1></body></html>");
    testsupport::WriteAll(manual / "manual-en.html", "<html><body><h1>Manual</h1></body></html>");
    window->SetManualFolder(manual);
    // F1 must open the Chinese file. Checking the browser's text proves that the page was loaded
    // and not just named.
    Key(Qt::Key_F1);
    lumetra::CManualDlg* shown = window->ManualWindow();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->File(), manual / "manual-zh.html");
    EXPECT_NE(shown->Browser()->toPlainText().indexOf("手册"), -1);
    shown->close();

    // German has no manual of its own: the English one opens.
    EXPECT_EQ(lumetra::FindManual({manual}, 4), manual / "manual-en.html");
    fs::remove(manual / "manual-en.html");
    EXPECT_EQ(lumetra::FindManual({manual}, 4), fs::path());
}

// The manual that ships: both languages, every picture it shows present.
TEST(Manual, ShipsInChineseAndEnglishWithItsPictures)
{
    // The folder is found two levels above the language directory, under docs/manual. Each img src
    // is checked as a file relative to that folder, and each language must show at least one
    // picture.
    const fs::path folder = fs::path(LUMETRA_LANGUAGE_DIR).parent_path().parent_path() / "docs" / "manual";
    for (const char* name : {"manual-zh.html", "manual-en.html"}) {
        SCOPED_TRACE(name);
        const std::string html = ReadFile(folder / name);
        ASSERT_FALSE(html.empty());
        const std::regex image("<img[^>]*src=\"([^\"]+)\"");
        int pictures = 0;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), image); it != std::sregex_iterator(); ++it) {
            ++pictures;
            EXPECT_TRUE(fs::is_regular_file(folder / (*it)[1].str())) << (*it)[1].str();
        }
        EXPECT_GT(pictures, 0);
    }
}

} // namespace
