// Emissions from the card's answers, the same way for the detection window,
// the power monitor and lumetra-cli monitor: the status answer ("30") shows
// an emission while it runs (sampled: its peak is the highest power seen),
// and the counters answer ("31") counts every emission when it starts. The
// counter is the truth: emissions the poll never saw running (too short, or
// between two polls while the line was busy) are reported as counted only,
// so the number reported equals the number the card fired.
//
// An emission counted by a counters answer read before a status answer has
// either ended before that status or is the one the status shows running;
// only such emissions are settled as counted only, so one never turns up
// twice. Counters answers may come seldom (the power monitor reads them
// between emissions): what they count is settled at the next status.
#pragma once

#include "cardframes.h"
#include "productionrecord.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace lumetra {

struct EmissionEvent {
    int wave = 0;
    bool sampled = false;
    std::optional<int> peakPercent;   // power × 100 / 4096 at its highest status, sampled only
    std::optional<double> durationMs; // the card's last emission time, when it is this emission's
    std::optional<double> laserPeakW; // the laser's highest reading while it ran
    int polls = 0;                    // status answers that saw it running
    bool partial = false;             // already running at the first status answer
};

class EmissionCounter {
public:
    // One poll's answers, either of which may be missing (nullptr), in the
    // order they were read: `statusFirst` false when the counters answer
    // was read before the status answer. Returns the emissions that ended,
    // in the order they happened.
    std::vector<EmissionEvent> Poll(const CardStatus* status, const CardCounters* counters, bool statusFirst = true);

    // A laser reading (W) while an emission runs; the highest is kept for it.
    void LaserReading(double watts);

    // Emissions since the first counters answer: by the card's counter and
    // as reported so far (sampled and counted only).
    std::int64_t Counted() const { return latest_ - base_; }
    std::int64_t Reported() const { return reported_; }
    bool Running() const { return running_; }
    // The card's counter restarted (not a wrap) since the last call.
    bool TakeCounterRestart();

private:
    void Status(const CardStatus& status, std::vector<EmissionEvent>& out);
    void Counters(const CardCounters& counters);
    void Settle(std::vector<EmissionEvent>& out, const CardCounters* counters);

    bool haveCounter_ = false;
    std::int64_t lastRaw_ = 0;   // the counter as the card sent it
    std::int64_t latest_ = 0;    // emissions in all, counted through wraps
    std::int64_t base_ = 0;      // latest_ at the first counters answer, less a running emission
    std::int64_t settledAt_ = 0; // latest_ when the last status was read
    bool settledValid_ = false;
    std::int64_t reported_ = 0;
    bool statusSeen_ = false;
    bool running_ = false;
    bool claimed_ = false; // the running emission is counted in reported_
    EmissionEvent current_;
    std::optional<EmissionEvent> ended_; // ended at this poll's status
    bool restart_ = false;
    int lastWave_ = 0;
};

// As the production record keeps them: the peak in W of the laser's
// maximum power (whole per cent × maximum power / 100, as "RunDatas.xml").
std::vector<EmissionRecord> EmissionRecords(const std::vector<EmissionEvent>& events, double maxPowerW,
                                            EmissionSource source);
// Into the active production record, when there is one.
void RecordEmissionEvents(const std::vector<EmissionEvent>& events, double maxPowerW, EmissionSource source);

} // namespace lumetra
