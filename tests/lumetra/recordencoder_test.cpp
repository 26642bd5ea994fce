/*
 * Tests EncodeRecord, which turns a wave program and its inputs (maximum power, K, power map,
 * correction) into a fixed record of 8-byte slots, and RecordHex, which prints that record. Slot 0
 * and the timing word in slot 1 come first. In QCW with ramps, soft start and stop take slots 2
 * and 3, and the rows follow one slot each. Each refusal tested returns a code, a message key and
 * a row (−1 for the program as a whole) and leaves the record all zero. The helpers build QCW
 * programs and read slots as bytes or as two 30-bit fields.
 */
#include "recordencoder.h"

#include "languagetext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>

using namespace lumetra;

namespace {

// Rows that name no condition get high level; both parameters default to 0.
struct Row {
    const char* command;
    double p1 = 0;
    double p2 = 0;
    const char* condition = "high level";
};

// Builds a QCW program (iCWorQCW 1, iPulseorLevel 2) at the given frequency, with one row per
// initializer in order; later rows keep WaveProgram's defaults.
WaveProgram Qcw(double frequency, std::initializer_list<Row> rows)
{
    WaveProgram w;
    w.iCWorQCW = 1;
    w.iPulseorLevel = 2;
    w.dForeQunecy = frequency;
    w.iCommandCounts = static_cast<int>(rows.size());
    std::size_t i = 0;
    for (const Row& r : rows) {
        WaveCommand& c = w.rows[i++];
        c.strCommand = r.command;
        c.dParameterOne = r.p1;
        c.dParameterTwo = r.p2;
        c.strCommand1 = r.condition;
    }
    return w;
}

// Sets iPulseorLevel to 3 with the three ramp times, which in QCW adds the soft start and stop
// slots.
WaveProgram WithRamps(WaveProgram w, double up, double stable, double down)
{
    w.iPulseorLevel = 3;
    w.dUpTime = up;
    w.dStableTime = stable;
    w.dDownTime = down;
    return w;
}

// With K at 100, powers are not scaled; K 120 in MappingAndCorrection multiplies them by 1.2.
EncodeInputs Inputs(double maxPower, double k = 100)
{
    EncodeInputs in;
    in.dMaxPower = maxPower;
    in.k = k;
    return in;
}

// The eight bytes of a slot as "00 11 …".
std::string Slot(const WaveRecord& r, int slot)
{
    std::string s;
    for (int i = 0; i < 8; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", r[static_cast<std::size_t>(slot * 8 + i)]);
        if (i)
            s += ' ';
        s += b;
    }
    return s;
}

// The slot's bytes are read as a little-endian 64-bit word. FieldA is bits 30 to 59 and FieldB is
// bits 0 to 29.
std::uint32_t FieldA(const WaveRecord& r, int slot)
{
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | r[static_cast<std::size_t>(slot * 8 + i)];
    return static_cast<std::uint32_t>((w >> 30) & 0x3FFFFFFF);
}

std::uint32_t FieldB(const WaveRecord& r, int slot)
{
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | r[static_cast<std::size_t>(slot * 8 + i)];
    return static_cast<std::uint32_t>(w & 0x3FFFFFFF);
}

// The low 32 bits of a slot, read little-endian.
std::uint32_t Low32(const WaveRecord& r, int slot)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | r[static_cast<std::size_t>(slot * 8 + i)];
    return v;
}

// Fails the test unless encoding succeeds with an empty key.
WaveRecord Encode(const WaveProgram& w, const EncodeInputs& in)
{
    WaveRecord r{};
    EncodeResult res = EncodeRecord(w, in, r);
    EXPECT_EQ(res.code, kEncodeOk) << res.key;
    EXPECT_TRUE(res.key.empty());
    return r;
}

