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
void LoadProgramData(const std::filesystem::path& programFolder, ProgramData& data);

} // namespace lumetra
