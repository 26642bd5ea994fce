// The window driven by control number, with mouse and keys sent through the
// top-level window, on the simulated board over a real pseudo-terminal.
#include "kinetradlg.h"

#include "../../support/simprocess.h"
#include "../../support/tempdir.h"

#include "../../support/messagebox.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QWheelEvent>
#include <QTimer>
#include <QtTest>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// gtest uses this to print QString values in failed expectations as quoted UTF-8 text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Records what the window would show or ask instead of opening boxes; answer is the reply given to
// every question and every load confirmation.
class Sink : public kinetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& text, const std::string& caption) override
    {
        // Text and caption are joined with '|' so that a test can check both in one comparison.
        asked.push_back(text + "|" + caption);
        return answer;
    }
    bool ConfirmLoad(const std::string& file, const std::vector<kinetra::ParameterRow>& rows) override
    {
        loads.push_back(file);
        // Only the rows of the latest comparison are kept, and tests read them after a load.
        compared = rows;
        return answer;
    }
    std::vector<std::string> shown;
    std::vector<std::string> asked;
    std::vector<std::string> loads;
    std::vector<kinetra::ParameterRow> compared;
    bool answer = true;
};

class KinetraWindowTest : public ::testing::Test {
protected:
    // Starts the simulated board (when `simArgs` is given) as COM1 of the
    // program folder, then the window.
    void Start(std::vector<std::string> simArgs = {}, bool withBoard = true)
    {
        // With withBoard false, no simulator runs and no comports.ini is written, so the port list
        // has nothing behind it.
        if (withBoard) {
            simArgs.push_back("--quit-on-stdin-eof");
            sim = std::make_unique<testsupport::SimProcess>(LW_BOARD_SIM, simArgs);
            ASSERT_TRUE(sim->Started());
            // The simulator's first output line becomes COM1's device and extraPorts adds further
            // ports. The file is written before Initialize reads the folder.
            std::ofstream(dir / "comports.ini") << "COM1=" << sim->FirstLine() << "\n" << extraPorts;
        }
        window = std::make_unique<kinetra::CKinetraDlg>();
        // With realBoxes set, the window keeps its own message boxes, which the tests then answer
        // by clicking.
        if (!realBoxes)
            window->SetMessageSink(&sink);
        // Dialogs handed to the runner are never shown: their object name and label texts are
        // recorded and 0 is returned at once.
        window->SetDialogRunner([this](QDialog& d) {
            dialogs.push_back(d.objectName().toStdString());
            for (auto* label : d.findChildren<QLabel*>())
                dialogTexts.push_back(label->text().toStdString());
            return 0;
        });
        // Port waits return immediately, so exchanges spend no wall-clock time sleeping.
        window->Port().SetSleeper([](std::chrono::milliseconds) {});
        window->Initialize(dir.path());
        window->show();
        window->activateWindow();
        // Mouse and key events go to the window's handle, so the window must be active before any
        // input is sent.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    template <typename W = QWidget>
    W* Find(int id) const
    {
        // Controls carry their numeric id as object name, so lookup uses that number as text.
        return window->findChild<W*>(QString::number(id));
    }

    void Click(int id)
    {
        QWidget* w = Find(id);
        ASSERT_NE(w, nullptr) << id;
        // A hidden control would not receive a click sent through the window, so visibility is
        // asserted first.
        ASSERT_TRUE(w->isVisible()) << id;
        // A radio or check box takes clicks on its mark and text only.
        const bool mark = qobject_cast<QRadioButton*>(w) != nullptr || qobject_cast<QCheckBox*>(w) != nullptr;
        // A point 8 pixels in lands on the mark of a check or radio box; other controls are
        // clicked at their centre.
        const QPoint local = mark ? QPoint(8, w->height() / 2) : w->rect().center();
        const QPoint at = w->mapTo(window.get(), local);
        // The click is sent through the top-level window, so Qt delivers it to whatever lies under
        // that point, as with a real click.
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
        // Lets the slots triggered by the click run before the test checks their results.
        QCoreApplication::processEvents();
    }

    void Key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(window->windowHandle(), static_cast<Qt::Key>(key), modifiers);
        QCoreApplication::processEvents();
    }

