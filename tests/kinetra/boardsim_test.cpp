// The simulated board: its replies by themselves, and the console's motor,
// IO and temperature sequences against the real program over a real
// pseudo-terminal.
#include "boardmodel.h"
#include "boardprotocol.h"
#include "console.h"

#include "../support/simprocess.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using boardsim::BoardModel;
using boardsim::BoardOptions;
using boardsim::Clock;

namespace {

// Wraps a command body in the board's frame: two header bytes in front and a carriage return
// behind, so "TA?" goes out as six bytes.
std::string Framed(const std::string& text)
{
    return std::string("\x02\x03", 2) + text + "\r";
}

} // namespace

TEST(BoardModelTest, EveryCommandAnswersWithItsReplyLength)
{
    BoardModel board(BoardOptions{});
    // One instant serves every command, so no reply depends on time passing between commands.
    const auto now = Clock::now();
    struct Case { const char* command; std::size_t length; };
    // Each length counts the two header bytes, the reply body and the final carriage return. For
    // "STAB?" the body is "STABOK" plus four hex digits, 2 + 10 + 1 = 13. A setting such as
    // "STAB0064" is answered by "STABOK" alone, 2 + 6 + 1 = 9. "IN?" carries five groups of three
    // digits after "INOK", 2 + 19 + 1 = 22.
    const Case cases[] = {
        {"STAB?", 13}, {"STAB0064", 9}, {"STEP?", 13}, {"STEP0032", 9}, {"DLAY?", 13}, {"DLAY0001", 9},
        {"TIME?", 14}, {"TDET000A", 9}, {"TDET?", 13}, {"DECT0001", 9}, {"DECT0000", 9}, {"DECT?", 13},
        {"TE1", 7}, {"TE0", 7}, {"TE?", 8}, {"TA0320", 7}, {"TA?", 11}, {"VER?", 9}, {"SERR?", 13},
        {"IERR?", 13}, {"CURR?", 13}, {"GATE14E20", 10}, {"GATE1?", 14}, {"MOVE1", 10}, {"T0", 11},
        {"T3", 11}, {"TR", 7}, {"DBG1", 8}, {"OU221", 7}, {"IN?", 22}, {"OT?", 22}, {"DBG0", 8},
    };
    // The cases run in order on one board, so "DBG1" comes before "OU221", "IN?" and "OT?", and
    // "DBG0" comes last.
    for (const auto& c : cases) {
        const std::string reply = board.Feed(Framed(c.command), now);
        EXPECT_EQ(reply.size(), c.length) << c.command;
        EXPECT_EQ(reply.substr(0, 2), std::string("\x02\x03", 2)) << c.command;
        EXPECT_EQ(reply.back(), '\r') << c.command;
    }
}

TEST(BoardModelTest, HoldsWhatItIsToldAndCountsBadFrames)
{
    BoardModel board(BoardOptions{});
    const auto now = Clock::now();
    // Three frames arrive in one read and the board applies each one. 0x190 is 400, 0x19 is 25 and
    // FFFF is the full sixteen bits.
    board.Feed(Framed("TA0190") + Framed("TDET0019") + Framed("GATE2FFFF"), now);
    // A query echoes the stored digits after "OK", so each value comes back exactly as it was
    // sent.
    EXPECT_EQ(board.Feed(Framed("TA?"), now), Framed("TAOK0190"));
    EXPECT_EQ(board.Feed(Framed("TDET?"), now), Framed("TDETOK0019"));
    EXPECT_EQ(board.Feed(Framed("GATE2?"), now), Framed("GATE2OKFFFF"));
    // Lower-case digits, a frame split across reads, garbage before a frame.
    EXPECT_EQ(board.Feed(Framed("TA01a0"), now), "");
    // Two junk bytes come first, then a header and a partial body. Nothing is answered while the
    // carriage return is still missing.
    EXPECT_EQ(board.Feed(std::string("xx\x02\x03VE", 6), now), "");
    // The board keeps the partial frame between calls and answers once the rest arrives. The
    // version reply is "VER:A4" and carries no OK.
    EXPECT_EQ(board.Feed("R?\r", now), Framed("VER:A4"));
    // The bad input fed above must add up to exactly three serial errors; the well-formed frames
    // add none.
    EXPECT_EQ(board.SerialErrors(), 3);
}

