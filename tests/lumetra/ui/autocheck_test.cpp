// "动态检测" opened from the main window's button 1039 and driven by control
// number with the mouse: the texts and hidden sections, the poll on an
// injected timer, the switch commands, no card and no port, a card that goes
// away, and an emission of the simulated machine seen to its end.
#include "uitest.h"

#include "autocheckdlg.h"
#include "cardframes.h"
#include "languagetext.h"
#include "qtmessagesink.h"
#include "xmldocument.h"
#include "../../support/files.h"
#include "../../support/messagebox.h"
#include "../../support/pty.h"
#include "../../support/simprocess.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using lumetra::CAutoCheckDlg;
using std::chrono::milliseconds;

const std::string kNotOpen = "串口未打开!";

// The poll timer in the test's hand: a tick runs when the test fires it.
class ManualTimer : public lumetra::PollTimer {
public:
    void Arm(milliseconds delay) override
    {
        armed = true;
        delays.push_back(static_cast<long>(delay.count()));
    }
    void Stop() override { armed = false; }
    bool Armed() const override { return armed; }
    // Runs the armed tick; false when none was armed.
    bool Fire()
    {
        if (!armed)
            return false;
        armed = false;
        onTimeout();
        return true;
    }
    bool armed = false;
    std::vector<long> delays;
};

// A card played on a pseudo-terminal: answers the version, the status and
// counters it is given and echoes every other frame, unless told to be
// silent. Each answer may wait `answerDelay` first, as a slow line would.
class EchoCard {
public:
    explicit EchoCard(testsupport::Pty& pty) : pty_(pty), thread_([this] { Run(); }) {}
    ~EchoCard() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void SetStatus(const std::string& s)
    {
        std::lock_guard lock(mutex_);
        status_ = s;
    }
    std::vector<std::string> Frames()
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The codes of the frames sent after the first `from`.
    std::vector<std::string> Codes(size_t from = 0)
    {
        std::vector<std::string> codes;
        std::vector<std::string> all = Frames();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string code = all[i].substr(2, 2);
            // Switches with their last data character: "0D1".
            codes.push_back(code == "18" || code == "30" || code == "31" ? code : code + all[i].substr(19, 1));
        }
        return codes;
    }
    std::atomic<bool> silent{false};
    std::atomic<int> answerDelayMs{0};

private:
    void Run()
    {
        while (!stop_) {
            std::string frame = pty_.Read(21, milliseconds(50));
            if (frame.empty())
                continue;
            while (frame.size() < 21 && !stop_)
                frame += pty_.Read(21 - frame.size(), milliseconds(50));
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(frame);
                const std::string code = frame.substr(2, 2);
                if (code == "18")
                    answer = "55185C00000000000000\r";
                else if (code == "30")
                    answer = status_;
                else if (code == "31")
                    answer = "55310000002A00000064\r";
                else if (!silent)
                    answer = frame;
            }
            if (answerDelayMs > 0)
                std::this_thread::sleep_for(milliseconds(answerDelayMs));
            if (!answer.empty())
                pty_.Write(answer);
        }
    }

    testsupport::Pty& pty_;
    std::mutex mutex_;
    std::string status_ = "55300000000000C70000\r";
    std::vector<std::string> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 50 %, every signal on, YLR-K in error with ready and emission on, waves 3 and 26.
const std::string kYlrkStatus = "5530000800070005031A\r";
// YLR (10 V), laser OK, nothing running.
const std::string kYlrStatus = "55300000000000C70000\r";

class AutoCheckTest : public uitest::WindowTest {
protected:
    void UsePort(const std::string& device)
    {
        testsupport::WriteAll(dir / "comports.ini", "COM3=" + device + "\n");
        SetIni("COMPORT", "Port", "3");
    }

    // Starts the main window on a card played by the test.
    void StartOnEchoCard()
    {
        UsePort(pty.SlavePath());
        card = std::make_unique<EchoCard>(pty);
        Start();
        ASSERT_TRUE(started);
    }

    // Presses 1039; `body` runs while the dialog is open, on the test's
    // timer unless `realTimer` is set.
    void OpenDetection(const std::function<void(CAutoCheckDlg&)>& body, bool realTimer = false)
    {
        bool opened = false;
        onDialog = [&](QDialog& d) {
            if (d.objectName() != "132")
                return 0;
            opened = true;
            auto& dialog = static_cast<CAutoCheckDlg&>(d);
            if (!realTimer) {
                timer = new ManualTimer;
                dialog.SetPollTimer(std::unique_ptr<lumetra::PollTimer>(timer));
            }
            dialog.Initialize();
            dialog.show();
            dialog.activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
            body(dialog);
            dialog.reject();
            return 0;
        };
        QWidget* button = Find(1039);
        uitest::WindowMouse(QTest::MouseClick, button, button->rect().center());
        EXPECT_TRUE(opened);
    }

