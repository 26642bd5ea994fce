/*
 * Runs one collection: a stop signal sets a flag that every wait and loop checks, the Collector
 * connects PostgreSQL first and then loops reading broker messages into a batch, stores each batch
 * in one call, and writes the broker's queued acknowledgements only after that store succeeds.
 * Receive is the link's callback and fills batch_ and held_ during link_.Read; Commit empties
 * them; Finish makes one last store attempt on a stop. Broker reconnects, database connects and
 * commit retries share one backoff from 250 ms up to 5 s. The exit status becomes 1 only when the
 * store answers kStoreRefused.
 */
#include "collector.h"

#include "brokerlink.h"
#include "collectorlog.h"
#include "fleetmessage.h"
#include "recordstore.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include <poll.h>

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Written by the signal handler and read by the main loop; volatile sig_atomic_t is the type a
// handler may set and the loop will see.
volatile std::sig_atomic_t gStop = 0;

void OnStopSignal(int) { gStop = 1; }

void InstallSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a wait ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a write to a socket the peer has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Waits, ending early on a stop signal.
void Pause(milliseconds ms)
{
    // poll with no descriptors is only a timed sleep; because the handlers are installed without
    // SA_RESTART, a signal cuts it short. No wait at all once gStop is set or for a zero duration.
    if (!gStop && ms.count() > 0)
        ::poll(nullptr, 0, static_cast<int>(ms.count()));
}

// Doubling from 250 ms gives waits of 250, 500, 1000, 2000, 4000, then 5000 ms from then on.
constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLongestRetry{5000};

class Collector {
public:
    // settings_ keeps a reference, so the caller's settings must outlive the Collector, as
    // RunCollector's argument does. log_ is declared before link_, so it is constructed first and
    // link_ receives a live log. 2 * batch is capped at 65535, the largest receive maximum MQTT 5
    // can carry: a batch of 500 gives a window of 1000.
    explicit Collector(const CollectorSettings& s)
        // The broker's window is two batches, so the next one arrives while
        // this one commits; only one batch is ever read before its commit.
        : settings_(s), store_(s.database, s.broker.clientId), link_(s.broker, std::min(65535, 2 * s.batch), log_)
    {
        // Receive runs inside link_.Read on this same thread, so batch_ and held_ are touched by
        // one thread only.
        link_.SetReceiver([this](const mosquitto_message& m) { Receive(m); });
    }

