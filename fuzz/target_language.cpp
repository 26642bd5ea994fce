// The language file reader and the text table.
#include "fuzzsupport.h"
#include "targets.h"

#include "languagetext.h"
#include "textcodec.h"

namespace fuzz {

namespace {

// A language file as the installation's are made: UTF-16 LE with a
// byte-order mark, one "key=text" line each, CR LF.
std::string WriteLanguageFile(const std::map<std::string, std::string, std::less<>>& entries)
{
    std::u16string text = u"\uFEFF";
    for (const auto& [key, value] : entries)
        text += lumetra::Utf8ToUtf16(key) + u"=" + lumetra::Utf8ToUtf16(value) + u"\r\n";
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

} // namespace

int Language(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto entries = lumetra::ParseLanguageFile(bytes);

    std::map<std::string, std::string, std::less<>> kept;
    for (const auto& [key, value] : entries) {
        const std::u16string key16 = lumetra::Utf8ToUtf16(key);
        const std::u16string value16 = lumetra::Utf8ToUtf16(value);
        FUZZ_CHECK(key16.size() < 256);
        FUZZ_CHECK(key.find('=') == std::string::npos);
        FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
        auto blankEnds = [](const std::string& s) {
            auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
            return !s.empty() && (blank(s.front()) || blank(s.back()));
        };
        FUZZ_CHECK(!blankEnds(key) && !blankEnds(value));
        // Texts are valid UTF-8: they come back unchanged through UTF-16.
        FUZZ_CHECK(lumetra::Utf16ToUtf8(key16) == key && lumetra::Utf16ToUtf8(value16) == value);
        // Lines the file format can hold in one chunk, not taken for comments.
        if (key.rfind("##", 0) != 0 && key16.size() + value16.size() >= 1 && key16.size() + value16.size() + 2 <= 2046)
            kept.emplace(key, value);
    }

    lumetra::LanguageTable table;
    FUZZ_CHECK(table.LoadFromBuffer(bytes) == 0);
    const auto loaded = table.Entries();
    FUZZ_CHECK(loaded.size() == entries.size());
    for (const auto& [key, value] : entries) {
        FUZZ_CHECK(table.Text(key) == (key.empty() ? std::string() : value.empty() ? key : value));
        const std::string filled = lumetra::FillText(value, {"<1>", "<2>"});
        FUZZ_CHECK(filled.find("%1") == std::string::npos && filled.find("%2") == std::string::npos);
    }
    FUZZ_CHECK(table.Text("DLG_TEXT_COM_999") == (entries.count("DLG_TEXT_COM_999") &&
                                                          !entries.find("DLG_TEXT_COM_999")->second.empty()
                                                      ? entries.find("DLG_TEXT_COM_999")->second
                                                      : std::string("DLG_TEXT_COM_999")));

    // Written back as a language file, the entries read back the same.
    FUZZ_CHECK(lumetra::ParseLanguageFile(WriteLanguageFile(kept)) == kept);
    return 0;
}

} // namespace fuzz