    static void Press(CAutoCheckDlg& dialog, int id)
    {
        QWidget* w = dialog.Control(id);
        ASSERT_NE(w, nullptr) << id;
        ASSERT_TRUE(w->isVisible() && w->isEnabled()) << id;
        uitest::WindowMouse(QTest::MouseClick, w, w->rect().center());
    }

    static bool Checked(CAutoCheckDlg& dialog, int id)
    {
        return qobject_cast<QAbstractButton*>(dialog.Control(id))->isChecked();
    }
    static QString EditText(CAutoCheckDlg& dialog, int id)
    {
        return qobject_cast<QLineEdit*>(dialog.Control(id))->text();
    }
    static QString LampOf(CAutoCheckDlg& dialog, int id) { return dialog.Control(id)->property("lamp").toString(); }

    testsupport::Pty pty;
    std::unique_ptr<EchoCard> card;
    ManualTimer* timer = nullptr;
};

TEST_F(AutoCheckTest, OpensWithItsTextsFittedTheHiddenSectionsAndTheFirstPollArmed)
{
    StartOnEchoCard();
    OpenDetection([&](CAutoCheckDlg& d) {
        EXPECT_EQ(d.windowTitle(), "DLG_TITLE_AUTOTEST");
        // Labels and radios take their text's extent plus 20 each way; buttons keep their size.
        for (auto [id, key] : {std::pair{1085, "IDC_STATIC_RUNSTATUS"}, std::pair{1122, "IDC_STATIC_EN"},
                               std::pair{1106, "IDC_RADIO_ENIN"}}) {
            QWidget* w = d.Control(id);
            const QSize extent = w->fontMetrics().size(Qt::TextSingleLine, key);
            EXPECT_EQ(w->size(), extent + QSize(20, 20)) << id;
        }
        EXPECT_EQ(qobject_cast<QAbstractButton*>(d.Control(1090))->text(), "IDC_MFCBUTTON_ERRRST");
        EXPECT_EQ(d.Control(1090)->size(), QSize(108, 30));
        for (int id : {1091, 1056, 1051, 1063, 1067, 1092, 1095, 1087, 1132, 1130})
            EXPECT_FALSE(d.Control(id)->isVisible()) << id;
        for (int id : {1114, 1103, 1104})
            EXPECT_TRUE(d.Control(id)->isEnabled()) << id;
        for (int id : {1116, 1105, 1106, 1111, 1090, 1088, 1089})
            EXPECT_FALSE(d.Control(id)->isEnabled()) << id;
        for (int id : {1111, 1112, 1113})
            EXPECT_EQ(LampOf(d, id), "grey") << id;
        EXPECT_TRUE(Checked(d, 1046) && Checked(d, 1048) && Checked(d, 1050) && Checked(d, 1105));
        EXPECT_TRUE(d.Polling());
        EXPECT_EQ(timer->delays, (std::vector<long>{50}));
    });
    EXPECT_EQ(card->Codes(), (std::vector<std::string>{"18", "18"}));
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(AutoCheckTest, PollShowsSignalsPowerWavesCountersAndTheYlrkLamps)
{
    StartOnEchoCard();
    card->SetStatus(kYlrkStatus);
    OpenDetection([&](CAutoCheckDlg& d) {
        ASSERT_TRUE(timer->Fire());
        EXPECT_TRUE(Checked(d, 1045) && Checked(d, 1047) && Checked(d, 1049));
        EXPECT_EQ(EditText(d, 1066), "50");
        EXPECT_EQ(EditText(d, 1040), "3");
        EXPECT_EQ(EditText(d, 1053), "26");
        EXPECT_EQ(EditText(d, 1100), "42");
        EXPECT_EQ(EditText(d, 1099), "1.00");
        EXPECT_TRUE(Checked(d, 1102) && Checked(d, 1104));
        EXPECT_TRUE(d.Control(1090)->isEnabled());
        EXPECT_FALSE(d.Control(1103)->isEnabled());
        EXPECT_EQ(LampOf(d, 1111), "green");
        EXPECT_EQ(LampOf(d, 1112), "red");
        EXPECT_EQ(LampOf(d, 1113), "green");
        EXPECT_TRUE(timer->armed);

        // YLR (10 V) again: lamps grey, the YLR-K group off.
        card->SetStatus(kYlrStatus);
        ASSERT_TRUE(timer->Fire());
        EXPECT_TRUE(Checked(d, 1101) && Checked(d, 1103));
        EXPECT_FALSE(d.Control(1090)->isEnabled());
        EXPECT_EQ(LampOf(d, 1111), "grey");
        EXPECT_EQ(LampOf(d, 1112), "grey");
        EXPECT_EQ(EditText(d, 1066), "50"); // a zero reading is held
    });
    EXPECT_EQ(card->Codes(1), (std::vector<std::string>{"18", "30", "31", "30", "31"}));
}

TEST_F(AutoCheckTest, SwitchesSendTheirFramesAndAMissingAnswerIsNamed)
{
    StartOnEchoCard();
    card->SetStatus(kYlrkStatus);
    OpenDetection([&](CAutoCheckDlg& d) {
        ASSERT_TRUE(timer->Fire());
        const size_t before = card->Frames().size();
        Press(d, 1106);
        EXPECT_TRUE(d.Control(1088)->isEnabled());
        Press(d, 1088);
        Press(d, 1088);
        Press(d, 1108);
        Press(d, 1089);
        Press(d, 1090);
        Press(d, 1105);
        EXPECT_FALSE(d.Control(1088)->isEnabled());
        Press(d, 1107);
        EXPECT_EQ(card->Codes(before),
                  (std::vector<std::string>{"0C1", "0D1", "0D0", "0E1", "0F1", "101", "0C0", "0E0"}));
        EXPECT_TRUE(sink.shown.empty());

        // A card that takes the command and says nothing.
        card->silent = true;
        Press(d, 1090);
        EXPECT_EQ(sink.shown, (std::vector<std::string>{"M24"}));
        // The poll goes on.
        EXPECT_TRUE(timer->Fire());
        EXPECT_TRUE(d.Polling());
    });
}

TEST_F(AutoCheckTest, LaserTypeRadiosSwitchTheGroupsAndSendNothing)
{
    StartOnEchoCard();
    OpenDetection([&](CAutoCheckDlg& d) {
        const size_t before = card->Frames().size();
        Press(d, 1102);
        EXPECT_TRUE(d.Control(1116)->isEnabled() && d.Control(1090)->isEnabled() && d.Control(1106)->isEnabled());
        EXPECT_FALSE(d.Control(1114)->isEnabled() || d.Control(1103)->isEnabled());
        Press(d, 1101);
        EXPECT_FALSE(d.Control(1090)->isEnabled());
        EXPECT_TRUE(d.Control(1104)->isEnabled());
        EXPECT_EQ(card->Frames().size(), before);
    });
}

TEST_F(AutoCheckTest, HiddenShutterSectionShowsItsSwitchesAndSendsTheirFrames)
{
    StartOnEchoCard();
    OpenDetection([&](CAutoCheckDlg& d) {
        const size_t before = card->Frames().size();
        // Nothing in the window shows the section (it lies below the window's
        // edge); the test does.
        d.setFixedSize(d.width(), 470);
        d.Control(1091)->show();
        Press(d, 1091);
        for (int id : {1095, 1092, 1096, 1056, 1051, 1052, 1054, 1055, 1059, 1060, 1061, 1062})
            EXPECT_TRUE(d.Control(id)->isVisible()) << id;
        EXPECT_FALSE(d.Control(1063)->isVisible());
        Press(d, 1056);
        for (int id : {1063, 1064, 1065, 1067})
            EXPECT_TRUE(d.Control(id)->isVisible()) << id;
        Press(d, 1063);
        Press(d, 1067);
        Press(d, 1056);
        EXPECT_FALSE(d.Control(1065)->isVisible());
        Press(d, 1091);
        EXPECT_FALSE(d.Control(1056)->isVisible());
        EXPECT_EQ(card->Codes(before), (std::vector<std::string>{"091", "0A1", "0B0", "090"}));
    });
}

TEST_F(AutoCheckTest, NoCardOrNoPortAtOpeningTellsAndDoesNotPoll)
{
    struct Case {
        const char* name;
        bool port;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"silent card", true, {"M6"}},
        {"no port", false, {kNotOpen, "M6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.shown.clear();
        if (c.port)
            UsePort(pty.SlavePath()); // nobody answers on the far end
        else
            SetIni("COMPORT", "Port", "0");
        Start();
        sink.shown.clear();
        OpenDetection([&](CAutoCheckDlg& d) {
            EXPECT_FALSE(d.Polling());
            EXPECT_FALSE(timer->armed);
            EXPECT_TRUE(timer->delays.empty());
        });
        EXPECT_EQ(sink.shown, c.shown);
        // The main window shows what the query found.
        EXPECT_EQ(Text(1081).toStdString(), c.port ? "M6" : kNotOpen);
    }
}

TEST_F(AutoCheckTest, CardUnpluggedWhilePollingStopsThePollWithoutHanging)
{
    StartOnEchoCard();
    card->SetStatus(kYlrkStatus);
    OpenDetection([&](CAutoCheckDlg& d) {
        ASSERT_TRUE(timer->Fire());
        card->Stop();
        pty.CloseMaster();
        const auto start = std::chrono::steady_clock::now();
        // The status read finds the device gone; the counters query then
        // finds no port, and the poll ends there.
        ASSERT_TRUE(timer->Fire());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(sink.shown, std::vector<std::string>{kNotOpen});
        EXPECT_FALSE(d.Polling());
        EXPECT_FALSE(timer->Fire());
        EXPECT_EQ(EditText(d, 1066), "50");
        EXPECT_EQ(EditText(d, 1100), "42");
        // A command is not sent either.
        sink.shown.clear();
        Press(d, 1090);
        EXPECT_EQ(sink.shown, std::vector<std::string>{kNotOpen});
    });
}

TEST_F(AutoCheckTest, ClearAlarmIsTakenBetweenTicksOfTheRealTimer)
{
    StartOnEchoCard();
    card->SetStatus(kYlrkStatus);
    // Each answer takes as long as 21 bytes at 9600 baud: a tick outlasts the period.
    card->answerDelayMs = 22;
    OpenDetection(
        [&](CAutoCheckDlg& d) {
            QTest::qWait(300);
            ASSERT_TRUE(d.Control(1090)->isEnabled());
            Press(d, 1090);
            for (int i = 0; i < 100; ++i) {
                std::vector<std::string> codes = card->Codes();
                auto alarm = std::find(codes.begin(), codes.end(), "101");
                if (alarm != codes.end() && codes.end() - alarm > 2)
                    break;
                QTest::qWait(20);
            }
        },
        true);
    std::vector<std::string> codes = card->Codes();
    auto alarm = std::find(codes.begin(), codes.end(), "101");
    ASSERT_NE(alarm, codes.end());
    // It went out between two whole polls, and polling went on.
    EXPECT_EQ(*(alarm - 1), "31");
    ASSERT_GT(codes.end() - alarm, 2);
    EXPECT_EQ(*(alarm + 1), "30");
    EXPECT_GT(std::count(codes.begin(), alarm, "30"), 1);
}

TEST_F(AutoCheckTest, EmissionOfTheSimulatedMachineIsRecordedWithItsPeakAndDuration)
{
    // Waveform 0 holds SPT 20 ms 150 W, WAIT 250 ms, SPR 1.5 W/ms to 0 W of a 200 W laser.
    auto sim = std::make_unique<testsupport::SimProcess>(
        LW_CARD_SIM, std::vector<std::string>{"--preload-example", "--quit-on-stdin-eof"});
    ASSERT_TRUE(sim->Started());
    UsePort(sim->FirstLine());
    Start();
    window->Data().waves.dMaxPower = 200;
    OpenDetection([&](CAutoCheckDlg& d) {
        ASSERT_TRUE(timer->Fire());
        ASSERT_TRUE(sim->Write("trigger\n"));
        bool seen = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!seen && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(10));
            ASSERT_TRUE(timer->Fire());
            seen = d.Values().running == lumetra::kRadioOff && std::filesystem::exists(dir / "RunDatas.xml");
        }
        ASSERT_TRUE(seen);
        EXPECT_EQ(EditText(d, 1100), "1");
    });
    lumetra::XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(dir / "RunDatas.xml"));
    ASSERT_TRUE(doc.FindElem("Datas"));
    doc.IntoElem();
    ASSERT_TRUE(doc.FindElem("波形号"));
    EXPECT_EQ(doc.GetData(), "0");
    ASSERT_TRUE(doc.FindElem("最大功率"));
    // 150 W of 200 W as the card's 12-bit level (3071), read back in whole
    // per cent (74): 148 W.
    EXPECT_EQ(doc.GetData(), "148.00");
    ASSERT_TRUE(doc.FindElem("出光时间"));
    // 20 + 250 ms, then the ramp from 150 W down at 1.5 W/ms.
    EXPECT_NEAR(std::stod(doc.GetData()), 370.0, 1.0);
}

