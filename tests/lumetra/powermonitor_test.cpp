#include "powermonitor.h"

#include "programfolder.h"
#include "readwriteoperate.h"

#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <deque>

using namespace lumetra;
using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

TEST(PowerMonitorAnswers, ValueOfAnAnswer)
{
    struct Case {
        std::string bytes;
        double value;
    } cases[] = {
        {"ROP: 87.5\r", 87.5},
        {"ROP: Off\r", 0},
        {"ROP\r", 0},
        {"RPP: 1234.5678\r", 1234.5678}, // 9 characters
        {"RPP: 1234.56789\r", 0},        // 10
        {"ROP: 1234567890\r", 0},
        {"ROP: 12 W\r99", 12},               // nothing after the CR counts
        {"ROP: 1.2.3\r", 1.2},
        {"ROP: .\r", 0},
        {"ROP: 0x1F\r", 1},                  // letters skipped, digits kept
        {std::string("ROP: 5\0\x01" "0\r", 10), 50},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(ParseLaserValue(c.bytes), c.value) << c.bytes;
}

TEST(PowerMonitorAnswers, OnlyEndedAnswersOfTheTwoCommandsCount)
{
    MonitorValues v;
    v.dOutputPower = 42.9;
    v.dPeakPower = 7;

    // Without a CR nothing changes.
    for (const auto& a : ReadLaserAnswers("ROP: 87.5"))
        ApplyLaserAnswer(a, v);
    EXPECT_DOUBLE_EQ(v.dOutputPower, 42.9);

    for (const auto& a : ReadLaserAnswers("ROP: 87.5\r"))
        ApplyLaserAnswer(a, v);
    EXPECT_DOUBLE_EQ(v.dOutputPower, 87.5);
    EXPECT_EQ(v.iPreviousOutputPower, 42);

    // Both answers in one read, the second one cut off.
    auto answers = ReadLaserAnswers("RPP: 120\rROP: 90\rRPP: 1");
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers)
        ApplyLaserAnswer(a, v);
    EXPECT_DOUBLE_EQ(v.dPeakPower, 120);
    EXPECT_DOUBLE_EQ(v.dOutputPower, 90);
    EXPECT_EQ(v.iPreviousOutputPower, 87);

    // Garbage, lower case and a foreign echo are no reading.
    for (const auto& a : ReadLaserAnswers("xROP: 5\rrop: 6\rSTA: 7\r"))
        EXPECT_EQ(a.kind, LaserAnswerKind::None);

    // A full read without a terminator: no answer, and nothing past it read.
    std::string full(kLaserReceiveSize, '7');
    full.replace(0, 3, "ROP");
    EXPECT_TRUE(ReadLaserAnswers(full).empty());
    EXPECT_EQ(ReadLaserAnswer(full).kind, LaserAnswerKind::None);
    EXPECT_EQ(ReceivedMessage(full), "接收到服务器信息：" + full + "\r\n");
}

TEST(PowerMonitorTexts, TimePrefixAndRowTime)
{
    LocalTime t{2026, 4, 3, 9, 5, 7, 42};
    EXPECT_EQ(MonitorMessage(t, "关闭服务器"), "(26-04-03 09:05:07)关闭服务器");
    EXPECT_EQ(RowTime(t), "26年04月03日 09:05:07");
    // Bytes that are not text show as replacement characters.
    EXPECT_EQ(ReceivedMessage("R\xff\r"), "接收到服务器信息：R\xEF\xBF\xBD\r\r\n");
}

TEST(PowerMonitorSettings, AddressAndPortTexts)
{
    int b[4] = {9, 9, 9, 9};
    EXPECT_TRUE(ParseIPv4("192.168.0.10", b));
    EXPECT_EQ(FormatIPv4(b), "192.168.0.10");
    for (const char* bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4.5", "a.b.c.d", "1..2.3", " 1.2.3.4", "0001.2.3.4"}) {
        int keep[4] = {1, 2, 3, 4};
        EXPECT_FALSE(ParseIPv4(bad, keep)) << bad;
        EXPECT_EQ(FormatIPv4(keep), "1.2.3.4");
    }
    EXPECT_EQ(LaserPortNumber("10001"), 10001);
    EXPECT_EQ(LaserPortNumber("80abc"), 80);
    EXPECT_EQ(LaserPortNumber("abc"), 0);
    EXPECT_EQ(LaserPortNumber("70000"), 0);
    EXPECT_EQ(LaserPortNumber("-1"), 0);
}