    // Types where the focus is.
    void Type(const QString& text)
    {
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, window->windowHandle(), Qt::Key_unknown, QString(c), {});
        QCoreApplication::processEvents();
    }

    // Clicks into an edit, selects its text and types over it.
    void TypeInto(int id, const QString& text)
    {
        Click(id);
        Key(Qt::Key_A, Qt::ControlModifier);
        // Typing nothing would leave the selected text in place, so an empty entry deletes the
        // selection instead.
        if (text.isEmpty())
            Key(Qt::Key_Delete);
        Type(text);
    }

    // Turns the mouse wheel over a control, through the window.
    void Wheel(int id, int notches)
    {
        QWidget* w = Find(id);
        const QPointF at = w->mapTo(window.get(), w->rect().center());
        // 120 angle units make one wheel notch; positive notches scroll up toward earlier lines
        // and negative ones scroll down.
        QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window->windowHandle(), &event);
        QCoreApplication::processEvents();
    }

    // One poll, as the timer fires it.
    void Poll()
    {
        // The timer's slot is called directly, so a poll happens exactly where the test puts it
        // rather than every 1000 ms.
        window->OnTimer();
        QCoreApplication::processEvents();
    }

    QString Text(int id) const
    {
        if (auto* e = Find<QLineEdit>(id))
            return e->text();
        if (auto* b = Find<QPushButton>(id))
            return b->text();
        if (auto* l = Find<QLabel>(id))
            return l->text();
        // An unknown id returns a marker that fails comparisons instead of dereferencing null.
        return "<none>";
    }
    bool Checked(int id) const { return Find<QAbstractButton>(id)->isChecked(); }
    // Control 1063 holds the traffic log as shown to the engineer.
    QString Log() const { return Find<QPlainTextEdit>(1063)->toPlainText(); }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::SimProcess> sim;
    std::unique_ptr<kinetra::CKinetraDlg> window;
    Sink sink;
    bool realBoxes = false;
    std::string extraPorts;
    std::vector<std::string> dialogs;
    std::vector<std::string> dialogTexts;
};

} // namespace

TEST_F(KinetraWindowTest, StartsWithEveryControlAtItsFirstState)
{
    // With no board, only the first state of the controls is checked.
    Start({}, false);
    auto* ports = Find<QComboBox>(1000);
    ASSERT_NE(ports, nullptr);
    ASSERT_EQ(ports->count(), 9);
    EXPECT_EQ(ports->itemText(0), "COM1");
    EXPECT_EQ(ports->itemText(8), "COM9");
    EXPECT_EQ(ports->currentIndex(), 0);
    EXPECT_EQ(Text(1001), "打开串口");
    for (int id : {1012, 1014, 1034, 1037})
        EXPECT_TRUE(Checked(id)) << id;
    for (int id : {1013, 1026, 1035, 1036, 1038, 1039, 1040})
        EXPECT_FALSE(Checked(id)) << id;
    struct Field { int id; const char* text; };
    const Field fields[] = {{1027, "10"}, {1064, "50"}, {1030, "32768"}, {1041, "10000"}, {1045, "20000"},
                            {1049, "30000"}, {1053, "40000"}, {1057, ""}, {1059, "0"}, {1062, "0"},
                            {1006, "0"}, {1009, "0"}, {1083, "OK"}, {1086, "OK"}, {1010, "进入IO测试模式"},
                            {1015, "100"}, {1018, "50"}, {1021, "1"}, {1024, "0"}};
    for (const auto& f : fields)
        EXPECT_EQ(Text(f.id), f.text) << f.id;
    // Every id from 1015 to 1025 starts hidden, even though these controls already hold texts.
    for (int id = 1015; id <= 1025; ++id)
        EXPECT_FALSE(Find(id)->isVisible()) << id;
    EXPECT_EQ(Log(), "");
    // The poll timer is idle before a port is opened.
    EXPECT_FALSE(window->PollTimer()->isActive());

    int outs = 0, ins = 0;
    // Enabled boxes are outputs the engineer sets and disabled boxes show inputs, giving 51 and
    // 50; none starts checked.
    for (auto* box : window->findChildren<QCheckBox*>()) {
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
        (box->isEnabled() ? outs : ins)++;
    }
    EXPECT_EQ(outs, 51);
    EXPECT_EQ(ins, 50);
    // Three boxes out of the number runs, by the pins they stand for.
    EXPECT_EQ(Find<QCheckBox>(1210)->text(), "18");
    EXPECT_EQ(Find<QCheckBox>(1186)->text(), "08");
    EXPECT_EQ(Find<QCheckBox>(1170)->text(), "13");
}

TEST_F(KinetraWindowTest, WithoutAPortEveryButtonOnlyTellsSo)
{
    Start({}, false);
    Click(1058);
    Click(1065);
    Click(1033);
    // Each of the three buttons shows the same not-open message and sends nothing, so the log
    // stays empty.
    EXPECT_EQ(sink.shown, (std::vector<std::string>(3, "串口未打开!")));
    EXPECT_EQ(Log(), "");
}

TEST_F(KinetraWindowTest, PortButtonRunsTheTimerAndTheListCaptionFollows)
{
    Start();
    Click(1001);
    EXPECT_EQ(Text(1001), "关闭串口");
    // Opening the port starts the poll timer at 1000 ms without showing any message.
    EXPECT_TRUE(window->PollTimer()->isActive());
    EXPECT_EQ(window->PollTimer()->interval(), 1000);
    EXPECT_TRUE(sink.shown.empty());

    auto* ports = Find<QComboBox>(1000);
    ports->setFocus();
    // With the list moved off the open COM1, the selected port is closed and the button offers to
    // open it; moving back offers to close again.
    Key(Qt::Key_Down);
    EXPECT_EQ(ports->currentIndex(), 1);
    EXPECT_EQ(Text(1001), "打开串口");
    Key(Qt::Key_Up);
    EXPECT_EQ(Text(1001), "关闭串口");

    Click(1001);
    EXPECT_EQ(Text(1001), "打开串口");
    EXPECT_FALSE(window->PollTimer()->isActive());
    // And again.
    Click(1001);
    EXPECT_EQ(Text(1001), "关闭串口");
}

