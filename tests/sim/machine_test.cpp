// The machine behind the simulated card, on a clock the tests step: what a
// record plays over time, what the status and counters answers show while
// it plays, the control frames and the laser's answers.
#include "cardmodel.h"
#include "emission.h"
#include "laser.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace std::chrono_literals;
using cardsim::CardModel;
using cardsim::CardOptions;
using cardsim::Emission;
using cardsim::LaserFault;
using cardsim::RecordBytes;
using cardsim::SimTime;

constexpr double kUnit = 262144; // L per level
// 50000 ticks of 20 ns make one millisecond, as the tests' own tick counts show.
constexpr std::int64_t kMs = cardsim::kTicksPerMs;

// The record format written by hand, slot by slot.
struct Record {
    RecordBytes bytes{};
    int next = 2;

    // Writes byte 7 of slot 0 and an opcode-6 word with zero operands into slot 1, so Spt, Wait
    // and the other builders start at slot 2.
    Record() { bytes[7] = 0x10; Word(1, 6, 0, 0); }
    void Word(int slot, unsigned opcode, std::uint32_t a, std::uint32_t b)
    {
        // Opcode in bits 60 to 63, operand a from bit 30 and b in the low bits, stored
        // little-endian at slot * 8; Wait(1), for example, gives opcode 4 with b = 50000.
        std::uint64_t w = (std::uint64_t{opcode} << 60) | (std::uint64_t{a} << 30) | b;
        for (int i = 0; i < 8; ++i)
            bytes[static_cast<std::size_t>(slot * 8 + i)] = static_cast<std::uint8_t>(w >> (8 * i));
    }
    // a is the change per microsecond: from 0 to 4095 in 1 ms, change is 4095 * 262144 and a is
    // about 1073480. A time of 0.001 ms or less writes the whole change as a single step.
    Record& Spt(double fromLevel, double level, double ms)
    {
        double change = std::abs(level - fromLevel) * kUnit;
        Word(next++, 2, static_cast<std::uint32_t>(ms > 0.001 ? change / 1000 / ms : change),
             static_cast<std::uint32_t>(level * kUnit));
        return *this;
    }
    // b counts ticks, so Wait(3) stores 150000.
    Record& Wait(double ms) { Word(next++, 4, 0, static_cast<std::uint32_t>(ms * kMs)); return *this; }
    Record& In(unsigned condition) { Word(next++, 4, 0, 0x40000000u | condition); return *this; }
    Record& Goto(unsigned condition, int slot) { Word(next++, 9, static_cast<std::uint32_t>(slot) << 2, condition); return *this; }
    // b is repeats + 1; Loop(2, 2) makes three runs of slots 2 onward, as the loop case expects.
    Record& Loop(std::uint32_t repeats, int slot) { Word(next++, 10, static_cast<std::uint32_t>(slot) << 2, repeats + 1); return *this; }
    Record& Stop() { Word(next++, 1, 0, 1); return *this; }
    // QCW soft start and stop: up, stable and down in ms.
    Record& Soft(double up, double stable, double down)
    {
        // Soft writes slots 2 and 3 directly and moves `next` to 4, so it must come before any
        // other builder call.
        Word(2, 0, 0, static_cast<std::uint32_t>(5368.70912 / up * 1024));
        // Sets the top byte of slot 2 after Word has written it with opcode 0.
        bytes[2 * 8 + 7] = 0x80;
        Word(3, 7, static_cast<std::uint32_t>((up + stable) * kMs), static_cast<std::uint32_t>(5368.70912 / down * 1024));
        next = 4;
        return *this;
    }
};

struct LevelAt {
    double ms;
    double level;
};

void ExpectLevels(const Emission& e, std::initializer_list<LevelAt> table, const char* name)
{
    // Each level must be within 1 of the table; a negative time, before the start, must read 0.
    for (const auto& row : table)
        EXPECT_NEAR(e.LevelAt(static_cast<std::int64_t>(row.ms * kMs)), row.level, 1.0) << name << " at " << row.ms << " ms";
}

