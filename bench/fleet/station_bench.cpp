// Stations against the real broker, collector and PostgreSQL (started here,
// as the fleet's tests start them).
//
//   fleet_station_bench window [--count 100000] [--max-rate R] [--record-every MS]
//     A station's backlog of --count events drains while the window's event
//     loop runs (offscreen): the fleet line at the window's foot refreshing,
//     an emission recorded every --record-every ms (100) on the window's
//     thread as detection does. Prints the drain time into PostgreSQL and the
//     longest event-loop stall (goal: under 50 ms) and recording call.
//
//   fleet_station_bench stations [--stations 10] [--rate 20] [--seconds 300]
//     --stations stations, each recording --rate emissions a second for
//     --seconds and reporting them; then the latency from emission to row in
//     PostgreSQL (p50, p99, max) and the rows lost and duplicated (goal: 0).
#include "fleetharness.h"

#include "fleetstatus.h"
#include "messages.h"
#include "productionrecord.h"
#include "programfolder.h"
#include "stationreporter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace fleettest;
using Clock = std::chrono::steady_clock;

namespace {

// Prints every message to stderr and answers every question with false.
class QuietSink : public lumetra::MessageSink {
public:
    void Show(const std::string& text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
    bool Ask(const std::string&, const std::string&) override { return false; }
};

// Members are built in declaration order, so dir exists before pg is given a path inside it. They
// are destroyed in reverse order: collector, broker, PostgreSQL, then the scratch directory.
struct Servers {
    ScratchDir dir;
    Postgres pg{dir / "pg"};
    std::unique_ptr<Broker> broker;
    std::unique_ptr<CollectorProcess> collector;

    // Starts PostgreSQL, then the broker, then the collector. The || stops at the first server
    // that fails, and the collector must log its broker connection within 30 s.
    bool Start()
    {
        std::string missing = MissingServers();
        if (!missing.empty()) {
            std::fprintf(stderr, "%s\n", missing.c_str());
            return false;
        }
        std::string error;
        broker = std::make_unique<Broker>(dir / "broker", Broker::Options{});
        if (!pg.Start(error) || !broker->Start(error)) {
            std::fprintf(stderr, "the servers did not start: %s\n", error.c_str());
            return false;
        }
        collector = std::make_unique<CollectorProcess>(dir / "collector.log", CollectorArgs(*broker, pg));
        if (!collector->Start() || !collector->WaitForLog("connected to the broker", Millis(30000))) {
            std::fprintf(stderr, "the collector did not connect:\n%s", collector->Log().c_str());
            return false;
        }
        return true;
    }

