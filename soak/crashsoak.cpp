// The crash soak: runs saves and downloads (lumetra-cli download against the
// simulated card), start-up loads of folders with missing or incomplete
// files (lumetra-cli check) and every other writer through the core library
// (lw-soak-writer: "User.xml", "WaveTips.xml", "RunDatas.xml", each
// multi-key change of "system.ini" and the logs), kills each with SIGKILL at
// a random moment, many of them aimed inside a file write, and checks every
// data file after each kill: it exists, parses, has its element count and
// holds either the old or the new content, never a mix ("system.ini" as a
// whole, and every group of keys that belong together complete); every log
// row is whole; and no temporary file is left after the next load, also
// beside the target of a data file that is a link. The production record beside
// them: after every kill it passes the record check and holds every event it
// held before, a download that ran to its end is in it, and every emission
// lumetra-cli monitor printed (it prints after recording) survives the kill
// of the monitor.
//
//     lw-crash-soak [--kills N] [--seed S] [--work DIR] [--cli PATH] [--sim PATH] [--writer PATH]
//
// Exit status 0 when nothing was found.
#include "atomicfile.h"
#include "inifile.h"
#include "recordquery.h"
#include "wavedatafiles.h"
#include "wavemodel.h"
#include "xmldocument.h"

#include <iterator>

#include <pugixml.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Snapshot = std::map<std::string, std::optional<std::string>>;

std::mt19937_64 g_random;

double Uniform(double from, double to)
{
    return std::uniform_real_distribution<double>(from, to)(g_random);
}

int Below(int n)
{
    return static_cast<int>(g_random() % static_cast<std::uint64_t>(n));
}

std::optional<std::string> ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- the program folder ---------------------------------------------------

const char* const kLogFolders[] = {"WaveChange", "WaveModifylog", "log"};

// "WaveTips.xml" is a link to a file outside the program folder, as an
// installation that shares its notes has it.
const char kLinkedFile[] = "WaveTips.xml";
const char kLinkTarget[] = "shared-tips.xml";

// The writers lw-soak-writer runs, each one change.
const char* const kWriterKinds[] = {"users", "notes", "rundata", "wobble", "settings",
                                    "draw",  "fetched", "limits", "logs"};

// Data files by path relative to the folder. Snapshots of the waveform
// snapshot logs ("WaveLog") hold a time, so they are checked by form.
std::vector<std::string> DataFiles()
{
    std::vector<std::string> files = {"Datas.xml",  "VQ.xml",       "PowerCorrect.xml", "system.ini",
                                      "User.xml",   kLinkedFile,    "RunDatas.xml"};
    for (int n = 0; n < lumetra::kWaveCount; ++n)
        files.push_back("WaveData/WaveData_" + std::to_string(n) + ".xml");
    return files;
}

std::vector<std::string> SnapshotLogs()
{
    std::vector<std::string> files;
    for (int n = 0; n < lumetra::kWaveCount; ++n)
        files.push_back("WaveLog/Wave" + std::to_string(n) + ".csv");
    return files;
}

Snapshot Take(const fs::path& folder)
{
    Snapshot s;
    for (const std::string& f : DataFiles())
        s[f] = ReadFile(folder / f);
    return s;
}

// Temporary files of ours in the folders where data files are replaced, and
// beside the linked file's target.
std::vector<fs::path> Temporaries(const fs::path& folder, const fs::path& outside)
{
    std::vector<fs::path> found;
    for (const fs::path& dir : {folder, folder / "WaveData", folder / "WaveLog", outside}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (lumetra::IsTemporaryFileName(it->path().filename().string()))
                found.push_back(it->path());
    }
    return found;
}

// The number of children of the root a data file must have, or -1 when its
// text does not parse as that file.
int ChildCount(const std::string& bytes, const char* root)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.data(), bytes.size()))
        return -1;
    pugi::xml_node r = doc.child(root);
    if (!r)
        return -1;
    int n = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling())
        n += c.type() == pugi::node_element ? 1 : 0;
    return n;
}

