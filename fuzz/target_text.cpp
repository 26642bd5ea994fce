// Text conversions (our own and VQAPI's) and the port map file.
#include "fuzzsupport.h"
#include "targets.h"

#include "portmap.h"
#include "textcodec.h"
#include "vqapi/vqapi.h"

#include <cwchar>
#include <memory>

namespace fuzz {

namespace {

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (t & 0x3F);
        }
        const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

} // namespace

int Conversions(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = IsUtf8(bytes);

    // Our own: valid text goes round unchanged; anything else comes out valid.
    const std::u16string units = lumetra::Utf8ToUtf16(bytes);
    const std::string back = lumetra::Utf16ToUtf8(units);
    FUZZ_CHECK(IsUtf8(back));
    if (valid)
        FUZZ_CHECK(back == bytes);
    FUZZ_CHECK(lumetra::Utf8ToUtf16(back) == units);
    FUZZ_CHECK(lumetra::WideToUtf8(lumetra::Utf8ToWide(bytes)) == back);
    std::u16string raw16(size / 2, u'\0');
    for (std::size_t i = 0; i < raw16.size(); ++i)
        raw16[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    FUZZ_CHECK(IsUtf8(lumetra::Utf16ToUtf8(raw16)));

    // VQAPI's, in the locale's code set (UTF-8 here), up to the first NUL.
    const std::string text(bytes.substr(0, bytes.find('\0')));
    std::unique_ptr<wchar_t[]> wide(VQ_Datas_MultiToWide(text.c_str()));
    FUZZ_CHECK(wide != nullptr);
    std::unique_ptr<char[]> narrow(VQ_Datas_WideToMulti(wide.get()));
    FUZZ_CHECK(narrow != nullptr);
    if (IsUtf8(text))
        FUZZ_CHECK(text == narrow.get());
    wchar_t* wideOut = nullptr;
    FUZZ_CHECK(VQ_Datas_AnsiToUnicode(text.c_str(), &wideOut) == 0 && wideOut != nullptr);
    if (IsUtf8(text))
        FUZZ_CHECK(std::wcscmp(wideOut, wide.get()) == 0);
    char* narrowOut = nullptr;
    FUZZ_CHECK(VQ_Datas_UnicodeToAnsi(wideOut, &narrowOut) == 0 && narrowOut != nullptr);
    if (IsUtf8(text))
        FUZZ_CHECK(text == narrowOut);
    VQ_Datas_FreeText(wideOut);
    VQ_Datas_FreeText(narrowOut);

    // Wide text with any values: surrogates are left out. Values above
    // U+10FFFF come out as bytes that are no UTF-8 (the C library's
    // converter writes them in the old six-byte form); no text of ours holds
    // such a value, so only the absence of a crash is asked of them.
    std::wstring anyWide(size / sizeof(wchar_t), L'\0');
    std::memcpy(anyWide.data(), data, anyWide.size() * sizeof(wchar_t));
    anyWide = anyWide.substr(0, anyWide.find(L'\0'));
    std::unique_ptr<char[]> fromAny(VQ_Datas_WideToMulti(anyWide.c_str()));
    FUZZ_CHECK(fromAny != nullptr);
    bool inUnicode = true;
    for (wchar_t c : anyWide)
        inUnicode = inUnicode && static_cast<std::uint32_t>(c) <= 0x10FFFF;
    if (inUnicode)
        FUZZ_CHECK(IsUtf8(fromAny.get()));
    FUZZ_CHECK(IsUtf8(lumetra::ToSystemNarrow(bytes)));
    FUZZ_CHECK(IsUtf8(lumetra::FromSystemNarrow(bytes)));
    return 0;
}

int PortMap(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CPortMap map;
    const int applied = map.LoadText(text);
    std::size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    FUZZ_CHECK(applied >= 0 && static_cast<std::size_t>(applied) <= lines);
    FUZZ_CHECK(map.Count() == CPortMap::kDefaultCount);
    FUZZ_CHECK(map.DevicePath(0).empty() && map.DevicePath(map.Count() + 1).empty());
    for (int port = 1; port <= map.Count(); ++port) {
        const std::string path = map.DevicePath(port);
        FUZZ_CHECK(!path.empty() && path.find('\n') == std::string::npos);
        // A device is its default or a path written in the file.
        FUZZ_CHECK(path == CPortMap::DefaultDevicePath(port) || text.find(path) != std::string::npos);
        FUZZ_CHECK(CPortMap::DisplayName(port) == "COM" + std::to_string(port));
    }
    // Applying the same file again changes nothing.
    CPortMap twice = map;
    FUZZ_CHECK(twice.LoadText(text) == applied);
    for (int port = 1; port <= map.Count(); ++port)
        FUZZ_CHECK(twice.DevicePath(port) == map.DevicePath(port));
    return 0;
}

} // namespace fuzz
