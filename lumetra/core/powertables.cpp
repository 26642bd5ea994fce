/*
 * Reads and writes the three power tables and turns a commanded power into a card level. The
 * peak-power limits are 96 integer keys in the settings store's "PowerLimit" section. The mapping
 * curve and the corrections each have their own XML file in the program folder, loaded through
 * LoadTable and saved through SaveTable. SptLevel and SprLevel share LimitLevel. SptLevel also
 * sends the power through MapPower, which takes its segment from MapSegment. CheckPowerMap vets a
 * mapping table before it is saved, and PowerMapMessageKey names what it found.
 */
#include "powertables.h"
#include "inifile.h"

#include "numtext.h"
#include "productionrecord.h"

#include "readwriteoperate.h"
#include "vqxmlcontrol.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace lumetra {

namespace {

const char* const kLimitSection = "PowerLimit";
// The group index picks the key prefix, and group g, wave n sits at entries[g*32+n], the same
// layout that Enabled, Lower and Upper read.
const char* const kLimitPrefixes[3] = {"E", "L", "H"};

// The reader and writer pattern shared by both calibration files.
template <typename Table>
void LoadTable(Table& table, const std::filesystem::path& file)
{
    XmlDocument doc;
    OpenDataDocument(doc, file);
    bool modified = false;
    // The file is written back only when ReadDocument reports the document as modified, so an
    // unchanged file is left as it is.
    table.ReadDocument(doc, modified);
    if (modified)
        doc.SaveFile(file);
}

template <typename Table>
bool SaveTable(const Table& table, const std::filesystem::path& file)
{
    XmlDocument doc;
    OpenDataDocument(doc, file);
    table.WriteDocument(doc);
    // SaveFile's result is passed on unchanged, so Save returns false when the write fails.
    return doc.SaveFile(file);
}

double LimitLevel(double level)
{
    // The NaN has to be caught here because std::min(NaN, kMaxLevel) compares false and would hand
    // the NaN back. An infinite level is capped to kMaxLevel, and a negative level passes through
    // unchanged.
    if (std::isnan(level))
        return 0;
    return std::min(level, kMaxLevel);
}

} // namespace

void PowerLimitTable::Load(const CReadWriteOperate& ini)
{
    // Reads group by group, so all E keys come first, then L, then H.
    for (int group = 0; group < 3; ++group)
        for (int n = 0; n < 32; ++n)
            ini.ReadValue(kLimitSection, kLimitPrefixes[group] + std::to_string(n),
                          entries[static_cast<size_t>(group * 32 + n)]);
}

void PowerLimitTable::Save(const CReadWriteOperate& ini) const
{
    // The table as one change: the file never holds half of an edit.
    IniChanges change;
    for (int group = 0; group < 3; ++group)
        for (int n = 0; n < 32; ++n)
            change.SetInt(kLimitSection, kLimitPrefixes[group] + std::to_string(n),
                          entries[static_cast<size_t>(group * 32 + n)]);
    // All 96 keys go to the store in this single WriteValues call.
    ini.WriteValues(change);
}

bool PowerLimitTable::Allows(int wave, double peakPower) const
{
    // A wave outside 0…31, or any flag other than 1, means no limit applies.
    if (wave < 0 || wave >= 32 || Enabled(wave) != 1)
        return true;
    // Both bounds are inclusive. With lower 10 and upper 50, a peak of 50 passes and 50.5 fails.
    return !(Lower(wave) > peakPower || Upper(wave) < peakPower);
}

PowerMapTable::PowerMapTable()
{
    // The default curve is the identity, S[i] = M[i] = 15·i (0, 15, …, 135 W), so every ratio is 1
    // and pair 0 is the empty 0 → 0 pair.
    for (size_t i = 0; i < set.size(); ++i) {
        set[i] = 15.0 * static_cast<double>(i);
        measured[i] = 15.0 * static_cast<double>(i);
    }
}

void PowerMapTable::ReadDocument(XmlDocument& doc, bool& modified)
{
    CVQXmlControl xml;
    xml.EnterRoot(doc, "PowerCur", modified);
    // The flag travels through an int because GetBool takes one.
    int flag = enabled ? 1 : 0;
    xml.GetBool(flag, "bWavePowerCurEnable", doc, modified);
    enabled = flag != 0;
    for (size_t i = 0; i < set.size(); ++i) {
        xml.GetDouble(set[i], "dWavePowerCur1_" + std::to_string(i), doc, modified);
        xml.GetDouble(measured[i], "dWavePowerCur2_" + std::to_string(i), doc, modified);
    }
    // Leaves the root that EnterRoot entered, and each EnterRoot here is paired with one.
    doc.OutOfElem();
}

void PowerMapTable::WriteDocument(XmlDocument& doc) const
{
    CVQXmlControl xml;
    // EnterRoot needs a modified flag, but a write has nothing to report, so the flag is local and
    // ignored.
    bool modified = false;
    xml.EnterRoot(doc, "PowerCur", modified);
    xml.SetBool(enabled ? 1 : 0, "bWavePowerCurEnable", doc);
    for (size_t i = 0; i < set.size(); ++i) {
        xml.SetDouble(set[i], "dWavePowerCur1_" + std::to_string(i), doc);
        xml.SetDouble(measured[i], "dWavePowerCur2_" + std::to_string(i), doc);
    }
    doc.OutOfElem();
}