TEST(BoardModelTest, MotorRunsToTheChannelOverTime)
{
    BoardOptions options;
    options.motorSpeed = 10000;
    const auto t0 = Clock::now();
    BoardModel board(options, t0);
    // A new board's motor stands at 32768, the middle of the sixteen-bit range.
    EXPECT_EQ(board.Position(t0), 32768);
    board.Feed(Framed("MOVE0"), t0);  // channel 1 at 10000
    // At 10000 units per second, one second covers 10000: 32768 − 10000 = 22768.
    EXPECT_EQ(board.Position(t0 + std::chrono::seconds(1)), 22768);
    // The full distance of 22768 takes about 2.28 s, so at three seconds the motor is at the
    // target and has not gone past it.
    EXPECT_EQ(board.Position(t0 + std::chrono::seconds(3)), 10000);
}

TEST(BoardModelTest, OutputsTakeEffectOnlyInTestModeAndLoopBack)
{
    BoardModel board(BoardOptions{});
    const auto now = Clock::now();
    // Outside test mode an output command changes nothing that the board reports.
    board.Feed(Framed("OU221"), now);
    EXPECT_EQ(board.Outputs(2), 0);
    // After "DBG1" switches test mode on, three outputs are switched on: pin 2 of group 2, then
    // pins 10 and 0 of group 0.
    board.Feed(Framed("DBG1") + Framed("OU221") + Framed("OU0A1") + Framed("OU001"), now);
    // "OT?" reports five groups of three hex digits. Group 0 is 0x401, bits 10 and 0, and group 2
    // is 0x004, bit 2.
    EXPECT_EQ(board.Feed(Framed("OT?"), now), Framed("OTOK" + std::string("401") + "000" + "004" + "000" + "000"));
    // The inputs echo the outputs, except that bit 10 of group 0 stays clear.
    EXPECT_EQ(board.Feed(Framed("IN?"), now), Framed("INOK" + std::string("001") + "000" + "004" + "000" + "000"));
}

TEST(BoardModelTest, HotChannelLatchesItsAlarmUntilCleared)
{
    BoardOptions options;
    // Index 1 is the second channel, which "T1" reads.
    options.hot[1] = true;
    const auto now = Clock::now();
    BoardModel board(options, now);
    // Characters 4 and 5 of the framed reply hold the status: they follow the two header bytes and
    // "T1".
    EXPECT_EQ(board.Feed(Framed("T1"), now).substr(4, 2), "NG");
    EXPECT_EQ(board.Feed(Framed("T0"), now).substr(4, 2), "OK");
    board.Feed(Framed("TA0FA0"), now);  // 250 degrees: channel 2 below
    // The channel is now below the limit, but the latched alarm still reports NG.
    EXPECT_EQ(board.Feed(Framed("T1"), now).substr(4, 2), "NG");
    // "TR" clears the latch. With the limit back at 50 degrees, "TE0" turns the check off, and
    // only then does the hot channel read OK.
    board.Feed(Framed("TR"), now);
    board.Feed(Framed("TA0320"), now);
    board.Feed(Framed("TE0"), now);
    EXPECT_EQ(board.Feed(Framed("T1"), now).substr(4, 2), "OK");
}

TEST(BoardModelTest, FaultsOnDemand)
{
    const auto now = Clock::now();
    // Each case builds a fresh board with one fault, and without faultCommand the fault applies to
    // every command. Short drops the final carriage return (12 bytes instead of 13), NoOk puts NG
    // where OK stands, and Lower sends the body in lower case.
    struct Case { boardsim::Fault fault; const char* command; std::string reply; };
    const Case cases[] = {
        {boardsim::Fault::Silent, "CURR?", ""},
        {boardsim::Fault::Short, "CURR?", std::string("\x02\x03" "CURROK8000", 12)},
        {boardsim::Fault::NoOk, "CURR?", Framed("CURRNG8000")},
        {boardsim::Fault::Lower, "TA?", Framed("taok0320")},
    };
    for (const auto& c : cases) {
        BoardOptions options;
        options.fault = c.fault;
        BoardModel board(options, now);
        EXPECT_EQ(board.Feed(Framed(c.command), now), c.reply) << c.command;
    }
    // With faultCommand set, "T0" is silenced, while "CURR?" still gets its full 13 bytes.
    BoardOptions only;
    only.fault = boardsim::Fault::Silent;
    only.faultCommand = "T";
    BoardModel board(only, now);
    EXPECT_EQ(board.Feed(Framed("T0"), now), "");
    EXPECT_EQ(board.Feed(Framed("CURR?"), now).size(), 13u);
}

