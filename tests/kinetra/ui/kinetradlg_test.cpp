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
#include <QTimer>
#include <QtTest>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

class Sink : public kinetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& text, const std::string& caption) override
    {
        asked.push_back(text + "|" + caption);
        return answer;
    }
    bool ConfirmLoad(const std::string& file, const std::vector<kinetra::ParameterRow>& rows) override
    {
        loads.push_back(file);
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
        if (withBoard) {
            simArgs.push_back("--quit-on-stdin-eof");
            sim = std::make_unique<testsupport::SimProcess>(LW_BOARD_SIM, simArgs);
            ASSERT_TRUE(sim->Started());
            std::ofstream(dir / "comports.ini") << "COM1=" << sim->FirstLine() << "\n";
        }
        window = std::make_unique<kinetra::CKinetraDlg>();
        if (!realBoxes)
            window->SetMessageSink(&sink);
        window->SetDialogRunner([this](QDialog& d) {
            dialogs.push_back(d.objectName().toStdString());
            for (auto* label : d.findChildren<QLabel*>())
                dialogTexts.push_back(label->text().toStdString());
            return 0;
        });
        window->Port().SetSleeper([](std::chrono::milliseconds) {});
        window->Initialize(dir.path());
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    template <typename W = QWidget>
    W* Find(int id) const
    {
        return window->findChild<W*>(QString::number(id));
    }

    void Click(int id)
    {
        QWidget* w = Find(id);
        ASSERT_NE(w, nullptr) << id;
        ASSERT_TRUE(w->isVisible()) << id;
        // A radio or check box takes clicks on its mark and text only.
        const bool mark = qobject_cast<QRadioButton*>(w) != nullptr || qobject_cast<QCheckBox*>(w) != nullptr;
        const QPoint local = mark ? QPoint(8, w->height() / 2) : w->rect().center();
        const QPoint at = w->mapTo(window.get(), local);
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }

    void Key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(window->windowHandle(), static_cast<Qt::Key>(key), modifiers);
        QCoreApplication::processEvents();
    }

    // Clicks into an edit, selects its text and types over it.
    void TypeInto(int id, const QString& text)
    {
        Click(id);
        Key(Qt::Key_A, Qt::ControlModifier);
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, window->windowHandle(), Qt::Key_unknown, QString(c), {});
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
        return "<none>";
    }
    bool Checked(int id) const { return Find<QAbstractButton>(id)->isChecked(); }
    QString Log() const { return Find<QPlainTextEdit>(1063)->toPlainText(); }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::SimProcess> sim;
    std::unique_ptr<kinetra::CKinetraDlg> window;
    Sink sink;
    bool realBoxes = false;
    std::vector<std::string> dialogs;
    std::vector<std::string> dialogTexts;
};

} // namespace

TEST_F(KinetraWindowTest, StartsWithEveryControlAtItsFirstState)
{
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
    for (int id = 1015; id <= 1025; ++id)
        EXPECT_FALSE(Find(id)->isVisible()) << id;
    EXPECT_EQ(Log(), "");
    EXPECT_FALSE(window->PollTimer()->isActive());

    int outs = 0, ins = 0;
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
    EXPECT_EQ(sink.shown, (std::vector<std::string>(3, "串口未打开!")));
    EXPECT_EQ(Log(), "");
}

TEST_F(KinetraWindowTest, PortButtonRunsTheTimerAndTheListCaptionFollows)
{
    Start();
    Click(1001);
    EXPECT_EQ(Text(1001), "关闭串口");
    EXPECT_TRUE(window->PollTimer()->isActive());
    EXPECT_EQ(window->PollTimer()->interval(), 1000);
    EXPECT_TRUE(sink.shown.empty());

    auto* ports = Find<QComboBox>(1000);
    ports->setFocus();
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
    TypeInto(1064, "50");
    Click(1065);
    EXPECT_TRUE(Log().contains("TX:TA0320\nRX:TAOK\n"));
    const QString before = Log();
    TypeInto(1064, "-1");
    Click(1065);
    EXPECT_EQ(Log(), before);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("-1"), std::string::npos);

    Click(1066);
    EXPECT_EQ(Text(1064), "50.0");
    Click(1058);
    Click(1058);
    EXPECT_EQ(Text(1057), "A4");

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
    EXPECT_EQ(Text(1030), "32768");

    TypeInto(1045, "20000");
    Click(1046);
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "确认保存当前电机位置?位置错误将导致光纤损坏！\n通道2位置：20000|保存通道位置");
    EXPECT_TRUE(Log().contains("TX:GATE14E20\n"));

    TypeInto(1045, "1");
    Click(1047);  // read back channel 2
    EXPECT_EQ(Text(1045), "20000");

    Click(1039);  // channel 3
    Click(1031);
    EXPECT_EQ(Text(1049), "10000");  // 20000 (where the motor went) − 10000
    EXPECT_EQ(Text(1030), "10000");
    Click(1036);  // step 100
    ASSERT_TRUE(Checked(1036));
    Click(1032);
    EXPECT_EQ(Text(1049), "10100");
    EXPECT_EQ(Text(1041), "10000");
    EXPECT_EQ(Text(1053), "40000");

    Click(1056);  // move to channel 4
    EXPECT_TRUE(Log().contains("TX:MOVE3\nRX:MOVE3OK\n"));
    Click(1033);
    EXPECT_EQ(Text(1030), "40000");

    sink.answer = false;
    const QString before = Log();
    Click(1042);
    EXPECT_EQ(Log(), before);
}

