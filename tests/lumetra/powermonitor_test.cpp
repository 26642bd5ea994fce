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
    ASSERT_TRUE(SaveDrawSettings(ini, address, "10001", "1200", "abc", s));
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

    // A settings file that cannot be replaced: nothing changes, and it says so.
    std::filesystem::remove(dir.path() / "system.ini");
    std::filesystem::create_directory(dir.path() / "system.ini");
    const int other[4] = {1, 2, 3, 4};
    EXPECT_FALSE(SaveDrawSettings(ini, other, "1", "2", "3", s));
    EXPECT_EQ(s.strIP, "10.0.0.7");
    EXPECT_EQ(s.iXMax, 1200);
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
    bool linked = true;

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
    bool LaserLinked() const override { return linked; }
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

// The laser's answers to the last question, as the socket delivers them.
void LaserAnswers(LaserPoll& laser, MonitorValues& v, double output, double peak)
{
    for (const LaserAnswer& a : {LaserAnswer{LaserAnswerKind::OutputPower, output},
                                 LaserAnswer{LaserAnswerKind::PeakPower, peak}}) {
        ApplyLaserAnswer(a, v);
        laser.Answered(a);
    }
}

const LaserPoll::Clock::time_point kT0{};

TEST(PowerMonitorTick, EmissionFromStartToRow)
{
    ScriptedTransport t;
    MonitorValues v;
    LaserPoll laser;
    int counter = 0;
    LocalClock clock = [] { return LocalTime{2026, 12, 13, 20, 1, 2, 0}; };

    // Twelve samples of waveform 26, then the end with a duration of 123.45 ms.
    for (int i = 0; i < 12; ++i)
        t.cardAnswers.push_back({0, Status('7', "1A")});
    t.cardAnswers.push_back({0, Status('0', "1A")});
    t.cardAnswers.push_back({0, Counters("00003039")});

    for (int i = 0; i < 12; ++i) {
        LaserAnswers(laser, v, 10.0 * (i + 1), 100.0 + i);
        MonitorTickOutcome o = MonitorTick(t, v, counter, laser, kT0, clock);
        EXPECT_TRUE(o.statusRead);
        EXPECT_EQ(o.clearPlot, i == 0);
        ASSERT_TRUE(o.hasSample);
        EXPECT_EQ(o.sample.k, i);
        EXPECT_TRUE(o.sample.measured);
        EXPECT_FALSE(o.hasRow);
    }
    EXPECT_EQ(v.iWaveNumber, 26);
    EXPECT_EQ(v.iEmitting, 1);
    EXPECT_EQ(counter, 12);
    // Captured at the tenth sample.
    EXPECT_EQ(v.capturedOutputPower, 100);
    EXPECT_EQ(v.capturedPeakPower, 109);

    MonitorTickOutcome end = MonitorTick(t, v, counter, laser, kT0, clock);
    EXPECT_FALSE(end.hasSample);
    ASSERT_TRUE(end.hasRow);
    EXPECT_EQ(end.rowMark, RowMark::None);
    EXPECT_EQ(end.row, (std::vector<std::string>{"26年12月13日 20:01:02", "26", "100.000000",
                                                 "109.000000", "123.450000"}));
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(t.laserPolls, 13);
    EXPECT_EQ(t.framesSent.back(), "31");

    // Idle: no row, no sample.
    t.cardAnswers.push_back({0, Status('C', "1A")});
    MonitorTickOutcome idle = MonitorTick(t, v, counter, laser, kT0, clock);
    EXPECT_FALSE(idle.hasRow);
    EXPECT_FALSE(idle.hasSample);
    EXPECT_EQ(t.framesSent.back(), "30");
}

