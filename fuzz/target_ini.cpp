// The INI layer (private-profile semantics) and the settings store on top of it.
#include "fuzzsupport.h"
#include "targets.h"

#include "inifile.h"
#include "numtext.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "textcodec.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

namespace fuzz {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A value as a read gives it back: trimmed, one pair of enclosing quotes off.
std::string_view AsRead(std::string_view v)
{
    v = Trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool HasBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// The documented refusals of a write.
bool WriteAllowed(std::string_view section, std::string_view key, std::string_view value)
{
    return !Trim(section).empty() && !Trim(key).empty() && !HasBreak(section) && !HasBreak(key) &&
           !HasBreak(value) && key.find('=') == std::string_view::npos &&
           section.find(']') == std::string_view::npos && Trim(key).front() != '[' && Trim(key).front() != ';';
}

// The text, then section, key and value, separated by NUL bytes. The program
// passes its names and values as UTF-8 and its names without surrounding
// blanks, so they are made so.
struct IniCase {
    std::string_view text;
    std::string section = "SETTING";
    std::string key = "K";
    std::string value = "100.000000";
};

IniCase Split(std::string_view all)
{
    IniCase c;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t nul = all.find('\0', start);
        if (nul == std::string_view::npos)
            break;
        parts.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    parts.push_back(all.substr(start));
    auto utf8 = [](std::string_view s) { return lumetra::Utf16ToUtf8(lumetra::Utf8ToUtf16(s)); };
    c.text = parts[0];
    if (parts.size() > 1)
        c.section = std::string(Trim(utf8(parts[1])));
    if (parts.size() > 2)
        c.key = std::string(Trim(utf8(parts[2])));
    if (parts.size() > 3)
        c.value = utf8(parts[3]);
    return c;
}

// Section and key names as a rough reader of the text sees them; used only to
// ask the document about other keys.
std::vector<std::pair<std::string, std::string>> SomeNames(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    while (!text.empty() && names.size() < 16) {
        std::size_t nl = text.find('\n');
        std::string_view line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.front() == '[') {
            section = std::string(Trim(line.substr(1, line.find(']') == std::string_view::npos ? line.npos
                                                                                                : line.find(']') - 1)));
        } else if (!line.empty()) {
            names.emplace_back(section, std::string(Trim(line.substr(0, line.find('=')))));
        }
    }
    return names;
}

} // namespace

int Ini(const std::uint8_t* data, std::size_t size)
{
    const IniCase c = Split(std::string_view(reinterpret_cast<const char*>(data), size));
    lumetra::IniDocument doc = lumetra::IniDocument::Parse(c.text);
    // Lines, line ends and the byte-order mark come back as they were.
    FUZZ_CHECK(doc.Text() == c.text);

    std::vector<std::pair<std::string, std::string>> others = SomeNames(c.text);
    std::vector<std::pair<bool, std::string>> before;
    for (const auto& [s, k] : others) {
        std::string v;
        bool found = doc.Get(s, k, v);
        before.emplace_back(found, v);
    }

    const bool allowed = WriteAllowed(c.section, c.key, c.value);
    const std::string textBefore = doc.Text();
    FUZZ_CHECK(doc.Set(c.section, c.key, c.value) == allowed);
    if (!allowed) {
        FUZZ_CHECK(doc.Text() == textBefore);
        return 0;
    }
    std::string read;
    FUZZ_CHECK(doc.Get(c.section, c.key, read));
    FUZZ_CHECK(read == AsRead(c.value));
    // The written text reads back the same.
    lumetra::IniDocument again = lumetra::IniDocument::Parse(doc.Text());
    std::string reread;
    FUZZ_CHECK(again.Get(c.section, c.key, reread) && reread == read);
    // A write changes only its own key.
    for (std::size_t i = 0; i < others.size(); ++i) {
        const auto& [s, k] = others[i];
        if (SameName(s, c.section) && SameName(k, c.key))
            continue;
        std::string v;
        bool found = again.Get(s, k, v);
        FUZZ_CHECK(found == before[i].first && v == before[i].second);
    }
    return 0;
}

int Settings(const std::uint8_t* data, std::size_t size)
{
    const IniCase c = Split(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::filesystem::path folder = ScratchFolder() / "settings";
    std::filesystem::create_directories(folder);
    {
        std::ofstream(folder / "system.ini", std::ios::binary | std::ios::trunc).write(c.text.data(),
                                                                                       static_cast<std::streamsize>(c.text.size()));
    }
    lumetra::SetProgramFolder(folder);
    lumetra::CReadWriteOperate ini;

    std::string text;
    const int length = ini.ReadValue(c.section, c.key, text);
    FUZZ_CHECK(length >= 0 && length <= lumetra::CReadWriteOperate::kMaxStringLength);
    FUZZ_CHECK(static_cast<std::size_t>(length) == lumetra::Utf8ToUtf16(text).size());
    std::string raw;
    if (!lumetra::IniDocument::Parse(c.text).Get(c.section, c.key, raw))
        FUZZ_CHECK(text.empty() && length == 0);

    double d = 1;
    ini.ReadValue(c.section, c.key, d);
    FUZZ_CHECK(std::isfinite(d));
    const double k = lumetra::ClampPowerScale(d);
    FUZZ_CHECK(k >= 50 && k <= 150);
    int i = 1;
    ini.ReadValue(c.section, c.key, i);
    long l = 1;
    ini.ReadValue(c.section, c.key, l);
    FUZZ_CHECK(l == i || i == INT_MAX || i == INT_MIN);

    if (!WriteAllowed(c.section, c.key, "0"))
        return 0;
    // Values written read back: doubles to six decimals (while their text
    // fits the 254 characters a read takes), ints exactly, texts as read.
    if (std::fabs(d) < 1e240) {
        FUZZ_CHECK(ini.WriteValue(c.section, c.key, d) != 0);
        double back = 0;
        ini.ReadValue(c.section, c.key, back);
        FUZZ_CHECK(std::fabs(back - d) <= 5e-7 + std::fabs(d) * 1e-15);
    }
    FUZZ_CHECK(ini.WriteValue(c.section, c.key, i) != 0);
    int intBack = 0;
    ini.ReadValue(c.section, c.key, intBack);
    FUZZ_CHECK(intBack == i);
    if (!HasBreak(text) && AsRead(text) == std::string_view(text)) {
        FUZZ_CHECK(ini.WriteValue(c.section, c.key, text) != 0);
        std::string textBack;
        ini.ReadValue(c.section, c.key, textBack);
        FUZZ_CHECK(textBack == text);
    }
    return 0;
}

} // namespace fuzz