// ---- the console against lw-board-sim ----

namespace {

// A view with no behaviour, so that tests can drive the console directly.
class NullView : public kinetra::ConsoleView {
public:
    void ReadControls() override {}
    void WriteControls() override {}
    void ScrollLog() override {}
    void StartTimer() override {}
    void StopTimer() override {}
};

// Records every message and answers every question and load confirmation with the same flag, which
// is yes unless a test changes it.
class Sink : public kinetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& text, const std::string&) override
    {
        asked.push_back(text);
        return answer;
    }
    bool ConfirmLoad(const std::string&, const std::vector<kinetra::ParameterRow>& rows) override
    {
        // Keeps the last comparison offered, so a test can inspect each row.
        compared = rows;
        return answer;
    }
    std::vector<std::string> shown;
    std::vector<std::string> asked;
    std::vector<kinetra::ParameterRow> compared;
    bool answer = true;
};

class OnBoardSim : public ::testing::Test {
protected:
    // Starts the simulator with the caller's arguments plus "--quit-on-stdin-eof". COM1 is pointed
    // at the device path the simulator prints first, and the port is opened through the console as
    // the port button would.
    void Start(std::vector<std::string> args = {})
    {
        args.push_back("--quit-on-stdin-eof");
        sim = std::make_unique<testsupport::SimProcess>(LW_BOARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        CPortMap map;
        map.SetDevicePath(1, sim->FirstLine());
        port.SetPortMap(map);
        // A sleeper that returns at once keeps the port's waits from slowing the tests.
        port.SetSleeper([](std::chrono::milliseconds) {});
        // Port notices land in the sink, so a test that expects no messages also expects no port
        // notices.
        port.SetNotifier([this](const std::string& t) { sink.shown.push_back(t); });
        // On a closed port the toggle opens the selected port, which is COM1 here.
        console.TogglePort();
        ASSERT_TRUE(port.IsOpen());
    }

    std::unique_ptr<testsupport::SimProcess> sim;
    NullView view;
    Sink sink;
    CSerialPort port;
    // The console holds view, sink and port, so those members are declared before it and are built
    // first.
    kinetra::CKinetraConsole console{view, sink, port};
};

} // namespace

TEST_F(OnBoardSim, JogDownFromTheMiddleStopsAboveZero)
{
    // Speed 0: each stored channel position is what the next position read returns, so every jog
    // starts where the last one stored.
    Start({"--motor-speed", "0"});
    // Channel 3 (index 2) is selected, with the first step choice of 10000.
    console.values.iChannel = 2;
    // Each jog subtracts 10000: 32768 → 22768 → 12768 → 2768. From 2768 another 10000 would fall
    // below zero, so the fourth jog leaves the text as it was.
    const char* stored[] = {"22768", "12768", "2768", "2768"};
    for (const char* expected : stored) {
        console.JogDown();
        EXPECT_EQ(console.values.strChannelPosition[2], expected);
    }
    EXPECT_EQ(console.values.iCurrentPosition, 2768);
    // The text is blanked so that the query must refill it from the board.
    console.values.strChannelPosition[2] = "";
    console.QueryChannel(3);
    EXPECT_EQ(console.values.strChannelPosition[2], "2768");
    // Channel 1 keeps its starting text of 10000, because the query touches only index 2.
    EXPECT_EQ(console.values.strChannelPosition[0], "10000");
    // The refused jog produced no message at all.
    EXPECT_TRUE(sink.shown.empty());
}

TEST_F(OnBoardSim, JogUpStopsBelow65536)
{
    Start({"--motor-speed", "0"});
    // Channel 1 is stored at 60000, so the next jog starts from there.
    console.values.strChannelPosition[0] = "60000";
    console.StoreChannel(1);
    console.JogUp();  // 70000: nothing
    EXPECT_EQ(console.values.strChannelPosition[0], "60000");
    // Step choice 1 is 1000: 60000 + 1000 = 61000 stays below 65536.
    console.values.iStepChoice = 1;
    console.JogUp();
    EXPECT_EQ(console.values.strChannelPosition[0], "61000");
    EXPECT_EQ(console.values.iCurrentPosition, 61000);
}