TEST(Emission, TheExamplePlaysItsRampsAndHold)
{
    Emission e = cardsim::PlayRecord(cardsim::ExampleRecord());
    // SPT 20 ms to 150 W of 200 W, WAIT 250 ms, SPR 1.5 W/ms to 0 W
    ExpectLevels(e, {{0, 0}, {10, 1535.6}, {20, 3071.25}, {150, 3071.25}, {269.9, 3071.25}, {320, 1535.6},
                     {369.9, 3.1}, {370.1, 0}, {-1, 0}},
                 "example");
    // 1000012 + 12500000 + 5000060 = 18500072 ticks, about 20 + 250 + 100 ms.
    EXPECT_EQ(e.durationTicks, 1000012 + 12500000 + 5000060);
    // 3071.25 is 0.75 of 4095, which is 150 W of 200 W.
    EXPECT_DOUBLE_EQ(e.peak, 3071.25);
    EXPECT_FALSE(e.capped);
}

TEST(Emission, LoopsJumpsAndInputs)
{
    cardsim::EmissionBound bound;
    // Playback stops at 50 ms and capped is set whenever the bound cut it short.
    bound.ticks = 50 * kMs;
    struct Case {
        const char* name;
        Record record;
        double ms;
        bool capped;
    } cases[] = {
        {"loop twice: three runs", Record().Spt(0, 4095, 1).Spt(4095, 0, 1).Loop(2, 2).Stop(), 6, false},
        {"goto on a low input, forever", Record().Wait(1).Goto(0, 2).Stop(), 50, true},
        {"goto to itself, no time passes", Record().Goto(0, 2).Stop(), 0, true},
        {"goto on a high input falls through", Record().Wait(1).Goto(1, 2).Stop(), 1, false},
        {"in never holds", Record().In(1).Wait(2).Stop(), 2, false},
        {"an empty slot ends", Record().Wait(3), 3, false},
        {"a wait beyond the bound", Record().Wait(20000).Stop(), 50, true},
    };
    for (auto& c : cases) {
        // The goto-to-itself case ends capped at 0 ms, so the bound also stops loops in which no
        // time passes.
        Emission e = cardsim::PlayRecord(c.record.bytes, bound);
        EXPECT_NEAR(static_cast<double>(e.durationTicks) / kMs, c.ms, 0.001) << c.name;
        EXPECT_EQ(e.capped, c.capped) << c.name;
    }
}

TEST(Emission, QcwSoftStartAndCwSwitching)
{
    // period 4 ms; pulse: at once to full, held 3 ms; up 2, stable 4, down 2
    Record qcw;
    qcw.Soft(2, 4, 2);
    // Slot 1 gets opcode 6 with a 4 ms period in operand a.
    qcw.Word(1, 6, 4 * kMs, 0);
    qcw.Spt(0, 4095, 0).Wait(3).Stop();
    Emission e = cardsim::PlayRecord(qcw.bytes);
    EXPECT_EQ(e.durationTicks, 8 * kMs);
    // The soft envelope multiplies the pulse: at 1 ms it is halfway up (2047.5), at 6.5 ms a
    // quarter of the way down (3071.25); 3.5 and 7.5 ms fall in the pulse's off millisecond.
    ExpectLevels(e, {{1, 2047.5}, {2.5, 4095}, {3.5, 0}, {4.5, 4095}, {6.5, 3071.25}, {7.5, 0}, {8, 0}}, "qcw");

    // 100 Hz with 30 % on: 3 ms on, 7 ms off
    Record cw;
    // The upper part (times 32768) is the on time, the lower the off time, both in 10 µs steps:
    // 300 and 700 give 3 ms on, 7 ms off.
    cw.Word(1, 6, 0, 300 * 32768 + 700);
    cw.Spt(0, 4095, 0).Wait(20).Stop();
    e = cardsim::PlayRecord(cw.bytes);
    // At 17 ms the second cycle (10 to 20 ms) is in its off part, which begins at 13 ms.
    ExpectLevels(e, {{1, 4095}, {5, 0}, {11, 4095}, {17, 0}, {20.5, 0}}, "cw");
}

std::string Frame(const std::string& code, const std::string& data)
{
    return "55" + code + data + "\r";
}
const std::string kStatus = Frame("30", std::string(16, '0'));
const std::string kCounters = Frame("31", std::string(16, '0'));
std::string Flag(const std::string& code, bool on)
{
    // The last data character is '1' for on and '0' for off.
    return Frame(code, std::string(15, '0') + (on ? "1" : "0"));
}

// A card on a clock the test moves.
struct Card {
    // `now` is declared before `model`, so it exists before the clock lambda can read it.
    SimTime now{};
    CardModel model;

