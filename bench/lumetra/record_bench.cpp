// The production record's costs, a program run by hand (offscreen Qt):
//
//   lumetra_record_bench cost [--events N]
//       recording one emission on the caller's thread, as the windows do:
//       median and p99 over N emissions (default 5000) into a record that
//       already holds 100,000 events
//   lumetra_record_bench large [--emissions N] [--revisions R] [--keep DIR]
//       a record of N emissions (default 1,000,000) over 100 days and R
//       revisions (default 10,000): its file size, `lumetra-cli history` for
//       one waveform over one day, and the history window opened and
//       scrolled to its end
//   lumetra_record_bench count [--seconds S]
//       the detection poll against the simulated card pacing its line at
//       9600 baud while the machine fires 20 ms pulses 10 times a second
//       (default 60 s): emissions the card counted against those reported
#include "autocheck.h"
#include "historydlg.h"
#include "productionrecord.h"
#include "recordencoder.h"
#include "recordquery.h"
#include "revision.h"
#include "serialport.h"
#include "../../tests/support/simprocess.h"
#include "../../tests/support/tempdir.h"

#include <QApplication>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace lumetra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A duration as fractional milliseconds.
double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Messages go to stderr, and every question is answered no.
struct Quiet : MessageSink {
    void Show(const std::string& text) override { std::cerr << "message: " << text << "\n"; }
    bool Ask(const std::string&, const std::string&) override { return false; }
};

// A clock the bench moves by hand: Fn returns a callback that reads now on each call, so advancing
// now moves the record's time. The callback holds this, so the ManualClock must outlive whatever
// keeps it; in Large it is declared before the record.
struct ManualClock {
    std::int64_t now = LocalMs(LocalTime{2026, 1, 1, 6, 0, 0, 0});
    LocalClock Fn()
    {
        return [this] { return FromLocalMs(now); };
    }
};

// Searches from argv[2] on, argv[1] being the part's name; the first match that has a word after
// it gives that word, otherwise the fallback. A name standing as the last word is ignored.
std::string Option(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == name)
            return argv[i + 1];
    return fallback;
}

// A waveform of ten rows whose powers depend on `variant`.
std::string Content(int wave, int variant)
{
    // Rows 1 to 9 alternate SPT and WAIT, SPT on even indexes, with times 10 to 18 and powers 50 +
    // (variant·7 + r·13 + wave) mod 150, so 50 to 199; wave 0, variant 0, row index 1 gives 63.
    // Row 10 is STOP.
    WaveProgram w;
    w.iCommandCounts = 10;
    for (int r = 0; r < 9; ++r)
        w.rows[static_cast<std::size_t>(r)] = {r + 1, "NULL", r % 2 == 0 ? "SPT" : "WAIT", 10.0 + r, "",
                                               50.0 + (variant * 7 + r * 13 + wave) % 150};
    w.rows[9] = {10, "NULL", "STOP", 0, "", 0};
    return RevisionText(w, 200, 100);
}

int Cost(int argc, char** argv)
{
    const int events = std::stoi(Option(argc, argv, "--events", "5000"));
    testsupport::TempDir dir;
    Quiet quiet;
    ProductionRecord record(&quiet);
    record.SetStation("bench");
    record.SetUser("管理员");
    if (record.Open(RecordFilePath(dir.path())) != ProductionRecord::kOpened)
        return 1;
    // The 100,000 filler events go in through one RecordEmissions call before any timing, so every
    // timed emission lands in a record already that large.
    std::vector<EmissionRecord> filler(100000);
    for (auto& e : filler) {
        e.wave = 3;
        e.peakW = 150;
        e.durationMs = 20;
    }
    record.RecordEmissions(filler);
    std::vector<double> ms;
    // Waves cycle through 0 to 31; a RecordEmission result of 0 is taken as failure and ends the
    // bench with 1.
    for (int i = 0; i < events; ++i) {
        EmissionRecord e;
        e.wave = i % 32;
        e.peakW = 150;
        e.durationMs = 20;
        e.laserPeakW = 148.5;
        const auto start = Clock::now();
        if (record.RecordEmission(e) == 0)
            return 1;
        ms.push_back(Ms(Clock::now() - start));
    }
    std::sort(ms.begin(), ms.end());
    // With 5000 samples the median is index 2500 and p99 index 4950 of the sorted times.
    const double median = ms[ms.size() / 2];
    const double p99 = ms[ms.size() * 99 / 100];
    std::printf("record one emission: median %.3f ms, p99 %.3f ms, max %.3f ms over %d (goal: median under 1 ms)\n",
                median, p99, ms.back(), events);
    return 0;
}