    // The where text is pasted into the SQL as it stands. A result that is not a number reads as
    // 0.
    long long Rows(const std::string& where)
    {
        return std::atoll(pg.Scalar("SELECT count(*) FROM fleet_record WHERE " + where).c_str());
    }
};

// Writes the station's fleet settings into system.ini, pointing the report at the local broker's
// port and passing --max-rate as MaxRate.
void WriteStationIni(const std::filesystem::path& folder, const std::string& station, int port, int maxRate)
{
    WriteFile(folder / "system.ini", "[FLEET]\nReport=on\nHost=127.0.0.1\nPort=" + std::to_string(port) +
                                         "\nStation=" + station + "\nRetrySeconds=1\nMaxRate=" +
                                         std::to_string(maxRate) + "\n");
}

// The wave cycles through 0 to 31 with the index; for example, i = 70 gives wave 6. Peak and
// duration are fixed.
lumetra::EmissionRecord Emission(long long i)
{
    lumetra::EmissionRecord e;
    e.wave = static_cast<int>(i % 32);
    e.peakW = 150;
    e.durationMs = 20;
    return e;
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs two phases on the same event loop. First comes 10 s with the link off, as a baseline. Then
// the link starts and runs until the backlog and everything recorded since is in PostgreSQL, or 15
// minutes pass.
int Window(std::map<std::string, std::string>& opt, int argc, char** argv)
{
    const long long count = std::atoll(opt["count"].c_str());
    const int recordEvery = std::atoi(opt["record-every"].c_str());
    Servers servers;
    if (!servers.Start())
        return 1;
    const std::filesystem::path folder = servers.dir / "station";
    std::filesystem::create_directories(folder);
    const std::string station = "BENCH-W";
    WriteStationIni(folder, station, servers.broker->Port(), std::atoi(opt["max-rate"].c_str()));
    lumetra::SetProgramFolder(folder);

    QuietSink sink;
    lumetra::ProductionRecord record(&sink);
    record.SetStation(station);
    record.SetUser("bench");
    if (record.Open(lumetra::RecordFilePath(folder)) != lumetra::ProductionRecord::kOpened) {
        std::fprintf(stderr, "the record did not open: %s\n", record.Problem().c_str());
        return 1;
    }
    std::vector<lumetra::EmissionRecord> backlog;
    for (long long i = 0; i < count; ++i)
        backlog.push_back(Emission(i));
    // The whole backlog is written in one call before any link exists, so it is all waiting when
    // reporting starts.
    if (record.RecordEmissions(backlog) != static_cast<int>(count)) {
        std::fprintf(stderr, "the backlog was not recorded\n");
        return 1;
    }

    // A platform the caller set is kept; otherwise offscreen is used, so no display is needed.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QWidget window;
    window.resize(400, 60);
    lumetra::CFleetStatus line(&window);
    line.setGeometry(10, 20, 380, 22);
    window.show();

    // PostgreSQL is asked from a thread of its own: the window's thread
    // must only carry what Lumetra's carries.
    std::atomic<long long> stored{0};
    std::atomic<bool> watching{true};
    // The watcher polls every 200 ms and publishes the count through the atomic that the done
    // timer reads. The flag stops it, and it must be joined before the function returns, or the
    // std::thread destructor would terminate the program.
    std::thread watcher([&] {
        while (watching) {
            stored = servers.Rows("station = '" + station + "'");
            std::this_thread::sleep_for(Millis(200));
        }
    });

    // The backlog took indices 0 to count-1, so new emissions continue from count.
    long long recorded = count;
    long long queued = count; // when the link starts
    double longestStall = 0, longestRecord = 0;
    std::vector<double> stalls;
    QElapsedTimer beat;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    const int beatMs = 5;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        // Each beat measures the gap since the previous one, and anything beyond the 5 ms period
        // counts as a stall. For example, a 12.3 ms gap is a 7.3 ms stall, and a gap shorter than
        // 5 ms counts as 0.
        const double gap = static_cast<double>(beat.nsecsElapsed()) / 1e6;
        beat.restart();
        const double stall = std::max(0.0, gap - beatMs);
        stalls.push_back(stall);
        longestStall = std::max(longestStall, stall);
    });
    QTimer emitter;
    QObject::connect(&emitter, &QTimer::timeout, [&] {
        const auto t = Clock::now();
        // Only a successful recording advances the index, so recorded is always the number of
        // emissions actually written.
        if (record.RecordEmission(Emission(recorded)) > 0)
            ++recorded;
        longestRecord = std::max(longestRecord, Ms(Clock::now() - t));
        line.Wake();
    });
    auto start = Clock::now();
    double seconds = 0;
    QTimer done;
    // The drain ends when the backlog is in; then the machine stops and the
    // last emissions follow.
    QObject::connect(&done, &QTimer::timeout, [&] {
        // seconds == 0 means the drain is not yet timed. The first check that finds the queued
        // count stored fixes the time and stops new emissions. The loop then quits once everything
        // recorded is stored.
        if (seconds == 0 && stored.load() >= queued) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            emitter.stop();
        }
        if ((seconds > 0 && stored.load() >= recorded) || Clock::now() - start > std::chrono::minutes(15))
            app.quit();
    });
    // First the same loop with the link off: what the machine alone costs.
    beat.start();
    heartbeat.start(beatMs);
    emitter.start(recordEvery);
    // The done timer is not running yet, so this single shot is the only thing that ends the
    // baseline phase.
    QTimer::singleShot(10000, &app, &QApplication::quit);
    app.exec();
    // The baseline figures are kept and reset, so the link phase is measured on its own.
    const double baselineStall = longestStall, baselineRecord = longestRecord;
    longestStall = longestRecord = 0;
    stalls.clear();

