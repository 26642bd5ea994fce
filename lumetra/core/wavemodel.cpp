/*
 * Keeps the card's waveform programs in memory and turns the editor's row-list actions into
 * changes on them. Rows sit in a fixed array of slots, and iCommandCounts says how many are in
 * use. Each row's command text is read through ParseCommand, and that result picks the row's
 * units, the kind of number each cell takes, and the values a command starts with. A typed cell
 * goes through CommitEditedCell, then CommitNumber, then ParseCellNumber, and DescribeCommit turns
 * the returned RowResult into the message and the text the cell shows.
 */
#include "wavemodel.h"

#include "fieldcheck.h"
#include "languagetext.h"
#include "numtext.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace lumetra {

int WaveProgram::RowCount() const
{
    // A count from a file can lie outside the slots: 70 gives 50 and -3 gives 0. The bound is the
    // 50 slots, not the 32 rows the editor allows.
    return std::clamp(iCommandCounts, 0, kRowSlots);
}

void WaveProgram::Reset()
{
    *this = WaveProgram{};
}

void WaveTable::Reset()
{
    // Each program goes back to its member defaults, and waveform 0 becomes the current one.
    for (auto& p : programs)
        p.Reset();
    iNewWaveNumber = 0;
    dMaxPower = 1;
    iMarkPointShootTime = 10;
}

bool WaveTable::SelectWave(int number)
{
    // Current() indexes with iNewWaveNumber and does no check of its own, so this is the place
    // that keeps the index inside the array.
    if (number < 0 || number >= kWaveCount)
        return false;
    iNewWaveNumber = number;
    return true;
}

Command ParseCommand(std::string_view text)
{
    if (text.empty())
        return Command::None;
    // Follows the order of kCommands, so index i of one names the same command as index i of the
    // other. Matching is exact and case-sensitive: "spt" is Unknown, not Spt.
    static constexpr Command byIndex[] = {Command::Stop, Command::Spt, Command::Spr, Command::Wait,
                                          Command::Out,  Command::In,  Command::Goto, Command::Loop};
    for (size_t i = 0; i < kCommands.size(); ++i)
        if (kCommands[i] == text)
            return byIndex[i];
    return Command::Unknown;
}

bool TakesCondition(Command c)
{
    return c == Command::In || c == Command::Out || c == Command::Goto;
}

std::string FormatParamOne(const WaveCommand& row)
{
    // SPT, WAIT and any row without a known command fall through to the time format: 2.5 gives
    // "2.50(ms)".
    switch (ParseCommand(row.strCommand)) {
    case Command::Stop:
        return "NULL";
    case Command::Spr:
        return FormatFixed(row.dParameterOne, 2) + "(w/ms)";
    case Command::In:
    case Command::Out:
    case Command::Goto:
        return row.strCommand1;
    case Command::Loop:
        // A loop count shows no decimals: 3 gives "3(次)".
        return FormatFixed(row.dParameterOne, 0) + "(次)";
    case Command::Spt:
    case Command::Wait:
    case Command::None:
    case Command::Unknown:
        break;
    }
    return FormatFixed(row.dParameterOne, 2) + "(ms)";
}

std::string FormatParamTwo(const WaveCommand& row)
{
    switch (ParseCommand(row.strCommand)) {
    case Command::Stop:
        return "NULL";
    case Command::Wait:
        return "TIME";
    case Command::In:
        return "DB25_13";
    case Command::Out:
        return "DB25_20";
    case Command::Goto:
    case Command::Loop:
        // A jump line shows as a whole number: 4 gives "4(LINE)".
        return FormatFixed(row.dParameterTwo, 0) + "(LINE)";
    case Command::Spt:
    case Command::Spr:
    case Command::None:
    case Command::Unknown:
        break;
    }
    return FormatFixed(row.dParameterTwo, 2) + "(w)";
}

RowCells FormatRow(const WaveCommand& row)
{
    // The label shows iNumber + 1. The sum is done in long long so that a label of INT_MAX cannot
    // overflow.
    return {FormatInt(static_cast<long long>(row.iNumber) + 1), row.strCommand, FormatParamOne(row),
            FormatParamTwo(row)};
}