// "system.ini" holds the soak's port, and every group of keys one change
// writes together is there whole or not at all: a program of four keys out
// of five is a program nobody entered.
bool WholeSettings(const std::string& bytes)
{
    const lumetra::IniDocument ini = lumetra::IniDocument::Parse(bytes);
    std::string value;
    if (!ini.Get("COMPORT", "Port", value) || value != "1")
        return false;
    auto group = [&](const std::string& section, std::initializer_list<const char*> keys) {
        int present = 0, count = 0;
        for (const char* key : keys) {
            present += ini.Get(section, key, value) ? 1 : 0;
            ++count;
        }
        return present == 0 || present == count;
    };
    bool whole = group("DRAW", {"IP", "EPort", "XMAX", "YMAX"});
    for (int m = 0; m < 4; ++m)
        whole = whole && group("Mode" + std::to_string(m), {"DIA", "FREQ", "Type", "XFator", "YFator"});
    // The system settings' four keys in their four sections.
    int settings = 0;
    for (const auto& [section, key] : {std::pair{"WOBBLE", "EN"}, std::pair{"SETTING", "K"},
                                       std::pair{"Language", "LanguageType"}, std::pair{"FOCUS", "F"}})
        settings += ini.Get(section, key, value) ? 1 : 0;
    whole = whole && (settings == 0 || settings == 4);
    int limits = 0;
    for (const char* prefix : {"E", "L", "H"})
        for (int n = 0; n < lumetra::kWaveCount; ++n)
            limits += ini.Get("PowerLimit", prefix + std::to_string(n), value) ? 1 : 0;
    return whole && (limits == 0 || limits == 96);
}

// Every row of a log is whole: the file ends with a line end, and each row
// the soak's writer made ends as it was written.
bool WholeLog(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0)
        return false;
    std::size_t start = 0;
    for (std::size_t end = bytes.find("\r\n"); end != std::string::npos; end = bytes.find("\r\n", start)) {
        const std::string_view line(bytes.data() + start, end - start);
        const std::size_t row = line.find("soak,");
        if (row != std::string_view::npos &&
            (line.size() < 4 || line.substr(line.size() - 4) != ",end" ||
             line.find("soak,", row + 1) != std::string_view::npos))
            return false;
        start = end + 2;
    }
    return true;
}

std::vector<fs::path> LogFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const char* sub : kLogFolders) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder / sub, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file())
                files.push_back(it->path());
    }
    return files;
}

// Whether a data file's content is whole: it parses and has its element count.
bool Whole(const std::string& name, const std::string& bytes)
{
    if (name == "system.ini")
        return WholeSettings(bytes);
    if (name == "User.xml") {
        const int n = ChildCount(bytes, "UserInfo");
        return n >= 1 && (n - 1) % 3 == 0;
    }
    if (name == kLinkedFile)
        return ChildCount(bytes, "Tips") == lumetra::kWaveCount;
    if (name == "RunDatas.xml")
        return ChildCount(bytes, "Datas") == 3;
    if (name == "Datas.xml")
        return ChildCount(bytes, "Datas") == 3;
    if (name == "VQ.xml")
        return ChildCount(bytes, "PowerCur") == 21;
    if (name == "PowerCorrect.xml")
        return ChildCount(bytes, "PowerCorrect") == 32;
    // A waveform file holds every element of its rows (rows beyond its count
    // that an older file kept are no harm: the reader skips them).
    lumetra::XmlDocument doc;
    if (ChildCount(bytes, "Datas") < 0 || !doc.LoadBuffer(bytes))
        return false;
    lumetra::WaveProgram wave;
    bool created = false;
    return lumetra::ReadWaveformDocument(doc, wave, created) == 0 && !created &&
           ChildCount(bytes, "Datas") >= 1 + 6 * wave.iCommandCounts + 12;
}

// A snapshot log: one record row of eight texts.
bool WholeSnapshotLog(const std::string& bytes)
{
    if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0 || bytes.rfind("修订日期=", 0) != 0)
        return false;
    int commas = 0, lines = 0;
    for (char c : bytes) {
        commas += c == ',';
        lines += c == '\n';
    }
    return lines == 1 && commas >= 7;
}

