// What an operator expects of the editor: undo and redo of every edit, a
// question before unsaved edits are lost, the keyboard's ways through the
// window and the automatic log-off. Mouse and keys go in through the window.
#include "uitest.h"

#include "../../support/messagebox.h"

#include "changerecord.h"
#include "menutexts.h"
#include "session.h"
#include "wavedatafiles.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QRadioButton>
#include <QSet>

namespace {

using lumetra::SaveChoice;

// Window fixture whose helpers drive controls as the operator does. It takes snapshots of what the
// operator sees, which the undo, redo and save-question tests compare from one step to the next.
class EditsTest : public uitest::WindowTest {
protected:
    // Waveform 0 on disk: SPT 10 ms 100 W, WAIT 20 ms, STOP, QCW at 10 Hz,
    // with a maximum power of 200 W; the window starts with it saved.
    void StartWithSavedWave()
    {
        // The table is written to disk before Start. The window therefore begins equal to its
        // files, with no unsaved edits and an empty undo history.
        lumetra::WaveTable t;
        t.Reset();
        t.dMaxPower = 200;
        lumetra::WaveProgram& w = t.programs[0];
        w.iCommandCounts = 3;
        const lumetra::WaveCommand rows[] = {Row("SPT", 10, 100), Row("WAIT", 20, 100), Row("STOP")};
        // Each row's iNumber is set to its position in the program.
        for (int i = 0; i < 3; ++i) {
            w.rows[static_cast<size_t>(i)] = rows[i];
            w.rows[static_cast<size_t>(i)].iNumber = i;
        }
        // A value of 1 with 10 here gives QCW at 10 Hz, as the comment above states.
        w.iCWorQCW = 1;
        w.dForeQunecy = 10;
        ASSERT_EQ(lumetra::WriteSettings(dir.path(), t), 0);
        ASSERT_EQ(lumetra::WriteWaveform(dir.path(), t, 0), 0);
        Start();
    }

    // Clicks a control as the operator does, through the window; a radio
    // or check box on its mark.
    void Press(int id)
    {
        QWidget* w = Find(id);
        ASSERT_NE(w, nullptr) << id;
        // Check boxes and radio buttons are any QAbstractButton except a push button. They are
        // clicked 8 px in from the left at mid height, where the mark is, so the click toggles
        // them; every other control is clicked at its centre.
        const bool mark = qobject_cast<QAbstractButton*>(w) != nullptr && qobject_cast<QPushButton*>(w) == nullptr;
        uitest::WindowMouse(QTest::MouseClick, w, mark ? QPoint(8, w->height() / 2) : w->rect().center());
    }

    // Types `text` over a field of the window and leaves it.
    void TypeIntoField(int id, const QString& text)
    {
        // Ctrl+A then Delete empties the field whatever it held. LeaveEditor then makes the window
        // take the typed text as one edit.
        Press(id);
        Key(Qt::Key_A, Qt::ControlModifier);
        Key(Qt::Key_Delete);
        Type(text);
        LeaveEditor();
    }

    // Ctrl+Z undoes and Ctrl+Y redoes; the redo loop below uses Ctrl+Shift+Z as well.
    void Undo() { Key(Qt::Key_Z, Qt::ControlModifier); }
    void Redo() { Key(Qt::Key_Y, Qt::ControlModifier); }

    // A menu action is found by its command id as its object name. Here 32830 acts as undo and
    // 32831 as redo.
    QAction* Command(int command) const { return window->findChild<QAction*>(QString::number(command)); }

