// The welding machine behind the card's line and the laser's socket: the
// waveforms the card has taken over, the emission it is playing, its
// counters and the laser's switches. The card model and the laser interface
// both read this one state, so the laser's power is the card's waveform.
//
// Time comes from the clock given at construction; nothing happens between
// calls, so every reader first brings the state up to the clock's present.
#pragma once

#include "emission.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace cardsim {

using SimTime = std::chrono::nanoseconds;
using SimClock = std::function<SimTime()>;

// The steady clock, counted from the call.
SimClock SteadyClock();

enum class LaserType { Ylr, YlrK };

bool ParseLaserType(std::string_view name, LaserType& out);

struct MachineOptions {
    LaserType laserType = LaserType::Ylr;
    bool alarm = false;                   // the laser starts in alarm
    double laserMaxPower = 500;           // W at level 4095
    std::chrono::milliseconds triggerEvery{0}; // 0: no periodic trigger
    std::chrono::milliseconds maxEmission{10000};
    // No periodic trigger fires this long after a version query, so the
    // host's download does not find the card emitting.
    std::chrono::milliseconds holdAfterVersion{0};
};

class Machine {
public:
    static constexpr int kSlots = 32;

    explicit Machine(MachineOptions options = {}, SimClock clock = {});

    const MachineOptions& Options() const { return options_; }
    SimTime Now() const { return clock_(); }

    // Waveforms taken over by the card ("05") and the one it would play.
    void Activate(int waveform, const RecordBytes& record);
    const std::optional<RecordBytes>& Activated(int waveform) const;
    void Select(int waveform);
    int Selected() const { return selected_; }
    int Previous() { Advance(); return previous_; }

    // Fires the selected waveform now. False when it cannot: an emission is
    // running, the laser is not ready, or nothing is activated there.
    bool Trigger();
    // The single emission: waveform `w` for `ticks`, ended early by Stop.
    void StartTimed(int waveform, std::int64_t ticks);
    void StopTimed();
    void VersionQueried();

    bool Running() { Advance(); return running_.has_value(); }
    double Level();          // present level, 0 … 4095
    double OutputPower();    // W
    double PeakPower();      // W, the peak of the running emission; 0 between
    int EmissionCount() { Advance(); return count_; }
    std::uint32_t LastDuration() { Advance(); return lastDuration_; } // 0.01 ms

    // The laser's switches, as the card's control frames set them.
    void SetEnableInternal(bool on);
    void SetEnableOn(bool on);
    void SetRedInternal(bool on) { redInternal_ = on; }
    void SetRedOn(bool on) { redOn_ = on; }
    void ClearAlarm() { alarm_ = false; }
    void RaiseAlarm();
    void SetShutterInternal(bool on) { shutterInternal_ = on; }
    void SetShutter(int which, bool on) { (which == 1 ? shutter1_ : shutter2_) = on; }

    bool Enabled() const { return !enableInternal_ || enableOn_; }
    bool Alarm() const { return alarm_; }
    bool Ready() const { return Enabled() && !alarm_; }
    bool RedOn() const { return !redInternal_ || redOn_; }
    bool Shutter(int which) const { return which == 1 ? shutter1_ : shutter2_; }
    bool ShutterInternal() const { return shutterInternal_; }

    // Emissions started since the last call (waveform numbers), for logging.
    int TakeStarted();

    // Brings emissions and periodic triggers up to the clock.
    void Advance();

private:
    struct Emitting {
        int waveform;
        SimTime start, end;
        std::shared_ptr<const Emission> emission;
        bool timed;
    };
    void Start(int waveform, SimTime at, std::shared_ptr<const Emission> emission, SimTime length,
               bool timed);
    void Finish(SimTime at);
    void StopNow();
    EmissionBound Bound() const;

    MachineOptions options_;
    SimClock clock_;
    std::array<std::optional<RecordBytes>, kSlots> activated_{};
    std::array<std::shared_ptr<const Emission>, kSlots> played_{};
    int selected_ = 0;
    int previous_ = 0;
    std::optional<Emitting> running_;
    int count_ = 0;
    int started_ = 0;
    std::uint32_t lastDuration_ = 0;
    SimTime nextTrigger_{};
    SimTime holdUntil_{};

    bool enableInternal_ = false, enableOn_ = false;
    bool redInternal_ = false, redOn_ = false;
    bool alarm_ = false;
    bool shutterInternal_ = false, shutter1_ = false, shutter2_ = false;
};

} // namespace cardsim