TEST_F(KinetraWindowTest, IoTestModeDrivesOutputsAndShowsInputs)
{
    Start();
    Click(1001);
    Click(1129);  // CH2 OUT pin 18
    Click(1010);
    EXPECT_EQ(Text(1010), "退出IO测试模式");
    window->OnTimer();
    EXPECT_TRUE(Log().contains("TX:OU221\n"));
    EXPECT_TRUE(Checked(1129));
    EXPECT_TRUE(Checked(1145));  // CH2 IN pin 05, looped back
    Click(1170);                 // LASER OUT pin 13
    Click(1129);
    window->OnTimer();
    EXPECT_TRUE(Log().contains("TX:OU0A1\n"));
    EXPECT_TRUE(Log().contains("TX:OU220\n"));
    EXPECT_TRUE(Checked(1170));
    EXPECT_FALSE(Checked(1129));
    Click(1010);
    EXPECT_EQ(Text(1010), "进入IO测试模式");
    EXPECT_TRUE(Log().contains("TX:DBG0\n"));
}

TEST_F(KinetraWindowTest, TemperaturesAndAlarmFollowTheBoard)
{
    Start({"--hot", "2"});
    Click(1001);
    window->OnTimer();
    EXPECT_EQ(Text(1084), "NG");
    EXPECT_GT(Text(1007).toDouble(), 50.0);
    EXPECT_EQ(Text(1083), "OK");
    EXPECT_GT(Text(1006).toDouble(), 20.0);
    EXPECT_EQ(Log(), "");
    Click(1081);
    EXPECT_TRUE(Log().contains("TX:TR\nRX:TROK\n"));
}

// About is in the Help menu, opened and chosen with the mouse.
TEST_F(KinetraWindowTest, AboutBoxFromTheHelpMenu)
{
    Start({}, false);
    auto* bar = window->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QAction* help = nullptr;
    for (QAction* a : bar->actions())
        if (a->text() == "帮助(&H)")
            help = a;
    ASSERT_NE(help, nullptr);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      bar->mapTo(window.get(), bar->actionGeometry(help).center()));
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
    EXPECT_EQ(dialogs, std::vector<std::string>{"100"});
    EXPECT_NE(std::find(dialogTexts.begin(), dialogTexts.end(), "Kinetra，2.0 版"), dialogTexts.end());
}

// A full log loses its oldest lines in the control as in the values.
TEST_F(KinetraWindowTest, FullLogShowsWhatTheValuesHold)
{
    Start();
    Click(1001);
    std::string line(60, 'x');
    auto& log = window->Console().values.log;
    int n = 0;
    while (log.Text().size() < kinetra::CTrafficLog::kLimit - 100)
        log.Append(std::to_string(n++) + line + "\r\n");
    auto expected = [&log] {
        QString text = QString::fromLatin1(log.Text().data(), static_cast<qsizetype>(log.Text().size()));
        return text.remove('\r');
    };
    for (int i = 0; i < 4; ++i) {
        Click(1058);
        ASSERT_EQ(Log(), expected()) << i;
    }
    EXPECT_GT(log.Dropped(), 0u);
    EXPECT_TRUE(Log().endsWith("TX:VER?\nRX:VER:A4\n\n"));
}

namespace {

using testsupport::WhenBoxIsUp;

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
    WhenBoxIsUp([&seen](QMessageBox& box) { ClickBoxButton(box, QMessageBox::Cancel, &seen); });
    Click(1050);
    EXPECT_EQ(seen, "保存通道位置|确认保存当前电机位置?位置错误将导致光纤损坏！\n通道3位置：30000");
    EXPECT_EQ(Log(), before);

    WhenBoxIsUp([&seen](QMessageBox& box) { ClickBoxButton(box, QMessageBox::Ok, &seen); });
    Click(1050);
    EXPECT_TRUE(Log().contains("TX:GATE27530\n"));
}