// ---- processes --------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const fs::path& out = {})
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        const int stdoutFd = out.empty() ? null : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(stdoutFd, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Write events of a program folder: temporary files created and data files
// renamed into place.
class WriteWatch {
public:
    WriteWatch(const fs::path& folder, const fs::path& outside)
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const fs::path& dir : {folder, folder / "WaveData", folder / "WaveLog", outside}) {
            fs::create_directories(dir);
            ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
        }
    }
    ~WriteWatch() { ::close(fd_); }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Events that arrived, waiting up to `ms` for the first.
    int Take(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return 0;
        alignas(inotify_event) char buf[8192];
        int events = 0;
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (char* at = buf; at < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(at);
                std::string name = e->len ? e->name : "";
                if ((e->mask & IN_CREATE) ? lumetra::IsTemporaryFileName(name) : !name.empty())
                    ++events;
                at += sizeof(inotify_event) + e->len;
            }
        }
        return events;
    }
    void Drain() { Take(0); }

private:
    int fd_ = -1;
};

struct Timing {
    double runtimeMs = 0;
    int writeEvents = 0;
};

// Runs a command to its end, counting its write events.
Timing RunWhole(const std::vector<std::string>& args, const fs::path& folder, const fs::path& outside)
{
    WriteWatch watch(folder, outside);
    const auto start = Clock::now();
    pid_t pid = Spawn(args);
    Timing t;
    for (;;) {
        t.writeEvents += watch.Take(1);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
    }
    t.writeEvents += watch.Take(0);
    t.runtimeMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return t;
}

// Runs a command and kills it after `afterEvents` write events and a further
// `delayUs`, or `atMs` after its start when `afterEvents` is 0. False when
// it ended by itself first.
bool RunAndKill(const std::vector<std::string>& args, const fs::path& folder, const fs::path& outside,
                int afterEvents, double delayUs, double atMs)
{
    WriteWatch watch(folder, outside);
    const auto start = Clock::now();
    pid_t pid = Spawn(args);
    int events = 0;
    Clock::time_point killAt = afterEvents > 0 ? Clock::time_point::max()
                                               : start + std::chrono::microseconds(static_cast<long>(atMs * 1000));
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return false;
        const auto now = Clock::now();
        if (now >= killAt)
            break;
        if (afterEvents > 0) {
            events += watch.Take(1);
            if (events >= afterEvents && killAt == Clock::time_point::max())
                killAt = Clock::now() + std::chrono::microseconds(static_cast<long>(delayUs));
        } else {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(killAt - now).count();
            if (left > 200)
                std::this_thread::sleep_for(std::chrono::microseconds(left - 100));
        }
    }
    ::kill(pid, SIGKILL);
    Wait(pid);
    return true;
}

// ---- the folder's content between runs ----------------------------------------

// A waveform the save accepts: rows of SPT, WAIT, SPR, OUT ending in STOP,
// powers up to 200 W, QCW at 1 Hz or CW.
lumetra::WaveProgram RandomWave()
{
    lumetra::WaveProgram w;
    w.iCommandCounts = 0;
    const int rows = 1 + Below(8);
    double power = 0;
    for (int r = 0; r < rows; ++r) {
        lumetra::AppendRow(w);
        const int choice = Below(4);
        const int command[] = {1, 3, 2, 4};
        lumetra::ChooseCommand(w, r, command[choice], "high level");
        lumetra::WaveCommand& row = w.rows[static_cast<std::size_t>(r)];
        const double next = 1 + Below(200);
        if (choice == 0 && next != power) {
            row.dParameterOne = 0.5 * (1 + Below(40));
            row.dParameterTwo = power = next;
        } else if (choice == 1) {
            row.dParameterOne = 0.25 * (1 + Below(40));
        } else if (choice == 2 && next != power) {
            row.dParameterOne = 1 + Below(50);
            row.dParameterTwo = power = next;
        }
    }
    lumetra::AppendRow(w); // STOP
    w.iCWorQCW = Below(2);
    w.dForeQunecy = 1;
    w.iPulseorLevel = 2 + Below(2);
    return w;
}