TEST(RecordEncoder, WholeRecordByteForByte)
{
    // QCW at 10 Hz: SPT 10 ms to 100 W, WAIT 20 ms, SPR 2 W/ms to 0 W, STOP.
    WaveProgram w = Qcw(10, {{"SPT", 10, 100}, {"WAIT", 20, 100}, {"SPR", 2, 0}, {"STOP"}});
    // 256 bytes make 32 slots of 16 hex digits each. The four rows sit in slots 2 to 5, and the
    // remaining 26 slots are zero.
    WaveRecord r = Encode(w, Inputs(1000));
    EXPECT_EQ(RecordHex(r), "0000000000000010"
                            "00000000D0121360"
                            "000066867B0A0020"
                            "40420F0000000040"
                            "0000008018020030"
                            "0100000000000010" +
                                std::string(26 * 16, '0'));
}

TEST(RecordEncoder, HexIsUpperCaseOnOneLine)
{
    WaveRecord r{};
    r[0] = 0xAB;
    r[255] = 0x0F;
    std::string hex = RecordHex(r);
    // 256 bytes print as 512 upper-case digits with no separators.
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 4), "AB00");
    EXPECT_EQ(hex.substr(508), "000F");
}

TEST(RecordEncoder, TimingWord)
{
    struct Case {
        const char* what;
        int cwOrQcw;
        double frequency;
        int cwFreq;
        double cycle, duty;
        const char* slot1;
    };
    const Case cases[] = {
        {"QCW 1000 Hz", 1, 1000, 0, 0, 0, "00 00 00 00 D4 30 00 60"},
        {"QCW 0 Hz", 1, 0, 0, 0, 0, "00 00 00 C0 FF FF FF 6F"},
        {"QCW ignores CW frequency", 1, 1000, 1, 1, 500, "00 00 00 00 D4 30 00 60"},
        {"CW 100 Hz 30 %", 0, 1000, 1, 100, 30, "BC 02 96 00 00 00 00 60"},
        {"CW 4 Hz 100 %", 0, 0, 1, 4, 100, "00 00 D4 30 00 00 00 60"},   // ON 25000, OFF 0
        {"CW 5000 Hz 1 %", 0, 0, 1, 5000, 1, "14 00 00 00 00 00 00 60"}, // ON 0, OFF 20
        {"plain CW", 0, 1000, 0, 1, 500, "00 00 00 00 00 00 00 60"},
        {"CW switch other than 1", 0, 1000, 2, 1, 500, "00 00 00 00 00 00 00 60"},
    };
    // Slot 0 and the STOP in slot 2 are the same in every case; only slot 1 changes. The CW
    // frequency counts only when iCWorQCW is 0 and iEnableCwFreq is exactly 1, so QCW and the
    // other two CW cases ignore cycle and duty.
    for (const Case& c : cases) {
        WaveProgram w = Qcw(c.frequency, {{"STOP"}});
        w.iCWorQCW = c.cwOrQcw;
        w.iEnableCwFreq = c.cwFreq;
        w.dCwCycle = c.cycle;
        w.dCwDuty = c.duty;
        WaveRecord r = Encode(w, Inputs(100));
        EXPECT_EQ(Slot(r, 0), "00 00 00 00 00 00 00 10") << c.what;
        EXPECT_EQ(Slot(r, 1), c.slot1) << c.what;
        EXPECT_EQ(Slot(r, 2), "01 00 00 00 00 00 00 10") << c.what;
    }
}

