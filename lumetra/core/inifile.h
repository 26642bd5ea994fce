// INI text with the semantics of the Windows private-profile functions:
// section and key names match without regard to (ASCII) case, the first
// matching section and key win, values are trimmed and lose one pair of
// enclosing quotes on reading, and a write changes only the one key line,
// keeping every other line (comments, blank lines, other sections and keys,
// their order and line ends) as it stands.
//
// Lines: "[name]" opens a section; "key=value" is a key; a line without "="
// inside a section is a key without a value; lines beginning with ";" are
// comments. Lines before the first section belong to no section.
//
// Encoding: a file stays in the encoding it came in. A UTF-16 byte-order mark
// (little-endian as the Windows profile functions write it, or big-endian)
// makes it UTF-16, a UTF-8 mark UTF-8 with its mark; anything else is taken
// as 8-bit text. Names and values are UTF-8 on this side. Lines that a write
// does not change are written back as the very bytes they were read from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

class IniDocument {
public:
    // Accepts any bytes; never fails. A leading byte-order mark is kept
    // aside and written back by Text(), with the text in its encoding.
    static IniDocument Parse(std::string_view bytes);

    // False (and `value` empty) when the section or the key is absent.
    bool Get(std::string_view section, std::string_view key, std::string& value) const;

    // Replaces the key's line, or adds the key after the last key of the
    // section, or appends the section with the key at the end of the text.
    // Refused (false): empty names, line breaks anywhere, "=" in the key or
    // "[" or ";" at its start, and "]" in the section, since each would
    // spill into other lines.
    bool Set(std::string_view section, std::string_view key, std::string_view value);

    std::string Text() const;

private:
    enum class Encoding { Bytes, Utf16Le, Utf16Be };

    struct Line {
        std::string text; // UTF-8 for UTF-16 files, the bytes as read otherwise
        std::string end;  // "\r\n", "\n" or "" for a last line without a line end
        // UTF-16 files: the line's bytes as read (without its end), written
        // back as long as the line is not changed.
        std::optional<std::string> raw;
    };

    std::string NewlineForAppend() const;
    std::string Encode(std::string_view utf8) const;

    std::vector<Line> lines_;
    std::string bom_;
    std::string tail_; // an odd last byte of a UTF-16 file, kept as it came
    Encoding encoding_ = Encoding::Bytes;
};

// Reads one key of an INI file. A missing or unreadable file reads as every
// key absent.
bool ReadIniValue(const std::filesystem::path& file, std::string_view section,
                  std::string_view key, std::string& value);

// Writes one key of an INI file, creating the file, the section or the key
// when missing. The file is replaced atomically; a file that is not writable
// stays untouched. True when the key was written.
bool WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value);

// The keys of one change that belong together (a wobble program's five, the
// system settings' four, the monitor's "DRAW"): written in one replace of the
// file, so a crash leaves all of them old or all of them new.
class IniChanges {
public:
    struct Entry {
        std::string section, key, value;
    };
    void Set(std::string_view section, std::string_view key, std::string_view value);
    // As CReadWriteOperate writes them: "%d", and "%f" for doubles.
    void SetInt(std::string_view section, std::string_view key, int value);
    void SetDouble(std::string_view section, std::string_view key, double value);
    const std::vector<Entry>& Entries() const { return entries_; }
    bool Empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

// Applies every key of `changes` in order and replaces the file once. When
// one key is refused nothing is written. True when all were written.
bool WriteIniValues(const std::filesystem::path& file, const IniChanges& changes);

} // namespace lumetra
