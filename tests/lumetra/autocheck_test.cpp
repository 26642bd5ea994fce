// What the detection window makes of the card's status and counters answers,
// the emission it records and the run record file.
#include "autocheck.h"
#include "numtext.h"

#include "xmldocument.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

using namespace lumetra;

namespace {

// A status answer with the given characters at positions 7–19.
std::string Status(const std::string& power, char signals, char p14 = 'C', char p15 = '0', const char* waves = "0000",
                   char p13 = '0')
{
    // Positions 0–6 are "5530000", 7–9 the power, 11 the signals, 13–15 the three flag characters,
    // 16–19 the two waveform numbers and 20 the CR, so a three-character power and four-character
    // waves give exactly 21 bytes.
    std::string a = "5530000" + power + "0" + std::string(1, signals) + "0" + std::string(1, p13) +
                    std::string(1, p14) + std::string(1, p15) + waves + "\r";
    // Fails the calling test when a power or waves argument of another length shifts the layout,
    // though the answer is still returned.
    EXPECT_EQ(a.size(), 21u);
    return a;
}

// Decodes an answer into a CardStatus and folds it into the window's values; a refused answer
// makes the ASSERT leave only this helper, so the test is marked failed but the caller goes on
// with unchanged values.
void Apply(AutoCheckValues& v, const std::string& answer)
{
    CardStatus s;
    ASSERT_EQ(DecodeStatusAnswer(answer, s), kFrameOk);
    ApplyStatus(v, s);
}

TEST(AutoCheckStatus, SignalsPowerWavesAndLaser)
{
    struct Case {
        std::string answer;
        int requested, triggered, running;
        int power;
        // 0, 0 means YLR and OK ('C' at 14 sets bits 3 and 2); '0' at 14 gives 1, 1, and '4' (bit
        // 2 only) gives 1, 0.
        int laserType, laserStatus;
        // Expected lamps in order: '7' at 15 gives green, grey, green; '4' gives green, red, grey;
        // '0' gives grey, red, grey; with 'C' at 14 all three stay grey.
        std::array<Lamp, 3> lamps;
        // Waveforms come from 16–17 and 18–19: "1A" is 16 + 10 = 26 and "2F" is 16 + 15 = 31,
        // since a first digit from '1' up adds only 16.
        int previous, current;
    };
    const Lamp G = Lamp::Grey, N = Lamp::Green, R = Lamp::Red;
    // Power is the level at 7–9 times 100 over 4096 in integer division: "800" is 2048 → 50, "FFF"
    // 4095 → 99, "100" 256 → 6 and "001" 1 → 0. Signal '4' (code 52) sets only bit 2, which is
    // running alone; 'C' (67) sets bits 0 and 1, which are requested and triggered.
    const Case cases[] = {
        // Position 11: every signal on, every signal off; a bit of the code as received.
        {Status("800", '7'), kRadioOn, kRadioOn, kRadioOn, 50, 0, 0, {G, G, G}, 0, 0},
        {Status("FFF", '0'), kRadioOff, kRadioOff, kRadioOff, 99, 0, 0, {G, G, G}, 0, 0},
        {Status("001", '4'), kRadioOff, kRadioOff, kRadioOn, 0, 0, 0, {G, G, G}, 0, 0},
        {Status("001", 'C'), kRadioOn, kRadioOn, kRadioOff, 0, 0, 0, {G, G, G}, 0, 0},
        // Position 14 "C": YLR (10 V), OK, lamps grey whatever 15 says.
        {Status("100", '0', 'C', '7'), kRadioOff, kRadioOff, kRadioOff, 6, 0, 0, {G, G, G}, 0, 0},
        // "0": YLR-K, Error, lamps from position 15 (bit 1 clear is the alarm).
        {Status("100", '0', '0', '0'), kRadioOff, kRadioOff, kRadioOff, 6, 1, 1, {G, R, G}, 0, 0},
        {Status("100", '0', '0', '7'), kRadioOff, kRadioOff, kRadioOff, 6, 1, 1, {N, G, N}, 0, 0},
        {Status("100", '0', '4', '4'), kRadioOff, kRadioOff, kRadioOff, 6, 1, 0, {N, R, G}, 0, 0},
        // Waveform numbers: a first character "1" or above counts 16.
        {Status("100", '0', 'C', '0', "1A05"), kRadioOff, kRadioOff, kRadioOff, 6, 0, 0, {G, G, G}, 26, 5},
        {Status("100", '0', 'C', '0', "0F2F"), kRadioOff, kRadioOff, kRadioOff, 6, 0, 0, {G, G, G}, 15, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        AutoCheckValues v;
        Apply(v, c.answer);
        EXPECT_EQ(v.requested, c.requested);
        EXPECT_EQ(v.triggered, c.triggered);
        EXPECT_EQ(v.running, c.running);
        EXPECT_EQ(v.power, c.power);
        EXPECT_EQ(v.laserType, c.laserType);
        EXPECT_EQ(v.laserStatus, c.laserStatus);
        EXPECT_EQ(v.lamps, c.lamps);
        EXPECT_EQ(v.previousWave, c.previous);
        EXPECT_EQ(v.currentWave, c.current);
    }
}

TEST(AutoCheckStatus, ShutterFlagsOfPositions13And15)
{
    AutoCheckValues v;
    // '3' at position 13 turns on the first two flags; '2' at position 15 turns on only the
    // fourth.
    Apply(v, Status("000", '0', 'C', '2', "0000", '3'));
    EXPECT_EQ(v.shutters, (std::array<int, 6>{kRadioOn, kRadioOn, kRadioOff, kRadioOn, kRadioOff, kRadioOff}));
}

TEST(AutoCheckStatus, ZeroPowerShowsOnlyAtTheEleventhZeroReading)
{
    AutoCheckValues v;
    Apply(v, Status("667", '4')); // 1639 → 40 %
    ASSERT_EQ(v.power, 40);
    for (int n = 1; n <= 10; ++n) {
        Apply(v, Status("000", '0'));
        EXPECT_EQ(v.power, 40) << n;
        EXPECT_EQ(v.lastPower, 0.0);
    }
    // The eleventh consecutive zero shows 0 at last and starts the count afresh.
    Apply(v, Status("000", '0'));
    EXPECT_EQ(v.power, 0);
    EXPECT_EQ(v.zeroCount, 0);

    // Non-zero readings in between do not start the count again.
    for (int n = 0; n < 6; ++n)
        Apply(v, Status("000", '0'));
    // This reading comes between six zeros and five more; it shows 40 again but does not reset
    // zeroCount, so the zero after the next four (6 + 4 + 1 = 11) drops the power.
    Apply(v, Status("667", '4'));
    for (int n = 0; n < 4; ++n)
        Apply(v, Status("000", '0'));
    EXPECT_EQ(v.power, 40);
    Apply(v, Status("000", '0'));
    EXPECT_EQ(v.power, 0);
}

// The reading an emission's peak is taken from is whole per cent (integer
// division), like the power shown: 80 % of 500 W records 400.00, not 400.02.
TEST(AutoCheckStatus, LastPowerReadingIsWholePercent)
{
    // "CCD" is 3277 → 327700 / 4096 = 80, "FFF" 4095 → 99, "800" → 50 and "001" → 0; the fraction
    // is dropped before it reaches lastPower.
    const std::pair<const char*, double> cases[] = {{"CCD", 80.0}, {"FFF", 99.0}, {"001", 0.0}, {"800", 50.0}};
    for (const auto& [level, percent] : cases) {
        AutoCheckValues v;
        Apply(v, Status(level, '4'));
        EXPECT_EQ(v.lastPower, percent) << level;
    }
    AutoCheckValues v;
    Apply(v, Status("FFF", '4'));
    // With '4' (running), the first call counts a tick at 99. Once running is off, the next call
    // ends the emission and returns it, and 99 % of 500 W is 495.00.
    TrackEmission(v);
    v.running = kRadioOff;
    std::optional<SeenEmission> seen = TrackEmission(v);
    ASSERT_TRUE(seen);
    EXPECT_EQ(FormatFixed(PeakWatts(*seen, 500), 2), "495.00");
}

TEST(AutoCheckStatus, CountersGiveTheLastTimeAndTheCount)
{
    AutoCheckValues v;
    CardCounters c;
    // Emissions sit at 6–11 ("00002A" = 42) and the last duration at 12–19 ("0000C350" = 50000),
    // which comes out as 500 ms.
    ASSERT_EQ(DecodeCountersAnswer("55310000002A0000C350\r", c), kFrameOk);
    ApplyCounters(v, c);
    EXPECT_EQ(v.emissionCount, 42);
    EXPECT_DOUBLE_EQ(v.lastEmissionMs, 500.0);
}

TEST(AutoCheckEmission, TwentyTicksAt80PercentOf500WattsRecord400Watts)
{
    testsupport::TempDir dir;
    AutoCheckValues v;
    v.currentWave = 7;
    v.running = kRadioOn;
    // While running, each call counts a tick, keeps the highest lastPower and returns nothing;
    // tick 12 supplies the 80 % peak.
    for (int tick = 0; tick < 20; ++tick) {
        v.lastPower = tick == 12 ? 80.0 : 30.0;
        EXPECT_FALSE(TrackEmission(v).has_value());
    }
    v.running = kRadioOff;
    v.lastEmissionMs = 12.5;
    // With running off, the call returns the tick count, waveform and peak, and clears the
    // window's count and peak so the next emission starts from zero.
    std::optional<SeenEmission> seen = TrackEmission(v);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->ticks, 20);
    EXPECT_EQ(seen->wave, 7);
    EXPECT_DOUBLE_EQ(seen->peakPercent, 80.0);
    EXPECT_EQ(v.ticksEmitting, 0);
    EXPECT_EQ(v.peak, 0.0);
    // Nothing more until the next emission.
    EXPECT_FALSE(TrackEmission(v).has_value());

    const auto file = dir.path() / "RunDatas.xml";
    // The peak is written in watts from the per cent and the 500 W maximum (80 % → 400.00), and
    // the time from lastEmissionMs, each with two decimals.
    ASSERT_TRUE(WriteRunData(file, *seen, 500));
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(file));
    ASSERT_TRUE(doc.FindElem("Datas"));
    doc.IntoElem();
    // The three children of Datas hold the waveform number, the peak in watts and the emission
    // time as text.
    const std::pair<const char*, const char*> expected[] = {{"波形号", "7"}, {"最大功率", "400.00"}, {"出光时间", "12.50"}};
    for (auto [name, text] : expected) {
        ASSERT_TRUE(doc.FindElem(name)) << name;
        EXPECT_EQ(doc.GetData(), text) << name;
    }

