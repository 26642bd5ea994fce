// The wobble head program editor driven with mouse and keys through its
// window, on the main window's card link: the simulated head on a real
// pseudo-terminal, no port, a silent head, and real message boxes.
#include "uitest.h"

#include "cardframes.h"
#include "autocheckdlg.h"
#include "cardlink.h"
#include "programeditdlg.h"
#include "qtmessagesink.h"
#include "readwriteoperate.h"
#include "wobbleprogram.h"
#include "../../support/files.h"
#include "../../support/messagebox.h"
#include "../../support/simprocess.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>

namespace {

using uitest::WindowMouse;
using Shown = std::vector<std::string>;

// The transport's text for a port that is not open; any exchange tried without a port shows it.
const std::string kNotOpen = "串口未打开!";

class ProgramEditTest : public uitest::WindowTest {
protected:
    // The editor is dropped before the base fixture is torn down, because it holds the main
    // window's link.
    ~ProgramEditTest() override { editor.reset(); }

    // The simulated card and head as COM3, the configured port.
    void StartSim(std::vector<std::string> args = {})
    {
        // The simulator ends when its stdin closes, so it does not outlive the test.
        args.push_back("--quit-on-stdin-eof");
        sim = std::make_unique<testsupport::SimProcess>(LW_CARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        // The simulator's first output line is mapped to COM3, and port 3 is selected, so the
        // window opens the simulator as its configured port.
        testsupport::WriteAll(dir / "comports.ini", "COM3=" + sim->FirstLine() + "\n");
        SetIni("COMPORT", "Port", "3");
    }

    void SetProgram(int n, const char* type, const char* dia, const char* freq, const char* x, const char* y)
    {
        // Each program lives in its own "Mode<n>" section, with keys spelled as the ini file has
        // them, including "XFator" and "YFator".
        const std::string section = "Mode" + std::to_string(n);
        SetIni(section, "Type", type);
        SetIni(section, "DIA", dia);
        SetIni(section, "FREQ", freq);
        SetIni(section, "XFator", x);
        SetIni(section, "YFator", y);
    }

    // The editor on the started main window's card link, as menu 32780
    // builds it, shown and active.
    lumetra::ProgramEdit& Open(lumetra::MessageSink* messages = nullptr)
    {
        // Opening starts the main window first if needed, because the editor is built on its link.
        if (!window)
            Start();
        sink.shown.clear();
        // The previous editor is destroyed before the new one is built, so only one editor talks
        // on the link at a time.
        editor.reset();
        // Without a sink argument, messages go to the fixture's recording sink; the message box
        // test passes a sink that shows real boxes.
        editor = std::make_unique<lumetra::ProgramEdit>(window->Link(), messages ? *messages : sink,
                                                        QStringLiteral("摆动程序编辑"), window.get());
        editor->show();
        editor->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(editor.get()));
        return *editor;
    }

    template <typename W = QWidget>
    W* In(int id) const
    {
        // Controls are found by an object name that is the decimal form of their id; a null result
        // means no such control.
        return editor->findChild<W*>(QString::number(id));
    }
    QString EditText(int id) const { return In<QLineEdit>(id)->text(); }
    QString Caption(int id) const { return In<QAbstractButton>(id)->text(); }

    void Press(int id)
    {
        QWidget* w = In(id);
        ASSERT_NE(w, nullptr) << id;
        // Clicks go through the editor's window at the widget's centre, so focus, default buttons
        // and popups behave as under a real mouse.
        WindowMouse(QTest::MouseClick, w, w->rect().center());
    }

    void KeyIn(int key, Qt::KeyboardModifiers modifiers = {})
    {
        // Keys go to the window handle, so the focused widget receives them; events are then
        // processed so its reaction has run before the next check.
        QTest::keyClick(editor->windowHandle(), static_cast<Qt::Key>(key), modifiers);
        QCoreApplication::processEvents();
    }

    void TypeIn(const QString& text)
    {
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, editor->windowHandle(), Qt::Key_unknown, QString(c), {});
        QCoreApplication::processEvents();
    }

