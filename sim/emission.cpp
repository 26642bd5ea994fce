#include "emission.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace cardsim {

namespace {

// L, the 30-bit power of SPT and SPR, carries the level in its upper 12 bits.
constexpr double kLevelUnit = 262144.0;
constexpr std::int64_t kTicksPerUs = 50;
constexpr std::uint32_t kNoPeriod = 0x3FFFFFFF;

struct Slot {
    std::uint64_t word = 0;

    unsigned Opcode() const { return static_cast<unsigned>(word >> 60); }
    std::uint32_t A() const { return static_cast<std::uint32_t>((word >> 30) & 0x3FFFFFFF); }
    std::uint32_t B() const { return static_cast<std::uint32_t>(word & 0x3FFFFFFF); }
    std::uint32_t Low32() const { return static_cast<std::uint32_t>(word); }
    unsigned Byte(int i) const { return static_cast<unsigned>((word >> (8 * i)) & 0xFF); }
};

Slot SlotAt(const RecordBytes& record, int index)
{
    Slot s;
    for (int i = 7; i >= 0; --i)
        s.word = (s.word << 8) | record[static_cast<std::size_t>(index * 8 + i)];
    return s;
}

// A ramp step of the soft start and stop adds to a 32-bit fraction every 64
// ticks; full output is reached after 2^32 / step such periods.
std::int64_t RampTicks(std::uint32_t step)
{
    if (step == 0)
        return 0;
    return static_cast<std::int64_t>(4294967296.0 / step * 64.0);
}

} // namespace

Emission PlayRecord(const RecordBytes& record, const EmissionBound& bound)
{
    Emission e;
    const Slot timing = SlotAt(record, 1);
    int pc = 2;
    if (timing.A() != 0 && timing.A() != kNoPeriod)
        e.periodTicks = timing.A();
    if (timing.B() != 0) {
        e.gateOn = static_cast<std::int64_t>(timing.B() >> 15) * 500; // 10 µs units
        e.gateOff = static_cast<std::int64_t>(timing.B() & 0x7FFF) * 500;
    }
    const Slot up = SlotAt(record, 2), down = SlotAt(record, 3);
    if (up.Byte(7) == 0x80 && down.Opcode() == 7) {
        e.soft = true;
        e.upTicks = RampTicks(up.Low32());
        e.stableEnd = down.A();
        e.downTicks = RampTicks(down.B());
        pc = 4;
    }

    std::int64_t t = 0;
    double level = 0; // in L units
    std::map<int, std::uint32_t> loops; // LOOP slot → repeats left
    bool ended = false;
    for (int steps = 0; !ended; ++steps) {
        if (pc < 0 || pc >= 32)
            break;
        if (steps >= bound.steps || t >= bound.ticks) {
            e.capped = true;
            break;
        }
        const Slot s = SlotAt(record, pc);
        int next = pc + 1;
        switch (s.Opcode()) {
        case 2: // SPT: to B at A per microsecond
        case 3: // SPR: the same, with the operator's rate
        {
            double target = s.B();
            double change = std::fabs(target - level);
            std::int64_t dt = 0;
            if (change > 0 && s.A() > 0)
                dt = static_cast<std::int64_t>(change / s.A() * kTicksPerUs);
            // A zero rate cannot ramp: the card takes the new level at once.
            e.pulse.push_back({t, t + dt, level / kLevelUnit, target / kLevelUnit});
            t += dt;
            level = target;
            break;
        }
        case 4:
            if (s.Byte(3) & 0x40)
                break; // IN: the input is low and never holds the program
            e.pulse.push_back({t, t + s.Low32(), level / kLevelUnit, level / kLevelUnit});
            t += s.Low32();
            break;
        case 9: // GOTO, taken when its condition holds for a low input
            if (s.Byte(0) == 0)
                next = static_cast<int>(s.Byte(4));
            break;
        case 10: { // LOOP: the stored count is the repeats plus one
            auto it = loops.find(pc);
            if (it == loops.end())
                it = loops.emplace(pc, s.Low32() > 0 ? s.Low32() - 1 : 0).first;
            if (it->second > 0) {
                --it->second;
                next = static_cast<int>(s.Byte(4));
            } else {
                loops.erase(it);
            }
            break;
        }
        case 0: // an empty slot ends the program like STOP
        case 1:
            ended = true;
            break;
        default: // OUT and words out of place do nothing here
            break;
        }
        pc = next;
    }

    if (t > bound.ticks) {
        t = bound.ticks;
        e.capped = true;
    }
    e.pulseTicks = t;
    e.durationTicks = e.soft ? e.stableEnd + e.downTicks : t;
    if (e.durationTicks > bound.ticks) {
        e.durationTicks = bound.ticks;
        e.capped = true;
    }
    for (const Segment& s : e.pulse) {
        if (s.t0 >= e.durationTicks)
            break;
        double end = s.l1;
        if (s.t1 > e.durationTicks)
            end = s.l0 + (s.l1 - s.l0) * static_cast<double>(e.durationTicks - s.t0) / static_cast<double>(s.t1 - s.t0);
        e.peak = std::max({e.peak, s.l0, end});
    }
    if (e.gateOn == 0 && e.gateOff > 0)
        e.peak = 0;
    return e;
}

double Emission::LevelAt(std::int64_t t) const
{
    if (t < 0 || t >= durationTicks)
        return 0;
    std::int64_t tp = t;
    if (soft && periodTicks > 0)
        tp = t % periodTicks;
    if (tp >= pulseTicks)
        return 0;
    auto it = std::upper_bound(pulse.begin(), pulse.end(), tp,
                               [](std::int64_t v, const Segment& s) { return v < s.t1; });
    if (it == pulse.end())
        return 0;
    double level = it->l0;
    if (it->t1 > it->t0 && tp > it->t0)
        level += (it->l1 - it->l0) * static_cast<double>(tp - it->t0) / static_cast<double>(it->t1 - it->t0);
    if (soft) {
        double f = 1;
        if (upTicks > 0)
            f = std::min(f, static_cast<double>(t) / static_cast<double>(upTicks));
        if (t >= stableEnd)
            f = downTicks > 0 ? std::min(f, 1 - static_cast<double>(t - stableEnd) / static_cast<double>(downTicks)) : 0;
        level *= std::clamp(f, 0.0, 1.0);
    }
    if (gateOn + gateOff > 0 && t % (gateOn + gateOff) >= gateOn)
        return 0;
    return level;
}

} // namespace cardsim