TEST(PowerMonitorSettings, SaveWritesTheAddressAsNumbersAndTheRestAsTyped)
{
    TempDir dir;
    SetProgramFolder(dir.path());
    struct Restore {
        ~Restore() { SetProgramFolder({}); }
    } restore;
    CReadWriteOperate ini;

    DrawSettings absent = ReadDrawSettings(ini);
    EXPECT_EQ(absent.strIP, "");
    EXPECT_EQ(absent.iXMax, 0);
    EXPECT_EQ(absent.iYMax, 0);

    DrawSettings s;
    const int address[4] = {10, 0, 0, 7};
    SaveDrawSettings(ini, address, "10001", "1200", "abc", s);
    EXPECT_EQ(s.iXMax, 1200);
    EXPECT_EQ(s.iYMax, 0);
    std::string text = ReadAll(dir.path() / "system.ini");
    EXPECT_NE(text.find("IP=10.0.0.7"), std::string::npos) << text;
    EXPECT_NE(text.find("EPort=10001"), std::string::npos);
    EXPECT_NE(text.find("XMAX=1200"), std::string::npos);
    EXPECT_NE(text.find("YMAX=abc"), std::string::npos);

    DrawSettings back = ReadDrawSettings(ini);
    EXPECT_EQ(back.strIP, "10.0.0.7");
    EXPECT_EQ(back.strEPort, "10001");
    EXPECT_EQ(back.iXMax, 1200);
    EXPECT_EQ(back.iYMax, 0);
}

std::vector<std::string> Labels(const PlotFrame& f, std::size_t from)
{
    std::vector<std::string> out;
    for (std::size_t i = from; i < from + 6; ++i)
        out.push_back(f.texts[i].text);
    return out;
}

TEST(PowerMonitorPlot, TickLabels)
{
    using V = std::vector<std::string>;
    struct Case {
        int xLimit, yLimit;
        int xStep, yStep;
        V xLabels, yLabels;
    } cases[] = {
        {1000, 100, 2, 20, V{"0", "200", "400", "600", "800", "1000"}, V{"0", "20", "40", "60", "80", "100"}},
        {1200, 1000, 3, 200, V{"0", "300", "600", "900", "1200", "1500"}, V{"0", "200", "400", "600", "800", "1000"}},
        {0, 0, 0, 0, V(6, "0"), V(6, "0")},
        {99, 3, 0, 1, V(6, "0"), V{"0", "1", "2", "3", "4", "5"}},
    };
    for (const auto& c : cases) {
        PlotFrame f = MakePlotFrame(600, 300, c.xLimit, c.yLimit);
        EXPECT_EQ(f.xStep, c.xStep) << c.xLimit;
        EXPECT_EQ(f.yStep, c.yStep) << c.yLimit;
        ASSERT_EQ(f.texts.size(), 14u);
        EXPECT_EQ(Labels(f, 2), c.xLabels) << c.xLimit;
        EXPECT_EQ(Labels(f, 8), c.yLabels) << c.yLimit;
    }
}

TEST(PowerMonitorPlot, GeometryFromTheOrigin)
{
    PlotFrame f = MakePlotFrame(600, 300, 1000, 100);
    EXPECT_EQ(f.xSpacing, 100);
    EXPECT_EQ(f.ySpacing, 50);
    // Origin 40 px right of the left edge, 20 px above the bottom.
    ASSERT_EQ(f.axes.size(), 2u);
    EXPECT_EQ(f.axes[0].x1, 40);
    EXPECT_EQ(f.axes[0].y1, 280);
    EXPECT_EQ(f.axes[0].x2, 40 + 550);
    EXPECT_EQ(f.axes[1].y2, 280 - 280);
    EXPECT_EQ(f.texts[0].text, "T(ms)");
    EXPECT_EQ(f.texts[0].x, 40 + 530);
    EXPECT_EQ(f.texts[0].y, 270);
    EXPECT_EQ(f.texts[1].text, "P(w)");
    EXPECT_EQ(f.texts[1].x, 20);
    EXPECT_EQ(f.texts[1].y, 10);
    // Third X tick and its label; third Y label.
    EXPECT_EQ(f.ticks[2].x1, 240);
    EXPECT_EQ(f.ticks[2].y2, 268);
    EXPECT_EQ(f.texts[4].x, 230);
    EXPECT_EQ(f.texts[4].y, 285);
    EXPECT_EQ(f.texts[10].x, 5);
    EXPECT_EQ(f.texts[10].y, 280 - 110);

    // Sample 3 from 40 W to 55.9 W: x 100 × 3 / 2, y 50 × 40 / 20.
    PlotLine line{};
    ASSERT_TRUE(SampleLine(f, {3, 40, 55.9}, line));
    EXPECT_EQ(line.x1, 40 + 150);
    EXPECT_EQ(line.y1, 280 - 100);
    EXPECT_EQ(line.x2, 40 + 200);
    EXPECT_EQ(line.y2, 280 - 139); // 139.75 truncated

    // No step, no scale: the sample is not drawn (and nothing divides by 0).
    EXPECT_FALSE(SampleLine(MakePlotFrame(600, 300, 0, 100), {1, 1, 2}, line));
    EXPECT_FALSE(SampleLine(MakePlotFrame(600, 300, 1000, 0), {1, 1, 2}, line));
    // A huge reading stays a drawable line.
    ASSERT_TRUE(SampleLine(MakePlotFrame(600, 300, 1000, 1), {0, 0, 999999999}, line));
    EXPECT_LT(line.y2, 0);
}

