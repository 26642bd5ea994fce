// The console's operations against a scripted board on a real
// pseudo-terminal: the frames that go out, what the replies change, and the
// traffic log.
#include "boardpeer.h"
#include "boardprotocol.h"
#include "console.h"
#include "programfolder.h"
#include "sharedfolder.h"

#include "../support/otheruser.h"
#include "../support/pty.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using kinetra::CKinetraConsole;
using kinetratest::BoardPeer;
using kinetratest::Framed;

namespace {

// Counts the reads and writes of the controls and records whether the poll timer runs.
class NullView : public kinetra::ConsoleView {
public:
    void ReadControls() override { ++reads; }
    void WriteControls() override { ++writes; }
    void ScrollLog() override {}
    void StartTimer() override { timer = true; }
    void StopTimer() override { timer = false; }
    int reads = 0;
    int writes = 0;
    bool timer = false;
};

class Sink : public kinetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    // Text and caption are joined by "|", so one string checks both.
    bool Ask(const std::string& text, const std::string& caption) override
    {
        asked.push_back(text + "|" + caption);
        return answer;
    }
    // Records the file offered and the rows compared, and answers with the same flag as Ask.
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

// A board that answers from a table of command → reply text (framed), and
// is silent for commands it does not know.
class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest()
    {
        // The port's waits are skipped, and its notices go to the sink with the console's
        // messages.
        port.SetSleeper([](std::chrono::milliseconds) {});
        port.SetNotifier([this](const std::string& t) { sink.shown.push_back(t); });
        CPortMap map;
        // In every test COM1 is the pseudo-terminal's slave side; the peer works the master side.
        map.SetDevicePath(1, pty.SlavePath());
        port.SetPortMap(map);
    }

    // Opens COM1 through the console, as the port button does.
    void Open()
    {
        console.TogglePort();
        ASSERT_TRUE(port.IsOpen());
    }

    std::vector<std::string> Commands() { return peer.Commands(); }
    const std::string& Log() { return console.values.log.Text(); }

    testsupport::Pty pty;
    std::map<std::string, std::string> replies;
    // The table is read when each command arrives, so a test may change replies between calls.
    BoardPeer peer{pty, [this](const std::string& c) {
                       auto it = replies.find(c);
                       return it == replies.end() ? std::string() : it->second;
                   }};
    NullView view;
    Sink sink;
    CSerialPort port;
    // Declared last, so view, sink and port exist before the console takes them.
    CKinetraConsole console{view, sink, port};
};

// Replies of a standard shape: "OK" at 6, hex4 at 8 … 11.
std::string Ok13(const std::string& head4, const std::string& hex4)
{
    // Ok13("SERR", "0005") is thirteen bytes, with the carriage return at offset 12.
    return Framed(head4 + "OK" + hex4);
}

} // namespace

TEST_F(ConsoleTest, PortButtonOpensAtBoardSettingsAndRunsTheTimer)
{
    console.TogglePort();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_TRUE(console.PortOpen(1));
    EXPECT_EQ(console.values.strPortButton, "关闭串口");
    EXPECT_TRUE(view.timer);
    termios t{};
    // The line settings are read from the slave side: the console set 115200 baud.
    ASSERT_EQ(::tcgetattr(pty.SlaveFd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));

    // The caption follows the selected port's flag.
    console.PortSelected(1);
    EXPECT_EQ(console.values.strPortButton, "打开串口");
    console.PortSelected(0);
    EXPECT_EQ(console.values.strPortButton, "关闭串口");

    console.TogglePort();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(console.PortOpen(1));
    EXPECT_EQ(console.values.strPortButton, "打开串口");
    EXPECT_FALSE(view.timer);
    EXPECT_TRUE(sink.shown.empty());

    // Open again after closing.
    console.TogglePort();
    // If reopening fails, the streamed text shows the failure notice.
    EXPECT_TRUE(port.IsOpen()) << (sink.shown.empty() ? "" : sink.shown[0]);
}

TEST_F(ConsoleTest, PortThatCannotOpenIsReportedAndStaysClosed)
{
    // Only COM3 is mapped, and to a path that cannot exist.
    CPortMap map;
    map.SetDevicePath(3, (std::string("/nonexistent/lw-board")));
    port.SetPortMap(map);
    // Index 2 selects COM3.
    console.values.iPortIndex = 2;
    console.TogglePort();
    EXPECT_EQ(sink.shown, std::vector<std::string>{"无法打开端口或端口已打开!请检查是否已被占用."});
    EXPECT_FALSE(console.PortOpen(3));
    EXPECT_EQ(console.values.strPortButton, "打开串口");
    EXPECT_FALSE(view.timer);

    sink.shown.clear();
    // Index -1 is no port at all and gets a message of its own.
    console.values.iPortIndex = -1;
    console.TogglePort();
    EXPECT_EQ(sink.shown, std::vector<std::string>{"选择正确的串口."});
}

