// Button "3-下载波形": save, check, ask the card, encode the current waveform
// into its 256-byte record, write it, compare the echo and activate it.
#pragma once

#include "cardlink.h"
#include "wavesave.h"

#include <functional>
#include <string>

namespace lumetra {

enum class DownloadOutcome {
    Activated,     // the card took the record
    Refused,       // the gate, the save or the command check stopped it
    NoCard,        // no answer to the version query
    OldCardWobble, // the card is too old for the wobble link
    Emitting,      // the card is emitting
    NotEncoded,    // the waveform cannot be encoded; nothing was sent
    WriteFailed,   // select, send or echo did not complete
    EchoDiffers,   // the echo differs from the record
    NotActivated,  // the record is on the card but the card did not activate it
};

struct DownloadContext {
    SaveContext& save;
    CardLink& link;
    std::function<void(const std::string&)> setDownloadCaption = [](const std::string&) {};
    // The wobble link check box 1127 is cleared on screen (not in the table).
    std::function<void()> clearWobbleCheck = [] {};
};

// The record of waveform `number` as the download would send it.
EncodeResult EncodeWaveform(const ProgramData& data, int number, WaveRecord& record);

// Every download that reached the card goes into the active production
// record with its revision, the record bytes' SHA-256 and where it ended.
DownloadOutcome DownloadCurrentWaveform(DownloadContext& context, WindowFields& fields);

// The production record's name of an outcome; empty for Refused.
std::string_view DownloadOutcomeName(DownloadOutcome outcome);

} // namespace lumetra