TEST_F(AutoCheckTest, YlrkLaserOfTheSimulatedMachineTakesTheAlarmClearAndTheEnableSwitch)
{
    auto sim = std::make_unique<testsupport::SimProcess>(
        LW_CARD_SIM, std::vector<std::string>{"--laser-type", "ylr-k", "--laser-alarm", "--quit-on-stdin-eof"});
    ASSERT_TRUE(sim->Started());
    UsePort(sim->FirstLine());
    Start();
    OpenDetection([&](CAutoCheckDlg& d) {
        struct Step {
            int press; // 0: none
            bool ok;
            const char* ready;
            const char* error;
        };
        const Step steps[] = {
            {0, false, "grey", "red"},     // in alarm
            {1090, true, "green", "grey"}, // alarm cleared; enable from outside
            {1106, true, "grey", "grey"},  // enable by the window, switched off
            {1088, true, "green", "grey"}, // switched on
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.press);
            if (s.press != 0)
                Press(d, s.press);
            ASSERT_TRUE(timer->Fire());
            EXPECT_TRUE(Checked(d, 1102));
            EXPECT_EQ(Checked(d, 1103), s.ok);
            EXPECT_EQ(LampOf(d, 1111), s.ready);
            EXPECT_EQ(LampOf(d, 1112), s.error);
            EXPECT_EQ(LampOf(d, 1113), "grey");
        }
    });
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(AutoCheckTest, RunRecordThatCannotBeWrittenIsNamedOncePerOpening)
{
    auto texts = uitest::TestTexts();
    texts.emplace_back("DLG_TEXT_COM_50", "M50 %1");
    uitest::WriteLanguageFile(dir / "language" / "language_chs.ini", texts);
    // A folder where the file belongs.
    std::filesystem::create_directory(dir / "RunDatas.xml");
    StartOnEchoCard();
    OpenDetection([&](CAutoCheckDlg&) {
        for (int emission = 0; emission < 2; ++emission) {
            card->SetStatus(kYlrkStatus);
            ASSERT_TRUE(timer->Fire());
            card->SetStatus(kYlrStatus);
            ASSERT_TRUE(timer->Fire());
        }
        EXPECT_EQ(sink.shown, (std::vector<std::string>{"M50 " + (dir / "RunDatas.xml").string()}));
    });
}

