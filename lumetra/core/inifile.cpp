/*
 * Reads and rewrites INI files, keeping every line it does not change as it was. Parse detects a
 * UTF-8 or UTF-16 byte-order mark and splits the content into lines. Each line holds UTF-8 text
 * and its ending, plus the raw bytes for UTF-16 files. Get and Set work on that text with
 * case-insensitive names, and Text encodes the lines back in the file's encoding. ReadIniValue and
 * WriteIniValues apply this to files on disk, the latter applying a batch of changes in order and
 * writing the result atomically.
 */
#include "inifile.h"

#include "numtext.h"

#include "atomicfile.h"
#include "textcodec.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace lumetra {

namespace {

// The standard byte-order marks. A file with neither UTF-16 mark is handled as bytes, with any
// UTF-8 mark kept aside in bom_.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

char16_t Unit(std::string_view bytes, size_t i, bool bigEndian)
{
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    // The bytes 0A 00 give the unit 0x000A read little-endian and 0x0A00 read big-endian.
    return static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
}

std::string UnitBytes(std::u16string_view units, bool bigEndian)
{
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Splits each unit back into its two bytes, high byte first for big-endian; this is the
        // inverse of Unit.
        const auto high = static_cast<char>(u >> 8);
        const auto low = static_cast<char>(u & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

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

char LowerAscii(char c)
{
    // Only ASCII letters fold, so names with any other characters must match byte for byte.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// The name of a section header line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view line)
{
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    const size_t close = line.find(']');
    // A header without ']' still counts, its name being the rest of the line: "[Login" names
    // section Login.
    if (close != std::string_view::npos)
        line = line.substr(0, close);
    return Trim(line);
}

bool IsComment(std::string_view line)
{
    line = Trim(line);
    return !line.empty() && line.front() == ';';
}

// Key name of a key line (text before "=", or the whole line when it has
// none); nothing for blank lines and comments.
std::optional<std::string_view> KeyName(std::string_view line)
{
    // Comments and blank lines name no key, so a key that is commented out is never found.
    if (IsComment(line) || Trim(line).empty())
        return std::nullopt;
    const size_t eq = line.find('=');
    return Trim(eq == std::string_view::npos ? line : line.substr(0, eq));
}

std::string_view RawValue(std::string_view line)
{
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return {};
    std::string_view value = Trim(line.substr(eq + 1));
    // One pair of matching quotes is removed, so 'abc' gives abc; a lone quote or a mismatched
    // pair stays in the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

} // namespace

IniDocument IniDocument::Parse(std::string_view bytes)
{
    IniDocument doc;
    const bool le = bytes.substr(0, 2) == kUtf16LeBom;
    if (le || bytes.substr(0, 2) == kUtf16BeBom) {
        doc.encoding_ = le ? Encoding::Utf16Le : Encoding::Utf16Be;
        doc.bom_ = bytes.substr(0, 2);
        bytes.remove_prefix(2);
        // A trailing odd byte cannot form a unit. It is kept in tail_ and written back after the
        // last line.
        if (bytes.size() % 2 != 0) {
            doc.tail_ = bytes.substr(bytes.size() - 1);
            bytes.remove_suffix(1);
        }
        // Lines end at the unit 0x000A, never at a byte of another unit.
        size_t start = 0;
        while (start < bytes.size()) {
            size_t i = start;
            // start is always even, so stepping two bytes at a time never stops at a 0x0A byte
            // that belongs to another unit.
            while (i < bytes.size() && Unit(bytes, i, !le) != u'\n')
                i += 2;
            size_t body = i;
            Line line;
            if (i < bytes.size()) {
                // A CR unit just before the LF moves into the line ending. A last line without an
                // LF keeps an empty ending.
                const bool cr = body > start && Unit(bytes, body - 2, !le) == u'\r';
                if (cr)
                    body -= 2;
                line.end = cr ? "\r\n" : "\n";
                i += 2;
            }
            // raw lets Text write an unchanged line back byte for byte; Set clears it on any line
            // it rewrites.
            line.raw = std::string(bytes.substr(start, body - start));
            std::u16string units;
            for (size_t j = start; j < body; j += 2)
                units += Unit(bytes, j, !le);
            line.text = Utf16ToUtf8(units);
            doc.lines_.push_back(std::move(line));
            start = i;
        }
        return doc;
    }
    std::string_view text = bytes;
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        doc.bom_ = kUtf8Bom;
        text.remove_prefix(kUtf8Bom.size());
    }
    // A lone '\r' inside a line stays in its text. Content ending in '\n' adds no empty last line,
    // and empty content gives no lines.
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        Line line;
        if (nl == std::string_view::npos) {
            line.text = text;
            text = {};
        } else {
            std::string_view body = text.substr(0, nl);
            if (!body.empty() && body.back() == '\r') {
                body.remove_suffix(1);
                line.end = "\r\n";
            } else {
                line.end = "\n";
            }
            line.text = body;
            text.remove_prefix(nl + 1);
        }
        doc.lines_.push_back(std::move(line));
    }
    return doc;
}

bool IniDocument::Get(std::string_view section, std::string_view key, std::string& value) const
{
    value.clear();
    // value is cleared first, so a miss or an empty name always leaves it empty.
    if (section.empty() || key.empty())
        return false;
    bool inSection = false;
    bool seenSection = false;
    for (const Line& line : lines_) {
        if (auto name = SectionName(line.text)) {
            // Only the first section of that name counts.
            if (seenSection)
                return false;
            inSection = SameName(*name, section);
            seenSection = inSection;
            continue;
        }
        if (!inSection)
            continue;
        auto name = KeyName(line.text);
        if (name && SameName(*name, key)) {
            value = RawValue(line.text);
            return true;
        }
    }
    return false;
}

std::string IniDocument::NewlineForAppend() const
{
    // Follow the file's own convention; a new file gets the one of the
    // installation's Windows-made files.
    for (const Line& line : lines_) {
        // The first line that has an ending sets the convention. A file with no line breaks, or no
        // lines, gets CRLF.
        if (!line.end.empty())
            return line.end;
    }
    return "\r\n";
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value)
{
    // A line break or a stray "=" or "]" would turn one key into other lines.
    auto hasBreak = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
    // A key starting with '[' or ';' would read back as a header or a comment. Any refusal returns
    // false before anything changes.
    if (Trim(section).empty() || Trim(key).empty() || hasBreak(section) || hasBreak(key) ||
        hasBreak(value) || key.find('=') != key.npos || section.find(']') != section.npos ||
        Trim(key).front() == '[' || Trim(key).front() == ';')
        return false;
    const std::string newline = NewlineForAppend();
    std::string keyLine = std::string(key) + "=" + std::string(value);

    std::optional<size_t> header;
    std::optional<size_t> insertAfter;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& text = lines_[i].text;
        if (auto name = SectionName(text)) {
            // Stopping at the next header matches Get's rule that only the first section of a name
            // counts.
            if (header)
                break;
            if (SameName(*name, section)) {
                header = i;
                insertAfter = i;
            }
            continue;
        }
        if (!header)
            continue;
        if (auto name = KeyName(text)) {
            if (SameName(*name, key)) {
                // Keep the name as the file spells it.
                lines_[i].text = std::string(*name) + "=" + std::string(value);
                lines_[i].raw.reset();
                return true;
            }
            // insertAfter follows the last key line of the section, so a new key goes after it and
            // before any blank or comment lines that trail it.
            insertAfter = i;
        }
    }

    const bool atEnd = !insertAfter || *insertAfter + 1 == lines_.size();
    // When appending at the end of the file, a last line with no ending first gets one, so the new
    // line does not join it.
    if (atEnd && !lines_.empty() && lines_.back().end.empty())
        lines_.back().end = newline;
    if (insertAfter) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insertAfter) + 1,
                      Line{std::move(keyLine), newline, std::nullopt});
    } else {
        // With no matching section, a new header and then the key are appended at the end.
        lines_.push_back(Line{"[" + std::string(section) + "]", newline, std::nullopt});
        lines_.push_back(Line{std::move(keyLine), newline, std::nullopt});
    }
    return true;
}