TEST_F(OnBoardSim, MoveThenThePositionFollowsTheMotor)
{
    Start({"--motor-speed", "40000"});
    // At 40000 units per second, the 7232 units from 32768 to channel 4's 40000 take about 0.18 s,
    // well inside the 400 ms wait.
    EXPECT_EQ(console.MoveToChannel(4), 0);  // 32768 → 40000
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(console.ReadPosition(), 0);
    EXPECT_EQ(console.values.iCurrentPosition, 40000);
    // The move exchange is in the log: the TX line, the RX body without the header bytes, then a
    // blank line.
    EXPECT_NE(console.values.log.Text().find("TX:MOVE3\r\nRX:MOVE3OK\r\n\n"), std::string::npos);
}

TEST_F(OnBoardSim, IoTestLoopsOutputsBackAsInputs)
{
    Start();
    // Pin index 2 of channel 2 is requested before the mode is entered.
    console.values.bOutRequested[kinetra::Ch2][2] = true;
    console.ToggleIoTest();
    ASSERT_TRUE(console.values.bIoTest);
    // One tick sends the requested output and reads both outputs and inputs back; the simulator
    // loops the output into the inputs.
    console.Tick();
    EXPECT_TRUE(console.values.bOutReported[kinetra::Ch2][2]);
    EXPECT_TRUE(console.values.bOutRequested[kinetra::Ch2][2]);
    EXPECT_TRUE(console.values.bIn[kinetra::Ch2][2]);
    // Nothing differs any more: the next tick sends no output.
    const auto before = console.values.log.Text().size();
    console.Tick();
    EXPECT_EQ(console.values.log.Text().size(), before);
}

TEST_F(OnBoardSim, HotChannelShowsNgUntilTheAlarmIsCleared)
{
    // "--hot 3" names channel 3, which is index 2 in the console's arrays.
    Start({"--hot", "3"});
    console.Tick();
    EXPECT_EQ(console.values.strTempStatus[2], "NG");
    // Above the default limit of 50 degrees; the cool channel 1 still reads above 20.
    EXPECT_GT(console.values.fTemperature[2], 50.0f);
    EXPECT_EQ(console.values.strTempStatus[0], "OK");
    EXPECT_GT(console.values.fTemperature[0], 20.0f);
    // Still hot: clearing alone does not hold, and the engineer is told why.
    console.ClearAlarm();
    EXPECT_EQ(console.values.strTempStatus[2], "NG");
    // Exactly one message, naming the hot channel, the limit, the check being on, and that the
    // alarm returns at once.
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("温度报警没有清除"), std::string::npos) << sink.shown[0];
    EXPECT_NE(sink.shown[0].find("CH3 5"), std::string::npos) << sink.shown[0];
    EXPECT_NE(sink.shown[0].find("报警上限 50.0 度，光路温度检测开"), std::string::npos) << sink.shown[0];
    EXPECT_NE(sink.shown[0].find("会立即再次报警"), std::string::npos) << sink.shown[0];
    // The next poll still finds NG.
    console.Tick();
    EXPECT_EQ(console.values.strTempStatus[2], "NG");
    sink.shown.clear();
    // With the light-path check off the cleared alarm stays off.
    console.values.iPathCheck = 1;
    console.SetPathCheck();
    // Now the clear goes through without any message.
    console.ClearAlarm();
    EXPECT_TRUE(sink.shown.empty());
    console.Tick();
    EXPECT_EQ(console.values.strTempStatus[2], "OK");
}

TEST_F(OnBoardSim, RepliesWithFaultsLeaveValuesAsTheyWere)
{
    // Each fault runs on a fresh simulator and is limited to "SERR". That way the version query
    // beside it must still read "A4".
    for (const char* fault : {"silent", "short", "no-ok", "lower"}) {
        Start({"--fault", fault, "--fault-command", "SERR"});
        // Only a valid reply could replace 77.
        console.values.iSerialErrors = 77;
        console.QuerySerialErrors();
        EXPECT_EQ(console.values.iSerialErrors, 77) << fault;
        console.QueryVersion();
        EXPECT_EQ(console.values.strHardwareVersion, "A4") << fault;
        // The port is closed and the simulator ended, so the next round's Start opens a new
        // device.
        console.TogglePort();
        sim.reset();
    }
}