    // Clicks into an edit, clears it and types.
    void TypeInto(int id, const QString& text)
    {
        Press(id);
        // Focus is checked so the keys below reach this field and no other.
        ASSERT_TRUE(In(id)->hasFocus()) << id;
        // Ctrl+A then Backspace empties the field by keys, so the edit filters run on the clearing
        // too.
        KeyIn(Qt::Key_A, Qt::ControlModifier);
        KeyIn(Qt::Key_Backspace);
        TypeIn(text);
    }

    // The head's own view, asked on the main window's line.
    lumetra::WobbleProgramValues StoredOnHead(int program)
    {
        std::string answer;
        lumetra::WobbleProgramList list;
        // The head's program list is read on the window's own link; 0 means the exchange got an
        // answer of the expected length.
        EXPECT_EQ(window->Link().Exchange(lumetra::WobbleListFrame(), lumetra::kWobbleListAnswerLength, answer), 0);
        EXPECT_EQ(lumetra::DecodeWobbleListAnswer(answer, list), lumetra::kFrameOk);
        // The index is not checked against the list's size; programs 0 to 3 are the ones the combo
        // offers.
        return list.programs[static_cast<size_t>(program)];
    }
    lumetra::WobbleStatus HeadStatus()
    {
        std::string answer;
        lumetra::WobbleStatus status;
        EXPECT_EQ(window->Link().Exchange(lumetra::WobbleStatusFrame(), lumetra::kWobbleStatusAnswerLength, answer),
                  0);
        EXPECT_EQ(lumetra::DecodeWobbleStatusAnswer(answer, status), lumetra::kFrameOk);
        return status;
    }

    // A pick in the combo's list closes it; the editor is the active
    // window again, as on a screen.
    void WaitPopupClosed()
    {
        // Polls up to 200 × 10 ms = 2 s for the combo popup to close.
        for (int i = 0; i < 200 && QApplication::activePopupWidget() != nullptr; ++i)
            QTest::qWait(10);
        ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
        editor->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor.get()));
    }

    std::string Ini(const std::string& section, const std::string& key)
    {
        std::string value;
        // The value stays empty if system.ini or the key is missing, which the checks below rely
        // on.
        lumetra::ReadIniValue(dir / "system.ini", section, key, value);
        return value;
    }

    std::unique_ptr<testsupport::SimProcess> sim;
    std::unique_ptr<lumetra::ProgramEdit> editor;
};

