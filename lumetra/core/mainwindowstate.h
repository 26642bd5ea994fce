// The main window's rules that are about values rather than widgets: which
// mode controls each control state shows, which state a waveform's mode
// calls for, and which in-place editor a cell of the command list opens.
#pragma once

#include "wavemodel.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumetra {

enum class Visibility { Hide, Show, Keep };

// One line of the control-state table.
struct ControlState {
    Visibility rampTimes;   // kRampTimeControls
    Visibility qcwControls; // kQcwControls
    Visibility cwCheck;     // kCwCheckControls
    Visibility cwEdits;     // kCwEditControls
};

inline constexpr int kStateCw = 0;
inline constexpr int kStateQcw = 1;
inline constexpr int kStateQcwRampOff = 2;
inline constexpr int kStateQcwRampOn = 3;

inline constexpr std::array<ControlState, 4> kControlStates = {{
    {Visibility::Hide, Visibility::Hide, Visibility::Show, Visibility::Keep},
    {Visibility::Show, Visibility::Show, Visibility::Hide, Visibility::Hide},
    {Visibility::Hide, Visibility::Show, Visibility::Hide, Visibility::Hide},
    {Visibility::Show, Visibility::Show, Visibility::Hide, Visibility::Hide},
}};

// Ramp time edits, their names and their "ms" units.
inline constexpr std::array<int, 9> kRampTimeControls = {1049, 1054, 1055, 1069, 1070, 1071, 1072, 1073, 1074};
// Ramp label and radios, QCW frequency edit and label.
inline constexpr std::array<int, 5> kQcwControls = {1075, 1051, 1052, 1053, 1076};
inline constexpr std::array<int, 1> kCwCheckControls = {1091};
// CW frequency and duty edits with their labels.
inline constexpr std::array<int, 4> kCwEditControls = {1080, 1083, 1097, 1098};

inline constexpr int kPulseOff = 2;
inline constexpr int kPulseOn = 3;

// Only 3 switches the soft ramps on; a file holding anything else shows
// them off, which is also the default.
inline bool RampsOn(int iPulseorLevel)
{
    return iPulseorLevel == kPulseOn;
}

// CW for 0; every other value is shown as QCW, the default mode.
inline bool IsCw(int iCWorQCW)
{
    return iCWorQCW == 0;
}

inline int ControlStateFor(int iCWorQCW, int iPulseorLevel)
{
    if (IsCw(iCWorQCW))
        return kStateCw;
    return RampsOn(iPulseorLevel) ? kStateQcwRampOn : kStateQcwRampOff;
}

enum class CellEditor { None, Number, CommandChooser, ConditionChooser };

// Column 1 chooses the command, column 2 of IN, OUT and GOTO the condition;
// every other cell of a row takes a number. Cells outside the rows get none.
inline CellEditor EditorForCell(const WaveProgram& wave, int row, int column)
{
    if (row < 0 || row >= wave.RowCount() || column < 0 || column > 3)
        return CellEditor::None;
    if (column == 1)
        return CellEditor::CommandChooser;
    if (column == 2 && TakesCondition(ParseCommand(wave.rows[static_cast<size_t>(row)].strCommand)))
        return CellEditor::ConditionChooser;
    return CellEditor::Number;
}

// The cell `step` cells (+1 or -1) after (row, column) in reading order
// that opens an editor; none past either end. (0, -1) and (rows, 0) stand
// before the first and after the last cell.
inline std::optional<std::pair<int, int>> NextCell(const WaveProgram& wave, int row, int column, int step)
{
    const int cells = wave.RowCount() * 4;
    for (int i = row * 4 + column + step; i >= 0 && i < cells; i += step)
        if (EditorForCell(wave, i / 4, i % 4) != CellEditor::None)
            return std::pair{i / 4, i % 4};
    return std::nullopt;
}

// The condition chooser's commit: whatever the chooser shows, typed or chosen.
inline void CommitCondition(WaveProgram& wave, int row, std::string_view text)
{
    if (row < 0 || row >= wave.RowCount())
        return;
    wave.rows[static_cast<size_t>(row)].strCommand1 = std::string(text);
}

// The condition chooser's text for a remembered index; out-of-range indexes
// fall back to the first condition.
inline std::string_view ConditionText(int index)
{
    if (index < 0 || index >= static_cast<int>(kConditions.size()))
        return kConditions[0];
    return kConditions[static_cast<size_t>(index)];
}

} // namespace lumetra
