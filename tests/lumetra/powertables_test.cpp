/*
 * Tests the power-limit, power-map and power-correction tables: per-index limit rules and their
 * ini round trip, mapping of a set power through the ten set/measured pairs, the checks run before
 * a map is saved, the SPT and SPR output levels, and the XML files each table creates and fills
 * in. The limit tests point the program folder at a temporary directory and reset it at the end.
 * The file tests pass that directory to Load and Save directly.
 */
#include "powertables.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

TEST(PowerLimit, RuleAtTheBounds)
{
    PowerLimitTable t;
    t.Enabled(5) = 1;
    t.Lower(5) = 100;
    t.Upper(5) = 200;
    struct Case {
        double peak;
        bool allowed;
    };
    // Both bounds are inclusive: 100 and 200 pass, while 99.9 and 200.5 just outside them fail.
    for (Case c : {Case{100, true}, Case{200, true}, Case{99.9, false}, Case{200.5, false}, Case{150, true}})
        EXPECT_EQ(t.Allows(5, c.peak), c.allowed) << c.peak;
    // Inverted limits refuse everything; a flag other than 1 is inactive.
    t.Lower(5) = 300;
    // With the lower limit at 300 and the upper at 200, no peak can satisfy both, so even 250 is
    // refused.
    EXPECT_FALSE(t.Allows(5, 250));
    t.Enabled(5) = 2;
    EXPECT_TRUE(t.Allows(5, 250));
    // No SPT or SPR gives peak 0, below an enabled lower limit.
    t.Enabled(6) = 1;
    t.Lower(6) = 1;
    t.Upper(6) = 10;
    EXPECT_FALSE(t.Allows(6, 0));
}

// In the [PowerLimit] section each index has an E (enabled), L (lower) and H (upper) key, and
// indices reach 31 as L31 shows.
TEST(PowerLimit, LoadsAndSavesTheNinetySixKeys)
{
    testsupport::TempDir dir;
    // Points the program folder at the temp directory so that the system.ini written below is the
    // one loaded.
    SetProgramFolder(dir.path());
    // Only five keys are given; "150abc" must load as 150 from its leading digits.
    std::ofstream(dir / "system.ini") << "[PowerLimit]\nE3=1\nL3=150abc\nH3=220\nE4=2\nL31=-5\n";
    PowerLimitTable t;
    t.entries.fill(77); // absent keys overwrite whatever was there
    CReadWriteOperate ini;
    t.Load(ini);
    EXPECT_EQ(t.Enabled(3), 1);
    EXPECT_EQ(t.Lower(3), 150);
    EXPECT_EQ(t.Upper(3), 220);
    EXPECT_EQ(t.Enabled(4), 2);
    EXPECT_EQ(t.Lower(31), -5);
    // H0 is absent, so it loads as 0 rather than the 77 filled in before.
    EXPECT_EQ(t.Upper(0), 0);
    t.Upper(31) = 999;
    // Save writes every entry, including the changed H31, and a fresh table loaded from the same
    // ini must match entry for entry.
    t.Save(ini);
    PowerLimitTable back;
    back.Load(ini);
    EXPECT_EQ(back.entries, t.entries);
    // Clears the program folder so later tests do not read this temporary directory.
    SetProgramFolder({});
}

TEST(PowerMap, SegmentsUseTheirUpperPair)
{
    PowerMapTable def;
    def.enabled = true;
    // In the default table each pair's set and measured powers are equal, so mapping leaves powers
    // unchanged.
    EXPECT_DOUBLE_EQ(MapPower(def, 40), 40);
    EXPECT_DOUBLE_EQ(MapPower(def, 200), 200);

    PowerMapTable m;
    // Set powers 100, 200 … 1000 W, each measured 10 W lower.
    for (size_t i = 0; i < 10; ++i) {
        m.set[i] = 100.0 * static_cast<double>(i + 1);
        m.measured[i] = m.set[i] - 10;
    }
    // 150 W lies in (100, 200], so it uses the upper pair (set 200, measured 190): 150 × 200 /
    // 190.
    EXPECT_NEAR(MapPower(m, 150), 150.0 * 200 / 190, 1e-12);
    // 100 W is the top of the first segment, so it uses pair 0 (100, 90), not pair 1.
    EXPECT_NEAR(MapPower(m, 100), 100.0 * 100 / 90, 1e-12);
    // Powers at or below 0 W and above the last set power of 1000 W pass through unchanged.
    EXPECT_EQ(MapPower(m, 0), 0);
    EXPECT_EQ(MapPower(m, -5), -5);
    EXPECT_EQ(MapPower(m, 1001), 1001);
}

TEST(PowerMap, SegmentOfAPower)
{
    PowerMapTable m; // pairs 15 × i: segment 0 is (0, 0], empty
    // Segment k covers (set[k-1], set[k]], so 15 falls in segment 1 and 15.5 in segment 2; 0 W,
    // negatives and anything above 135 give -1.
    const std::pair<double, int> cases[] = {{0, -1}, {-3, -1}, {0.1, 1}, {15, 1}, {15.5, 2}, {135, 9}, {136, -1}};
    for (auto [power, segment] : cases)
        EXPECT_EQ(MapSegment(m, power), segment) << power;
}

