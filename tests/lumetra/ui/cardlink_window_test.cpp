// The main window's card link against the simulated card or a test-played
// line: the port at start-up, the version and wobble head, the download
// button, single emission, the hidden port controls and the port settings
// dialog.
#include "uitest.h"

#include "autocheckdlg.h"
#include "cardframes.h"
#include "comsettingdlg.h"
#include "download.h"
#include "languagetext.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "wavedatafiles.h"
#include "../../support/files.h"
#include "../../support/pty.h"
#include "../../support/simprocess.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>

namespace {

using uitest::WindowTest;
using std::chrono::milliseconds;

const std::string kPickPort = "选择正确的串口.";
const std::string kNotOpen = "串口未打开!";

class CardWindowTest : public WindowTest {
protected:
    // Starts the simulated card and makes it COM3, the configured port.
    void StartSim(std::vector<std::string> args = {})
    {
        // The caller's arguments come first; the dump directory is appended so every simulator
        // stores its slots where Dumped() reads them.
        args.insert(args.end(), {"--dump-dir", (dir / "dump").string(), "--quit-on-stdin-eof"});
        sim = std::make_unique<testsupport::SimProcess>(LW_CARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        // The simulator's first output line is used as the device, and it is mapped to COM3, which
        // also becomes the configured port.
        UsePort(3, sim->FirstLine());
    }

    // Writes a comports.ini holding the single line COMn=device and stores n as COMPORT Port in
    // system.ini, so the next Start() picks up that port.
    void UsePort(int number, const std::string& device)
    {
        testsupport::WriteAll(dir / "comports.ini", "COM" + std::to_string(number) + "=" + device + "\n");
        SetIni("COMPORT", "Port", std::to_string(number));
    }

    // The value starts empty; the tests compare against "" for keys that must not have been
    // written.
    std::string Ini(const std::string& section, const std::string& key)
    {
        std::string value;
        lumetra::ReadIniValue(dir / "system.ini", section, key, value);
        return value;
    }

    // Reads the hex the simulator stored for one slot; for example, slot 4 is read from
    // dump/slot4.hex.
    std::string Dumped(int slot)
    {
        return testsupport::ReadAll(dir / "dump" / ("slot" + std::to_string(slot) + ".hex"));
    }

    // SPT 10 ms 100 W, WAIT 20 ms, SPR 2 W/ms to 0 W (and STOP) on the
    // current waveform at QCW 10 Hz with 200 W maximum power.
    void Example(bool withStop = true)
    {
        // The rows are set before the click and the two edits are filled; with withStop false the
        // list has three rows and no final STOP, which the download path reacts to.
        std::vector<lumetra::WaveCommand> rows = {Row("SPT", 10, 100), Row("WAIT", 20, 100), Row("SPR", 2, 0)};
        if (withStop)
            rows.push_back(Row("STOP"));
        SetRows(rows);
        Click(1046);
        Find<QLineEdit>(1053)->setText("10");
        Find<QLineEdit>(1040)->setText("200");
    }

    // Returns the text of the button with this object id; the tests use it to follow the states of
    // the single-emission and port buttons.
    QString Caption(int id) const { return Find<QAbstractButton>(id)->text(); }

    // Stays null until StartSim, so the tests that never call it run the no-card paths.
    std::unique_ptr<testsupport::SimProcess> sim;
};

TEST_F(CardWindowTest, StartUpOpensTheConfiguredPortAndShowsTheCardVersion)
{
    StartSim();
    Start();
    ASSERT_TRUE(started);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Text(1041), "5C");
    EXPECT_EQ(Text(1081), "M7");
    // portOpen is indexed by COM number, so index 3 is COM3.
    EXPECT_TRUE(window->Link().state.portOpen[3]);
    EXPECT_EQ(window->Link().state.connected, 1);
    // Start-up records exactly one pause, of 500.
    EXPECT_EQ(pauses, (std::vector<long>{500}));
    // The hidden chooser lists the thirty ports with the first selected.
    auto* ports = Find<QComboBox>(1090);
    ASSERT_EQ(ports->count(), 30);
    EXPECT_EQ(ports->itemText(0), "COM1");
    EXPECT_EQ(ports->itemText(29), "COM30");
    // The chooser starts on COM1 rather than the open COM3, so the button shows the caption that
    // the later port test shows for a closed port.
    EXPECT_EQ(ports->currentIndex(), 0);
    EXPECT_EQ(Caption(1089), "打开串口");
}

TEST_F(CardWindowTest, PortOutsideTheListOrMissingDeviceOpensNothing)
{
    keepNoPortMessages = true;
    struct Case {
        const char* port;
        std::vector<std::string> shown;
    };
    // 0 and 31 lie outside COM1 to COM30 and give the pick-a-port message; COM4 lies inside the
    // range, but its mapped device path does not exist.
    const Case cases[] = {
        {"0", {kPickPort}},
        {"31", {kPickPort}},
        // COM4 is mapped to a device that does not exist: one box names both.
        {"4", {"COM4 (" + (dir / "no-such-device").string() + "): M1"}},
    };
    // The mapping is written once before the loop; all three cases share it, though only port 4
    // uses it.
    testsupport::WriteAll(dir / "comports.ini", "COM4=" + (dir / "no-such-device").string() + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // Each case starts the window again on an empty message list, and every case must end with
        // version 00 and the not-open status.
        sink.shown.clear();
        SetIni("COMPORT", "Port", c.port);
        Start();
        ASSERT_TRUE(started);
        EXPECT_EQ(sink.shown, c.shown);
        EXPECT_EQ(Text(1041), "00");
        EXPECT_EQ(Text(1081), QString::fromStdString(kNotOpen));
    }
}

TEST_F(CardWindowTest, SilentCardLeavesTheNoAnswerStatus)
{
    // With --fault silent the version stays 00, connected stays 0 and no box is shown, only status
    // M6.
    StartSim({"--fault", "silent"});
    Start();
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Text(1041), "00");
    EXPECT_EQ(Text(1081), "M6");
    EXPECT_EQ(window->Link().state.connected, 0);
}

