// What an engineer types into a number field, read whole. A text that is
// not entirely a number of the field's kind is refused, never shortened to
// its leading digits: a typo must not move a motor in front of a fibre.
#pragma once

#include <string>
#include <string_view>

namespace kinetra {

enum TypedResult {
    kTypedOk = 0,
    kTypedNotANumber = 1,   // empty, letters, a decimal comma, a fraction in an integer field …
    kTypedOutOfRange = 2,
};

// Blanks around, an optional sign and decimal digits; nothing else.
int ReadTypedInteger(std::string_view text, long long min, long long max, long long& value);

// Blanks around, an optional sign, digits with an optional decimal point and
// an optional exponent ("12.5", ".5", "1e2"), read without the process
// locale. A value too small for a double reads as 0, one too large is out of
// range. "inf", "nan", "0x10" and "1,5" are no numbers.
int ReadTypedDecimal(std::string_view text, double min, double max, double& value);

// The refusals, naming the field and quoting the text as typed.
std::string IntegerRefusal(const std::string& field, const std::string& typed, int result);
std::string AlarmLimitRefusal(const std::string& typed, int result);

} // namespace kinetra