// Before a table is saved: set powers rise from 0 W, and every pair but an
// empty first one (0 W -> 0 W) has a measured power above 0 W.
TEST(PowerMap, CheckBeforeSaving)
{
    EXPECT_EQ(CheckPowerMap(PowerMapTable{}).code, kPowerMapOk); // the defaults
    struct Case {
        const char* what;
        int pair;
        double set, measured;
        int code;
        int failing;
    };
    const Case cases[] = {
        {"measured 0", 4, 60, 0, kPowerMapMeasuredNotPositive, 4},
        {"measured negative", 9, 135, -1, kPowerMapMeasuredNotPositive, 9},
        {"first pair measured 0 with a set power", 0, 5, 0, kPowerMapMeasuredNotPositive, 0},
        {"first pair 0 W measured negative", 0, 0, -2, kPowerMapMeasuredNotPositive, 0},
        {"first pair with a power", 0, 5, 6, kPowerMapOk, -1},
        {"set power repeated", 3, 30, 45, kPowerMapSetNotRising, 3},
        {"set power falling", 9, 100, 135, kPowerMapSetNotRising, 9},
        {"first set power negative", 0, -1, 0, kPowerMapSetNotRising, 0},
        {"set power not a number", 5, std::nan(""), 75, kPowerMapSetNotRising, 5},
        {"measured not a number", 5, 75, std::nan(""), kPowerMapMeasuredNotPositive, 5},
    };
    for (const Case& c : cases) {
        PowerMapTable m;
        // Each case changes a single pair of the default table; a passing table reports pair -1.
        m.set[static_cast<size_t>(c.pair)] = c.set;
        m.measured[static_cast<size_t>(c.pair)] = c.measured;
        PowerMapCheck check = CheckPowerMap(m);
        EXPECT_EQ(check.code, c.code) << c.what;
        EXPECT_EQ(check.pair, c.failing) << c.what;
    }
    // Each failure code maps to a language key, and success maps to an empty key.
    EXPECT_EQ(PowerMapMessageKey(kPowerMapMeasuredNotPositive), "DLG_TEXT_COM_42");
    EXPECT_EQ(PowerMapMessageKey(kPowerMapSetNotRising), "DLG_TEXT_COM_44");
    EXPECT_EQ(PowerMapMessageKey(kPowerMapOk), "");
}

TEST(PowerMap, Levels)
{
    PowerMapTable m;
    m.enabled = true;
    // Mapping on: the waveform's correction applies; C = 50 halves the level.
    EXPECT_DOUBLE_EQ(SptLevel(100, 200, m, 100, 80), 2047.5);
    EXPECT_DOUBLE_EQ(SptLevel(100, 200, m, 50, 80), 1023.75);
    // Mapping off: K applies, to SPR always.
    m.enabled = false;
    // Off: 100 / 200 × 4095 × 80 / 100 = 1638, and C no longer applies.
    EXPECT_DOUBLE_EQ(SptLevel(100, 200, m, 50, 80), 1638);
    EXPECT_DOUBLE_EQ(SprLevel(100, 200, 80), 1638);
    // 300 of 200 W would exceed the range and is clamped at 4095.
    EXPECT_DOUBLE_EQ(SprLevel(300, 200, 100), 4095);
    // A zero measured power or no maximum power reaches the limit, never NaN.
    m.enabled = true;
    m.measured[1] = 0;
    // 10 W falls in segment 1, whose measured power is now 0, and the level saturates at 4095
    // instead of dividing by zero.
    EXPECT_DOUBLE_EQ(SptLevel(10, 200, m, 100, 100), 4095);
    EXPECT_DOUBLE_EQ(SprLevel(10, 0, 100), 4095);
    // Zero power with no maximum gives 0, not the limit.
    EXPECT_DOUBLE_EQ(SprLevel(0, 0, 100), 0);
}

TEST(PowerFiles, CreatedCompletedAndRoundTripped)
{
    testsupport::TempDir dir;
    PowerMapTable m;
    // Loading from an empty directory writes VQ.xml with defaults: the enable flag first, the last
    // pair's dWavePowerCur2_9 last, numbers with six decimals.
    m.Load(dir.path());
    ASSERT_TRUE(fs::exists(dir / "VQ.xml"));
    pugi::xml_document doc;
    doc.load_file((dir / "VQ.xml").c_str());
    auto root = doc.child("PowerCur");
    EXPECT_STREQ(root.first_child().name(), "bWavePowerCurEnable");
    EXPECT_STREQ(root.first_child().text().get(), "FALSE");
    EXPECT_STREQ(root.child("dWavePowerCur2_9").text().get(), "135.000000");
    EXPECT_STREQ(root.last_child().name(), "dWavePowerCur2_9");

    m.enabled = true;
    m.set[3] = 47.5;
    // A changed flag and set power survive a save and a fresh load.
    m.Save(dir.path());
    PowerMapTable back;
    back.Load(dir.path());
    EXPECT_TRUE(back.enabled);
    EXPECT_EQ(back.set[3], 47.5);

    // The file gives only the first two entries.
    std::ofstream(dir / "PowerCorrect.xml") << "<PowerCorrect><CorrectNumber0>80</CorrectNumber0>"
                                               "<CorrectNumber1>0</CorrectNumber1></PowerCorrect>";
    PowerCorrectTable c;
    // Load fills missing entries with 100 and writes the completed file back, through
    // CorrectNumber31, while an explicit 0 is kept.
    c.Load(dir.path());
    EXPECT_EQ(c.percent[0], 80);
    EXPECT_EQ(c.percent[1], 0);
    EXPECT_EQ(c.percent[7], 100);
    doc.load_file((dir / "PowerCorrect.xml").c_str());
    EXPECT_STREQ(doc.child("PowerCorrect").child("CorrectNumber7").text().get(), "100.000000");
    EXPECT_STREQ(doc.child("PowerCorrect").last_child().name(), "CorrectNumber31");
}

} // namespace
