// Dynamic detection: what the card's status and counters answers mean to the
// detection window, the emission it sees end, the run record "RunDatas.xml",
// and the switch commands of the window. The window and lumetra-cli's
// monitor poll through the same AutoCheckPoller.
#pragma once

#include "cardframes.h"
#include "cardlink.h"
#include "emissioncounter.h"
#include "messages.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace lumetra {

inline constexpr int kAutoCheckPeriodMs = 50;
inline constexpr const char* kRunDataFileName = "RunDatas.xml";

enum class Lamp { Grey, Green, Red };

// Radio pairs hold the index of the checked button: 0 the first ("on",
// "YLR(10v)", "OK"), 1 the second.
inline constexpr int kRadioOn = 0;
inline constexpr int kRadioOff = 1;

// The window's members, as the poll leaves them.
struct AutoCheckValues {
    int previousWave = 0; // edit 1040
    int currentWave = 0;  // edit 1053
    int power = 0;        // edit 1066, per cent as shown
    int requested = kRadioOff; // 1045 / 1046
    int triggered = kRadioOff; // 1047 / 1048
    int running = kRadioOff;   // 1049 / 1050
    int zeroCount = 0;         // zero readings since the last shown 0
    double lastEmissionMs = 0; // edit 1099
    long long emissionCount = 0; // edit 1100
    // Hidden shutter pairs 1051/1052, 1054/1055 (position 13) and 1059/1060,
    // 1061/1062 (position 15); 1063/1064 and 1065/1067 are the operator's.
    std::array<int, 6> shutters{kRadioOff, kRadioOff, kRadioOff, kRadioOff, kRadioOff, kRadioOff};
    int laserType = 0;   // 0 YLR (10 V), radio 1101; 1 YLR-K (4 V), radio 1102
    int laserStatus = 0; // 0 OK (1103), 1 Error (1104)
    std::array<Lamp, 3> lamps{Lamp::Grey, Lamp::Grey, Lamp::Grey}; // 1111 ready, 1112 error, 1113 emission

    // Emission recording.
    int ticksEmitting = 0;
    double peak = 0;      // per cent
    double lastPower = 0; // per cent, the last valid status answer's
};

// One emission seen to its end.
struct SeenEmission {
    int wave = 0;          // the waveform selected on the card
    double peakPercent = 0;
    double durationMs = 0; // the card's last emission time
    int ticks = 0;         // polls that saw it running
};

// A valid status answer into the values: signals, the power with its hold
// of the last non-zero value over ten zero readings, waveform numbers,
// shutter flags, laser type and status, lamps.
void ApplyStatus(AutoCheckValues& v, const CardStatus& status);
// A valid counters answer: last emission time and emission count.
void ApplyCounters(AutoCheckValues& v, const CardCounters& counters);
// The end of a tick: counts the ticks of a running emission and its peak;
// returns the emission when the running signal went off after one.
std::optional<SeenEmission> TrackEmission(AutoCheckValues& v);

// "RunDatas.xml": "波形号", "最大功率" (peak × maxPower / 100, W) and
// "出光时间" (ms), updated in place. False when the file could not be written.
bool WriteRunData(const std::filesystem::path& file, const SeenEmission& emission, double maxPowerW);

// The peak in W as the run record writes it.
double PeakWatts(const SeenEmission& emission, double maxPowerW);

struct TickOutcome {
    bool stop = false;          // a Send found no port open: polling ends
    bool statusValid = false;
    bool countersValid = false;
    std::optional<SeenEmission> emission;
    // Every emission that ended, by the card's counter (for the production record).
    std::vector<EmissionEvent> emissions;
};

// One poll: status "30", counters "31", then the emission bookkeeping.
// Missing or wrong answers leave the values as they are.
class AutoCheckPoller {
public:
    explicit AutoCheckPoller(CardLink& link) : link_(link) {}

    AutoCheckValues values;
    EmissionCounter counter;
    TickOutcome Tick();

private:
    CardLink& link_;
};

// A switch command of the window ("09" … "10"): one exchange whose answer is
// not examined. No complete answer shows DLG_TEXT_COM_24; no port open was
// told by the transport. The exchange result (kExchangeOk …).
int SendDetectionCommand(CardLink& link, MessageSink& messages, const std::string& frame);

} // namespace lumetra