TEST_F(ConsoleTest, ADeviceThisUserMayNotOpenIsNamedWithItsGroup)
{
    struct stat st{};
    ASSERT_EQ(::stat(pty.SlavePath().c_str(), &st), 0);
    // Mode 0 on the slave device makes it unopenable for any user without special rights.
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0), 0);
    // The open is tried as an unprivileged user, and the result comes back as "message|state".
    const std::optional<std::string> seen = testsupport::RunUnprivileged([this] {
        console.TogglePort();
        return (sink.shown.empty() ? std::string() : sink.shown[0]) + "|" + (console.PortOpen(1) ? "open" : "closed");
    });
    ::chmod(pty.SlavePath().c_str(), st.st_mode & 07777);
    ASSERT_TRUE(seen.has_value());
    // The expected text names the device, its owning group and the user: "nobody" when the tests
    // run as root, the current user otherwise.
    EXPECT_EQ(*seen, kinetra::DeniedPortText(pty.SlavePath(), lw::GroupName(st.st_gid),
                                             testsupport::RunsAsRoot() ? "nobody" : lw::CurrentUserName()) +
                         "|closed");
    EXPECT_NE(seen->find("adduser"), std::string::npos);
}

TEST_F(ConsoleTest, WithoutPortEveryButtonOnlyTellsSo)
{
    console.QueryVersion();
    console.SetAlarmLimit();
    console.QueryChannel(1);
    // Three different buttons give three identical notices, and nothing is logged or sent.
    EXPECT_EQ(sink.shown, (std::vector<std::string>(3, "串口未打开!")));
    EXPECT_EQ(Log(), "");
    EXPECT_TRUE(Commands().empty());
}

TEST_F(ConsoleTest, AlarmLimitFrameOrRefusal)
{
    Open();
    // Only the 50-degree frame needs an answer; the check here is on the frames.
    replies["TA0320"] = Framed("TAOK");
    struct Case { const char* typed; const char* frame; };
    // Limits go out in sixteenths of a degree: 50 × 16 = 800 = 0x320, and 4095.9375 × 16 = 65535 =
    // 0xFFFF. -1 and 4096 fall outside 0 to 4095.9375.
    const Case cases[] = {
        {"50", "\x02\x03TA0320\r"},
        {"-1", nullptr},
        {"4096", nullptr},
        {"4095.9375", "\x02\x03TAFFFF\r"},
        {"0", "\x02\x03TA0000\r"},
    };
    for (const auto& c : cases) {
        peer.Clear();
        sink.shown.clear();
        console.values.strAlarmLimit = c.typed;
        console.SetAlarmLimit();
        if (c.frame != nullptr) {
            ASSERT_EQ(peer.Frames().size(), 1u) << c.typed;
            EXPECT_EQ(peer.Frames()[0], c.frame);
            // Every accepted limit frame is nine bytes: header, "TA", four digits and the carriage
            // return.
            EXPECT_EQ(peer.Frames()[0].size(), 9u);
            EXPECT_TRUE(sink.shown.empty());
        } else {
            ::usleep(100000);
            // The pause before this check gives a wrongly sent frame time to arrive, so an empty
            // list means nothing went out.
            EXPECT_TRUE(peer.Frames().empty()) << c.typed;
            ASSERT_EQ(sink.shown.size(), 1u) << c.typed;
            // The refusal quotes the text as typed.
            EXPECT_NE(sink.shown[0].find(c.typed), std::string::npos);
        }
    }
}

TEST_F(ConsoleTest, AlarmLimitQueryDecodesSignedTemperature)
{
    Open();
    struct Case { const char* digits; const char* shown; };
    // The digits are read as signed sixteenths and shown with one decimal: 0x0320 = 800 gives
    // 50.0, and 0x7FFF = 32767 gives 2047.9375, shown as 2047.9.
    const Case cases[] = {{"FFF0", "-0.9"}, {"0320", "50.0"}, {"7FFF", "2047.9"}};
    for (const auto& c : cases) {
        replies["TA?"] = Framed(std::string("TA") + "OK" + c.digits);
        console.values.strAlarmLimit = "x";
        console.QueryAlarmLimit();
        EXPECT_EQ(console.values.strAlarmLimit, c.shown) << c.digits;
    }
    // Without "OK" the edit keeps its text; the RX line is still written.
    replies["TA?"] = Framed("TANG0320");
    console.QueryAlarmLimit();
    // The edit keeps the last decoded text.
    EXPECT_EQ(console.values.strAlarmLimit, "2047.9");
    EXPECT_NE(Log().find("RX:TANG0320\r\n\n"), std::string::npos);
}