    // Returns Finish's exit status; the loop ends on a stop signal or when Commit returns false.
    int Run()
    {
        log_.Line("starting: broker " + settings_.broker.host + ":" + std::to_string(settings_.broker.Port()) +
                  (settings_.broker.tls ? " (TLS)" : "") + ", topics " +
                  SubscriptionFor(settings_.broker.prefix, settings_.broker.share) + ", PostgreSQL " +
                  settings_.database.host + ":" + std::to_string(settings_.database.port) + "/" +
                  settings_.database.name + ", batches of up to " + std::to_string(settings_.batch));
        // The database first: nothing is taken from the broker before it can be kept.
        if (!ConnectStore())
            return Finish();
        milliseconds retry = kFirstRetry;
        auto nextAttempt = Clock::now();
        auto nextSummary = Clock::now() + std::chrono::minutes(1);
        while (!gStop) {
            // While disconnected: commit what is held, log a new problem, and wait for nextAttempt
            // in slices of at most 200 ms before a single Connect.
            if (link_.GetState() == BrokerLink::State::Disconnected) {
                // Messages read before the link went down are kept; their
                // acknowledgements are lost with it, so the broker sends them
                // again and they count as duplicates.
                if (held_ > 0 && !Commit())
                    break;
                TellLink();
                auto now = Clock::now();
                if (now < nextAttempt) {
                    Pause(std::min(std::chrono::duration_cast<milliseconds>(nextAttempt - now), milliseconds(200)));
                    continue;
                }
                if (!link_.Connect())
                    TellLink();
                // The delay doubles after every attempt, successful or not, and returns to 250 ms
                // only once the link reports Connected.
                nextAttempt = Clock::now() + retry;
                retry = std::min(retry * 2, kLongestRetry);
                continue;
            }
            // In Connecting, neither branch runs and the loop goes on to Read below.
            if (link_.GetState() == BrokerLink::State::Connected) {
                retry = kFirstRetry;
                // After a connect Problem() is empty, so TellLink clears toldProblem_ and the same
                // failure is logged again if it comes back later.
                TellLink();
            }
            // With nothing held the read waits up to 500 ms; with a batch open it waits only until
            // batchStart_ + batchMs, never below zero. With batchMs 1000 and a batch opened 700 ms
            // ago, timeout is 300.
            int timeout = 500;
            if (held_ > 0) {
                auto left = std::chrono::duration_cast<milliseconds>(batchStart_ + milliseconds(settings_.batchMs) -
                                                                     Clock::now());
                timeout = static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
            }
            // The limit keeps a batch at most settings_.batch long: with batch 100 and 40 held, up
            // to 60 more are read. Writing is allowed only while nothing is held, since a write
            // would send the acknowledgements of messages not yet committed.
            link_.Read(timeout, settings_.batch - held_, held_ == 0);
            // A batch is committed when full, when its time is up, or when the link has gone down.
            bool due = held_ >= settings_.batch ||
                       Clock::now() >= batchStart_ + milliseconds(settings_.batchMs) ||
                       link_.GetState() == BrokerLink::State::Disconnected;
            if (held_ > 0 && due) {
                if (!Commit())
                    break;
                // Flushing after the commit means every acknowledgement written covers a stored
                // message.
                link_.Flush();
            }
            // Once a minute, independent of batches.
            if (Clock::now() >= nextSummary) {
                Summary();
                nextSummary = Clock::now() + std::chrono::minutes(1);
            }
        }
        return Finish();
    }

private:
    // Retries transient failures with the shared backoff, logging an error only when its text
    // differs from the last one; kStoreRefused ends the run with status 1. Returns false on a stop
    // signal.
    bool ConnectStore()
    {
        milliseconds retry = kFirstRetry;
        std::string told;
        while (!gStop) {
            std::string error;
            int rc = store_.Connect(true, error);
            if (rc == kStoreOk) {
                log_.Line("PostgreSQL " + settings_.database.host + ":" + std::to_string(settings_.database.port) +
                          "/" + settings_.database.name + " ready (schema version " +
                          std::to_string(kStoreSchemaVersion) + ")");
                return true;
            }
            if (rc == kStoreRefused) {
                log_.Line(error);
                exitStatus_ = 1;
                return false;
            }
            if (error != told)
                log_.Line(error + "; trying again");
            told = error;
            Pause(retry);
            retry = std::min(retry * 2, kLongestRetry);
        }
        return false;
    }

    // held_ counts every message read, including those dropped below, so a rejected message still
    // fills the batch and is acknowledged at the next flush. The first message of a batch starts
    // its clock.
    void Receive(const mosquitto_message& m)
    {
        if (held_++ == 0)
            batchStart_ = Clock::now();
        // A null topic or a negative payload length is read as empty.
        std::string_view topic = m.topic != nullptr ? m.topic : "";
        std::string_view payload(static_cast<const char*>(m.payload), static_cast<std::size_t>(std::max(0, m.payloadlen)));
        FleetMessage message;
        std::string error;
        int rc = CheckMessage(settings_.broker.prefix, topic, payload, message, error);
        if (rc != kMessageOk) {
            ++dropped_;
            log_.Dropped("dropped a message on \"" + Printable(topic) + "\" (" + std::to_string(payload.size()) +
                         " bytes): " + MessageResultName(rc) + ": " + Printable(error, 300));
            return;
        }
        batch_.push_back(std::move(message));
    }