    // What the operator sees of the waveform.
    QStringList Seen() const
    {
        // Snapshot made of each row formatted from the model, the text of four fields, the checked
        // state of five buttons, and the energy shown in 1056. Equal snapshots mean the operator
        // sees the same window.
        QStringList seen;
        // The list shows the model (a cell just typed keeps its text as
        // typed until the list is drawn again).
        const lumetra::WaveProgram& wave = window->Data().waves.Current();
        for (int r = 0; r < wave.RowCount(); ++r) {
            const lumetra::RowCells cells = lumetra::FormatRow(wave.rows[static_cast<size_t>(r)]);
            seen << QString::fromStdString(cells[0] + " " + cells[1] + " " + cells[2] + " " + cells[3]);
        }
        for (int id : {1053, 1049, 1040, 1097})
            seen << QString::number(id) + "=" + Text(id);
        for (int id : {1045, 1046, 1051, 1052, 1091})
            seen << QString::number(id) + (Find<QAbstractButton>(id)->isChecked() ? "+" : "-");
        seen << "E=" + Text(1056);
        return seen;
    }

    // The list as drawn from the model.
    QStringList Listed() const
    {
        QStringList listed;
        // Reads the rows as the list widget draws them. After each undo they must match the first
        // rows of Seen, which proves the list was redrawn from the model.
        for (int r = 0; r < List()->rowCount(); ++r)
            listed << RowTexts(r).join(' ');
        return listed;
    }

    // Raw text of waveform n's file, searched for values a save wrote.
    std::string WaveFile(int n = 0) const { return uitest::ReadFile(lumetra::WaveFilePath(dir.path(), n)); }
};

// Makes twelve edits of different kinds, then undoes them all and redoes them all, comparing the
// snapshot taken after each step.
TEST_F(EditsTest, UndoAndRedoStepThroughEveryKindOfEdit)
{
    StartWithSavedWave();
    // Undo and redo start disabled: the history begins with the files.
    EXPECT_FALSE(Command(32830)->isEnabled());
    EXPECT_FALSE(Command(32831)->isEnabled());
    struct Edit {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Edit> edits = {
        {"cell", [&] { TypeIntoCell(0, 3, "150"); }},
        {"append", [&] { Press(1036); }},
        {"insert", [&] {
             SelectRow(1);
             Press(1037);
         }},
        {"command chooser", [&] {
             DoubleClickCell(1, 1);
             PickInChooser(2);
         }},
        {"delete", [&] {
             SelectRow(2);
             Press(1038);
         }},
        {"frequency", [&] { TypeIntoField(1053, "20"); }},
        {"ramps on", [&] { Press(1052); }},
        {"ramp time", [&] { TypeIntoField(1049, "3"); }},
        {"maximum power", [&] { TypeIntoField(1040, "300"); }},
        {"mode CW", [&] { Press(1045); }},
        {"CW frequency emission", [&] { Press(1091); }},
        {"clear", [&] {
             // Unsaved edits: cleared without saving them first.
             sink.saveAnswer = SaveChoice::Discard;
             Press(1048);
         }},
    };
    // seen[i] is the state after i edits, and seen[0] is the state as loaded.
    std::vector<QStringList> seen = {Seen()};
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        e.act();
        seen.push_back(Seen());
        // Every edit must change the snapshot; otherwise undoing it could not be told apart from
        // doing nothing.
        ASSERT_NE(seen.back(), seen[seen.size() - 2]) << "the edit changed nothing";
    }
    // Clear is the only edit that asks before unsaved edits go; Discard lets it go ahead.
    EXPECT_EQ(sink.askedSave.size(), 1u) << "only the clear asked";
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_TRUE(Command(32830)->isEnabled());
    EXPECT_FALSE(Command(32831)->isEnabled());

    // Edits are undone from the last back: undoing edit i must restore seen[i-1].
    for (size_t i = edits.size(); i > 0; --i) {
        SCOPED_TRACE(std::string("undo ") + edits[i - 1].what);
        Undo();
        EXPECT_EQ(Seen(), seen[i - 1]);
        EXPECT_EQ(Listed(), Seen().mid(0, List()->rowCount()));
    }
    EXPECT_FALSE(Command(32830)->isEnabled());
    // With everything undone the window equals its files again, so it counts as having no unsaved
    // edits.
    EXPECT_FALSE(window->UnsavedEdits()) << "undone back to what the files hold";
    // One more undo with nothing left changes nothing.
    Undo();
    EXPECT_EQ(Seen(), seen[0]);

    // Redo from the menu's item for the first step, the keys for the rest.
    uitest::WindowMouse(QTest::MouseClick, window->findChild<QMenuBar*>(),
                        window->findChild<QMenuBar*>()->actionGeometry(
                            window->findChild<QMenu*>("editMenu")->menuAction()).center());
    // The edit menu is opened by clicking its title in the menu bar, and redo is then clicked in
    // it. Only the first redo goes through the menu; the rest use the keys.
    auto* menu = window->findChild<QMenu*>("editMenu");
    ASSERT_TRUE(menu->isVisible());
    uitest::WindowMouse(QTest::MouseClick, menu, menu->actionGeometry(Command(32831)).center());
    EXPECT_EQ(Seen(), seen[1]);
    for (size_t i = 2; i <= edits.size(); ++i) {
        SCOPED_TRACE(std::string("redo ") + edits[i - 1].what);
        Key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(Seen(), seen[i]);
    }
    EXPECT_FALSE(Command(32831)->isEnabled());

    // Typing not yet taken is undone first; a new edit drops the redo.
    Undo();
    // This undo takes back the clear, which leaves 1097 visible again for typing.
    ASSERT_TRUE(Find(1097)->isVisible());
    Press(1097);
    Type("5");
    // The 5 was typed but the field was not left. Undo drops only that typing, so the state stays
    // at seen[size-1] and no earlier edit is undone.
    Undo();
    EXPECT_EQ(Seen(), seen[edits.size() - 1]);
    // A new edit (append) after an undo clears the redo history.
    Press(1036);
    EXPECT_FALSE(Command(32831)->isEnabled());
}

// The operator's level may not undo. Menu command 32787 logs off, with the question answered Save,
// which drops the session to that level.
TEST_F(EditsTest, AnOperatorCannotUndo)
{
    StartWithSavedWave();
    TypeIntoCell(0, 3, "150");
    // Logged off by hand after saving: the operator's level.
    sink.saveAnswer = SaveChoice::Save;
    ChooseMenu(32787);
    ASSERT_EQ(sink.askedSave.size(), 1u);
    ASSERT_FALSE(window->SessionOpen());
    // The save that came with the log-off has reached the file.
    EXPECT_NE(WaveFile().find("150.000000"), std::string::npos);
    EXPECT_FALSE(Command(32830)->isEnabled());
    EXPECT_FALSE(Command(32832)->isEnabled());
    Undo();
    // Ctrl+Z with undo disabled leaves row 0 at its edited 150.
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);
}