TEST(RecordEncoder, CwFrequencyEmissionLimits)
{
    struct Case {
        double cycle, duty;
        int code;
        const char* key;
    };
    // Accepted ranges are a cycle from 4 to 5000 and a duty from 1 to 100, both ends included. NaN
    // fails the range test, and row −1 marks a check on the whole program.
    const Case cases[] = {
        {4, 1, kEncodeOk, ""},
        {5000, 100, kEncodeOk, ""},
        {3.99, 50, kEncodeCwCycle, "DLG_TEXT_COM_10"},
        {5000.01, 50, kEncodeCwCycle, "DLG_TEXT_COM_10"},
        {std::nan(""), 50, kEncodeCwCycle, "DLG_TEXT_COM_10"},
        {3, 0, kEncodeCwCycle, "DLG_TEXT_COM_10"}, // the frequency is checked first
        {100, 0.99, kEncodeCwDuty, "DLG_TEXT_COM_11"},
        {100, 100.01, kEncodeCwDuty, "DLG_TEXT_COM_11"},
    };
    for (const Case& c : cases) {
        WaveProgram w = Qcw(0, {{"STOP"}});
        w.iCWorQCW = 0;
        w.iEnableCwFreq = 1;
        w.dCwCycle = c.cycle;
        w.dCwDuty = c.duty;
        WaveRecord r{};
        EncodeResult res = EncodeRecord(w, Inputs(100), r);
        EXPECT_EQ(res.code, c.code) << c.cycle << " " << c.duty;
        EXPECT_EQ(res.key, c.key);
        EXPECT_EQ(res.row, -1);
    }
}

TEST(RecordEncoder, SoftStartAndStop)
{
    // Up 1 ms, stable 2 ms, down 0.1 ms: U = 5497558, D = 2^28 (0.1 is not
    // above 0.1), T = 150000 ticks.
    WaveProgram w = WithRamps(Qcw(1000, {{"GOTO", 0, 3, "rise edge"}, {"STOP"}, {"STOP"}}), 1, 2, 0.1);
    // The ramps push the rows down by two slots: the GOTO row is in slot 4 and the first STOP in
    // slot 5.
    WaveRecord r = Encode(w, Inputs(100));
    EXPECT_EQ(Slot(r, 2), "D6 E2 53 00 00 00 00 80");
    EXPECT_EQ(Slot(r, 3), "00 00 00 10 7C 92 00 70");
    EXPECT_EQ(FieldA(r, 3), 150000u);
    EXPECT_EQ(FieldB(r, 3), 268435456u);
    // Rows start at slot 4; row 3 is slot 6.
    EXPECT_EQ(Slot(r, 4), "02 00 00 00 06 00 00 90");
    EXPECT_EQ(Slot(r, 5), "01 00 00 00 00 00 00 10");

    struct Ramp {
        double up, down;
        std::uint32_t u, d;
    };
    // An up time of 0.1 ms gives about ten times the 1 ms value of 5497558. Times of 0.05 ms and
    // negative times give 2^28 for both ramps.
    for (Ramp c : {Ramp{0.05, 0.05, 268435456, 268435456}, Ramp{0.1, 0.10001, 54975581, 54970084},
                   Ramp{-3, -3, 268435456, 268435456}}) {
        WaveRecord rr = Encode(WithRamps(Qcw(1000, {{"STOP"}}), c.up, 10, c.down), Inputs(100));
        EXPECT_EQ(Low32(rr, 2), c.u) << c.up;
        EXPECT_EQ(FieldB(rr, 3), c.d) << c.down;
    }

    // Soft start and stop only count in QCW.
    WaveProgram cw = WithRamps(Qcw(1000, {{"GOTO", 0, 3}, {"STOP"}, {"STOP"}}), 1, 2, 0.1);
    cw.iCWorQCW = 0;
    WaveRecord rc = Encode(cw, Inputs(100));
    EXPECT_EQ(Slot(rc, 2), "01 00 00 00 04 00 00 90");
    EXPECT_EQ(RecordRowCapacity(cw), 30);
    EXPECT_EQ(RecordRowCapacity(w), 28);
}