std::string IniDocument::Encode(std::string_view utf8) const
{
    if (encoding_ == Encoding::Bytes)
        return std::string(utf8);
    return UnitBytes(Utf8ToUtf16(utf8), encoding_ == Encoding::Utf16Be);
}

std::string IniDocument::Text() const
{
    std::string out = bom_;
    for (const Line& line : lines_) {
        // Endings are encoded too, so "\r\n" becomes two units in a UTF-16 file.
        out += line.raw ? *line.raw : Encode(line.text);
        out += Encode(line.end);
    }
    out += tail_;
    return out;
}

namespace {

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file)
{
    // A folder in the file's place opens as a stream but throws on reading.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Reaching the end sets eof and fail, which is normal; only bad counts as a failed read.
        if (in.bad())
            return std::nullopt;
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool ReadIniValue(const std::filesystem::path& file, std::string_view section,
                  std::string_view key, std::string& value)
{
    value.clear();
    std::optional<std::string> content = ReadWholeFile(file);
    if (!content)
        return false;
    return IniDocument::Parse(*content).Get(section, key, value);
}

bool WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value)
{
    IniChanges change;
    // A single value takes the batch path, so it gets the same checks and the same atomic write.
    change.Set(section, key, value);
    return WriteIniValues(file, change);
}

void IniChanges::Set(std::string_view section, std::string_view key, std::string_view value)
{
    entries_.push_back({std::string(section), std::string(key), std::string(value)});
}

void IniChanges::SetInt(std::string_view section, std::string_view key, int value)
{
    Set(section, key, std::to_string(value));
}

void IniChanges::SetDouble(std::string_view section, std::string_view key, double value)
{
    // Written with six decimals, the same text as RecordNumber.
    Set(section, key, FormatFixed(value, 6));
}

bool WriteIniValues(const std::filesystem::path& file, const IniChanges& changes)
{
    std::error_code ec;
    // A missing file starts from empty content, while an existing file that cannot be read stops
    // the write.
    const bool exists = std::filesystem::exists(file, ec);
    std::string content;
    if (exists) {
        std::optional<std::string> read = ReadWholeFile(file);
        if (!read)
            return false;
        content = std::move(*read);
    }
    IniDocument doc = IniDocument::Parse(content);
    for (const IniChanges::Entry& e : changes.Entries())
        if (!doc.Set(e.section, e.key, e.value))
            return false;
    return WriteFileAtomically(file, doc.Text());
}

} // namespace lumetra