// Tries six ways to leave the edited waveform with each of the three answers. Every combination
// starts a new window from the saved files, with sink reset first.
TEST_F(EditsTest, TheQuestionBeforeUnsavedEditsGoAndItsThreeAnswers)
{
    struct Trigger {
        const char* what;
        std::function<void()> act;
        std::function<bool()> happened;
    };
    const std::vector<Trigger> triggers = {
        {"switch", [this] { Press(1004); }, [this] { return Text(1044) == "4"; }},
        {"exit", [this] { Press(1082); }, [this] { return !window->isVisible(); }},
        {"close box", [this] { window->close(); }, [this] { return !window->isVisible(); }},
        {"log off", [this] { ChooseMenu(32787); }, [this] { return !window->SessionOpen(); }},
        {"clear", [this] { Press(1048); }, [this] { return List()->rowCount() == 0; }},
        {"F5", [this] { Key(Qt::Key_F5); },
         [this] { return Cell(0, 3).endsWith("(w)"); }},
    };
    for (const Trigger& trigger : triggers) {
        for (SaveChoice answer : {SaveChoice::Cancel, SaveChoice::Discard, SaveChoice::Save}) {
            SCOPED_TRACE(std::string(trigger.what) + " " + std::to_string(static_cast<int>(answer)));
            sink = {};
            StartWithSavedWave();
            // Nothing changed: nothing asks.
            if (std::string(trigger.what) == "F5") {
                Key(Qt::Key_F5);
                EXPECT_TRUE(sink.askedSave.empty());
            }
            TypeIntoCell(0, 3, "150");
            sink.saveAnswer = answer;
            trigger.act();
            ASSERT_EQ(sink.askedSave.size(), 1u);
            // The question text must contain '0', the number of the waveform being left.
            EXPECT_NE(sink.askedSave[0].find('0'), std::string::npos) << "names the waveform";
            const bool saved = WaveFile().find("150.000000") != std::string::npos;
            EXPECT_EQ(saved, answer == SaveChoice::Save);
            // Text 1044 shows the current waveform's number. Each trigger happens unless the
            // answer is Cancel, and Cancel keeps everything as it was.
            EXPECT_EQ(trigger.happened(), answer != SaveChoice::Cancel);
            if (answer == SaveChoice::Cancel) {
                EXPECT_EQ(Text(1044), "0");
                EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);
                EXPECT_TRUE(window->isVisible());
                EXPECT_TRUE(window->SessionOpen());
                EXPECT_TRUE(window->UnsavedEdits());
            }
            // After Discard, going back to waveform 0 (1000) asks nothing again and shows the
            // file's 100 W: the discarded edit is not kept anywhere.
            if (answer == SaveChoice::Discard && std::string(trigger.what) == "switch") {
                // Not kept in memory for the way back either.
                Press(1000);
                EXPECT_EQ(sink.askedSave.size(), 1u);
                EXPECT_EQ(Cell(0, 3), "100.00(w)");
            }
            if (answer == SaveChoice::Discard && std::string(trigger.what) == "log off") {
                EXPECT_EQ(Cell(0, 3), "100.00(w)");
            }
            // Log off is the only trigger allowed to show a message.
            EXPECT_TRUE(sink.shown.empty() || std::string(trigger.what) == "log off");
            // The window is destroyed before the next combination starts a new one.
            window.reset();
        }
    }
}