TEST_F(KinetraWindowTest, ParameterButtonsExchangeAndLog)
{
    Start();
    Click(1001);
    // 50 degrees goes out as 50 × 16 = 800, which is hex 0320, and the board answers TAOK.
    TypeInto(1064, "50");
    Click(1065);
    EXPECT_TRUE(Log().contains("TX:TA0320\nRX:TAOK\n"));
    const QString before = Log();
    // -1 is refused before sending: the log stays as it was, and one message quotes the typed
    // text.
    TypeInto(1064, "-1");
    Click(1065);
    EXPECT_EQ(Log(), before);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("-1"), std::string::npos);

    // Reading the limit back shows 50 degrees as 50.0.
    Click(1066);
    EXPECT_EQ(Text(1064), "50.0");
    Click(1058);
    Click(1058);
    EXPECT_EQ(Text(1057), "A4");

    // Choosing 1013 and sending gives DECT0000; then choosing 1012 and reading back returns the
    // choice to 1013, because the board still holds 0.
    Click(1013);
    Click(1071);
    EXPECT_TRUE(Log().contains("TX:DECT0000\n"));
    Click(1012);
    Click(1072);  // the board holds "否"
    EXPECT_TRUE(Checked(1013));
}

TEST_F(KinetraWindowTest, MotorButtonsOnTheBoard)
{
    Start({"--motor-speed", "0"});
    Click(1001);
    Click(1033);
    // A fresh simulator reports the motor at 32768.
    EXPECT_EQ(Text(1030), "32768");

    TypeInto(1045, "20000");
    // Saving channel 2 asks first; after yes it sends GATE1, the index counting from 0, with 20000
    // as hex 4E20.
    Click(1046);
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "确认保存当前电机位置?位置错误将导致光纤损坏！\n通道2位置：20000|保存通道位置");
    EXPECT_TRUE(Log().contains("TX:GATE14E20\n"));

    TypeInto(1045, "1");
    Click(1047);  // read back channel 2
    // Reading channel 2 back replaces the typed 1 with the board's 20000.
    EXPECT_EQ(Text(1045), "20000");

    Click(1039);  // channel 3
    // The left arrow on channel 3 puts the motor position minus the 10000 step into both channel
    // 3's field and the motor position.
    Click(1031);
    EXPECT_EQ(Text(1049), "10000");  // 20000 (where the motor went) − 10000
    EXPECT_EQ(Text(1030), "10000");
    Click(1036);  // step 100
    ASSERT_TRUE(Checked(1036));
    // With step 100, the right arrow adds 100 to channel 3 only, and channels 1 and 4 keep their
    // values.
    Click(1032);
    EXPECT_EQ(Text(1049), "10100");
    EXPECT_EQ(Text(1041), "10000");
    EXPECT_EQ(Text(1053), "40000");

    Click(1056);  // move to channel 4
    // Moving to channel 4 sends MOVE with index 3, after which the motor reads channel 4's 40000.
    EXPECT_TRUE(Log().contains("TX:MOVE3\nRX:MOVE3OK\n"));
    Click(1033);
    EXPECT_EQ(Text(1030), "40000");

    sink.answer = false;
    const QString before = Log();
    // Declining the question when saving channel 1 sends nothing.
    Click(1042);
    EXPECT_EQ(Log(), before);
}

TEST_F(KinetraWindowTest, IoTestModeDrivesOutputsAndShowsInputs)
{
    Start();
    Click(1001);
    // Output pin 18 on channel 2 is checked before entering the mode, so the first poll already
    // sends it.
    Click(1129);  // CH2 OUT pin 18
    Click(1010);
    EXPECT_EQ(Text(1010), "退出IO测试模式");
    window->OnTimer();
    // OU221 sends that output as on, and the simulator loops it back to input box 1145.
    EXPECT_TRUE(Log().contains("TX:OU221\n"));
    EXPECT_TRUE(Checked(1129));
    EXPECT_TRUE(Checked(1145));  // CH2 IN pin 05, looped back
    Click(1170);                 // LASER OUT pin 13
    Click(1129);
    window->OnTimer();
    // The next poll sends pin 13 as on and pin 18, now cleared, as off, with a final 0 instead of
    // 1.
    EXPECT_TRUE(Log().contains("TX:OU0A1\n"));
    EXPECT_TRUE(Log().contains("TX:OU220\n"));
    EXPECT_TRUE(Checked(1170));
    EXPECT_FALSE(Checked(1129));
    Click(1010);
    EXPECT_EQ(Text(1010), "进入IO测试模式");
    // Leaving the mode sends DBG0.
    EXPECT_TRUE(Log().contains("TX:DBG0\n"));
}

