// The 32 waveform programs of the card, as the editor holds them in memory.
// Field names are the element names of the waveform files.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumetra {

inline constexpr int kWaveCount = 32;
inline constexpr int kRowSlots = 50;
inline constexpr int kMaxRows = 32;

struct WaveCommand {
    int iNumber = 1;
    std::string strMode = "NULL";
    std::string strCommand;
    double dParameterOne = 1;
    std::string strCommand1;
    double dParameterTwo = 1;
};

struct WaveProgram {
    int iCommandCounts = 1;
    std::array<WaveCommand, kRowSlots> rows{};
    int iWaveFormNumber = 1;
    int iCWorQCW = 1;
    int iPulseorLevel = 2;
    double dForeQunecy = 1;
    double dUpTime = 1;
    double dStableTime = 1;
    double dDownTime = 1;
    int iEnableCwFreq = 0;
    double dCwCycle = 0;
    double dCwDuty = 0;
    int iEnableWobble = 0;
    int iWobbleNo = 0;
    double dEnergy = 0;

    // Rows in use, never outside the slots whatever a file said.
    int RowCount() const;
    void Reset();
};

struct WaveTable {
    std::array<WaveProgram, kWaveCount> programs{};
    int iNewWaveNumber = 0;
    double dMaxPower = 1;
    double iMarkPointShootTime = 10;

    void Reset();
    WaveProgram& Current() { return programs[static_cast<size_t>(iNewWaveNumber)]; }
    const WaveProgram& Current() const { return programs[static_cast<size_t>(iNewWaveNumber)]; }
    // Selecting a number outside 0 … 31 is refused (false) and changes nothing.
    bool SelectWave(int number);
};

// The command chooser's items, in chooser order (the index is the chooser's).
inline constexpr std::array<std::string_view, 8> kCommands = {
    "STOP", "SPT", "SPR", "WAIT", "OUT", "IN", "GOTO", "LOOP"};
// The condition chooser's items, in chooser order.
inline constexpr std::array<std::string_view, 4> kConditions = {
    "high level", "low level", "rise edge", "fall edge"};

enum class Command { None, Stop, Spt, Spr, Wait, Out, In, Goto, Loop, Unknown };
Command ParseCommand(std::string_view text);
bool TakesCondition(Command c); // IN, OUT and GOTO

// Results of the row operations.
enum RowResult {
    kRowOk = 0,
    kRowListFull = 1,    // 32 rows already
    kRowNoSelection = 2, // the selected index is not a row
    kRowAboveMaxPower = 3,
};

// The list's four cells of a row: label, command, first and second parameter.
using RowCells = std::array<std::string, 4>;
RowCells FormatRow(const WaveCommand& row);
std::string FormatParamOne(const WaveCommand& row);
std::string FormatParamTwo(const WaveCommand& row);

// Row list changes on one waveform.
RowResult AppendRow(WaveProgram& wave);
RowResult InsertRow(WaveProgram& wave, int selected);
RowResult DeleteRow(WaveProgram& wave, int selected);
void ClearRows(WaveProgram& wave);

// Gives `row` the command of chooser index `commandIndex` with the values the
// command starts with; `lastCondition` is the condition last chosen anywhere.
// Returns the texts the two parameter cells show at once.
std::array<std::string, 2> ChooseCommand(WaveProgram& wave, int row, int commandIndex,
                                         std::string_view lastCondition);

// The numeric editor's commit: `text` is read as a leading number.
// Column 0 sets the label, 2 the first and 3 the second parameter.
// A second parameter above `maxPower` is refused: it becomes 0 and the
// result says so (the cell then shows "0(w)").
RowResult CommitNumber(WaveProgram& wave, int row, int column, std::string_view text, double maxPower);

// The power a WAIT row holds: the previous row's second parameter, 0 on row 0.
double PreviousPower(const WaveProgram& wave, int row);

} // namespace lumetra