TEST(RecordEncoder, SptLevelAndSlope)
{
    // 1 W of 1000 W: level 4.095, L = 1073479.68. Over 2000 ms the slope is
    // 0.537 per µs, below one unit; over 1000 ms it is 1.07.
    WaveRecord r{};
    // The WAIT at row 0 leaves the starting level at 0, so row 1's SPT is the one refused.
    EncodeResult res = EncodeRecord(Qcw(10, {{"WAIT", 1, 0}, {"SPT", 2000, 1}, {"STOP"}}), Inputs(1000), r);
    EXPECT_EQ(res.code, kEncodeSlope);
    EXPECT_EQ(res.key, "DLG_TEXT_COM_12");
    EXPECT_EQ(res.row, 1);
    EXPECT_EQ(r, WaveRecord{}); // nothing half written

    r = Encode(Qcw(10, {{"SPT", 1000, 1}, {"STOP"}}), Inputs(1000));
    EXPECT_EQ(Slot(r, 2), "47 61 10 40 00 00 00 20");

    // Full power over 10 ms: level 4095, L = 0x3FFC0000, R = 107347.968.
    r = Encode(Qcw(10, {{"SPT", 10, 100}, {"STOP"}}), Inputs(100));
    // Levels are scaled by 262144, so L = 4095 × 262144 = 1073479680. R is L divided by the time
    // in µs: 1073479680 / 10000 = 107347.968, truncated in FieldA.
    EXPECT_EQ(Slot(r, 2), "00 00 FC FF D4 68 00 20");
    EXPECT_EQ(FieldA(r, 2), 107347u);

    // Repeating a power over time has no slope; as a step it passes with R = 0.
    res = EncodeRecord(Qcw(10, {{"SPT", 10, 50}, {"SPT", 5, 50}, {"STOP"}}), Inputs(100), r);
    EXPECT_EQ(res.code, kEncodeSlope);
    EXPECT_EQ(res.row, 1);
    // An SPT over 0.001 ms counts as a step: FieldA is 0 and FieldB keeps the level of row 0.
    r = Encode(Qcw(10, {{"SPT", 10, 50}, {"SPT", 0.001, 50}, {"STOP"}}), Inputs(100));
    EXPECT_EQ(FieldA(r, 3), 0u);
    EXPECT_EQ(FieldB(r, 3), FieldB(r, 2));

    // A step drop: R is the whole change.
    r = Encode(Qcw(10, {{"SPT", 10, 100}, {"SPT", 0, 0}, {"STOP"}}), Inputs(100));
    EXPECT_EQ(FieldA(r, 3), 1073479680u);
    EXPECT_EQ(FieldB(r, 3), 0u);

    // Powers above the maximum stop at level 4095.
    r = Encode(Qcw(10, {{"SPT", 0, 300}, {"STOP"}}), Inputs(100, 150));
    EXPECT_EQ(FieldB(r, 2), 1073479680u);
}

TEST(RecordEncoder, EachEncodingStartsFromLevelZero)
{
    WaveProgram first = Qcw(10, {{"SPT", 10, 100}, {"STOP"}});
    // A second encoding must give the same bytes, so nothing is carried over from the previous
    // call.
    WaveRecord r = Encode(first, Inputs(100));
    // The same SPT again measures its slope from 0, not from the 100 W the
    // last encoding ended at.
    WaveRecord again = Encode(first, Inputs(100));
    EXPECT_EQ(r, again);
    EXPECT_EQ(FieldA(again, 2), 107347u);
}

TEST(RecordEncoder, PreviousPowerFollowsSptAndSprOnly)
{
    WaveRecord r{};
    // SPR to 50 W, then SPT to 50 W over time: no slope.
    EncodeResult res = EncodeRecord(Qcw(10, {{"SPR", 1, 50}, {"SPT", 10, 50}, {"STOP"}}), Inputs(100), r);
    EXPECT_EQ(res.code, kEncodeSlope);
    // WAIT, IN and OUT in between do not move it.
    r = Encode(Qcw(10, {{"SPT", 10, 50}, {"WAIT", 5, 50}, {"IN"}, {"OUT"}, {"SPT", 10, 100}, {"STOP"}}),
               Inputs(100));
    // Row 4 goes from 50 to 100 W over 10 ms, the same 50 W change as row 0 makes from 0, so their
    // slope fields match.
    EXPECT_EQ(FieldA(r, 6), FieldA(r, 2));
}