TEST_F(KinetraWindowTest, TemperaturesAndAlarmFollowTheBoard)
{
    // With --hot 2, the reading in 1007 is above the 50-degree limit and 1084 shows NG, while 1006
    // and 1083 stay normal.
    Start({"--hot", "2"});
    Click(1001);
    window->OnTimer();
    EXPECT_EQ(Text(1084), "NG");
    EXPECT_GT(Text(1007).toDouble(), 50.0);
    EXPECT_EQ(Text(1083), "OK");
    EXPECT_GT(Text(1006).toDouble(), 20.0);
    // Polling the temperatures writes nothing to the log.
    EXPECT_EQ(Log(), "");
    Click(1081);
    // Clearing the alarm sends TR, which the board answers with TROK.
    EXPECT_TRUE(Log().contains("TX:TR\nRX:TROK\n"));
}

// About is in the Help menu, opened and chosen with the mouse.
TEST_F(KinetraWindowTest, AboutBoxFromTheHelpMenu)
{
    Start({}, false);
    auto* bar = window->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QAction* help = nullptr;
    // The Help menu is found by its caption, including the &H mnemonic.
    for (QAction* a : bar->actions())
        if (a->text() == "帮助(&H)")
            help = a;
    ASSERT_NE(help, nullptr);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      bar->mapTo(window.get(), bar->actionGeometry(help).center()));
    // Clicking the menu title opens its popup, which becomes the application's active popup.
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr);
    QAction* about = nullptr;
    for (QAction* a : popup->actions())
        if (a->objectName() == "16")
            about = a;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "关于 Kinetra(&A)...");
    QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, popup->actionGeometry(about).center());
    QCoreApplication::processEvents();
    // The dialog runner saw exactly one dialog, named 100, and the version text is among its
    // labels.
    EXPECT_EQ(dialogs, std::vector<std::string>{"100"});
    EXPECT_NE(std::find(dialogTexts.begin(), dialogTexts.end(), "Kinetra，2.0 版"), dialogTexts.end());
}

// A full log loses its oldest lines in the control as in the values.
TEST_F(KinetraWindowTest, FullLogShowsWhatTheValuesHold)
{
    Start();
    Click(1001);
    std::string line(60, 'x');
    // Lines go straight into the log values, not through the board, until the text is within 100
    // bytes of the limit.
    auto& log = window->Console().values.log;
    int n = 0;
    while (log.Text().size() < kinetra::CTrafficLog::kLimit - 100)
        log.Append(std::to_string(n++) + line + "\r\n");
    auto expected = [&log] {
        // The text here is ASCII, so the Latin-1 conversion matches it byte for byte; the control
        // shows no carriage returns.
        QString text = QString::fromLatin1(log.Text().data(), static_cast<qsizetype>(log.Text().size()));
        return text.remove('\r');
    };
    for (int i = 0; i < 4; ++i) {
        // Each version read pushes the values past the limit and drops their oldest lines, and the
        // control must drop the same ones.
        Click(1058);
        ASSERT_EQ(Log(), expected()) << i;
    }
    EXPECT_GT(log.Dropped(), 0u);
    // A version exchange ends with an empty line.
    EXPECT_TRUE(Log().endsWith("TX:VER?\nRX:VER:A4\n\n"));
}

namespace {

using testsupport::WhenBoxIsUp;

// Records what the operator saw as 'caption|text', then clicks the chosen button through its box's
// own window like a real mouse click.
void ClickBoxButton(QMessageBox& box, QMessageBox::StandardButton which, std::string* seen)
{
    *seen = box.windowTitle().toStdString() + "|" + box.text().toStdString();
    QAbstractButton* button = box.button(which);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button->window()->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(button->window(), button->rect().center()));
}

} // namespace

// The store confirmation as the operator meets it: a real box, answered with
// a real click; Cancel sends nothing.
TEST_F(KinetraWindowTest, StoreConfirmationBoxCancelSendsNothing)
{
    realBoxes = true;
    Start({"--motor-speed", "0"});
    Click(1001);
    const QString before = Log();
    std::string seen;
    // The answer is arranged before the click, because the modal box runs inside that click.
    WhenBoxIsUp([&seen](QMessageBox& box) { ClickBoxButton(box, QMessageBox::Cancel, &seen); });
    Click(1050);
    EXPECT_EQ(seen, "保存通道位置|确认保存当前电机位置?位置错误将导致光纤损坏！\n通道3位置：30000");
    EXPECT_EQ(Log(), before);

    WhenBoxIsUp([&seen](QMessageBox& box) { ClickBoxButton(box, QMessageBox::Ok, &seen); });
    Click(1050);
    // OK sends channel index 2 with 30000 as hex 7530.
    EXPECT_TRUE(Log().contains("TX:GATE27530\n"));
}

// ---- the engineer's typing against the poll ----