    explicit Card(CardOptions o = {})
        : model(o, [this] { return now; })
    {
    }
    std::string Status() { return model.Feed(kStatus); }
    // Characters 7 to 9 are the level in hex: 5FF = 1535 and BFF = 3071, the ramp's half and full
    // levels with the fraction dropped.
    std::string Power() { return Status().substr(7, 3); }
    char Signals() { return Status()[11]; }
    std::string Counters() { return model.Feed(kCounters); }
    void Download(const std::string& index, const RecordBytes& r)
    {
        // Select, 256 record bytes, then activate; the slot ends up selected and activated.
        model.Feed(Frame("04", std::string(14, '0') + index));
        model.Feed(std::string(r.begin(), r.end()));
        model.Feed(Frame("05", "01" + std::string(12, '0') + index));
    }
};

TEST(Machine, TheDownloadedWaveformPlaysWhenTriggered)
{
    Card card;
    EXPECT_FALSE(card.model.GetMachine().Trigger()) << "nothing activated yet";
    card.Download("03", cardsim::ExampleRecord());
    EXPECT_EQ(card.Status().substr(16, 4), "0003");
    ASSERT_TRUE(card.model.GetMachine().Trigger());
    // A trigger while an emission runs is refused.
    EXPECT_FALSE(card.model.GetMachine().Trigger()) << "busy";

    struct {
        SimTime at;
        const char* power;
        char signals;
    } table[] = {{0ms, "000", '7'}, {10ms, "5FF", '7'}, {20ms, "BFF", '7'}, {200ms, "BFF", '7'},
                 {320ms, "5FF", '7'}, {371ms, "000", '0'}};
    for (const auto& row : table) {
        card.now = row.at;
        std::string s = card.Status();
        EXPECT_EQ(s.substr(7, 3), row.power) << row.at.count();
        EXPECT_EQ(s[11], row.signals) << row.at.count();
        // Character 15 reads '7' during an emission and '6' otherwise.
        EXPECT_EQ(s[15], row.signals == '7' ? '7' : '6') << "emission bit beside ready";
    }
    EXPECT_EQ(card.Status().substr(16, 4), "0303");
    // 18500072 ticks of 20 ns are 370.00 ms: 37000 hundredths
    EXPECT_EQ(card.Counters(), "553100000001" "00009088" "\r");
}

TEST(Machine, TriggersEveryPeriodUnlessBusyOrHeld)
{
    CardOptions o;
    o.preloadExample = true;
    o.machine.triggerEvery = 1000ms;
    o.machine.holdAfterVersion = 2000ms;
    Card card(o);
    card.now = 999ms;
    EXPECT_EQ(card.model.EmissionCount(), 0);
    card.now = 1000ms;
    EXPECT_EQ(card.Signals(), '7');
    card.now = 1500ms;
    EXPECT_EQ(card.Signals(), '0');
    card.now = 5000ms;
    // Triggers at 1000, 2000, 3000, 4000 and 5000 ms; each 370 ms emission ends before the next
    // one.
    EXPECT_EQ(card.model.EmissionCount(), 5);

    card.now = 5500ms;
    // The version query at 5500 ms holds triggers until 7500 ms, so those at 6000 and 7000 ms are
    // skipped.
    card.model.Feed(Frame("18", std::string(16, '0')));
    card.now = 7200ms;
    EXPECT_EQ(card.model.EmissionCount(), 5) << "held for 2 s after the version query";
    card.now = 8000ms;
    EXPECT_EQ(card.model.EmissionCount(), 6);

    o.machine.triggerEvery = 100ms;
    o.machine.holdAfterVersion = 0ms;
    Card fast(o);
    fast.now = 1000ms;
    EXPECT_EQ(fast.model.EmissionCount(), 3) << "at 100, 500 and 900 ms; the others find it busy";
}

