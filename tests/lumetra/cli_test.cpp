// lumetra-cli as an operator runs it: a real program on a real folder.
#include "../support/simprocess.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Result of one run: status stays -1 when popen fails or the program did not exit normally, and
// out holds everything read from the pipe.
struct CliRun {
    int status = -1;
    std::string out;
};

// Standard error joins the output unless `stdoutOnly`.
CliRun RunCli(const std::string& args, bool stdoutOnly = false)
{
    CliRun r;
    // The command goes through the shell, so args are split on spaces and the redirection applies;
    // with stdoutOnly standard error is thrown away, which lets encode, history and preview
    // outputs be compared byte for byte.
    std::string cmd = std::string(LUMETRA_CLI) + " " + args + (stdoutOnly ? " 2>/dev/null" : " 2>&1");
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reads until fread returns 0 at end of pipe, so output longer than the 4096-byte buffer is
    // collected whole.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    // pclose waits for the program and returns its wait status; a run ended by a signal keeps
    // status -1, which then fails every status expectation.
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Maps each regular file at any depth under dir to its bytes and last write time; comparing two
// snapshots catches an added file, changed bytes, or a file rewritten with identical bytes.
// Directories are not recorded.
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

// Starts from an empty WaveData folder only, so the first check run has to create every waveform
// file and Datas.xml before it can print the summary.
TEST(LumetraCliCheck, CreatesTheFolderContentOnceAndPrintsTheSummary)
{
    testsupport::TempDir dir;
    fs::create_directory(dir / "WaveData");
    CliRun first = RunCli("check --dir " + dir.path().string());
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Maximum power: 0.00 W"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Waveform 31: QCW 1.00 Hz"), std::string::npos);
    EXPECT_NE(first.out.find("  2   |       | 1.00(ms)     | 1.00(w)"), std::string::npos);
    // One file per waveform slot, numbered 0 through 31, 32 files in all.
    for (int n = 0; n < 32; ++n)
        EXPECT_TRUE(fs::exists(dir / ("WaveData/WaveData_" + std::to_string(n) + ".xml"))) << n;
    EXPECT_TRUE(fs::exists(dir / "Datas.xml"));

    // The second run must print exactly the same text and leave every file's bytes and write time
    // unchanged, so running check on a complete folder rewrites nothing.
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
    // A saved waveform with two rows, SPT and STOP, and iCWorQCWGroup 0, which the summary must
    // report as CW with 2 rows.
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
    // Rows are numbered from 1, and the STOP row's zero parameters print as NULL rather than as
    // numbers.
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
    // For any other user, a folder whose owner has only read and execute bits cannot be written,
    // so it replaces /proc.
    if (::geteuid() != 0) {
        fs::create_directory(dir / "ro");
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        readOnly = (dir / "ro").string();
    }
    // Each case must exit non-zero and print its reason: a missing folder, an unwritable one, no
    // --dir at all, --dir without a value, an unknown option and an unknown command.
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

// A program folder with one real waveform: SPT 10 ms 100 W, WAIT 20 ms, STOP, QCW 10 Hz.
void WriteWaveTwo(const fs::path& dir, const char* command0 = "SPT")
{
    // create_directories also makes dir itself if it does not exist yet.
    fs::create_directories(dir / "WaveData");
    std::ofstream(dir / "Datas.xml") << "<Datas><iNewWaveNumber>0</iNewWaveNumber><dMaxPower>200</dMaxPower>"
                                        "<iMarkPointShootTime>10</iMarkPointShootTime></Datas>";
    // Three rows in QCW (iCWorQCWGroup 1) at 10 Hz; command0 replaces only the first row's
    // command.
    std::ofstream(dir / "WaveData/WaveData_2.xml")
        << "<Datas><iCommandCountsGroup>3</iCommandCountsGroup>"
           "<iNumber0Group>0</iNumber0Group><strMode0Group>NULL</strMode0Group><strCommand0Group>" << command0
        << "</strCommand0Group><dParameterOne0Group>10</dParameterOne0Group><strCommand10Group/>"
           "<dParameterTwo0Group>100</dParameterTwo0Group>"
           "<iNumber1Group>1</iNumber1Group><strMode1Group>NULL</strMode1Group><strCommand1Group>WAIT</strCommand1Group>"
           "<dParameterOne1Group>20</dParameterOne1Group><strCommand11Group/><dParameterTwo1Group>100</dParameterTwo1Group>"
           "<iNumber2Group>2</iNumber2Group><strMode2Group>NULL</strMode2Group><strCommand2Group>STOP</strCommand2Group>"
           "<dParameterOne2Group>0</dParameterOne2Group><strCommand12Group/><dParameterTwo2Group>0</dParameterTwo2Group>"
           "<iCWorQCWGroup>1</iCWorQCWGroup><dForeQunecyGroup>10</dForeQunecyGroup></Datas>";
}

