// A station's link to the fleet: every event of its production record, in
// sequence order, as one message at QoS 1 to "<prefix>/<station>/<kind>".
//
// The record is the outbox. An event counts as delivered only when the
// broker acknowledged it and everything before it; that mark is kept in the
// record ("fleet_delivery"), so a broker outage, a restart or a kill -9
// loses nothing and at worst sends an event again, which the collector
// stores once by (station, seq). The link runs on a thread of its own at a
// bounded rate; the window only reads its state. One program of a folder
// reports at a time (a lock beside the record); another waits its turn.
#pragma once

#include "stationsettings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mqtt5__property;

namespace lumetra {
class RecordReader;
namespace sql {
class Database;
}
} // namespace lumetra

namespace fleet {

struct LinkStatus {
    enum class State { Off, Waiting, Connecting, Connected, Down };
    State state = State::Off;
    long long queued = 0;           // events the broker has not acknowledged
    std::int64_t deliveredThrough = 0; // every event up to this seq is
    std::string problem;            // the operator's text of the last fault; "" after a good connection
    unsigned problemSerial = 0;     // raised when a new problem is named
};

class StationReporter {
public:
    explicit StationReporter(StationSettings settings);
    ~StationReporter();
    StationReporter(const StationReporter&) = delete;
    StationReporter& operator=(const StationReporter&) = delete;

    // Checks the password file (refused, with `problem`, when others may
    // read it) and starts reporting the record in `recordFile`, which the
    // caller has opened (and so brought to this version) already.
    int Start(const std::filesystem::path& recordFile, std::string& problem);
    // Writes the delivery mark and disconnects; events not acknowledged stay
    // queued for the next start.
    void Stop();
    // New events were recorded: send them now instead of at the next look.
    void Wake();
    LinkStatus Status() const;
    const StationSettings& Settings() const { return settings_; }

    // "Fleet: connected, 3 queued", and the problem when there is one.
    static std::string StatusText(const LinkStatus& status);

private:
    void Run();
    bool OpenRecord(lumetra::sql::Database& db);
    bool TakeLock();
    void Connect();
    void Drop(const std::string& problem, bool now);
    void SendMore(lumetra::sql::Database& db);
    void Acknowledged(int mid, int reason);
    void WriteMark(lumetra::sql::Database& db);
    void CountQueued(lumetra::sql::Database& db);
    void SetState(LinkStatus::State state);
    void Name(const std::string& problem);
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    StationSettings settings_;
    std::filesystem::path recordFile_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool woken_ = false;
    LinkStatus status_;

    // The thread's own.
    int lockFd_ = -1;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    std::chrono::steady_clock::time_point connectStarted_{};
    std::chrono::steady_clock::time_point nextAttempt_{};
    int retryMs_ = 1000;
    std::int64_t delivered_ = 0;    // acknowledged with everything before it
    std::int64_t markWritten_ = 0;
    std::int64_t lastSent_ = 0;
    std::map<int, std::int64_t> midSeq_;      // message id → seq
    std::map<std::int64_t, bool> inFlight_;   // seq → acknowledged
    double tokens_ = 0;
    std::chrono::steady_clock::time_point tokensAt_{};
    std::string lastLibraryError_;
    std::string pendingProblem_;
    std::unique_ptr<lumetra::RecordReader> reader_;
};

} // namespace fleet