// The far end played by the test: a card that answers the version query
// and then stays quiet, so every further byte the window sends is seen.
class LineTest : public CardWindowTest {
protected:
    void StartOnLine()
    {
        // COM3 is mapped to the slave side of the pty, so the test itself plays the card.
        UsePort(3, pty.SlavePath());
        testsupport::PtyPeer card(pty, 21, [](testsupport::Pty& line, const std::string&) {
            line.Write("55185C00000000000000\r");
        });
        // Start() runs between creating the peer and joining it, so the peer's fixed answer
        // arrives during start-up; afterwards its recorded request must equal the version query
        // frame.
        Start();
        card.Join();
        EXPECT_EQ(card.Request(), lumetra::VersionQueryFrame());
    }

    // What the window sent after the start-up.
    std::string Sent(size_t count) { return pty.Read(count, milliseconds(300)); }

    // Its slave path is the device that COM3 is mapped to.
    testsupport::Pty pty;
};

TEST_F(LineTest, VersionAnswerIsShownAndWithoutAHeadNoHeadFrameIsSent)
{
    SetIni("WOBBLE", "EN", "0");
    StartOnLine();
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Text(1041), "5C");
    // With WOBBLE EN 0, no byte follows the version query.
    EXPECT_EQ(Sent(1), "");
    // The Mode0 program settings stay unwritten when the head is off.
    EXPECT_EQ(Ini("Mode0", "DIA"), "");
}

TEST_F(LineTest, SingleEmissionStartsAfterTheQuestionAndStopsOnTheSecondPress)
{
    StartOnLine();
    // The expected start frame below is built for waveform 7, the one selected here.
    window->SelectWave(7);
    // Long enough not to end by itself while the test presses stop.
    Find<QLineEdit>(1060)->setText("60000");

    // A false answer cancels: the question is asked once, the caption does not change and nothing
    // goes out.
    sink.answer = false;
    Click(1147);
    EXPECT_EQ(sink.asked, (std::vector<std::string>{"Shoot now?"}));
    EXPECT_EQ(Caption(1147), "IDC_BUTTON_MARKPOINT");
    EXPECT_EQ(Sent(1), "");

    sink.answer = true;
    Click(1147);
    EXPECT_EQ(Caption(1147), "停止");
    std::string start;
    std::uint32_t ticks = 0;
    // The expected frame is built through the same library calls: 60000 is converted to ticks,
    // then packed with waveform 7.
    ASSERT_EQ(lumetra::EmissionTicks(60000, ticks), lumetra::kFrameOk);
    ASSERT_EQ(lumetra::SingleEmissionStartData(7, ticks, start), lumetra::kFrameOk);
    const std::string startFrame = lumetra::SingleEmissionFrame(start);
    EXPECT_EQ(Sent(startFrame.size()), startFrame);

    // The stop repeats the start's waveform and time whatever the edit holds now.
    Find<QLineEdit>(1060)->setText("abc");
    window->SelectWave(2);
    Click(1147);
    EXPECT_EQ(Caption(1147), "IDC_BUTTON_MARKPOINT");
    // The stop frame is derived from the start data, so neither waveform 2 nor the text abc set in
    // between reaches it.
    const std::string stopFrame = lumetra::SingleEmissionFrame(lumetra::SingleEmissionStopData(start));
    EXPECT_EQ(Sent(stopFrame.size()), stopFrame);
    EXPECT_TRUE(sink.shown.empty());
    // Exactly two questions were asked, from the first two presses, so the stop press asked
    // nothing.
    EXPECT_EQ(sink.asked.size(), 2u);
}