TEST_F(ConsoleTest, RadioQueriesTakeOnlyOneOrZero)
{
    Open();
    struct Case { const char* digit; int before; int after; };
    // Board digit 1 sets radio index 0, and 0 sets index 1. Any other digit, or a letter, leaves
    // the index as it was, whether it was 0 or 1.
    const Case cases[] = {{"1", 1, 0}, {"0", 0, 1}, {"2", 0, 0}, {"2", 1, 1}, {"a", 1, 1}};
    for (const auto& c : cases) {
        replies["DECT?"] = Framed(std::string("DECTOK000") + c.digit);
        console.values.iLaserCheck = c.before;
        console.QueryLaserCheck();
        EXPECT_EQ(console.values.iLaserCheck, c.after) << "DECT? " << c.digit;

        replies["TE?"] = Framed(std::string("TEOK") + c.digit);
        console.values.iPathCheck = c.before;
        console.QueryPathCheck();
        EXPECT_EQ(console.values.iPathCheck, c.after) << "TE? " << c.digit;
    }
    // Index 0 sends "on" (DECT0001, TE1) and index 1 sends "off" (DECT0000, TE0).
    console.values.iLaserCheck = 0;
    console.SetLaserCheck();
    console.values.iLaserCheck = 1;
    console.SetLaserCheck();
    console.values.iPathCheck = 0;
    console.SetPathCheck();
    console.values.iPathCheck = 1;
    console.SetPathCheck();
    const auto commands = Commands();
    // Only the last four commands are checked; the queries from the loop come before them.
    const std::vector<std::string> tail(commands.end() - 4, commands.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"DECT0001", "DECT0000", "TE1", "TE0"}));
}

TEST_F(ConsoleTest, HardwareVersionTwiceShowsTwoCharacters)
{
    Open();
    // The third character of this body is 'O', not the simulator's ':'. Only the two characters
    // after it are kept, and a second query replaces the text rather than appending to it.
    replies["VER?"] = Framed("VEROA1");
    console.QueryVersion();
    console.QueryVersion();
    EXPECT_EQ(console.values.strHardwareVersion, "A1");
}

TEST_F(ConsoleTest, LoggedExchangeTextByteForByte)
{
    Open();
    // 0x000A = 10 replaces the typed 7.
    replies["TDET?"] = Ok13("TDET", "000A");
    console.values.strLaserDelay = "7";
    console.QueryLaserDelay();
    EXPECT_EQ(console.values.strLaserDelay, "10");
    // Byte for byte: TX, the command and CRLF; then RX, the reply without its header bytes, CRLF,
    // and a blank line.
    EXPECT_EQ(Log(), "TX:TDET?\r\nRX:TDETOK000A\r\n\n");
}

TEST_F(ConsoleTest, ShortReplyLogsTxOnlyAndKeepsTheValue)
{
    Open();
    // 12 bytes to a 13-byte query.
    replies["SERR?"] = std::string("\x02\x03SERROK0005", 12);
    console.values.iSerialErrors = 3;
    console.QuerySerialErrors();
    // A reply one byte short is not taken: the value stays, and only the TX line is logged.
    EXPECT_EQ(console.values.iSerialErrors, 3);
    EXPECT_EQ(Log(), "TX:SERR?\r\n");

    replies["SERR?"] = Ok13("SERR", "0005");
    console.QuerySerialErrors();
    // A complete reply then updates the value to 5.
    EXPECT_EQ(console.values.iSerialErrors, 5);
}

TEST_F(ConsoleTest, LongGarbledAndLowerCaseRepliesAreReadByTheRule)
{
    Open();
    // Longer than asked: the first 13 bytes are the reply.
    replies["IERR?"] = Ok13("IERR", "0010") + "garbage-garbage-garbage-garbage-garbage";
    console.QuerySpiErrors();
    EXPECT_EQ(console.values.iSpiErrors, 16);
    // Lower case "ok" is no "OK".
    replies["IERR?"] = Framed("IERRok0020");
    console.QuerySpiErrors();
    // A lower-case "ok" does not match, so 16 stays.
    EXPECT_EQ(console.values.iSpiErrors, 16);
    // Lower-case digits are read by the board's rule, not as hex.
    replies["IERR?"] = Framed("IERROK00a0");
    console.QuerySpiErrors();
    // The 'a' counts as 42, so "00a0" reads as 42 × 16 = 672 instead of 0xA0 = 160.
    EXPECT_EQ(console.values.iSpiErrors, 42 * 16);
}

TEST_F(ConsoleTest, LastAnswerTimeLogsNgWhenNothingComes)
{
    Open();
    console.values.iLastAnswerTime = 9;
    console.QueryLastAnswer();
    // With no reply, 9 is kept and the RX line is logged as "NG".
    EXPECT_EQ(console.values.iLastAnswerTime, 9);
    EXPECT_EQ(Log(), "TX:TIME?\r\nRX:NG\n\n");
    // The 14-byte TIME reply has no OK; 0x12AB = 4779.
    replies["TIME?"] = Framed("TIME00012AB");
    console.QueryLastAnswer();
    EXPECT_EQ(console.values.iLastAnswerTime, 0x12AB);
}