    // The next emission updates the same three elements in place.
    v.currentWave = 3;
    v.running = kRadioOn;
    v.lastPower = 10;
    // A single tick at 10 % makes the peak 50.00 W of 500; the second write must replace the
    // earlier values rather than add elements, so 400.00 must be gone.
    TrackEmission(v);
    v.running = kRadioOff;
    v.lastEmissionMs = 0.05;
    ASSERT_TRUE(WriteRunData(file, *TrackEmission(v), 500));
    const std::string text = testsupport::ReadAll(file);
    EXPECT_NE(text.find("<波形号>3</波形号>"), std::string::npos) << text;
    EXPECT_NE(text.find("<最大功率>50.00</最大功率>"), std::string::npos) << text;
    EXPECT_NE(text.find("<出光时间>0.05</出光时间>"), std::string::npos) << text;
    EXPECT_EQ(text.find("400.00"), std::string::npos) << text;
}

TEST(AutoCheckEmission, RunRecordThatCannotBeWrittenIsReported)
{
    testsupport::TempDir dir;
    SeenEmission seen;
    // A path under a folder that does not exist is reported as false, even for a default
    // SeenEmission.
    EXPECT_FALSE(WriteRunData(dir.path() / "no-such-folder" / "RunDatas.xml", seen, 500));
}

} // namespace
