// Waveforms with arbitrary values: the record encoder, the preview pass and
// the command list's edits.
#include "fuzzsupport.h"
#include "targets.h"

#include "numtext.h"
#include "preview.h"
#include "recordencoder.h"
#include "wavesave.h"

#include <cmath>
#include <memory>

namespace fuzz {

namespace {

// Matches only the lower-case spellings, which is how the checks below expect a non-finite double
// to surface in formatted cells, labels and saved texts.
bool HasNoNumberText(const std::string& text)
{
    return text.find("nan") == std::string::npos && text.find("inf") == std::string::npos;
}

// Assembles slot `slot` as a little-endian word: byte 7 is shifted in first and ends in the top
// eight bits. For example, bytes 00 00 00 00 00 00 00 10 give 0x1000000000000000, the value the
// first slot must hold after a good encode.
std::uint64_t Slot(const lumetra::WaveRecord& record, int slot)
{
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i)
        word = (word << 8) | record[static_cast<std::size_t>(slot * 8 + i)];
    return word;
}

// The opcode byte (byte 7, upper nibble) each command's slot carries.
unsigned Opcode(const std::string& command)
{
    // Wait and In share opcode 0x4, and any command not listed falls to 0x1, so an unparsable
    // command string is expected to be encoded as 0x1.
    switch (lumetra::ParseCommand(command)) {
    case lumetra::Command::Spt: return 0x2;
    case lumetra::Command::Spr: return 0x3;
    case lumetra::Command::Wait:
    case lumetra::Command::In: return 0x4;
    case lumetra::Command::Out: return 0x5;
    case lumetra::Command::Goto: return 0x9;
    case lumetra::Command::Loop: return 0xA;
    default: return 0x1;
    }
}

// Preview and CellCommits start from values passed through Finite; RecordEncoder skips this so the
// encoder still sees NaN and infinities.
void MakeFinite(lumetra::WaveProgram& wave)
{
    for (lumetra::WaveCommand& r : wave.rows) {
        r.dParameterOne = Finite(r.dParameterOne);
        r.dParameterTwo = Finite(r.dParameterTwo);
    }
    for (double* d : {&wave.dForeQunecy, &wave.dUpTime, &wave.dStableTime, &wave.dDownTime, &wave.dCwCycle,
                      &wave.dCwDuty})
        *d = Finite(*d);
}

// Run after each edit: the count stays within 0..kMaxRows and no row formats to "nan" or "inf"
// text.
void CheckFiniteRows(const lumetra::WaveProgram& wave)
{
    FUZZ_CHECK(wave.iCommandCounts >= 0 && wave.iCommandCounts <= lumetra::kMaxRows);
    for (int i = 0; i < wave.RowCount(); ++i) {
        const lumetra::WaveCommand& r = wave.rows[static_cast<std::size_t>(i)];
        FUZZ_CHECK(std::isfinite(r.dParameterOne) && std::isfinite(r.dParameterTwo));
        for (const std::string& cell : lumetra::FormatRow(r))
            FUZZ_CHECK(HasNoNumberText(cell));
    }
}

} // namespace

