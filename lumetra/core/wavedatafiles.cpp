/*
 * Stores the editor settings and each waveform as flat XML under a "Datas" root through
 * CVQXmlControl. The readers start every value from what the table already holds, so an element
 * missing from the file is created with that value and the modified flag is raised; the file is
 * saved back only in that case. Waveform rows become numbered elements such as "strMode3Group",
 * followed by the waveform-level elements in the order VisitWaveLevel fixes. Writing a waveform
 * starts from an empty document, while writing the settings reopens the existing file and
 * overwrites only its three elements.
 */
#include "wavedatafiles.h"

#include "vqxmlcontrol.h"

#include <algorithm>
#include <type_traits>

namespace lumetra {

namespace {

const char* const kRoot = "Datas";

// The row index is zero-based and sits between the field and "Group": RowName("dParameterOne", 2)
// gives "dParameterOne2Group".
std::string RowName(const char* field, int row)
{
    return std::string(field) + std::to_string(row) + "Group";
}

// The waveform-level elements in file order; the reader and the writer share
// it so the order is stated once.
template <typename Program, typename Visit>
void VisitWaveLevel(Program& w, Visit&& visit)
{
    // The callers choose GetInt/SetInt or GetDouble/SetDouble from each field's C++ type, so
    // changing a field's type changes how its element is written.
    visit(w.iPulseorLevel, "iPulseorLevelGroup");
    visit(w.iCWorQCW, "iCWorQCWGroup");
    visit(w.iWaveFormNumber, "iWaveFormNumberGroup");
    visit(w.dForeQunecy, "dForeQunecyGroup");
    visit(w.dUpTime, "dUpTimeGroup");
    visit(w.dStableTime, "dStableTimeGroup");
    visit(w.dDownTime, "dDownTimeGroup");
    visit(w.iEnableCwFreq, "iEnableCwFreqGroup");
    visit(w.dCwCycle, "dCwCycleGroup");
    visit(w.dCwDuty, "dCwDutyGroup");
    visit(w.iEnableWobble, "iEnableWobbleGroup");
    visit(w.iWobbleNo, "iWobbleNoGroup");
}

} // namespace

std::filesystem::path SettingsFilePath(const std::filesystem::path& programFolder)
{
    return programFolder / "Datas.xml";
}

std::filesystem::path WaveFilePath(const std::filesystem::path& programFolder, int number)
{
    // No range check here; WaveFilePath(folder, 5) gives folder/WaveData/WaveData_5.xml, and the
    // callers refuse numbers outside 0 … kWaveCount-1.
    return programFolder / "WaveData" / ("WaveData_" + std::to_string(number) + ".xml");
}

void ReadSettingsDocument(XmlDocument& doc, WaveTable& table, bool& modified)
{
    CVQXmlControl xml;
    // Every get below depends on being inside the root; the OutOfElem at the end leaves it again.
    xml.EnterRoot(doc, kRoot, modified);
    int number = 0;
    xml.GetInt(number, "iNewWaveNumber", doc, modified);
    // A number outside the table is refused; the first waveform is shown.
    table.iNewWaveNumber = 0;
    table.SelectWave(number);
    double maxPower = 0;
    // Starts from 0, not from the table, so a missing element is created as 0 rather than with the
    // table's current maximum.
    xml.GetDouble(maxPower, "dMaxPower", doc, modified);
    table.dMaxPower = maxPower;
    // Starts from the table's value, so a missing element is created with whatever Reset or
    // earlier code left there.
    int shootTime = static_cast<int>(table.iMarkPointShootTime);
    xml.GetInt(shootTime, "iMarkPointShootTime", doc, modified);
    table.iMarkPointShootTime = shootTime;
    doc.OutOfElem();
}

int ReadSettings(const std::filesystem::path& programFolder, WaveTable& table)
{
    XmlDocument doc;
    auto file = SettingsFilePath(programFolder);
    OpenDataDocument(doc, file);
    bool modified = false;
    ReadSettingsDocument(doc, table, modified);
    if (modified)
        doc.SaveFile(file);
    // Always 0; whether the save succeeded is not reported.
    return 0;
}

int ReadWaveformDocument(XmlDocument& doc, WaveProgram& wave, bool& modified)
{
    CVQXmlControl xml;
    xml.EnterRoot(doc, kRoot, modified);
    // A missing count element is created from the program's current count.
    int counts = wave.iCommandCounts;
    xml.GetInt(counts, "iCommandCountsGroup", doc, modified);
    // Returns before any row or level element is read; modified may already be true from creating
    // the count element, but ReadWaveform saves only when the result is 0.
    if (counts < 1) {
        // No rows; a negative count is held as 0 so no operation indexes below the list.
        wave.iCommandCounts = 0;
        return -2;
    }
    // The editor never holds more than 32 rows; further rows in a file are skipped.
    wave.iCommandCounts = std::min(counts, kMaxRows);
    for (int i = 0; i < wave.iCommandCounts; ++i) {
        WaveCommand& r = wave.rows[static_cast<size_t>(i)];
        xml.GetInt(r.iNumber, RowName("iNumber", i), doc, modified);
        xml.GetString(r.strMode, RowName("strMode", i), doc, modified);
        xml.GetString(r.strCommand, RowName("strCommand", i), doc, modified);
        xml.GetDouble(r.dParameterOne, RowName("dParameterOne", i), doc, modified);
        xml.GetString(r.strCommand1, RowName("strCommand1", i), doc, modified);
        xml.GetDouble(r.dParameterTwo, RowName("dParameterTwo", i), doc, modified);
    }
    VisitWaveLevel(wave, [&](auto& field, const char* name) {
        // Fields that are not int are all read as doubles.
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, int>)
            xml.GetInt(field, name, doc, modified);
        else
            xml.GetDouble(field, name, doc, modified);
    });
    doc.OutOfElem();
    return 0;
}

