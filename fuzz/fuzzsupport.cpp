/*
 * Turns fuzzer input into a WaveProgram field by field and writes one back in the same order and
 * widths, so a written program reads back in. Commands and conditions are encoded as small
 * indexes, with extra choices for an empty or unknown command and for an unknown condition. Finite
 * and ScratchFolder give harnesses a way to replace non-finite doubles and a temporary folder per
 * process.
 */
#include "fuzzsupport.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

namespace fuzz {

namespace {

constexpr int kCommandChoices = 10; // the eight commands, empty, unknown
constexpr int kConditionChoices = 5; // the four conditions, another text

// Indexes 0 to 7 pick a known command, 8 the empty command and 9 an unknown one.
std::string CommandText(int index)
{
    if (index < 8)
        return std::string(lumetra::kCommands[static_cast<std::size_t>(index)]);
    return index == 8 ? std::string() : std::string("JUMP");
}

// Inverse of CommandText; any unknown text maps to 9, so it reads back as "JUMP".
int CommandIndex(const std::string& text)
{
    for (int i = 0; i < 8; ++i)
        if (text == lumetra::kCommands[static_cast<std::size_t>(i)])
            return i;
    return text.empty() ? 8 : 9;
}

// Indexes above 3 give a text that is not one of the four conditions.
std::string ConditionText(int index)
{
    return index < 4 ? std::string(lumetra::kConditions[static_cast<std::size_t>(index)]) : std::string("middle");
}

// Unknown condition text gives 4, which reads back as "middle".
int ConditionIndex(const std::string& text)
{
    for (int i = 0; i < 4; ++i)
        if (text == lumetra::kConditions[static_cast<std::size_t>(i)])
            return i;
    return 4;
}

} // namespace

void ReadWaveform(Input& in, lumetra::WaveProgram& wave)
{
    // The raw count is kept, negative or too large, for the code under test; only the number of
    // rows filled is clamped to 0..kRowSlots.
    wave.iCommandCounts = in.Int8();
    const int rows = std::min(std::max(wave.iCommandCounts, 0), lumetra::kRowSlots);
    for (int i = 0; i < rows; ++i) {
        lumetra::WaveCommand& r = wave.rows[static_cast<std::size_t>(i)];
        r.strCommand = CommandText(in.Below(kCommandChoices));
        r.strCommand1 = ConditionText(in.Below(kConditionChoices));
        r.dParameterOne = in.Double();
        r.dParameterTwo = in.Double();
    }
    wave.iCWorQCW = in.Int8();
    wave.iPulseorLevel = in.Int8();
    wave.dForeQunecy = in.Double();
    wave.dUpTime = in.Double();
    wave.dStableTime = in.Double();
    wave.dDownTime = in.Double();
    wave.iEnableCwFreq = in.Int8();
    wave.dCwCycle = in.Double();
    wave.dCwDuty = in.Double();
    wave.iEnableWobble = in.Int8();
    wave.iWobbleNo = in.Int8();
}

void WriteWaveform(Output& out, const lumetra::WaveProgram& wave)
{
    // Each int is written as its low byte, to match the Int8 read.
    out.Byte(static_cast<std::uint8_t>(wave.iCommandCounts));
    // RowCount decides how many rows are written; the field order mirrors ReadWaveform.
    for (int i = 0; i < wave.RowCount(); ++i) {
        const lumetra::WaveCommand& r = wave.rows[static_cast<std::size_t>(i)];
        out.Byte(static_cast<std::uint8_t>(CommandIndex(r.strCommand)));
        out.Byte(static_cast<std::uint8_t>(ConditionIndex(r.strCommand1)));
        out.Double(r.dParameterOne);
        out.Double(r.dParameterTwo);
    }
    out.Byte(static_cast<std::uint8_t>(wave.iCWorQCW));
    out.Byte(static_cast<std::uint8_t>(wave.iPulseorLevel));
    out.Double(wave.dForeQunecy);
    out.Double(wave.dUpTime);
    out.Double(wave.dStableTime);
    out.Double(wave.dDownTime);
    out.Byte(static_cast<std::uint8_t>(wave.iEnableCwFreq));
    out.Double(wave.dCwCycle);
    out.Double(wave.dCwDuty);
    out.Byte(static_cast<std::uint8_t>(wave.iEnableWobble));
    out.Byte(static_cast<std::uint8_t>(wave.iWobbleNo));
}

double Finite(double v)
{
    // NaN and infinities become 0.
    return std::isfinite(v) ? v : 0.0;
}

const std::filesystem::path& ScratchFolder()
{
    // Built once per process, on the first call.
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        // /dev/shm keeps scratch files in memory when it exists; otherwise the system temp folder
        // is used.
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                           : std::filesystem::temp_directory_path(ec);
        std::string pattern = (base / "lw-fuzz-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and creates a unique folder; without one the
        // harness cannot run, so it aborts.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        // The folder and everything in it are removed at normal exit, ignoring errors.
        std::atexit([] {
            std::error_code e;
            std::filesystem::remove_all(ScratchFolder(), e);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

} // namespace fuzz