int Large(int argc, char** argv)
{
    const long long emissions = std::stoll(Option(argc, argv, "--emissions", "1000000"));
    const int revisions = std::stoi(Option(argc, argv, "--revisions", "10000"));
    const std::string keep = Option(argc, argv, "--keep", "");
    testsupport::TempDir scratch;
    // With --keep, the record is built in that folder, which is created if needed and cleared of
    // an old record file, and it stays there afterwards; otherwise the temporary folder holds it.
    const fs::path dir = keep.empty() ? scratch.path() : fs::path(keep);
    fs::create_directories(dir);
    fs::remove(RecordFilePath(dir));
    Quiet quiet;
    ManualClock clock;
    // The record takes the hand-moved clock, so event times follow clock.now rather than the wall
    // clock.
    ProductionRecord record(&quiet, clock.Fn());
    record.SetStation("bench");
    record.SetUser("管理员");
    if (record.Open(RecordFilePath(dir)) != ProductionRecord::kOpened)
        return 1;

    const auto built = Clock::now();
    // Revisions: saved, the last of each waveform downloaded.
    for (int i = 0; i < revisions; ++i) {
        const int wave = i % 32;
        record.RecordSave(wave, Content(wave, i / 32));
        if (i + 32 >= revisions) {
            DownloadRecord d;
            d.wave = wave;
            d.content = Content(wave, i / 32);
            d.recordSha256 = Sha256Hex(d.content);
            d.cardVersion = "5C";
            d.outcome = outcome::kActivated;
            d.stage = "done";
            record.RecordDownload(d);
        }
    }
    // Emissions over 100 days, in batches that share a moment.
    const int batch = 100;
    // Milliseconds between batches, with 100 days spread over emissions/batch moments: the default
    // 1,000,000 emissions give 10,000 batches and a step of 864,000 ms. The max(1, …) keeps a
    // count below 100 from dividing by zero.
    const std::int64_t step = 100LL * 86'400'000 / std::max<long long>(1, emissions / batch);
    // A fixed seed, so every run writes the same events.
    std::mt19937 random(7);
    std::vector<EmissionRecord> group(batch);
    for (long long done = 0; done < emissions; done += batch) {
        for (auto& e : group) {
            e.wave = static_cast<int>(random() % 32);
            // About one event in 20 is unsampled and then has neither peakW nor laserPeakW;
            // sampled peaks fall in 100 to 199 W, and durations in 20 to 29.99 ms.
            e.sampled = random() % 20 != 0;
            e.peakW = e.sampled ? std::optional<double>(static_cast<double>(100 + random() % 100)) : std::nullopt;
            e.durationMs = 20.0 + static_cast<double>(random() % 1000) / 100.0;
            e.laserPeakW = e.sampled ? std::optional<double>(99.5 + static_cast<double>(random() % 100)) : std::nullopt;
            e.source = EmissionSource::Detection;
        }
        record.RecordEmissions(group);
        clock.now += step;
    }
    // The write-ahead log is checkpointed and truncated first, so the file size read next includes
    // every page.
    record.Db().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const double buildS = Ms(Clock::now() - built) / 1000;
    const auto bytes = fs::file_size(RecordFilePath(dir));
    std::printf("record of %lld emissions and %d revisions: %.1f MB (goal under 150 MB), built in %.0f s\n", emissions,
                revisions, static_cast<double>(bytes) / 1e6, buildS);

    // lumetra-cli history for one waveform over one day (the 50th).
    const std::string day = IsoTime(LocalMs(LocalTime{2026, 2, 19, 0, 0, 0, 0})).substr(0, 10);
    std::vector<double> cli;
    long long lines = 0;
    // Seven runs of the command-line tool, each timed from popen to pclose so that process start
    // is included; the middle of the sorted times, index 3, is printed.
    for (int run = 0; run < 7; ++run) {
        const auto start = Clock::now();
        const std::string command = std::string(LUMETRA_CLI) + " history --dir " + dir.string() +
                                    " --wave 7 --since " + day + " --until " + day + " --format csv";
        std::FILE* out = ::popen(command.c_str(), "r");
        char buffer[65536];
        long long n = 0;
        std::size_t got;
        // Output is read in 64 KiB blocks and its newlines are counted; the event count printed is
        // that total less one for the CSV's first line.
        while ((got = std::fread(buffer, 1, sizeof buffer, out)) > 0)
            n += std::count(buffer, buffer + got, '\n');
        ::pclose(out);
        cli.push_back(Ms(Clock::now() - start));
        lines = n - 1;
    }
    std::sort(cli.begin(), cli.end());
    std::printf("lumetra-cli history --wave 7 over %s (%lld events): median %.1f ms of 7 runs, whole process "
                "(goal under 50 ms)\n",
                day.c_str(), lines, cli[3]);

    // The history window, opened and scrolled to its end.
    int qargc = 1;
    char name[] = "lumetra_record_bench";
    char* qargv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt gets its own argc and argv with the offscreen platform forced, and the application
    // outlives every dialog built in the loop.
    QApplication app(qargc, qargv);
    PowerLimitTable limits;
    std::vector<double> window;
    // Five openings, each timed from construction through the scroll, a forced paint via grab and
    // one round of events; the first also prints the model's rows and the pages its pager read.
    // The middle of the sorted times, index 2, is printed.
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        CHistoryDlg dialog(record, limits, quiet);
        dialog.show();
        auto* table = dialog.findChild<QTableView*>("3109");
        table->scrollToBottom();
        dialog.grab(); // painted, with the rows it shows read
        QCoreApplication::processEvents();
        window.push_back(Ms(Clock::now() - start));
        if (run == 0)
            std::printf("history window: %d rows, %d pages read\n", dialog.Model().rowCount(),
                        dialog.Model().Pager().PagesRead());
    }
    std::sort(window.begin(), window.end());
    std::printf("history window opened and scrolled to the end: median %.1f ms of 5 (goal under 300 ms)\n", window[2]);
    return 0;
}

