// The parameter file: written, read back exactly, and refused with the line
// at fault; saved in one step.
#include "paramset.h"
#include "savefile.h"

#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace kinetra;

// The gates and the laser delay include 0 and 65535, so the whole 16-bit range must survive
// formatting and parsing unchanged.
TEST(ParameterFileTest, WrittenAndReadBackExactly)
{
    BoardParameters p;
    p.strVersion = "A4";
    p.bLaserCheck = false;
    p.iLaserDelay = 65535;
    p.bPathCheck = true;
    p.iAlarmField = 801;
    p.iGate = {0, 1, 65535, 23456};
    // The alarm limit is stored in sixteenths of a degree and written as degrees: 801 / 16 =
    // 50.0625, hence TA=50.0625 in the text.
    const std::string text = FormatParameterFile(p);
    EXPECT_NE(text.find("TA=50.0625"), std::string::npos) << text;
    BoardParameters back;
    std::string problem;
    ASSERT_EQ(ParseParameterFile(text, back, problem), 0) << problem;
    EXPECT_EQ(back.strVersion, "A4");
    EXPECT_EQ(back.bLaserCheck, false);
    EXPECT_EQ(back.iLaserDelay, 65535);
    EXPECT_EQ(back.bPathCheck, true);
    EXPECT_EQ(back.iAlarmField, 801);
    EXPECT_EQ(back.iGate, (std::array<long long, 4>{0, 1, 65535, 23456}));

    // Each stored alarm value must come back exactly; 65535 is the top of the range and stands for
    // 4095.9375 degrees.
    for (long long field : {0LL, 1LL, 8LL, 800LL, 32767LL, 65535LL}) {
        p.iAlarmField = field;
        ASSERT_EQ(ParseParameterFile(FormatParameterFile(p), back, problem), 0) << field;
        EXPECT_EQ(back.iAlarmField, field);
    }
    // AlarmDegrees prints sixteenths as the shortest decimal, so 8 / 16 gives 0.5.
    EXPECT_EQ(AlarmDegrees(8), "0.5");
    EXPECT_EQ(AlarmDegrees(65535), "4095.9375");
}

TEST(ParameterFileTest, RefusedWithTheLineAtFault)
{
    const std::string good = "[KinetraBoard]\nDECT=1\nTDET=10\nTE=1\nTA=50\nGATE0=1\nGATE1=2\nGATE2=3\nGATE3=4\n";
    struct Case { std::string text; const char* problem; };
    // Messages are matched whole: a fault found on a line names that line, while a missing section
    // or missing key names none.
    const Case cases[] = {
        {"", "缺少 [KinetraBoard]"},
        {"COM1=/dev/ttyS0\n", "缺少 [KinetraBoard]"},
        {"[Other]\n", "第 1 行：未知的节 [Other]"},
        {good + "GATE4=5\n", "第 10 行：未知的参数 GATE4"},
        {good + "TE=0\n", "第 10 行：TE 出现了两次"},
        {"[KinetraBoard]\nDECT=1\nTDET=10\nTE=1\nTA=50\nGATE0=1\nGATE1=2\nGATE2=3\n", "缺少参数 GATE3"},
        {"[KinetraBoard]\nDECT=2\n", "第 2 行：DECT=2 不是 1 或 0"},
        {"[KinetraBoard]\nTDET=2OOOO\n", "第 2 行：TDET=2OOOO 不是 0 到 65535 之间的整数"},
        {"[KinetraBoard]\nGATE1=70000\n", "第 2 行：GATE1=70000 不是 0 到 65535 之间的整数"},
        {"[KinetraBoard]\nTA=50.03\n", "第 2 行：TA=50.03 不是 0.0625 度的整数倍"},
        {"[KinetraBoard]\nTA=1,5\n", "第 2 行：TA=1,5 不是 0 到 4095.9375 之间的温度"},
        {"[KinetraBoard]\nGATE1\n", "第 2 行：“GATE1”不是“参数=值”"},
    };
    for (const auto& c : cases) {
        BoardParameters out;
        // 777 is a sentinel: a refused file must leave the output parameters untouched rather than
        // partly filled.
        out.iLaserDelay = 777;
        std::string problem;
        EXPECT_EQ(ParseParameterFile(c.text, out, problem), 1) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
        EXPECT_EQ(out.iLaserDelay, 777);
    }
    // Comments, blanks, a byte-order mark, CRLF and lower-case keys are fine.
    BoardParameters out;
    std::string problem;
    // The tolerated forms are a UTF-8 byte-order mark, ';' comment lines and trailing comments,
    // CRLF endings, a lower-case section and keys, and spaces around the key.
    EXPECT_EQ(ParseParameterFile("\xEF\xBB\xBF; note\r\n[kinetraboard]\r\n dect = 0 ; 否\r\ntdet=5\r\nte=0\r\n"
                                 "ta=0.5\r\ngate0=1\r\ngate1=2\r\ngate2=3\r\ngate3=4\r\n",
                                 out, problem),
              0)
        << problem;
    EXPECT_FALSE(out.bLaserCheck);
    // ta=0.5 is stored as 0.5 × 16 = 8 sixteenths.
    EXPECT_EQ(out.iAlarmField, 8);
}

TEST(ParameterFileTest, ComparisonMarksWhatLoadingChanges)
{
    BoardParameters file, board;
    file.strVersion = "A4";
    board.strVersion = "B1";
    file.iGate[2] = 31000;
    file.bPathCheck = false;
    // There is one row per board parameter, nine in all; only rows whose values differ are
    // flagged, and yes/no fields appear as 是 or 否.
    const auto rows = CompareParameters(file, board);
    ASSERT_EQ(rows.size(), 9u);
    std::vector<std::string> changed;
    for (const auto& r : rows)
        if (r.bDiffers)
            changed.push_back(r.strName + ":" + r.strFile + ">" + r.strBoard);
    EXPECT_EQ(changed, (std::vector<std::string>{"是否检测光路温度:否>是", "通道3位置:31000>30000"}));
    // The version row differs here (A4 against B1), yet it is not flagged and it is not marked to
    // be sent.
    EXPECT_EQ(rows[0].strName, "硬件版本");
    EXPECT_FALSE(rows[0].bSent);
}

TEST(SaveFileTest, ReplacesInOneStepAndKeepsPermissions)
{
    testsupport::TempDir dir;
    const auto file = dir / "log.txt";
    ASSERT_TRUE(SaveFileAtomically(file, "one\n"));
    ::chmod(file.c_str(), 0640);
    // The mode was changed between the two saves, so the replacement file must carry over the
    // existing permissions.
    ASSERT_TRUE(SaveFileAtomically(file, "two\n"));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "two\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::size_t entries = 0;
    // A single entry in the folder shows that no temporary file is left beside the saved one.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
    // A missing parent folder makes the save fail instead of creating the folder.
    EXPECT_FALSE(SaveFileAtomically(dir / "missing" / "log.txt", "x"));
}
