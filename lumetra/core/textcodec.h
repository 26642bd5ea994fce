// Conversions between the program's UTF-8 text, UTF-16 (language files) and
// wide text, and the system's narrow text (the locale's code set) used for
// the log files.
//
// Malformed input never fails: each bad UTF-8 byte, lone surrogate or value
// outside Unicode becomes U+FFFD, so odd files and odd bytes keep the rest
// of their text.
#pragma once

#include <string>
#include <string_view>

namespace lumetra {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// UTF-8 to the narrow code set of the environment's locale (UTF-8 on a
// default Linux, GBK on a machine set up for it) through VQAPI; characters
// the code set lacks are dropped. Text after an embedded NUL is lost, as in
// any C string.
std::string ToSystemNarrow(std::string_view utf8);
// The reverse of ToSystemNarrow.
std::string FromSystemNarrow(std::string_view narrow);

} // namespace lumetra
