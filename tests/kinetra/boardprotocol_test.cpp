/*
 * Checks the board protocol helpers against fixed tables: command framing, four-digit hex fields
 * in both directions, signed temperatures in sixteenths of a degree, locale-free number parsing,
 * alarm-limit conversion, output command codes, connector bit groups in replies, and OK detection.
 * Most tests loop over a case table and stream the input on failure, so the report names the
 * failing case. Bytes lets string data feed the helpers that take unsigned byte pointers.
 */
#include "boardprotocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

using namespace kinetra;

namespace {

// Reuses the string's own buffer, so a pointer taken from a temporary string is valid only until
// the end of the full expression that built it.
const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

TEST(BoardFrameTest, CommandBetweenStartBytesAndCarriageReturn)
{
    // Two start bytes, the text and a carriage return: "GATE14E20" has 9 characters and gives 12
    // bytes, and "T0" gives 5.
    EXPECT_EQ(BuildFrame("TA0320"), std::string("\x02\x03TA0320\r", 9));
    EXPECT_EQ(BuildFrame("GATE14E20").size(), 12u);
    EXPECT_EQ(BuildFrame("T0").size(), 5u);
}

TEST(Hex4Test, FourUpperCaseDigitsOrRefused)
{
    struct Case { long long value; int result; const char* digits; };
    const Case cases[] = {
        {0, 0, "0000"}, {800, 0, "0320"}, {20000, 0, "4E20"}, {65535, 0, "FFFF"},
        {-1, 1, "keep"}, {65536, 1, "keep"}, {LLONG_MAX, 1, "keep"}, {LLONG_MIN, 1, "keep"},
    };
    for (const auto& c : cases) {
        // Starting from "keep" shows that a refused value (result 1) leaves the output untouched;
        // 65535 is the largest value written, and 65536 is already refused.
        std::string out = "keep";
        EXPECT_EQ(Hex4(c.value, out), c.result) << c.value;
        EXPECT_EQ(out, c.digits) << c.value;
    }
}

TEST(HexFieldTest, BoardDigitRule)
{
    struct Case { const char* digits; long long value; };
    const Case cases[] = {
        {"0320", 0x0320}, {"FFF0", 0xFFF0}, {"7FFF", 0x7FFF}, {"4E20", 20000},
        // Lower case is not hex to the board: "a" counts 97 − 55 = 42.
        {"00a0", 42 * 16},
        // A character below "0" counts negative.
        {"000 ", -16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexField(Bytes(c.digits), 4), c.value) << c.digits;
    // Seven digits read as 0x0ABCDEF, so the length argument is not tied to four.
    EXPECT_EQ(HexField(Bytes("0ABCDEF"), 7), 0xABCDEF);
}

// Fields above 0x7FFF have 0xFFFF subtracted before dividing by 16: 0xFFF0 gives −15/16 = −0.9375,
// 0x8000 gives −32767/16, and 0xFFFF gives 0.
TEST(SignedTemperatureTest, AboveSevenFffIsNegativeByFfff)
{
    struct Case { long long field; double degrees; const char* shown; };
    const Case cases[] = {
        {0x0320, 50.0, "50.0"},
        {0xFFF0, -0.9375, "-0.9"},
        {0x7FFF, 2047.9375, "2047.9"},
        {0x8000, -2047.9375, "-2047.9"},
        {0xFFFF, 0.0, "0.0"},
        {0x0190, 25.0, "25.0"},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(SignedTemperature(c.field), c.degrees) << c.field;
        EXPECT_EQ(OneDecimal(SignedTemperature(c.field)), c.shown) << c.field;
    }
}

TEST(SixDigitsTest, GeneralFormat)
{
    EXPECT_EQ(SixDigits(25.0f), "25");
    EXPECT_EQ(SixDigits(-0.9375f), "-0.9375");
    // Six significant digits, as in general format, so 2047.9375 prints as 2047.94.
    EXPECT_EQ(SixDigits(2047.9375f), "2047.94");
    EXPECT_EQ(SixDigits(0.0f), "0");
}

TEST(LeadingIntegerTest, BlanksSignDigits)
{
    struct Case { const char* text; long long value; };
    const Case cases[] = {
        {"20000", 20000}, {"  42abc", 42}, {"-7", -7}, {"+5", 5}, {"abc", 0}, {"", 0},
        {"- 5", 0}, {"12.9", 12}, {"99999999999999999999999", LLONG_MAX},
        {"-99999999999999999999999", LLONG_MIN},
    };
    // Overflow clamps to LLONG_MAX or LLONG_MIN, and a blank after the sign yields 0.
    for (const auto& c : cases)
        EXPECT_EQ(LeadingInteger(c.text), c.value) << c.text;
}

TEST(LeadingNumberTest, DecimalPrefixWithoutLocale)
{
    struct Case { const char* text; double value; };
    const Case cases[] = {
        {"50", 50.0}, {" 12.5x", 12.5}, {"-1", -1.0}, {"+2.5", 2.5}, {"abc", 0.0},
        {"", 0.0}, {".5", 0.5}, {"4096", 4096.0}, {"1e2", 100.0}, {"12,5", 12.0},
        {"nan", 0.0}, {"inf", 0.0},
    };
    // A comma ends the number instead of acting as a decimal point, and "nan" and "inf" give 0,
    // yet "1e400" still overflows to infinity.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(LeadingNumber(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isinf(LeadingNumber("1e400")));
}

TEST(AlarmLimitFieldTest, SixteenthsTruncatedWithinRange)
{
    struct Case { double degrees; int result; long long field; };
    const Case cases[] = {
        {50.0, 0, 800}, {0.0, 0, 0}, {0.06, 0, 0}, {4095.9375, 0, 65535}, {2047.99, 0, 32767},
        {4096.0, 1, -5}, {-1.0, 1, -5}, {-0.01, 1, -5},
        {std::numeric_limits<double>::quiet_NaN(), 1, -5},
        {std::numeric_limits<double>::infinity(), 1, -5},
    };
    for (const auto& c : cases) {
        // Starting at −5 shows that refusals leave the field alone. Accepted values are multiplied
        // by 16 and truncated: 0.06 gives 0.96, so 0, and 2047.99 gives 32767.84, so 32767.
        long long field = -5;
        EXPECT_EQ(AlarmLimitField(c.degrees, field), c.result) << c.degrees;
        EXPECT_EQ(field, c.field) << c.degrees;
    }
}

TEST(OutputCommandTest, CodesPerConnectorAndPin)
{
    struct Case { int connector; int k; bool on; const char* command; };
    const Case cases[] = {
        {Ch2, 18 - 16, true, "OU221"}, {Ch2, 18 - 16, false, "OU220"},
        {Laser, 13 - 3, true, "OU0A1"}, {Laser, 0, true, "OU001"},
        {Ch1, 0, true, "OU101"}, {Ch4, 25 - 16, false, "OU490"}, {Ch3, 9, true, "OU391"},
    };
    // The command is "OU", the connector digit (Laser 0, Ch1 to Ch4 as 1 to 4), k as one hex
    // digit, and 1 or 0 for on or off.
    for (const auto& c : cases)
        EXPECT_EQ(OutputCommand(c.connector, c.k, c.on), c.command);
}

TEST(ConnectorBitsTest, GroupsOfThreeDigits)
{
    //                      0 1 2345 LASER CH1 CH2 CH3 CH4 CR
    const std::string reply = std::string("\x02\x03", 2) + "OTOK" + "401" + "3FF" + "000" + "001" + "200" + "\r";
    // Two start bytes, a four-character status, five three-digit groups and a carriage return make
    // 22 bytes; the Laser group starts at offset 6.
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_EQ(ConnectorBits(Bytes(reply), Laser), 0x401);
    EXPECT_EQ(ConnectorBits(Bytes(reply), Ch1), 0x3FF);
    EXPECT_EQ(ConnectorBits(Bytes(reply), Ch2), 0);
    EXPECT_EQ(ConnectorBits(Bytes(reply), Ch3), 1);
    EXPECT_EQ(ConnectorBits(Bytes(reply), Ch4), 0x200);
    // Another character keeps its code: "a" is 97 in the last digit.
    const std::string odd = std::string("\x02\x03", 2) + "INOK" + "00a" + "000000000000" + "\r";
    EXPECT_EQ(ConnectorBits(Bytes(odd), Laser), 97);
}

TEST(OkAtTest, NeedsBothCharactersInsideTheReply)
{
    const std::string r = "xxxxxxOK";
    // Both bytes must be inside the length: offset 5 sees "xO", length 7 cuts off the "K", and
    // lower-case "ok" fails.
    EXPECT_TRUE(OkAt(Bytes(r), r.size(), 6));
    EXPECT_FALSE(OkAt(Bytes(r), r.size(), 5));
    EXPECT_FALSE(OkAt(Bytes(r), 7, 6));
    EXPECT_FALSE(OkAt(Bytes("xxxxxxok"), 8, 6));
}