    // Emissions recorded during the baseline join the backlog, so the drain is judged against
    // everything written before the link starts.
    queued = recorded;
    line.Start(folder, record, sink);
    // If reporting did not start, the watcher is still stopped and joined before returning.
    if (!line.Reporting()) {
        watching = false;
        watcher.join();
        return 1;
    }
    // The clock is reset so the drain time leaves out the baseline phase.
    start = Clock::now();
    done.start(100);
    app.exec();
    emitter.stop();
    heartbeat.stop();
    line.Stop();
    watching = false;
    watcher.join();
    // The final count is read after the line has stopped, since the watcher's last value can be up
    // to 200 ms old.
    stored = servers.Rows("station = '" + station + "'");

    std::sort(stalls.begin(), stalls.end());
    // The stalls are sorted ascending. For example, with 2000 beats the p99 is element 1980.
    const double p99 = stalls.empty() ? 0 : stalls[stalls.size() * 99 / 100];
    std::printf("backlog of %lld events (MaxRate %s/s) in PostgreSQL after %.1f s (%.0f records/s); %lld more "
                "recorded while it drained, %lld of all %lld in PostgreSQL at the end\n",
                queued, opt["max-rate"].c_str(), seconds, seconds > 0 ? static_cast<double>(queued) / seconds : 0.0,
                recorded - queued, stored.load(), recorded);
    std::printf("window's event loop: longest stall %.1f ms (goal: under 50 ms), p99 %.2f ms over %zu beats of "
                "%d ms; longest recording of an emission %.1f ms\n",
                longestStall, p99, stalls.size(), beatMs, longestRecord);
    std::printf("the same for 10 s before, with the link off: longest stall %.1f ms, longest recording %.1f ms\n",
                baselineStall, baselineRecord);
    // The exit status is 0 only when every recorded emission is in PostgreSQL.
    return stored.load() == recorded ? 0 : 1;
}