// The card ends a timed emission by itself: once its time has run, the
// button offers a new shot instead of "停止", and the next press asks again
// and starts one (no stop frame for an emission that is over).
TEST_F(LineTest, SingleEmissionCaptionGoesBackWhenTheShotHasRunItsTime)
{
    StartOnLine();
    // 30 is short enough for the caption to return within the 2000 ms wait below.
    Find<QLineEdit>(1060)->setText("30");
    // sink.answer is never set in this test, yet the shot starts, so its default lets the question
    // through.
    Click(1147);
    EXPECT_EQ(Caption(1147), "停止");
    std::string start;
    std::uint32_t ticks = 0;
    ASSERT_EQ(lumetra::EmissionTicks(30, ticks), lumetra::kFrameOk);
    // Nothing is selected here, so the expected start data carries waveform 0.
    ASSERT_EQ(lumetra::SingleEmissionStartData(0, ticks, start), lumetra::kFrameOk);
    EXPECT_EQ(Sent(21), lumetra::SingleEmissionFrame(start));
    // QTRY polls the caption for up to 2000 ms while the event loop runs.
    QTRY_COMPARE_WITH_TIMEOUT(Caption(1147), QStringLiteral("IDC_BUTTON_MARKPOINT"), 2000);
    EXPECT_FALSE(window->Link().state.singleEmissionActive);

    Click(1147);
    EXPECT_EQ(sink.asked.size(), 2u);
    // The second press sends the same start frame, with no stop frame before it.
    EXPECT_EQ(Sent(21), lumetra::SingleEmissionFrame(start));
}

TEST_F(LineTest, SingleEmissionWithABadTimeResetsTheEditAndSendsNothing)
{
    StartOnLine();
    // Text that is not a number, empty text, a negative value and a too-large value each give Bad
    // time, and each resets the edit to 10.
    for (const char* text : {"abc", "", "-5", "99999999"}) {
        SCOPED_TRACE(text);
        sink.shown.clear();
        Find<QLineEdit>(1060)->setText(text);
        Click(1147);
        EXPECT_EQ(sink.shown, (std::vector<std::string>{"Bad time"}));
        EXPECT_EQ(Text(1060), "10");
        EXPECT_EQ(Caption(1147), "IDC_BUTTON_MARKPOINT");
    }
    // No question is asked for any bad time, so the time check comes before the confirmation.
    EXPECT_TRUE(sink.asked.empty());
    EXPECT_EQ(Sent(1), "");
}

TEST_F(LineTest, SingleEmissionAsksTheEditGateFirst)
{
    // With LOGIN Enable 1 the gate answers M31 before the time is read, so abc stays in the edit
    // instead of being reset to 10.
    SetIni("LOGIN", "Enable", "1");
    StartOnLine();
    Find<QLineEdit>(1060)->setText("abc");
    Click(1147);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M31"}));
    EXPECT_EQ(Text(1060), "abc");
    EXPECT_TRUE(sink.asked.empty());
    EXPECT_EQ(Sent(1), "");
}

TEST_F(CardWindowTest, SingleEmissionWithoutAPortShowsTheFailureAndNeverStop)
{
    Start();
    // The caption is taken before the click so it can be compared afterwards; a failed start must
    // not switch the button to its stop state.
    const QString caption = Caption(1147);
    Click(1147);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{kNotOpen}));
    EXPECT_EQ(Caption(1147), caption);
    EXPECT_FALSE(window->Link().state.singleEmissionActive);
}