// The save chosen in the answer fails because "1,5" in 1053 is refused, with the text named in the
// message. The switch then does not happen and the edit stays in memory.
TEST_F(EditsTest, ASaveThatDoesNotGoThroughLosesNothing)
{
    StartWithSavedWave();
    TypeIntoCell(0, 3, "150");
    TypeIntoField(1053, "1,5");
    sink.saveAnswer = SaveChoice::Save;
    Press(1004);
    ASSERT_EQ(sink.askedSave.size(), 1u);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("1,5"), std::string::npos) << "the field is named";
    EXPECT_EQ(Text(1044), "0");
    EXPECT_EQ(Text(1053), "1,5");
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);
    // Exit with Save still as the answer fails the same way, so the window stays open and the file
    // keeps its old value.
    Press(1082);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(WaveFile().find("150.000000"), std::string::npos);
}

// An edit that is undone leaves nothing unsaved, so switching waveforms asks no question. Button
// 1034's caption says Saved only until the next change or a switch to another waveform.
TEST_F(EditsTest, NothingAsksWhenNothingChangedAndTheSavedCaptionsGoBackOnAnEdit)
{
    StartWithSavedWave();
    Press(1004);
    Press(1000);
    TypeIntoCell(0, 3, "150");
    Undo();
    Press(1003);
    EXPECT_TRUE(sink.askedSave.empty());
    Press(1000);

    TypeIntoCell(0, 3, "150");
    Key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_NE(WaveFile().find("150.000000"), std::string::npos);
    EXPECT_EQ(Find<QPushButton>(1034)->text(), "Saved");
    Press(1003);
    EXPECT_TRUE(sink.askedSave.empty()) << "saved";
    EXPECT_NE(Find<QPushButton>(1034)->text(), "Saved") << "another waveform";
    Press(1000);
    Key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Find<QPushButton>(1034)->text(), "Saved");
    Press(1036);
    EXPECT_NE(Find<QPushButton>(1034)->text(), "Saved") << "changed since";
}