// The waveform's file as an older writer or a hand edit might have left it:
// numbers without six decimals and stale rows beyond its count, so that the
// save's file differs from it.
std::string OddWaveFile(const lumetra::WaveProgram& w, int staleRows)
{
    lumetra::WaveProgram longer = w;
    longer.iCommandCounts = std::min(w.iCommandCounts + staleRows, lumetra::kMaxRows);
    for (int r = w.iCommandCounts; r < longer.iCommandCounts; ++r) {
        longer.rows[static_cast<std::size_t>(r)].strCommand = "WAIT";
        longer.rows[static_cast<std::size_t>(r)].dParameterOne = 3;
    }
    lumetra::XmlDocument doc;
    lumetra::BuildWaveformDocument(doc, longer);
    std::string text = doc.ToString();
    const std::string count = "<iCommandCountsGroup>" + std::to_string(longer.iCommandCounts) + "<";
    text.replace(text.find(count), count.size(), "<iCommandCountsGroup>" + std::to_string(w.iCommandCounts) + "<");
    for (std::size_t at; (at = text.find(".000000<")) != std::string::npos;)
        text.erase(at, 7);
    return text;
}

struct Totals {
    int kills = 0;
    int aimed = 0;
    int insideSave = 0;     // a save was under way: a temporary file, or some but not all of its files replaced
    int tempAfterKill = 0;  // temporary files seen right after a kill
    int corrupt = 0;        // a data file that does not parse or lacks elements
    int missing = 0;        // a data file that existed and is gone
    int mixed = 0;          // a data file that is neither the old nor the new content
    int leftover = 0;       // temporary files still there after the next load
    int tornRows = 0;       // a log row cut short
    int checkedFiles = 0;
    int recordKills = 0;    // kills of lumetra-cli monitor while it recorded
    int recordFaults = 0;   // a record check that failed, or events lost
};

// Events in the production record, or -1 when it cannot be read.
long long RecordEvents(const fs::path& folder, long long* emissions = nullptr)
{
    lumetra::sql::Database db;
    if (db.Open(lumetra::RecordFilePath(folder).string(), SQLITE_OPEN_READONLY) != SQLITE_OK)
        return fs::exists(lumetra::RecordFilePath(folder)) ? -1 : 0;
    sqlite3_busy_timeout(db.Handle(), 2000);
    lumetra::RecordReader reader(db);
    if (emissions != nullptr) {
        lumetra::RecordFilter f;
        f.kind = lumetra::RecordKind::Emission;
        *emissions = reader.Count(f);
    }
    return reader.Count({});
}

// The record check after a kill; a failure is counted and told.
void CheckRecord(const fs::path& folder, int kill, long long& known, Totals& totals)
{
    std::vector<std::string> report;
    if (fs::exists(lumetra::RecordFilePath(folder)) && lumetra::CheckRecordFile(lumetra::RecordFilePath(folder), report) != 0) {
        ++totals.recordFaults;
        std::cout << "record check failed after kill " << kill << ":";
        for (const std::string& line : report)
            std::cout << " " << line << ";";
        std::cout << "\n";
    }
    const long long now = RecordEvents(folder);
    if (now < known) {
        ++totals.recordFaults;
        std::cout << "record lost events after kill " << kill << ": " << known << " before, " << now << " now\n";
    }
    known = std::max(known, now);
}

void Report(const Totals& t, std::ostream& out)
{
    out << "kills " << t.kills << " (aimed at writes " << t.aimed << ", inside a save " << t.insideSave
        << "): corrupt " << t.corrupt << ", missing " << t.missing << ", mixed " << t.mixed
        << ", torn log rows " << t.tornRows << ", temporary files after the kill " << t.tempAfterKill
        << ", left after the next load " << t.leftover << " (" << t.checkedFiles << " file checks); production record: "
        << t.recordKills << " kills while recording emissions, faults " << t.recordFaults << std::endl;
}

