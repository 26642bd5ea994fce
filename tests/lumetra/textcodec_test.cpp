/*
 * Converts UTF-8 to UTF-16 and to wide strings and back. Valid text in any script round-trips
 * unchanged, including the empty string and a four-byte character that becomes one surrogate pair.
 * Malformed UTF-8 and unpaired surrogates turn into U+FFFD, and an embedded NUL passes through as
 * an ordinary character.
 */
#include "textcodec.h"

#include <gtest/gtest.h>

namespace {

using lumetra::Utf16ToUtf8;
using lumetra::Utf8ToUtf16;

TEST(TextCodec, RoundTripsThroughUtf16AndWide)
{
    const std::string texts[] = {"", "K=100", "修订日期", "Menü", "Меню", "\xF0\x9F\x98\x80 (U+1F600)",
                                 "\xE2\x80\x8C" "Monitor"};
    for (const std::string& t : texts) {
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(t)), t) << t;
        EXPECT_EQ(lumetra::WideToUtf8(lumetra::Utf8ToWide(t)), t) << t;
    }
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(lumetra::Utf8ToWide("波形"), L"波形");
}

TEST(TextCodec, MalformedInputBecomesReplacementCharacters)
{
    struct Case {
        std::string in;
        std::u16string out;
    };
    // Each bad byte yields its own U+FFFD. The truncated tail gives two, the overlong pair two,
    // the encoded surrogate three, and the value above U+10FFFF four.
    const Case cases[] = {
        {"a\xFFz", u"a\uFFFDz"},                   // byte that starts nothing
        {"a\xE6\xB3", u"a\uFFFD\uFFFD"},           // truncated sequence at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},             // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;

    EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");    // lone high surrogate
    EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");         // lone low surrogate
    EXPECT_EQ(Utf16ToUtf8(u"\xD800"), "\xEF\xBF\xBD");         // high surrogate at the end
    // A wide value past 0x10FFFF also becomes the three UTF-8 bytes of U+FFFD.
    EXPECT_EQ(lumetra::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

} // namespace
