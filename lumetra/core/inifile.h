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
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

class IniDocument {
public:
    // Accepts any bytes; never fails. A leading UTF-8 byte-order mark is kept
    // aside and written back by Text().
    static IniDocument Parse(std::string_view text);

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
    struct Line {
        std::string text;
        std::string end; // "\r\n", "\n" or "" for a last line without a line end
    };

    std::string NewlineForAppend() const;

    std::vector<Line> lines_;
    std::string bom_;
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

} // namespace lumetra