TEST_F(CardWindowTest, DownloadButtonSavesAndWritesTheCurrentWaveformToTheCard)
{
    StartSim();
    Start();
    window->SelectWave(4);
    Example();
    // Cleared so that only the download's own pauses are compared: 500, 50 and 500.
    pauses.clear();
    Click(1032);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M16"}));
    EXPECT_EQ(Caption(1032), "Downloaded");
    EXPECT_EQ(pauses, (std::vector<long>{500, 50, 500}));

    lumetra::WaveRecord record{};
    // Encoding slot 4 again from the window's data gives the record the card should hold; the dump
    // holds its hex followed by a newline.
    ASSERT_EQ(lumetra::EncodeWaveform(window->Data(), 4, record).code, lumetra::kEncodeOk);
    EXPECT_EQ(Dumped(4), lumetra::RecordHex(record) + "\n");
    // The save ran first, with the window's fields.
    EXPECT_NE(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 4)).find("<dForeQunecyGroup>10.000000<"),
              std::string::npos);
    EXPECT_EQ(Text(1056), "5");
    // The list still has its four rows, the three commands and STOP.
    EXPECT_EQ(List()->rowCount(), 4);
}

TEST_F(CardWindowTest, DownloadStoppedByTheSaveShowsTheAppendedStopAndKeepsTypedFields)
{
    StartSim();
    Start();
    // Without STOP the save appends it as row 4 and the download stops with M22, keeping the
    // button caption.
    Example(false);
    Click(1032);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M22"}));
    ASSERT_EQ(List()->rowCount(), 4);
    EXPECT_EQ(RowTexts(3), (QStringList{"4", "STOP", "NULL", "NULL"}));
    EXPECT_EQ(Caption(1032), "IDC_DOWN_LOAD_BUTTON");

    // A check that refuses before anything is committed leaves the fields
    // as the operator typed them.
    sink.shown.clear();
    Find<QLineEdit>(1040)->setText("50");
    Find<QLineEdit>(1053)->setText("7");
    Click(1032);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M17"}));
    EXPECT_EQ(Text(1040), "50");
    EXPECT_EQ(Text(1053), "7");
    // Neither press wrote a dump for slot 0.
    EXPECT_FALSE(std::filesystem::exists(dir / "dump" / "slot0.hex"));
}

TEST_F(CardWindowTest, OldCardRefusesAWaveformLinkedToTheWobbleHead)
{
    StartSim({"--card-version", "5A"});
    Start();
    EXPECT_EQ(Text(1041), "5A");
    // The wobble link is set in the model before Example, so checkbox 1127 shows it ticked.
    Wave().iEnableWobble = 1;
    Example();
    ASSERT_TRUE(Find<QCheckBox>(1127)->isChecked());
    Click(1032);
    EXPECT_EQ(sink.shown,
              (std::vector<std::string>{"控制卡版本低，不支持“关联摆动焊接头”功能，请去掉该选项！"}));
    // The refusal unticks the box, but the model's flag stays 1, and nothing reaches the card.
    EXPECT_FALSE(Find<QCheckBox>(1127)->isChecked());
    EXPECT_EQ(Wave().iEnableWobble, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "dump" / "slot0.hex"));
}

TEST_F(CardWindowTest, DownloadWithoutACardSaysSoAndShowsTheStatus)
{
    Start();
    Example();
    Click(1032);
    // With no card at all two messages come: kNotOpen first, then M8.
    EXPECT_EQ(sink.shown, (std::vector<std::string>{kNotOpen, "M8"}));

    sim.reset();
    StartSim({"--fault", "silent"});
    Start();
    // Cleared after Start, so the silent card's download is seen to give M8 alone.
    sink.shown.clear();
    Click(1032);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M8"}));
    EXPECT_EQ(Text(1081), "M6");
}