TEST_F(ProgramEditTest, OpensOnProgramZeroAndTheComboLoadsEachProgram)
{
    StartSim();
    SetIni("FOCUS", "F", "150");
    SetProgram(0, "3", "2.500000", "300", "100", "50");
    SetProgram(2, "4", "1.200000", "250", "80", "120");
    Open();
    EXPECT_EQ(sink.shown, Shown{});
    EXPECT_EQ(editor->objectName(), "144");
    EXPECT_EQ(editor->windowTitle(), "摆动程序编辑");
    auto* combo = In<QComboBox>(1000);
    // Four programs, shown as "-0-" to "-3-"; opening selects program 0.
    ASSERT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->itemText(0), "-0-");
    EXPECT_EQ(combo->itemText(3), "-3-");
    EXPECT_EQ(combo->currentIndex(), 0);
    const std::pair<int, const char*> captions[] = {
        {1045, "O"}, {1046, "—"}, {1047, " |"}, {1048, "8"}, {1049, "∞"}, {1051, "内控"}, {1052, "外控"},
        {1, "保存并下发"}, {2, "退出"}, {1001, "设定"}, {1010, "启动"}};
    for (auto [id, text] : captions)
        EXPECT_EQ(Caption(id), QString::fromUtf8(text)) << id;
    EXPECT_TRUE(In<QPushButton>(1)->isDefault());
    EXPECT_EQ(In<QLabel>(1081)->text(), "启动/停止");
    // Type 3 in the ini checks radio 1048, and internal control 1051 is the default.
    EXPECT_TRUE(In<QRadioButton>(1048)->isChecked());
    EXPECT_TRUE(In<QRadioButton>(1051)->isChecked());
    // DIA "2.500000" is shown as "2.5", without trailing zeros.
    EXPECT_EQ(EditText(1033), "2.5");
    EXPECT_EQ(EditText(1042), "300");
    EXPECT_EQ(EditText(1019), "100");
    EXPECT_EQ(EditText(1022), "50");

    // An unsaved edit is dropped when the combo moves on.
    TypeInto(1042, "123");
    Press(1000);
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    QAbstractItemView* view = combo->view();
    // The item is clicked inside the open popup's list view, as a mouse pick would.
    WindowMouse(QTest::MouseClick, view->viewport(), view->visualRect(combo->model()->index(2, 0)).center());
    WaitPopupClosed();
    EXPECT_EQ(combo->currentIndex(), 2);
    // Program 2's Type 4 checks radio 1049.
    EXPECT_TRUE(In<QRadioButton>(1049)->isChecked());
    EXPECT_EQ(EditText(1033), "1.2");
    EXPECT_EQ(EditText(1042), "250");
    EXPECT_EQ(EditText(1019), "80");
    EXPECT_EQ(EditText(1022), "120");
    // Nothing stored: zeros.
    combo->setFocus();
    KeyIn(Qt::Key_Down);
    EXPECT_EQ(combo->currentIndex(), 3);
    // Program 3 has no section in the ini, so every field reads 0.
    EXPECT_EQ(EditText(1033), "0");
    EXPECT_EQ(EditText(1042), "0");
    KeyIn(Qt::Key_Up);
    KeyIn(Qt::Key_Up);
    // Three steps up from program 3 lead back to program 0, which reloads 300 from the ini rather
    // than the unsaved 123.
    KeyIn(Qt::Key_Up);
    EXPECT_EQ(EditText(1042), "300");
    EXPECT_EQ(sink.shown, Shown{});
}

TEST_F(ProgramEditTest, SavedProgramIsStoredOnTheSimulatedHead)
{
    StartSim();
    SetIni("FOCUS", "F", "300");
    Open();
    Press(1000);
    auto* combo = In<QComboBox>(1000);
    WindowMouse(QTest::MouseClick, combo->view()->viewport(),
                combo->view()->visualRect(combo->model()->index(1, 0)).center());
    WaitPopupClosed();
    ASSERT_EQ(combo->currentIndex(), 1);
    Press(1048);
    TypeInto(1033, "2.5");
    TypeInto(1042, "300");
    TypeInto(1019, "100");
    TypeInto(1022, "50");
    // Return in an edit presses the default button.
    KeyIn(Qt::Key_Return);
    EXPECT_EQ(sink.shown, Shown{"下载和保存成功！"});
    EXPECT_TRUE(editor->isVisible());
    // The radio pressed, 1048, is stored as Type 3, the same mapping the loading test reads back.
    EXPECT_EQ(Ini("Mode1", "Type"), "3");
    EXPECT_EQ(Ini("Mode1", "DIA"), "2.500000");
    EXPECT_EQ(Ini("Mode1", "FREQ"), "300");
    EXPECT_EQ(Ini("Mode1", "XFator"), "100");
    EXPECT_EQ(Ini("Mode1", "YFator"), "50");
    const lumetra::WobbleProgramValues stored = StoredOnHead(1);
    EXPECT_DOUBLE_EQ(stored.DIA, 2.5);
    // The head holds DIA as a fraction but the other values as whole numbers.
    EXPECT_EQ(stored.FREQ, 300);
    EXPECT_EQ(stored.Type, 3);
    EXPECT_EQ(stored.XFator, 100);
    EXPECT_EQ(stored.YFator, 50);

    // 200 % goes as the largest byte; the head reports it as 199 %.
    TypeInto(1019, "200");
    Press(1);
    // The ini keeps the typed 200 while the head reports 199.
    EXPECT_EQ(StoredOnHead(1).XFator, 199);
    EXPECT_EQ(Ini("Mode1", "XFator"), "200");
}