TEST(PowerMonitorTick, BadCardAnswersKeepWhatTheyWouldHaveChanged)
{
    ScriptedTransport t;
    MonitorValues v;
    LaserPoll laser;
    v.dEmissionDuration = 5.5;
    v.iWaveNumber = 3;
    int counter = 0;
    LocalClock clock = [] { return LocalTime{}; };

    t.cardAnswers.push_back({0, Status('4', "03")});
    MonitorTick(t, v, counter, laser, kT0, clock);
    ASSERT_EQ(counter, 1);

    // Silent card, a foreign code and a short answer: still emitting.
    std::string foreign = Status('0', "05");
    foreign.replace(2, 2, "18");
    t.cardAnswers.push_back({2, ""});
    t.cardAnswers.push_back({0, foreign});
    t.cardAnswers.push_back({0, Status('0').substr(0, 20)});
    for (int i = 0; i < 3; ++i) {
        MonitorTickOutcome o = MonitorTick(t, v, counter, laser, kT0, clock);
        EXPECT_FALSE(o.statusRead);
        EXPECT_TRUE(o.hasSample);
    }
    EXPECT_EQ(v.iWaveNumber, 3);
    EXPECT_EQ(counter, 4);
    EXPECT_EQ(t.laserPolls, 4);

    // The end with a counters answer that does not come: the previous
    // duration.
    t.cardAnswers.push_back({0, Status('0', "03")});
    t.cardAnswers.push_back({2, ""});
    MonitorTickOutcome o = MonitorTick(t, v, counter, laser, kT0, clock);
    ASSERT_TRUE(o.hasRow);
    EXPECT_EQ(o.row[4], "5.500000");
    EXPECT_EQ(counter, 0);
}