TEST_F(CardWindowTest, WobbleHeadProgramsAreFetchedIntoTheSettingsAtStartUp)
{
    SetIni("WOBBLE", "EN", "1");
    // --head-version sets what control 1043 shows.
    StartSim({"--head-version", "21"});
    Start();
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Text(1043), "21");
    EXPECT_EQ(Text(1084), "已连接");
    struct Program {
        const char* dia;
        const char* freq;
        const char* type;
        const char* x;
        const char* y;
    };
    // The simulated head's factory programs.
    const Program expected[] = {
        {"1.000000", "100", "0", "100", "100"},
        {"1.500000", "150", "1", "100", "100"},
        {"2.000000", "200", "2", "100", "50"},
        {"2.500000", "300", "3", "50", "100"},
    };
    // Sections Mode0 to Mode3 must hold the simulator's programs in order, compared as stored
    // text, DIA with six decimals.
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        const std::string section = "Mode" + std::to_string(m);
        const Program& p = expected[m];
        EXPECT_EQ(Ini(section, "DIA"), p.dia);
        EXPECT_EQ(Ini(section, "FREQ"), p.freq);
        EXPECT_EQ(Ini(section, "Type"), p.type);
        EXPECT_EQ(Ini(section, "XFator"), p.x);
        EXPECT_EQ(Ini(section, "YFator"), p.y);
    }
}

TEST_F(CardWindowTest, SilentWobbleHeadReportsTheFailedFetch)
{
    SetIni("WOBBLE", "EN", "1");
    // With --no-head the card still reports 5C, but the fetch fails, one box is shown and Mode0
    // stays unwritten.
    StartSim({"--no-head"});
    Start();
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"自动获取摆动程序失败！"}));
    EXPECT_EQ(Text(1084), "未连接");
    EXPECT_EQ(Text(1041), "5C");
    EXPECT_EQ(Ini("Mode0", "DIA"), "");
}

TEST_F(CardWindowTest, HiddenPortControlsOpenAndCloseTheChosenPort)
{
    StartSim();
    // Port 0 at start opens nothing, which noPortAtStart records, so the chooser and button start
    // from a closed port.
    SetIni("COMPORT", "Port", "0");
    Start();
    ASSERT_TRUE(noPortAtStart);
    auto* ports = Find<QComboBox>(1090);
    auto* button = Find<QPushButton>(1089);

    // Index 2 is COM3, the simulator's port.
    ports->setCurrentIndex(2);
    EXPECT_EQ(button->text(), "打开串口");
    button->click();
    EXPECT_EQ(button->text(), "关闭串口");
    EXPECT_TRUE(window->Link().state.portOpen[3]);
    EXPECT_EQ(Text(1081), "M7");
    EXPECT_TRUE(sink.shown.empty());

    // The caption follows the chosen port's state.
    ports->setCurrentIndex(0);
    EXPECT_EQ(button->text(), "打开串口");
    ports->setCurrentIndex(2);
    EXPECT_EQ(button->text(), "关闭串口");

    pauses.clear();
    // Closing records one pause of 500.
    button->click();
    EXPECT_EQ(button->text(), "打开串口");
    EXPECT_FALSE(window->Link().state.portOpen[3]);
    EXPECT_EQ(pauses, (std::vector<long>{500}));
    // Once the port is closed, a single-emission press fails with kNotOpen.
    Click(1147);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{kNotOpen}));

    sink.shown.clear();
    // -1 clears the choice; a click with no port chosen gives the pick-a-port message and opens
    // nothing.
    ports->setCurrentIndex(-1);
    button->click();
    EXPECT_EQ(sink.shown, (std::vector<std::string>{kPickPort}));
    EXPECT_EQ(button->text(), "打开串口");
}