const char kUsage[] =
    "usage: lw-crash-soak [--kills N] [--seed S] [--work DIR] [--cli PATH] [--sim PATH] [--writer PATH]\n";

} // namespace

int main(int argc, char** argv)
{
    int kills = 1000;
    std::uint64_t seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    fs::path work;
    std::string cli = LUMETRA_CLI, sim = LW_CARD_SIM, writer = LW_SOAK_WRITER;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i], v = argv[i + 1];
        if (o == "--kills")
            kills = std::stoi(v);
        else if (o == "--seed")
            seed = std::stoull(v);
        else if (o == "--work")
            work = v;
        else if (o == "--cli")
            cli = v;
        else if (o == "--sim")
            sim = v;
        else if (o == "--writer")
            writer = v;
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::cerr << kUsage;
        return 2;
    }
    g_random.seed(seed);
    const bool ownWork = work.empty();
    if (ownWork) {
        std::string pattern = (fs::temp_directory_path() / "lw-soak-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return 1;
        work = pattern;
    }
    const fs::path folder = work / "folder", reference = work / "reference";
    const fs::path outside = work / "outside", referenceOutside = work / "reference-outside";
    fs::create_directories(folder / "WaveData");
    fs::create_directories(outside);
    fs::create_directories(folder / "language");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LUMETRA_LANGUAGE_DIR, ec))
        fs::copy_file(e.path(), folder / "language" / e.path().filename(), fs::copy_options::overwrite_existing);
    WriteFile(folder / "system.ini", "[COMPORT]\r\nPort=1\r\n[LOGIN]\r\nEnable=0\r\n");
    WriteFile(folder / "comports.ini", "COM1=" + (folder / "card-line").string() + "\n");
    std::cout << "crash soak: " << kills << " kills, seed " << seed << ", folder " << folder.string() << std::endl;

    // The simulated card, ended when our end of its stdin closes.
    int toSim[2];
    if (::pipe2(toSim, O_CLOEXEC) != 0)
        return 1;
    pid_t simPid = ::fork();
    if (simPid == 0) {
        ::dup2(toSim[0], 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string link = (folder / "card-line").string();
        // Short emissions, each started by SIGUSR1 from the monitor rounds.
        ::execl(sim.c_str(), sim.c_str(), "--link", link.c_str(), "--quit-on-stdin-eof", "--max-emission", "300",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toSim[0]);
    for (int i = 0; i < 100 && !fs::exists(folder / "card-line"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // A first start creates every file; the users and notes exist from then
    // on (a first "User.xml" hashes its default passwords anew each time).
    fs::create_symlink(outside / kLinkTarget, folder / kLinkedFile);
    Wait(Spawn({cli, "check", "--dir", folder.string()}));
    for (const char* kind : {"users", "notes", "rundata"})
        Wait(Spawn({writer, folder.string(), kind, "1"}));

    Totals totals;
    long long knownEvents = 0;
    while (totals.kills < kills) {
        // Every fifth round watches emissions: lumetra-cli monitor records each
        // before it prints it, the machine is triggered a few times, and the
        // monitor is killed at a random moment.
        if (Below(5) == 0) {
            long long emissionsBefore = 0;
            RecordEvents(folder, &emissionsBefore);
            const fs::path out = work / "monitor.out";
            const pid_t monitor = Spawn({cli, "monitor", "--dir", folder.string(), "--device",
                                         (folder / "card-line").string()},
                                        out);
            const double killAtMs = Uniform(100, 2500);
            const auto start = Clock::now();
            int triggers = 0;
            while (std::chrono::duration<double, std::milli>(Clock::now() - start).count() < killAtMs) {
                if (triggers < 6 && std::chrono::duration<double, std::milli>(Clock::now() - start).count() > 150.0 + triggers * 350.0) {
                    ::kill(simPid, SIGUSR1);
                    ++triggers;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::kill(monitor, SIGKILL);
            Wait(monitor);
            ++totals.kills;
            ++totals.recordKills;
            long long printed = 0;
            if (auto text = ReadFile(out)) {
                for (std::size_t at = text->find("  waveform "); at != std::string::npos; at = text->find("  waveform ", at + 1))
                    ++printed;
            }
            CheckRecord(folder, totals.kills, knownEvents, totals);
            long long emissionsAfter = 0;
            RecordEvents(folder, &emissionsAfter);
            if (emissionsAfter - emissionsBefore < printed) {
                ++totals.recordFaults;
                std::cout << "record lost emissions after kill " << totals.kills << ": " << printed << " printed, "
                          << emissionsAfter - emissionsBefore << " recorded\n";
            }
            if (totals.kills % 100 == 0)
                Report(totals, std::cout);
            continue;
        }
        // This round's old content, and what its command is: a download, a
        // start-up load, or one of the other writers.
        const int choice = Below(10);
        const bool download = choice < 3;
        const bool load = choice == 3;
        const int wave = Below(lumetra::kWaveCount);
        std::vector<std::string> args;
        if (!download && !load) {
            args = {writer, folder.string(), kWriterKinds[Below(static_cast<int>(std::size(kWriterKinds)))],
                    std::to_string(g_random() % 1000000000)};
        } else if (download) {
            // The save needs a maximum power above every power of the list.
            lumetra::WaveTable settings;
            settings.iNewWaveNumber = Below(lumetra::kWaveCount);
            settings.dMaxPower = 200;
            lumetra::WriteSettings(folder, settings);
            WriteFile(folder / "WaveData" / ("WaveData_" + std::to_string(wave) + ".xml"),
                      OddWaveFile(RandomWave(), Below(4)));
            args = {cli, "download", "--dir", folder.string(), "--wave", std::to_string(wave)};
        } else {
            // The files a start-up creates; the others are the writers'.
            for (const std::string& f : DataFiles())
                if (f != "system.ini" && f != "User.xml" && f != kLinkedFile && f != "RunDatas.xml" && Below(4) == 0)
                    fs::remove(folder / f);
            for (int i = 0; i < 3; ++i) {
                std::string file = "WaveData/WaveData_" + std::to_string(Below(lumetra::kWaveCount)) + ".xml";
                if (auto text = ReadFile(folder / file); text && text->find("<iNumber1Group>") != std::string::npos)
                    WriteFile(folder / file, text->substr(0, text->find("\t<iNumber1Group>")) + "</Datas>\n");
            }
            args = {cli, "check", "--dir", folder.string()};
        }
        const Snapshot before = Take(folder);
        Snapshot logsBefore;
        for (const std::string& f : SnapshotLogs())
            logsBefore[f] = ReadFile(folder / f);

        // The same command run to its end on a copy gives the new content;
        // a download there goes to no card, after the same save. The copy's
        // linked file points at a copy of its target.
        fs::remove_all(reference);
        fs::remove_all(referenceOutside);
        fs::create_directories(reference);
        fs::copy(outside, referenceOutside, fs::copy_options::recursive);
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name == "card-line" || name == "language" || name == kLinkedFile ||
                name.rfind(lumetra::kRecordFileName, 0) == 0 ||
                std::find(std::begin(kLogFolders), std::end(kLogFolders), name) != std::end(kLogFolders))
                continue;
            fs::copy(e.path(), reference / name, fs::copy_options::recursive);
        }
        fs::create_symlink(referenceOutside / kLinkTarget, reference / kLinkedFile);
        std::vector<std::string> refArgs = args;
        if (refArgs[0] == writer)
            refArgs[1] = reference.string();
        else
            refArgs[3] = reference.string();
        if (download) {
            refArgs.push_back("--device");
            refArgs.push_back((work / "no-card").string());
        }
        const Timing timing = RunWhole(refArgs, reference, referenceOutside);
        const Snapshot after = Take(reference);

        // The run that is killed: most kills land a little after one of the
        // write events the command makes, the others anywhere in its run.
        const bool aim = timing.writeEvents > 0 && Below(10) < 7;
        const bool killed = aim ? RunAndKill(args, folder, outside, 1 + Below(timing.writeEvents), Uniform(0, 3000), 0)
                                : RunAndKill(args, folder, outside, 0, 0, Uniform(0, timing.runtimeMs * 1.3 + 20));
        if (!killed) {
            // A download that ran to its end is in the record.
            const long long now = RecordEvents(folder);
            if (download && now <= knownEvents) {
                ++totals.recordFaults;
                std::cout << "record misses a download that ended by itself\n";
            }
            knownEvents = std::max(knownEvents, now);
            Wait(Spawn({cli, "check", "--dir", folder.string()}));
            continue;
        }
        ++totals.kills;
        totals.aimed += aim ? 1 : 0;

        // Right after the kill: every data file is the old or the new one.
        const std::vector<fs::path> temps = Temporaries(folder, outside);
        totals.tempAfterKill += static_cast<int>(temps.size());
        int replaced = 0, toReplace = 0;
        for (const std::string& f : DataFiles()) {
            const std::optional<std::string> now = ReadFile(folder / f);
            const std::optional<std::string>& old = before.at(f);
            const std::optional<std::string>& fresh = after.at(f);
            ++totals.checkedFiles;
            if (old != fresh) {
                ++toReplace;
                replaced += now == fresh ? 1 : 0;
            }
            if (now == old || now == fresh)
                continue;
            if (!now) {
                ++totals.missing;
                std::cout << "missing after kill " << totals.kills << ": " << f << "\n";
            } else if (!Whole(f, *now)) {
                ++totals.corrupt;
                std::cout << "corrupt after kill " << totals.kills << ": " << f << "\n";
            } else {
                ++totals.mixed;
                std::cout << "mixed after kill " << totals.kills << ": " << f << "\n";
            }
        }
        for (const std::string& f : SnapshotLogs()) {
            const std::optional<std::string> now = ReadFile(folder / f);
            if (now == logsBefore.at(f))
                continue;
            ++totals.checkedFiles;
            if (!now) {
                ++totals.missing;
                std::cout << "missing after kill " << totals.kills << ": " << f << "\n";
            } else if (!WholeSnapshotLog(*now)) {
                ++totals.corrupt;
                std::cout << "corrupt after kill " << totals.kills << ": " << f << "\n";
            }
        }
        for (const fs::path& log : LogFiles(folder)) {
            ++totals.checkedFiles;
            if (const auto bytes = ReadFile(log); bytes && !WholeLog(*bytes)) {
                ++totals.tornRows;
                std::cout << "torn row after kill " << totals.kills << ": " << log.string() << "\n";
            }
        }
        if (!temps.empty() || (replaced > 0 && replaced < toReplace))
            ++totals.insideSave;
        CheckRecord(folder, totals.kills, knownEvents, totals);

        // The next load removes the leftovers and completes what is missing.
        Wait(Spawn({cli, "check", "--dir", folder.string()}));
        for (const fs::path& t : Temporaries(folder, outside)) {
            ++totals.leftover;
            std::cout << "left after the next load (kill " << totals.kills << "): " << t.string() << "\n";
        }
        for (const std::string& f : DataFiles()) {
            const std::optional<std::string> now = ReadFile(folder / f);
            if (!now) {
                ++totals.missing;
                std::cout << "missing after the next load (kill " << totals.kills << "): " << f << "\n";
            } else if (!Whole(f, *now)) {
                ++totals.corrupt;
                std::cout << "corrupt after the next load (kill " << totals.kills << "): " << f << "\n";
            }
        }
        if (totals.kills % 100 == 0)
            Report(totals, std::cout);
    }

    ::close(toSim[1]);
    Wait(simPid);
    if (totals.kills % 100 != 0)
        Report(totals, std::cout);
    if (ownWork)
        fs::remove_all(work, ec);
    const bool clean = totals.corrupt == 0 && totals.missing == 0 && totals.mixed == 0 && totals.leftover == 0 &&
                       totals.tornRows == 0 && totals.recordFaults == 0;
    std::cout << (clean ? "nothing found" : "FOUND faults") << std::endl;
    return clean ? 0 : 1;
}