void PowerMapTable::Load(const std::filesystem::path& programFolder)
{
    LoadTable(*this, programFolder / "VQ.xml");
}

bool PowerMapTable::Save(const std::filesystem::path& programFolder) const
{
    return SaveTable(*this, programFolder / "VQ.xml");
}

int MapSegment(const PowerMapTable& map, double p)
{
    // Segment k is (S[k−1], S[k]], and the first match wins. With the defaults, p = 20 gives 15 <
    // 20 ≤ 30, so k = 2. A p of 0, a p above S[9] or a NaN matches no segment.
    for (size_t k = 0; k < map.set.size(); ++k) {
        double lower = k == 0 ? 0.0 : map.set[k - 1];
        if (lower < p && p <= map.set[k])
            return static_cast<int>(k);
    }
    return -1;
}

double MapPower(const PowerMapTable& map, double p)
{
    const int k = MapSegment(map, p);
    if (k < 0)
        return p;
    // Only the segment's upper pair is used, with no interpolation. With S[2] = 30, M[2] = 25 and
    // p = 20, the result is 20·30/25 = 24.
    return p * map.set[static_cast<size_t>(k)] / map.measured[static_cast<size_t>(k)];
}

PowerMapCheck CheckPowerMap(const PowerMapTable& map)
{
    for (size_t k = 0; k < map.set.size(); ++k) {
        const double s = map.set[k];
        const double m = map.measured[k];
        // Pair 0 only needs S ≥ 0, and each later pair must strictly exceed the one before.
        const bool rising = k == 0 ? s >= 0 : s > map.set[k - 1];
        if (!rising)
            return {kPowerMapSetNotRising, static_cast<int>(k)};
        const bool emptyFirstPair = k == 0 && s == 0 && m == 0;
        // !(m > 0) also rejects a NaN. The rising check runs first, so a pair that fails both is
        // reported as not rising.
        if (!(m > 0) && !emptyFirstPair)
            return {kPowerMapMeasuredNotPositive, static_cast<int>(k)};
    }
    // The default result is kPowerMapOk with pair −1.
    return {};
}

std::string_view PowerMapMessageKey(int code)
{
    switch (code) {
    case kPowerMapSetNotRising: return "DLG_TEXT_COM_44";
    case kPowerMapMeasuredNotPositive: return "DLG_TEXT_COM_42";
    // Any other code, kPowerMapOk included, gives an empty view.
    default: return {};
    }
}

PowerCorrectTable::PowerCorrectTable()
{
    // 100 % leaves SptLevel's mapped level unscaled.
    percent.fill(100.0);
}

void PowerCorrectTable::ReadDocument(XmlDocument& doc, bool& modified)
{
    CVQXmlControl xml;
    xml.EnterRoot(doc, "PowerCorrect", modified);
    for (size_t n = 0; n < percent.size(); ++n)
        xml.GetDouble(percent[n], "CorrectNumber" + std::to_string(n), doc, modified);
    doc.OutOfElem();
}

void PowerCorrectTable::WriteDocument(XmlDocument& doc) const
{
    CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, "PowerCorrect", modified);
    for (size_t n = 0; n < percent.size(); ++n)
        xml.SetDouble(percent[n], "CorrectNumber" + std::to_string(n), doc);
    doc.OutOfElem();
}

void PowerCorrectTable::Load(const std::filesystem::path& programFolder)
{
    LoadTable(*this, programFolder / "PowerCorrect.xml");
}

bool PowerCorrectTable::Save(const std::filesystem::path& programFolder) const
{
    return SaveTable(*this, programFolder / "PowerCorrect.xml");
}

double SptLevel(double power, double maxPower, const PowerMapTable& map, double correctPercent, double k)
{
    if (map.enabled)
        return LimitLevel(MapPower(map, power) / maxPower * kMaxLevel * correctPercent / 100.0);
    return SprLevel(power, maxPower, k);
}

double SprLevel(double power, double maxPower, double k)
{
    return LimitLevel(power / maxPower * kMaxLevel * k / 100.0);
}

void RecordPowerMapChanges(const PowerMapTable& before, const PowerMapTable& after)
{
    // Every key is handed to RecordSettingChange, changed or not, under the same names
    // ReadDocument uses, with the pairs as six-decimal text.
    RecordSettingChange("VQ.xml bWavePowerCurEnable", before.enabled ? "TRUE" : "FALSE",
                        after.enabled ? "TRUE" : "FALSE");
    for (std::size_t i = 0; i < before.set.size(); ++i) {
        const std::string n = std::to_string(i);
        RecordSettingChange("VQ.xml dWavePowerCur1_" + n, FormatFixed(before.set[i], 6), FormatFixed(after.set[i], 6));
        RecordSettingChange("VQ.xml dWavePowerCur2_" + n, FormatFixed(before.measured[i], 6),
                            FormatFixed(after.measured[i], 6));
    }
}

} // namespace lumetra