// The simulator killed while detection is open: the poll finds the line
// gone and the port released; the main window then says the port is closed
// (not "串口已打开" and the old version as if nothing happened), a download
// opens the port again and reaches the card that came back, and after a
// second drop the port button opens it with one click.
TEST_F(CardWindowTest, CardLineThatDropsIsShownClosedAndOpensAgain)
{
    const std::string line = (dir / "card-line").string();
    // Starts a simulator on a fixed link path, so each restart appears under the same device that
    // COM3 is mapped to; an ASSERT inside the lambda returns only from the lambda.
    auto machine = [&] {
        sim = std::make_unique<testsupport::SimProcess>(
            LW_CARD_SIM, std::vector<std::string>{"--link", line, "--dump-dir", (dir / "dump").string(),
                                                  "--quit-on-stdin-eof"});
        ASSERT_TRUE(sim->Started());
    };
    machine();
    UsePort(3, line);
    Start();
    ASSERT_EQ(Text(1081), "M7");
    // Choosing COM3 makes button 1089 show the open-port caption that the later checks compare
    // against.
    Find<QComboBox>(1090)->setCurrentIndex(2);
    ASSERT_EQ(Caption(1089), "关闭串口");

    // Detection open, the simulator killed under it: its real 50 ms poll
    // runs until the port is gone.
    auto dropWhileDetecting = [&] {
        // The hook receives the dialog the window shows; for the detection dialog it starts the
        // dialog, kills the simulator, waits up to 100 times 20 ms for the port to close and then
        // runs the event loop 120 ms more.
        onDialog = [&](QDialog& dialog) {
            if (auto* detection = qobject_cast<lumetra::CAutoCheckDlg*>(&dialog)) {
                detection->Initialize();
                detection->show();
                sim->Stop();
                for (int i = 0; i < 100 && window->Link().Port().IsOpen(); ++i)
                    QTest::qWait(20);
                QTest::qWait(120);
            }
            return 0;
        };
        Click(1039);
        // Reset so that later dialogs are not handled by this hook.
        onDialog = nullptr;
        EXPECT_FALSE(window->Link().Port().IsOpen());
        EXPECT_EQ(Text(1081), QString::fromStdString(kNotOpen));
        EXPECT_EQ(Caption(1089), "打开串口");
        EXPECT_FALSE(window->Link().PortOpen(3));
        EXPECT_EQ(window->Link().state.connected, 0);
    };
    dropWhileDetecting();
    // The drop must show kNotOpen once, not once per poll; the streamed size shows how many
    // messages there were when the check fails.
    EXPECT_EQ(std::count(sink.shown.begin(), sink.shown.end(), kNotOpen), 1) << sink.shown.size();

    // The card is back: a download opens the port again and reaches it.
    machine();
    window->SelectWave(4);
    Example();
    sink.shown.clear();
    Click(1032);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M16"}));
    EXPECT_EQ(Text(1081), "M7");
    EXPECT_EQ(Caption(1089), "关闭串口");
    EXPECT_FALSE(Dumped(4).empty());

    // Dropped again: one click of the port button opens it.
    dropWhileDetecting();
    // The card is back before the click, so a single click of 1089 reopens COM3 without any
    // message.
    machine();
    sink.shown.clear();
    Click(1089);
    EXPECT_EQ(Caption(1089), "关闭串口");
    EXPECT_TRUE(window->Link().PortOpen(3));
    EXPECT_EQ(Text(1081), "M7");
    EXPECT_TRUE(sink.shown.empty());
}

// The dialog alone, on a program folder with the English texts.
class ComSettingTest : public ::testing::Test {
protected:
    // The program folder points at the temp dir and the English texts are loaded before any dialog
    // is built; the destructor clears the folder setting.
    ComSettingTest()
    {
        lumetra::SetProgramFolder(dir.path());
        lumetra::LanguageTable::Instance().Load(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / "language_en.ini");
    }
    ~ComSettingTest() override { lumetra::SetProgramFolder({}); }