// The file is changed behind the window. F5 reads it again without asking, because nothing was
// edited, and the history restarts with what it read.
TEST_F(EditsTest, ReloadReadsTheFileAgain)
{
    StartWithSavedWave();
    lumetra::WaveTable t = window->Data().waves;
    t.programs[0].rows[0].dParameterTwo = 120;
    ASSERT_EQ(lumetra::WriteWaveform(dir.path(), t, 0), 0);
    Key(Qt::Key_F5);
    EXPECT_TRUE(sink.askedSave.empty());
    EXPECT_EQ(Cell(0, 3), "120.00(w)");
    EXPECT_FALSE(Command(32830)->isEnabled()) << "the history starts with the file";
}

// While an editor is open, Tab commits its cell and opens the next one. A refused value reopens
// the same cell, column 3, for a second try.
TEST_F(EditsTest, TabMovesThroughTheCellsWhileEditingAndDeleteEmptiesACell)
{
    StartWithSavedWave();
    DoubleClickCell(0, 2);
    ASSERT_NE(NumberEditor(), nullptr);
    Type("12");
    Key(Qt::Key_Tab);
    EXPECT_EQ(Wave().rows[0].dParameterOne, 12);
    ASSERT_NE(NumberEditor(), nullptr) << "the power opens next";
    Type("1,5");
    Key(Qt::Key_Tab);
    // Refused as ever, and the same cell open again to type it right.
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 100);
    ASSERT_NE(NumberEditor(), nullptr);
    EXPECT_EQ(List()->currentIndex().column(), 3);
    Type("90");
    Key(Qt::Key_Tab);
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 90);
    // Row 1's label, then its command chooser; Tab takes what is highlighted.
    ASSERT_NE(NumberEditor(), nullptr);
    Key(Qt::Key_Tab);
    ASSERT_NE(Chooser(), nullptr);
    // The chooser may open with its drop-down shown or not. If shown, Down moves the highlight and
    // Tab takes it; otherwise Tab alone moves on.
    if (Chooser()->view()->isVisible()) {
        Key(Qt::Key_Down);
        Key(Qt::Key_Tab);
    } else {
        Key(Qt::Key_Tab);
    }
    ASSERT_NE(NumberEditor(), nullptr);
    EXPECT_EQ(List()->currentIndex().row(), 1);
    EXPECT_EQ(List()->currentIndex().column(), 2);
    // Shift+Tab goes back.
    Key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_NE(Chooser(), nullptr);
    // The first Escape may only close the drop-down, so a second one is needed to close the
    // chooser.
    Key(Qt::Key_Escape);
    if (Chooser() != nullptr)
        Key(Qt::Key_Escape);
    ASSERT_EQ(Chooser(), nullptr);

    // Delete on a cell opens its editor emptied; empty is no number.
    List()->setCurrentCell(0, 3);
    List()->setFocus();
    // Delete on a cell opens its editor already emptied.
    Key(Qt::Key_Delete);
    ASSERT_NE(NumberEditor(), nullptr);
    EXPECT_EQ(NumberEditor()->text(), "");
    Type("80");
    Key(Qt::Key_Return);
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 80);

    // The last cell's Tab ends the editing; in the list Tab moves the cell
    // and leaves after the last one.
    DoubleClickCell(2, 3);
    // Tab from the last cell ends editing and returns focus to the list. In the list, Tab moves
    // from column 2 to column 3, then leaves for 1036.
    Key(Qt::Key_Tab);
    EXPECT_EQ(NumberEditor(), nullptr);
    EXPECT_TRUE(List()->hasFocus());
    List()->setCurrentCell(2, 2);
    Key(Qt::Key_Tab);
    EXPECT_EQ(List()->currentIndex().column(), 3);
    EXPECT_TRUE(List()->hasFocus());
    Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Find(1036));
}