// A waveform (any doubles, NaN included), then the maximum power, K, the
// correction and the mapping table.
int RecordEncoder(const std::uint8_t* data, std::size_t size)
{
    // The read order here is the input format: waveform, maximum power, K, correction, map flag,
    // then set/measured pairs.
    Input in(data, size);
    lumetra::WaveProgram wave;
    ReadWaveform(in, wave);
    lumetra::EncodeInputs inputs;
    inputs.dMaxPower = in.Double();
    inputs.k = in.Double();
    inputs.correctPercent = in.Double();
    inputs.powerMap.enabled = in.Bool();
    for (std::size_t i = 0; i < inputs.powerMap.set.size(); ++i) {
        inputs.powerMap.set[i] = in.Double();
        inputs.powerMap.measured[i] = in.Double();
    }

    // The record on the heap at its exact size, so a write outside it is caught.
    auto record = std::make_unique<lumetra::WaveRecord>();
    // The 0xAA fill makes leftover bytes visible: a refused encode must zero the whole record, and
    // a good one must zero every slot past the rows.
    record->fill(0xAA);
    const lumetra::EncodeResult result = lumetra::EncodeRecord(wave, inputs, *record);
    FUZZ_CHECK(result.code >= 0);
    FUZZ_CHECK(result.key == lumetra::EncodeMessageKey(result.code));
    // The row is -1 or a row index; with no rows the bound max(...,1) still admits 0.
    FUZZ_CHECK(result.row >= -1 && result.row < std::max(wave.RowCount(), 1));
    if (result.code != lumetra::kEncodeOk) {
        // A refused record stays all zero.
        FUZZ_CHECK(!result.key.empty());
        for (std::uint8_t b : *record)
            FUZZ_CHECK(b == 0);
        return 0;
    }
    FUZZ_CHECK(result.key.empty());
    // Two ramp slots sit between the first two slots and the rows only for a nonzero iCWorQCW with
    // iPulseorLevel other than 2. For example, iCWorQCW 1 and iPulseorLevel 0 put row 0 in slot 4;
    // iCWorQCW 0 puts it in slot 2.
    const int ramps = wave.iCWorQCW != 0 && wave.iPulseorLevel != 2 ? 2 : 0;
    const int rows = wave.RowCount();
    FUZZ_CHECK(rows >= 1 && rows <= lumetra::RecordRowCapacity(wave));
    FUZZ_CHECK(Slot(*record, 0) == 0x1000000000000000ull);
    for (int i = 0; i < rows; ++i) {
        const std::uint64_t word = Slot(*record, 2 + ramps + i);
        const lumetra::WaveCommand& r = wave.rows[static_cast<std::size_t>(i)];
        FUZZ_CHECK((word >> 60) == Opcode(r.strCommand));
        // For SPT and SPR the low 30 bits stay within 4095 × 262144 = 1073479680, just under 2^30.
        if (Opcode(r.strCommand) == 0x2 || Opcode(r.strCommand) == 0x3)
            FUZZ_CHECK((word & 0x3FFFFFFF) <= 4095ull * 262144);
    }
    for (int slot = 2 + ramps + rows; slot < lumetra::kRecordSlots; ++slot)
        FUZZ_CHECK(Slot(*record, slot) == 0);
    // The same waveform always gives the same record.
    lumetra::WaveRecord again{};
    // The second record starts zeroed, not filled with 0xAA, so equality also shows that the
    // output never depends on the buffer's earlier contents.
    FUZZ_CHECK(lumetra::EncodeRecord(wave, inputs, again).code == lumetra::kEncodeOk && again == *record);
    const std::string hex = lumetra::RecordHex(*record);
    // Only upper-case hex digits pass; lower-case output would fail.
    FUZZ_CHECK(hex.size() == 512 && hex.find_first_not_of("0123456789ABCDEF") == std::string::npos);
    return 0;
}