TEST_F(ProgramEditTest, ChecksRefuseWithTheHeadsTextsAndSendNothing)
{
    SetIni("FOCUS", "F", "150");
    // Without a port, anything sent would show kNotOpen, so a lone check message proves the
    // refusal came before sending.
    Start(); // no port: anything sent would show the transport's message
    Open();
    // The only message comes from the status query the editor sends when it opens.
    ASSERT_EQ(sink.shown, Shown{kNotOpen}); // the status query at opening
    struct Case {
        const char* amplitude;
        const char* frequency;
        const char* x;
        const char* y;
        const char* message;
    };
    const Case cases[] = {
        {"3.1", "100", "100", "100", "F=150的准直幅度最大值为3.000000"},
        {"2", "351", "100", "100", "当前幅度下的频率最大值为350"},
        {"0.5", "100", "30", "100", "幅度最小值为0.2！"},
        {"1", "100", "100", "9", "比例区间为10 - 200%"},
        {"1", "0", "100", "100", "频率最小为1！"},
    };
    for (const Case& c : cases) {
        sink.shown.clear();
        TypeInto(1033, c.amplitude);
        TypeInto(1042, c.frequency);
        TypeInto(1019, c.x);
        TypeInto(1022, c.y);
        Press(1);
        EXPECT_EQ(sink.shown, Shown{c.message}) << c.message;
    }
    // A field left without a number is named.
    sink.shown.clear();
    // With the frequency empty, the field is named by its label in an M43 message and gets the
    // focus back.
    TypeInto(1042, "");
    Press(1);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0], "M43 频率(Hz) ");
    EXPECT_TRUE(In(1042)->hasFocus());
    // Either system.ini does not exist or it holds no Mode0 frequency, so no refused save reached
    // the ini.
    EXPECT_FALSE(std::filesystem::exists(dir / "system.ini") && !Ini("Mode0", "FREQ").empty());
}

TEST_F(ProgramEditTest, TypedTextIsFilteredAsItComesAndTypingGoesOn)
{
    Start();
    Open();
    // The opening status query fails without a port, so its message is cleared first.
    sink.shown.clear(); // no port at opening
    TypeInto(1033, "2.35");
    // Only one digit is kept after the point: the "5" of "2.35" is dropped.
    EXPECT_EQ(EditText(1033), "2.3");
    TypeInto(1033, "2a");
    EXPECT_EQ(EditText(1033), "2");
    TypeIn(".5");
    EXPECT_EQ(EditText(1033), "2.5");
    // A digit typed in the middle stays where it was typed.
    KeyIn(Qt::Key_Home);
    TypeIn("1");
    EXPECT_EQ(EditText(1033), "12.5");
    // The cursor stays just after the digit inserted at the front.
    EXPECT_EQ(In<QLineEdit>(1033)->cursorPosition(), 1);
    TypeIn("x");
    EXPECT_EQ(EditText(1033), "12.5");
    // A refused character leaves both the text and the cursor unchanged.
    EXPECT_EQ(In<QLineEdit>(1033)->cursorPosition(), 1);
    // Pasted text: "2..5" is cut to "2.." and then loses its second point.
    In<QLineEdit>(1033)->selectAll();
    // insert puts pasted text in place of the selection, so the filter sees the whole string at
    // once.
    In<QLineEdit>(1033)->insert("2..5");
    EXPECT_EQ(EditText(1033), "2.");

    TypeInto(1042, "3x5");
    // The frequency field drops letters without a message.
    EXPECT_EQ(EditText(1042), "35");
    EXPECT_EQ(sink.shown, Shown{});

    TypeInto(1019, "1a0");
    EXPECT_EQ(EditText(1019), "10");
    // The scale fields also drop the letter, but show one message for each one refused.
    EXPECT_EQ(sink.shown, Shown{"只能输入整数！"});
    TypeInto(1022, "15%");
    EXPECT_EQ(EditText(1022), "15");
    EXPECT_EQ(sink.shown, (Shown{"只能输入整数！", "只能输入整数！"}));
}

