// Typed numbers are read whole or refused.
#include "typednumber.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kinetra;

// Only decimal digits with an optional sign and surrounding spaces are read. On any refusal, value
// keeps the caller's -1.
TEST(TypedIntegerTest, WholeDecimalIntegersOnly)
{
    struct Case { const char* text; int result; long long value; };
    // '-0' and leading zeros are accepted. Digits beyond what a long long holds count as out of
    // range, not as 'not a number'. Full-width digits, hex, decimals, exponents and inner spaces
    // are refused.
    const Case cases[] = {
        {"20000", kTypedOk, 20000}, {"  42 ", kTypedOk, 42}, {"+5", kTypedOk, 5}, {"0", kTypedOk, 0},
        {"-0", kTypedOk, 0}, {"00065535", kTypedOk, 65535},
        {"2OOOO", kTypedNotANumber, -1}, {"abc", kTypedNotANumber, -1}, {"", kTypedNotANumber, -1},
        {"  ", kTypedNotANumber, -1}, {"1,5", kTypedNotANumber, -1}, {"12.0", kTypedNotANumber, -1},
        {"1e3", kTypedNotANumber, -1}, {"- 5", kTypedNotANumber, -1}, {"10 20", kTypedNotANumber, -1},
        {"0x10", kTypedNotANumber, -1}, {"２００", kTypedNotANumber, -1},
        {"-1", kTypedOutOfRange, -1}, {"65536", kTypedOutOfRange, -1},
        {"99999999999999999999999", kTypedOutOfRange, -1},
    };
    for (const auto& c : cases) {
        long long value = -1;
        EXPECT_EQ(ReadTypedInteger(c.text, 0, 65535, value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// Decimals use '.' whatever the locale, so '1,5' is refused. A leading or trailing point and an
// exponent are accepted, but inf, nan, hex and trailing units are not.
TEST(TypedDecimalTest, WholeDecimalNumbersWithoutLocale)
{
    struct Case { const char* text; int result; double value; };
    // Underflow such as 1e-400 reads as 0, and a zero mantissa with a huge exponent is still 0,
    // while an overflowing exponent is out of range.
    const Case cases[] = {
        {"50", kTypedOk, 50.0}, {" 12.5 ", kTypedOk, 12.5}, {".5", kTypedOk, 0.5}, {"5.", kTypedOk, 5.0},
        {"+2.5", kTypedOk, 2.5}, {"1e2", kTypedOk, 100.0}, {"4095.9375", kTypedOk, 4095.9375},
        {"1e-400", kTypedOk, 0.0}, {"0.000e999999", kTypedOk, 0.0},
        {"1,5", kTypedNotANumber, -1}, {"1.060.5", kTypedNotANumber, -1}, {"abc", kTypedNotANumber, -1},
        {"", kTypedNotANumber, -1}, {".", kTypedNotANumber, -1}, {"e5", kTypedNotANumber, -1},
        {"1e", kTypedNotANumber, -1}, {"inf", kTypedNotANumber, -1}, {"nan", kTypedNotANumber, -1},
        {"0x10", kTypedNotANumber, -1}, {"50度", kTypedNotANumber, -1},
        {"-1", kTypedOutOfRange, -1}, {"4096", kTypedOutOfRange, -1}, {"1e400", kTypedOutOfRange, -1},
        {"123456789e300", kTypedOutOfRange, -1},
    };
    for (const auto& c : cases) {
        double value = -1;
        EXPECT_EQ(ReadTypedDecimal(c.text, 0.0, 4095.9375, value), c.result) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
}

// Each refusal names the field, quotes the typed text and says the command was not sent; a blank
// entry gets the empty-field wording instead of quoted spaces.
TEST(TypedRefusalTest, NamesTheFieldAndQuotesTheText)
{
    EXPECT_EQ(IntegerRefusal("通道1位置", "2OOOO", kTypedNotANumber),
              "通道1位置“2OOOO”不是整数，命令未发送。请输入 0 到 65535 之间的整数。");
    EXPECT_EQ(IntegerRefusal("通道1位置", "99999999999999999999", kTypedOutOfRange),
              "通道1位置“99999999999999999999”超出 0～65535 的范围，命令未发送。请输入 0 到 65535 之间的整数。");
    EXPECT_EQ(IntegerRefusal("检测激光器状态延时", " ", kTypedNotANumber),
              "检测激光器状态延时为空，命令未发送。请输入 0 到 65535 之间的整数。");
    EXPECT_EQ(AlarmLimitRefusal("1,5", kTypedNotANumber),
              "光路温度报警上限“1,5”不是数字，命令未发送。请输入 0 到 4095.9375 之间的温度（小数点用“.”）。");
    EXPECT_EQ(AlarmLimitRefusal("1e400", kTypedOutOfRange),
              "光路温度报警上限“1e400”超出 0～4095.9375 度的范围，命令未发送。请输入 0 到 4095.9375 之间的温度（小数点用“.”）。");
}