// A waveform with finite values (as readers and cells give them), then the
// box's width and height.
int Preview(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    lumetra::WaveProgram wave;
    ReadWaveform(in, wave);
    MakeFinite(wave);
    // Both sizes fall in 0..4095, zero included, so empty boxes are laid out too.
    const int width = static_cast<int>(in.U32() % 4096);
    const int height = static_cast<int>(in.U32() % 4096);

    const lumetra::PreviewDrawing d = lumetra::LayoutPreview(wave, width, height);
    const lumetra::PreviewNumbers& n = d.numbers;
    FUZZ_CHECK(std::isfinite(n.pulseWidthMs) && std::isfinite(n.frequencyLimitHz) && std::isfinite(n.energyJ));
    // The numbers computed without a layout must match the drawing's field by field, so the two
    // paths cannot drift apart.
    const lumetra::PreviewNumbers alone = lumetra::ComputePreviewNumbers(wave);
    FUZZ_CHECK(alone.pulseWidthMs == n.pulseWidthMs && alone.energyJ == n.energyJ &&
               alone.frequencyLimitHz == n.frequencyLimitHz && alone.frequencyLimit == n.frequencyLimit &&
               alone.pulseWidthComputable == n.pulseWidthComputable && alone.energyComputable == n.energyComputable);
    if (!n.pulseWidthComputable)
        FUZZ_CHECK(n.pulseWidthMs == 0 && n.frequencyLimit == lumetra::FrequencyLimit::NotComputable);
    if (!n.energyComputable)
        FUZZ_CHECK(n.energyJ == 0);
    // Value ties the limit to the pulse width: 2 ms gives 500 Hz. None needs a zero width and lets
    // even 1e300 Hz through. NotComputable refuses both 0 and 1 Hz.
    switch (n.frequencyLimit) {
    case lumetra::FrequencyLimit::Value:
        FUZZ_CHECK(n.pulseWidthComputable && n.frequencyLimitHz == 1000 / n.pulseWidthMs);
        break;
    case lumetra::FrequencyLimit::None:
        FUZZ_CHECK(n.pulseWidthComputable && n.pulseWidthMs == 0 && lumetra::FrequencyAllowed(n, 1e300));
        break;
    case lumetra::FrequencyLimit::NotComputable:
        FUZZ_CHECK(!lumetra::FrequencyAllowed(n, 0) && !lumetra::FrequencyAllowed(n, 1));
        break;
    }

    // The axis set is fixed at 14 lines whatever the box size.
    FUZZ_CHECK(d.axes.size() == 14);
    // "T" and "P", then the time labels and the power labels: each axis
    // labels its 0, at most its six ticks (only the 0 with a step of 0), and
    // the time labels that are drawn never touch.
    FUZZ_CHECK(d.labels.size() >= 4u && d.labels[0].text == "T" && d.labels[1].text == "P");
    // Time labels are the run after "T" and "P" whose text ends in the unit. A bare "ms" of two
    // characters does not count, and everything after the run counts as a power label.
    const std::string timeUnit = d.microseconds ? "us" : "ms";
    auto isTime = [&](const lumetra::PreviewText& t) {
        return t.text.size() > 2 && t.text.compare(t.text.size() - 2, 2, timeUnit) == 0;
    };
    std::size_t timeCount = 0;
    while (2 + timeCount < d.labels.size() && isTime(d.labels[2 + timeCount])) {
        if (timeCount > 0) {
            const lumetra::PreviewText& before = d.labels[1 + timeCount];
            // The layout's own measure without a painter: 7 px a character, 6 px apart.
            FUZZ_CHECK(d.labels[2 + timeCount].topLeft.x >= before.topLeft.x + 7.0 * static_cast<double>(before.text.size()) + 6);
        }
        ++timeCount;
    }
    const std::size_t powerCount = d.labels.size() - 2 - timeCount;
    // A zero step leaves only the 0 label; otherwise at most six labels per axis.
    FUZZ_CHECK(timeCount >= 1 && timeCount <= (d.timeStep == 0 ? 1u : 6u));
    FUZZ_CHECK(powerCount >= 1 && powerCount <= (d.powerStep == 0 ? 1u : 6u));
    FUZZ_CHECK(d.labels[2].text == "0" + timeUnit && d.labels[2 + timeCount].text == "0w");
    // At most one curve line per row, and no curve at all when either step is zero.
    FUZZ_CHECK(d.curve.size() <= static_cast<std::size_t>(wave.RowCount()));
    if (d.timeStep == 0 || d.powerStep == 0)
        FUZZ_CHECK(d.curve.empty());
    auto finite = [](const lumetra::PreviewLine& l) {
        return std::isfinite(l.from.x) && std::isfinite(l.from.y) && std::isfinite(l.to.x) && std::isfinite(l.to.y);
    };
    for (const lumetra::PreviewLine& l : d.axes)
        FUZZ_CHECK(finite(l));
    for (const lumetra::PreviewLine& l : d.curve)
        FUZZ_CHECK(finite(l));
    for (const lumetra::PreviewText& t : d.labels)
        FUZZ_CHECK(std::isfinite(t.topLeft.x) && std::isfinite(t.topLeft.y) && HasNoNumberText(t.text));

    // What the save shows and records of it holds no "nan" or "inf".
    lumetra::WaveTable table;
    // The waveform and its computed energy go into slot 0 so the revision record texts are built
    // from the values just checked.
    table.programs[0] = wave;
    table.programs[0].dEnergy = n.energyJ;
    for (const std::string& text : lumetra::RevisionRecord({2026, 1, 1, 0, 0, 0, 0}, table, 0, 0, n))
        FUZZ_CHECK(HasNoNumberText(text));
    FUZZ_CHECK(HasNoNumberText(lumetra::FrequencyExplanation(1, n)));
    return 0;
}

