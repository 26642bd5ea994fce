/*
 * Reads and writes single keys of the settings file in the program folder through the INI helpers,
 * turning numbers into text and back. Every read goes through ReadText, which cuts the text to
 * kMaxStringLength UTF-16 units. Every single write goes through WriteText, which reports a
 * successful change to the active production record together with the value it replaced.
 * WriteValues does the same for a batch: it reads all old values before the one file replace and
 * records them only after that replace has succeeded. The settings path is rebuilt from
 * ProgramFolder on each call, so a SetProgramFolder takes effect on the next read or write.
 */
#include "readwriteoperate.h"

#include "productionrecord.h"

#include "inifile.h"
#include "numtext.h"
#include "programfolder.h"
#include "textcodec.h"

#include <algorithm>
#include <vector>


namespace lumetra {

double ClampPowerScale(double percent)
{
    // Written as a negated range test so that NaN, which fails every comparison, also gives 100;
    // 49.9 gives 100, while 50.0 and 150.0 are kept.
    if (!(percent >= 50.0 && percent <= 150.0))
        return 100.0;
    return percent;
}

namespace {

// The key's text cut to the profile buffer: at most 254 UTF-16 units, never
// half a surrogate pair.
int ReadText(std::string_view section, std::string_view key, std::string& value)
{
    std::string raw;
    ReadIniValue(CReadWriteOperate::SettingsFile(), section, key, raw);
    std::u16string units = Utf8ToUtf16(raw);
    // The limit counts UTF-16 units, not UTF-8 bytes. For example, 300 units are cut to 254, or to
    // 253 when unit 254 is a high surrogate (0xD800–0xDBFF) whose low half would fall beyond the
    // cut.
    if (units.size() > CReadWriteOperate::kMaxStringLength) {
        size_t cut = CReadWriteOperate::kMaxStringLength;
        if (units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF)
            --cut;
        units.resize(cut);
    }
    value = Utf16ToUtf8(units);
    // The count is in UTF-16 units after the cut, so a multi-byte character counts as one unit
    // (two for a surrogate pair).
    return static_cast<int>(units.size());
}

int WriteText(std::string_view section, std::string_view key, std::string_view text)
{
    // Every change of a setting goes into the production record with the
    // value it replaced.
    std::string old;
    // The old value is read only when there is a record to put it in.
    if (ActiveRecord() != nullptr)
        ReadText(section, key, old);
    const int written = WriteIniValue(CReadWriteOperate::SettingsFile(), section, key, text) ? 1 : 0;
    // A failed write records nothing; RecordSettingChange also skips the entry when the new text
    // equals the old.
    if (written != 0)
        RecordSettingChange("system.ini " + std::string(section) + "/" + std::string(key), old, text);
    return written;
}

} // namespace

std::string CReadWriteOperate::GetProgramFolder(std::string& folder) const
{
    folder = ProgramFolder().string();
    // The trailing '/' is appended only when it is missing, so callers can join a file name
    // directly.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::filesystem::path CReadWriteOperate::SettingsFile()
{
    return ProgramFolder() / "system.ini";
}

int CReadWriteOperate::ReadValue(std::string_view section, std::string_view key,
                                 std::string& value) const
{
    return ReadText(section, key, value);
}

int CReadWriteOperate::ReadValue(std::string_view section, std::string_view key,
                                 double& value) const
{
    std::string text;
    const int n = ReadText(section, key, text);
    // The narrow text of the profile buffer: 254 bytes at most.
    value = ParseLeadingDouble(std::string_view(text).substr(0, kMaxStringLength));
    return n;
}

int CReadWriteOperate::ReadValue(std::string_view section, std::string_view key,
                                 float& value) const
{
    double d = 0.0;
    // Parsed as a double and then narrowed, so floats follow exactly the double rules.
    const int n = ReadValue(section, key, d);
    value = static_cast<float>(d);
    return n;
}

int CReadWriteOperate::ReadValue(std::string_view section, std::string_view key,
                                 int& value) const
{
    std::string text;
    const int n = ReadText(section, key, text);
    value = ParseLeadingInt(text);
    return n;
}

int CReadWriteOperate::ReadValue(std::string_view section, std::string_view key,
                                 short& value) const
{
    int v = 0;
    // Parsed as int and then narrowed to short.
    const int n = ReadValue(section, key, v);
    value = static_cast<short>(v);
    return n;
}

int CReadWriteOperate::ReadValue(std::string_view section, std::string_view key,
                                 long& value) const
{
    std::string text;
    const int n = ReadText(section, key, text);
    value = static_cast<long>(ParseLeadingLong(text));
    return n;
}

int CReadWriteOperate::WriteValue(std::string_view section, std::string_view key,
                                  std::string_view value) const
{
    return WriteText(section, key, value);
}

int CReadWriteOperate::WriteValue(std::string_view section, std::string_view key,
                                  double value) const
{
    return WriteText(section, key, FormatFixed(value, 6));
}

int CReadWriteOperate::WriteValue(std::string_view section, std::string_view key,
                                  float value) const
{
    return WriteText(section, key, FormatFixed(static_cast<double>(value), 6));
}

int CReadWriteOperate::WriteValue(std::string_view section, std::string_view key,
                                  int value) const
{
    return WriteText(section, key, std::to_string(value));
}

int CReadWriteOperate::WriteValue(std::string_view section, std::string_view key,
                                  short value) const
{
    return WriteText(section, key, std::to_string(static_cast<int>(value)));
}

int CReadWriteOperate::WriteValue(std::string_view section, std::string_view key,
                                  long value) const
{
    return WriteText(section, key, std::to_string(value));
}

// Old values are read before WriteIniValues replaces the file, so each one is the file's value
// before the whole batch.
int CReadWriteOperate::WriteValues(const IniChanges& changes) const
{
    // Each key the change alters goes into the production record, as a
    // single key's write does: its value before the change, its last value in it.
    struct Change {
        std::string section, key, old, value;
    };
    std::vector<Change> recorded;
    if (ActiveRecord() != nullptr) {
        for (const IniChanges::Entry& e : changes.Entries()) {
            auto same = std::find_if(recorded.begin(), recorded.end(),
                                     [&](const Change& c) { return c.section == e.section && c.key == e.key; });
            if (same != recorded.end()) {
                // A key set twice in one batch yields a single record entry. For example, K=90
                // then K=95 over a stored 100 records "100" → "95".
                same->value = e.value;
                continue;
            }
            Change c{e.section, e.key, {}, e.value};
            ReadText(e.section, e.key, c.old);
            recorded.push_back(std::move(c));
        }
    }
    if (!WriteIniValues(SettingsFile(), changes))
        return 0;
    // Recording happens only once the replace has succeeded, so a failed batch leaves no entries.
    for (const Change& c : recorded)
        RecordSettingChange("system.ini " + c.section + "/" + c.key, c.old, c.value);
    return 1;
}

} // namespace lumetra