// A field being edited keeps its selection through a poll, so what is typed
// replaces it; an untouched field keeps its cursor.
TEST_F(KinetraWindowTest, PollNeverRewritesAFieldBeingEdited)
{
    Start({"--motor-speed", "0"});
    Click(1001);
    Click(1064);
    Key(Qt::Key_A, Qt::ControlModifier);
    // A poll arrives while the whole text is selected; because the poll leaves the field alone,
    // the typed text replaces the selection.
    Poll();
    Type("60.5");
    EXPECT_EQ(Text(1064), "60.5");
    Click(1065);
    // 60.5 × 16 = 968, which is hex 03C8.
    EXPECT_TRUE(Log().contains("TX:TA03C8\n")) << Log().toStdString();

    Click(1041);
    Key(Qt::Key_A, Qt::ControlModifier);
    Poll();
    Type("20500");
    Click(1042);
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_NE(sink.asked[0].find("通道1位置：20500"), std::string::npos);
    // 20500 is hex 5014, sent for channel index 0.
    EXPECT_TRUE(Log().contains("TX:GATE05014\n")) << Log().toStdString();

    auto* delay = Find<QLineEdit>(1027);
    Click(1027);
    Key(Qt::Key_End);
    // End and then Left puts the cursor after the first character of 10.
    Key(Qt::Key_Left);
    Poll();
    Poll();
    EXPECT_EQ(delay->cursorPosition(), 1);
    EXPECT_TRUE(delay->hasFocus());
    Type("5");
    // Both polls kept the focus and the cursor, so 5 goes between 1 and 0, giving 150.
    EXPECT_EQ(Text(1027), "150");
}

TEST_F(KinetraWindowTest, TyposAreRefusedWithTheFieldAndTheTextAndNothingIsSent)
{
    Start();
    Click(1001);
    struct Case { int edit; int button; const char* typed; const char* shown; };
    const Case cases[] = {
        {1041, 1042, "2OOOO", "通道1位置“2OOOO”不是整数"},
        {1045, 1046, "70000", "通道2位置“70000”超出 0～65535 的范围"},
        {1064, 1065, "1,5", "光路温度报警上限“1,5”不是数字"},
        {1064, 1065, "abc", "光路温度报警上限“abc”不是数字"},
        {1027, 1028, "abc", "检测激光器状态延时“abc”不是整数"},
        {1027, 1028, "", "检测激光器状态延时为空"},
    };
    // For each case there is no question, exactly one message naming the field and quoting the
    // text, no traffic, and the field still shows what was typed.
    for (const auto& c : cases) {
        sink.shown.clear();
        sink.asked.clear();
        const QString before = Log();
        TypeInto(c.edit, QString::fromUtf8(c.typed));
        Click(c.button);
        EXPECT_TRUE(sink.asked.empty()) << c.typed;
        ASSERT_EQ(sink.shown.size(), 1u) << c.typed;
        EXPECT_NE(sink.shown[0].find(c.shown), std::string::npos) << sink.shown[0];
        EXPECT_EQ(Log(), before) << c.typed;
        EXPECT_EQ(Text(c.edit), QString::fromUtf8(c.typed));
    }
}

// Choosing another port writes the values back into the controls; what was
// typed and not sent is read first, so it stays.
TEST_F(KinetraWindowTest, PortListChangeKeepsWhatWasTyped)
{
    Start();
    TypeInto(1041, "12345");
    TypeInto(1064, "60");
    Click(1013);
    Click(1129);
    auto* ports = Find<QComboBox>(1000);
    ports->setFocus();
    // Changing the port writes the stored values back into the controls; the typed edits, the
    // radio choice and the output box must all survive this.
    Key(Qt::Key_Down);
    ASSERT_EQ(ports->currentIndex(), 1);
    EXPECT_EQ(Text(1041), "12345");
    EXPECT_EQ(Text(1064), "60");
    EXPECT_TRUE(Checked(1013));
    EXPECT_TRUE(Checked(1129));
}

// ---- the arrows ----

TEST_F(KinetraWindowTest, JogArrowsNameTheirChannelAndAskFirst)
{
    Start({"--motor-speed", "0"});
    Click(1001);
    // The arrow captions name the selected channel.
    EXPECT_EQ(Text(1031), "<--- 通道1");
    EXPECT_EQ(Text(1032), "通道1 --->");
    Click(1039);
    EXPECT_EQ(Text(1031), "<--- 通道3");
    EXPECT_EQ(Text(1032), "通道3 --->");

    sink.answer = false;
    // The arrow's store question gives the target as motor position plus step: 32768 + 10000 =
    // 42768.
    Click(1032);
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "确认保存当前电机位置?位置错误将导致光纤损坏！\n"
                             "通道3位置：42768（电机当前位置 32768 + 10000）|保存通道位置");
    EXPECT_FALSE(Log().contains("TX:GATE"));
    // The question was declined, so no GATE is sent and channel 3's field keeps 30000.
    EXPECT_EQ(Text(1049), "30000");

    sink.answer = true;
    Click(1032);
    // After yes, 42768 goes out as hex A710 for channel index 2, and channel 1's field is
    // untouched.
    EXPECT_TRUE(Log().contains("TX:GATE2A710\n"));
    EXPECT_EQ(Text(1049), "42768");
    EXPECT_EQ(Text(1041), "10000");
}

// ---- a dead board ----