TEST_F(ConsoleTest, HiddenRowsSendTheirValues)
{
    Open();
    replies["STAB?"] = Ok13("STAB", "00C8");
    replies["STEP?"] = Ok13("STEP", "0040");
    replies["DLAY?"] = Ok13("DLAY", "0002");
    // The fields' starting texts go out: 100 = 0x64, 50 = 0x32 and 1.
    console.SetStabTime();
    console.SetMotorStep();
    console.SetMoveInterval();
    // 70000 does not fit four hex digits, so it is refused with a message and no fourth setting
    // goes out.
    console.values.strMotorStep = "70000";
    console.SetMotorStep();
    console.QueryStabTime();
    console.QueryMotorStep();
    console.QueryMoveInterval();
    EXPECT_EQ(Commands(), (std::vector<std::string>{"STAB0064", "STEP0032", "DLAY0001", "STAB?", "STEP?", "DLAY?"}));
    // The replies decode as 0xC8 = 200, 0x40 = 64 and 2.
    EXPECT_EQ(console.values.strStabTime, "200");
    EXPECT_EQ(console.values.strMotorStep, "64");
    EXPECT_EQ(console.values.strMoveInterval, "2");
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("电机步距“70000”"), std::string::npos);
}

// Only a text that is wholly a number of the field's kind and range goes
// out; anything else is refused with the field and the text as typed.
TEST_F(ConsoleTest, TypedValuesGoOutWholeOrNotAtAll)
{
    Open();
    struct Case {
        const char* typed;
        const char* command;  // nullptr: refused
        const char* shown;    // part of the refusal
    };
    // " 25 " is trimmed to 25 = 0x19, and 65535 = 0xFFFF is the largest value accepted. Decimals,
    // units, commas and signs are refused, each with its own wording.
    const Case delays[] = {
        {"10", "TDET000A", nullptr},
        {" 25 ", "TDET0019", nullptr},
        {"65535", "TDETFFFF", nullptr},
        {"0", "TDET0000", nullptr},
        {"abc", nullptr, "检测激光器状态延时“abc”不是整数"},
        {"25ms", nullptr, "检测激光器状态延时“25ms”不是整数"},
        {"1,5", nullptr, "“1,5”不是整数"},
        {"12.5", nullptr, "“12.5”不是整数"},
        {"", nullptr, "检测激光器状态延时为空"},
        {"-5", nullptr, "“-5”超出 0～65535 的范围"},
        {"65536", nullptr, "“65536”超出"},
        {"99999999999999999999", nullptr, "“99999999999999999999”超出"},
    };
    for (const auto& c : delays) {
        peer.Clear();
        sink.shown.clear();
        console.values.strLaserDelay = c.typed;
        console.SetLaserDelay();
        if (c.command != nullptr) {
            EXPECT_EQ(Commands(), std::vector<std::string>{c.command}) << c.typed;
            EXPECT_TRUE(sink.shown.empty()) << c.typed;
        } else {
            ::usleep(50000);
            EXPECT_TRUE(Commands().empty()) << c.typed;
            ASSERT_EQ(sink.shown.size(), 1u) << c.typed;
            EXPECT_NE(sink.shown[0].find(c.shown), std::string::npos) << sink.shown[0];
        }
    }

    // Only the zero frame is answered here. The 50.03 frame gets no reply, yet still brings no
    // message.
    replies["TA0000"] = Framed("TAOK");
    const Case limits[] = {
        {"1e-400", "TA0000", nullptr},
        {"50.03", "TA0320", nullptr},
        {"1,5", nullptr, "光路温度报警上限“1,5”不是数字"},
        {"abc", nullptr, "“abc”不是数字"},
        {"1.0 60.5", nullptr, "“1.0 60.5”不是数字"},
        {"1.060.5", nullptr, "“1.060.5”不是数字"},
        {"inf", nullptr, "“inf”不是数字"},
        {"1e400", nullptr, "“1e400”超出 0～4095.9375 度的范围"},
        {" ", nullptr, "光路温度报警上限为空"},
    };
    for (const auto& c : limits) {
        peer.Clear();
        sink.shown.clear();
        console.values.strAlarmLimit = c.typed;
        console.SetAlarmLimit();
        if (c.command != nullptr) {
            EXPECT_EQ(Commands(), std::vector<std::string>{c.command}) << c.typed;
            EXPECT_TRUE(sink.shown.empty()) << c.typed;
        } else {
            ::usleep(50000);
            EXPECT_TRUE(Commands().empty()) << c.typed;
            ASSERT_EQ(sink.shown.size(), 1u) << c.typed;
            EXPECT_NE(sink.shown[0].find(c.shown), std::string::npos) << sink.shown[0];
        }
    }
}

