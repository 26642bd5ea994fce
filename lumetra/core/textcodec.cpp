#include "textcodec.h"

#include "vqapi/vqapi.h"

#include <memory>

namespace lumetra {

namespace {

// Converts text between UTF-8, UTF-16, wchar_t strings and the system's narrow encoding, always by
// whole code points. Each reader consumes one code point, and each writer appends one, replacing
// malformed or out-of-range input with U+FFFD so no conversion fails. The system conversions go
// through wide text with the VQ_Datas calls and return an empty string when those return null.
constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one code point at `i` and advances `i`; a malformed sequence
// consumes one byte and gives U+FFFD.
char32_t NextUtf8(std::string_view s, size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    // Bytes 0x80–0xBF and anything from 0xF8 up match no lead pattern and fall to the final
    // branch.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        c = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        c = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        c = b0 & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text gives U+FFFD for its lead byte, and then one more
    // for each continuation byte left.
    if (i + static_cast<size_t>(length) > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the next byte is examined again: E2 28 gives
            // U+FFFD and then "(".
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // This rejects overlong forms such as C0 80, which decodes to 0, below 0x80. It also rejects
    // leads F5–F7, which decode above 0x10FFFF.
    if (c < minimum || c > 0x10FFFF || IsSurrogate(c)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<size_t>(length);
    return c;
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || IsSurrogate(c))
        c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c)
{
    if (c > 0x10FFFF || IsSurrogate(c))
        c = kReplacement;
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        // Example: U+1F600 becomes 0xF600 and then the pair D83D DE00.
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

char32_t NextUtf16(std::u16string_view s, size_t& i)
{
    const char32_t u = s[i++];
    // A high surrogate without a following low one gives U+FFFD and leaves the next unit to be
    // read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        const char32_t low = s[i++];
        return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    return IsSurrogate(u) ? kReplacement : u;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view utf8)
{
    std::u16string out;
    // Each code point needs no more UTF-16 units than UTF-8 bytes, and each malformed byte gives
    // one unit, so this is enough.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();)
        AppendUtf16(out, NextUtf8(utf8, i));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size();)
        AppendUtf8(out, NextUtf16(utf16, i));
    return out;
}

std::wstring Utf8ToWide(std::string_view utf8)
{
    // With a 2-byte wchar_t the text goes through UTF-16 pairs; otherwise each wchar_t holds one
    // whole code point.
    if constexpr (sizeof(wchar_t) == 2) {
        std::u16string u = Utf8ToUtf16(utf8);
        return std::wstring(u.begin(), u.end());
    } else {
        std::wstring out;
        out.reserve(utf8.size());
        for (size_t i = 0; i < utf8.size();)
            out += static_cast<wchar_t>(NextUtf8(utf8, i));
        return out;
    }
}

std::string WideToUtf8(std::wstring_view wide)
{
    if constexpr (sizeof(wchar_t) == 2) {
        std::u16string u(wide.begin(), wide.end());
        return Utf16ToUtf8(u);
    } else {
        std::string out;
        out.reserve(wide.size());
        for (wchar_t w : wide)
            AppendUtf8(out, static_cast<char32_t>(w));
        return out;
    }
}

std::string ToSystemNarrow(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const std::wstring wide = Utf8ToWide(utf8);
    // The unique_ptr releases the returned buffer with delete[]; a null result gives an empty
    // string.
    std::unique_ptr<char[]> narrow(VQ_Datas_WideToMulti(wide.c_str()));
    return narrow ? std::string(narrow.get()) : std::string();
}

std::string FromSystemNarrow(std::string_view narrow)
{
    if (narrow.empty())
        return {};
    // The copy supplies the terminating zero that a string_view may not have.
    const std::string terminated(narrow);
    std::unique_ptr<wchar_t[]> wide(VQ_Datas_MultiToWide(terminated.c_str()));
    return wide ? WideToUtf8(wide.get()) : std::string();
}

} // namespace lumetra
