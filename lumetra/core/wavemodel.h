// The 32 waveform programs of the card, as the editor holds them in memory.
// Field names are the element names of the waveform files.
#pragma once

#include <array>
#include <optional>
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
    kRowJumpTarget = 4,  // a GOTO or LOOP line outside 1 … the row count
    kRowNegative = 5,    // a negative time, power, rate or loop count
    kRowNotANumber = 6,  // the text is not wholly a number of the cell's kind
    kRowUnchanged = 7,   // the editor was left with the text the cell showed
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

// What a number cell holds: whole numbers for the label, a LOOP's count and
// a GOTO or LOOP line, decimal numbers everywhere else.
enum class CellNumberKind { Decimal, Whole };
CellNumberKind NumberKindOf(const WaveCommand& row, int column);
// The unit the list shows after the cell's number ("(ms)", "(w)", "(w/ms)",
// "(次)", "(LINE)"), or "" for a cell without one.
std::string_view CellUnit(const WaveCommand& row, int column);
// What the operator typed into a number cell, when it is wholly a number of
// the cell's kind: blanks around it, a sign, and the cell's own unit after
// it (in any letter case) are fine; "1,5", "abc", "1e400", "7.5" in a whole
// cell and an empty text are not.
std::optional<double> ParseCellNumber(const WaveCommand& row, int column, std::string_view text);

// The numeric editor's commit of `text` (ParseCellNumber; kRowNotANumber
// leaves the row as it was).
// Column 0 sets the label, 2 the first and 3 the second parameter.
// Refused, leaving the row as it was: a GOTO or LOOP line (column 3) outside
// 1 … the row count, and a negative value in columns 2 and 3 of SPT, SPR and
// WAIT or in a LOOP's count. A line number is only checked against the rows,
// never against the maximum power.
// Any other second parameter above `maxPower` becomes 0 and the result says so.
RowResult CommitNumber(WaveProgram& wave, int row, int column, std::string_view text, double maxPower);
// The editor's commit as the operator leaves it: a text that is still the
// one the cell showed when the editor opened ("NULL", "TIME", "150.00(w)")
// changes nothing (kRowUnchanged); anything else is CommitNumber.
RowResult CommitEditedCell(WaveProgram& wave, int row, int column, std::string_view shown, std::string_view typed,
                           double maxPower);

// What the window shows after CommitNumber: the message (empty for none) and
// the text the edited cell must show. No cellText means that the cell keeps
// the text as typed.
struct CommitRefusal {
    std::string_view key; // language key of the message, empty for none
    std::string message;  // the key's text with its placeholders filled
    std::optional<std::string> cellText;
};
// Above the maximum power the cell shows "0(w)" with DLG_TEXT_COM_30, or
// DLG_TEXT_COM_45 while no maximum power is set (0 or less); the other
// refusals name the row (and a text that is no number, `typed`) and show the
// row's unchanged value as the list formats it.
CommitRefusal DescribeCommit(RowResult result, const WaveProgram& wave, int row, int column, double maxPower,
                             std::string_view typed = {});

// A GOTO or LOOP target is the 1-based line number of an existing row; the
// encoder sends its integer part.
bool IsJumpTargetValid(const WaveProgram& wave, double line);

// The power a WAIT row holds: the previous row's second parameter, 0 on row 0.
double PreviousPower(const WaveProgram& wave, int row);

} // namespace lumetra
