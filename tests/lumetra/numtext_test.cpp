/*
 * Tests number parsing and formatting for data files. ParseLeadingDouble reads a leading decimal
 * number and ignores whatever follows it; it gives 0 when there are no digits, for nan, inf and
 * hex, and on overflow. ParseLeadingInt stops at '.' or 'e' and clamps to the int range.
 * Formatting must not depend on the process locale.
 */
#include "numtext.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>

namespace {

TEST(NumText, LeadingNumbers)
{
    struct Case {
        const char* text;
        double asDouble;
        int asInt;
    };
    // "1e999" overflows as a double, giving 0, yet its int reading stops at 'e', giving 1. The
    // value 99999999999 clamps to INT_MAX.
    const Case cases[] = {
        {"150(w)", 150, 150},   {"  -3", -3, -3},      {"12abc", 12, 12},   {"abc", 0, 0},
        {"", 0, 0},             {"2.5(ms)", 2.5, 2},   {".5", 0.5, 0},      {"1e3x", 1000, 1},
        {"1e", 1, 1},           {"+7", 7, 7},          {"-", 0, 0},         {"nan", 0, 0},
        {"inf", 0, 0},          {"0x10", 0, 0},        {"1e999", 0, 1},     {"99999999999", 99999999999.0, INT_MAX},
        {"-99999999999", -99999999999.0, INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(lumetra::ParseLeadingDouble(c.text), c.asDouble) << c.text;
        EXPECT_EQ(lumetra::ParseLeadingInt(c.text), c.asInt) << c.text;
    }
}

TEST(NumText, FormattingIgnoresTheProcessLocale)
{
    // A desktop locale with a decimal comma must not leak into data files.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(lumetra::FormatFixed(1.5, 6), "1.500000");
    EXPECT_DOUBLE_EQ(lumetra::ParseLeadingDouble("1.5"), 1.5);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(lumetra::FormatFixed(100, 2), "100.00");
    // 2.5 with no decimals is expected as "2", which is round-half-to-even. -0.004 keeps its sign
    // as "-0.00".
    EXPECT_EQ(lumetra::FormatFixed(2.5, 0), "2");
    EXPECT_EQ(lumetra::FormatFixed(-0.004, 2), "-0.00");
    EXPECT_EQ(lumetra::FormatInt(-42), "-42");
}

} // namespace
