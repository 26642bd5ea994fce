// Saving the current waveform: the checks, the commit of the window's fields
// into the table, the two data files and the revision records in the logs.
#pragma once

#include "editgate.h"
#include "log.h"
#include "messages.h"
#include "powertables.h"
#include "preview.h"
#include "programdata.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumetra {

// The main window's working fields: everything the operator edits outside
// the command list lives here until a save commits it.
struct WindowFields {
    int currentWave = 0;        // 1044
    double dForeQunecy = 0;     // 1053
    double dUpTime = 0;         // 1049
    double dStableTime = 0;     // 1054
    double dDownTime = 0;       // 1055
    double dMaxPower = 0;       // 1040
    double dEnergy = 0;         // 1056
    double dCwCycle = 0;        // 1097
    double dCwDuty = 0;         // 1098
    double correction = 100;    // 1059
    int singlePointTime = 0;    // 1060
    int iCWorQCW = 0;           // radios 1045 / 1046
    int iPulseorLevel = 2;      // radios 1051 / 1052
    bool cwFrequencyOn = false; // 1091
    bool wobbleLinked = false;  // 1127
    int wobbleNo = 0;           // 1128
};

// The fields as they show waveform `wave` (the refresh after a waveform is
// shown); the single-point time and correction come from the table.
WindowFields FieldsFromWave(const ProgramData& data, int wave);

enum CommandCheckCode {
    kCheckOk = 0,
    kCheckSptAboveMax = -1,
    kCheckSprRateZero = -2,
    kCheckSamePower = -3,
    kCheckPeakOutsideLimit = -4,
    kCheckJumpTarget = -5, // a GOTO or LOOP line outside 1 … the row count
};

struct CommandCheck {
    int code = kCheckOk;
    double peakPower = 0;
    int row = -1; // the row of a jump finding
};

// Stops at the first refusal, in list order; -3 (a power equal to the one
// before) is only a warning, given when nothing refuses the save.
CommandCheck CheckCommands(const WaveProgram& wave, double maxPower, const PowerLimitTable& limits, int number);

// Appended to DLG_TEXT_COM_21: pulse width (s) and frequency limit (Hz).
std::string FrequencyExplanation(int languageType, double pulseWidthS, double frequencyHz);
// The same from a preview pass; numbers that are not computable show as "—".
std::string FrequencyExplanation(int languageType, const PreviewNumbers& preview);

// The eight texts of a revision record of waveform `number` as saved.
std::vector<std::string> RevisionRecord(const LocalTime& now, const WaveTable& table, int number, double peakPower,
                                        const PreviewNumbers& preview);
// The change log's line: the eight texts, then ";" + text 5 and ";" + text 6.
std::string ChangeLogLine(const std::vector<std::string>& record);

// "注销用户: " and the name, in the change log.
void WriteLogOffRecord(const LocalClock& clock, const std::string& userName);

enum class SaveOutcome {
    Saved,
    Refused,      // a check stopped it; nothing was written
    StopAppended, // a STOP row was added; the operator saves again
    NotWritten,   // a data file could not be written; nothing claims it was
};

struct SaveContext {
    ProgramData& data;
    const EditGate& gate;
    MessageSink& messages;
    CLog& modificationLog; // opened at start-up on "WaveModifylog"
    LocalClock clock = SystemLocalTime;
    int languageType = 0;
    // Temporary captions of the save button.
    std::function<void(const std::string&)> setSaveCaption = [](const std::string&) {};
    // The logged-in user, named in the record of a changed correction.
    std::string user = {};
    // The files now hold the waveform as shown (after the records).
    std::function<void()> saved = [] {};
};

// The save of the current waveform `fields.currentWave` with the window's
// fields. The preview pass it runs first stores the energy into the table
// and into `fields`.
SaveOutcome SaveCurrentWaveform(SaveContext& context, WindowFields& fields);

} // namespace lumetra
