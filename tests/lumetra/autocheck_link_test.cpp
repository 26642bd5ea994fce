// The detection poll and its commands on a real pseudo-terminal, with the
// card played by the test: whatever bytes come back, the poll keeps its
// values, reads nothing it was not given and ends when no port is open.
#include "autocheck.h"

#include "languagetext.h"
#include "serialport.h"
#include "../support/pty.h"
#include "../support/recordingmessages.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace lumetra;
using std::chrono::milliseconds;

namespace {

// Answers each 21-byte frame with the next scripted reply (nothing for
// nullopt) and keeps the frames it was sent.
class ScriptedCard {
public:
    ScriptedCard(testsupport::Pty& pty, std::vector<std::optional<std::string>> replies)
        : thread_([this, &pty, replies = std::move(replies)] {
              for (const auto& reply : replies) {
                  std::string frame = pty.Read(21, milliseconds(3000));
                  if (frame.size() != 21)
                      return;
                  frames.push_back(frame);
                  if (reply)
                      pty.Write(*reply);
              }
          })
    {
    }
    ~ScriptedCard() { Join(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::string> frames;

private:
    std::thread thread_;
};

class AutoCheckLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
        port.SetNotifier([this](const std::string& t) { messages.shown.push_back(t); });
    }
    void Open()
    {
        CPortMap map;
        map.SetDevicePath(3, pty.SlavePath());
        port.SetPortMap(map);
        ASSERT_EQ(link.OpenPort(3), 0);
    }

    testsupport::Pty pty;
    testsupport::RecordingMessages messages;
    CSerialPort port;
    CardLink link{port, messages, [](milliseconds) {}};
};

const std::string kGood = "55300008000700C7051A\r"; // 50 %, running, YLR, waves 5 and 26
const std::string kCounters = "55310000002A00000064\r"; // 42 emissions, last 1 ms

TEST_F(AutoCheckLink, GarbageAnswersLeaveTheValuesAsTheyAre)
{
    Open();
    const std::string noise(2000, '\x93');
    std::vector<std::optional<std::string>> replies = {kGood, kCounters};
    // Each bad answer in place of the status and of the counters.
    const std::string bad[] = {
        "55300008000700C7051A",            // no carriage return (one short)
        "55185C00000000000000\r",          // another command's code
        "55300",                           // cut short
        noise,                             // 2,000 bytes of noise
        std::string(21, '\0'),             // zeros
    };
    for (const std::string& b : bad) {
        replies.push_back(b);
        replies.push_back(b);
    }
    ScriptedCard card(pty, replies);
    AutoCheckPoller poller(link);
    TickOutcome first = poller.Tick();
    ASSERT_TRUE(first.statusValid && first.countersValid);
    const AutoCheckValues before = poller.values;
    EXPECT_EQ(before.power, 50);
    EXPECT_EQ(before.currentWave, 26);
    EXPECT_EQ(before.emissionCount, 42);
    for (const std::string& b : bad) {
        SCOPED_TRACE(b.size());
        TickOutcome t = poller.Tick();
        EXPECT_FALSE(t.stop);
        EXPECT_FALSE(t.statusValid);
        EXPECT_FALSE(t.countersValid);
        EXPECT_EQ(poller.values.power, 50);
        EXPECT_EQ(poller.values.currentWave, 26);
        EXPECT_EQ(poller.values.emissionCount, 42);
        EXPECT_DOUBLE_EQ(poller.values.lastEmissionMs, 1.0);
    }
    card.Join();
    // Status and counters, one pair per tick.
    ASSERT_EQ(card.frames.size(), 12u);
    for (size_t i = 0; i < card.frames.size(); ++i)
        EXPECT_EQ(card.frames[i], i % 2 == 0 ? StatusQueryFrame() : CountersQueryFrame());
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(AutoCheckLink, OddCharactersInAnAnswerOfTheRightShapeAreReadAsAnswerDigits)
{
    Open();
    // Lower-case and punctuation where digits belong: the emission bits stay readable.
    ScriptedCard card(pty, {std::string("5530000a?!0\xff") + "0zC7\x01~a!\r", std::string("5531xx") + "zzzzzz!!!!!!!!\r"});
    AutoCheckPoller poller(link);
    TickOutcome t = poller.Tick();
    EXPECT_TRUE(t.statusValid);
    EXPECT_TRUE(t.countersValid);
    EXPECT_EQ(poller.values.running, kRadioOn); // 0xFF has bit 2 set
    EXPECT_EQ(poller.values.laserType, 0);
}

TEST_F(AutoCheckLink, AnEmissionIsRecordedWhenTheRunningSignalGoesOff)
{
    Open();
    const std::string running = "5530000CCD0400C7000B\r"; // 80 % (3277), running, waveform 11
    const std::string off = "55300000000000C70B0B\r";
    std::vector<std::optional<std::string>> replies;
    for (int i = 0; i < 3; ++i) {
        replies.push_back(running);
        replies.push_back("553100000001000004E2\r");
    }
    replies.push_back(off);
    replies.push_back("553100000001000004E2\r"); // 12.50 ms
    ScriptedCard card(pty, replies);
    AutoCheckPoller poller(link);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(poller.Tick().emission.has_value());
    TickOutcome t = poller.Tick();
    ASSERT_TRUE(t.emission.has_value());
    EXPECT_EQ(t.emission->ticks, 3);
    EXPECT_EQ(t.emission->wave, 11);
    EXPECT_EQ(t.emission->peakPercent, 80.0); // whole per cent
    EXPECT_DOUBLE_EQ(t.emission->durationMs, 12.5);
}

TEST_F(AutoCheckLink, WithoutAPortTheTickTellsTwiceAndStops)
{
    AutoCheckPoller poller(link);
    poller.values.power = 33;
    TickOutcome t = poller.Tick();
    EXPECT_TRUE(t.stop);
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"串口未打开!", "串口未打开!"}));
    EXPECT_EQ(poller.values.power, 33);
}

TEST_F(AutoCheckLink, CommandWithoutAnAnswerShowsTheNoAnswerText)
{
    Open();
    {
        ScriptedCard card(pty, {std::string("55100000000000000001\r"), std::nullopt, std::string("55")});
        // The answer's content is not examined, only that 21 bytes came.
        EXPECT_EQ(SendDetectionCommand(link, messages, ClearAlarmFrame()), kExchangeOk);
        EXPECT_TRUE(messages.shown.empty());
        EXPECT_EQ(SendDetectionCommand(link, messages, SwitchFrame(CardSwitch::LaserEnable, true)), kExchangeNoAnswer);
        EXPECT_EQ(SendDetectionCommand(link, messages, SwitchFrame(CardSwitch::RedLight, false)), kExchangeNoAnswer);
        card.Join();
        EXPECT_EQ(card.frames, (std::vector<std::string>{"55100000000000000001\r", "550D0000000000000001\r",
                                                          "550F0000000000000000\r"}));
    }
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"DLG_TEXT_COM_24", "DLG_TEXT_COM_24"}));

    // No port: the transport's message alone.
    messages.shown.clear();
    port.Close(3);
    EXPECT_EQ(SendDetectionCommand(link, messages, ClearAlarmFrame()), kExchangeNotOpen);
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"串口未打开!"}));
}

} // namespace
