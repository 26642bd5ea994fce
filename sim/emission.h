// What the card does with a waveform record when it is triggered: the record
// is run once, slot by slot, into a power curve over time. Times are 20 ns
// ticks as in the record; powers are 12-bit levels (0 … 4095).
//
// The machine has no input wired to pin 13, so the input reads a steady low
// level: IN never holds the program, and GOTO jumps only on "low level".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cardsim {

constexpr std::int64_t kTicksPerMs = 50000;

// Upper bounds of one emission, so a record that loops forever still ends.
struct EmissionBound {
    std::int64_t ticks = 10000 * kTicksPerMs;
    int steps = 100000; // slots run, which bounds loops that take no time
};

struct Segment {
    std::int64_t t0, t1; // ticks from the start of one run of the program
    double l0, l1;       // level at t0 and at t1, linear in between
};

struct Emission {
    std::vector<Segment> pulse; // one run of the program
    std::int64_t pulseTicks = 0;
    std::int64_t periodTicks = 0; // QCW: the program restarts every period
    // QCW soft start and stop: up over upTicks, down from stableEnd.
    bool soft = false;
    std::int64_t upTicks = 0, stableEnd = 0, downTicks = 0;
    // CW switched on and off.
    std::int64_t gateOn = 0, gateOff = 0;
    std::int64_t durationTicks = 0;
    bool capped = false; // cut short by the bound
    double peak = 0;     // highest level of the whole emission

    // The level at `t` ticks after the trigger; 0 after the end.
    double LevelAt(std::int64_t t) const;
};

using RecordBytes = std::array<std::uint8_t, 256>;

Emission PlayRecord(const RecordBytes& record, const EmissionBound& bound = {});

} // namespace cardsim