    void SetPort(const std::string& value)
    {
        lumetra::WriteIniValue(dir / "system.ini", "COMPORT", "Port", value);
    }
    std::string Port()
    {
        std::string value;
        lumetra::ReadIniValue(dir / "system.ini", "COMPORT", "Port", value);
        return value;
    }
    // Looks up a child by its id as object name; EXPECT_NE reports a miss with the id but lets the
    // test continue, so the result can still be null.
    template <typename W>
    static W* Find(QWidget& parent, int id)
    {
        W* w = parent.findChild<W*>(QString::number(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }

    testsupport::TempDir dir;
};

TEST_F(ComSettingTest, ShowsTheStoredPortAndTheFixedLineSettings)
{
    struct Case {
        const char* stored;
        int selected;
    };
    // A stored value from 1 to 30 selects index value minus 1 (5 gives 4); zero, out-of-range,
    // negative and missing values leave nothing selected (-1).
    const Case cases[] = {{"5", 4}, {"1", 0}, {"30", 29}, {"0", -1}, {"31", -1}, {"-2", -1}, {nullptr, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "missing");
        // The file is removed each round, so the missing case really has no Port key.
        std::filesystem::remove(dir / "system.ini");
        if (c.stored)
            SetPort(c.stored);
        lumetra::CComSettingDlg dialog;
        auto* ports = Find<QComboBox>(dialog, 1138);
        ASSERT_EQ(ports->count(), 30);
        EXPECT_EQ(ports->itemText(11), "COM12");
        EXPECT_EQ(ports->currentIndex(), c.selected);
    }

    SetPort("5");
    lumetra::CComSettingDlg dialog;
    EXPECT_EQ(Find<QComboBox>(dialog, 1138)->currentText(), "COM5");
    // Baud rate, data bits, stop bits and parity each offer one fixed choice that cannot be
    // changed.
    const std::pair<int, const char*> fixed[] = {{1001, "9600"}, {1004, "8"}, {1002, "1"}, {1003, "None"}};
    for (const auto& [id, value] : fixed) {
        auto* list = Find<QComboBox>(dialog, id);
        EXPECT_EQ(list->count(), 1) << id;
        EXPECT_EQ(list->currentText(), value) << id;
        EXPECT_FALSE(list->isEnabled()) << id;
    }
    EXPECT_EQ(dialog.objectName(), "146");
    EXPECT_EQ(dialog.windowTitle(), "Serial Port Settings");
    const std::pair<int, const char*> texts[] = {{1178, "Port:"},      {1179, "Baud Rate:"}, {1180, "Stop Bits:"},
                                                 {1181, "Parity:"},    {1182, "Data Bits:"}};
    for (const auto& [id, text] : texts)
        EXPECT_EQ(Find<QLabel>(dialog, id)->text(), text) << id;
    EXPECT_EQ(Find<QPushButton>(dialog, 1005)->text(), "Save");
}

TEST_F(ComSettingTest, SaysWhichDeviceThePortIsAndWhenItTakesEffect)
{
    SetPort("3");
    CPortMap map;
    // Only COM3 is set in the map handed to the dialog; COM1 is still expected to show /dev/ttyS0.
    map.SetDevicePath(3, "/dev/ttyUSB0");
    lumetra::CComSettingDlg dialog(map);
    auto* device = dialog.findChild<QLabel*>("device");
    ASSERT_NE(device, nullptr);
    // The expected label is DLG_TEXT_COM_47 filled with port and device; the next check makes sure
    // the filled text really includes the device.
    const std::string expected = lumetra::FillText(lumetra::LanguageTable::Instance().Text("DLG_TEXT_COM_47"),
                                                   {"COM3", "/dev/ttyUSB0"});
    EXPECT_EQ(device->text().toStdString(), expected);
    EXPECT_NE(expected.find("/dev/ttyUSB0"), std::string::npos);
    // Changing the choice updates the device label to the new port.
    Find<QComboBox>(dialog, 1138)->setCurrentIndex(0);
    EXPECT_NE(device->text().toStdString().find("COM1"), std::string::npos);
    EXPECT_NE(device->text().toStdString().find("/dev/ttyS0"), std::string::npos);
}

TEST_F(ComSettingTest, SaveStoresTheChosenPortOrZeroWithoutAChoice)
{
    SetPort("5");
    lumetra::CComSettingDlg dialog;
    auto* ports = Find<QComboBox>(dialog, 1138);
    auto* save = Find<QPushButton>(dialog, 1005);
    // Index 11 is saved as 12 (index plus 1), and the dialog's result is 0 after Save.
    ports->setCurrentIndex(11);
    save->click();
    EXPECT_EQ(Port(), "12");
    EXPECT_EQ(dialog.result(), 0);

    // Saving with nothing chosen stores 0.
    ports->setCurrentIndex(-1);
    save->click();
    EXPECT_EQ(Port(), "0");
}

TEST_F(CardWindowTest, PortSettingsFromTheMenuLeaveTheOpenPortAlone)
{
    StartSim();
    Start();
    QString shown;
    // The hook records the port the dialog shows, chooses COM12 and saves.
    onDialog = [&](QDialog& d) {
        auto* ports = d.findChild<QComboBox*>("1138");
        shown = ports->currentText();
        ports->setCurrentIndex(11);
        d.findChild<QPushButton*>("1005")->click();
        return 0;
    };
    // Menu action 32792 opens the dialog whose object name is 146.
    window->findChild<QAction*>("32792")->trigger();
    EXPECT_EQ(dialogs, (std::vector<std::string>{"146"}));
    EXPECT_EQ(shown, "COM3");
    EXPECT_EQ(Ini("COMPORT", "Port"), "12");
    // Saving writes the new port without closing COM3.
    EXPECT_TRUE(window->Link().state.portOpen[3]);
    EXPECT_TRUE(window->Link().Port().IsOpen());
    EXPECT_TRUE(sink.shown.empty());
}

} // namespace
