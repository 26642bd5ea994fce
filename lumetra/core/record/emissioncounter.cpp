#include "emissioncounter.h"

#include <algorithm>
#include <cmath>

namespace lumetra {

namespace {

// The counter is six hex digits. A step back from near its top to near 0 is
// a wrap; any other step back is a card that started counting anew.
constexpr std::int64_t kCounterModulo = 0x1000000;
constexpr std::int64_t kWrapZone = 0x100000;

} // namespace

std::vector<EmissionEvent> EmissionCounter::Poll(const CardStatus* status, const CardCounters* counters,
                                                 bool statusFirst)
{
    std::vector<EmissionEvent> out;
    if (statusFirst) {
        if (status != nullptr)
            Status(*status, out);
        if (counters != nullptr)
            Counters(*counters);
    } else {
        if (counters != nullptr)
            Counters(*counters);
        if (status != nullptr)
            Status(*status, out);
    }
    Settle(out, statusFirst ? counters : nullptr);
    return out;
}

void EmissionCounter::LaserReading(double watts)
{
    if (!running_)
        return;
    if (!current_.laserPeakW || watts > *current_.laserPeakW)
        current_.laserPeakW = watts;
}

bool EmissionCounter::TakeCounterRestart()
{
    const bool r = restart_;
    restart_ = false;
    return r;
}

void EmissionCounter::Status(const CardStatus& status, std::vector<EmissionEvent>&)
{
    // What the counter had counted before this answer was read.
    settledAt_ = latest_;
    settledValid_ = haveCounter_;
    lastWave_ = status.currentWave;
    const bool run = status.EmissionRunning();
    const bool first = !statusSeen_;
    statusSeen_ = true;
    const int percent = status.power * 100 / 4096;
    if (run) {
        if (!running_) {
            current_ = EmissionEvent{};
            current_.wave = status.currentWave;
            current_.sampled = true;
            current_.partial = first;
            running_ = true;
            ++reported_;
        }
        ++current_.polls;
        if (!current_.peakPercent || percent > *current_.peakPercent)
            current_.peakPercent = percent;
    } else if (running_) {
        running_ = false;
        ended_ = current_;
    }
}

void EmissionCounter::Counters(const CardCounters& counters)
{
    const std::int64_t raw = counters.emissions;
    if (!haveCounter_) {
        haveCounter_ = true;
        lastRaw_ = raw;
        // Everything reported so far started before this answer was read.
        base_ = latest_ - reported_;
        return;
    }
    std::int64_t delta = 0;
    if (raw >= lastRaw_) {
        delta = raw - lastRaw_;
    } else if (lastRaw_ >= kCounterModulo - kWrapZone && raw < kWrapZone) {
        delta = raw + kCounterModulo - lastRaw_;
    } else {
        restart_ = true;
        delta = raw;
    }
    lastRaw_ = raw;
    latest_ += delta;
}

void EmissionCounter::Settle(std::vector<EmissionEvent>& out, const CardCounters* counters)
{
    const bool sampledEnded = ended_.has_value();
    // The counters answer read after the status that saw an emission end
    // holds its duration, unless another one started in between.
    if (ended_) {
        if (counters != nullptr && latest_ == settledAt_)
            ended_->durationMs = counters->LastTimeMs();
        out.push_back(*ended_);
        ended_.reset();
    }
    if (!settledValid_)
        return;
    const std::int64_t pending = settledAt_ - base_ - reported_;
    if (pending <= 0)
        return;
    for (std::int64_t i = 0; i < pending; ++i) {
        EmissionEvent e;
        e.wave = lastWave_;
        e.sampled = false;
        out.push_back(e);
    }
    // The newest of them is the card's last emission when nothing else
    // started or ended since.
    if (counters != nullptr && !running_ && !sampledEnded && latest_ == settledAt_)
        out.back().durationMs = counters->LastTimeMs();
    reported_ += pending;
}

std::vector<EmissionRecord> EmissionRecords(const std::vector<EmissionEvent>& events, double maxPowerW,
                                            EmissionSource source)
{
    std::vector<EmissionRecord> records;
    records.reserve(events.size());
    for (const EmissionEvent& e : events) {
        EmissionRecord r;
        r.wave = e.wave;
        r.sampled = e.sampled;
        // Without a maximum power the card's per cent has no watts; 0 W
        // would read as a measurement.
        if (e.sampled && e.peakPercent && std::isfinite(maxPowerW) && maxPowerW > 0)
            r.peakW = static_cast<double>(*e.peakPercent) * maxPowerW / 100.0;
        r.durationMs = e.durationMs;
        r.laserPeakW = e.laserPeakW;
        r.source = source;
        records.push_back(r);
    }
    return records;
}

void RecordEmissionEvents(const std::vector<EmissionEvent>& events, double maxPowerW, EmissionSource source)
{
    if (events.empty())
        return;
    if (ProductionRecord* record = ActiveRecord())
        record->RecordEmissions(EmissionRecords(events, maxPowerW, source));
}

} // namespace lumetra
