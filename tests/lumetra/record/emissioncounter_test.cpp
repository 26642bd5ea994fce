/*
 * Tests EmissionCounter, which turns a series of card polls into EmissionEvents. Each poll may
 * lack its status or its counters answer. Feed builds a CardStatus and CardCounters from each P,
 * passes null for a missing answer and sorts the returned events into sampled and counted-only.
 * The tests take the card's emission counter as the count to match: a run seen as running in the
 * status gives a sampled event with its peak and wave, and any extra counts give counted-only
 * events. Laser readings taken during a run, and the conversion of events to records in watts, are
 * checked too.
 */
#include "emissioncounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

using namespace lumetra;

namespace {

// One poll as the card answers it: "R" running or "-" idle (or "?" no status
// answer), the counter (-1: no counters answer) and its last time in ms.
struct P {
    char status;
    long long counter;
    // lastMs is stored times 100 at 488, so the counters carry lastTime in hundredths of a
    // millisecond. For example, 1220.5 becomes 122050.
    double lastMs = 0;
    // The power level on a 4096 full scale: the default 2048 is 50 per cent.
    int level = 2048;
    int wave = 5;
};

struct Seen {
    int sampled = 0;
    int counted = 0;
    std::vector<EmissionEvent> events;
};

Seen Feed(EmissionCounter& c, std::initializer_list<P> polls)
{
    Seen s;
    for (const P& p : polls) {
        CardStatus status;
        status.signals = p.status == 'R' ? '7' : '0';
        status.power = p.level;
        status.currentWave = p.wave;
        CardCounters counters;
        counters.emissions = p.counter;
        counters.lastTime = static_cast<std::int64_t>(p.lastMs * 100);
        // A '?' poll still builds a status but passes null, and a negative counter passes null
        // counters.
        for (const EmissionEvent& e :
             c.Poll(p.status == '?' ? nullptr : &status, p.counter < 0 ? nullptr : &counters)) {
            (e.sampled ? s.sampled : s.counted)++;
            s.events.push_back(e);
        }
    }
    return s;
}

TEST(EmissionCounter, ASampledEmissionCarriesItsPeakAndTheCountersDuration)
{
    EmissionCounter c;
    // The first poll's counter of 10 is the baseline. The two running polls peak at 4095, and the
    // counter rising to 11 with the run over gives one sampled event lasting 1220.5 ms.
    Seen s = Feed(c, {{'-', 10}, {'R', 11, 0, 1024}, {'R', 11, 0, 4095}, {'-', 11, 1220.5}, {'-', 11, 1220.5}});
    ASSERT_EQ(s.events.size(), 1u);
    const EmissionEvent& e = s.events[0];
    EXPECT_TRUE(e.sampled);
    EXPECT_EQ(e.peakPercent, 99); // 4095 × 100 / 4096 in whole per cent
    EXPECT_EQ(e.durationMs, 1220.5);
    EXPECT_EQ(e.polls, 2);
    EXPECT_EQ(e.wave, 5);
    EXPECT_EQ(c.Counted(), 1);
    EXPECT_EQ(c.Reported(), 1);
}

TEST(EmissionCounter, TheCounterIsTheTruth)
{
    struct Case {
        const char* what;
        std::initializer_list<P> polls;
        int sampled;
        int counted;
    };
    // Examples: counts 0→2→5 with no running status give 5 counted-only events. In the wrap case,
    // 0xFFFFFF→1 adds 2 on a 24-bit counter, so 3 in total.
    const Case cases[] = {
        {"short pulses between polls", {{'-', 0}, {'-', 2, 20}, {'-', 5, 20}, {'-', 5, 20}}, 0, 5},
        {"two emissions seen as one run", {{'-', 0}, {'R', 1}, {'R', 2}, {'-', 2}, {'-', 2}}, 1, 1},
        {"started between status and counters: not twice", {{'-', 0}, {'-', 1}, {'R', 1}, {'-', 1}, {'-', 1}}, 1, 0},
        {"running at the first poll", {{'R', 7}, {'R', 7}, {'-', 8, 20}, {'-', 8}}, 1, 1},
        {"counters missing for a while", {{'-', 0}, {'-', -1}, {'R', -1}, {'-', -1}, {'-', -1}, {'-', 3}, {'-', 3}}, 1, 2},
        {"status missing for a while", {{'-', 0}, {'?', 1}, {'?', 2}, {'-', 2}, {'-', 2}}, 0, 2},
        {"counter wraps", {{'-', 0xFFFFFE}, {'-', 0xFFFFFF}, {'-', 1}, {'-', 1}}, 0, 3},
        {"counters only between emissions (power monitor)",
         {{'-', 4}, {'R', -1}, {'R', -1}, {'-', 6}, {'-', 9}, {'-', 9}},
         1,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmissionCounter counter;
        Seen s = Feed(counter, c.polls);
        EXPECT_EQ(s.sampled, c.sampled);
        EXPECT_EQ(s.counted, c.counted);
        // In every case each counted emission is reported as exactly one event.
        EXPECT_EQ(counter.Reported(), counter.Counted());
    }
}

TEST(EmissionCounter, ACountedOnlyEmissionNeverShowsAPeakAndGetsADurationOnlyWhenItIsTheCardsLast)
{
    EmissionCounter c;
    // 0→1 gives one event with lastTime 20. 1→3 gives two events, and only the newest gets 25,
    // since the card reports the time of its last emission only.
    Seen s = Feed(c, {{'-', 0}, {'-', 1, 20}, {'-', 1, 20}, {'-', 3, 25}, {'-', 3, 25}});
    ASSERT_EQ(s.events.size(), 3u);
    for (const EmissionEvent& e : s.events) {
        EXPECT_FALSE(e.sampled);
        EXPECT_FALSE(e.peakPercent);
    }
    EXPECT_EQ(s.events[0].durationMs, 20);
    EXPECT_FALSE(s.events[1].durationMs); // only the newest of two is known
    EXPECT_EQ(s.events[2].durationMs, 25);
}

TEST(EmissionCounter, ARestartedCounterIsFlaggedAndCountsFromZero)
{
    EmissionCounter c;
    // A drop from 500 to 2 is taken as a restart: the counter counts from zero, so the 2 become
    // two events.
    Seen s = Feed(c, {{'-', 500}, {'-', 500}, {'-', 2}, {'-', 2}});
    // Taking the restart flag clears it, so a second call returns false.
    EXPECT_TRUE(c.TakeCounterRestart());
    EXPECT_FALSE(c.TakeCounterRestart());
    EXPECT_EQ(s.counted, 2);
}

TEST(EmissionCounter, LaserReadingsBelongToTheRunningEmission)
{
    EmissionCounter c;
    Feed(c, {{'-', 0}, {'R', 1}});
    // The highest reading during the run, 151.5, becomes the event's laserPeakW.
    c.LaserReading(140);
    c.LaserReading(151.5);
    Seen s = Feed(c, {{'-', 1}});
    c.LaserReading(900); // between emissions: nobody's
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].laserPeakW, 151.5);
    Seen next = Feed(c, {{'R', 2}, {'-', 2}});
    ASSERT_EQ(next.events.size(), 1u);
    EXPECT_FALSE(next.events[0].laserPeakW);
}

TEST(EmissionCounter, TheRecordsPeakIsInWattsOnlyWhenTheMaximumPowerIsKnown)
{
    EmissionCounter c;
    const Seen s = Feed(c, {{'-', 0}, {'R', 1, 0, 2048}, {'-', 1, 20}});
    ASSERT_EQ(s.events.size(), 1u);
    // Level 2048 is 50 per cent, so with 200 W maximum the peak is 100 W. A maximum that is zero,
    // negative or NaN gives no watts, but the record stays sampled.
    for (const auto& [maxPower, peak] : std::initializer_list<std::pair<double, std::optional<double>>>{
             {200, 100.0}, {0, std::nullopt}, {-5, std::nullopt}, {std::nan(""), std::nullopt}}) {
        const std::vector<EmissionRecord> r = EmissionRecords(s.events, maxPower, EmissionSource::Cli);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0].sampled) << maxPower;
        EXPECT_EQ(r[0].peakW, peak) << maxPower;
    }
}

} // namespace