// The no-answer text in a real message box, answered with a click; also on X11.
TEST(AutoCheckMessageBoxTest, CommandWithoutAnAnswerIsARealMessageBox)
{
    lumetra::LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF"
                                                      "DLG_TEXT_COM_24=No answer to the command\n");
    testsupport::Pty pty;
    CPortMap map;
    map.SetDevicePath(3, pty.SlavePath());
    CSerialPort port(map);
    lumetra::QtMessageSink messages;
    lumetra::CardLink link(port, messages, [](milliseconds) {});
    ASSERT_EQ(link.OpenPort(3), 0);
    EchoCard card(pty);
    card.SetStatus(kYlrkStatus);
    card.silent = true;
    CAutoCheckDlg dialog(link, messages, std::filesystem::temp_directory_path() / "lw-no-such-dir" / "RunDatas.xml",
                         500);
    auto* timer = new ManualTimer;
    dialog.SetPollTimer(std::unique_ptr<lumetra::PollTimer>(timer));
    dialog.Initialize();
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    ASSERT_TRUE(timer->Fire());
    QWidget* clear = dialog.Control(1090);
    ASSERT_TRUE(clear->isEnabled());

    QString text;
    testsupport::WhenBoxIsUp([&](QMessageBox& box) {
        text = box.text();
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        QTest::mouseClick(box.windowHandle(), Qt::LeftButton, {}, ok->mapTo(&box, ok->rect().center()));
    });
    uitest::WindowMouse(QTest::MouseClick, clear, clear->rect().center());
    EXPECT_EQ(text, "No answer to the command");
    EXPECT_EQ(card.Codes().back(), "101");
    dialog.reject();
}

} // namespace