int ReadWaveform(const std::filesystem::path& programFolder, WaveTable& table, int number)
{
    if (number < 0 || number >= kWaveCount)
        return -1;
    XmlDocument doc;
    auto file = WaveFilePath(programFolder, number);
    OpenDataDocument(doc, file);
    bool modified = false;
    int r = ReadWaveformDocument(doc, table.programs[static_cast<size_t>(number)], modified);
    // A file with no rows is left as it is on disk, even if elements were created in the document.
    if (r == 0 && modified)
        doc.SaveFile(file);
    return r;
}

void LoadAllWaveData(const std::filesystem::path& programFolder, WaveTable& table)
{
    // Reset comes first so that waveforms whose files are missing or hold no rows keep defaults;
    // the read results are ignored, so one bad file does not stop the others.
    table.Reset();
    ReadSettings(programFolder, table);
    for (int n = 0; n < kWaveCount; ++n)
        ReadWaveform(programFolder, table, n);
}

int WriteSettings(const std::filesystem::path& programFolder, const WaveTable& table)
{
    XmlDocument doc;
    auto file = SettingsFilePath(programFolder);
    OpenDataDocument(doc, file);
    CVQXmlControl xml;
    bool modified = false;
    // modified is only needed by EnterRoot here; the file is saved whatever its value.
    xml.EnterRoot(doc, kRoot, modified);
    xml.SetInt(table.iNewWaveNumber, "iNewWaveNumber", doc);
    xml.SetDouble(table.dMaxPower, "dMaxPower", doc);
    xml.SetInt(static_cast<int>(table.iMarkPointShootTime), "iMarkPointShootTime", doc);
    doc.OutOfElem();
    return doc.SaveFile(file) ? 0 : -2;
}

int BuildWaveformDocument(XmlDocument& doc, const WaveProgram& wave)
{
    CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, kRoot, modified);
    // The count is written before the check, so on -1 the document holds the root and this one
    // element; WriteWaveform then drops it unsaved.
    xml.SetInt(wave.iCommandCounts, "iCommandCountsGroup", doc);
    if (wave.iCommandCounts < 1)
        return -1;
    int rows = wave.RowCount();
    for (int i = 0; i < rows; ++i) {
        const WaveCommand& r = wave.rows[static_cast<size_t>(i)];
        xml.SetInt(r.iNumber, RowName("iNumber", i), doc);
        xml.SetString(r.strMode, RowName("strMode", i), doc);
        xml.SetString(r.strCommand, RowName("strCommand", i), doc);
        xml.SetDouble(r.dParameterOne, RowName("dParameterOne", i), doc);
        xml.SetString(r.strCommand1, RowName("strCommand1", i), doc);
        xml.SetDouble(r.dParameterTwo, RowName("dParameterTwo", i), doc);
    }
    // Mirrors the reader's type choice, so each element is written with the same type it is read
    // back as.
    VisitWaveLevel(wave, [&](const auto& field, const char* name) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, int>)
            xml.SetInt(field, name, doc);
        else
            xml.SetDouble(field, name, doc);
    });
    doc.OutOfElem();
    return 0;
}

int WriteWaveform(const std::filesystem::path& programFolder, const WaveTable& table, int number)
{
    if (number < 0 || number >= kWaveCount)
        return -1;
    // The document starts empty so the file holds exactly the rows in use.
    XmlDocument doc;
    // -1 covers both a bad number and a waveform without rows.
    if (BuildWaveformDocument(doc, table.programs[static_cast<size_t>(number)]) != 0)
        return -1;
    return doc.SaveFile(WaveFilePath(programFolder, number)) ? 0 : -2;
}

} // namespace lumetra