TEST(RecordEncoder, MappingAndCorrection)
{
    EncodeInputs in = Inputs(1000, 120);
    // The pairs set 100, 200, …, 1000 W against measured values 10 W lower.
    for (std::size_t i = 0; i < 10; ++i) {
        in.powerMap.set[i] = 100.0 * static_cast<double>(i + 1);
        in.powerMap.measured[i] = 100.0 * static_cast<double>(i + 1) - 10;
    }
    in.correctPercent = 50;
    WaveProgram w = Qcw(10, {{"SPT", 0, 150}, {"SPR", 2, 500}, {"STOP"}});

    // Off: K scales SPT; the correction does not count.
    WaveRecord off = Encode(w, in);
    EXPECT_EQ(FieldB(off, 2), 193226342u); // 150 / 1000 × 4095 × 1.2 = 737.1
    // On: 150 W falls in (100, 200] and becomes 150 × 200 / 190; C = 50 %.
    in.powerMap.enabled = true;
    WaveRecord on = Encode(w, in);
    EXPECT_EQ(FieldB(on, 2), 84748395u); // 323.289… × 262144
    // SPR always uses K, mapped or not.
    EXPECT_EQ(Slot(on, 3), Slot(off, 3));
    // 500 / 1000 × 4095 × 1.2 = 2457, and 2457 × 262144 = 644087808.
    EXPECT_EQ(FieldB(on, 3), 644087808u); // level 2457
}

TEST(RecordEncoder, SprWord)
{
    // K 80: 500 of 1000 W is level 1638; 2 W/ms is 6.552 levels per ms.
    WaveRecord r = Encode(Qcw(10, {{"SPR", 2, 500}, {"STOP"}}), Inputs(1000, 80));
    // The rate field is 6.552 × 262.144 = 1717.57, truncated to 1717.
    EXPECT_EQ(Slot(r, 2), "00 00 98 59 AD 01 00 30");
    EXPECT_EQ(FieldA(r, 2), 1717u);
    // The rate is limited to 4095 levels per ms.
    r = Encode(Qcw(10, {{"SPR", 2000, 500}, {"STOP"}}), Inputs(1000, 80));
    // 2000 W/ms would be 8190 levels per ms. Held at 4095, it gives 4095 × 262.144 = 1073479 after
    // truncation.
    EXPECT_EQ(FieldA(r, 2), 1073479u);
    // A rate of 0 encodes; the save refuses it before.
    r = Encode(Qcw(10, {{"SPR", 0, 500}, {"STOP"}}), Inputs(1000, 80));
    EXPECT_EQ(FieldA(r, 2), 0u);
}