TEST(Machine, LaserSwitchesAlarmAndTypeInTheStatus)
{
    struct Step {
        std::string frame; // "" = trigger
        const char* status1415;
        bool fires;
    };
    CardOptions ylr;
    ylr.preloadExample = true;
    Card card(ylr);
    // Each row gives the status after the frame and whether a trigger then fires.
    const Step steps[] = {
        {"", "C6", true},
        {Flag("0C", true), "C2", false}, // internal enable, switched off
        {Flag("0D", true), "C6", true},
    };
    for (const auto& step : steps) {
        if (!step.frame.empty())
            card.model.Feed(step.frame);
        EXPECT_EQ(card.Status().substr(14, 2), step.status1415) << step.frame;
        EXPECT_EQ(card.model.GetMachine().Trigger(), step.fires) << step.frame;
        // Moving on a second lets any 370 ms emission end before the next step.
        card.now += 1s;
    }

    card.model.GetMachine().Trigger();
    card.now += 100ms;
    card.model.Feed(Flag("0D", false));
    EXPECT_EQ(card.Signals(), '0') << "switching the laser off ends the emission";
    // 0x2710 = 10000 hundredths, the 100 ms the emission ran before the laser was switched off.
    EXPECT_EQ(card.Counters().substr(12, 8), "00002710") << "after 100 ms";

    CardOptions alarm = ylr;
    alarm.machine.alarm = true;
    Card a(alarm);
    // Alarm gives "80" and blocks triggers; frame 10 clears it and "C6" returns.
    EXPECT_EQ(a.Status().substr(14, 2), "80");
    EXPECT_FALSE(a.model.GetMachine().Trigger());
    a.model.Feed(Flag("10", true));
    EXPECT_EQ(a.Status().substr(14, 2), "C6");
    EXPECT_TRUE(a.model.GetMachine().Trigger());
    a.model.GetMachine().RaiseAlarm();
    // RaiseAlarm ends a running emission.
    EXPECT_EQ(a.Signals(), '0');

    CardOptions k = alarm;
    k.machine.laserType = cardsim::LaserType::YlrK;
    Card ylrk(k);
    // The YLR-K type reports "00" in alarm and "46" after the reset.
    EXPECT_EQ(ylrk.Status().substr(14, 2), "00");
    ylrk.model.Feed(Flag("10", true));
    EXPECT_EQ(ylrk.Status().substr(14, 2), "46");
}

TEST(Laser, AnswersThePowerOfTheRunningEmission)
{
    CardOptions o;
    o.preloadExample = true;
    o.machine.laserMaxPower = 200;
    Card card(o);
    cardsim::Machine& m = card.model.GetMachine();
    // An empty fault set gives the normal answer bytes.
    auto answer = [&](const char* command) { return cardsim::AnswerLaserCommand(m, command, {}).bytes; };

    EXPECT_EQ(answer("ROP"), "ROP: Off\r");
    EXPECT_EQ(answer("RPP"), "RPP: Off\r");
    m.Trigger();
    card.now = 100us;
    EXPECT_EQ(answer("ROP"), "ROP: Low\r") << "0.75 W is below 1 % of 200 W";
    card.now = 100ms;
    // 3071.25 / 4095 * 200 = 150.0 W.
    EXPECT_EQ(answer("ROP"), "ROP: 150.0\r");
    EXPECT_EQ(answer("RPP"), "RPP: 150.0\r");
    card.now = 320ms;
    EXPECT_EQ(answer("ROP"), "ROP: 75.0\r");
    // At 320 ms the ramp down is halfway, so ROP reads 75.0 while RPP keeps the 150.0 peak.
    EXPECT_EQ(answer("RPP"), "RPP: 150.0\r");
    card.now = 400ms;
    EXPECT_EQ(answer("ROP"), "ROP: Off\r");
    // STA is not answered as a command and gets "BCMD".
    EXPECT_EQ(answer("STA"), "BCMD\r");

    struct {
        LaserFault fault;
        std::string bytes;
        bool close;
    } faults[] = {
        {LaserFault::Silent, "", false},
        {LaserFault::NoCr, "ROP: Off", false},
        {LaserFault::Garbage, std::string("\x15\xFE\x80#?!\0\xFF\r", 9), false},
        {LaserFault::Close, "", true},
        {LaserFault::Long, "ROP: Off" + std::string(1100, ' ') + "\r", false},
    };
    for (const auto& f : faults) {
        // Each fault replaces the normal "ROP: Off" reply and sets whether the connection is
        // closed.
        cardsim::LaserReply r = cardsim::AnswerLaserCommand(m, "ROP", {f.fault});
        EXPECT_EQ(r.bytes, f.bytes);
        EXPECT_EQ(r.close, f.close);
    }
}

} // namespace