TEST(LumetraCliEncode, PrintsTheRecordOrTheRefusal)
{
    testsupport::TempDir dir;
    WriteWaveTwo(dir.path());
    // Standard error is dropped so the output is only the printed record.
    CliRun r = RunCli("encode --dir " + dir.path().string() + " --wave 2", true);
    ASSERT_EQ(r.status, 0) << r.out;
    // 513 characters are 512 hex digits and one newline, so the record is 256 bytes; the next
    // check allows nothing but upper-case hex digits and that newline.
    ASSERT_EQ(r.out.size(), 513u);
    EXPECT_EQ(r.out.substr(0, 32), "000000000000001000000000D0121360");
    EXPECT_EQ(r.out.find_first_not_of("0123456789ABCDEF\n"), std::string::npos);

    // An empty waveform cannot be encoded; the key shows without a language file.
    std::ofstream(dir / "WaveData/WaveData_3.xml") << "<Datas><iCommandCountsGroup>0</iCommandCountsGroup></Datas>";
    // The refusal exits 1, shows the key and prints no hex record.
    r = RunCli("encode --dir " + dir.path().string() + " --wave 3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("DLG_TEXT_COM_15"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0000"), std::string::npos);
    // Wave 32 is past the last slot 31, x and -1 are not valid slot numbers, and the empty string
    // leaves --wave out; each is a usage error with exit code 2 and the same message.
    for (const char* bad : {"--wave 32", "--wave x", "--wave -1", ""}) {
        r = RunCli("encode --dir " + dir.path().string() + " " + bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.out.find("--wave N is required"), std::string::npos) << bad;
    }
}

TEST(LumetraCliDownload, TheCardHoldsWhatEncodePrints)
{
    testsupport::TempDir dir;
    WriteWaveTwo(dir.path());
    fs::create_directory(dir / "dump");
    // The card's slot dumps go into dump; FirstLine is read as the device path passed to --device.
    testsupport::SimProcess card(LW_CARD_SIM, {"--dump-dir", (dir / "dump").string(), "--quit-on-stdin-eof"});
    ASSERT_TRUE(card.Started());
    CliRun r = RunCli("download --dir " + dir.path().string() + " --wave 2 --device " + card.FirstLine());
    ASSERT_EQ(r.status, 0) << r.out;
    // The output echoes a frame sent on the line with its byte count of 21, the carriage return
    // included.
    EXPECT_NE(r.out.find("> \"55180000000000000000\\r\" (21 bytes)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("message: DLG_TEXT_COM_16"), std::string::npos) << r.out;
    CliRun encoded = RunCli("encode --dir " + dir.path().string() + " --wave 2", true);
    std::ifstream dumped(dir / "dump/slot2.hex");
    std::string hex;
    std::getline(dumped, hex);
    // getline strips the newline, so it is added back; the dumped slot must equal encode's output
    // exactly, so the download sent the record that encode prints.
    EXPECT_EQ(hex + "\n", encoded.out);
    // The download saves the waveform first, which leaves the Wave2.csv log behind.
    EXPECT_TRUE(fs::exists(dir / "WaveLog/Wave2.csv"));
}

// The revision records of a download that the logs cannot take (their
// folders blocked by files) are said: once per log, naming the file, and
// the download itself goes on.
TEST(LumetraCliDownload, RevisionRecordsTheLogsCannotTakeAreSaid)
{
    testsupport::TempDir dir;
    WriteWaveTwo(dir.path());
    // A plain file at each log folder's path keeps that log from creating its folder.
    for (const char* blocked : {"WaveChange", "WaveModifylog"})
        std::ofstream(dir / blocked) << "a file where the log folder belongs";
    testsupport::SimProcess card(LW_CARD_SIM, {"--quit-on-stdin-eof"});
    ASSERT_TRUE(card.Started());
    CliRun r = RunCli("download --dir " + dir.path().string() + " --wave 2 --device " + card.FirstLine());
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> said;
    std::istringstream lines(r.out);
    // rfind from position 0 matches only lines that begin with the message prefix.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("message: 无法写入记录文件 ", 0) == 0)
            said.push_back(line);
    // Two lines in all: one per blocked log, however many revision records that log refused.
    ASSERT_EQ(said.size(), 2u) << r.out;
    for (const char* log : {"/WaveChange/", "/WaveModifylog/"})
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [&](const std::string& l) { return l.find(dir.path().string() + log) != std::string::npos; }),
                  1)
            << log << "\n" << r.out;
    // Despite the refused records the download still reports success.
    EXPECT_NE(r.out.find("message: DLG_TEXT_COM_16"), std::string::npos) << r.out;
}

