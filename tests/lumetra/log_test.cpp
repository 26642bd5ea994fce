#include "log.h"
#include "programfolder.h"
#include "textcodec.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>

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

// A folder that cannot be made: each row is lost and counted, the first of
// the stretch is said (naming the file and why), every later row tries again,
// and the first that goes through says how many were lost.
TEST_F(Log, RowsLostOnAnUnwritableFolderAreSaidOnceRetriedAndCounted)
{
    std::ofstream(dir_ / "log") << "a file where a folder should be";
    CLog log = MakeLog();
    std::vector<lumetra::LogNotice> notices;
    log.SetNoticeHandler([&](const lumetra::LogNotice& n) { notices.push_back(n); });
    log.OpenDailyCsv("log");
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.WriteCsvRow({"1"}));
    EXPECT_FALSE(log.WriteCsvRowWithHeader({"2"}, {"h"}));
    EXPECT_FALSE(log.WriteLine("3"));
    EXPECT_EQ(log.LostRows(), 3);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, lumetra::LogNotice::Lost);
    EXPECT_EQ(notices[0].file, dir_ / "log/2026/4/26-04-03.csv");
    EXPECT_FALSE(notices[0].reason.empty());
    EXPECT_NE(lumetra::LogNoticeText(notices[0]).find((dir_ / "log/2026/4/26-04-03.csv").string()),
              std::string::npos);
    EXPECT_EQ(ReadAll(dir_ / "log"), "a file where a folder should be");

    // The folder is repaired: the next row goes in and the loss is counted.
    std::filesystem::remove(dir_ / "log");
    EXPECT_TRUE(log.WriteCsvRow({"4"}));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].kind, lumetra::LogNotice::Resumed);
    EXPECT_EQ(notices[1].lostRows, 3);
    EXPECT_EQ(ReadAll(dir_ / "log/2026/4/26-04-03.csv"), "4\r\n");
    EXPECT_TRUE(log.WriteCsvRow({"5"}));
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(log.LostRows(), 3);

    // A snapshot that cannot be written is lost the same way.
    std::ofstream(dir_ / "blocker") << "x";
    EXPECT_FALSE(log.WriteSnapshot("blocker", 1, {"x"}));
    EXPECT_EQ(notices.size(), 3u);
}

// A row is written whole or not at all: a disk that fills up inside a row
// (the file-size limit here) leaves the file as it was, and the row written
// once there is room again starts on a line of its own.
TEST_F(Log, RowCutShortByAFullDiskIsTakenBack)
{
    CLog log = MakeLog();
    std::vector<lumetra::LogNotice> notices;
    log.SetNoticeHandler([&](const lumetra::LogNotice& n) { notices.push_back(n); });
    log.OpenDailyCsv("log");
    ASSERT_TRUE(log.WriteCsvRow({"first", "1"}));
    const std::filesystem::path file = log.FilePath();
    const std::string before = ReadAll(file);

    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit limit{}, full{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    full = limit;
    full.rlim_cur = before.size() + 5;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    const bool second = log.WriteCsvRow({"a second row longer than the room left", "2"});
    const bool third = log.WriteLine("third");
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(notices.size(), 1u);
    ASSERT_TRUE(log.WriteCsvRow({"fourth", "4"}));
    EXPECT_EQ(ReadAll(file), before + "fourth,4\r\n");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].lostRows, 2);
}

// Logs opened for a single record (the change log of each save) share one
// stretch per folder through the process-wide handler: said once, not once
// per record.
TEST_F(Log, LogsOfOneRecordEachShareTheirStretch)
{
    std::vector<lumetra::LogNotice> notices;
    lumetra::SetLogNoticeHandler([&](const lumetra::LogNotice& n) { notices.push_back(n); });
    std::ofstream(dir_ / "WaveChange") << "blocker";
    for (int i = 0; i < 3; ++i) {
        CLog once = MakeLog();
        once.OpenDailyText("WaveChange");
        EXPECT_FALSE(once.WriteLine("record"));
    }
    EXPECT_EQ(notices.size(), 1u);
    std::filesystem::remove(dir_ / "WaveChange");
    CLog once = MakeLog();
    once.OpenDailyText("WaveChange");
    EXPECT_TRUE(once.WriteLine("record"));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].kind, lumetra::LogNotice::Resumed);
    EXPECT_EQ(notices[1].lostRows, 3);
    lumetra::SetLogNoticeHandler(nullptr);

    CLog never = MakeLog();
    EXPECT_FALSE(never.WriteLine("never opened"));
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