TEST(RecordEncoder, SingleByteRows)
{
    struct Case {
        Row row;
        const char* slot;
    };
    // The four IN conditions each give their own code, and an empty condition gives the same as
    // low level. OUT encodes high level and rise edge alike, and low level and fall edge alike.
    // GOTO and LOOP truncate fractions, so 2.9 and 1.9 act as 2 and 1. An empty command and
    // lower-case stop both encode as STOP.
    const Case cases[] = {
        {{"WAIT", 10, 0}, "20 A1 07 00 00 00 00 40"},
        {{"WAIT", 20000, 0}, "00 CA 9A 3B 00 00 00 40"},
        {{"WAIT", 0, 0}, "00 00 00 00 00 00 00 40"},
        {{"IN", 0, 0, "high level"}, "01 00 00 40 00 00 00 40"},
        {{"IN", 0, 0, "low level"}, "00 00 00 40 00 00 00 40"},
        {{"IN", 0, 0, "rise edge"}, "02 00 00 40 00 00 00 40"},
        {{"IN", 0, 0, "fall edge"}, "03 00 00 40 00 00 00 40"},
        {{"IN", 0, 0, ""}, "00 00 00 40 00 00 00 40"},
        {{"OUT", 0, 0, "high level"}, "00 00 00 00 00 00 00 50"},
        {{"OUT", 0, 0, "low level"}, "01 00 00 00 00 00 00 50"},
        {{"OUT", 0, 0, "rise edge"}, "00 00 00 00 00 00 00 50"},
        {{"OUT", 0, 0, "fall edge"}, "01 00 00 00 00 00 00 50"},
        {{"GOTO", 0, 2, "rise edge"}, "02 00 00 00 03 00 00 90"},
        {{"GOTO", 0, 1.9, "fall edge"}, "03 00 00 00 02 00 00 90"},
        {{"LOOP", 5, 2}, "06 00 00 00 03 00 00 A0"},
        {{"LOOP", 2.9, 1.9}, "03 00 00 00 02 00 00 A0"},
        {{"STOP"}, "01 00 00 00 00 00 00 10"},
        {{""}, "01 00 00 00 00 00 00 10"},
        {{"stop"}, "01 00 00 00 00 00 00 10"},
    };
    // Each case row is followed by a STOP in slot 3, and every slot from 4 to the end must stay
    // zero.
    for (const Case& c : cases) {
        WaveRecord r = Encode(Qcw(10, {c.row, {"STOP"}}), Inputs(100));
        EXPECT_EQ(Slot(r, 2), c.slot) << c.row.command << " " << c.row.p1 << " " << c.row.condition;
        for (int s = 4; s < kRecordSlots; ++s)
            EXPECT_EQ(Slot(r, s), "00 00 00 00 00 00 00 00");
    }
    WaveRecord r = Encode(WithRamps(Qcw(10, {{"LOOP", 5, 2}, {"STOP"}}), 1, 1, 1), Inputs(100));
    // With ramps, the LOOP's target slot moves up by two.
    EXPECT_EQ(Slot(r, 4), "06 00 00 00 05 00 00 A0");
}