TEST_F(ConsoleTest, StoreChecksTheTextBeforeAskingAndAsksWithTheValue)
{
    Open();
    console.values.strChannelPosition[1] = "20000";
    // The letter O stands where the zeros belong, so the text is not an integer.
    console.values.strChannelPosition[2] = "2OOOO";
    sink.answer = false;
    // Store asks first, naming channel 2 and its value, and a No sends nothing.
    console.StoreButton(2);
    ::usleep(100000);
    EXPECT_TRUE(peer.Frames().empty());
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "确认保存当前电机位置?位置错误将导致光纤损坏！\n通道2位置：20000|保存通道位置");

    // A typo is refused before the question; nothing goes out.
    sink.answer = true;
    sink.asked.clear();
    // The typo in channel 3 is refused before any question is asked.
    console.StoreButton(3);
    ::usleep(100000);
    EXPECT_TRUE(peer.Frames().empty());
    EXPECT_TRUE(sink.asked.empty());
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("通道3位置“2OOOO”不是整数"), std::string::npos);

    console.StoreButton(2);
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // Channel 2 at 20000 goes out as index 1 and 0x4E20: twelve bytes with the framing.
    EXPECT_EQ(frames[0], std::string("\x02\x03GATE14E20\r", 12));

    // Out of range: refused, nothing sent.
    peer.Clear();
    sink.shown.clear();
    console.values.strChannelPosition[0] = "70000";
    // StoreChannel returns 1 on a refusal; 70000 exceeds 65535.
    EXPECT_EQ(console.StoreChannel(1), 1);
    ::usleep(100000);
    EXPECT_TRUE(peer.Frames().empty());
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find("通道1位置“70000”超出"), std::string::npos);
}

TEST_F(ConsoleTest, ChannelQueryTakesThePositionOnlyWithOk)
{
    Open();
    replies["GATE2?"] = Framed("GATE2OK7530");
    // Channel 3 is queried as "GATE2?", its index; 0x7530 = 30000.
    console.QueryChannel(3);
    EXPECT_EQ(console.values.strChannelPosition[2], "30000");
    console.values.strChannelPosition[2] = "123";
    replies["GATE2?"] = Framed("GATE2NG7530");
    console.QueryChannel(3);
    // An NG reply leaves the text as it was but is still logged.
    EXPECT_EQ(console.values.strChannelPosition[2], "123");
    EXPECT_NE(Log().find("RX:GATE2NG7530\r\n\n"), std::string::npos);
}

TEST_F(ConsoleTest, MoveLogsTheCommandBeforeTheBoardAnswers)
{
    Open();
    replies["MOVE3"] = Framed("MOVE3OK");
    const int writesBefore = view.writes;
    // Channel 4 goes out as MOVE3, and 0 means the board acknowledged.
    EXPECT_EQ(console.MoveToChannel(4), 0);
    EXPECT_EQ(Log(), "TX:MOVE3\r\nRX:MOVE3OK\r\n\n");
    // The view is refreshed at least twice during one move.
    EXPECT_GE(view.writes - writesBefore, 2);
    replies.erase("MOVE3");
    // Without a reply the move returns 1.
    EXPECT_EQ(console.MoveToChannel(4), 1);
}

// The arrows ask like the store button, naming the channel they overwrite
// and the motor's position; Cancel sends nothing and changes nothing.
TEST_F(ConsoleTest, JogAsksBeforeOverwritingTheSelectedChannel)
{
    Open();
    replies["CURR?"] = Ok13("CURR", "7530");  // 30000: where channel 3 stands
    // Channel 1 with step 10000: the motor's 30000 + 10000 = 40000.
    console.values.iChannel = 0;
    console.values.iStepChoice = 0;
    sink.answer = false;
    console.JogUp();
    // On Cancel only the position query went out, and channel 1 keeps 10000.
    EXPECT_EQ(Commands(), std::vector<std::string>{"CURR?"});
    EXPECT_EQ(console.values.strChannelPosition[0], "10000");
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "确认保存当前电机位置?位置错误将导致光纤损坏！\n"
                             "通道1位置：40000（电机当前位置 30000 + 10000）\n"
                             "注意：电机当前在通道3的位置，此操作改写的是通道1。|保存通道位置");

    sink.answer = true;
    peer.Clear();
    console.JogUp();
    // Once confirmed, the store goes out as GATE0 with 0x9C40 = 40000, and the position is read
    // again.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CURR?", "GATE09C40", "CURR?"}));
    EXPECT_EQ(console.values.strChannelPosition[0], "40000");
}

TEST_F(ConsoleTest, JogStopsWithoutAPosition)
{
    Open();
    // With no answer to "CURR?", the jog stops after the query and nothing is stored.
    console.JogDown();
    EXPECT_EQ(Commands(), std::vector<std::string>{"CURR?"});
    EXPECT_EQ(console.values.strChannelPosition[0], "10000");
}

