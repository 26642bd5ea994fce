/*
 * Reads what an engineer typed into a number field, strictly. Blanks and one sign come off first,
 * and the whole rest must match the integer or decimal grammar, or the call reports
 * kTypedNotANumber. A text that parses but falls outside [min, max] reports kTypedOutOfRange.
 * `value` is written only on kTypedOk. The refusal builders turn a result into the message shown
 * to the operator, quoting the text as typed.
 */
#include "typednumber.h"

#include "boardprotocol.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kinetra {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only spaces and tabs count as blanks; any other character stays and makes the text refused
// later.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Takes an optional sign off the front; true for "-".
bool TakeSign(std::string_view& text)
{
    if (text.empty() || (text[0] != '+' && text[0] != '-'))
        return false;
    const bool negative = text[0] == '-';
    text.remove_prefix(1);
    return negative;
}

// Power of ten of the first significant digit of a decimal that from_chars
// found out of range: below 0 it was too small, otherwise too large.
long long DecimalMagnitude(std::string_view digits)
{
    long long exponent = 0;
    const std::size_t e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view x = digits.substr(e + 1);
        const bool negative = TakeSign(x);
        for (char c : x) {
            // Growth stops once the exponent reaches 100000000, so an exponent with any number of
            // digits cannot overflow and still counts as huge.
            if (exponent < 100000000)
                exponent = exponent * 10 + (c - '0');
        }
        if (negative)
            exponent = -exponent;
        digits = digits.substr(0, e);
    }
    const std::size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    // Example: "123.4e5" gives 5 + 3 - 1 = 7. "0.004e-400" has no significant whole digit and
    // gives -400 - 2 - 1 = -403.
    const std::size_t firstWhole = whole.find_first_not_of('0');
    if (firstWhole != std::string_view::npos)
        return exponent + static_cast<long long>(whole.size() - firstWhole) - 1;
    if (point == std::string_view::npos)
        return exponent;
    const std::string_view fraction = digits.substr(point + 1);
    const std::size_t firstFraction = fraction.find_first_not_of('0');
    return exponent - static_cast<long long>(firstFraction == std::string_view::npos ? 0 : firstFraction) - 1;
}

} // namespace

int ReadTypedInteger(std::string_view text, long long min, long long max, long long& value)
{
    text = Trim(text);
    const bool negative = TakeSign(text);
    if (text.empty())
        return kTypedNotANumber;
    for (char c : text)
        if (!IsDigit(c))
            return kTypedNotANumber;
    // All zeros, "-0" and "000" included, read as 0, and 0 is accepted only when min <= 0 <= max.
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) {
        if (min > 0 || max < 0)
            return kTypedOutOfRange;
        value = 0;
        return kTypedOk;
    }
    text.remove_prefix(first);
    // With the leading zeros gone, at most 18 digits remain, so v stays below 10^18 and the loop
    // cannot overflow long long. A longer number is out of range whatever min and max are.
    if (text.size() > 18)
        return kTypedOutOfRange;
    long long v = 0;
    for (char c : text)
        v = v * 10 + (c - '0');
    if (negative)
        v = -v;
    if (v < min || v > max)
        return kTypedOutOfRange;
    value = v;
    return kTypedOk;
}

int ReadTypedDecimal(std::string_view text, double min, double max, double& value)
{
    text = Trim(text);
    // The sign comes off before parsing because from_chars rejects a leading '+'. It is put back
    // after the value is read.
    const bool negative = TakeSign(text);
    // digits [. digits] [e [sign] digits], at least one digit before the exponent
    std::size_t i = 0, mantissaDigits = 0;
    while (i < text.size() && IsDigit(text[i]))
        ++i, ++mantissaDigits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++mantissaDigits;
    }
    // mantissaDigits counts the digits on both sides of the point, so ".", "e5", "inf" and "nan"
    // stop here.
    if (mantissaDigits == 0)
        return kTypedNotANumber;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return kTypedNotANumber;
    }
    // Anything left over makes the whole text refused. For "1,5" that is ",5"; for "0x10" it is
    // "x10".
    if (i != text.size())
        return kTypedNotANumber;

    double v = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // An underflow has a negative magnitude, becomes 0, and is then checked against min and max
    // like any other value. An overflow is refused.
    if (r.ec == std::errc::result_out_of_range) {
        if (DecimalMagnitude(text) >= 0)
            return kTypedOutOfRange;
        v = 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return kTypedNotANumber;
    }
    if (negative)
        v = -v;
    // "-0" yields -0.0, which compares equal to 0 and so passes a min of 0.
    if (!std::isfinite(v) || v < min || v > max)
        return kTypedOutOfRange;
    value = v;
    return kTypedOk;
}

std::string IntegerRefusal(const std::string& field, const std::string& typed, int result)
{
    const std::string advice = "命令未发送。请输入 0 到 65535 之间的整数。";
    // The blank test comes before `result`, so an empty or all-blank field always gets the "empty"
    // wording.
    if (Trim(typed).empty())
        return field + "为空，" + advice;
    if (result == kTypedOutOfRange)
        return field + "“" + typed + "”超出 0～65535 的范围，" + advice;
    return field + "“" + typed + "”不是整数，" + advice;
}

std::string AlarmLimitRefusal(const std::string& typed, int result)
{
    const std::string field = "光路温度报警上限";
    const std::string advice = "命令未发送。请输入 0 到 4095.9375 之间的温度（小数点用“.”）。";
    if (Trim(typed).empty())
        return field + "为空，" + advice;
    if (result == kTypedOutOfRange)
        return field + "“" + typed + "”超出 0～4095.9375 度的范围，" + advice;
    return field + "“" + typed + "”不是数字，" + advice;
}

} // namespace kinetra