RowResult AppendRow(WaveProgram& wave)
{
    int n = wave.RowCount();
    // Refuses once 32 rows are in use, even though RowCount can report up to 50 rows read from a
    // file.
    if (n > kMaxRows - 1)
        return kRowListFull;
    // Only the command, its parameters and the label are set. strCommand1 and strMode keep
    // whatever the slot already held.
    WaveCommand& row = wave.rows[static_cast<size_t>(n)];
    row.iNumber = n;
    row.strCommand = "STOP";
    row.dParameterOne = 0;
    row.dParameterTwo = 0;
    wave.iCommandCounts = n + 1;
    return kRowOk;
}

namespace {

// Moves the fields that travel with a row; strMode stays in its slot.
void MoveRow(WaveProgram& wave, int from, int to)
{
    // `from` and `to` must both be slots, and callers pass only indices below the new row count.
    const WaveCommand& src = wave.rows[static_cast<size_t>(from)];
    WaveCommand& dst = wave.rows[static_cast<size_t>(to)];
    dst.strCommand = src.strCommand;
    dst.strCommand1 = src.strCommand1;
    dst.dParameterOne = src.dParameterOne;
    dst.dParameterTwo = src.dParameterTwo;
    dst.iNumber = to;
}

} // namespace

RowResult InsertRow(WaveProgram& wave, int selected)
{
    int n = wave.RowCount();
    // An insert needs an existing row to go before, so an empty list can only grow through
    // AppendRow.
    if (n >= kMaxRows)
        return kRowListFull;
    if (selected < 0 || selected >= n)
        return kRowNoSelection;
    // The count goes up first. The loop then copies from the end towards `selected`, so each row
    // moves into a slot that is free or has already been copied. With 3 rows and selected 1, rows
    // 2 and 1 move to 3 and 2.
    wave.iCommandCounts = n + 1;
    for (int r = n - 1; r >= selected; --r)
        MoveRow(wave, r, r + 1);
    WaveCommand& row = wave.rows[static_cast<size_t>(selected)];
    row.iNumber = selected;
    // An empty command parses as Command::None, so the new row shows "(ms)" and "(w)" units until
    // a command is chosen.
    row.strCommand.clear();
    row.dParameterOne = 0;
    row.dParameterTwo = 0;
    return kRowOk;
}

RowResult DeleteRow(WaveProgram& wave, int selected)
{
    int n = wave.RowCount();
    if (selected < 0 || selected >= n)
        return kRowNoSelection;
    // Each later row moves up one slot. The old last slot keeps its contents but now lies past the
    // count.
    for (int r = selected + 1; r < n; ++r)
        MoveRow(wave, r, r - 1);
    wave.iCommandCounts = n - 1;
    return kRowOk;
}

void ClearRows(WaveProgram& wave)
{
    // Only the count goes to zero. The slots keep their contents, and a later AppendRow or
    // InsertRow writes over them.
    wave.iCommandCounts = 0;
}

double PreviousPower(const WaveProgram& wave, int row)
{
    // Row 0 has no previous row and gets 0. A bad index also gets 0 instead of reading outside the
    // array.
    if (row <= 0 || row > kRowSlots)
        return 0;
    return wave.rows[static_cast<size_t>(row - 1)].dParameterTwo;
}

std::array<std::string, 2> ChooseCommand(WaveProgram& wave, int row, int commandIndex,
                                         std::string_view lastCondition)
{
    // A row or chooser index that does not exist changes nothing and returns two empty texts.
    if (row < 0 || row >= wave.RowCount() || commandIndex < 0 ||
        commandIndex >= static_cast<int>(kCommands.size()))
        return {};
    WaveCommand& r = wave.rows[static_cast<size_t>(row)];
    r.strCommand = std::string(kCommands[static_cast<size_t>(commandIndex)]);
    const std::string condition(lastCondition);
    // The cells show the start values as written here until the next rebuild.
    switch (ParseCommand(r.strCommand)) {
    case Command::Spt:
        r.dParameterOne = 0;
        r.dParameterTwo = 0;
        return {"0(ms)", "0(w)"};
    case Command::Spr:
        r.dParameterOne = 1;
        r.dParameterTwo = 0;
        return {"1(w/ms)", "0(w)"};
    case Command::Wait:
        r.dParameterOne = 0;
        // A WAIT holds the power of the row before it. CommitNumber refreshes this whenever the
        // WAIT's time is committed.
        r.dParameterTwo = PreviousPower(wave, row);
        return {"0(ms)", "TIME"};
    case Command::Out:
        // OUT and IN set only the condition text; the numeric parameters keep their earlier
        // values.
        r.strCommand1 = condition;
        return {condition, "DB25_20"};
    case Command::In:
        r.strCommand1 = condition;
        return {condition, "DB25_13"};
    case Command::Goto:
        r.strCommand1 = condition;
        r.dParameterTwo = 2;
        return {condition, "2(LINE)"};
    case Command::Loop:
        r.dParameterOne = 1;
        r.dParameterTwo = 2;
        return {"1(次)", "2(LINE)"};
    case Command::Stop:
    case Command::None:
    case Command::Unknown:
        break;
    }
    // STOP and an unknown choice leave both parameters as they were and show "NULL" in both cells.
    return {"NULL", "NULL"};
}