TEST_F(ConsoleTest, JogBoundsNeverReachZeroOr65536)
{
    Open();
    struct Case { const char* position; int step; bool up; const char* stored; };
    const Case cases[] = {
        {"8000", 0, false, "22768"},  // 32768 − 10000
        {"EA60", 0, true, nullptr},   // 60000 + 10000 is not below 65536
        {"EA60", 1, true, "61000"},
        {"0064", 2, false, nullptr},  // 100 − 100 is not above 0
        {"0AD0", 0, false, nullptr},  // 2768 − 10000
        {"FF9B", 2, true, "65535"},
    };
    // Channel 2 (index 1) is the target each time. Step choices 0, 1 and 2 are 10000, 1000 and
    // 100. FF9B = 65435 + 100 = 65535 is still allowed, and EA60 = 60000 + 1000 = 61000.
    for (const auto& c : cases) {
        peer.Clear();
        replies["CURR?"] = Ok13("CURR", c.position);
        console.values.iStepChoice = c.step;
        console.values.iChannel = 1;
        // Fresh texts each round, so a stored value cannot be confused with the previous round's.
        console.values.strChannelPosition = {"1", "2", "3", "4"};
        if (c.up)
            console.JogUp();
        else
            console.JogDown();
        const auto commands = Commands();
        if (c.stored == nullptr) {
            EXPECT_EQ(commands, std::vector<std::string>{"CURR?"}) << c.position;
            EXPECT_EQ(console.values.strChannelPosition[1], "2");
        } else {
            std::string digits;
            // The expected digits come from the console's own Hex4; 22768, for example, gives
            // 58F0.
            kinetra::Hex4(std::stoll(c.stored), digits);
            EXPECT_EQ(commands, (std::vector<std::string>{"CURR?", "GATE1" + digits, "CURR?"})) << c.position;
            EXPECT_EQ(console.values.strChannelPosition[1], c.stored);
        }
        // The other channels are sent nowhere and keep their texts.
        EXPECT_EQ(console.values.strChannelPosition[0], "1");
        EXPECT_EQ(console.values.strChannelPosition[2], "3");
    }
}

TEST_F(ConsoleTest, TickWithoutIoTestReadsPositionAndTemperatures)
{
    Open();
    replies["CURR?"] = Ok13("CURR", "1234");
    replies["T0"] = Framed("T0OK0320");
    replies["T1"] = Framed("T1NG0190");
    replies["T2"] = Framed("T2XX0190");  // neither OK nor NG: unchanged
    // T3 silent: unchanged
    console.values.bOutRequested[0][0] = true;
    console.Tick();
    // A poll is the position and four temperature reads, in this order.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CURR?", "T0", "T1", "T2", "T3"}));
    EXPECT_EQ(console.values.iCurrentPosition, 0x1234);
    // Temperatures are sixteenths: 0x320 = 800 gives 50.0 and 0x190 = 400 gives 25.0. An NG reply
    // sets the status together with the value.
    EXPECT_FLOAT_EQ(console.values.fTemperature[0], 50.0f);
    EXPECT_FLOAT_EQ(console.values.fTemperature[1], 25.0f);
    EXPECT_EQ(console.values.strTempStatus[1], "NG");
    // T2's unknown status leaves its value and its status at their starting 0.0 and OK.
    EXPECT_FLOAT_EQ(console.values.fTemperature[2], 0.0f);
    EXPECT_EQ(console.values.strTempStatus[2], "OK");
    EXPECT_EQ(console.values.strTempStatus[3], "OK");
    // Polls are not logged.
    EXPECT_EQ(Log(), "");
}

