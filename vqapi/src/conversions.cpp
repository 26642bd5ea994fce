/*
 * Converts text between wide characters and the narrow code set of the environment's locale
 * through iconv, and formats numbers as standard-library strings. SystemCodeset picks the narrow
 * code set, ConvertText runs iconv into a byte string, and the exports copy those bytes into new[]
 * arrays, malloc'd texts or standard-library strings. Out of memory ends the process in the new[]
 * exports and returns VQ_E_OUTOFMEMORY in the HRESULT exports. Other exceptions become null, an
 * error code or an empty string.
 */
#include "vqapi/vqapi.h"

#include "library.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace vqapi {

// The code set of the environment's locale, whatever the calling program did
// with setlocale(). A plain C/POSIX locale counts as UTF-8, which is what a
// default Linux installation means by "the system's narrow text".
std::string SystemCodeset()
{
    std::string codeset = "UTF-8";
    // newlocale with "" reads LC_ALL, LC_CTYPE and LANG without changing the process locale, and
    // freelocale releases it on the only path that made one.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) {
        const char* cs = nl_langinfo_l(CODESET, loc);
        if (cs != nullptr && *cs != '\0' && std::strcmp(cs, "ANSI_X3.4-1968") != 0)
            codeset = cs;
        freelocale(loc);
    }
    return codeset;
}

bool ConvertText(const char* to, const char* from, const char* in, std::size_t inBytes,
                 std::size_t unitBytes, std::string& out)
{
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Four output bytes per input byte plus 16. A full buffer makes iconv stop with E2BIG, and the
    // loop appends what was written and goes round again with the same buffer. For example, three
    // 4-byte wide characters give a 64-byte buffer.
    std::vector<char> buf(inBytes * 4 + 16);
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inBytes;
    while (inLeft > 0) {
        char* outPtr = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
        // E2BIG only means the buffer filled, so nothing is skipped and the next pass resumes
        // where iconv stopped. The loop ends only when every input byte is consumed or skipped.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL: skip one character's unit and go on, so a
            // single odd character never loses the rest of the text.
            const size_t skip = unitBytes < inLeft ? unitBytes : inLeft;
            inPtr += skip;
            inLeft -= skip;
        }
    }
    // Return a stateful code set to its initial state.
    char* outPtr = buf.data();
    size_t outLeft = buf.size();
    // With null input, iconv only writes the shift sequence that ends the text, if the code set
    // has one.
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buf.data(), buf.size() - outLeft);
    iconv_close(cd);
    return true;
}

std::string WideToSystem(const wchar_t* text)
{
    std::string bytes;
    // unitBytes is sizeof(wchar_t), so an unconvertible character is skipped as one whole wide
    // character, not as a single byte of it.
    ConvertText(SystemCodeset().c_str(), "WCHAR_T", reinterpret_cast<const char*>(text),
                std::wcslen(text) * sizeof(wchar_t), sizeof(wchar_t), bytes);
    return bytes;
}

std::wstring SystemToWide(const char* text)
{
    std::string bytes;
    ConvertText("WCHAR_T", SystemCodeset().c_str(), text, std::strlen(text), 1, bytes);
    // Bytes are counted in whole wchar_t units, so a trailing partial unit is dropped.
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    return wide;
}

} // namespace vqapi

namespace {

[[noreturn]] void AllocationFailed(const char* text)
{
    // No window system is assumed here; the message goes to standard error.
    std::fprintf(stderr, "error: %s\n", text);
    std::exit(1);
}

// An empty text when formatting throws: exports never let an exception out.
template <typename Stream, typename T>
auto Format(T value) -> decltype(Stream().str())
{
    try {
        // The classic locale keeps the text plain decimal whatever global
        // locale the program has set.
        Stream stream;
        stream.imbue(std::locale::classic());
        stream << value;
        return stream.str();
    } catch (...) {
        return {};
    }
}

// Converted bytes as a terminated text the caller frees with VQ_Datas_FreeText.
template <typename Char>
VQ_HRESULT HandOver(const std::string& bytes, Char** out)
{
    // Same unit truncation as SystemToWide. malloc pairs with the free in VQ_Datas_FreeText. *out
    // is set only on success; otherwise it keeps the null the caller stored.
    const size_t count = bytes.size() / sizeof(Char);
    auto* text = static_cast<Char*>(std::malloc((count + 1) * sizeof(Char)));
    if (text == nullptr)
        return VQ_E_OUTOFMEMORY;
    std::memcpy(text, bytes.data(), count * sizeof(Char));
    text[count] = Char(0);
    *out = text;
    return VQ_RESULT_OK;
}

VQ_HRESULT StatusFromError(int error)
{
    // A positive errno is folded into an HRESULT. For example, EINVAL 22 gives 0x80070016. Zero or
    // a negative value gives -1.
    if (error > 0)
        return static_cast<VQ_HRESULT>(0x80070000U | (static_cast<unsigned>(error) & 0xFFFFU));
    return VQ_RESULT_FAILED;
}

} // namespace

