#include "log.h"
#include "programfolder.h"
#include "textcodec.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using lumetra::CLog;
using lumetra::LocalTime;

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets LC_ALL for the test's duration; the code set follows the environment.
class ScopedLcAll {
public:
    explicit ScopedLcAll(const char* value)
    {
        if (const char* old = std::getenv("LC_ALL"))
            old_ = old;
        ::setenv("LC_ALL", value, 1);
    }
    ~ScopedLcAll()
    {
        if (old_)
            ::setenv("LC_ALL", old_->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    }

private:
    std::optional<std::string> old_;
};

class Log : public ::testing::Test {
protected:
    // Expected bytes below are UTF-8 unless a test picks another code set.
    ScopedLcAll utf8_{"C.UTF-8"};
    void SetUp() override { lumetra::SetProgramFolder(dir_.path()); }
    void TearDown() override { lumetra::SetProgramFolder({}); }

    // The log's clock reads `now_`.
    CLog MakeLog() { return CLog([this] { return now_; }); }

    testsupport::TempDir dir_;
    LocalTime now_{2026, 4, 3, 9, 5, 7, 42};
};

TEST_F(Log, TextLineCarriesDateAndTime)
{
    CLog log([this] { return now_; });
    log.OpenDailyText("WaveChange");
    log.WriteLine("注销用户: admin");
    now_.hour = 23;
    now_.millisecond = 999;
    log.WriteLine("second");
    log.Close();
    log.WriteLine("after close");
    EXPECT_EQ(ReadAll(dir_ / "WaveChange/26-04-03.txt"),
              "2026-04-03 09:05:07:042  注销用户: admin\r\n"
              "2026-04-03 23:05:07:999  second\r\n");

    // Opened again the same day, it appends.
    log.OpenDailyText(dir_ / "WaveChange");
    log.WriteLine("third");
    EXPECT_EQ(log.FilePath(), dir_ / "WaveChange/26-04-03.txt");
    EXPECT_NE(ReadAll(log.FilePath()).find("23:05:07:999  third\r\n"), std::string::npos);
}

TEST_F(Log, CsvQuoting)
{
    struct Case {
        std::vector<std::string> texts;
        std::string row;
    };
    const Case cases[] = {
        {{"a,b"}, "\"a,b\""},
        {{"\""}, "\"\"\"\""},
        {{"plain", "修订日期"}, "plain,修订日期"},
        {{"say \"hi\"", "two\r\nlines", "lf\n"}, "\"say \"\"hi\"\"\",\"two\r\nlines\",\"lf\n\""},
        {{"", ""}, ","},
        {{}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLog::CsvRow(c.texts), c.row);
}

TEST_F(Log, CsvLogRollsOverIntoTheNewYearWithHeader)
{
    const std::vector<std::string> header = {"修订日期", "修订后的波形"};
    now_ = {2025, 12, 31, 23, 59, 59, 999};
    CLog log = MakeLog();
    log.OpenDailyCsv("WaveModifylog");
    log.WriteCsvRowWithHeader({"old", "1"}, header);
    now_ = {2026, 1, 1, 0, 0, 0, 1};
    log.WriteCsvRowWithHeader({"new", "2"}, header);
    log.WriteCsvRowWithHeader({"new", "3"}, header);

    // The file opened at start gets no header; the one begun by the date check does.
    EXPECT_EQ(ReadAll(dir_ / "WaveModifylog/2025/12/25-12-31.csv"), "old,1\r\n");
    EXPECT_EQ(ReadAll(dir_ / "WaveModifylog/2026/1/26-01-01.csv"),
              "修订日期,修订后的波形\r\nnew,2\r\nnew,3\r\n");

    // A plain row after a change of day gets no header.
    now_.day = 2;
    log.WriteCsvRow({"4"});
    EXPECT_EQ(ReadAll(dir_ / "WaveModifylog/2026/1/26-01-02.csv"), "4\r\n");
}

TEST_F(Log, TextLogKeptOpenOverMidnightStaysAText)
{
    now_ = {2026, 4, 3, 23, 59, 59, 500};
    CLog log = MakeLog();
    log.OpenDailyText("WaveChange");
    now_ = {2026, 4, 4, 0, 0, 0, 500};
    log.WriteLine("after midnight");
    EXPECT_EQ(ReadAll(dir_ / "WaveChange/26-04-04.txt"), "2026-04-04 00:00:00:500  after midnight\r\n");
}

TEST_F(Log, SnapshotKeepsOneRow)
{
    CLog log = MakeLog();
    log.WriteSnapshot("WaveLog", 3, {"修订日期=26年04月03日 09:05:07", "波形号=3"});
    log.WriteSnapshot("WaveLog", 3, {"second", "a,b"});
    EXPECT_EQ(ReadAll(dir_ / "WaveLog/Wave3.csv"), "second,\"a,b\"\r\n");
}

TEST_F(Log, UnwritableFolderWritesNothingAndReportsNothing)
{
    std::ofstream(dir_ / "blocker") << "a file where a folder should be";
    CLog log = MakeLog();
    log.OpenDailyCsv("blocker/log");
    EXPECT_FALSE(log.IsOpen());
    log.WriteCsvRowWithHeader({"x"}, {"h"});
    log.WriteLine("x");
    log.WriteSnapshot("blocker", 1, {"x"});
    EXPECT_EQ(ReadAll(dir_ / "blocker"), "a file where a folder should be");

    CLog never = MakeLog();
    never.WriteLine("never opened");
    never.WriteCsvRow({"never opened"});
    EXPECT_FALSE(never.IsOpen());
}

bool GbkLocaleInstalled()
{
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "zh_CN.GBK", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return false;
    const bool gbk = std::strcmp(::nl_langinfo_l(CODESET, loc), "GBK") == 0;
    ::freelocale(loc);
    return gbk;
}

TEST(SystemNarrow, IsUtf8UnderAUtf8Locale)
{
    ScopedLcAll utf8("C.UTF-8");
    EXPECT_EQ(lumetra::ToSystemNarrow("修订日期,a"), "修订日期,a");
    EXPECT_EQ(lumetra::FromSystemNarrow("修订日期,a"), "修订日期,a");
    EXPECT_EQ(lumetra::ToSystemNarrow(""), "");
}

TEST_F(Log, WritesGbkUnderAGbkLocale)
{
    if (!GbkLocaleInstalled())
        GTEST_SKIP() << "the locale zh_CN.GBK is not installed on this machine";
    ScopedLcAll gbk("zh_CN.GBK");
    CLog log = MakeLog();
    log.OpenDailyText("WaveChange");
    log.WriteLine("注销");
    log.OpenDailyCsv("WaveModifylog");
    log.WriteCsvRow({"波形,号"});
    EXPECT_EQ(ReadAll(dir_ / "WaveChange/26-04-03.txt"), "2026-04-03 09:05:07:042  \xD7\xA2\xCF\xFA\r\n");
    EXPECT_EQ(ReadAll(dir_ / "WaveModifylog/2026/4/26-04-03.csv"), "\"\xB2\xA8\xD0\xCE,\xBA\xC5\"\r\n");
    EXPECT_EQ(lumetra::FromSystemNarrow("\xB2\xA8\xD0\xCE"), "波形");
}

} // namespace
