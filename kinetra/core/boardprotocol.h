// Frames and number fields of the motor and IO board. A command goes out as
// 0x02 0x03, its ASCII text and 0x0D; the board answers with a fixed number
// of bytes per command, and only the positions a command names are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kinetra {

// Largest value a hex4 field carries.
constexpr long long kHex4Max = 65535;
// Largest alarm limit in degrees: 65535 sixteenths.
constexpr double kAlarmLimitMax = 4095.9375;

std::string BuildFrame(std::string_view command);

// Four upper-case hex digits of `value`. 0 and the digits in `out`; 1 when
// the value lies outside 0 … 65535 (`out` untouched), so a frame never grows.
int Hex4(long long value, std::string& out);

// The board's digit rule: a code above 0x40 counts as code − 55, any other as
// code − 48. Only "0"–"9" and "A"–"F" give what they look like.
int HexDigit(unsigned char c);
// `count` digits from `p`, most significant first, by the digit rule.
long long HexField(const unsigned char* p, std::size_t count);

// A hex4 value read as a temperature: above 0x7FFF it is negative and taken
// as value − 65535 (not 65536), then times 0.0625 degrees.
double SignedTemperature(long long hex4);

// Leading blanks, an optional sign and the leading digits; 0 when there are
// none. Values beyond the range of long long are held at its ends.
long long LeadingInteger(std::string_view text);
// Leading blanks and the longest decimal number that follows ("12.5e1");
// 0 when there is none. Read without the process locale.
double LeadingNumber(std::string_view text);

// The alarm limit's field: degrees × 16, truncated toward zero. 1 when the
// limit lies outside 0 … 4095.9375 or is no number.
int AlarmLimitField(double degrees, long long& field);

// "%.1f" and a general format with six significant digits, both without the
// process locale (Qt sets the desktop's).
std::string OneDecimal(double value);
std::string SixDigits(float value);

// Whether "OK" stands at `position` of a reply of `size` bytes.
bool OkAt(const unsigned char* reply, std::size_t size, std::size_t position);

// IO connectors in the order of the replies' digit groups.
enum Connector { Laser = 0, Ch1 = 1, Ch2 = 2, Ch3 = 3, Ch4 = 4 };
constexpr int kConnectors = 5;
// Outputs per connector: LASER pins 03 … 13, CHn pins 16 … 25.
constexpr int OutputCount(int connector) { return connector == Laser ? 11 : 10; }
constexpr int kInputsPerConnector = 10;
// Output code of the k-th output of a connector (k = pin − lowest pin).
constexpr int OutputCode(int connector, int k) { return 0x10 * connector + k; }
// "OU" + two upper-case hex digits + "1" or "0".
std::string OutputCommand(int connector, int k, bool on);
// The 12-bit group of a connector in an "IN?" or "OT?" reply of 22 bytes;
// digits outside "0"–"9" and "A"–"F" keep their code.
int ConnectorBits(const unsigned char* reply, int connector);

} // namespace kinetra
