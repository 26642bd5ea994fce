// The data Lumetra's start-up reads from a program folder, in start-up order:
// the waveform files, the power scale K, the peak-power limits, the power
// curve and the corrections. The window and the command-line tool load it the
// same way, so both see and create exactly the same files.
#pragma once

#include "powertables.h"
#include "wavemodel.h"

#include <filesystem>

namespace lumetra {

struct ProgramData {
    WaveTable waves;
    PowerLimitTable limits;
    PowerMapTable powerMap;
    PowerCorrectTable corrections;
    double k = 100; // "SETTING"/"K" after the start-up clamp
};

// The folder also becomes the process's program folder for the settings store.
// The load begins by removing the temporary files that a program killed inside
// a write left beside the data files.
void LoadProgramData(const std::filesystem::path& programFolder, ProgramData& data);

// That clean-up alone: the program folder, "WaveData" and "WaveLog", where
// data files are replaced.
void RemoveProgramFolderTemporaries(const std::filesystem::path& programFolder);

} // namespace lumetra