TEST_F(OnBoardSim, UnpluggedBoardKeepsTheValuesAndThePortOpensAgain)
{
    Start({"--motor-speed", "0"});
    console.values.strChannelPosition[0] = "12345";
    console.StoreChannel(1);
    // One tick reads the position and temperatures while the board still answers.
    console.Tick();
    ASSERT_EQ(console.values.iCurrentPosition, 12345);
    const auto temperature = console.values.fTemperature[0];

    sim.reset();  // the board goes away while the port is open
    const auto before = std::chrono::steady_clock::now();
    console.Tick();
    console.QuerySerialErrors();
    // With nothing answering, both calls must still return well within ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Failed reads leave the last values in place.
    EXPECT_EQ(console.values.iCurrentPosition, 12345);
    EXPECT_EQ(console.values.fTemperature[0], temperature);

    // Closing still works on a vanished device, and the caption goes back to "open".
    console.TogglePort();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(console.values.strPortButton, "打开串口");

    // Plugged in again (a new line as COM1) and opened.
    Start();
    EXPECT_EQ(console.values.strPortButton, "关闭串口");
    console.QueryVersion();
    EXPECT_EQ(console.values.strHardwareVersion, "A4");
}

namespace {

// The setting commands of a log: its TX lines without a question mark.
std::vector<std::string> Settings(const std::string& log)
{
    std::vector<std::string> out;
    // Each "TX:" begins a logged command that ends at the next carriage return, so "TX:TE0\r\n"
    // yields "TE0". Commands containing '?' are dropped.
    for (std::size_t at = log.find("TX:"); at != std::string::npos; at = log.find("TX:", at + 1)) {
        // If no carriage return follows, find returns npos and substr takes the rest of the log.
        const std::string command = log.substr(at + 3, log.find('\r', at) - at - 3);
        if (command.find('?') == std::string::npos)
            out.push_back(command);
    }
    return out;
}

std::string Contents(const std::filesystem::path& file)
{
    // Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// A board set up by hand is saved; a fresh board gets the same set after
// the comparison, and only what differs is sent.
TEST_F(OnBoardSim, ParameterSetSavedFromOneBoardLoadsIntoAnother)
{
    testsupport::TempDir dir;
    const auto file = dir / "board.ini";
    // The first board reports version B2, so its version row will differ from the replacement's
    // A4.
    Start({"--motor-speed", "0", "--version", "B2"});
    console.values.strChannelPosition[1] = "23456";
    console.StoreChannel(2);
    // 60.0625 is 961 sixteenths, so it survives the save and the reload exactly.
    console.values.strAlarmLimit = "60.0625";
    console.SetAlarmLimit();
    // Index 1 turns the light-path check off, which the file records as TE=0.
    console.values.iPathCheck = 1;
    console.SetPathCheck();
    console.SaveParameters(file);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0], "板卡参数已保存到“" + file.string() + "”。");
    const std::string saved = Contents(file);
    // Values are saved in decimal. Channel 1 keeps its default of 10000, and the delay 10 and the
    // laser check 1 are board defaults read back.
    for (const char* line : {"VER=B2", "DECT=1", "TDET=10", "TE=0", "TA=60.0625", "GATE0=10000", "GATE1=23456"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    // The first board is closed and ended before the replacement starts.
    console.TogglePort();
    sim.reset();

    // The replacement board, at its defaults. Cancel first: nothing is sent.
    Start({"--motor-speed", "0"});
    sink.shown.clear();
    console.values.log.Clear();
    // Answering No to the comparison must stop the load before anything is sent.
    sink.answer = false;
    console.LoadParameters(file);
    // Nine rows are offered. The version row comes first, is compared, and is never written.
    ASSERT_EQ(sink.compared.size(), 9u);
    std::vector<std::string> differing;
    for (const auto& row : sink.compared)
        if (row.bDiffers)
            differing.push_back(row.strName + " " + row.strFile + "/" + row.strBoard);
    // Each row reads name, file value, board value. Only three differ from the replacement's
    // defaults: check on, 50 degrees, and channel 2 at 20000.
    EXPECT_EQ(differing, (std::vector<std::string>{"是否检测光路温度 否/是", "光路温度报警上限（度） 60.0625/50",
                                                   "通道2位置 23456/20000"}));
    EXPECT_EQ(sink.compared[0].strFile, "B2");
    EXPECT_EQ(sink.compared[0].strBoard, "A4");
    EXPECT_FALSE(sink.compared[0].bDiffers);
    // No setting went out; at most queries reached the log.
    EXPECT_TRUE(Settings(console.values.log.Text()).empty());

    sink.answer = true;
    console.values.log.Clear();
    console.LoadParameters(file);
    // Only the three differing values are written: TE0 for "check off", TA03C1 for 961 sixteenths,
    // and GATE1 with 0x5BA0 = 23456.
    EXPECT_EQ(Settings(console.values.log.Text()), (std::vector<std::string>{"TE0", "TA03C1", "GATE15BA0"}));
    ASSERT_FALSE(sink.shown.empty());
    // After writing, the console reads the values back and reports that three items match the
    // file.
    EXPECT_NE(sink.shown.back().find("写入 3 项参数，读回与文件一致"), std::string::npos) << sink.shown.back();
    EXPECT_EQ(console.values.strChannelPosition[1], "23456");
    EXPECT_EQ(console.values.strAlarmLimit, "60.0625");
    EXPECT_EQ(console.values.iPathCheck, 1);

    // The same file again: nothing to write.
    sink.compared.clear();
    console.LoadParameters(file);
    // The second load finds no difference and never reaches the comparison dialog.
    EXPECT_TRUE(sink.compared.empty());
    EXPECT_NE(sink.shown.back().find("相同，不需要写入"), std::string::npos);
}

// A board that falls silent or is unplugged is shown as not answering after
// a few polls, once; when it answers again the console says so.
TEST_F(OnBoardSim, SilentAndUnpluggedBoardsLookDead)
{
    Start({"--motor-speed", "0"});
    console.Tick();
    EXPECT_TRUE(console.values.bPositionRead);
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::Answering);

    // A command on the simulator's input; waiting for its echo makes sure it has taken effect
    // before the console polls.
    ASSERT_TRUE(sim->Write("fault silent\n"));
    ASSERT_EQ(sim->NextLine(), "fault silent");
    // After kSilentTicks polls without an answer, the state is Silent, and every one of those
    // polls clears the read flags.
    for (int i = 0; i < kinetra::CKinetraConsole::kSilentTicks; ++i) {
        console.Tick();
        EXPECT_FALSE(console.values.bPositionRead);
        EXPECT_EQ(console.values.bTemperatureRead, (std::array<bool, 4>{}));
    }
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::Silent);
    EXPECT_EQ(console.values.strBoardState, "板卡无应答");
    // One more tick: the state line has entered the log exactly once, and no dialog was shown.
    console.Tick();
    // A reference to the log's text, so it also sees lines added later.
    const std::string& log = console.values.log.Text();
    EXPECT_EQ(log, "—— 板卡无应答：连续 3 次轮询没有完整应答，位置和温度不是当前值 ——\n\n");
    EXPECT_TRUE(sink.shown.empty());

