// Number text in the fixed "C" form of the data files, independent of the
// process locale (a German desktop must not turn 1.5 into "1,500000").
#pragma once

#include <string>
#include <string_view>

namespace lumetra {

// Leading decimal number of a text: optional blanks and sign, digits, an
// optional fraction and exponent. Anything after it ("(ms)") is ignored;
// text without a number gives 0. Infinite or NaN results give 0 as well.
double ParseLeadingDouble(std::string_view text);

// As above for an integer, saturated to the int range.
int ParseLeadingInt(std::string_view text);
long long ParseLeadingLong(std::string_view text);

// printf's "%.Nf" and "%d" without the locale.
std::string FormatFixed(double value, int decimals);
std::string FormatInt(long long value);

} // namespace lumetra