TEST_F(EditsTest, TheWindowIsWalkedWithTheKeyboard)
{
    StartWithSavedWave();
    List()->setCurrentCell(2, 3);
    List()->setFocus();
    // Tab order by group, left to right and top to bottom; one stop for the
    // waveform buttons, the current one.
    QStringList walked;
    // The focus is taken from the list and read twelve times. The waveform buttons make a single
    // stop, since only the current one takes Tab focus.
    for (int i = 0; i < 12; ++i) {
        walked << QApplication::focusWidget()->objectName();
        Key(Qt::Key_Tab);
    }
    const QStringList expected = {"1050", "1036", "1037", "1038", "1048", "1057", "1000", "1046", "1053",
                                  "1051", "1147", "1060"};
    EXPECT_EQ(walked, expected);

    // Arrows among the waveform buttons, Space picks one.
    Find(1000)->setFocus();
    // From 1000, Right then Down must land on 1005. Space picks it, and that button becomes the
    // one with StrongFocus.
    Key(Qt::Key_Right);
    Key(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), Find(1005));
    Key(Qt::Key_Space);
    EXPECT_EQ(Text(1044), "5");
    EXPECT_EQ(Find(1005)->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(Find(1000)->focusPolicy(), Qt::ClickFocus);

    // F10 and Alt with the menu's letter open the menus.
    Key(Qt::Key_F10);
    ASSERT_NE(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(QApplication::activePopupWidget()->objectName(), "popup");
    // Escape may leave the popup up, so it is closed directly before Alt+E is tried.
    Key(Qt::Key_Escape);
    if (QApplication::activePopupWidget() != nullptr)
        QApplication::activePopupWidget()->close();
    Key(Qt::Key_E, Qt::AltModifier);
    ASSERT_NE(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(QApplication::activePopupWidget()->objectName(), "editMenu");
    QApplication::activePopupWidget()->close();
}

TEST_F(EditsTest, CtrlSSavesWithTheButtonsChecks)
{
    // This login level may not save: Ctrl+S must do nothing and show no message.
    loginAs = 1;
    password = "";
    StartWithSavedWave();
    // The operator may not save: the keys do what the greyed button does.
    Key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(Command(32832)->isEnabled());
    EXPECT_TRUE(sink.shown.empty());
    // The change log holds only the login's line, without the text a saved waveform would add.
    EXPECT_EQ(uitest::FilesIn(dir / "WaveChange", ".txt").size(), 1u) << "only the login's line";
    const std::string log = uitest::ReadFile(uitest::FilesIn(dir / "WaveChange", ".txt")[0]);
    EXPECT_EQ(log.find("波形号"), std::string::npos);
}

TEST_F(EditsTest, AutomaticLogOffKeepsTheEditsAndNothingCanBeSavedUntilALogin)
{
    SetIni("LOGIN", "AutoLogoffMinutes", "5");
    StartWithSavedWave();
    EXPECT_EQ(window->AutoLogoffMinutes(), 5);
    auto now = lumetra::IdleWatch::Clock::time_point{};
    // The idle clock is replaced by now, so the test moves time itself and calls CheckIdle.
    window->SetIdleClock([&] { return now; });
    TypeIntoCell(0, 3, "150");
    // The program runs the window modal, as exec() does.
    window->hide();
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_EQ(QApplication::activeModalWidget(), window.get());

    now += std::chrono::minutes(4);
    window->CheckIdle();
    EXPECT_TRUE(window->SessionOpen());
    // A key press counts as activity and restarts the idle time. The 4 + 4 minutes therefore never
    // add up to 5 idle minutes.
    Key(Qt::Key_Down); // someone at the machine
    now += std::chrono::minutes(4);
    window->CheckIdle();
    EXPECT_TRUE(window->SessionOpen());

    // A dialog is open: the log-off waits for it.
    now += std::chrono::minutes(2);
    {
        QDialog dialog(window.get());
        dialog.setModal(true);
        dialog.show();
        window->CheckIdle();
        EXPECT_TRUE(window->SessionOpen());
    }
    window->CheckIdle();
    EXPECT_FALSE(window->SessionOpen());

    // Said, with the kept edit; logged as a log-off.
    ASSERT_EQ(sink.shown.size(), 1u);
    // The message gives the 5 minutes and the logged-off user's name. The change log and the
    // modify CSV both record the log-off and the waveform.
    EXPECT_NE(sink.shown[0].find("5"), std::string::npos);
    EXPECT_NE(sink.shown[0].find("管理员"), std::string::npos);
    EXPECT_TRUE(sink.askedSave.empty()) << "nobody there to answer";
    const std::string changes = uitest::ReadFile(uitest::FilesIn(dir / "WaveChange", ".txt").at(0));
    EXPECT_NE(changes.find("注销用户: 管理员"), std::string::npos);
    const auto modified = uitest::FilesIn(dir / "WaveModifylog", ".csv");
    ASSERT_EQ(modified.size(), 1u);
    const std::string row = uitest::ReadFile(modified[0]);
    EXPECT_NE(row.find("自动注销: 无操作 5 分钟"), std::string::npos) << row;
    EXPECT_NE(row.find("波形 0"), std::string::npos) << row;

    // The edit is still there; nothing saves or downloads it.
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);
    EXPECT_TRUE(window->UnsavedEdits());
    EXPECT_FALSE(Find(1034)->isEnabled());
    EXPECT_FALSE(Find(1032)->isEnabled());
    EXPECT_FALSE(Command(32832)->isEnabled());
    // Ctrl+S while logged off saves nothing. The save chosen in the question is refused with M32,
    // so the switch to waveform 4 does not happen either.
    Key(Qt::Key_S, Qt::ControlModifier);
    sink.saveAnswer = SaveChoice::Save;
    Press(1004);
    EXPECT_EQ(sink.shown.back(), "M32") << "the save of the question is refused";
    EXPECT_EQ(Text(1044), "0");
    EXPECT_EQ(WaveFile().find("150.000000"), std::string::npos);
    // No further log-off while nobody is logged in.
    now += std::chrono::minutes(60);
    const size_t shown = sink.shown.size();
    window->CheckIdle();
    EXPECT_EQ(sink.shown.size(), shown);

    // Someone who may edit logs in: the edit can be saved.
    onDialog = [this](QDialog& d) {
        // Dialog 150 is the login; LogIn fills it for user 0 with the fixture's password.
        if (d.objectName() == "150")
            LogIn(d, 0, password);
        return d.result();
    };
    ChooseMenu(32784);
    ASSERT_TRUE(window->SessionOpen());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    Key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_NE(WaveFile().find("150.000000"), std::string::npos);
    EXPECT_FALSE(window->UnsavedEdits());
}

TEST_F(EditsTest, TheAutomaticLogOffIsSetInTheSystemSettings)
{
    StartWithSavedWave();
    // A new window has 0 minutes, which means the log-off is off.
    EXPECT_EQ(window->AutoLogoffMinutes(), 0) << "off by default";
    std::vector<std::string> typed = {"abc", "1441", "20"};
    size_t at = 0;
    // Settings dialog 145 opens from menu command 32781. Each try types the next text and presses
    // the button named 1; other dialogs are left alone.
    onDialog = [&](QDialog& d) {
        if (d.objectName() != "145")
            return 0;
        auto* field = d.findChild<QLineEdit*>("1200");
        EXPECT_NE(field, nullptr);
        if (field == nullptr)
            return 0;
        // The field still shows 0 on the second and third tries, so a refused value is never
        // stored.
        EXPECT_EQ(field->text(), "0");
        field->setText(QString::fromStdString(typed[at++]));
        d.findChild<QPushButton*>("1")->click();
        return d.result();
    };
    for (size_t i = 0; i < 3; ++i)
        ChooseMenu(32781);
    // "abc" and "1441" are refused, and each message names the value, the field and the upper
    // bound 1440. Only 20 is taken, by the window and in the ini file.
    ASSERT_EQ(sink.shown.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(sink.shown[i].find(typed[i]), std::string::npos);
        EXPECT_NE(sink.shown[i].find("自动注销"), std::string::npos) << "names the field";
        EXPECT_NE(sink.shown[i].find("1440"), std::string::npos) << "and its range";
    }
    EXPECT_EQ(window->AutoLogoffMinutes(), 20);
    int stored = 0;
    lumetra::CReadWriteOperate().ReadValue("LOGIN", "AutoLogoffMinutes", stored);
    EXPECT_EQ(stored, 20);
}

// The window with its own message boxes: the question is a real box.
TEST_F(EditsTest, TheRealQuestionBoxKeepsTheWaveformOnEscapeAndDropsTheEditOnDiscard)
{
    StartWithSavedWave();
    // With no sink the window shows real message boxes. WhenBoxIsUp answers the next box once it
    // appears.
    window->SetMessageSink(nullptr);
    TypeIntoCell(0, 3, "150");
    // Escape on the real box keeps waveform 0 and its edit.
    testsupport::WhenBoxIsUp([](QMessageBox& box) { QTest::keyClick(box.windowHandle(), Qt::Key_Escape); });
    Press(1004);
    EXPECT_EQ(Text(1044), "0");
    EXPECT_EQ(Wave().rows[0].dParameterTwo, 150);
    testsupport::WhenBoxIsUp([](QMessageBox& box) {
        auto* discard = box.findChild<QAbstractButton*>("discard");
        ASSERT_NE(discard, nullptr);
        // The discard button is clicked at its centre, mapped into the box's window. The switch
        // then happens, and going back shows the file's 100 W.
        QTest::mouseClick(box.windowHandle(), Qt::LeftButton, {}, discard->mapTo(&box, discard->rect().center()));
    });
    Press(1004);
    EXPECT_EQ(Text(1044), "4");
    Press(1000);
    EXPECT_EQ(Cell(0, 3), "100.00(w)");
}

// Every menu of every language has one letter per item, and the menu bar
// one per menu.
TEST(MenuLetters, AreUniqueInEveryLanguage)
{
    // Returns the lower-cased character after an '&' that is not itself followed by '&'. A text
    // with no such '&' gives a null QChar, which fails the check below.
    auto letter = [](const QString& text) -> QChar {
        for (qsizetype i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '&' && text[i + 1] != '&')
                return text[i + 1].toLower();
        return QChar();
    };
    // The check runs for each of eight language indexes. Each language file is found beside
    // LUMETRA_LANGUAGE_DIR, under its parent folder.
    for (int language = 0; language < 8; ++language) {
        SCOPED_TRACE(language);
        lumetra::LanguageTable texts;
        ASSERT_EQ(texts.Load(lumetra::LanguageFilePath(std::filesystem::path(LUMETRA_LANGUAGE_DIR).parent_path(),
                                                       language)),
                  0);
        const lumetra::MenuTexts& menu = lumetra::MenuForResource(lumetra::MenuResourceId(language));
        QStringList items;
        for (std::string_view item : menu.items)
            items << QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size()));
        items << QString::fromStdString(texts.Text("DLG_TEXT_COM_509"));
        const std::string_view about = lumetra::AboutItemText(lumetra::MenuResourceId(language));
        items << QString::fromUtf8(about.data(), static_cast<qsizetype>(about.size()));
        QStringList edit;
        for (const char* key : {"DLG_TEXT_COM_505", "DLG_TEXT_COM_506", "DLG_TEXT_COM_507", "DLG_TEXT_COM_508"})
            edit << QString::fromStdString(texts.Text(key));
        const QStringList bar = {QString::fromUtf8(menu.popup.data(), static_cast<qsizetype>(menu.popup.size())),
                                 QString::fromStdString(texts.Text("DLG_TEXT_COM_504")),
                                 QString::fromStdString(texts.Text("DLG_TEXT_COM_574")),
                                 QString::fromStdString(texts.Text("DLG_TEXT_COM_579"))};
        // Within each group, the popup's items (including key 509 and the about item), the four
        // edit-menu items, and the four menu-bar titles, every item needs a letter and no two may
        // share one, ignoring case.
        for (const QStringList& group : {items, edit, bar}) {
            QSet<QChar> seen;
            for (const QString& text : group) {
                const QChar c = letter(text);
                EXPECT_FALSE(c.isNull()) << text.toStdString();
                EXPECT_FALSE(seen.contains(c)) << text.toStdString();
                seen.insert(c);
            }
        }
    }
}

} // namespace
