// The data files: "Datas.xml", the waveform files, "VQ.xml" and
// "PowerCorrect.xml", read from documents in memory and through a folder.
#include "fuzzsupport.h"
#include "targets.h"

#include "powertables.h"
#include "preview.h"
#include "programdata.h"
#include "vqxmlcontrol.h"
#include "wavedatafiles.h"
#include "textcodec.h"
#include "xmldocument.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>

namespace fuzz {

namespace {

namespace fs = std::filesystem;

// A text survives a save and a load unless it holds a CR (the parser makes
// it a line feed) or bytes that are no UTF-8 (the writer replaces them).
bool KeepsText(const std::string& text)
{
    // Bytes that are not UTF-8 are changed by the round trip through UTF-16. So inequality marks a
    // text the writer would replace.
    return text.find('\r') == std::string::npos && lumetra::Utf16ToUtf8(lumetra::Utf8ToUtf16(text)) == text;
}

// Equal as one save keeps them: doubles to six decimals.
bool Close(double a, double b)
{
    // 5e-7 is half the sixth decimal, the most a six-decimal save can move a value. The relative
    // term covers magnitudes where doubles are coarser than that: 1e12 gets 1e-3 more.
    return std::fabs(a - b) <= 5e-7 + std::fabs(a) * 1e-15;
}

void CheckWave(const lumetra::WaveProgram& w)
{
    // Only the first RowCount rows are checked for finite parameters, whatever the file held.
    FUZZ_CHECK(w.iCommandCounts >= 0 && w.iCommandCounts <= lumetra::kMaxRows);
    for (int i = 0; i < w.RowCount(); ++i) {
        const lumetra::WaveCommand& r = w.rows[static_cast<std::size_t>(i)];
        FUZZ_CHECK(std::isfinite(r.dParameterOne) && std::isfinite(r.dParameterTwo));
    }
    for (double d : {w.dForeQunecy, w.dUpTime, w.dStableTime, w.dDownTime, w.dCwCycle, w.dCwDuty})
        FUZZ_CHECK(std::isfinite(d));
    // Whatever a file holds, the preview's numbers are numbers.
    const lumetra::PreviewNumbers n = lumetra::ComputePreviewNumbers(w);
    FUZZ_CHECK(std::isfinite(n.pulseWidthMs) && std::isfinite(n.frequencyLimitHz) && std::isfinite(n.energyJ));
}

// `exact`: numbers read back exactly, else within a save's rounding. Texts
// are equal unless a save normalised them (a CR becomes a line feed).
void CheckSameWave(const lumetra::WaveProgram& a, const lumetra::WaveProgram& b, bool exact)
{
    // exact is only passed on a second save, which must reproduce the first one bit for bit.
    auto same = [&](double x, double y) { return exact ? x == y : Close(x, y); };
    // A first text that would not survive a save may differ in any way. A text that survives must
    // match exactly.
    auto sameText = [&](const std::string& x, const std::string& y) { return x == y || !KeepsText(x); };
    FUZZ_CHECK(a.iCommandCounts == b.iCommandCounts);
    for (int i = 0; i < a.RowCount(); ++i) {
        const lumetra::WaveCommand& r = a.rows[static_cast<std::size_t>(i)];
        const lumetra::WaveCommand& s = b.rows[static_cast<std::size_t>(i)];
        // Row numbers and the integer fields below must match in both modes, since a save does not
        // round them.
        FUZZ_CHECK(r.iNumber == s.iNumber);
        FUZZ_CHECK(sameText(r.strMode, s.strMode) && sameText(r.strCommand, s.strCommand) &&
                   sameText(r.strCommand1, s.strCommand1));
        FUZZ_CHECK(same(r.dParameterOne, s.dParameterOne) && same(r.dParameterTwo, s.dParameterTwo));
    }
    FUZZ_CHECK(a.iPulseorLevel == b.iPulseorLevel && a.iCWorQCW == b.iCWorQCW &&
               a.iWaveFormNumber == b.iWaveFormNumber && a.iEnableCwFreq == b.iEnableCwFreq &&
               a.iEnableWobble == b.iEnableWobble && a.iWobbleNo == b.iWobbleNo);
    FUZZ_CHECK(same(a.dForeQunecy, b.dForeQunecy) && same(a.dUpTime, b.dUpTime) &&
               same(a.dStableTime, b.dStableTime) && same(a.dDownTime, b.dDownTime) &&
               same(a.dCwCycle, b.dCwCycle) && same(a.dCwDuty, b.dCwDuty));
}

template <typename Table>
void CheckSameTable(const Table& a, const Table& b, bool exact);

template <>
void CheckSameTable(const lumetra::PowerMapTable& a, const lumetra::PowerMapTable& b, bool exact)
{
    FUZZ_CHECK(a.enabled == b.enabled);
    // set and measured are compared index by index. a's size bounds both tables, which share one
    // type.
    for (std::size_t i = 0; i < a.set.size(); ++i)
        FUZZ_CHECK(exact ? a.set[i] == b.set[i] && a.measured[i] == b.measured[i]
                         : Close(a.set[i], b.set[i]) && Close(a.measured[i], b.measured[i]));
}

template <>
void CheckSameTable(const lumetra::PowerCorrectTable& a, const lumetra::PowerCorrectTable& b, bool exact)
{
    for (std::size_t i = 0; i < a.percent.size(); ++i)
        FUZZ_CHECK(exact ? a.percent[i] == b.percent[i] : Close(a.percent[i], b.percent[i]));
}

// Every reader below goes through Load, so it always gets a document, even from bytes that are not
// XML.
void Load(lumetra::XmlDocument& doc, std::string_view bytes)
{
    // A document that cannot be parsed is read as an empty one.
    if (!doc.LoadBuffer(bytes))
        doc.LoadBuffer({});
}

// A document the reader completed holds every value: read again, nothing is
// created and the same values come back.
template <typename Read>
void CheckCompleted(lumetra::XmlDocument& doc, Read read)
{
    lumetra::XmlDocument again;
    // The reader filled doc in place. Serialising and parsing it checks what was written into the
    // text, not just the values in memory.
    FUZZ_CHECK(again.LoadBuffer(doc.ToString()));
    bool modified = false;
    read(again, modified);
    FUZZ_CHECK(!modified);
}

void WaveformDocument(std::string_view bytes)
{
    lumetra::XmlDocument doc;
    Load(doc, bytes);
    lumetra::WaveProgram wave;
    bool modified = false;
    const int r = lumetra::ReadWaveformDocument(doc, wave, modified);
    // Only 0 and −2 may come back, and −2 exactly when no row was read.
    FUZZ_CHECK(r == 0 || r == -2);
    FUZZ_CHECK((r == -2) == (wave.iCommandCounts == 0));
    CheckWave(wave);
    // A −2 read leaves nothing to round-trip, so only the finite checks above apply to it.
    if (r != 0)
        return;
    // The completed document must read back as exactly the same wave.
    CheckCompleted(doc, [&](lumetra::XmlDocument& d, bool& m) {
        lumetra::WaveProgram again;
        lumetra::ReadWaveformDocument(d, again, m);
        CheckSameWave(wave, again, true);
    });
    // Written and read back: equal to six decimals, then exactly.
    lumetra::WaveProgram saved[2];
    // The first round compares the read wave with its save within rounding. The second compares
    // that save with its own save exactly, so one save reaches a fixed point: 0.1234567 becomes
    // 0.123457 and then stays.
    const lumetra::WaveProgram* from = &wave;
    for (int round = 0; round < 2; ++round) {
        lumetra::XmlDocument built;
        FUZZ_CHECK(lumetra::BuildWaveformDocument(built, *from) == 0);
        lumetra::XmlDocument read;
        FUZZ_CHECK(read.LoadBuffer(built.ToString()));
        bool m = false;
        FUZZ_CHECK(lumetra::ReadWaveformDocument(read, saved[round], m) == 0 && !m);
        CheckSameWave(*from, saved[round], round == 1);
        from = &saved[round];
    }
}

void SettingsDocument(std::string_view bytes)
{
    lumetra::XmlDocument doc;
    Load(doc, bytes);
    lumetra::WaveTable table;
    bool modified = false;
    lumetra::ReadSettingsDocument(doc, table, modified);
    // The selected waveform number stays within 0…kWaveCount − 1 for any document.
    FUZZ_CHECK(table.iNewWaveNumber >= 0 && table.iNewWaveNumber < lumetra::kWaveCount);
    FUZZ_CHECK(std::isfinite(table.dMaxPower) && std::isfinite(table.iMarkPointShootTime));
    CheckCompleted(doc, [&](lumetra::XmlDocument& d, bool& m) {
        lumetra::WaveTable again;
        lumetra::ReadSettingsDocument(d, again, m);
        FUZZ_CHECK(again.iNewWaveNumber == table.iNewWaveNumber && again.dMaxPower == table.dMaxPower &&
                   again.iMarkPointShootTime == table.iMarkPointShootTime);
    });
}

template <typename Table>
void TableDocument(std::string_view bytes)
{
    lumetra::XmlDocument doc;
    Load(doc, bytes);
    Table table;
    bool modified = false;
    table.ReadDocument(doc, modified);
    // A table read from a completed document must equal the first read exactly.
    CheckCompleted(doc, [&](lumetra::XmlDocument& d, bool& m) {
        Table again;
        again.ReadDocument(d, m);
        CheckSameTable(table, again, true);
    });
    // The same two-round scheme as for waveforms: within rounding first, then exact.
    Table saved[2];
    const Table* from = &table;
    for (int round = 0; round < 2; ++round) {
        lumetra::XmlDocument built;
        from->WriteDocument(built);
        lumetra::XmlDocument read;
        FUZZ_CHECK(read.LoadBuffer(built.ToString()));
        bool m = false;
        saved[round].ReadDocument(read, m);
        // A document the writer built must already be complete, so reading it creates nothing.
        FUZZ_CHECK(!m);
        CheckSameTable(*from, saved[round], round == 1);
        from = &saved[round];
    }
}

std::optional<std::string> ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The whole file comes back as bytes; nullopt means the file could not be opened.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, std::string_view bytes)
{
    // The temporary stream closes at the end of the statement, so the following reads see all the
    // bytes.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whether reading these bytes as a document creates nothing (a complete file).
template <typename Read>
bool IsComplete(std::string_view bytes, Read read)
{
    lumetra::XmlDocument doc;
    // Bytes that do not parse never count as complete.
    if (!doc.LoadBuffer(bytes))
        return false;
    bool modified = false;
    read(doc, modified);
    return !modified;
}

void CheckSameData(const lumetra::ProgramData& a, const lumetra::ProgramData& b, bool exact)
{
    FUZZ_CHECK(a.waves.iNewWaveNumber == b.waves.iNewWaveNumber &&
               a.waves.iMarkPointShootTime == b.waves.iMarkPointShootTime);
    FUZZ_CHECK(exact ? a.waves.dMaxPower == b.waves.dMaxPower : Close(a.waves.dMaxPower, b.waves.dMaxPower));
    for (int n = 0; n < lumetra::kWaveCount; ++n)
        CheckSameWave(a.waves.programs[static_cast<std::size_t>(n)], b.waves.programs[static_cast<std::size_t>(n)],
                      exact);
    CheckSameTable(a.powerMap, b.powerMap, exact);
    CheckSameTable(a.corrections, b.corrections, exact);
}

} // namespace

int DataFiles(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    WaveformDocument(bytes);
    SettingsDocument(bytes);
    TableDocument<lumetra::PowerMapTable>(bytes);
    TableDocument<lumetra::PowerCorrectTable>(bytes);
    return 0;
}

// A flags byte (bit i: file i is present) and a waveform number, then the
// four files' bytes separated by NUL: "Datas.xml", "WaveData_N.xml",
// "VQ.xml", "PowerCorrect.xml".
int DataFolder(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const int present = in.Byte();
    const int number = in.Below(lumetra::kWaveCount);
    std::string_view rest = in.Rest();
    // Missing separators leave the later parts empty: "a\0b" gives "a", "b", "" and "".
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        std::size_t nul = rest.find('\0');
        parts[i] = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    // The folder holds the other 31 waveform files as a first start made them.
    static const fs::path folder = ScratchFolder() / "folder";
    // This runs once per process. The first LoadProgramData fills the empty folder with default
    // files, and waveform 0's text is kept as the default waveform file.
    static const std::string defaultWave = [] {
        fs::create_directories(folder / "WaveData");
        lumetra::ProgramData first;
        lumetra::LoadProgramData(folder, first);
        return *ReadFile(lumetra::WaveFilePath(folder, 0));
    }();
    // The folder's top-level files are deleted each run, so a previous input's settings and tables
    // do not carry over. Set-aside copies in WaveData are deleted too, so only this run's copies
    // are found.
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        if (e.is_regular_file())
            fs::remove(e.path());
    for (const fs::directory_entry& e : fs::directory_iterator(folder / "WaveData"))
        if (e.path().filename().string().find(".unreadable-") != std::string::npos)
            fs::remove(e.path());

    const fs::path files[4] = {lumetra::SettingsFilePath(folder), lumetra::WaveFilePath(folder, number),
                               folder / "VQ.xml", folder / "PowerCorrect.xml"};
    // The selected waveform file is removed whether or not the input holds it, so an unset bit
    // leaves that file missing.
    fs::remove(files[1]);
    for (int i = 0; i < 4; ++i)
        if (present & (1 << i))
            WriteFile(files[i], parts[i]);
    // Completeness is judged from the input bytes alone, before loading changes any file.
    const bool complete[4] = {
        IsComplete(parts[0], [](lumetra::XmlDocument& d, bool& m) { lumetra::WaveTable t; lumetra::ReadSettingsDocument(d, t, m); }),
        IsComplete(parts[1], [](lumetra::XmlDocument& d, bool& m) { lumetra::WaveProgram w; lumetra::ReadWaveformDocument(d, w, m); }),
        IsComplete(parts[2], [](lumetra::XmlDocument& d, bool& m) { lumetra::PowerMapTable t; t.ReadDocument(d, m); }),
        IsComplete(parts[3], [](lumetra::XmlDocument& d, bool& m) { lumetra::PowerCorrectTable t; t.ReadDocument(d, m); }),
    };

    lumetra::ProgramData loaded;
    // This load must cope with missing, partial and unparsable files. The checks below then
    // inspect what it left in the folder.
    lumetra::LoadProgramData(folder, loaded);
    for (int n = 0; n < lumetra::kWaveCount; ++n)
        CheckWave(loaded.waves.programs[static_cast<std::size_t>(n)]);

    for (int i = 0; i < 4; ++i) {
        lumetra::XmlDocument doc;
        const bool written = (present & (1 << i)) != 0;
        lumetra::XmlDocument probe;
        const bool parses = probe.LoadBuffer(parts[i]);
        // Every data file exists now and can be read.
        FUZZ_CHECK(doc.LoadFile(files[i]));
        // A complete file is not rewritten.
        if (written && parses && complete[i])
            FUZZ_CHECK(ReadFile(files[i]) == std::string(parts[i]));
        // One that could not be parsed was moved aside unchanged.
        if (written && !parses && !parts[i].empty()) {
            bool aside = false;
            const fs::path where = files[i].parent_path();
            for (const fs::directory_entry& e : fs::directory_iterator(where))
                if (e.path().filename().string().rfind(files[i].filename().string() + ".unreadable-", 0) == 0)
                    aside = aside || ReadFile(e.path()) == std::string(parts[i]);
            FUZZ_CHECK(aside);
        }
    }

    // A second load finds everything complete: no file changes, same values.
    std::string before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = ReadFile(files[i]).value_or("");
    lumetra::ProgramData again;
    lumetra::LoadProgramData(folder, again);
    for (int i = 0; i < 4; ++i)
        FUZZ_CHECK(ReadFile(files[i]).value_or("") == before[i]);
    // Nothing was written between the two loads, so the values must match exactly.
    CheckSameData(loaded, again, true);

    // The save's writers: what they write is read back.
    lumetra::WriteSettings(folder, loaded.waves);
    lumetra::WriteWaveform(folder, loaded.waves, number);
    loaded.powerMap.Save(folder);
    loaded.corrections.Save(folder);
    lumetra::ProgramData saved;
    lumetra::LoadProgramData(folder, saved);
    CheckSameData(loaded, saved, false);

    // The selected waveform file is put back to the default, so the next input starts from a
    // folder as a first start made it.
    WriteFile(lumetra::WaveFilePath(folder, number), defaultWave);
    return 0;
}

} // namespace fuzz
