/*
 * Turns the card's status and counters answers into the detection window's values and notices when
 * an emission ends. AutoCheckPoller::Tick queries status, then counters, through the CardLink;
 * each answer that decodes is applied to the values with ApplyStatus or ApplyCounters.
 * TrackEmission then reports an emission whose running signal went off, and the EmissionCounter
 * gets whichever answers were valid on this tick. WriteRunData stores such an emission in the run
 * record, and SendDetectionCommand sends one switch frame, reporting a missing answer.
 */
#include "autocheck.h"

#include "languagetext.h"
#include "numtext.h"
#include "vqxmlcontrol.h"

namespace lumetra {

namespace {

// True selects the first button of a radio pair, false the second.
int Radio(bool on)
{
    return on ? kRadioOn : kRadioOff;
}

// A zero power shows only once ten zero readings have been counted, so the
// display holds the last power between pulses instead of flickering.
constexpr int kZeroReadingsBeforeZero = 9;

} // namespace

void ApplyStatus(AutoCheckValues& v, const CardStatus& status)
{
    v.requested = Radio(status.EmissionRequested());
    v.triggered = Radio(status.EmissionTriggered());
    v.running = Radio(status.EmissionRunning());

    const int level = status.power;
    if (level != 0) {
        // The 12-bit level becomes whole per cent by integer division: 2048 gives 50, 4095 gives
        // 99.
        v.power = level * 100 / 4096;
    } else {
        // From a zeroCount of 0, the first ten zero readings keep the shown power and raise the
        // count to 10; the eleventh shows 0 and resets the count. A non-zero level does not reset
        // it, so the zeros need not be consecutive.
        const bool hold = v.zeroCount <= kZeroReadingsBeforeZero;
        ++v.zeroCount;
        if (!hold) {
            v.power = 0;
            v.zeroCount = 0;
        }
    }
    // Whole per cent, as the shown power: level FFF at 500 W records 495 W.
    v.lastPower = static_cast<double>(level * 100 / 4096);

    v.previousWave = status.previousWave;
    v.currentWave = status.currentWave;

    v.shutters[0] = Radio(status.Shutter13First());
    v.shutters[1] = Radio(status.Shutter13Second());
    v.shutters[2] = Radio(status.Shutter15First());
    v.shutters[3] = Radio(status.Shutter15Second());

    v.laserType = status.LaserYlr() ? 0 : 1;
    v.laserStatus = status.LaserOk() ? 0 : 1;
    // The three lamps only follow the card for a YLR-K laser; with a YLR laser they all stay grey.
    if (status.LaserYlr()) {
        v.lamps = {Lamp::Grey, Lamp::Grey, Lamp::Grey};
    } else {
        v.lamps[0] = status.YlrkReady() ? Lamp::Green : Lamp::Grey;
        v.lamps[1] = status.YlrkAlarm() ? Lamp::Red : Lamp::Grey;
        v.lamps[2] = status.YlrkEmission() ? Lamp::Green : Lamp::Grey;
    }
}

void ApplyCounters(AutoCheckValues& v, const CardCounters& counters)
{
    v.lastEmissionMs = counters.LastTimeMs();
    v.emissionCount = counters.emissions;
}

std::optional<SeenEmission> TrackEmission(AutoCheckValues& v)
{
    // While the running signal is on, each tick adds one to the count and raises the peak to the
    // latest power.
    if (v.running == kRadioOn) {
        ++v.ticksEmitting;
        if (v.lastPower > v.peak)
            v.peak = v.lastPower;
        return std::nullopt;
    }
    std::optional<SeenEmission> seen;
    // An emission is reported only on the first tick with running off after at least one running
    // tick. Its duration is the last emission time from the most recent valid counters answer.
    if (v.ticksEmitting != 0)
        seen = SeenEmission{v.currentWave, v.peak, v.lastEmissionMs, v.ticksEmitting};
    // Both are reset, so the next emission starts counting from zero.
    v.ticksEmitting = 0;
    v.peak = 0;
    return seen;
}

double PeakWatts(const SeenEmission& emission, double maxPowerW)
{
    // A peak of 50 % on a 500 W laser gives 250 W.
    return emission.peakPercent * maxPowerW / 100.0;
}

bool WriteRunData(const std::filesystem::path& file, const SeenEmission& emission, double maxPowerW)
{
    // Wave number as an integer, peak in W and duration in ms each with two decimals.
    return WriteDataFile(file, "Datas", [&](CVQXmlControl& xml, XmlDocument& doc) {
        xml.SetString(FormatInt(emission.wave), "波形号", doc);
        xml.SetString(FormatFixed(PeakWatts(emission, maxPowerW), 2), "最大功率", doc);
        xml.SetString(FormatFixed(emission.durationMs, 2), "出光时间", doc);
    });
}

TickOutcome AutoCheckPoller::Tick()
{
    TickOutcome out;
    std::string answer;

    CardStatus status;
    CardCounters counters;
    // A port that is not open sets stop, but the counters query is still tried on the same tick.
    int r = link_.Exchange(StatusQueryFrame(), kCardAnswerLength, answer);
    if (r == kExchangeNotOpen) {
        out.stop = true;
    } else if (r == kExchangeOk) {
        if (DecodeStatusAnswer(answer, status) == kFrameOk) {
            ApplyStatus(values, status);
            out.statusValid = true;
        }
    }

    r = link_.Exchange(CountersQueryFrame(), kCardAnswerLength, answer);
    if (r == kExchangeNotOpen) {
        out.stop = true;
    } else if (r == kExchangeOk) {
        if (DecodeCountersAnswer(answer, counters) == kFrameOk) {
            ApplyCounters(values, counters);
            out.countersValid = true;
        }
    }

    out.emission = TrackEmission(values);
    // Null pointers stand for answers that were missing or invalid on this tick, so the counter
    // never sees the default-initialised locals.
    out.emissions = counter.Poll(out.statusValid ? &status : nullptr, out.countersValid ? &counters : nullptr);
    return out;
}

int SendDetectionCommand(CardLink& link, MessageSink& messages, const std::string& frame)
{
    std::string answer;
    const int r = link.Exchange(frame, kCardAnswerLength, answer);
    // Only a missing answer shows a message here; every result is returned to the caller.
    if (r == kExchangeNoAnswer)
        messages.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_24"));
    return r;
}

} // namespace lumetra