extern "C" VQAPI_EXPORT wchar_t* VQ_Datas_MultiToWide(const char* text)
{
    if (text == nullptr)
        return nullptr;
    try {
        std::wstring wide = vqapi::SystemToWide(text);
        wchar_t* result = new wchar_t[wide.size() + 1];
        // Zeroing the whole array first leaves the terminator after the copied characters.
        std::memset(result, 0, (wide.size() + 1) * sizeof(wchar_t));
        std::memcpy(result, wide.data(), wide.size() * sizeof(wchar_t));
        return result;
    } catch (const std::bad_alloc&) {
        AllocationFailed("申请内存异常");
    } catch (...) {
        return nullptr;
    }
}

extern "C" VQAPI_EXPORT char* VQ_Datas_WideToMulti(const wchar_t* text)
{
    if (text == nullptr)
        return nullptr;
    try {
        std::string bytes = vqapi::WideToSystem(text);
        char* result = new char[bytes.size() + 1];
        std::memcpy(result, bytes.data(), bytes.size());
        result[bytes.size()] = '\0';
        return result;
    } catch (const std::bad_alloc&) {
        AllocationFailed("malloc error");
    } catch (...) {
        return nullptr;
    }
}

extern "C" VQAPI_EXPORT VQ_HRESULT VQ_Datas_UnicodeToAnsi(const wchar_t* in, char** out)
{
    if (out == nullptr)
        return VQ_RESULT_FAILED;
    *out = nullptr;
    if (in == nullptr)
        return VQ_RESULT_OK;
    try {
        std::string bytes;
        // Sized by the converted text: a UTF-8 character may need more than
        // two bytes per wide character.
        if (!vqapi::ConvertText(vqapi::SystemCodeset().c_str(), "WCHAR_T",
                                reinterpret_cast<const char*>(in),
                                std::wcslen(in) * sizeof(wchar_t), sizeof(wchar_t), bytes))
            return StatusFromError(errno);
        return HandOver(bytes, out);
    } catch (const std::bad_alloc&) {
        return VQ_E_OUTOFMEMORY;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

extern "C" VQAPI_EXPORT VQ_HRESULT VQ_Datas_AnsiToUnicode(const char* in, wchar_t** out)
{
    if (out == nullptr)
        return VQ_RESULT_FAILED;
    *out = nullptr;
    if (in == nullptr)
        return VQ_RESULT_OK;
    try {
        std::string bytes;
        if (!vqapi::ConvertText("WCHAR_T", vqapi::SystemCodeset().c_str(), in, std::strlen(in), 1,
                                bytes))
            return StatusFromError(errno);
        return HandOver(bytes, out);
    } catch (const std::bad_alloc&) {
        return VQ_E_OUTOFMEMORY;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

extern "C" VQAPI_EXPORT void VQ_Datas_FreeText(void* text)
{
    // HandOver allocates with malloc, so free matches it, and free(nullptr) does nothing.
    std::free(text);
}

VQAPI_EXPORT std::string VQ_Datas_intTostring(int value)
{
    // Format deduces its result type from the stream: std::string for ostringstream, std::wstring
    // for wostringstream.
    return Format<std::ostringstream>(value);
}

VQAPI_EXPORT std::wstring VQ_Datas_intTowstring(int value)
{
    return Format<std::wostringstream>(value);
}

VQAPI_EXPORT std::string VQ_Datas_longTostring(int64_t value)
{
    return Format<std::ostringstream>(value);
}

VQAPI_EXPORT std::wstring VQ_Datas_longTowstring(int64_t value)
{
    return Format<std::wostringstream>(value);
}

VQAPI_EXPORT std::string VQ_Datas_doubleTostring(double value)
{
    return Format<std::ostringstream>(value);
}

VQAPI_EXPORT std::wstring VQ_Datas_doubleTowstring(double value)
{
    return Format<std::wostringstream>(value);
}

VQAPI_EXPORT std::wstring VQ_Datas_stringTowstring(const std::string& text)
{
    try {
        std::string bytes;
        const char* in = text.c_str();
        // Always read as UTF-8, whatever the locale. strlen stops at the first NUL inside the
        // string. If iconv_open fails, the empty byte string gives an empty result.
        vqapi::ConvertText("WCHAR_T", "UTF-8", in, std::strlen(in), 1, bytes);
        std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
        return wide;
    } catch (...) {
        return {};
    }
}

VQAPI_EXPORT std::string VQ_Datas_wstringTostring(const std::wstring& text)
{
    try {
        // c_str() ends the text at its first NUL, as the header states.
        return vqapi::WideToSystem(text.c_str());
    } catch (...) {
        return {};
    }
}