// The card and the laser as scripted answers.
class ScriptedTransport : public MonitorTransport {
public:
    std::deque<std::pair<int, std::string>> cardAnswers;
    std::vector<std::string> framesSent;
    int laserPolls = 0;

    int CardExchange(const std::string& frame, std::string& answer) override
    {
        framesSent.push_back(frame.substr(2, 2));
        if (cardAnswers.empty()) {
            answer.clear();
            return 2;
        }
        auto [r, a] = cardAnswers.front();
        cardAnswers.pop_front();
        answer = a;
        return r;
    }
    void PollLaser() override { ++laserPolls; }
};

std::string Status(char signals, std::string_view wave = "00")
{
    std::string a = "5530" + std::string(16, '0') + "\r";
    a[11] = signals;
    a.replace(18, 2, wave);
    return a;
}

std::string Counters(std::string_view hundredths)
{
    std::string a = "5531" + std::string(16, '0') + "\r";
    a.replace(12, 8, hundredths);
    return a;
}

TEST(PowerMonitorTick, EmissionFromStartToRow)
{
    ScriptedTransport t;
    MonitorValues v;
    int counter = 0;
    LocalClock clock = [] { return LocalTime{2026, 12, 13, 20, 1, 2, 0}; };

    // Twelve samples of waveform 26, then the end with a duration of 123.45 ms.
    for (int i = 0; i < 12; ++i)
        t.cardAnswers.push_back({0, Status('7', "1A")});
    t.cardAnswers.push_back({0, Status('0', "1A")});
    t.cardAnswers.push_back({0, Counters("00003039")});

    for (int i = 0; i < 12; ++i) {
        v.iPreviousOutputPower = static_cast<int>(v.dOutputPower);
        v.dOutputPower = 10.0 * (i + 1);
        v.dPeakPower = 100.0 + i;
        MonitorTickOutcome o = MonitorTick(t, v, counter, clock);
        EXPECT_TRUE(o.statusRead);
        EXPECT_EQ(o.clearPlot, i == 0);
        ASSERT_TRUE(o.hasSample);
        EXPECT_EQ(o.sample.k, i);
        EXPECT_FALSE(o.hasRow);
    }
    EXPECT_EQ(v.iWaveNumber, 26);
    EXPECT_EQ(v.iEmitting, 1);
    EXPECT_EQ(counter, 12);
    // Captured at the tenth sample.
    EXPECT_DOUBLE_EQ(v.dCapturedOutputPower, 100);
    EXPECT_DOUBLE_EQ(v.dCapturedPeakPower, 109);

    MonitorTickOutcome end = MonitorTick(t, v, counter, clock);
    EXPECT_FALSE(end.hasSample);
    ASSERT_TRUE(end.hasRow);
    EXPECT_EQ(end.row, (std::vector<std::string>{"26年12月13日 20:01:02", "26", "100.000000",
                                                 "109.000000", "123.450000"}));
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(t.laserPolls, 13);
    EXPECT_EQ(t.framesSent.back(), "31");

    // Idle: no row, no sample.
    t.cardAnswers.push_back({0, Status('C', "1A")});
    MonitorTickOutcome idle = MonitorTick(t, v, counter, clock);
    EXPECT_FALSE(idle.hasRow);
    EXPECT_FALSE(idle.hasSample);
    EXPECT_EQ(t.framesSent.back(), "30");
}

TEST(PowerMonitorTick, BadCardAnswersKeepWhatTheyWouldHaveChanged)
{
    ScriptedTransport t;
    MonitorValues v;
    v.dEmissionDuration = 5.5;
    v.iWaveNumber = 3;
    int counter = 0;
    LocalClock clock = [] { return LocalTime{}; };

    t.cardAnswers.push_back({0, Status('4', "03")});
    MonitorTick(t, v, counter, clock);
    ASSERT_EQ(counter, 1);

    // Silent card, a foreign code and a short answer: still emitting.
    std::string foreign = Status('0', "05");
    foreign.replace(2, 2, "18");
    t.cardAnswers.push_back({2, ""});
    t.cardAnswers.push_back({0, foreign});
    t.cardAnswers.push_back({0, Status('0').substr(0, 20)});
    for (int i = 0; i < 3; ++i) {
        MonitorTickOutcome o = MonitorTick(t, v, counter, clock);
        EXPECT_FALSE(o.statusRead);
        EXPECT_TRUE(o.hasSample);
    }
    EXPECT_EQ(v.iWaveNumber, 3);
    EXPECT_EQ(counter, 4);
    EXPECT_EQ(t.laserPolls, 4);

    // The end with a counters answer that does not come: the previous
    // duration, and the powers of earlier emissions (none yet).
    t.cardAnswers.push_back({0, Status('0', "03")});
    t.cardAnswers.push_back({2, ""});
    MonitorTickOutcome o = MonitorTick(t, v, counter, clock);
    ASSERT_TRUE(o.hasRow);
    EXPECT_EQ(o.row[2], "0.000000");
    EXPECT_EQ(o.row[4], "5.500000");
    EXPECT_EQ(counter, 0);
}

} // namespace