TEST_F(ProgramEditTest, StartStopAndControlModeAgainstTheHead)
{
    StartSim();
    Open();
    EXPECT_EQ(Caption(1010), "启动");
    Press(1010);
    // The caption changes only after the head confirms it is running, which HeadStatus reads back.
    EXPECT_EQ(Caption(1010), "停止");
    EXPECT_TRUE(HeadStatus().running);
    Press(1010);
    EXPECT_EQ(Caption(1010), "启动");
    EXPECT_FALSE(HeadStatus().running);

    // The external radio alone refuses a start; nothing goes to the head.
    Press(1052);
    // Radio 1052 is selected but not applied, so the start is refused and the head stays in
    // internal control.
    Press(1010);
    EXPECT_EQ(sink.shown, Shown{"请先切换到内控模式！"});
    EXPECT_FALSE(HeadStatus().external);

    // "设定" switches the head; external control runs it.
    Press(1001);
    EXPECT_TRUE(HeadStatus().external);
    // Under external control, the editor records the head as running, and the start button shows
    // its stop caption.
    EXPECT_EQ(editor->Control().running, 1);
    EXPECT_EQ(Caption(1010), "停止");

    // Opened again, the editor shows what the head reports.
    Open();
    // On reopening, the editor reads the mode and running state back from the head.
    EXPECT_TRUE(In<QRadioButton>(1052)->isChecked());
    EXPECT_EQ(Caption(1010), "停止");
    Press(1051);
    Press(1001);
    EXPECT_FALSE(HeadStatus().external);
    EXPECT_EQ(Caption(1010), "启动");
    EXPECT_EQ(sink.shown, Shown{});
    Press(2);
    // Button 2 hides the editor without destroying it.
    EXPECT_FALSE(editor->isVisible());
}

TEST_F(ProgramEditTest, NoPortAndASilentHeadGiveTheirMessages)
{
    SetIni("FOCUS", "F", "150");
    SetProgram(0, "0", "1.000000", "100", "100", "100");
    Start();
    Open();
    EXPECT_EQ(sink.shown, Shown{kNotOpen});
    sink.shown.clear();
    Press(1);
    Press(1001);
    Press(1010);
    // Three presses give these four messages in this order; each press is refused by the
    // transport.
    EXPECT_EQ(sink.shown, (Shown{kNotOpen, kNotOpen, kNotOpen, "命令失败！"}));

    // The editor is dropped before the main window is rebuilt.
    editor.reset(); // it lives on the window's link
    StartSim({"--fault", "silent"});
    Start();
    Open();
    // A head that stays silent still lets the port open, so opening shows no message.
    EXPECT_EQ(sink.shown, Shown{});
    EXPECT_EQ(Caption(1010), "启动");
    TypeInto(1042, "120");
    Press(1);
    Press(1001);
    Press(1010);
    // With a head that never answers, each press reports its own failure text.
    EXPECT_EQ(sink.shown, (Shown{"下载失败，请重试！", "命令发送失败！", "命令发送失败！", "命令失败！"}));
    EXPECT_EQ(Caption(1010), "启动");
    // Saved before the head was asked.
    EXPECT_EQ(Ini("Mode0", "FREQ"), "120");
}

TEST_F(ProgramEditTest, MenuCommandGoesThroughTheEditGate)
{
    Start();
    sink.shown.clear();
    // The menu action is found by the object name "32780".
    window->findChild<QAction*>("32780")->trigger();
    // The dialog list records the object name of each dialog opened; "144" is the editor's name.
    EXPECT_EQ(dialogs, Shown{"144"});
    EXPECT_EQ(sink.shown, Shown{kNotOpen}); // the editor's status query

    // With login enabled, the action shows M31 and opens no dialog.
    SetIni("LOGIN", "Enable", "1");
    Start();
    sink.shown.clear();
    dialogs.clear();
    window->findChild<QAction*>("32780")->trigger();
    EXPECT_EQ(sink.shown, Shown{"M31"});
    EXPECT_TRUE(dialogs.empty());
}

