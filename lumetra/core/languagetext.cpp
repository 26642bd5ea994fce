/*
 * Turns a language file's bytes into a key-to-text map and keeps the process-wide table of such
 * texts behind a mutex. ParseLanguageFile decodes the bytes to UTF-16, folds CR LF into LF, cuts
 * the text into chunks and hands each chunk to ParseLine, where a later key overwrites an earlier
 * one. LanguageTable builds the new map before taking its lock and only swaps it in under the
 * lock, so readers see either the whole old table or the whole new one. The rest maps a language
 * index to its file and menu id, keeps the run's index in an atomic, and fills "%1"…"%9"
 * placeholders.
 */
#include "languagetext.h"

#include "textcodec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iterator>

namespace lumetra {

namespace {

// Longest chunk, counted in UTF-16 units including its line feed; a longer line is cut, and each
// piece is parsed as a line of its own.
constexpr size_t kChunkLength = 2046;
// Checked after trimming, in UTF-16 units: a key of 256 units or more is dropped.
constexpr size_t kMaxKeyLength = 255;

// A UTF-8 mark switches to UTF-8; otherwise the text is UTF-16, big-endian only after FE FF, so a
// file without any mark is read as little-endian. For example, the bytes 41 00 give a=0x41 and
// b=0, which is (0<<8)|0x41, the unit 'A'.
std::u16string DecodeFile(std::string_view bytes)
{
    auto startsWith = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    if (startsWith("\xEF\xBB\xBF"))
        return Utf8ToUtf16(bytes.substr(3));
    bool bigEndian = false;
    if (startsWith("\xFF\xFE")) {
        bytes.remove_prefix(2);
    } else if (startsWith("\xFE\xFF")) {
        bytes.remove_prefix(2);
        bigEndian = true;
    }
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // A dangling odd byte at the end is no character and is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    return units;
}

// ASCII blanks only; other Unicode spaces stay part of keys and values.
bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The key is everything before the first "=", so "a=b=c" stores "b=c" under "a". An empty value is
// stored too, and Text then falls back to the key.
void ParseLine(std::u16string_view line, std::map<std::string, std::string, std::less<>>& out)
{
    if (line.size() <= 1 || line.substr(0, 2) == u"##")
        return;
    const size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos)
        return;
    const std::u16string_view key = Trim(line.substr(0, eq));
    if (key.size() > kMaxKeyLength)
        return;
    out[Utf16ToUtf8(key)] = Utf16ToUtf8(Trim(line.substr(eq + 1)));
}

} // namespace

std::map<std::string, std::string, std::less<>> ParseLanguageFile(std::string_view bytes)
{
    std::u16string text = DecodeFile(bytes);
    // Text-mode reading: CR LF is one line end.
    std::u16string units;
    units.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue;
        units += text[i];
    }

    std::map<std::string, std::string, std::less<>> entries;
    std::u16string_view rest = units;
    while (!rest.empty()) {
        // A chunk ends after its line feed or after kChunkLength characters,
        // whichever comes first; the line feed counts as a character.
        const size_t nl = rest.substr(0, kChunkLength).find(u'\n');
        const size_t take = nl == std::u16string_view::npos ? std::min(kChunkLength, rest.size()) : nl + 1;
        std::u16string_view chunk = rest.substr(0, take);
        rest.remove_prefix(take);
        // A chunk cut by length has no LF; only a real line end is removed here.
        if (!chunk.empty() && chunk.back() == u'\n')
            chunk.remove_suffix(1);
        ParseLine(chunk, entries);
    }
    return entries;
}

// Built on the first call; the language guarantees that this runs only once, even when several
// threads call it.
LanguageTable& LanguageTable::Instance()
{
    static LanguageTable table;
    return table;
}

int LanguageTable::Load(const std::filesystem::path& file)
{
    if (file.empty())
        return -1;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return -1;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that is only at end-of-file is fine here; bad() means the read itself failed, and
    // the table is left as it was.
    if (in.bad())
        return -1;
    return LoadFromBuffer(bytes);
}

// The map is parsed before the lock is taken. Because the lock is declared after `entries`, it is
// released before the old table, now in `entries`, is destroyed.
int LanguageTable::LoadFromBuffer(std::string_view bytes)
{
    auto entries = ParseLanguageFile(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.swap(entries);
    return 0;
}

std::string LanguageTable::Text(std::string_view key) const
{
    // Returns before locking, so a key that is present but empty never yields a text through this
    // path.
    if (key.empty())
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(key);
    if (it == texts_.end() || it->second.empty())
        return std::string(key);
    return it->second;
}

std::string LanguageTable::TextOr(std::string_view key, std::string_view fallback) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(key);
    if (it == texts_.end() || it->second.empty())
        return std::string(fallback);
    return it->second;
}

std::map<std::string, std::string> LanguageTable::Entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied into a map with the default comparator, which orders the keys the same way.
    return {texts_.begin(), texts_.end()};
}

namespace {

struct LanguageInfo {
    const char* fileName;
    int menuId;
};

// The array index is the language type; NormalizeLanguageType sends every index outside 0..7 to
// entry 0.
constexpr std::array<LanguageInfo, 8> kLanguages{{
    {"language_chs.ini", 143},
    {"language_en.ini", 144},
    {"language_hug.ini", 147},
    {"language_ind.ini", 148},
    {"language_ger.ini", 145},
    {"language_spa.ini", 146},
    {"language_rus.ini", 149},
    {"language_fra.ini", 150},
}};

// Stored as given, without normalizing; the file and menu lookups normalize the index when they
// read it.
std::atomic<int> g_currentLanguage{0};

} // namespace

int NormalizeLanguageType(int languageType)
{
    return (languageType >= 0 && languageType < static_cast<int>(kLanguages.size())) ? languageType : 0;
}

std::string LanguageFileName(int languageType)
{
    return kLanguages[static_cast<size_t>(NormalizeLanguageType(languageType))].fileName;
}

std::filesystem::path LanguageFilePath(const std::filesystem::path& programFolder, int languageType)
{
    return programFolder / "language" / LanguageFileName(languageType);
}

int MenuResourceId(int languageType)
{
    return kLanguages[static_cast<size_t>(NormalizeLanguageType(languageType))].menuId;
}

int CurrentLanguageType()
{
    return g_currentLanguage.load();
}

void SetCurrentLanguageType(int languageType)
{
    g_currentLanguage.store(languageType);
}

std::string ShownText(const BuiltInText& text)
{
    return LanguageTable::Instance().TextOr(text.key, text.text);
}

// Arguments are appended to `out` and never rescanned. For example, "%1 of %2" with {"3","5"}
// gives "3 of 5", while "%10" gives the first argument followed by "0", and "%3" with two
// arguments stays "%3".
std::string FillText(std::string_view text, std::initializer_list<std::string_view> args)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        const size_t index = static_cast<size_t>(next - '1');
        if (text[i] == '%' && next >= '1' && next <= '9' && index < args.size()) {
            out += *(args.begin() + index);
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace lumetra
