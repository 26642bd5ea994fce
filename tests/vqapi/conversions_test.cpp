/*
 * Checks the VQ_Datas text conversions: numbers to narrow and wide text, and narrow-to-wide and
 * back under UTF-8, the plain C locale and GBK. It also covers null and empty input, the
 * pointer-out task variants, and the process exit when memory runs out. Locale-dependent cases set
 * LC_ALL through ScopedEnv, and GBK cases are skipped when that locale cannot be created.
 */
#include "test_support.h"

#include <vqapi/vqapi.h>

#include <gtest/gtest.h>

#include <locale.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using vqtest::ScopedEnv;

// "中" and "文" in UTF-8 and in GBK.
const char kZhongUtf8[] = "\xE4\xB8\xAD";
const char kZhongWenUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
const char kZhongWenGbk[] = "\xD6\xD0\xCE\xC4";
const wchar_t kZhongWen[] = L"\u4E2D\u6587";

// Frees with delete[], so it holds only for arrays the library hands out that way. A null result
// becomes "<null>", so a failed conversion shows as a mismatch rather than a crash.
std::string TakeNarrow(char* text)
{
    std::string s = text != nullptr ? text : "<null>";
    delete[] text;
    return s;
}

std::wstring TakeWide(wchar_t* text)
{
    std::wstring s = text != nullptr ? text : L"<null>";
    delete[] text;
    return s;
}

// newlocale returns null for a locale the system cannot build, which is what the GBK skips rely
// on.
bool LocaleInstalled(const char* name)
{
    locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return false;
    freelocale(loc);
    return true;
}