TEST_F(KinetraWindowTest, DeadBoardLooksDeadWithoutABoxAndSaysWhenItAnswers)
{
    Start({"--motor-speed", "0"});
    // Readouts stay disabled until the board has answered a read.
    EXPECT_FALSE(Find(1030)->isEnabled());  // nothing read yet
    Click(1001);
    // A busy machine may leave one exchange of a poll unanswered; the next poll reads it.
    for (int i = 0; i < 10 && !Find(1030)->isEnabled(); ++i)
        Poll();
    EXPECT_TRUE(Find(1030)->isEnabled());
    EXPECT_TRUE(Find(1006)->isEnabled());
    EXPECT_EQ(Text(1216), "");

    // Each command written to the simulator's input comes back as its next line, which confirms
    // the simulator took it before polling goes on.
    ASSERT_TRUE(sim->Write("fault silent\n"));
    ASSERT_EQ(sim->NextLine(), "fault silent");
    // kSilentTicks unanswered polls mark the board as not answering: status 1216 says so, the
    // readouts are disabled and a note is logged, all without a message box.
    for (int i = 0; i < kinetra::CKinetraConsole::kSilentTicks; ++i)
        Poll();
    EXPECT_EQ(Text(1216), "板卡无应答");
    for (int id : {1030, 1006, 1007, 1008, 1009, 1083, 1086})
        EXPECT_FALSE(Find(id)->isEnabled()) << id;
    EXPECT_TRUE(Log().contains("—— 板卡无应答："));
    EXPECT_TRUE(sink.shown.empty());

    ASSERT_TRUE(sim->Write("fault none\n"));
    ASSERT_EQ(sim->NextLine(), "fault none");
    // Recovery can take several polls; after it, the status reports that the board answers again
    // and the readouts come back.
    for (int i = 0; i < 10 && Text(1216) != "板卡已恢复应答"; ++i)
        Poll();
    EXPECT_EQ(Text(1216), "板卡已恢复应答");
    for (int i = 0; i < 10 && !Find(1030)->isEnabled(); ++i)
        Poll();
    for (int id : {1030, 1006, 1009, 1083})
        EXPECT_TRUE(Find(id)->isEnabled()) << id;
    EXPECT_TRUE(Log().contains("—— 板卡已恢复应答 ——"));
    EXPECT_TRUE(sink.shown.empty());
}

// The alarm is white on red; a clear the board re-latches says why.
TEST_F(KinetraWindowTest, TemperatureAlarmStandsOutAndAFailedClearSaysWhy)
{
    Start({"--hot", "2"});
    Click(1001);
    Poll();
    ASSERT_EQ(Text(1084), "NG");
    auto colourOf = [this](int id) {
        QWidget* w = Find(id);
        // Pixel (2, 2) of the rendered label samples its background colour.
        return w->grab().toImage().pixelColor(2, 2);
    };
    const QColor ng = colourOf(1084);
    const QColor ok = colourOf(1083);
    // NG is drawn mostly red with little green, and OK is drawn in a different colour.
    EXPECT_GT(ng.red(), 150);
    EXPECT_LT(ng.green(), 60);
    EXPECT_NE(ok, ng);

    // The simulator is still hot, so the alarm latches again after TR, and one message explains
    // that it was not cleared and will alarm again at once.
    Click(1081);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("温度报警没有清除"), std::string::npos);
    EXPECT_NE(sink.shown[0].find("会立即再次报警"), std::string::npos);
}

// ---- leaving ----

