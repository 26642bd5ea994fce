// lumetra-cli as an operator runs it: a real program on a real folder.
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct CliRun {
    int status = -1;
    std::string out;
};

CliRun RunCli(const std::string& args)
{
    CliRun r;
    std::string cmd = std::string(LUMETRA_CLI) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::map<fs::path, std::pair<std::string, fs::file_time_type>> Snapshot(const fs::path& dir)
{
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> files;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        files[e.path()] = {s.str(), e.last_write_time()};
    }
    return files;
}

TEST(LumetraCliCheck, CreatesTheFolderContentOnceAndPrintsTheSummary)
{
    testsupport::TempDir dir;
    fs::create_directory(dir / "WaveData");
    CliRun first = RunCli("check --dir " + dir.path().string());
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Maximum power: 0.00 W"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Waveform 31: QCW 1.00 Hz"), std::string::npos);
    EXPECT_NE(first.out.find("  2   |       | 1.00(ms)     | 1.00(w)"), std::string::npos);
    for (int n = 0; n < 32; ++n)
        EXPECT_TRUE(fs::exists(dir / ("WaveData/WaveData_" + std::to_string(n) + ".xml"))) << n;
    EXPECT_TRUE(fs::exists(dir / "Datas.xml"));

    auto before = Snapshot(dir.path());
    CliRun second = RunCli("check --dir " + dir.path().string());
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(LumetraCliCheck, ShowsSavedRows)
{
    testsupport::TempDir dir;
    fs::create_directory(dir / "WaveData");
    std::ofstream(dir / "WaveData/WaveData_3.xml")
        << "<Datas><iCommandCountsGroup>2</iCommandCountsGroup>"
           "<iNumber0Group>0</iNumber0Group><strMode0Group>NULL</strMode0Group><strCommand0Group>SPT</strCommand0Group>"
           "<dParameterOne0Group>10</dParameterOne0Group><strCommand10Group/><dParameterTwo0Group>100</dParameterTwo0Group>"
           "<iNumber1Group>1</iNumber1Group><strMode1Group>NULL</strMode1Group><strCommand1Group>STOP</strCommand1Group>"
           "<dParameterOne1Group>0</dParameterOne1Group><strCommand11Group/><dParameterTwo1Group>0</dParameterTwo1Group>"
           "<iCWorQCWGroup>0</iCWorQCWGroup></Datas>";
    CliRun r = RunCli("check --dir " + dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Waveform 3: CW, 2 rows"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1   | SPT   | 10.00(ms)    | 100.00(w)\n  2   | STOP  | NULL         | NULL\n"),
              std::string::npos)
        << r.out;
}

TEST(LumetraCliCheck, RefusesFoldersItCannotUse)
{
    testsupport::TempDir dir;
    struct Case {
        std::string args;
        const char* message;
    };
    // Root may write anywhere on a normal file system; /proc refuses even root.
    std::string readOnly = "/proc";
    if (::geteuid() != 0) {
        fs::create_directory(dir / "ro");
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        readOnly = (dir / "ro").string();
    }
    const Case cases[] = {
        {"check --dir " + (dir / "missing").string(), "does not exist"},
        {"check --dir " + readOnly, "is not writable"},
        {"check", "--dir FOLDER is required"},
        {"check --dir", "needs a value"},
        {"check --folder x", "unknown option"},
        {"frobnicate", "unknown command"},
    };
    for (const Case& c : cases) {
        CliRun r = RunCli(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
    }
}

} // namespace
