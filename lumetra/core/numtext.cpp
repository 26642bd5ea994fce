/*
 * Converts between numbers and their text with std::from_chars and std::to_chars, which ignore the
 * process locale. Parsing skips leading blanks and measures the longest decimal prefix with
 * ScanDecimal. FindLeadingNumber then strips the sign, and only the unsigned digits reach
 * from_chars; the sign is put back afterwards, so range limits are judged on the magnitude. Text
 * without a number reads as 0.
 */
#include "numtext.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace lumetra {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the decimal number starting at text[pos], 0 when there is none.
size_t ScanDecimal(std::string_view text, size_t pos, bool allowFraction)
{
    size_t i = pos;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
        ++i;
        ++digits;
    }
    // A point counts only with a digit on at least one side: "5." and ".5" scan whole, while a
    // lone "." leaves i before the point and yields no number.
    if (allowFraction && i < text.size() && text[i] == '.') {
        size_t j = i + 1;
        size_t frac = 0;
        while (j < text.size() && IsDigit(text[j])) {
            ++j;
            ++frac;
        }
        if (digits + frac > 0) {
            i = j;
            digits += frac;
        }
    }
    if (digits == 0)
        return 0;
    // An exponent is taken only when it has digits, so "2e" or "2e+" scans as "2" and the 'e' is
    // left over.
    if (allowFraction && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        size_t expDigits = 0;
        while (j < text.size() && IsDigit(text[j])) {
            ++j;
            ++expDigits;
        }
        if (expDigits > 0)
            i = j;
    }
    return i - pos;
}

// The digits of the leading number (sign removed) and whether it was negative;
// an empty span when the text holds no number.
struct LeadingNumber {
    std::string_view digits;
    bool negative = false;
};

LeadingNumber FindLeadingNumber(std::string_view text, bool allowFraction)
{
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    size_t len = ScanDecimal(text, pos, allowFraction);
    LeadingNumber n;
    if (len == 0)
        return n;
    n.digits = text.substr(pos, len);
    // The sign must go before from_chars, which takes no leading '+', and the unsigned parse in
    // ParseLeadingLong could not read '-' at all.
    if (n.digits.front() == '+' || n.digits.front() == '-') {
        n.negative = n.digits.front() == '-';
        n.digits.remove_prefix(1);
    }
    return n;
}

} // namespace

double ParseLeadingDouble(std::string_view text)
{
    LeadingNumber n = FindLeadingNumber(text, true);
    if (n.digits.empty())
        return 0.0;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(n.digits.data(), n.digits.data() + n.digits.size(), value,
                                     std::chars_format::general);
    (void)ptr;
    // Underflow and overflow give no usable value either.
    if (ec != std::errc() || !std::isfinite(value))
        return 0.0;
    return n.negative ? -value : value;
}

long long ParseLeadingLong(std::string_view text)
{
    LeadingNumber n = FindLeadingNumber(text, false);
    if (n.digits.empty())
        return 0;
    unsigned long long magnitude = 0;
    auto [ptr, ec] = std::from_chars(n.digits.data(), n.digits.data() + n.digits.size(), magnitude);
    (void)ptr;
    // A magnitude past LLONG_MAX saturates; "-9223372036854775808" lands here too and gets
    // LLONG_MIN, which is exactly its value.
    if (ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX))
        return n.negative ? LLONG_MIN : LLONG_MAX;
    long long v = static_cast<long long>(magnitude);
    return n.negative ? -v : v;
}

int ParseLeadingInt(std::string_view text)
{
    long long v = ParseLeadingLong(text);
    // A long long outside int is clamped, e.g. "3000000000" gives INT_MAX instead of wrapping.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

std::string FormatFixed(double value, int decimals)
{
    // DBL_MAX has 309 integer digits, so 400 bytes hold any finite value in fixed form unless very
    // many decimals are asked for; that case fails and gives "0".
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return "0";
    return std::string(buf, ptr);
}

std::string FormatInt(long long value)
{
    // Any long long needs at most 20 characters with its sign, so the 32-byte buffer always
    // suffices and the error code is not checked.
    char buf[32];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, ptr);
}

} // namespace lumetra