TEST_F(KinetraWindowTest, EscapeNeverClosesTheWindow)
{
    Start();
    Click(1001);
    // Escape is pressed first with focus on the window and then inside an edit; neither closes the
    // window or stops polling.
    Key(Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    Click(1064);
    Key(Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->PollTimer()->isActive());
}

TEST_F(KinetraWindowTest, ClosingInIoTestModeTurnsTheOutputsOffAndLeavesTheMode)
{
    Start();
    Click(1001);
    Click(1170);  // LASER OUT pin 13
    Click(1010);
    // The poll sends pin 13 as on, which gives the close something to turn off.
    Poll();
    ASSERT_TRUE(Checked(1170));
    window->close();
    EXPECT_FALSE(window->isVisible());
    const QString log = Log();
    const auto off = log.indexOf("TX:OU0A0\n");
    const auto leave = log.indexOf("TX:DBG0\n");
    EXPECT_GE(off, 0);
    // Closing sends OU0A0 to turn pin 13 off before DBG0 leaves the mode, clears the box and asks
    // nothing.
    EXPECT_GT(leave, off);
    EXPECT_FALSE(Checked(1170));
    EXPECT_TRUE(sink.asked.empty());
}

TEST_F(KinetraWindowTest, ClosingWhenTheBoardDoesNotLeaveIoTestModeAsks)
{
    // The simulator is started so that DBG0 goes unanswered, which means leaving the mode fails at
    // close.
    Start({"--fault", "silent", "--fault-command", "DBG0"});
    Click(1001);
    Click(1010);
    ASSERT_EQ(Text(1010), "退出IO测试模式");
    sink.answer = false;
    window->close();
    // Declining the question keeps the window open, and accepting it closes the window.
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_NE(sink.asked[0].find("仍要关闭 Kinetra?"), std::string::npos);
    sink.answer = true;
    window->close();
    EXPECT_FALSE(window->isVisible());
}

// ---- two ports ----

TEST_F(KinetraWindowTest, SecondPortWaitsSoEveryButtonTellsTheTruth)
{
    // A second simulator reporting version B2 is listed as COM2 before Start writes comports.ini.
    testsupport::SimProcess second(LW_BOARD_SIM, {"--quit-on-stdin-eof", "--version", "B2"});
    ASSERT_TRUE(second.Started());
    extraPorts = "COM2=" + second.FirstLine() + "\n";
    Start();
    Click(1001);
    auto* ports = Find<QComboBox>(1000);
    ports->setFocus();
    Key(Qt::Key_Down);
    EXPECT_EQ(Text(1001), "打开串口");
    Click(1001);
    // Opening COM2 while COM1 is open is refused with a message naming both, and the button keeps
    // its open caption.
    EXPECT_EQ(sink.shown, std::vector<std::string>{"COM1 已打开。请先关闭 COM1，再打开 COM2。"});
    EXPECT_EQ(Text(1001), "打开串口");
    Click(1058);
    // While COM2 is only selected, buttons still talk to COM1's board.
    EXPECT_EQ(Text(1057), "A4");  // still COM1's board

    ports->setFocus();
    Key(Qt::Key_Up);
    EXPECT_EQ(Text(1001), "关闭串口");
    Click(1001);
    ports->setFocus();
    Key(Qt::Key_Down);
    // After COM1 is closed, COM2 opens and its board answers B2, with no further message.
    Click(1001);
    EXPECT_EQ(Text(1001), "关闭串口");
    Click(1058);
    EXPECT_EQ(Text(1057), "B2");
    EXPECT_EQ(sink.shown.size(), 1u);
}

// ---- the traffic log ----

TEST_F(KinetraWindowTest, LogKeepsItsPlaceWhileReadAndFollowsAtItsEnd)
{
    Start();
    Click(1001);
    // Forty version reads make the log taller than its view, and the view has followed to the end.
    for (int i = 0; i < 40; ++i)
        Click(1058);
    auto* bar = Find<QPlainTextEdit>(1063)->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Read earlier lines: the poll, and new lines it logs, leave them there.
    Wheel(1063, 5);
    ASSERT_LT(bar->value(), bar->maximum());
    Click(1129);
    Click(1010);  // a button shows its traffic
    EXPECT_EQ(bar->value(), bar->maximum());
    Wheel(1063, 5);
    const int reading = bar->value();
    ASSERT_LT(reading, bar->maximum());
    Poll();  // sends OU221
    Poll();
    EXPECT_TRUE(Log().contains("TX:OU221\n"));
    EXPECT_EQ(bar->value(), reading);

    // Back at the end it follows again.
    Wheel(1063, -100);
    ASSERT_EQ(bar->value(), bar->maximum());
    Click(1131);
    Poll();
    EXPECT_TRUE(Log().contains("TX:OU241\n"));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(KinetraWindowTest, LogIsSavedAsShownAndClearedAfterAsking)
{
    Start();
    const auto file = dir / "log.txt";
    // The chooser must be asked for a save path, and it returns the file in the temporary folder.
    window->SetFileChooser([&file](bool save, const QString&, const QString&) {
        EXPECT_TRUE(save);
        return QString::fromStdString(file.string());
    });
    Click(1001);
    Click(1058);
    Click(1214);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0], "通讯记录已保存到“" + file.string() + "”。");
    std::ifstream in(file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds exactly the shown text, with newlines only.
    EXPECT_EQ(QString::fromStdString(saved), Log());
    EXPECT_EQ(saved, "TX:VER?\nRX:VER:A4\n\n");

    // Declining the clear question keeps the log, and accepting it empties the log.
    sink.answer = false;
    Click(1215);
    EXPECT_EQ(Log(), QString::fromStdString(saved));
    sink.answer = true;
    Click(1215);
    ASSERT_EQ(sink.asked.size(), 2u);
    EXPECT_EQ(sink.asked[1], "清除通讯记录?清除后无法恢复。|清除通讯记录");
    EXPECT_EQ(Log(), "");
    // Logging starts afresh after a clear.
    Click(1058);
    EXPECT_EQ(Log(), "TX:VER?\nRX:VER:A4\n\n");
}

// ---- parameter files ----

TEST_F(KinetraWindowTest, ParametersSavedFromTheBoardAndLoadedAfterTheComparison)
{
    Start({"--motor-speed", "0"});
    const auto file = dir / "board.ini";
    // Saving and loading both use the same file.
    window->SetFileChooser([&file](bool, const QString&, const QString&) { return QString::fromStdString(file.string()); });
    Click(1001);
    TypeInto(1064, "55");
    Click(1065);
    // Saving reads the parameters from the board, including the alarm limit of 55, and writes them
    // to the file.
    Click(1212);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0], "板卡参数已保存到“" + file.string() + "”。");

    // The board changes; loading the file puts it back after the comparison.
    TypeInto(1064, "50");
    Click(1065);
    TypeInto(1049, "31000");
    Click(1050);
    // Text that was typed but not sent stays out of the comparison: the board column holds the
    // board's 31000, not the field's text.
    TypeInto(1049, "typed, not sent");
    Click(1213);
    ASSERT_EQ(sink.loads.size(), 1u);
    EXPECT_EQ(sink.loads[0], file.string());
    std::vector<std::string> differing;
    for (const auto& row : sink.compared)
        if (row.bDiffers)
            differing.push_back(row.strName + " " + row.strFile + "/" + row.strBoard);
    // Only the alarm limit and channel 3 differ; after the load the fields show the file's values
    // and the message reports two items written and read back.
    EXPECT_EQ(differing, (std::vector<std::string>{"光路温度报警上限（度） 55/50", "通道3位置 30000/31000"}));
    EXPECT_EQ(Text(1064), "55");
    EXPECT_EQ(Text(1049), "30000");
    EXPECT_NE(sink.shown.back().find("写入 2 项参数，读回与文件一致"), std::string::npos);
}

