/*
 * Holds the simulated machine's state and moves it forward only when called: readers and actions
 * call Advance, which finishes emissions whose end has passed and fires periodic triggers due
 * since the last call. Activate keeps a record and its played Emission per slot; Start and Finish
 * bracket the single running emission, begun by periodic triggers, Trigger or StartTimed. Times
 * are nanoseconds from the clock, and emission positions are 20 ns ticks.
 */
#include "machine.h"

#include <algorithm>

namespace cardsim {

namespace {

constexpr std::int64_t kNsPerTick = 20;

std::int64_t Ticks(SimTime t)
{
    // Truncating division: 1 ms is 50000 ticks.
    return t.count() / kNsPerTick;
}

// More periodic triggers than this behind the clock (a stopped process) are
// dropped instead of being played one after another.
constexpr std::int64_t kMostTriggersBehind = 1000;

} // namespace

SimClock SteadyClock()
{
    auto start = std::chrono::steady_clock::now();
    return [start] { return std::chrono::duration_cast<SimTime>(std::chrono::steady_clock::now() - start); };
}

bool ParseLaserType(std::string_view name, LaserType& out)
{
    if (name == "ylr")
        out = LaserType::Ylr;
    else if (name == "ylr-k")
        out = LaserType::YlrK;
    else
        return false;
    return true;
}

Machine::Machine(MachineOptions options, SimClock clock)
    : options_(options)
    , clock_(clock ? std::move(clock) : SteadyClock())
    , alarm_(options.alarm)
{
    // With triggerEvery 0 this value is never used, since Advance treats a zero period as no
    // periodic trigger.
    nextTrigger_ = Now() + options_.triggerEvery;
}

EmissionBound Machine::Bound() const
{
    EmissionBound b;
    // A negative maxEmission gives a bound of 0 ticks.
    b.ticks = std::max<std::int64_t>(0, options_.maxEmission.count()) * kTicksPerMs;
    return b;
}

void Machine::Activate(int waveform, const RecordBytes& record)
{
    // Out-of-range slots are ignored here, while Activated uses at() and throws std::out_of_range
    // for them.
    if (waveform < 0 || waveform >= kSlots)
        return;
    auto w = static_cast<std::size_t>(waveform);
    activated_[w] = record;
    played_[w] = std::make_shared<const Emission>(PlayRecord(record, Bound()));
}

const std::optional<RecordBytes>& Machine::Activated(int waveform) const
{
    return activated_.at(static_cast<std::size_t>(waveform));
}

void Machine::Select(int waveform)
{
    if (waveform >= 0 && waveform < kSlots)
        selected_ = waveform;
}

void Machine::Start(int waveform, SimTime at, std::shared_ptr<const Emission> emission, SimTime length,
                    bool timed)
{
    ++count_;
    ++started_;
    previous_ = waveform;
    running_ = Emitting{waveform, at, at + length, std::move(emission), timed};
}

// Divides nanoseconds by 10000: an emission that ran 12.34 ms stores 1234.
void Machine::Finish(SimTime at)
{
    // The counter keeps 0.01 ms units.
    lastDuration_ = static_cast<std::uint32_t>((at - running_->start).count() / 10000);
    running_.reset();
}

void Machine::StopNow()
{
    Advance();
    // Finishes at the present rather than the planned end, and never before the start, so the
    // stored duration cannot go negative.
    if (running_)
        Finish(std::max(Now(), running_->start));
}

void Machine::Advance()
{
    const SimTime now = Now();
    const SimTime period = options_.triggerEvery;
    for (;;) {
        const bool periodic = period.count() > 0;
        // An ended emission is finished first, but only if it ended by the next trigger's time;
        // otherwise that trigger finds it running and is skipped. Period 100 ms, 30 ms emissions,
        // start at 100, now 350: finish at 130, start at 200, finish at 230, start at 300, finish
        // at 330, then return with the next trigger at 400.
        if (running_ && running_->end <= now && (!periodic || running_->end <= nextTrigger_)) {
            Finish(running_->end);
            continue;
        }
        if (!periodic || nextTrigger_ > now)
            return;
        // When idle and over 1000 periods behind, jumps by whole periods to keep the phase: next
        // trigger 0, period 100 ms, now 250 s gives 2500 periods and a jump to 250 s, which then
        // fires.
        if (!running_ && (now - nextTrigger_) / period > kMostTriggersBehind)
            nextTrigger_ += (now - nextTrigger_) / period * period;
        const SimTime at = nextTrigger_;
        nextTrigger_ += period;
        if (running_ || at < holdUntil_ || !Ready())
            continue; // the trigger finds the machine busy or held
        const auto& e = played_[static_cast<std::size_t>(selected_)];
        if (e)
            Start(selected_, at, e, SimTime(e->durationTicks * kNsPerTick), false);
    }
}

bool Machine::Trigger()
{
    // Advancing first keeps an emission that already ended from blocking this one; the second
    // Advance finishes the new one at once if its length is zero.
    Advance();
    const auto& e = played_[static_cast<std::size_t>(selected_)];
    if (running_ || !Ready() || !e)
        return false;
    Start(selected_, Now(), e, SimTime(e->durationTicks * kNsPerTick), false);
    Advance();
    return true;
}

void Machine::StartTimed(int waveform, std::int64_t ticks)
{
    // Any running emission, timed or triggered, ends here even when the request is then refused.
    StopNow();
    if (waveform < 0 || waveform >= kSlots || !Ready())
        return;
    auto e = played_[static_cast<std::size_t>(waveform)];
    if (!e)
        e = std::make_shared<const Emission>(); // nothing activated: the laser stays dark
    // Negative ticks become 0 and long ones are cut to the maxEmission bound.
    ticks = std::clamp<std::int64_t>(ticks, 0, Bound().ticks);
    Start(waveform, Now(), std::move(e), SimTime(ticks * kNsPerTick), true);
    Advance();
}

void Machine::StopTimed()
{
    Advance();
    // Only a timed emission is stopped; a triggered one plays on.
    if (running_ && running_->timed)
        StopNow();
}

void Machine::VersionQueried()
{
    holdUntil_ = Now() + options_.holdAfterVersion;
}

double Machine::Level()
{
    Advance();
    if (!running_)
        return 0;
    return running_->emission->LevelAt(Ticks(Now() - running_->start));
}

double Machine::OutputPower()
{
    // Level 4095 is full power: at 500 W, level 819 gives 100 W.
    return Level() * options_.laserMaxPower / 4095.0;
}

double Machine::PeakPower()
{
    Advance();
    if (!running_)
        return 0;
    return running_->emission->peak * options_.laserMaxPower / 4095.0;
}

void Machine::SetEnableInternal(bool on)
{
    // Turning a switch so the laser is no longer enabled ends the running emission at once.
    enableInternal_ = on;
    if (!Enabled())
        StopNow();
}

void Machine::SetEnableOn(bool on)
{
    enableOn_ = on;
    if (!Enabled())
        StopNow();
}

void Machine::RaiseAlarm()
{
    alarm_ = true;
    StopNow();
}

int Machine::TakeStarted()
{
    // Advancing first counts emissions that triggers started since the last call.
    Advance();
    int n = started_;
    started_ = 0;
    return n;
}

} // namespace cardsim
