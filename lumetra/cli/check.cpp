/*
 * Implements the check command. It loads a program folder through StartCommand, then prints the
 * global settings and, for every waveform, a summary line and its row table. Nothing is written;
 * once the folder has loaded, the command returns 0.
 */
#include "commands.h"
#include "options.h"

#include "numtext.h"
#include "programdata.h"

#include <algorithm>
#include <iostream>
#include <system_error>

namespace lumetracli {

namespace {

using lumetra::FormatFixed;

// Right-pads text with spaces to the given width; longer text is returned whole. For example,
// Pad("7", 3) gives "7  ", while a five-character cell under width 3 pushes the later columns
// right.
std::string Pad(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string OnOff(bool on) { return on ? "on" : "off"; }

// Prints one summary line for waveform n, then one line per row. n indexes waves.programs,
// corrections.percent and the limits directly, so it must be a valid index into each of them.
void PrintWaveform(const lumetra::ProgramData& data, int n)
{
    const lumetra::WaveProgram& w = data.waves.programs[static_cast<size_t>(n)];
    std::cout << "Waveform " << n << ": ";
    // A mode of 0 is printed as CW; any other value is printed as QCW.
    if (w.iCWorQCW == 0) {
        std::cout << "CW";
        if (w.iEnableCwFreq == 1)
            std::cout << ", frequency emission " << FormatFixed(w.dCwCycle, 2) << " Hz at "
                      << FormatFixed(w.dCwDuty, 2) << " %";
    } else {
        std::cout << "QCW " << FormatFixed(w.dForeQunecy, 2) << " Hz";
        if (w.iPulseorLevel == 3)
            std::cout << ", soft start/stop " << FormatFixed(w.dUpTime, 2) << "/" << FormatFixed(w.dStableTime, 2)
                      << "/" << FormatFixed(w.dDownTime, 2) << " ms";
        else
            std::cout << ", soft start/stop off";
    }
    if (w.iEnableWobble == 1)
        std::cout << ", wobble program " << w.iWobbleNo;
    std::cout << ", " << w.RowCount() << (w.RowCount() == 1 ? " row" : " rows");
    std::cout << ", correction " << FormatFixed(data.corrections.percent[static_cast<size_t>(n)], 2) << " %";
    if (data.limits.Enabled(n) == 1)
        std::cout << ", peak limit " << data.limits.Lower(n) << " … " << data.limits.Upper(n) << " W";
    std::cout << "\n";
    for (int r = 0; r < w.RowCount(); ++r) {
        // FormatRow gives the four cell texts of a row. The first three are padded to 3, 5 and 12
        // columns; the last ends the line unpadded.
        lumetra::RowCells c = lumetra::FormatRow(w.rows[static_cast<size_t>(r)]);
        std::cout << "  " << Pad(c[0], 3) << " | " << Pad(c[1], 5) << " | " << Pad(c[2], 12) << " | " << c[3]
                  << "\n";
    }
}

} // namespace

int RunCheck(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    lumetra::ProgramData data;
    int status = 0;
    if (!StartCommand("check", args, {}, opts, folder, data, status))
        return status;

    std::cout << "Program folder: " << folder.string() << "\n";
    std::cout << "Current waveform: " << data.waves.iNewWaveNumber << "\n"
              << "Maximum power: " << FormatFixed(data.waves.dMaxPower, 2) << " W\n"
              << "Single-point time: " << static_cast<int>(data.waves.iMarkPointShootTime) << " ms\n"
              << "Power scale K: " << FormatFixed(data.k, 2) << " %\n"
              << "Power mapping: " << OnOff(data.powerMap.enabled);
    // Pairs each set point with the measured value at the same index. For example, set {10, 20}
    // and measured {9.5, 19.8} print " (10.0->9.5, 20.0->19.8)"; measured must be at least as long
    // as set.
    for (size_t i = 0; i < data.powerMap.set.size(); ++i)
        std::cout << (i == 0 ? " (" : ", ") << FormatFixed(data.powerMap.set[i], 1) << "->"
                  << FormatFixed(data.powerMap.measured[i], 1);
    std::cout << ")\n\n";
    for (int n = 0; n < lumetra::kWaveCount; ++n)
        PrintWaveform(data, n);
    return 0;
}

} // namespace lumetracli