namespace {

// Runs `answer` on the modal dialog named `name` once it is up.
void WhenDialogIsUp(const QString& name, std::function<void(QDialog&)> answer)
{
    // The timer has no parent, and it stops and deletes itself once it has found the dialog.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, name, answer] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Ticks do nothing until the active modal widget is a visible dialog with the expected
        // name, so the timer can be started before the click that opens the dialog.
        if (dialog == nullptr || !dialog->isVisible() || dialog->objectName() != name)
            return;
        timer->stop();
        timer->deleteLater();
        answer(*dialog);
    });
    timer->start();
}

void ClickIn(QWidget* w)
{
    // Clicks the centre of w through its top-level window.
    QTest::mouseClick(w->window()->windowHandle(), Qt::LeftButton, {}, w->mapTo(w->window(), w->rect().center()));
}

} // namespace

// Another board's file, side by side with the board in the real dialog;
// "写入板卡" with the mouse, then the outcome in a real box.
TEST_F(KinetraWindowTest, LoadParametersDialogShowsTheFileBesideTheBoard)
{
    realBoxes = true;
    Start({"--motor-speed", "0"});
    const auto file = dir / "other.ini";
    // The file comes from another board: its version B7, delay 25 and channel 4 at 41000 differ
    // from this board.
    std::ofstream(file) << "[KinetraBoard]\nVER=B7\nDECT=1\nTDET=25\nTE=1\nTA=50\n"
                           "GATE0=10000\nGATE1=20000\nGATE2=30000\nGATE3=41000\n";
    window->SetFileChooser([&file](bool save, const QString&, const QString&) {
        EXPECT_FALSE(save);
        return QString::fromStdString(file.string());
    });
    Click(1001);

    std::vector<QString> cells;
    std::string outcome;
    bool cancelled = false;
    WhenDialogIsUp("loadParams", [&](QDialog& d) {
        auto* table = d.findChild<QTableWidget*>("parameterTable");
        // Each row becomes 'name|file|board', with '*' added when the file cell is bold; the
        // version row differs but is not bold.
        for (int r = 0; table != nullptr && r < table->rowCount(); ++r)
            cells.push_back(table->item(r, 0)->text() + "|" + table->item(r, 1)->text() + "|" +
                            table->item(r, 2)->text() + (table->item(r, 1)->font().bold() ? "|*" : ""));
        ClickIn(d.findChild<QPushButton*>("cancel"));
        cancelled = true;
    });
    Click(1213);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cells, (std::vector<QString>{"硬件版本|B7|A4", "是否检测激光器状态信号|是|是",
                                           "检测激光器状态延时(ms)|25|10|*", "是否检测光路温度|是|是",
                                           "光路温度报警上限（度）|50|50", "通道1位置|10000|10000",
                                           "通道2位置|20000|20000", "通道3位置|30000|30000",
                                           "通道4位置|41000|40000|*"}));
    // Cancel writes nothing, so no TDET command appears.
    EXPECT_FALSE(Log().contains("TX:TDET0"));

    WhenDialogIsUp("loadParams", [&](QDialog& d) {
        ClickIn(d.findChild<QPushButton*>("write"));
        WhenBoxIsUp([&outcome](QMessageBox& box) { ClickBoxButton(box, QMessageBox::Ok, &outcome); });
    });
    Click(1213);
    // The two bold rows are written: 25 as hex 0019, and 41000 as hex A028 for channel index 3.
    EXPECT_TRUE(Log().contains("TX:TDET0019\n"));
    EXPECT_TRUE(Log().contains("TX:GATE3A028\n"));
    EXPECT_NE(outcome.find("写入 2 项参数，读回与文件一致"), std::string::npos) << outcome;
    // After writing, the fields show the file's values.
    EXPECT_EQ(Text(1027), "25");
    EXPECT_EQ(Text(1053), "41000");
}