TEST(LumetraCliDownload, FailuresExitNonZero)
{
    testsupport::TempDir dir;
    WriteWaveTwo(dir.path());
    // A card that never answers: exit 1 with DLG_TEXT_COM_8.
    testsupport::SimProcess silent(LW_CARD_SIM, {"--fault", "silent", "--quit-on-stdin-eof"});
    ASSERT_TRUE(silent.Started());
    CliRun r = RunCli("download --dir " + dir.path().string() + " --wave 2 --device " + silent.FirstLine());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("message: DLG_TEXT_COM_8"), std::string::npos) << r.out;
    // No port configured.
    r = RunCli("download --dir " + dir.path().string() + " --wave 2");
    // Without --device both port messages appear and the exit is 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("message: 选择正确的串口."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("message: 串口未打开!"), std::string::npos) << r.out;

    // A card that never activates: the waveform is on it, but no success.
    testsupport::SimProcess stubborn(LW_CARD_SIM, {"--fault", "no-activate", "--quit-on-stdin-eof"});
    ASSERT_TRUE(stubborn.Started());
    r = RunCli("download --dir " + dir.path().string() + " --wave 2 --device " + stubborn.FirstLine());
    // Exit 1 with DLG_TEXT_COM_37, and the success key never appears.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("message: DLG_TEXT_COM_37"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("DLG_TEXT_COM_16"), std::string::npos) << r.out;
}