// A power nobody read is not a measurement: an emission ended before its
// tenth sample, or a laser that did not answer at it, gives a row with the
// laser's columns empty and the reason as a sixth column, never 0 W or an
// earlier emission's powers.
TEST(PowerMonitorTick, PowersNotReadAreMarkedNotWritten)
{
    LocalClock clock = [] { return LocalTime{2026, 1, 2, 3, 4, 5, 0}; };
    struct Case {
        const char* name;
        int samples;
        bool answersAtTenth; // the laser answered before the tenth sample's tick
        bool onlyOutput;
        RowMark mark;
        std::string output, peak;
    };
    const Case cases[] = {
        {"whole", 12, true, false, RowMark::None, "150.000000", "160.000000"},
        {"too short", 9, true, false, RowMark::TooShort, "", ""},
        {"one sample", 1, true, false, RowMark::TooShort, "", ""},
        {"laser silent", 12, false, false, RowMark::LaserNotRead, "", ""},
        {"peak not read", 12, true, true, RowMark::LaserNotRead, "150.000000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        MonitorValues v;
        LaserPoll laser;
        int counter = 0;
        // An earlier emission's powers must not be taken for this one's.
        v.capturedOutputPower = 999;
        v.capturedPeakPower = 999;
        for (int i = 0; i < c.samples; ++i) {
            const bool answer = i != 9 || c.answersAtTenth;
            if (answer) {
                ApplyLaserAnswer({LaserAnswerKind::OutputPower, 150}, v);
                laser.Answered({LaserAnswerKind::OutputPower, 150});
                if (!c.onlyOutput)
                    laser.Answered({LaserAnswerKind::PeakPower, 160});
            }
            t.cardAnswers.push_back({0, Status('4', "02")});
            MonitorTickOutcome o = MonitorTick(t, v, counter, laser, kT0, clock);
            EXPECT_EQ(o.sample.measured, answer) << i;
        }
        t.cardAnswers.push_back({0, Status('0', "02")});
        t.cardAnswers.push_back({0, Counters("00000FA0")});
        MonitorTickOutcome end = MonitorTick(t, v, counter, laser, kT0, clock);
        ASSERT_TRUE(end.hasRow);
        EXPECT_EQ(end.rowMark, c.mark);
        ASSERT_EQ(end.row.size(), c.mark == RowMark::None ? 5u : 6u);
        EXPECT_EQ(end.row[2], c.output);
        EXPECT_EQ(end.row[3], c.peak);
        EXPECT_EQ(end.row[4], "40.000000");
        if (c.mark != RowMark::None) {
            EXPECT_EQ(end.row[5], RowMarkText(c.mark));
        }
    }
    EXPECT_NE(RowMarkText(RowMark::TooShort), RowMarkText(RowMark::LaserNotRead));
    EXPECT_EQ(RowMarkText(RowMark::None), "");
}

// Without a connection to the laser the tick asks nothing and keeps the card.
// With the emission counter, every emission goes to the record with the
// laser's highest reading while it ran; a laser that gave none leaves the
// recorded peak empty, never 0 W.
TEST(PowerMonitorTick, EmissionsCarryOnlyTheLaserReadingsThatCame)
{
    ScriptedTransport t;
    MonitorValues v;
    LaserPoll laser;
    EmissionCounter emissions;
    int counter = 0;
    LocalClock clock = [] { return LocalTime{}; };
    auto counters = [](std::string_view count) {
        std::string a = Counters("00000400");
        a.replace(6, 6, count);
        return a;
    };

    t.cardAnswers = {{0, Status('0', "05")}, {0, counters("000000")}};
    EXPECT_TRUE(MonitorTick(t, v, counter, laser, kT0, clock, &emissions).emissions.empty());
    for (int pulse = 0; pulse < 2; ++pulse) {
        const bool answering = pulse == 0;
        for (int i = 0; i < 11; ++i) {
            t.cardAnswers.push_back({0, Status('7', "05")});
            if (answering)
                LaserAnswers(laser, v, 50.0 + i, 140.0 + i);
            EXPECT_TRUE(MonitorTick(t, v, counter, laser, kT0, clock, &emissions).emissions.empty());
        }
        t.cardAnswers.push_back({0, Status('0', "05")});
        t.cardAnswers.push_back({0, counters(answering ? "000001" : "000002")});
        MonitorTickOutcome end = MonitorTick(t, v, counter, laser, kT0, clock, &emissions);
        ASSERT_TRUE(end.hasRow);
        ASSERT_EQ(end.emissions.size(), 1u) << pulse;
        const EmissionEvent& e = end.emissions[0];
        EXPECT_EQ(e.wave, 5);
        EXPECT_TRUE(e.sampled);
        if (answering) {
            EXPECT_EQ(e.laserPeakW, 150.0); // the first tick's answers came before the card said it ran
            EXPECT_EQ(end.rowMark, RowMark::None);
        } else {
            EXPECT_FALSE(e.laserPeakW);
            EXPECT_EQ(end.rowMark, RowMark::LaserNotRead);
            EXPECT_EQ(end.row[2], "");
        }
    }
    EXPECT_EQ(emissions.Counted(), 2);
}

TEST(PowerMonitorTick, NoConnectionNoQuestion)
{
    ScriptedTransport t;
    t.linked = false;
    MonitorValues v;
    LaserPoll laser;
    int counter = 0;
    t.cardAnswers.push_back({0, Status('4', "01")});
    MonitorTickOutcome o = MonitorTick(t, v, counter, laser, kT0, [] { return LocalTime{}; });
    EXPECT_FALSE(o.laserAsked);
    EXPECT_EQ(t.laserPolls, 0);
    EXPECT_TRUE(o.hasSample);
    EXPECT_FALSE(o.sample.measured);
}

// ---- the laser's stream and its poll -----------------------------------------

TEST(LaserStream, AnswersInPiecesOverLongAndUnended)
{
    LaserAnswerStream stream;
    // One answer in pieces, then both in one read.
    EXPECT_TRUE(stream.Add("RO").empty());
    EXPECT_TRUE(stream.Add("P: 87").empty());
    auto a = stream.Add(".5\rRPP: 90\rROP");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, LaserAnswerKind::OutputPower);
    EXPECT_DOUBLE_EQ(a[0].value, 87.5);
    EXPECT_EQ(a[1].kind, LaserAnswerKind::PeakPower);
    // A piece still open at the next question never glues onto its answer.
    stream.NewQuestion();
    a = stream.Add("ROP: Off\r");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_DOUBLE_EQ(a[0].value, 0);
    // Longer than a read: no answer, whatever its end says, and the stream
    // goes on with the next line.
    a = stream.Add("ROP: " + std::string(kLaserReceiveSize, '9'));
    EXPECT_TRUE(a.empty());
    EXPECT_LE(stream.Pending(), kLaserReceiveSize);
    a = stream.Add(std::string(3000, ' ') + "\rRPP: 12\r");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, LaserAnswerKind::None);
    EXPECT_EQ(a[1].kind, LaserAnswerKind::PeakPower);
    EXPECT_DOUBLE_EQ(a[1].value, 12);
    // An answer of exactly the longest size still counts.
    const std::string longest = "ROP: 5" + std::string(kLaserReceiveSize - 7, ' ') + "\r";
    ASSERT_EQ(longest.size(), kLaserReceiveSize);
    a = stream.Add(longest);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, LaserAnswerKind::OutputPower);
    // Garbage with a CR is a line that is no answer.
    a = stream.Add(std::string("\x15\xFE\x80#?!\0\xFF\r", 9));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, LaserAnswerKind::None);
}