    // Stores the batch, waiting for PostgreSQL as long as it takes: until it
    // is back nothing more is read and nothing is acknowledged.
    bool Commit()
    {
        // The test fault waits for a stop and sets holding_, so Finish neither stores nor flushes
        // and Close skips DISCONNECT.
        if (settings_.fault == "hold-batch") {
            log_.Line("fault hold-batch: holding " + std::to_string(held_) +
                      " received messages, neither storing nor acknowledging them");
            while (!gStop)
                Pause(milliseconds(200));
            holding_ = true;
            return false;
        }
        milliseconds retry = kFirstRetry;
        bool told = false;
        auto remind = Clock::now() + std::chrono::minutes(10);
        // Loops until the batch is stored, refused, or a stop arrives; a lost connection is
        // reopened first, and batch_ stays untouched between tries.
        while (true) {
            std::string error;
            int rc = kStoreOk;
            if (!store_.Connected())
                rc = store_.Connect(true, error);
            BatchOutcome outcome;
            if (rc == kStoreOk)
                rc = store_.Store(batch_, outcome, error);
            if (rc == kStoreOk) {
                if (told)
                    log_.Line("PostgreSQL is back: stored the " + std::to_string(held_) + " messages held");
                Tell(outcome);
                batch_.clear();
                held_ = 0;
                return true;
            }
            if (rc == kStoreRefused) {
                log_.Line(error);
                exitStatus_ = 1;
                holding_ = true;
                return false;
            }
            // Once per outage, and a reminder now and then while it lasts.
            if (!told || Clock::now() >= remind) {
                log_.Line(std::string(told ? "PostgreSQL still cannot store: " : "PostgreSQL cannot store now: ") +
                          error + "; holding " + std::to_string(held_) +
                          " received messages unacknowledged until it can");
                told = true;
                remind = Clock::now() + std::chrono::minutes(10);
            }
            // On a stop during an outage the batch is left unacknowledged, so the broker sends it
            // again to the next run.
            if (gStop) {
                holding_ = true;
                return false;
            }
            Pause(retry);
            retry = std::min(retry * 2, kLongestRetry);
        }
    }

    // Adds the store's counts; conflicts and rejected rows count as dropped and go through the
    // rate-limited Dropped log.
    void Tell(const BatchOutcome& outcome)
    {
        stored_ += outcome.inserted;
        duplicates_ += outcome.duplicates;
        for (const auto& key : outcome.conflicts)
            log_.Dropped("dropped " + Printable(key) + ": that sequence number arrived before with another content; "
                                                       "the first one is kept");
        for (const auto& text : outcome.rejected)
            log_.Dropped("dropped " + Printable(text, 400) + " (PostgreSQL refused it)");
        dropped_ += static_cast<long long>(outcome.conflicts.size() + outcome.rejected.size());
    }

    // Logs a link problem only when it is new and not empty.
    void TellLink()
    {
        if (link_.Problem() != toldProblem_ && !link_.Problem().empty())
            log_.Line(link_.Problem() + "; trying again");
        toldProblem_ = link_.Problem();
    }

    // Logs only the change since the last summary, and only when some count moved.
    void Summary()
    {
        log_.FlushDropped();
        if (stored_ == toldStored_ && duplicates_ == toldDuplicates_ && dropped_ == toldDropped_)
            return;
        log_.Line("stored " + std::to_string(stored_ - toldStored_) + " records in the last minute (" +
                  std::to_string(duplicates_ - toldDuplicates_) + " duplicates, " +
                  std::to_string(dropped_ - toldDropped_) + " dropped)");
        toldStored_ = stored_;
        toldDuplicates_ = duplicates_;
        toldDropped_ = dropped_;
    }

    int Finish()
    {
        // A stop between two batches stores and acknowledges what was read.
        if (held_ > 0 && !holding_ && exitStatus_ == 0) {
            BatchOutcome outcome;
            std::string error;
            if (store_.Store(batch_, outcome, error) == kStoreOk) {
                Tell(outcome);
                held_ = 0;
                link_.Flush();
            }
        }
        // DISCONNECT is sent only when nothing is held; Finish's single store attempt leaves held_
        // above zero if it fails.
        link_.Close(held_ == 0);
        log_.FlushDropped();
        log_.Line("stopped: " + std::to_string(stored_) + " records stored, " + std::to_string(duplicates_) +
                  " duplicates, " + std::to_string(dropped_) + " dropped" +
                  (held_ > 0 ? ", " + std::to_string(held_) + " received messages left unacknowledged" : ""));
        return exitStatus_;
    }

    const CollectorSettings& settings_;
    CollectorLog log_;
    RecordStore store_;
    BrokerLink link_;
    std::vector<FleetMessage> batch_;
    int held_ = 0; // messages read since the last commit, kept or dropped
    // True once a batch will be neither stored nor acknowledged in this run; Finish then skips its
    // store.
    bool holding_ = false;
    Clock::time_point batchStart_{};
    std::string toldProblem_;
    long long stored_ = 0, duplicates_ = 0, dropped_ = 0;
    long long toldStored_ = 0, toldDuplicates_ = 0, toldDropped_ = 0;
    int exitStatus_ = 0;
};

} // namespace

// Handlers are installed before the Collector exists, so a signal during the first connects is
// already caught.
int RunCollector(const CollectorSettings& settings)
{
    InstallSignals();
    Collector collector(settings);
    return collector.Run();
}

} // namespace fleet