int Stations(std::map<std::string, std::string>& opt)
{
    const int stations = std::atoi(opt["stations"].c_str());
    const int rate = std::atoi(opt["rate"].c_str());
    const int seconds = std::atoi(opt["seconds"].c_str());
    // Bad arguments exit with 2, which keeps them apart from the run failures that exit with 1.
    if (stations < 1 || rate < 1 || seconds < 1) {
        std::fprintf(stderr, "--stations, --rate and --seconds take whole numbers from 1\n");
        return 2;
    }
    Servers servers;
    if (!servers.Start())
        return 1;

    // Each station owns its record and reporter. recorded is written only by that station's own
    // thread and read after the threads are joined.
    struct Station {
        std::string name;
        std::filesystem::path folder;
        std::unique_ptr<lumetra::ProductionRecord> record;
        std::unique_ptr<fleet::StationReporter> reporter;
        long long recorded = 0;
    };
    QuietSink sink;
    // The vector is sized once, before any thread starts. The threads hold references to its
    // elements, and it never grows afterwards.
    std::vector<Station> all(static_cast<std::size_t>(stations));
    for (int i = 0; i < stations; ++i) {
        Station& s = all[static_cast<std::size_t>(i)];
        s.name = "BENCH-" + std::to_string(i + 1);
        s.folder = servers.dir / s.name;
        std::filesystem::create_directories(s.folder);
        s.record = std::make_unique<lumetra::ProductionRecord>(&sink);
        s.record->SetStation(s.name);
        if (s.record->Open(lumetra::RecordFilePath(s.folder)) != lumetra::ProductionRecord::kOpened) {
            std::fprintf(stderr, "%s: the record did not open\n", s.name.c_str());
            return 1;
        }
        fleet::StationSettings settings;
        settings.report = true;
        settings.host = "127.0.0.1";
        settings.port = servers.broker->Port();
        settings.station = s.name;
        settings.retrySeconds = 1;
        s.reporter = std::make_unique<fleet::StationReporter>(settings);
        std::string problem;
        // A nonzero result is a failure, and the problem text says why.
        if (s.reporter->Start(s.record->File(), problem) != 0) {
            std::fprintf(stderr, "%s: %s\n", s.name.c_str(), problem.c_str());
            return 1;
        }
    }
    std::printf("%d stations, %d emissions a second each, for %d s\n", stations, rate, seconds);
    // The header is flushed so it appears before the long run, even when stdout is a pipe.
    std::fflush(stdout);

    // Each station's machine on a thread of its own, at a steady pace.
    std::vector<std::thread> machines;
    const auto start = Clock::now();
    // For example, a rate of 20 gives a 50000 µs period.
    const auto period = std::chrono::microseconds(1000000 / rate);
    for (Station& s : all)
        machines.emplace_back([&s, start, period, seconds] {
            const auto end = start + std::chrono::seconds(seconds);
            // Each emission is scheduled from start rather than from the previous call, so a slow
            // recording does not push later ones back. For example, 300 s at 20 a second gives
            // 6000 attempts per station.
            for (auto next = start; next < end; next += period) {
                std::this_thread::sleep_until(next);
                if (s.record->RecordEmission(Emission(s.recorded)) > 0)
                    ++s.recorded;
                s.reporter->Wake();
            }
        });
    for (std::thread& t : machines)
        t.join();

    long long recorded = 0;
    for (const Station& s : all)
        recorded += s.recorded;
    const auto limit = Clock::now() + std::chrono::minutes(5);
    long long rows = 0;
    // The bench waits up to 5 minutes for the rows of all bench stations to reach the total
    // recorded.
    while ((rows = servers.Rows("station LIKE 'BENCH-%'")) < recorded && Clock::now() < limit)
        std::this_thread::sleep_for(Millis(200));
    for (Station& s : all)
        s.reporter->Stop();
    servers.collector->Stop();

    // Latency in milliseconds is taken from the gap between each row's time and received columns.
    const std::string latency = "extract(epoch FROM received - time) * 1000";
    // percentile_cont interpolates between rows, so p50 and p99 can fall between stored latencies.
    auto pct = [&](const char* p) {
        return std::atof(servers.pg
                             .Scalar(std::string("SELECT percentile_cont(") + p + ") WITHIN GROUP (ORDER BY " +
                                     latency + ") FROM fleet_record WHERE station LIKE 'BENCH-%'")
                             .c_str());
    };
    const double p50 = pct("0.5"), p99 = pct("0.99");
    const double worst = std::atof(
        servers.pg.Scalar("SELECT max(" + latency + ") FROM fleet_record WHERE station LIKE 'BENCH-%'").c_str());
    // Distinct (station, seq) pairs give both figures: recorded minus distinct is lost, and rows
    // minus distinct is duplicated.
    const long long distinct = std::atoll(
        servers.pg.Scalar("SELECT count(DISTINCT (station, seq)) FROM fleet_record WHERE station LIKE 'BENCH-%'")
            .c_str());
    // The collector's own count of messages that came twice (stored once).
    const std::string log = servers.collector->Log();
    const auto at = log.rfind("records stored, ");
    // The number is read right after the last occurrence of the 16-character text "records stored,
    // ". It is -1 when the log has no such line.
    const long long duplicates = at == std::string::npos ? -1 : std::atoll(log.c_str() + at + 16);

    std::printf("recorded %lld emissions; PostgreSQL holds %lld rows (%lld distinct): lost %lld (goal 0), "
                "duplicated rows %lld (goal 0); messages the collector received twice %lld\n",
                recorded, rows, distinct, recorded - distinct, rows - distinct, duplicates);
    std::printf("latency from emission to row: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", p50, p99, worst);
    // The exit status is 0 only with nothing lost and nothing duplicated.
    return recorded == distinct && rows == distinct ? 0 : 1;
}

} // namespace

// argv[1] chooses the mode, and option pairs are read from argv[2] on. An unknown or missing mode
// prints the usage and exits with 2.
int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    std::map<std::string, std::string> opt = {{"count", "100000"}, {"max-rate", "1000"}, {"record-every", "100"},
                                              {"stations", "10"},   {"rate", "20"},        {"seconds", "300"}};
    for (int i = 2; i + 1 < argc; i += 2)
        opt[std::string(argv[i]).substr(2)] = argv[i + 1];
    if (mode == "window")
        return Window(opt, argc, argv);
    if (mode == "stations")
        return Stations(opt);
    std::fprintf(stderr, "usage: fleet_station_bench window [--count N] [--max-rate R] [--record-every MS]\n"
                         "       fleet_station_bench stations [--stations N] [--rate R] [--seconds S]\n");
    return 2;
}
