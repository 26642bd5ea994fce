// The fleet's real parts for tests and benchmarks: a Mosquitto broker from a
// generated configuration and a throw-away PostgreSQL cluster, each on a free
// loopback port in a folder of its own; lumetra-collector as a process; and a
// small publisher that sends records built by the schema library.
//
// When the tests run as root the servers run as "nobody": PostgreSQL refuses
// root, and the broker would otherwise switch to a user of its own that
// cannot read the test's folder. Every child gets a signal when the test
// process dies, so a crashed test leaves no server behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct pg_conn PGconn;

namespace fleettest {

using Millis = std::chrono::milliseconds;

// A port that was free on 127.0.0.1 a moment ago.
int FreePort();

// Path of a program, or "" when it is not installed: "mosquitto",
// "mosquitto_passwd", "openssl", "initdb", "postgres".
std::string FindProgram(const std::string& name);

// Why the fleet's servers cannot run here ("" when they can).
std::string MissingServers();

// Writes a file with the given mode.
void WriteFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);
std::string ReadFile(const std::filesystem::path& path);

// A child process with its stdout and stderr appended to a log file.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // `serviceUser`: run as "nobody" when this process is root.
    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log, bool serviceUser,
               int deathSignal = 9);
    bool Running();
    void Signal(int signal);
    // Waits for the end; -1 when it did not end in time. The exit status
    // otherwise (128 + signal for a signal).
    int Wait(Millis limit);
    // SIGTERM, then SIGKILL after `limit`.
    void Stop(Millis limit = Millis(10000));
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a program to its end; its exit status (-1 when it could not start).
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log, bool serviceUser = false);

// A folder under the system's temporary folder that the service user may
// enter, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost, made with openssl.
struct Certificates {
    std::filesystem::path caFile, serverCert, serverKey;
    // True when made; `error` says why not.
    bool Make(const std::filesystem::path& dir, const std::string& name, std::string& error);
};

class Broker {
public:
    struct Options {
        bool tls = false;
        // Logins from a password file, and an ACL: the collector reads
        // "<prefix>/#", each station writes only "<prefix>/<its login>/#".
        std::map<std::string, std::string> users;
        std::string prefix = "lumetra";
        std::string collectorUser = "lumetra-collector";
    };
    Broker(const std::filesystem::path& dir, Options options);
    ~Broker();

    bool Start(std::string& error);
    void Stop();              // SIGTERM: the broker saves its sessions and queues
    void Kill();              // SIGKILL
    bool Running() { return process_.Running(); }
    int Port() const { return port_; }
    const std::filesystem::path& CaFile() const { return certs_.caFile; }
    std::string Log() const { return ReadFile(dir_ / "mosquitto.log"); }

private:
    std::filesystem::path dir_;
    Options options_;
    int port_ = 0;
    Certificates certs_;
    bool configured_ = false;
    Process process_;
};

class Postgres {
public:
    explicit Postgres(const std::filesystem::path& dir);
    ~Postgres();

    // Makes the cluster (from a template made once per build tree), starts it,
    // and creates the collector's login and database.
    bool Start(std::string& error);
    // A fast shutdown, as an administrator's "pg_ctl stop".
    void Stop();
    // Starts the same cluster again on the same port.
    bool Restart(std::string& error);
    int Port() const { return port_; }
    std::string Log() const { return ReadFile(dir_ / "postgres.log"); }

    // The collector's login: user, database, and a password file (mode 0600).
    std::string User() const { return "lumetra_collector"; }
    std::string Database() const { return "lumetra_fleet"; }
    std::filesystem::path PasswordFile() const { return dir_ / "collector.pass"; }

    // Runs one statement as the administrator and returns the first column
    // of the first row ("" on an error, with `error` set).
    std::string Scalar(const std::string& sql, std::string* error = nullptr);
    // Runs a statement as the administrator; false with `error`.
    bool Exec(const std::string& sql, std::string* error = nullptr);

private:
    bool Launch(std::string& error);
    std::string Conninfo() const;

    std::filesystem::path dir_;
    int port_ = 0;
    std::string superPassword_;
    Process process_;
};

// lumetra-collector as a process, its log in its own file.
class CollectorProcess {
public:
    CollectorProcess(std::filesystem::path log, std::vector<std::string> args);
    ~CollectorProcess();
    bool Start();
    // Waits until the log holds `text` (at or after byte `from`).
    bool WaitForLog(const std::string& text, Millis limit, std::size_t from = 0);
    std::string Log() const { return ReadFile(log_); }
    void Kill9();
    // SIGTERM; the exit status.
    int Stop();
    int Wait(Millis limit) { return process_.Wait(limit); }
    bool Running() { return process_.Running(); }
    pid_t Pid() const { return process_.Pid(); }

private:
    std::filesystem::path log_;
    std::vector<std::string> args_;
    Process process_;
};

// The command line of a collector for a broker and a cluster.
std::vector<std::string> CollectorArgs(const Broker& broker, const Postgres& pg,
                                       const std::string& clientId = "lumetra-collector");

// One record of a station's production record as `lumetra-cli history
// --format json` prints it: an emission on waveform seq % 32.
std::string EmissionEvent(const std::string& station, std::int64_t seq);
// The message of that record, built by the schema library.
std::string EmissionMessage(const std::string& station, std::int64_t seq);

// Publishes at QoS 1 through libmosquitto (its own network thread), keeping
// at most `window` messages unacknowledged, and resending after a reconnect
// as a station's outbox does.
class TestPublisher {
public:
    struct Options {
        std::string clientId = "test-publisher";
        std::string user, password, caFile;
        int window = 500;
    };
    TestPublisher(std::string host, int port, Options options);
    ~TestPublisher();

    // Connects and waits for the broker's answer. False with `error`: the
    // refusal (login, certificate) or a time-out.
    bool Connect(Millis limit, std::string& error);
    bool Publish(const std::string& topic, const std::string& payload, Millis limit = Millis(30000));
    // Publishes seq from … to as emissions of `station` under "lumetra".
    bool PublishRecords(const std::string& station, std::int64_t from, std::int64_t to,
                        const std::string& prefix = "lumetra");
    // Waits until the broker acknowledged everything published.
    bool WaitAcknowledged(Millis limit);
    // MQTT 5 reason codes of the PUBACKs that refused a message.
    std::vector<int> Refusals();

private:
    static void OnConnect(mosquitto*, void*, int, int, const mqtt5__property*);
    static void OnPublish(mosquitto*, void*, int, int, const mqtt5__property*);

    std::string host_;
    int port_;
    Options options_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connectResult_ = -1;
    long long published_ = 0, acknowledged_ = 0;
    std::vector<int> refusals_;
};

// The records PostgreSQL holds: count, distinct (station, seq), and the
// sequence numbers of one station.
struct StoredRecords {
    long long rows = 0;
    std::set<std::int64_t> seqs;
};
StoredRecords Stored(Postgres& pg, const std::string& station);

// Waits until `station` has `count` rows; returns what it has then.
StoredRecords WaitForRecords(Postgres& pg, const std::string& station, long long count, Millis limit);

// Whole seq range from … to (inclusive).
std::set<std::int64_t> Range(std::int64_t from, std::int64_t to);

} // namespace fleettest
