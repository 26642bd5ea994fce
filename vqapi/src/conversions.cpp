#include "vqapi/vqapi.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

bool g_initialised = false;

// The code set of the environment's locale, whatever the calling program did
// with setlocale(). A plain C/POSIX locale counts as UTF-8, which is what a
// default Linux installation means by "the system's narrow text".
std::string SystemCodeset()
{
    std::string codeset = "UTF-8";
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) {
        const char* cs = nl_langinfo_l(CODESET, loc);
        if (cs != nullptr && *cs != '\0' && std::strcmp(cs, "ANSI_X3.4-1968") != 0)
            codeset = cs;
        freelocale(loc);
    }
    return codeset;
}

// Converts a whole buffer; characters that cannot be converted are skipped so
// a single odd byte never loses the rest of the text.
std::string Convert(const char* to, const char* from, const char* in, size_t inBytes)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string out;
    std::vector<char> buf(inBytes * 4 + 16);
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inBytes;
    while (inLeft > 0) {
        char* outPtr = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            // EILSEQ or EINVAL: skip one input byte and go on.
            ++inPtr;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

[[noreturn]] void AllocationFailed(const char* text)
{
    // No window system is assumed here; the message goes to standard error.
    std::fprintf(stderr, "error: %s\n", text);
    std::exit(1);
}

} // namespace

extern "C" VQAPI_EXPORT int VQ_DLLInit(void)
{
    g_initialised = true;
    return 0;
}

extern "C" VQAPI_EXPORT wchar_t* VQ_Datas_MultiToWide(const char* text)
{
    if (text == nullptr)
        return nullptr;
    std::string bytes = Convert("WCHAR_T", SystemCodeset().c_str(), text, std::strlen(text));
    size_t count = bytes.size() / sizeof(wchar_t);
    wchar_t* result = new (std::nothrow) wchar_t[count + 1];
    if (result == nullptr)
        AllocationFailed("申请内存异常");
    std::memset(result, 0, (count + 1) * sizeof(wchar_t));
    std::memcpy(result, bytes.data(), count * sizeof(wchar_t));
    return result;
}

extern "C" VQAPI_EXPORT char* VQ_Datas_WideToMulti(const wchar_t* text)
{
    if (text == nullptr)
        return nullptr;
    std::string bytes = Convert(SystemCodeset().c_str(), "WCHAR_T",
                                reinterpret_cast<const char*>(text),
                                std::wcslen(text) * sizeof(wchar_t));
    char* result = new (std::nothrow) char[bytes.size() + 1];
    if (result == nullptr)
        AllocationFailed("malloc error");
    std::memcpy(result, bytes.data(), bytes.size());
    result[bytes.size()] = '\0';
    return result;
}
