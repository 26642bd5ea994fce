// Storing a waveform under a number outside the window's save: a copy from
// another number or a waveform read from an exchange file. It passes the
// save's checks and leaves the same traces as a save: the data file, the
// revision record in the modification log, the snapshot, the change log and
// the production record; its note and its peak-power limit go with it.
#pragma once

#include "log.h"
#include "messages.h"
#include "programdata.h"
#include "waveexchange.h"
#include "wavenotes.h"

#include <filesystem>
#include <string>

namespace lumetra {

struct StoreContext {
    ProgramData& data;
    WaveNotes& notes;
    CLog& modificationLog; // the window's, open on "WaveModifylog"
    LocalClock clock = SystemLocalTime;
    std::string user;
    int languageType = 0;
    // What the modification log says was done ("复制波形 3 -> 7").
    std::string what;
};

enum class StoreOutcome {
    Stored,
    Refused,    // a save check refused it; `message` says why, nothing changed
    NotWritten, // `file` could not be written; the table keeps what the disk holds
};

struct StoreResult {
    StoreOutcome outcome = StoreOutcome::Stored;
    std::string message;
    std::filesystem::path file;
};

StoreResult StoreWaveEntry(StoreContext& context, const WaveEntry& entry);

// Waveform `number` as its data file holds it, read without completing or
// rewriting the file; false when it cannot be read.
bool ReadSavedWaveform(const std::filesystem::path& programFolder, int number, WaveProgram& wave);

} // namespace lumetra