TEST(RecordEncoder, Refusals)
{
    struct Case {
        const char* what;
        WaveProgram wave;
        EncodeInputs in;
        int code;
        const char* key;
        int row;
    };
    // A program with no rows or a negative count is empty. 31 or 50 rows exceed the capacity of
    // 30, and 29 rows with ramps exceed 28.
    WaveProgram empty = Qcw(10, {});
    WaveProgram negativeCount = Qcw(10, {});
    negativeCount.iCommandCounts = -3;
    WaveProgram thirty = Qcw(10, {});
    thirty.iCommandCounts = 31;
    WaveProgram fifty = Qcw(10, {});
    fifty.iCommandCounts = 50;
    WaveProgram ramps29 = WithRamps(Qcw(10, {}), 1, 1, 1);
    ramps29.iCommandCounts = 29;
    WaveProgram longStable = WithRamps(Qcw(10, {{"STOP"}}), 1, 21474, 1);
    WaveProgram nanUp = WithRamps(Qcw(10, {{"STOP"}}), std::nan(""), 1, 1);

    // Rows after a STOP are still checked, as the negative WAIT on row 1 shows. A missing maximum
    // power is refused only at the first row that needs it, so the WAIT at row 0 passes and the
    // SPR at row 1 is named.
    const Case cases[] = {
        {"no rows", empty, Inputs(100), kEncodeEmpty, "DLG_TEXT_COM_15", -1},
        {"negative count", negativeCount, Inputs(100), kEncodeEmpty, "DLG_TEXT_COM_15", -1},
        {"31 rows", thirty, Inputs(100), kEncodeTooManyRows, "DLG_TEXT_COM_34", -1},
        {"50 rows", fifty, Inputs(100), kEncodeTooManyRows, "DLG_TEXT_COM_34", -1},
        {"29 rows with ramps", ramps29, Inputs(100), kEncodeTooManyRows, "DLG_TEXT_COM_34", -1},
        {"WAIT too long", Qcw(10, {{"WAIT", 20000.001, 0}, {"STOP"}}), Inputs(100), kEncodeWaitTooLong,
         "DLG_TEXT_COM_13", 0},
        {"negative WAIT", Qcw(10, {{"STOP"}, {"WAIT", -1, 0}}), Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", 1},
        {"period too long", Qcw(0.04, {{"STOP"}}), Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", -1},
        {"negative frequency", Qcw(-10, {{"STOP"}}), Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", -1},
        {"stable phase too long", longStable, Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", -1},
        {"ramp not a number", nanUp, Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", -1},
        {"GOTO beyond a byte", Qcw(10, {{"GOTO", 0, 255}, {"STOP"}}), Inputs(100), kEncodeJumpTarget, "DLG_TEXT_COM_40", 0},
        {"GOTO below row 0", Qcw(10, {{"GOTO", 0, -2}, {"STOP"}}), Inputs(100), kEncodeJumpTarget, "DLG_TEXT_COM_40", 0},
        {"LOOP negative count", Qcw(10, {{"LOOP", -5, 1}, {"STOP"}}), Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", 0},
        {"LOOP count too large", Qcw(10, {{"LOOP", 4294967295.0, 1}, {"STOP"}}), Inputs(100), kEncodeNoFit,
         "DLG_TEXT_COM_35", 0},
        {"negative SPT power", Qcw(10, {{"SPT", 0, -5}, {"STOP"}}), Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", 0},
        {"negative SPR rate", Qcw(10, {{"SPR", -1, 5}, {"STOP"}}), Inputs(100), kEncodeNoFit, "DLG_TEXT_COM_35", 0},
        {"SPR rate not a number", Qcw(10, {{"SPR", std::nan(""), 5}, {"STOP"}}), Inputs(100), kEncodeNoFit,
         "DLG_TEXT_COM_35", 0},
        {"no maximum power", Qcw(10, {{"WAIT", 1, 0}, {"SPR", 1, 5}, {"STOP"}}), Inputs(0), kEncodeNoMaxPower,
         "DLG_TEXT_COM_36", 1},
        {"negative maximum power", Qcw(10, {{"SPT", 10, 5}, {"STOP"}}), Inputs(-100), kEncodeNoMaxPower,
         "DLG_TEXT_COM_36", 0},
    };
    for (const Case& c : cases) {
        // The record is filled with 0xEE first, so leftover bytes would show. Each refusal must
        // clear the whole record and return the key that EncodeMessageKey gives for its code.
        WaveRecord r;
        r.fill(0xEE);
        EncodeResult res = EncodeRecord(c.wave, c.in, r);
        EXPECT_EQ(res.code, c.code) << c.what;
        EXPECT_EQ(res.key, c.key) << c.what;
        EXPECT_EQ(res.key, EncodeMessageKey(c.code)) << c.what;
        EXPECT_EQ(res.row, c.row) << c.what;
        EXPECT_EQ(r, WaveRecord{}) << c.what;
    }
}

// A jump target is a line of the list: line 0 would jump into the timing
// word, a line past the last row beyond the commands or out of the record.
TEST(RecordEncoder, JumpsOutsideTheRowsAreRefused)
{
    // Only this one message is loaded, and EncodeMessage fills it with the 1-based row and the row
    // count.
    ASSERT_EQ(LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF" "DLG_TEXT_COM_40=row %1 of %2\n"), 0);
    struct Case {
        Row row;
        int code;
    };
    const Case cases[] = {
        {{"GOTO", 0, 99}, kEncodeJumpTarget}, {{"GOTO", 0, 4}, kEncodeJumpTarget},
        {{"GOTO", 0, 0.99}, kEncodeJumpTarget}, {{"LOOP", 3, 0}, kEncodeJumpTarget},
        {{"LOOP", 3, std::nan("")}, kEncodeJumpTarget}, {{"GOTO", 0, 3.5}, kEncodeOk},
        {{"LOOP", 3, 1}, kEncodeOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row.command) + " to " + std::to_string(c.row.p2));
        for (bool ramps : {false, true}) {
            WaveProgram w = Qcw(10, {{"SPT", 0, 50}, c.row, {"STOP"}});
            if (ramps)
                w = WithRamps(w, 1, 1, 1);
            WaveRecord r;
            r.fill(0xEE);
            EncodeResult res = EncodeRecord(w, Inputs(100), r);
            EXPECT_EQ(res.code, c.code);
            if (c.code == kEncodeOk) {
                // The target slot stays inside the rows: 2 + ramps + line − 1.
                EXPECT_EQ(r[static_cast<std::size_t>(3 * 8 + (ramps ? 16 : 0) + 4)],
                          static_cast<int>(c.row.p2) + 1 + (ramps ? 2 : 0));
                continue;
            }
            EXPECT_EQ(res.row, 1);
            // Row index 1 is shown 1-based as 2, followed by the three rows.
            EXPECT_EQ(EncodeMessage(res), "row 2 of 3");
            EXPECT_EQ(r, WaveRecord{});
        }
    }
}

// A measured power of 0 W or less makes the mapping ratio unbounded or
// negative: no SPT power is mapped through such a pair.
TEST(RecordEncoder, NoPowerIsMappedThroughAPairMeasuredAtZero)
{
    ASSERT_EQ(LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF" "DLG_TEXT_COM_42=pair %1\n"), 0);
    EncodeInputs in = Inputs(100);
    // measured[3] and measured[5] cover the ranges (30, 45] and (60, 75], which are reported
    // 1-based as pairs 4 and 6.
    in.powerMap.enabled = true; // pairs 15 × i
    in.powerMap.measured[3] = 0;
    in.powerMap.measured[5] = -20;
    struct Case {
        double power;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {40, kEncodePowerMap, "pair 4"},  // (30, 45]
        {75, kEncodePowerMap, "pair 6"},  // (60, 75]
        {30, kEncodeOk, ""},              // (15, 30] is measured
        {200, kEncodeOk, ""},             // above every pair: not mapped
    };
    for (const Case& c : cases) {
        WaveRecord r;
        r.fill(0xEE);
        EncodeResult res = EncodeRecord(Qcw(10, {{"WAIT", 1, 0}, {"SPT", 0, c.power}, {"STOP"}}), in, r);
        EXPECT_EQ(res.code, c.code) << c.power;
        if (c.code == kEncodeOk)
            continue;
        EXPECT_EQ(res.row, 1);
        EXPECT_EQ(EncodeMessage(res), c.message);
        EXPECT_EQ(r, WaveRecord{});
    }
    // The default first pair 0 W -> 0 W maps nothing, and mapping off uses no pair.
    WaveRecord r{};
    in.powerMap.measured = PowerMapTable{}.measured;
    EXPECT_EQ(EncodeRecord(Qcw(10, {{"SPT", 0, 10}, {"STOP"}}), in, r).code, kEncodeOk);
    // With mapping off, the table is not used, so even all-zero measured values let the SPT
    // encode.
    in.powerMap.measured.fill(0);
    in.powerMap.enabled = false;
    EXPECT_EQ(EncodeRecord(Qcw(10, {{"SPT", 0, 10}, {"STOP"}}), in, r).code, kEncodeOk);
}

TEST(RecordEncoder, FullRecordsFit)
{
    // 30 rows without ramps and 28 with them end exactly at the last slot.
    WaveProgram w = Qcw(10, {});
    w.iCommandCounts = 30;
    for (int i = 0; i < 30; ++i)
        w.rows[static_cast<std::size_t>(i)].strCommand = "STOP";
    WaveRecord r = Encode(w, Inputs(100));
    // 30 rows fill slots 2 to 31, and with ramps 28 rows fill slots 4 to 31.
    EXPECT_EQ(Slot(r, 31), "01 00 00 00 00 00 00 10");

    WaveProgram ramps = WithRamps(w, 1, 1, 1);
    ramps.iCommandCounts = 28;
    r = Encode(ramps, Inputs(100));
    EXPECT_EQ(Slot(r, 31), "01 00 00 00 00 00 00 10");

    // Without powers the maximum power is not needed.
    Encode(Qcw(10, {{"WAIT", 1, 0}, {"STOP"}}), Inputs(0));
}

} // namespace