TEST(LaserPolling, SilenceIsSaidOnceBackedOffAndTheReturnSaid)
{
    using std::chrono::milliseconds;
    LaserPoll laser;
    auto t = kT0;
    // Three questions in a row without a valid answer (garbage does not
    // count): not answering, said at the fourth question.
    std::vector<LaserChange> changes;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(laser.ShouldAsk(t));
        changes.push_back(laser.Asked(t));
        EXPECT_EQ(laser.Answered({}), LaserChange::None);
        t += milliseconds(92);
    }
    EXPECT_EQ(changes, (std::vector<LaserChange>{LaserChange::None, LaserChange::None, LaserChange::None,
                                                 LaserChange::StoppedAnswering}));
    EXPECT_FALSE(laser.Answering());
    // Asked only once per back-off period from now on, and not said again.
    const auto last = t - milliseconds(92);
    EXPECT_FALSE(laser.ShouldAsk(last + milliseconds(999)));
    ASSERT_TRUE(laser.ShouldAsk(last + milliseconds(1000)));
    EXPECT_EQ(laser.Asked(last + milliseconds(1000)), LaserChange::None);
    EXPECT_FALSE(laser.ShouldAsk(last + milliseconds(1500)));
    // A valid answer ends it, said once; nothing was read meanwhile.
    EXPECT_FALSE(laser.TakeReadings().output.has_value());
    EXPECT_EQ(laser.Answered({LaserAnswerKind::PeakPower, 3}), LaserChange::AnsweringAgain);
    EXPECT_EQ(laser.Answered({LaserAnswerKind::OutputPower, 4}), LaserChange::None);
    EXPECT_TRUE(laser.Answering());
    EXPECT_TRUE(laser.ShouldAsk(last + milliseconds(1001)));
    LaserReadings r = laser.TakeReadings();
    EXPECT_EQ(r.output, 4);
    EXPECT_EQ(r.peak, 3);
    EXPECT_FALSE(laser.TakeReadings().peak.has_value());
    // One answer in between starts the count anew.
    laser.Asked(t);
    laser.Asked(t);
    laser.Asked(t);
    laser.Answered({LaserAnswerKind::OutputPower, 1});
    EXPECT_EQ(laser.Asked(t), LaserChange::None);
    EXPECT_EQ(laser.Asked(t), LaserChange::None);
    EXPECT_EQ(laser.Unanswered(), 1);
}

} // namespace
