// Drain rate of the collector: a backlog of N records of one station queued
// in the broker for the collector's session, then the time from the
// collector's start until PostgreSQL holds them all. Runs against the
// servers of scripts/fleet-services.sh (scripts/fleet-bench.sh starts them).
//
//   fleet_drain_bench --broker-port P --database-port Q --database-password-file F [--count N]
//                     [--batch B] [--runs R] [--broker-pid PID]
//
// On a machine shared with other work the wall time says little, so it also
// prints the CPU time that the drain cost the collector, its PostgreSQL
// backend and (with --broker-pid) the broker, and the records per CPU second.
#include "fleetharness.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace fleettest;
using Clock = std::chrono::steady_clock;

namespace {

// Counts this station's rows over a new connection on every call, so each poll also pays for a
// connect. It returns -1 when the connection or the query fails, which is below any backlog size,
// so the drain loop just polls again.
long long CountRows(const std::string& conninfo, const std::string& station)
{
    // PQconnectdb hands back a connection object even when connecting fails, so PQfinish below
    // runs on every path.
    PGconn* c = PQconnectdb(conninfo.c_str());
    long long n = -1;
    if (PQstatus(c) == CONNECTION_OK) {
        const char* params[] = {station.c_str()};
        PGresult* r = PQexecParams(c, "SELECT count(*) FROM fleet_record WHERE station = $1", 1, nullptr, params,
                                   nullptr, nullptr, 0);
        // count(*) always yields exactly one row, so only the status needs checking before reading
        // row 0, column 0.
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
            n = std::atoll(PQgetvalue(r, 0, 0));
        PQclear(r);
    }
    PQfinish(c);
    return n;
}

// User and system CPU seconds of a process so far (0 when it is gone).
double CpuSeconds(long pid)
{
    // The process name in /proc/PID/stat sits in parentheses and may hold spaces or ')', so
    // parsing starts after the last ')'. Two characters past it is field 3, which is why the
    // counter starts at 3. Fields 14 and 15 are user and system time in clock ticks. For example,
    // 250 + 50 ticks at 100 ticks a second gives 3.0 s.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // A pid of 0 comes from an absent --broker-pid (atol of an empty string) or from a backend
    // that was never found; both report 0 CPU.
    if (pid <= 0 || close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Finds the PostgreSQL backend serving the collector by its application_name. It returns 0 until
// the collector has connected, and takes the first row if there are several.
long BackendPid(const std::string& conninfo)
{
    PGconn* c = PQconnectdb(conninfo.c_str());
    long pid = 0;
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, "SELECT pid FROM pg_stat_activity WHERE application_name = 'lumetra-collector'");
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            pid = std::atol(PQgetvalue(r, 0, 0));
        PQclear(r);
    }
    PQfinish(c);
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    // These are defaults that any "--name value" pair on the command line overrides.
    std::map<std::string, std::string> opt = {{"count", "100000"}, {"batch", "500"}, {"runs", "1"},
                                               {"database-name", "lumetra_fleet"},
                                               {"database-user", "lumetra_collector"}};
    // Arguments are read strictly in pairs, and substr(2) drops the leading dashes. Any name is
    // accepted, and a last flag with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
        opt[std::string(argv[i]).substr(2)] = argv[i + 1];
    for (const char* needed : {"broker-port", "database-port", "database-password-file"})
        if (opt.count(needed) == 0) {
            std::fprintf(stderr, "fleet_drain_bench: --%s is needed (scripts/fleet-bench.sh passes them)\n", needed);
            return 1;
        }
    const long long count = std::atoll(opt["count"].c_str());
    const int port = std::atoi(opt["broker-port"].c_str());
    std::string password = ReadFile(opt["database-password-file"]);
    // Only the first line of the password file is used, so a trailing newline does not end up in
    // the conninfo.
    password = password.substr(0, password.find('\n'));
    const std::string conninfo = "host=127.0.0.1 port=" + opt["database-port"] + " dbname=" + opt["database-name"] +
                                 " user=" + opt["database-user"] + " password=" + password + " sslmode=disable";
    // Both collector processes get the same broker client id, so the draining collector connects
    // under the id whose session the first collector set up.
    const std::vector<std::string> collectorArgs = {
        "--broker-host", "127.0.0.1", "--broker-port", opt["broker-port"], "--database-host", "127.0.0.1",
        "--database-port", opt["database-port"], "--database-name", opt["database-name"], "--database-user",
        opt["database-user"], "--database-password-file", opt["database-password-file"], "--database-sslmode",
        "disable", "--collector-batch", opt["batch"], "--broker-client-id", "bench-collector"};
    ScratchDir dir;

    for (int run = 1; run <= std::atoi(opt["runs"].c_str()); ++run) {
        // The pid and run number make the station unique, so CountRows counts only this run's
        // backlog and not rows left by earlier runs or invocations.
        const std::string station = "BENCH-" + std::to_string(::getpid()) + "-" + std::to_string(run);
        {
            // The session must exist before the backlog is queued for it.
            CollectorProcess first(dir / "first.log", collectorArgs);
            // The first collector is stopped as soon as it connects, so the backlog piles up in
            // the broker instead of being drained as it is published.
            if (!first.Start() || !first.WaitForLog("connected to the broker", Millis(30000))) {
                std::fprintf(stderr, "the collector did not connect:\n%s", first.Log().c_str());
                return 1;
            }
            first.Stop();
        }
        TestPublisher::Options options;
        options.clientId = "bench-" + station;
        options.window = 1000;
        TestPublisher pub("127.0.0.1", port, options);
        std::string error;
        if (!pub.Connect(Millis(10000), error)) {
            std::fprintf(stderr, "the publisher did not connect: %s\n", error.c_str());
            return 1;
        }
        // Queue time spans publishing until the broker has acknowledged every record, with a limit
        // of 10 minutes.
        auto queued = Clock::now();
        if (!pub.PublishRecords(station, 1, count) || !pub.WaitAcknowledged(Millis(600000))) {
            std::fprintf(stderr, "publishing the backlog failed\n");
            return 1;
        }
        double queueSeconds = std::chrono::duration<double>(Clock::now() - queued).count();

        // Without --broker-pid this is 0: both readings are 0, brokerCpu is 0, and the report says
        // "not measured".
        const long brokerPid = std::atol(opt["broker-pid"].c_str());
        // The broker runs throughout, so its cost is a difference of two readings. The collector
        // and its backend are fresh processes, so their totals (start-up included) are taken as
        // the drain's cost.
        const double brokerBefore = CpuSeconds(brokerPid);
        CollectorProcess collector(dir / ("drain-" + std::to_string(run) + ".log"), collectorArgs);
        // The clock starts before the process does, so the collector's start-up counts in the
        // drain time.
        auto start = Clock::now();
        collector.Start();
        long long rows = 0;
        long backend = 0;
        auto limit = start + std::chrono::minutes(10);
        // Polling stops when every row has arrived, after 10 minutes, or when the collector exits.
        // The 20 ms sleep plus the count query bound how precisely the end is seen.
        while ((rows = CountRows(conninfo, station)) < count && Clock::now() < limit && collector.Running()) {
            // The backend is looked up only until it is found, and stays 0 until the collector has
            // opened its database connection.
            if (backend == 0)
                backend = BackendPid(conninfo);
            std::this_thread::sleep_for(Millis(20));
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // CPU is read while the collector still runs. Once it is stopped its /proc entry
        // disappears and CpuSeconds would give 0.
        const double collectorCpu = CpuSeconds(collector.Pid());
        const double backendCpu = CpuSeconds(backend);
        const double brokerCpu = CpuSeconds(brokerPid) - brokerBefore;
        collector.Stop();
        // This also catches rows == -1, when the last count query failed.
        if (rows != count) {
            std::fprintf(stderr, "only %lld of %lld records arrived:\n%s", rows, count, collector.Log().c_str());
            return 1;
        }
        // For example, 100000 records drained in 12.5 s prints 8000 records/s.
        std::printf("run %d: queued %lld records in %.2f s; drained them into PostgreSQL in %.2f s: %.0f records/s "
                    "(goal: over 5000), batches of %s\n",
                    run, count, queueSeconds, seconds, static_cast<double>(count) / seconds, opt["batch"].c_str());
        const double cpu = collectorCpu + backendCpu + brokerCpu;
        std::printf("       CPU during the drain: collector %.2f s, its PostgreSQL backend %.2f s, broker %s; "
                    "%.0f records per CPU second\n",
                    collectorCpu, backendCpu,
                    brokerPid > 0 ? (std::to_string(brokerCpu).substr(0, 5) + " s").c_str() : "not measured",
                    cpu > 0 ? static_cast<double>(count) / cpu : 0.0);
    }
    return 0;
}
