// The operator's notes on the 32 waveform numbers, kept in "WaveTips.xml":
// the tooltips of the waveform buttons and the notes dialog's texts.
#pragma once

#include "wavemodel.h"

#include <array>
#include <filesystem>
#include <string>

namespace lumetra {

struct WaveNotes {
    std::array<std::string, kWaveCount> note;

    WaveNotes() { SetDefaults(); }
    // "0" … "31".
    void SetDefaults();
};

std::filesystem::path NotesFilePath(const std::filesystem::path& programFolder);
// Each note read over the one it has (created with it when missing); an
// empty note stays empty.
void ReadNotesFile(const std::filesystem::path& programFolder, WaveNotes& notes);
// False when the file could not be written.
bool WriteNotesFile(const std::filesystem::path& programFolder, const WaveNotes& notes);

} // namespace lumetra
