// The process-wide table of user interface texts, looked up by key each time
// a caption or message is shown, and the language index that picks its file
// and the main window's menu.
//
// Language file: UTF-16 little-endian text unless a UTF-16 (either order) or
// UTF-8 byte-order mark says otherwise. One "key=text" entry per line, both
// sides trimmed of blanks; the key ends at the first "=". Ignored: lines of
// at most one character, lines beginning with "##", lines without "=", and
// keys of 256 characters or more. Lines are taken in chunks of at most 2046
// characters (a longer line continues as the next line). A later entry
// replaces an earlier one with the same key. Keys are case-sensitive.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace lumetra {

class LanguageTable {
public:
    // The process-wide table; tools and tests may also keep tables of their own.
    static LanguageTable& Instance();
    LanguageTable() = default;

    // 0 when read; -1 for an empty path or a file that cannot be opened, in
    // which case the table keeps what it held. On success the table holds
    // exactly the file's entries.
    int Load(const std::filesystem::path& file);
    // The same parse from bytes in memory; always 0.
    int LoadFromBuffer(std::string_view bytes);

    // The key's text; the key itself when it is missing or its text is
    // empty; "" for an empty key.
    std::string Text(std::string_view key) const;
    // The key's text; `fallback` (the built-in Chinese) when the file has
    // none, as with a language file older than the key.
    std::string TextOr(std::string_view key, std::string_view fallback) const;
    std::map<std::string, std::string> Entries() const;

    LanguageTable(const LanguageTable&) = delete;
    LanguageTable& operator=(const LanguageTable&) = delete;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> texts_;
};

// A text the program has built in, with the key that translates it.
struct BuiltInText {
    std::string_view key;
    std::string_view text;
};
// The process table's text for it, or the built-in text.
std::string ShownText(const BuiltInText& text);

// A text with its placeholders "%1" … "%9" replaced by the arguments in
// order; a placeholder without an argument stays as it is.
std::string FillText(std::string_view text, std::initializer_list<std::string_view> args);

// Entries of a language file's bytes, without touching the process table.
std::map<std::string, std::string, std::less<>> ParseLanguageFile(std::string_view bytes);

// 0 Chinese, 1 English, 2 Hungarian, 3 Indonesian, 4 German, 5 Spanish,
// 6 Russian, 7 French; any other value is taken as 0.
int NormalizeLanguageType(int languageType);
std::string LanguageFileName(int languageType);
std::filesystem::path LanguageFilePath(const std::filesystem::path& programFolder,
                                       int languageType);
int MenuResourceId(int languageType);

// The language index of this run, as read at start-up (0 until set).
int CurrentLanguageType();
void SetCurrentLanguageType(int languageType);

} // namespace lumetra
