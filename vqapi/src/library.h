// State and helpers shared by the library's families of functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vqapi {

bool Initialised();

// The library's clock: the system clock unless a test has set a time.
std::chrono::system_clock::time_point Now();

// Code set of the environment's locale; the plain C/POSIX locale counts as UTF-8.
std::string SystemCodeset();

// Converts inBytes bytes between two iconv code sets. Input that cannot be
// converted is skipped one unit (unitBytes wide) at a time. False, with
// errno set, when there is no converter between the two.
bool ConvertText(const char* to, const char* from, const char* in, std::size_t inBytes,
                 std::size_t unitBytes, std::string& out);

std::string WideToSystem(const wchar_t* text);
std::wstring SystemToWide(const char* text);

} // namespace vqapi