    ASSERT_TRUE(sim->Write("fault none\n"));
    ASSERT_EQ(sim->NextLine(), "fault none");
    // One good poll moves to AnsweringAgain and sets every read flag again.
    console.Tick();
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::AnsweringAgain);
    EXPECT_EQ(console.values.strBoardState, "板卡已恢复应答");
    EXPECT_TRUE(console.values.bPositionRead);
    EXPECT_EQ(console.values.bTemperatureRead, (std::array<bool, 4>{true, true, true, true}));
    EXPECT_NE(log.find("—— 板卡已恢复应答 ——\n\n"), std::string::npos);

    // Unplugged: the line goes away under the open port.
    ASSERT_TRUE(sim->Write("unplug\n"));
    ASSERT_EQ(sim->NextLine(), "unplugged");
    for (int i = 0; i < kinetra::CKinetraConsole::kSilentTicks; ++i)
        console.Tick();
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::Silent);
    EXPECT_FALSE(console.values.bPositionRead);

    // Plugged in again: a new line, opened anew.
    ASSERT_TRUE(sim->Write("plug\n"));
    // After "plug" the simulator prints the path of its new device.
    const std::string line = sim->NextLine();
    ASSERT_FALSE(line.empty());
    // Closing the stale port puts the state back to Closed.
    console.TogglePort();
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::Closed);
    CPortMap map;
    map.SetDevicePath(1, line);
    // COM1 now names the new device, and reopening it lets the next poll answer.
    port.SetPortMap(map);
    console.TogglePort();
    ASSERT_TRUE(port.IsOpen());
    console.Tick();
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::Answering);
    EXPECT_TRUE(console.values.bPositionRead);
}
