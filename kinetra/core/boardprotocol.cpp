/*
 * Builds outgoing command frames and decodes the fixed-position number fields of board replies. It
 * also parses and formats the numbers an operator types without using the process locale. The
 * encoders Hex4, OutputCommand and AlarmLimitField return 1 and write nothing when a value is out
 * of range. The decoders read at fixed offsets, so the caller must pass a reply long enough for
 * the position it names.
 */
#include "boardprotocol.h"

#include <charconv>
#include <cmath>
#include <climits>
#include <cstdio>

namespace kinetra {

std::string BuildFrame(std::string_view command)
{
    std::string frame;
    // Adds three framing bytes to the command: two in front and the CR behind.
    frame.reserve(command.size() + 3);
    frame += '\x02';
    frame += '\x03';
    frame += command;
    frame += '\r';
    return frame;
}

int Hex4(long long value, std::string& out)
{
    if (value < 0 || value > kHex4Max)
        return 1;
    char buf[8];
    // After the range check the value fits in 0…0xFFFF, so at most four digits and the terminator
    // go into the 8-byte buffer.
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(value));
    out = buf;
    return 0;
}

int HexDigit(unsigned char c)
{
    return c > 64 ? c - 55 : c - 48;
}

long long HexField(const unsigned char* p, std::size_t count)
{
    long long value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value * 16 + HexDigit(p[i]);
    return value;
}

double SignedTemperature(long long hex4)
{
    // For example, 0xFFF0 = 65520 becomes 65520 − 65535 = −15, and −15 × 0.0625 gives −0.9375
    // degrees.
    if (hex4 > 0x7FFF)
        hex4 -= 65535;
    return static_cast<double>(hex4) * 0.0625;
}

namespace {

std::string_view SkipBlanks(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    return text.substr(i);
}

} // namespace

long long LeadingInteger(std::string_view text)
{
    text = SkipBlanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        int d = c - '0';
        // The check runs before the multiply, so value×10+d never overflows. For example, reading
        // '9' after 922337203685477580 returns the end of the range at once.
        if (value > (LLONG_MAX - d) / 10)
            return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

double LeadingNumber(std::string_view text)
{
    text = SkipBlanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Plain decimal only: "inf" and "nan" are no numbers an operator types.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return 0.0;
    double value = 0.0;
    // The sign is already removed, so from_chars reads an unsigned number and stops at the first
    // character it cannot use. "12.5abc" gives 12.5, while a lone "." fails and gives 0.
    auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range)
        value = HUGE_VAL;
    else if (r.ec != std::errc())
        value = 0.0;
    return negative ? -value : value;
}

int AlarmLimitField(double degrees, long long& field)
{
    // The test is written as a negated range so that NaN, which fails every comparison, is refused
    // too. For example, 100.03 degrees gives 1600.48, and the field becomes 1600.
    if (!(degrees >= 0.0 && degrees <= kAlarmLimitMax))
        return 1;
    field = static_cast<long long>(degrees * 16.0);
    return 0;
}

std::string OneDecimal(double value)
{
    char buf[64];
    // Fixed notation with one decimal. For example, −0.9375 gives "-0.9".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

std::string SixDigits(float value)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

bool OkAt(const unsigned char* reply, std::size_t size, std::size_t position)
{
    // Testing position + 1 < size keeps both bytes inside the reply.
    return position + 1 < size && reply[position] == 'O' && reply[position + 1] == 'K';
}

std::string OutputCommand(int connector, int k, bool on)
{
    char buf[8];
    // Masking to one byte keeps the text at "OU", two digits and one flag character, which fits
    // the 8-byte buffer. For example, Ch2 with k = 3 gives code 0x23 and the command "OU231" when
    // on.
    std::snprintf(buf, sizeof buf, "OU%02X%c", static_cast<unsigned>(OutputCode(connector, k) & 0xFF),
                  on ? '1' : '0');
    return buf;
}

int ConnectorBits(const unsigned char* reply, int connector)
{
    // Digit groups start at byte 6 and are three bytes wide, so connector 2 reads bytes 12 to 14.
    const unsigned char* d = reply + 6 + 3 * connector;
    auto digit = [](unsigned char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return static_cast<int>(c);
    };
    // For example, "3FF" gives 3×256 + 15×16 + 15 = 1023, which sets the ten low bits.
    return digit(d[0]) * 256 + digit(d[1]) * 16 + digit(d[2]);
}

} // namespace kinetra