int Count(int argc, char** argv)
{
    const int seconds = std::stoi(Option(argc, argv, "--seconds", "60"));
    testsupport::TempDir dir;
    // A 20 ms pulse in slot 0, held by the card from its start.
    WaveProgram w;
    w.iCWorQCW = 0;
    w.iCommandCounts = 3;
    w.rows[0] = {1, "NULL", "SPT", 0.001, "", 150};
    w.rows[1] = {2, "NULL", "WAIT", 20, "", 150};
    w.rows[2] = {3, "NULL", "STOP", 0, "", 0};
    EncodeInputs inputs;
    inputs.dMaxPower = 200;
    inputs.k = 100;
    WaveRecord bytes{};
    if (EncodeRecord(w, inputs, bytes).code != kEncodeOk)
        return 1;
    // The encoded record is written as hex to slot0.hex in the folder the simulator gets with
    // --load-dir, and the simulator fires it every 100 ms.
    std::ofstream(dir.path() / "slot0.hex") << RecordHex(bytes) << "\n";
    testsupport::SimProcess card(LW_CARD_SIM, {"--pace", "--load-dir", dir.path().string(), "--trigger-every", "100",
                                               "--quit-on-stdin-eof"});
    if (!card.Started())
        return 1;
    CPortMap map;
    map.SetDevicePath(1, card.FirstLine());
    CSerialPort port(map);
    Quiet quiet;
    // The link gets a sleeper that returns at once.
    CardLink link(port, quiet, [](std::chrono::milliseconds) {});
    link.OpenPort(1);
    AutoCheckPoller poller(link);
    long long sampled = 0, counted = 0, ticks = 0;
    std::optional<std::int64_t> first, last;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // Each loop sleeps whatever the tick left of kAutoCheckPeriodMs, so polls stay one period
    // apart; a tick longer than the period is followed at once.
    const auto period = std::chrono::milliseconds(kAutoCheckPeriodMs);
    while (Clock::now() < end) {
        const auto begun = Clock::now();
        TickOutcome t = poller.Tick();
        ++ticks;
        // The emission count at the first valid counters is the baseline, so emissions before
        // polling began are not compared.
        if (t.countersValid) {
            if (!first)
                first = poller.values.emissionCount;
            last = poller.values.emissionCount;
        }
        for (const EmissionEvent& e : t.emissions)
            (e.sampled ? sampled : counted)++;
        const auto spent = Clock::now() - begun;
        if (spent < period)
            std::this_thread::sleep_for(period - spent);
    }
    // The machine stops firing (an empty slot is selected); the emissions
    // still under way or unsettled come out with the next polls.
    card.Write("select 31\n");
    // Ten more polls after slot 31 is selected add their reports to the totals, while the baseline
    // stays the same.
    for (int i = 0; i < 10; ++i) {
        for (const EmissionEvent& e : poller.Tick().emissions)
            (e.sampled ? sampled : counted)++;
        std::this_thread::sleep_for(period);
    }
    // fired is the card's count since the baseline, which is 0 if no counters were ever valid; the
    // exit status is 0 only when the reports match it exactly.
    const long long fired = poller.values.emissionCount - first.value_or(0);
    std::printf("%d s of 20 ms pulses every 100 ms at 9600 baud, %lld polls: the card counted %lld, reported %lld "
                "(%lld sampled, %lld counted only) (goal: exact)\n",
                seconds, ticks, fired, sampled + counted, sampled, counted);
    port.Close(1);
    return fired == sampled + counted ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // The first argument picks the part; anything else prints the usage and returns 2.
    const std::string part = argc > 1 ? argv[1] : "";
    if (part == "cost")
        return Cost(argc, argv);
    if (part == "large")
        return Large(argc, argv);
    if (part == "count")
        return Count(argc, argv);
    std::cerr << "usage: lumetra_record_bench cost|large|count [options] (see the source's head)\n";
    return 2;
}
