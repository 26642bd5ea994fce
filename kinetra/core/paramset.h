// A board's parameter set (TDET, DECT, TE, TA and the four channel
// positions) as a file, so a replacement board can be set up the same way,
// and the comparison of a file with a board before anything is sent.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kinetra {

struct BoardParameters {
    std::string strVersion;          // "VER?", two characters; not written to a board
    bool bLaserCheck = true;         // "DECT"
    long long iLaserDelay = 10;      // "TDET", ms
    bool bPathCheck = true;          // "TE"
    long long iAlarmField = 50 * 16; // "TA", sixteenths of a degree
    std::array<long long, 4> iGate{10000, 20000, 30000, 40000}; // "GATE0" … "GATE3"
};

// The file's text (UTF-8, one "KEY=value" a line, comments after ";").
std::string FormatParameterFile(const BoardParameters& parameters);

// 0 and `out` filled; 1 when the text is no parameter file or a value is
// missing or not exactly a value the board holds (`problem` says which).
// Numbers are read without the process locale.
int ParseParameterFile(std::string_view text, BoardParameters& out, std::string& problem);

// An alarm field in degrees, exactly: 800 → "50", 801 → "50.0625".
std::string AlarmDegrees(long long field);

// One line of the comparison: what the file holds beside what the board
// holds, and whether loading changes it.
struct ParameterRow {
    std::string strName;
    std::string strFile;
    std::string strBoard;
    bool bDiffers = false;
    bool bSent = true;   // false for what is only shown (the hardware version)
};
std::vector<ParameterRow> CompareParameters(const BoardParameters& file, const BoardParameters& board);

} // namespace kinetra