TEST_F(ConsoleTest, IoTestModePushesTickedOutputsAndShowsTheBoard)
{
    Open();
    // Ticked before the mode is on: sent at the first tick after entering.
    console.values.bOutRequested[kinetra::Ch2][18 - 16] = true;
    console.values.bOutRequested[kinetra::Laser][13 - 3] = true;

    // Without the board's "DBG1OK" the mode stays off.
    console.ToggleIoTest();  // no reply: stays off
    EXPECT_FALSE(console.values.bIoTest);
    EXPECT_EQ(console.values.strIoButton, "进入IO测试模式");

    replies["DBG1"] = Framed("DBG1OK");
    console.ToggleIoTest();
    EXPECT_TRUE(console.values.bIoTest);
    EXPECT_EQ(console.values.strIoButton, "退出IO测试模式");

    // The board takes only LASER 13 (and has LASER 03 on); CH4 input pin 12 high.
    replies["OU0A1"] = replies["OU221"] = replies["OU0A0"] = Framed("OUOK");
    replies["CURR?"] = Ok13("CURR", "1234");
    for (const char* t : {"T0", "T1", "T2", "T3"})
        replies[t] = Framed(std::string(t) + "OK0190");
    // "OT?" lists five groups of three hex digits, Laser first. 0x401 is Laser bits 0 and 10, that
    // is, pins 03 and 13.
    replies["OT?"] = Framed("OTOK" + std::string("401") + "000000000000");
    // The last group, Ch4's inputs, reads 0x200, which is bit 9.
    replies["IN?"] = Framed("INOK" + std::string("000000000000") + "200");
    peer.Clear();
    console.Tick();
    auto commands = Commands();
    ASSERT_GE(commands.size(), 4u);
    // The differing outputs go first, in group order, then "IN?" and "OT?", then the usual poll.
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 4),
              (std::vector<std::string>{"OU0A1", "OU221", "IN?", "OT?"}));
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 4, commands.end()),
              (std::vector<std::string>{"CURR?", "T0", "T1", "T2", "T3"}));
    // The boxes show what the board reports.
    EXPECT_TRUE(console.values.bOutRequested[kinetra::Laser][0]);
    EXPECT_TRUE(console.values.bOutRequested[kinetra::Laser][10]);
    EXPECT_FALSE(console.values.bOutRequested[kinetra::Ch2][2]);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(console.values.bIn[kinetra::Ch4][k], k == 9) << k;
    EXPECT_NE(Log().find("TX:OU0A1\r\n"), std::string::npos);

    // Unticking LASER 13 sends "OU0A0" at the next tick.
    peer.Clear();
    console.values.bOutRequested[kinetra::Laser][10] = false;
    console.Tick();
    // A box that differs from the report sends its change at the next tick.
    EXPECT_EQ(Commands().front(), "OU0A0");

    // Leaving: "DBG0" whatever the answer.
    peer.Clear();
    console.ToggleIoTest();
    EXPECT_FALSE(console.values.bIoTest);
    EXPECT_EQ(console.values.strIoButton, "进入IO测试模式");
    EXPECT_EQ(Commands(), std::vector<std::string>{"DBG0"});
}

TEST_F(ConsoleTest, ClearAlarmIsLogged)
{
    Open();
    replies["TR"] = Framed("TROK");
    console.ClearAlarm();
    // The clear's exchange is logged like a query's.
    EXPECT_EQ(Log(), "TX:TR\r\nRX:TROK\r\n\n");
}

TEST_F(ConsoleTest, UnpluggedBoardDoesNotHangAndThePortReopens)
{
    Open();
    // Closing the master side makes the device go away under the open port.
    pty.CloseMaster();
    console.Tick();
    console.QueryVersion();
    console.TogglePort();
    EXPECT_FALSE(port.IsOpen());
    console.TogglePort();
    // Reopening a closed pseudo-terminal may fail, and the caption must match whichever happened.
    EXPECT_EQ(console.values.strPortButton, port.IsOpen() ? "关闭串口" : "打开串口");
}

// A board that stops answering costs each poll two questions, then one; the
// window says so once, and again when it answers.
TEST_F(ConsoleTest, SilentBoardIsAskedLessAndShownAsNotAnswering)
{
    Open();
    replies["CURR?"] = Ok13("CURR", "1234");
    for (const char* t : {"T0", "T1", "T2", "T3"})
        replies[t] = Framed(std::string(t) + "OK0190");
    console.Tick();
    // A board that answers is asked five commands per poll.
    EXPECT_EQ(Commands().size(), 5u);
    EXPECT_TRUE(console.values.bPositionRead);

    // A copy of the answers, to restore the board later.
    const auto answering = replies;
    replies.clear();
    for (int i = 0; i < CKinetraConsole::kSilentTicks; ++i) {
        peer.Clear();
        console.Tick();
        // A silent board is asked the position and the first temperature, and then the poll stops.
        EXPECT_EQ(Commands(), (std::vector<std::string>{"CURR?", "T0"})) << i;
        // The state turns Silent only at the last of the kSilentTicks polls.
        EXPECT_EQ(console.values.boardState,
                  i + 1 < CKinetraConsole::kSilentTicks ? kinetra::BoardState::Answering : kinetra::BoardState::Silent);
    }
    EXPECT_FALSE(console.values.bPositionRead);
    EXPECT_EQ(console.values.iCurrentPosition, 0x1234);  // kept, greyed by the window
    peer.Clear();
    console.Tick();
    // Once the board is Silent, a poll asks only for the position.
    EXPECT_EQ(Commands(), std::vector<std::string>{"CURR?"});
    // The change is logged once, and the line counts three polls.
    EXPECT_EQ(Log(), "—— 板卡无应答：连续 3 次轮询没有完整应答，位置和温度不是当前值 ——\n\n");
    EXPECT_TRUE(sink.shown.empty());

    // One command that the board leaves unanswered does not end the poll.
    replies = answering;
    replies.erase("T1");
    peer.Clear();
    console.Tick();
    // Answers bring the full poll back, and the missing T1 reply clears only its own flag.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CURR?", "T0", "T1", "T2", "T3"}));
    EXPECT_EQ(console.values.boardState, kinetra::BoardState::AnsweringAgain);
    EXPECT_EQ(console.values.bTemperatureRead, (std::array<bool, 4>{true, false, true, true}));
    EXPECT_NE(Log().find("—— 板卡已恢复应答 ——\n\n"), std::string::npos);
}