// Real message boxes, answered with a click, while the operator types.
TEST_F(ProgramEditTest, MessageBoxOfTheScaleFilterLeavesTypingWhereItWas)
{
    Start();
    // Messages appear as real modal boxes owned by the main window.
    lumetra::QtMessageSink boxes(window.get());
    Open(&boxes);
    TypeInto(1019, "1");
    QString text;
    // The handler is armed before the keystroke: it reads the box's text and clicks OK through the
    // box's window.
    testsupport::WhenBoxIsUp([&](QMessageBox& box) {
        text = box.text();
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        QTest::mouseClick(ok->window()->windowHandle(), Qt::LeftButton, {}, ok->mapTo(ok->window(), ok->rect().center()));
    });
    // Typing "a" into the scale field raises the box, and it is closed before TypeIn returns.
    TypeIn("a");
    EXPECT_EQ(text, "只能输入整数！");
    EXPECT_EQ(EditText(1019), "1");
    // Closing the box leaves the main window active, so the editor is activated again before
    // typing continues.
    editor->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor.get()));
    EXPECT_TRUE(In(1019)->hasFocus());
    TypeIn("5");
    // Typing goes on from where it was, with the cursor after the "1".
    EXPECT_EQ(EditText(1019), "15");
}

} // namespace

namespace {

bool HasChinese(const QString& text)
{
    // Any UTF-16 code unit from U+3000 to U+9FFF counts, which covers CJK punctuation and the
    // common ideographs.
    for (QChar c : text)
        if (c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

} // namespace

// In the seven other languages no word of the wobble editor, nor the
// detection's emission time, is left in Chinese.
TEST_F(ProgramEditTest, EveryTextSpeaksTheChosenLanguage)
{
    // Language files in index order; LanguageType is the index plus 1.
    const char* files[] = {"language_en.ini",  "language_hug.ini", "language_ind.ini", "language_ger.ini",
                           "language_spa.ini", "language_rus.ini", "language_fra.ini"};
    StartSim();
    SetIni("FOCUS", "F", "150");
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(files[i]);
        // Each language file is copied into the test directory, where the program reads it.
        std::filesystem::copy_file(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / files[i], dir / "language" / files[i],
                                   std::filesystem::copy_options::overwrite_existing);
        SetIni("Language", "LanguageType", std::to_string(i + 1));
        // The editor is dropped before Start replaces the window whose link it holds.
        editor.reset();
        Start();
        ASSERT_TRUE(started);
        Open();
        for (QLabel* w : editor->findChildren<QLabel*>())
            EXPECT_FALSE(HasChinese(w->text())) << w->text().toStdString();
        // Buttons also include the radios, so their captions and tooltips are checked as well.
        for (QAbstractButton* w : editor->findChildren<QAbstractButton*>()) {
            EXPECT_FALSE(HasChinese(w->text())) << w->text().toStdString();
            EXPECT_FALSE(HasChinese(w->toolTip())) << w->toolTip().toStdString();
        }
        for (QGroupBox* w : editor->findChildren<QGroupBox*>())
            EXPECT_FALSE(HasChinese(w->title())) << w->title().toStdString();
        for (QComboBox* w : editor->findChildren<QComboBox*>())
            for (int item = 0; item < w->count(); ++item)
                EXPECT_FALSE(HasChinese(w->itemText(item))) << w->itemText(item).toStdString();
        // So do its refusals: the head's limit and a field left empty.
        for (const char* amplitude : {"3.1", ""}) {
            sink.shown.clear();
            TypeInto(1033, QString::fromUtf8(amplitude));
            Press(1);
            EXPECT_EQ(sink.shown.size(), 1u) << amplitude;
        }
        for (const std::string& shown : sink.shown)
            EXPECT_FALSE(HasChinese(QString::fromStdString(shown))) << shown;

        // The detection dialog is built on the same link, with the given run data file and 500.
        lumetra::CAutoCheckDlg detection(window->Link(), sink, dir / "RunDatas.xml", 500);
        // The emission time label is found by its object name, "1099label".
        auto* emission = detection.findChild<QLabel*>(QStringLiteral("1099label"));
        ASSERT_NE(emission, nullptr);
        EXPECT_FALSE(HasChinese(emission->text())) << emission->text().toStdString();
    }
}