// A waveform with finite values, the maximum power and the last condition
// chosen, then edits: append, insert, delete, clear, choose a command, type
// into a cell.
int CellCommits(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    lumetra::WaveProgram wave;
    ReadWaveform(in, wave);
    MakeFinite(wave);
    // ReadWaveform may give any count, and the edits below index rows by RowCount, so the count is
    // clamped first.
    wave.iCommandCounts = std::min(std::max(wave.iCommandCounts, 0), lumetra::kMaxRows);
    const double maxPower = Finite(in.Double());
    // The condition is one of the first four entries of kConditions and stays fixed for all edits.
    const std::string condition(lumetra::kConditions[static_cast<std::size_t>(in.Below(4))]);

    // At most 64 edits; the rows are rechecked after each one.
    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        const int count = wave.RowCount();
        switch (in.Below(6)) {
        case 0: {
            const lumetra::RowResult r = lumetra::AppendRow(wave);
            // A full list is refused with kRowListFull; otherwise the new last row reads "STOP".
            FUZZ_CHECK(r == (count >= lumetra::kMaxRows ? lumetra::kRowListFull : lumetra::kRowOk));
            FUZZ_CHECK(wave.RowCount() == (r == lumetra::kRowOk ? count + 1 : count));
            if (r == lumetra::kRowOk)
                FUZZ_CHECK(wave.rows[static_cast<std::size_t>(count)].strCommand == "STOP");
            break;
        }
        case 1: {
            const int selected = in.Int8();
            const lumetra::RowResult r = lumetra::InsertRow(wave, selected);
            // Int8 may be negative. The insert succeeds only with room left and a selection inside
            // the existing rows, and it leaves an empty command at the selected row.
            const bool fits = count < lumetra::kMaxRows && selected >= 0 && selected < count;
            FUZZ_CHECK((r == lumetra::kRowOk) == fits);
            FUZZ_CHECK(wave.RowCount() == (fits ? count + 1 : count));
            if (fits)
                FUZZ_CHECK(wave.rows[static_cast<std::size_t>(selected)].strCommand.empty());
            break;
        }
        case 2: {
            const int selected = in.Int8();
            lumetra::DeleteRow(wave, selected);
            // Deleting outside 0..count-1 leaves the count unchanged.
            FUZZ_CHECK(wave.RowCount() == (selected >= 0 && selected < count ? count - 1 : count));
            break;
        }
        case 3:
            lumetra::ClearRows(wave);
            FUZZ_CHECK(wave.RowCount() == 0);
            break;
        case 4: {
            if (count == 0)
                break;
            const int row = in.Below(count);
            // The index runs from -1 to 7, and -1 must leave the row's command and both parameters
            // untouched.
            const int index = in.Below(9) - 1; // -1: nothing chosen
            const lumetra::WaveCommand before = wave.rows[static_cast<std::size_t>(row)];
            const std::array<std::string, 2> cells = lumetra::ChooseCommand(wave, row, index, condition);
            const lumetra::WaveCommand& r = wave.rows[static_cast<std::size_t>(row)];
            if (index < 0) {
                FUZZ_CHECK(r.strCommand == before.strCommand && r.dParameterOne == before.dParameterOne &&
                           r.dParameterTwo == before.dParameterTwo);
                break;
            }
            FUZZ_CHECK(r.strCommand == lumetra::kCommands[static_cast<std::size_t>(index)]);
            FUZZ_CHECK(!cells[0].empty() && !cells[1].empty());
            const lumetra::Command c = lumetra::ParseCommand(r.strCommand);
            // SPT, SPR and LOOP show their parameters in the two cells, and these parse back to
            // the stored values.
            if (c == lumetra::Command::Spt || c == lumetra::Command::Spr || c == lumetra::Command::Loop)
                FUZZ_CHECK(lumetra::ParseLeadingDouble(cells[0]) == r.dParameterOne &&
                           lumetra::ParseLeadingDouble(cells[1]) == r.dParameterTwo);
            // A command that takes a condition stores it in strCommand1 and shows it in the first
            // cell.
            if (lumetra::TakesCondition(c))
                FUZZ_CHECK(r.strCommand1 == condition && cells[0] == condition);
            break;
        }
        default: {
            const int row = in.Int8();
            const int column = in.Below(5);
            const std::string text = in.Text(24);
            // A row outside the list yields kRowNoSelection and nothing else is checked.
            const bool valid = row >= 0 && row < count;
            const lumetra::WaveCommand before = valid ? wave.rows[static_cast<std::size_t>(row)] : lumetra::WaveCommand{};
            const lumetra::RowResult r = lumetra::CommitNumber(wave, row, column, text, maxPower);
            if (!valid) {
                FUZZ_CHECK(r == lumetra::kRowNoSelection);
                break;
            }
            const lumetra::WaveCommand& after = wave.rows[static_cast<std::size_t>(row)];
            const double typed = lumetra::ParseLeadingDouble(text);
            const lumetra::Command c = lumetra::ParseCommand(after.strCommand);
            const bool jump = c == lumetra::Command::Goto || c == lumetra::Command::Loop;
            // Column 2 sets parameter one. Column 3 sets parameter two except for GOTO and LOOP; a
            // value above the maximum zeroes it instead. For example, with 500 as the maximum,
            // "600" gives kRowAboveMaxPower and 0.
            if (column == 2 && r == lumetra::kRowOk)
                FUZZ_CHECK(after.dParameterOne == typed);
            if (column == 3 && !jump) {
                if (r == lumetra::kRowOk)
                    FUZZ_CHECK(after.dParameterTwo == typed && typed <= maxPower);
                else if (r == lumetra::kRowAboveMaxPower)
                    FUZZ_CHECK(after.dParameterTwo == 0 && typed > maxPower);
            }
            // Any other result, including a rejected entry, must leave both parameters exactly as
            // they were.
            if (r != lumetra::kRowOk && r != lumetra::kRowAboveMaxPower)
                FUZZ_CHECK(after.dParameterOne == before.dParameterOne && after.dParameterTwo == before.dParameterTwo);
            break;
        }
        }
        CheckFiniteRows(wave);
    }
    return 0;
}

} // namespace fuzz