TEST_F(ConsoleTest, ClearThatTheBoardDoesNotAnswerSaysSo)
{
    Open();
    console.ClearAlarm();
    ASSERT_EQ(sink.shown.size(), 1u);
    // An unanswered "TR" gets a message, unlike an unanswered poll.
    EXPECT_EQ(sink.shown[0], "板卡没有应答“清除温度报警”，温度报警可能没有清除。");
    EXPECT_EQ(Commands(), std::vector<std::string>{"TR"});
}

// The transport holds one device: a second port is not opened while the
// first is open, so "关闭串口" never closes a device it did not open.
TEST_F(ConsoleTest, SecondPortWaitsUntilTheFirstIsClosed)
{
    testsupport::Pty second;
    CPortMap map;
    map.SetDevicePath(1, pty.SlavePath());
    // COM2 is a second pseudo-terminal.
    map.SetDevicePath(2, second.SlavePath());
    port.SetPortMap(map);
    Open();
    console.PortSelected(1);
    EXPECT_EQ(console.values.strPortButton, "打开串口");
    console.TogglePort();
    // With COM1 open, opening COM2 is refused with a message naming both ports.
    EXPECT_EQ(sink.shown, std::vector<std::string>{"COM1 已打开。请先关闭 COM1，再打开 COM2。"});
    EXPECT_TRUE(console.PortOpen(1));
    EXPECT_FALSE(console.PortOpen(2));
    EXPECT_EQ(console.values.strPortButton, "打开串口");
    // COM1 still talks to its board.
    replies["VER?"] = Framed("VER:A4");
    console.QueryVersion();
    EXPECT_EQ(console.values.strHardwareVersion, "A4");

    console.PortSelected(0);
    // COM1 is selected again so that the toggle closes it, which also stops the timer.
    console.TogglePort();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(view.timer);
    console.PortSelected(1);
    // Only now does COM2 open.
    console.TogglePort();
    EXPECT_TRUE(console.PortOpen(2));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(console.values.strPortButton, "关闭串口");
}

// Letting go of the board in the IO test mode turns the outputs off and
// leaves the mode; without the board's word the operator decides.
TEST_F(ConsoleTest, LettingGoInIoTestModeLeavesTheModeFirst)
{
    Open();
    replies["DBG1"] = Framed("DBG1OK");
    console.ToggleIoTest();
    ASSERT_TRUE(console.values.bIoTest);
    // The board is taken to report Laser 13, Ch1's first pin and Ch2 pin 18 as on; only the first
    // two are also requested.
    console.values.bOutReported[kinetra::Laser][10] = true;
    console.values.bOutReported[kinetra::Ch1][0] = true;
    console.values.bOutReported[kinetra::Ch2][2] = true;
    console.values.bOutRequested[kinetra::Laser][10] = true;
    console.values.bOutRequested[kinetra::Ch1][0] = true;

    // A silent board: two outputs unanswered, the rest not asked, then DBG0.
    peer.Clear();
    sink.answer = false;
    // The question names the action passed in, and declining it makes the call return false.
    EXPECT_FALSE(console.ReadyToLetGo("关闭 Kinetra"));
    EXPECT_EQ(Commands(), (std::vector<std::string>{"OU0A0", "OU100", "DBG0"}));
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "板卡没有确认退出IO测试模式，输出可能仍只受此软件控制、不受外控。仍要关闭 Kinetra?|"
                             "退出IO测试模式");
    // The console leaves the mode even without the board's word.
    EXPECT_FALSE(console.values.bIoTest);
    EXPECT_EQ(console.values.strIoButton, "进入IO测试模式");

    replies["DBG1"] = Framed("DBG1OK");
    console.ToggleIoTest();
    console.values.bOutReported[kinetra::Ch2][2] = true;
    // All three off commands and "DBG0" are answered this time.
    replies["OU220"] = replies["OU0A0"] = replies["OU100"] = Framed("OUOK");
    replies["DBG0"] = Framed("DBG0OK");
    peer.Clear();
    sink.asked.clear();
    // With every reply in hand there is no question, and the call returns true.
    EXPECT_TRUE(console.ReadyToLetGo("关闭串口"));
    // What was on as far as the board said goes off.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"OU0A0", "OU100", "OU220", "DBG0"}));
    EXPECT_TRUE(sink.asked.empty());
    // Both the reported and the requested boxes end up all off.
    EXPECT_FALSE(console.values.bOutReported[kinetra::Ch2][2]);
    for (const auto& row : console.values.bOutRequested)
        for (bool on : row)
            EXPECT_FALSE(on);

    // Out of the mode there is nothing to do.
    peer.Clear();
    // Out of the mode the call returns true and sends nothing.
    EXPECT_TRUE(console.ReadyToLetGo("关闭串口"));
    ::usleep(50000);
    EXPECT_TRUE(Commands().empty());
}
