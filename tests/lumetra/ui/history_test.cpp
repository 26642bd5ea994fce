// The production record's window with mouse and keys: filters, the
// comparison of two revisions, the CSV export, rows read as they scroll and
// events arriving while it is open. Also run on X11.
#include "uitest.h"

#include "historydlg.h"

#include "programfolder.h"
#include "revision.h"
#include "../../support/examplewave.h"

#include <QComboBox>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>

namespace {

using namespace lumetra;

// A clock the test moves by hand.
struct Clock {
    // The clock starts at a fixed time and moves only when Advance is called, so the times of
    // events are known and strictly rise.
    LocalTime now{2026, 12, 1, 14, 0, 0, 0};
    void Advance(int ms) { now = FromLocalMs(LocalMs(now) + ms); }
    LocalClock Fn()
    {
        // The returned function captures this, so the clock must outlive the record. The member
        // order constructs clock before record and destroys it after.
        return [this] { return now; };
    }
};

// Each test opens a fresh production record in a temporary folder as station ws-01 and user admin.
// The English table is loaded so that cell texts compare in English.
class HistoryTest : public ::testing::Test {
protected:
    HistoryTest()
    {
        SetProgramFolder(dir.path());
        LanguageTable::Instance().Load(LUMETRA_LANGUAGE_DIR "/language_en.ini");
        record.SetStation("ws-01");
        record.SetUser("admin");
        EXPECT_EQ(record.Open(RecordFilePath(dir.path())), ProductionRecord::kOpened);
    }
    ~HistoryTest() override
    {
        // The dialog is destroyed before the program folder is cleared. Deferred deletions are
        // flushed so that no widget outlives the test.
        dialog.reset();
        SetProgramFolder({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void Open()
    {
        dialog = std::make_unique<CHistoryDlg>(record, limits, sink);
        dialog->show();
        dialog->activateWindow();
        // The dialog must be active, or the key events sent later would not reach it.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }

    // Waveform 7 saved and downloaded twice (the second time 160 W), with
    // emissions after each, and a login by someone else.
    void Fill()
    {
        // Fill records 2 saves, 2 downloads, 6 sampled emissions, 1 unsampled emission and 1
        // login, 12 events in all. All but the login are for waveform 7, giving 11.
        WaveTable table;
        testsupport::EnterSptStop(table, 7);
        const std::string first = RevisionText(table.programs[7], 200, 100);
        table.programs[7].rows[0].dParameterTwo = 160;
        const std::string second = RevisionText(table.programs[7], 200, 100);
        for (const std::string* content : {&first, &second}) {
            // Each revision is one minute after the previous events, and each emission 2 s after
            // the one before it.
            clock.Advance(60'000);
            record.RecordSave(7, *content);
            DownloadRecord d;
            d.wave = 7;
            d.content = *content;
            d.recordSha256 = Sha256Hex(*content);
            d.outcome = outcome::kActivated;
            d.stage = "done";
            record.RecordDownload(d);
            for (int i = 0; i < 3; ++i) {
                clock.Advance(2000);
                EmissionRecord e;
                e.wave = 7;
                // The peak follows the revision: 100 after the first download and 160 after the
                // second.
                e.peakW = content == &first ? 100 : 160;
                e.durationMs = 20;
                record.RecordEmission(e);
            }
        }
        EmissionRecord unsampled;
        unsampled.wave = 7;
        unsampled.sampled = false;
        record.RecordEmission(unsampled);
        // The login names "operator" while the record's user is admin, so the user filter has two
        // names to pick from.
        record.RecordLogin(outcome::kLoggedIn, "operator");
    }

    template <typename W = QWidget>
    W* Find(int id) const
    {
        return dialog->findChild<W*>(QString::number(id));
    }
    void Click(int id)
    {
        QWidget* w = Find(id);
        uitest::WindowMouse(QTest::MouseClick, w, w->rect().center());
    }
    void Key(int key)
    {
        // Keys go to an open popup when there is one, so that arrow keys move through an open
        // drop-down list.
        QWidget* popup = QApplication::activePopupWidget();
        QWidget* top = popup != nullptr ? popup : dialog.get();
        QTest::keyClick(top->windowHandle(), static_cast<Qt::Key>(key));
        QCoreApplication::processEvents();
    }
    void Type(const QString& text)
    {
        // Each character is sent as a key press carrying its text, so the field receives it as if
        // typed.
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, dialog->windowHandle(), Qt::Key_unknown, QString(c), {});
        QCoreApplication::processEvents();
    }
    // Clicks a field, empties it, types and presses Enter.
    void Enter(int id, const QString& text)
    {
        // Selecting all and pressing Delete empties the field before typing. Enter then applies
        // the filter; in the first test, entering 7 alone narrows the rows to 11.
        Click(id);
        Find<QLineEdit>(id)->selectAll();
        Key(Qt::Key_Delete);
        Type(text);
        Key(Qt::Key_Return);
    }
    // Opens a drop-down with the mouse and picks the item with the keys.
    void Pick(int id, int index)
    {
        auto* combo = Find<QComboBox>(id);
        Click(id);
        // The number of arrow presses is counted from the current index. For example, going from
        // index 0 to index 2 takes two presses of Down.
        const int steps = index - combo->currentIndex();
        for (int i = 0; i < std::abs(steps); ++i)
            Key(steps > 0 ? Qt::Key_Down : Qt::Key_Up);
        Key(Qt::Key_Return);
        // The check waits until the popup has closed, so the next click does not land in it.
        QTRY_COMPARE(QApplication::activePopupWidget(), nullptr);
    }
    QString Cell(int row, int column) const
    {
        return dialog->Model().data(dialog->Model().index(row, column), Qt::DisplayRole).toString();
    }

    testsupport::TempDir dir;
    uitest::RecordingSink sink;
    Clock clock;
    // The record is declared after sink and clock because it is built from both.
    ProductionRecord record{&sink, clock.Fn()};
    PowerLimitTable limits;
    std::unique_ptr<CHistoryDlg> dialog;
};

TEST_F(HistoryTest, FiltersTypedAndPickedNarrowTheRowsAndTyposAreNamed)
{
    Fill();
    Open();
    const int all = dialog->Model().rowCount();
    EXPECT_EQ(all, 12);
    Enter(3104, "7");
    EXPECT_EQ(dialog->Model().rowCount(), 11);
    // The kind drop-down only takes effect when button 3106 is clicked, which leaves the 2
    // downloads.
    Pick(3103, 2); // downloads
    Click(3106);
    ASSERT_EQ(dialog->Model().rowCount(), 2);
    EXPECT_EQ(Cell(0, 2), "Download");
    EXPECT_EQ(Cell(0, 7), "activated");

    // What is not wholly a value is refused by name, and the rows stay.
    sink.shown.clear();
    // Of these five entries, three are refused: "1,5", the cut-off time, and the year typed with
    // letter O. Each refusal names its field. The entries of "7" and an empty From are accepted,
    // and the rows stay at 2.
    Enter(3104, "1,5");
    Enter(3104, "7");
    Enter(3101, "2026-12-01T14:3");
    Enter(3101, "");
    Enter(3102, "2OOO-12-01");
    ASSERT_EQ(sink.shown.size(), 3u);
    EXPECT_NE(sink.shown[0].find("\"1,5\""), std::string::npos) << sink.shown[0];
    EXPECT_NE(sink.shown[1].find("From \"2026-12-01T14:3\""), std::string::npos) << sink.shown[1];
    EXPECT_NE(sink.shown[2].find("To \"2OOO-12-01\""), std::string::npos) << sink.shown[2];
    EXPECT_EQ(dialog->Model().rowCount(), 2);

    Enter(3101, "");
    Enter(3102, "");
    Enter(3104, "");
    Pick(3103, 0);
    // With the other filters cleared, picking operator leaves only that user's login.
    Pick(3105, 2); // the second user in name order: "operator"
    Click(3106);
    ASSERT_EQ(dialog->Model().rowCount(), 1);
    EXPECT_EQ(Cell(0, 4), "operator");
    // An emission the poll did not sample shows no power.
    Pick(3105, 0);
    // The unsampled emission was recorded after the other events for waveform 7, so it is the last
    // row. Its outcome reads "not sampled" and its power is empty.
    Enter(3104, "7");
    const int last = dialog->Model().rowCount() - 1;
    EXPECT_EQ(Cell(last, 7), "not sampled");
    EXPECT_EQ(Cell(last, 8), "");
}

TEST_F(HistoryTest, TwoRevisionsSideBySideWithTheChangedCellsMarked)
{
    Fill();
    Open();
    Find<QTabWidget>(3108)->setCurrentIndex(2);
    // Once waveform 7 is picked, the two revision drop-downs default to revisions 1 and 2.
    Pick(3113, 7);
    EXPECT_EQ(Find<QComboBox>(3114)->currentData().toInt(), 1);
    EXPECT_EQ(Find<QComboBox>(3115)->currentData().toInt(), 2);
    Click(3116);
    auto* table = Find<QTableWidget>(3117);
    ASSERT_GT(table->rowCount(), 0);
    int marked = 0;
    QString markedRow;
    // The UserRole flag marks a changed cell, and column 0 holds the row number. The last marked
    // cell is recorded as row:text.
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 1; c < table->columnCount(); ++c)
            if (QTableWidgetItem* item = table->item(r, c); item != nullptr && item->data(Qt::UserRole).toBool()) {
                ++marked;
                markedRow = table->item(r, 0)->text() + ":" + item->text();
            }
    // The SPT's power on both sides, nothing else.
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(markedRow, "1:160.000000");
}

TEST_F(HistoryTest, ExportWritesTheFilteredRowsAndSaysWhere)
{
    Fill();
    Open();
    const std::filesystem::path out = dir.path() / "export.csv";
    dialog->SetExportPathChooser([&] { return QString::fromStdString(out.string()); });
    Enter(3104, "7");
    Click(3107);
    ASSERT_EQ(sink.shown.size(), 1u);
    // With waveform 7 filtered, 11 rows are exported. The file holds 12 lines, one more than the
    // rows.
    EXPECT_NE(sink.shown[0].find("11 rows were exported to " + out.string()), std::string::npos) << sink.shown[0];
    const std::string text = uitest::ReadFile(out);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
    // A path under /proc cannot be written, so a second message names it as such.
    dialog->SetExportPathChooser([] { return QStringLiteral("/proc/export.csv"); });
    Click(3107);
    ASSERT_EQ(sink.shown.size(), 2u);
    EXPECT_NE(sink.shown[1].find("/proc/export.csv could not be written"), std::string::npos) << sink.shown[1];
}

TEST_F(HistoryTest, ALargeRecordIsReadOnlyWhereTheTableLooksAndNewEventsArrive)
{
    // 20000 emissions, all for waveform 3.
    std::vector<EmissionRecord> many(20000);
    for (auto& e : many) {
        e.wave = 3;
        e.peakW = 150;
    }
    record.RecordEmissions(many);
    Open();
    EXPECT_EQ(dialog->Model().rowCount(), 20000);
    // Opened at its newest rows; a handful of pages read, never the record.
    auto* table = Find<QTableView>(3109);
    EXPECT_EQ(table->verticalScrollBar()->value(), table->verticalScrollBar()->maximum());
    EXPECT_LE(dialog->Model().Pager().PagesRead(), 3);
    record.RecordLogin(outcome::kLoggedIn, "admin");
    // After Refresh, the new login is row 20000 and the view stays at the bottom.
    dialog->Refresh();
    EXPECT_EQ(dialog->Model().rowCount(), 20001);
    EXPECT_EQ(Cell(20000, 2), "Login");
    EXPECT_EQ(table->verticalScrollBar()->value(), table->verticalScrollBar()->maximum());
}

} // namespace

namespace {

// From the main window's menu, for the levels that may open system settings.
class HistoryMenuTest : public uitest::WindowTest {};

TEST_F(HistoryMenuTest, TheMenuOpensItBesideTheWindowAndALogOffClosesIt)
{
    Start();
    // Action 32795 opens the record's window; it is enabled for the start-up level.
    QAction* action = window->findChild<QAction*>("32795");
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(action->isEnabled());
    action->trigger();
    lumetra::CHistoryDlg* history = window->History();
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->isVisible());
    // The window is not modal, so it opens beside the main window.
    EXPECT_FALSE(history->isModal());
    // The start-up login is the record's first event.
    ASSERT_GE(history->Model().rowCount(), 1);
    const lumetra::RecordEvent* first = history->Model().Event(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->kind, lumetra::RecordKind::Login);
    EXPECT_EQ(first->outcome, "logged-in");
    window->findChild<QAction*>("32787")->trigger(); // log off
    // The log-off closes the window through deferred deletion. Posted deletes are flushed before
    // checking that History() is null and that the menu action is disabled.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->History(), nullptr);
    EXPECT_FALSE(action->isEnabled());
}

} // namespace