TEST(LumetraCliCheck, SaysWhichFileWasUnreadableAndWhereItsBytesWent)
{
    testsupport::TempDir dir;
    fs::create_directory(dir / "WaveData");
    // A Datas.xml cut off in the middle of an element, which cannot be parsed.
    std::ofstream(dir / "Datas.xml") << "<Datas><dMaxPower>2";
    CliRun r = RunCli("check --dir " + dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    // The warning names the file and the start of the name its bytes were moved to; what follows
    // "unreadable-" is not checked.
    const std::string warning = "warning: " + (dir / "Datas.xml").string() + " could not be read; its bytes were kept as " +
                                (dir / "Datas.xml").string() + ".unreadable-";
    EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
    // The second run prints no warning, so the first run left a readable Datas.xml in place.
    r = RunCli("check --dir " + dir.path().string());
    EXPECT_EQ(r.out.find("could not be read"), std::string::npos) << r.out;
}

#ifdef LUMETRA_CLI_PREVIEW
TEST(LumetraCliPreview, WritesThePictureAndTheNumbers)
{
    testsupport::TempDir dir;
    WriteWaveTwo(dir.path());
    auto png = dir / "wave2.png";
    CliRun r = RunCli("preview --dir " + dir.path().string() + " --wave 2 --png " + png.string() + " --size 640x320",
                      true);
    ASSERT_EQ(r.status, 0) << r.out;
    // 30.000 ms is the SPT's 10 ms plus the WAIT's 20 ms, and 33.333 Hz is 1000 divided by 30.
    EXPECT_EQ(r.out, "Waveform 2: pulse width 30.000 ms, frequency limit 33.333 Hz, energy 2.500 J\n");
    std::ifstream in(png, std::ios::binary);
    std::string head(24, '\0');
    in.read(head.data(), 24);
    EXPECT_EQ(head.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads a big-endian 32-bit value; in a PNG the IHDR width sits at byte 16 and the height at
    // byte 20, after the 8-byte signature, the chunk length and the chunk type.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
    };
    EXPECT_EQ(be32(16), 640u);
    EXPECT_EQ(be32(20), 320u);

    // Each is a usage error with exit 2; the empty entry also leaves out --png, so the program
    // gets neither a size nor a file.
    for (const std::string bad : {"--size 10x10", "--size big", ""}) {
        r = RunCli("preview --dir " + dir.path().string() + " --wave 2 " + bad +
                   (bad.empty() ? "" : " --png " + png.string()));
        EXPECT_EQ(r.status, 2) << bad << r.out;
    }
    // A destination whose folder does not exist exits 1 and says it cannot write.
    r = RunCli("preview --dir " + dir.path().string() + " --wave 2 --png " + (dir / "no/such/folder.png").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cannot write"), std::string::npos);
}
#endif

} // namespace

namespace {

// The production record from the command line: a download and a monitor fill
// it, history, trace and record check read it.
TEST(LumetraCliRecord, DownloadAndMonitorFillTheRecordThatHistoryTraceAndCheckRead)
{
    testsupport::TempDir dir;
    WriteWaveTwo(dir.path());
    testsupport::SimProcess card(LW_CARD_SIM, {"--trigger-every", "400", "--hold-after-version", "1500",
                                               "--max-emission", "150", "--quit-on-stdin-eof"});
    ASSERT_TRUE(card.Started());
    // Begins with a space so it can be appended straight after each command name.
    const std::string folder = " --dir " + dir.path().string();
    // Nothing to read yet, and nothing is created by asking.
    CliRun none = RunCli("history" + folder);
    // Asking history before any download exits 1 and must not create the database file.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no production record"), std::string::npos) << none.out;
    EXPECT_FALSE(fs::exists(dir / "ProductionRecord.db"));

    CliRun download = RunCli("download" + folder + " --wave 2 --device " + card.FirstLine());
    ASSERT_EQ(download.status, 0) << download.out;
    // Reads from the same card with --count 2; the trace below expects at least two emissions from
    // it.
    CliRun monitor = RunCli("monitor" + folder + " --count 2 --device " + card.FirstLine());
    ASSERT_EQ(monitor.status, 0) << monitor.out;

    CliRun json = RunCli("history" + folder + " --format json", true);
    ASSERT_EQ(json.status, 0) << json.out;
    const std::string encoded = RunCli("encode" + folder + " --wave 2", true).out;
    EXPECT_NE(json.out.find("\"kind\":\"save\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"kind\":\"download\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"outcome\":\"activated\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"kind\":\"emission\",\"station\":"), std::string::npos) << json.out;
    // The download is revision 1 of waveform 2.
    EXPECT_NE(json.out.find("\"wave\":2,\"revision\":1,"), std::string::npos) << json.out;
    const auto sha = json.out.find("\"record_sha256\":\"");
    ASSERT_NE(sha, std::string::npos);
    // 17 is the length of the text "record_sha256":" so the next 64 characters are the hash, which
    // as SHA-256 in lower-case hex is 64 digits long.
    const std::string recordSha = json.out.substr(sha + 17, 64);
    EXPECT_EQ(recordSha.find_first_not_of("0123456789abcdef"), std::string::npos) << recordSha;

    CliRun trace = RunCli("trace" + folder + " --wave 2 --at now", true);
    ASSERT_EQ(trace.status, 0) << trace.out;
    // The trace for the present time must name revision 1, the same record hash as history, and
    // the program as its source.
    EXPECT_NE(trace.out.find("revision 1 of waveform 2"), std::string::npos) << trace.out;
    EXPECT_NE(trace.out.find(recordSha), std::string::npos) << trace.out;
    EXPECT_NE(trace.out.find("(lumetra-cli)"), std::string::npos) << trace.out;
    // The label is "emissions" padded to 17 characters, so the count starts right after it and
    // stoi reads the leading number.
    const auto emissions = trace.out.find("emissions        ");
    ASSERT_NE(emissions, std::string::npos) << trace.out;
    EXPECT_GE(std::stoi(trace.out.substr(emissions + 17)), 2) << trace.out;
    // Waveform 3 was never downloaded, so there is nothing to trace and the exit is 1.
    CliRun never = RunCli("trace" + folder + " --wave 3 --at now", true);
    EXPECT_EQ(never.status, 1);

    CliRun check = RunCli("record check" + folder, true);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("integrity: ok"), std::string::npos) << check.out;

    struct Bad {
        const char* args;
        const char* says;
    };
    // Each bad history option exits 2 with its message: a time with a comma, 30 February, an
    // unknown kind, a wave outside 0 to 31, an unknown format, and a start later than the end.
    for (const Bad& b : {Bad{" --since 1,5", "is not a time"}, Bad{" --until 2026-02-30", "is not a time"},
                         Bad{" --kind saves", "none of save"}, Bad{" --wave 32", "0 … 31"},
                         Bad{" --format xml", "none of table"},
                         Bad{" --since 2026-12-02 --until 2026-12-01", "not after"}}) {
        CliRun r = RunCli("history" + folder + b.args);
        EXPECT_EQ(r.status, 2) << b.args;
        EXPECT_NE(r.out.find(b.says), std::string::npos) << b.args << ": " << r.out;
    }
    // Overwriting the database with 8192 bytes of 'x' must make record check report FAULT and exit
    // 1.
    std::ofstream(dir / "ProductionRecord.db", std::ios::trunc) << std::string(8192, 'x');
    CliRun damaged = RunCli("record check" + folder, true);
    EXPECT_EQ(damaged.status, 1) << damaged.out;
    EXPECT_NE(damaged.out.find("FAULT"), std::string::npos) << damaged.out;
}

// Every command's --help prints that command's use and ends with 0, before
// it touches a folder; an option's value that reads "--help" is only a value.
TEST(LumetraCliHelp, EveryCommandPrintsItsOwnUse)
{
    // Each command paired with the first line its help must print.
    const std::pair<const char*, const char*> commands[] = {
        {"check", "usage: lumetra-cli check --dir FOLDER"},
        {"encode", "usage: lumetra-cli encode --dir FOLDER --wave N"},
        {"download", "usage: lumetra-cli download --dir FOLDER --wave N [--device PATH]"},
        {"monitor", "usage: lumetra-cli monitor --dir FOLDER [--device PATH] [--laser HOST:PORT] [--count N]"},
        {"history", "usage: lumetra-cli history --dir FOLDER [--since TIME] [--until TIME]"},
        {"trace", "usage: lumetra-cli trace --dir FOLDER --wave N --at TIME"},
        {"record", "usage: lumetra-cli record check --dir FOLDER"},
        {"preview", "usage: lumetra-cli preview --dir FOLDER --wave N --png FILE [--size WxH]"},
    };
    for (const auto& [command, first] : commands) {
        for (const char* help : {"--help", "-h"}) {
            // --dir /nonexistent follows the help flag, so exit 0 proves help is answered before
            // the folder is checked; rfind at 0 requires the usage line first, and the absence of
            // "commands:" rules out the general help.
            CliRun r = RunCli(std::string(command) + " " + help + " --dir /nonexistent", true);
            EXPECT_EQ(r.status, 0) << command << help << "\n" << r.out;
            EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out;
            EXPECT_EQ(r.out.find("commands:"), std::string::npos) << r.out;
        }
    }
    // The general help must contain each command's usage with the "usage: lumetra-cli " prefix
    // removed.
    CliRun all = RunCli("--help", true);
    EXPECT_EQ(all.status, 0);
    for (const auto& [command, first] : commands)
        EXPECT_NE(all.out.find(std::string(first).substr(std::string("usage: lumetra-cli ").size())),
                  std::string::npos)
            << all.out;
    // Here --help is the value of --dir, a folder of that name that does not exist, not a request
    // for help.
    CliRun value = RunCli("check --dir --help");
    EXPECT_NE(value.status, 0) << value.out;
    EXPECT_NE(value.out.find("does not exist"), std::string::npos) << value.out;
}

} // namespace