TEST(NumberText, IntegersAndDoublesAsADefaultStreamWritesThem)
{
    struct Case {
        double value;
        const char* text;
    };
    // Expected texts follow six significant digits, as %g writes them. 123456789 rounds to
    // 1.23457e+08; 100000 stays fixed while 1e6 switches to an exponent; 2.5e-4 stays fixed while
    // 1e-5 does not.
    const Case doubles[] = {
        {0.1, "0.1"},          {-0.5, "-0.5"},        {0.0, "0"},
        {100000.0, "100000"},  {1e6, "1e+06"},        {123456789.0, "1.23457e+08"},
        {1e-5, "1e-05"},       {2.5e-4, "0.00025"},   {3.14159265, "3.14159"},
    };
    for (const Case& c : doubles) {
        EXPECT_EQ(VQ_Datas_doubleTostring(c.value), c.text) << c.value;
        const std::string narrow = c.text;
        EXPECT_EQ(VQ_Datas_doubleTowstring(c.value), std::wstring(narrow.begin(), narrow.end()));
    }

    EXPECT_EQ(VQ_Datas_intTostring(-5), "-5");
    EXPECT_EQ(VQ_Datas_intTostring(INT_MIN), "-2147483648");
    EXPECT_EQ(VQ_Datas_intTowstring(1234567), L"1234567");
    EXPECT_EQ(VQ_Datas_longTostring(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(VQ_Datas_longTowstring(int64_t{1} << 40), L"1099511627776");
}

TEST(NumberText, GlobalLocaleDoesNotAddGrouping)
{
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The global locale would print 1234567 as 1,234,567. It is restored before the check so a
    // failure cannot leak it into later cases.
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    const std::string text = VQ_Datas_intTostring(1234567);
    std::locale::global(old);
    EXPECT_EQ(text, "1234567");
}

TEST(Utf8Text, ChineseCharacterRoundTrip)
{
    ScopedEnv lc("LC_ALL", "C.UTF-8");
    EXPECT_EQ(VQ_Datas_stringTowstring(kZhongUtf8), L"\u4E2D");
    EXPECT_EQ(VQ_Datas_wstringTostring(L"\u4E2D"), kZhongUtf8);
    EXPECT_EQ(TakeWide(VQ_Datas_MultiToWide(kZhongWenUtf8)), kZhongWen);
    EXPECT_EQ(TakeNarrow(VQ_Datas_WideToMulti(kZhongWen)), kZhongWenUtf8);
    EXPECT_EQ(VQ_Datas_stringTowstring(""), L"");
    EXPECT_EQ(VQ_Datas_wstringTostring(L""), "");
}

TEST(Utf8Text, PlainCLocaleCountsAsUtf8)
{
    ScopedEnv lc("LC_ALL", "C");
    EXPECT_EQ(TakeNarrow(VQ_Datas_WideToMulti(kZhongWen)), kZhongWenUtf8);
    EXPECT_EQ(TakeWide(VQ_Datas_MultiToWide(kZhongWenUtf8)), kZhongWen);
}

TEST(Utf8Text, UnconvertibleCharactersAreLeftOut)
{
    ScopedEnv lc("LC_ALL", "C.UTF-8");
    // A lone surrogate is no character; the rest of the text survives.
    const wchar_t withSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', L'c', 0};
    // The lone surrogate, the invalid byte 0xFF and the cut-short trailing sequence are each
    // dropped while the characters around them remain.
    EXPECT_EQ(TakeNarrow(VQ_Datas_WideToMulti(withSurrogate)), "abc");
    EXPECT_EQ(TakeWide(VQ_Datas_MultiToWide("a\xFF" "bc")), L"abc");
    EXPECT_EQ(VQ_Datas_stringTowstring("a\xC3"), L"a");
}

TEST(Utf8Text, StringToWideAlwaysReadsUtf8)
{
    if (!LocaleInstalled("zh_CN.GBK"))
        GTEST_SKIP() << "locale zh_CN.GBK is not installed (scripts/setup.sh creates it)";
    ScopedEnv lc("LC_ALL", "zh_CN.GBK");
    // Unlike MultiToWide, stringTowstring decodes UTF-8 even when the locale code set is GBK.
    EXPECT_EQ(VQ_Datas_stringTowstring(kZhongWenUtf8), kZhongWen);
}

TEST(GbkText, ConversionsFollowTheLocaleCodeSet)
{
    if (!LocaleInstalled("zh_CN.GBK"))
        GTEST_SKIP() << "locale zh_CN.GBK is not installed (scripts/setup.sh creates it)";
    ScopedEnv lc("LC_ALL", "zh_CN.GBK");

    EXPECT_EQ(TakeNarrow(VQ_Datas_WideToMulti(kZhongWen)), kZhongWenGbk);
    EXPECT_EQ(TakeWide(VQ_Datas_MultiToWide(kZhongWenGbk)), kZhongWen);
    EXPECT_EQ(VQ_Datas_wstringTostring(kZhongWen), kZhongWenGbk);

    char* ansi = nullptr;
    ASSERT_EQ(VQ_Datas_UnicodeToAnsi(kZhongWen, &ansi), 0);
    EXPECT_STREQ(ansi, kZhongWenGbk);
    VQ_Datas_FreeText(ansi);

    wchar_t* wide = nullptr;
    ASSERT_EQ(VQ_Datas_AnsiToUnicode(kZhongWenGbk, &wide), 0);
    EXPECT_STREQ(wide, kZhongWen);
    VQ_Datas_FreeText(wide);
}

TEST(GbkText, CharacterOutsideGbkDoesNotShiftTheRest)
{
    if (!LocaleInstalled("zh_CN.GBK"))
        GTEST_SKIP() << "locale zh_CN.GBK is not installed (scripts/setup.sh creates it)";
    ScopedEnv lc("LC_ALL", "zh_CN.GBK");
    // U+1F600 has no GBK form; the characters after it must still be whole.
    EXPECT_EQ(TakeNarrow(VQ_Datas_WideToMulti(L"a\U0001F600\u4E2D")), "a\xD6\xD0");
}

TEST(ArrayConversions, NullAndEmptyText)
{
    EXPECT_EQ(VQ_Datas_MultiToWide(nullptr), nullptr);
    EXPECT_EQ(VQ_Datas_WideToMulti(nullptr), nullptr);

    wchar_t* empty = VQ_Datas_MultiToWide("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], L'\0');
    delete[] empty;

    char* emptyNarrow = VQ_Datas_WideToMulti(L"");
    ASSERT_NE(emptyNarrow, nullptr);
    EXPECT_EQ(emptyNarrow[0], '\0');
    delete[] emptyNarrow;
}

TEST(TaskTextConversions, NullInputGivesNullTextAndSuccess)
{
    // The out pointers start as a non-null value so the check proves the call writes null rather
    // than leaving them alone.
    char* ansi = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(VQ_Datas_UnicodeToAnsi(nullptr, &ansi), 0);
    EXPECT_EQ(ansi, nullptr);

    wchar_t* wide = reinterpret_cast<wchar_t*>(0x1);
    EXPECT_EQ(VQ_Datas_AnsiToUnicode(nullptr, &wide), 0);
    EXPECT_EQ(wide, nullptr);

    EXPECT_EQ(VQ_Datas_UnicodeToAnsi(L"x", nullptr), -1);
    EXPECT_EQ(VQ_Datas_AnsiToUnicode("x", nullptr), -1);
    VQ_Datas_FreeText(nullptr);
}

TEST(TaskTextConversions, Utf8TextLongerThanTwoBytesPerCharacterFits)
{
    ScopedEnv lc("LC_ALL", "C.UTF-8");
    char* ansi = nullptr;
    // The two characters take six UTF-8 bytes, more than two bytes per character would hold.
    ASSERT_EQ(VQ_Datas_UnicodeToAnsi(kZhongWen, &ansi), 0);
    EXPECT_STREQ(ansi, kZhongWenUtf8);
    VQ_Datas_FreeText(ansi);

    wchar_t* wide = nullptr;
    ASSERT_EQ(VQ_Datas_AnsiToUnicode(kZhongWenUtf8, &wide), 0);
    EXPECT_STREQ(wide, kZhongWen);
    VQ_Datas_FreeText(wide);
}

// Lets the process reserve only `headroom` bytes more than it holds now.
void LimitAddressSpace(size_t headroom)
{
    // The first number in statm is the current size in pages. Soft and hard RLIMIT_AS are both set
    // to that size plus headroom, so later allocations beyond it fail in the child that runs the
    // block.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
}

TEST(ArrayConversionsDeathTest, OutOfMemoryEndsTheProcessWithItsMessage)
{
    // The threadsafe style runs each block in a fresh process, so the lowered limit never reaches
    // the rest of the run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The input is built before the limit is set, so only the conversion's own allocation can
    // exceed the 48 MiB of headroom. For example, 32 Mi characters as 4-byte wchar_t need 128 MiB.
    EXPECT_EXIT(
        {
            const std::string text(32u << 20, 'a');
            LimitAddressSpace(48u << 20);
            VQ_Datas_MultiToWide(text.c_str());
        },
        testing::ExitedWithCode(1), "申请内存异常");
    EXPECT_EXIT(
        {
            const std::wstring text(16u << 20, L'a');
            LimitAddressSpace(48u << 20);
            VQ_Datas_WideToMulti(text.c_str());
        },
        testing::ExitedWithCode(1), "malloc error");
}

} // namespace