namespace {

// The integer part of a number, saturated to the int range.
int IntegerPart(double v)
{
    // Truncates toward zero and saturates instead of overflowing the cast: 3.9 gives 3, -3.9 gives
    // -3, and 3e9 gives INT_MAX.
    if (v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(v);
}

// The commands whose times, powers and rates the laser runs: their numbers
// (and a LOOP's count) have no meaning below 0.
bool RefusesNegative(Command c, int column)
{
    switch (c) {
    case Command::Spt:
    case Command::Spr:
    case Command::Wait:
        return true;
    case Command::Loop:
        // Only a LOOP's count (column 2) is refused when negative. A negative LOOP or GOTO line is
        // caught later by the jump-target check.
        return column == 2;
    default:
        return false;
    }
}

} // namespace

CellNumberKind NumberKindOf(const WaveCommand& row, int column)
{
    const Command c = ParseCommand(row.strCommand);
    // Column 0, the label, always takes whole numbers, whatever the command.
    const bool whole = column == 0 || (column == 2 && c == Command::Loop) ||
                       (column == 3 && (c == Command::Goto || c == Command::Loop));
    return whole ? CellNumberKind::Whole : CellNumberKind::Decimal;
}

std::string_view CellUnit(const WaveCommand& row, int column)
{
    const Command c = ParseCommand(row.strCommand);
    if (column == 2) {
        switch (c) {
        // An empty or unknown command gets the same units as the fallback formats in
        // FormatParamOne and FormatParamTwo, so the text a cell shows parses back.
        case Command::Spt:
        case Command::Wait:
        case Command::None:
        case Command::Unknown:
            return "(ms)";
        case Command::Spr:
            return "(w/ms)";
        case Command::Loop:
            return "(次)";
        default:
            return {};
        }
    }
    if (column == 3) {
        switch (c) {
        case Command::Spt:
        case Command::Spr:
        case Command::None:
        case Command::Unknown:
            return "(w)";
        case Command::Goto:
        case Command::Loop:
            return "(LINE)";
        default:
            return {};
        }
    }
    return {};
}

namespace {

bool EndsWithIgnoringCase(std::string_view text, std::string_view end)
{
    // An empty unit never matches, so cells that have no unit strip nothing.
    if (end.empty() || text.size() < end.size())
        return false;
    const std::string_view tail = text.substr(text.size() - end.size());
    for (size_t i = 0; i < end.size(); ++i) {
        // Only ASCII letters are folded, so "(W)" matches "(w)", while the bytes of "(次)" must
        // match exactly.
        const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
        if (lower(tail[i]) != lower(end[i]))
            return false;
    }
    return true;
}

} // namespace

std::optional<double> ParseCellNumber(const WaveCommand& row, int column, std::string_view text)
{
    // Trailing blanks are removed before the unit, so "150.00(W) " in an SPT power cell becomes
    // "150.00".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    const std::string_view unit = CellUnit(row, column);
    if (EndsWithIgnoringCase(text, unit))
        text.remove_suffix(unit.size());
    const std::optional<double> value = ParseSignedFieldNumber(text);
    if (!value)
        return std::nullopt;
    // A whole cell refuses 7.5, and any value outside the int range, before IntegerPart or the
    // encoder can change it.
    if (NumberKindOf(row, column) == CellNumberKind::Whole &&
        (*value != std::trunc(*value) || *value > INT_MAX || *value < INT_MIN))
        return std::nullopt;
    return value;
}

bool IsJumpTargetValid(const WaveProgram& wave, double line)
{
    // The line must be at least 1, and its integer part at most the row count. With 3 rows, 3.7
    // passes because trunc gives 3, 0.5 fails, and NaN fails both tests.
    return line >= 1 && std::trunc(line) <= wave.RowCount();
}

RowResult CommitNumber(WaveProgram& wave, int row, int column, std::string_view text, double maxPower)
{
    if (row < 0 || row >= wave.RowCount())
        return kRowNoSelection;
    WaveCommand& r = wave.rows[static_cast<size_t>(row)];
    const Command command = ParseCommand(r.strCommand);
    // What the operator typed reaches the card exactly as typed or not at all.
    const std::optional<double> number = ParseCellNumber(r, column, text);
    if (!number)
        return kRowNotANumber;
    const double value = *number;
    // Every refusal is checked before anything is written, so it leaves the row untouched. Column
    // 3 above the maximum power is the exception.
    if ((column == 2 || column == 3) && value < 0 && RefusesNegative(command, column))
        return kRowNegative;
    switch (column) {
    case 0:
        // Only the label goes through IntegerPart. The parameters keep the exact value typed.
        r.iNumber = IntegerPart(value);
        break;
    case 2:
        r.dParameterOne = value;
        if (command == Command::Wait)
            r.dParameterTwo = PreviousPower(wave, row);
        break;
    case 3:
        if (command == Command::Goto || command == Command::Loop) {
            if (!IsJumpTargetValid(wave, value))
                return kRowJumpTarget;
            r.dParameterTwo = value;
            break;
        }
        r.dParameterTwo = value;
        // Unlike the other refusals, this one writes 0 into the cell, which DescribeCommit shows
        // as "0(w)". A line number never reaches this test.
        if (r.dParameterTwo > maxPower) {
            r.dParameterTwo = 0;
            return kRowAboveMaxPower;
        }
        break;
    default:
        break;
    }
    return kRowOk;
}

RowResult CommitEditedCell(WaveProgram& wave, int row, int column, std::string_view shown, std::string_view typed,
                           double maxPower)
{
    if (row < 0 || row >= wave.RowCount())
        return kRowNoSelection;
    // The texts are compared exactly, so "150.00(w)" left as shown is unchanged, while "150(w)" is
    // committed.
    if (typed == shown)
        return kRowUnchanged;
    return CommitNumber(wave, row, column, typed, maxPower);
}

CommitRefusal DescribeCommit(RowResult result, const WaveProgram& wave, int row, int column, double maxPower,
                             std::string_view typed)
{
    CommitRefusal d;
    // Guards every index into the rows below, because DescribeCommit may be called with a row that
    // no longer exists.
    const bool cellExists = row >= 0 && row < wave.RowCount() && column >= 0 && column < 4;
    const LanguageTable& texts = LanguageTable::Instance();
    switch (result) {
    case kRowAboveMaxPower:
        // A maximum power of 0 or less picks the message that says no maximum is set.
        d.key = maxPower > 0 ? "DLG_TEXT_COM_30" : "DLG_TEXT_COM_45";
        d.message = texts.Text(d.key);
        d.cellText = "0(w)";
        break;
    case kRowJumpTarget:
        d.key = "DLG_TEXT_COM_40";
        d.message = FillText(texts.Text(d.key), {FormatInt(row + 1LL), FormatInt(wave.RowCount())});
        break;
    case kRowNegative:
        d.key = "DLG_TEXT_COM_41";
        d.message = FillText(texts.Text(d.key), {FormatInt(row + 1LL)});
        break;
    case kRowNotANumber:
        d.key = cellExists && NumberKindOf(wave.rows[static_cast<size_t>(row)], column) == CellNumberKind::Whole
                    ? "DLG_TEXT_COM_101"
                    : "DLG_TEXT_COM_100";
        d.message = FillText(texts.Text(d.key), {FormatInt(row + 1LL), typed});
        break;
    case kRowUnchanged:
        break;
    default:
        break;
    }
    // For refusals the cell goes back to the row's stored value as FormatRow shows it. kRowOk
    // leaves cellText empty, so the cell keeps the typed text.
    const bool refused = result == kRowJumpTarget || result == kRowNegative || result == kRowNotANumber ||
                         result == kRowUnchanged;
    if (refused && cellExists)
        d.cellText = FormatRow(wave.rows[static_cast<size_t>(row)])[static_cast<size_t>(column)];
    return d;
}

} // namespace lumetra
