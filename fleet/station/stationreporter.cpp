/*
 * Sends each event of the station's record to an MQTT broker at QoS 1 from one worker thread, and
 * keeps a delivery mark in the record's fleet_delivery table. Start checks the password file and
 * launches Run. Run takes a file lock beside the record, opens the record and connects, then loops
 * over mosquitto_loop, SendMore, WriteMark and CountQueued until Stop sets stop_. Library
 * callbacks run inside mosquitto_loop on that same thread and leave flags, pendingProblem_ or
 * acknowledgements for Run to act on. status_, stop_ and woken_ are the state shared with other
 * threads, and every access to them holds mutex_.
 */
#include "stationreporter.h"

#include "fleetmessage.h"
#include "languagetext.h"
#include "recordevent.h"
#include "recordquery.h"
#include "secretfile.h"
#include "sqlite.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long Run waits for the broker's CONNACK after an asynchronous connect before it drops the
// client with "no answer to CONNECT".
constexpr auto kConnectAnswerLimit = std::chrono::seconds(10);
// How often Run writes the delivery mark; acknowledgements newer than the last write are lost on a
// kill and only mean those events are sent again.
constexpr auto kMarkEvery = milliseconds(200);
// How often Run recounts the queued events shown by Status.
constexpr auto kCountEvery = milliseconds(500);
// Pause between attempts to take the record's lock while another program holds it.
constexpr auto kLockRetry = milliseconds(2000);
// Keepalive interval passed to the broker on connect.
constexpr int kKeepaliveSeconds = 30;
// First reconnect delay; Drop doubles it up to retrySeconds, and an acknowledgement that moves the
// mark resets it.
constexpr int kFirstRetryMs = 500;

// Looks up the operator text stored under a language-table key.
std::string Text(std::string_view key)
{
    return lumetra::LanguageTable::Instance().Text(key);
}

// mosquitto_lib_init runs once per process, however many reporters connect.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The message of one event; an event recorded under another station name
// (before the station was renamed) goes out under the fleet's name and keeps
// the name it was recorded with.
int EventMessage(const lumetra::RecordEvent& recorded, const std::string& station, std::string& message,
                 std::string& error)
{
    // Works on a copy so `recorded` keeps its original station name for the extra field.
    lumetra::RecordEvent e = recorded;
    std::string json;
    if (e.station != station) {
        e.station = station;
        json = lumetra::EventJson(e);
        // Removes the object's closing brace so one more field can be appended, then closes the
        // object again.
        json.pop_back();
        json += ",\"recorded_station\":" + lumetra::JsonString(recorded.station) + "}";
    } else {
        json = lumetra::EventJson(e);
    }
    // Converts the event time to UTC by subtracting its offset in minutes; for example, utcOffset
    // 120 takes 7,200,000 ms off.
    const std::int64_t utcMs = e.time - static_cast<std::int64_t>(e.utcOffset) * 60000;
    return BuildMessage(station, e.seq, utcMs, json, message, error);
}

} // namespace

StationReporter::StationReporter(StationSettings settings) : settings_(std::move(settings)) {}

StationReporter::~StationReporter()
{
    // Joins the thread before the members it uses are destroyed.
    Stop();
}

int StationReporter::Start(const std::filesystem::path& recordFile, std::string& problem)
{
    // A second Start while the thread runs does nothing and reports success.
    if (thread_.joinable())
        return 0;
    // The password is read here only to check the file, so a bad mode is refused before any thread
    // starts. It is wiped at once, and Connect reads it again for each connection.
    if (!settings_.passwordFile.empty()) {
        std::string secret, error, detail;
        const int r = ReadSecretFileResult(settings_.passwordFile, secret, error, &detail);
        WipeSecret(secret);
        // Each failure returns its SecretFileResult code, which is never 0. An unreadable file
        // reports the system's reason; other failures report the English error.
        if (r == kSecretOthersMayRead) {
            problem = lumetra::FillText(Text("DLG_TEXT_COM_412"), {settings_.passwordFile});
            return r;
        }
        if (r == kSecretCannotRead) {
            problem = lumetra::FillText(Text("DLG_TEXT_COM_413"), {settings_.passwordFile, detail});
            return r;
        }
        if (r != kSecretOk) {
            problem = lumetra::FillText(Text("DLG_TEXT_COM_413"), {settings_.passwordFile, error});
            return r;
        }
    }
    recordFile_ = recordFile;
    {
        // status_ is reset under the lock before the thread exists, so Status never shows the
        // previous run's problem or counts.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        status_ = LinkStatus{};
        status_.state = LinkStatus::State::Connecting;
    }
    thread_ = std::thread([this] { Run(); });
    return 0;
}

void StationReporter::Stop()
{
    // Does nothing when no thread runs, as after a failed Start or an earlier Stop.
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Wakes Run from any wait so it sees stop_ without sitting out the rest of its timeout.
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Off is set only after the join, so nothing still running in Run can overwrite it.
    status_.state = LinkStatus::State::Off;
}

void StationReporter::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // woken_ makes Run's current or next wait return at once, and the wait clears it. Run
        // waits on wake_ only while it has no broker client or lacks the lock.
        woken_ = true;
    }
    wake_.notify_all();
}

LinkStatus StationReporter::Status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy so the caller can read it without holding the lock.
    return status_;
}

std::string StationReporter::StatusText(const LinkStatus& s)
{
    // Every active state shows the queued count; Off shows nothing.
    const std::string queued = std::to_string(s.queued);
    std::string text;
    switch (s.state) {
    case LinkStatus::State::Off:
        return {};
    case LinkStatus::State::Waiting:
        text = lumetra::FillText(Text("DLG_TEXT_COM_403"), {queued});
        break;
    case LinkStatus::State::Connecting:
        text = lumetra::FillText(Text("DLG_TEXT_COM_401"), {queued});
        break;
    case LinkStatus::State::Connected:
        text = lumetra::FillText(Text("DLG_TEXT_COM_400"), {queued});
        break;
    case LinkStatus::State::Down:
        text = lumetra::FillText(Text("DLG_TEXT_COM_402"), {queued});
        break;
    }
    if (!s.problem.empty())
        text += " — " + s.problem;
    return text;
}

void StationReporter::SetState(LinkStatus::State state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = state;
}

void StationReporter::Name(const std::string& problem)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeating the same problem changes nothing, so problemSerial counts distinct faults.
    // Clearing to "" never raises it.
    if (problem == status_.problem)
        return;
    status_.problem = problem;
    if (!problem.empty())
        ++status_.problemSerial;
}

bool StationReporter::TakeLock()
{
    // The lock is a file beside the record, so programs reporting the same record contend for the
    // same flock.
    const std::string path = recordFile_.string() + ".fleet-lock";
    // O_NOFOLLOW refuses a symlink at that name; O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    // Without a descriptor, lockFd_ stays -1, so Run calls this again on every pass.
    if (fd < 0)
        return true; // a folder we may not write: the record cannot be written either
    // The call does not block: if another process holds the lock, this returns false at once and
    // Run shows Waiting. The lock lasts until lockFd_ is closed at the end of Run.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool StationReporter::OpenRecord(lumetra::sql::Database& db)
{
    const std::string name = recordFile_.string();
    // Opens only an existing record, never creates one here, and refuses a symlink at that path.
    if (db.Open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW) != SQLITE_OK) {
        Name(lumetra::FillText(Text("DLG_TEXT_COM_409"), {name, db.ErrorText()}));
        db.Close();
        return false;
    }
    // Waits up to 2 s for another connection's lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db.Handle(), 2000);
    // A mark lost in a power cut only sends some events again.
    db.Exec("PRAGMA synchronous = NORMAL");
    lumetra::sql::Statement s(db, "SELECT through_seq FROM fleet_delivery WHERE target = ?1");
    if (!s.Ok()) {
        Name(lumetra::FillText(Text("DLG_TEXT_COM_409"), {name, db.ErrorText()}));
        db.Close();
        return false;
    }
    s.Bind(1, settings_.Target());
    const int r = s.Step();
    if (r != SQLITE_ROW && r != SQLITE_DONE) {
        Name(lumetra::FillText(Text("DLG_TEXT_COM_409"), {name, db.ErrorText()}));
        db.Close();
        return false;
    }
    // No row means nothing was ever delivered to this target, so the mark is 0. All three counters
    // start at the mark, so the first SendMore continues right after it.
    delivered_ = r == SQLITE_ROW ? s.Int(0) : 0;
    markWritten_ = delivered_;
    lastSent_ = delivered_;
    return true;
}

void StationReporter::Connect()
{
    InitLibrary();
    // The pid in the client id keeps two processes of the same station from taking each other's
    // session at the broker.
    const std::string clientId = "lumetra-" + settings_.station + "-" + std::to_string(::getpid());
    // The session is clean, and passing `this` as userdata is how the static callbacks find the
    // reporter.
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        Drop(lumetra::FillText(Text("DLG_TEXT_COM_404"), {settings_.Where(), "out of memory"}), true);
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &StationReporter::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &StationReporter::OnDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &StationReporter::OnPublish);
    mosquitto_log_callback_set(mosq_, &StationReporter::OnLog);
    if (settings_.tls) {
        // Without a CA file, the system's authorities are used. MOSQ_ERR_INVAL from
        // mosquitto_tls_set is reported as an unreadable CA file.
        int rc = settings_.caFile.empty()
                     ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                     : mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Drop(lumetra::FillText(Text("DLG_TEXT_COM_406"),
                                   {settings_.Where(), rc == MOSQ_ERR_INVAL ? "cannot read the CA file"
                                                                            : mosquitto_strerror(rc),
                                    settings_.caFile}),
                 true);
            return;
        }
        // Turns peer verification on; with insecure mode off, the broker's hostname is also
        // checked against its certificate.
        mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(mosq_, false);
    }
    if (!settings_.user.empty()) {
        std::string password, error, detail;
        // The password file is read again for each connection, so a changed file takes effect at
        // the next connect. On failure the buffer is wiped too.
        if (!settings_.passwordFile.empty()) {
            const int r = ReadSecretFileResult(settings_.passwordFile, password, error, &detail);
            if (r != kSecretOk) {
                WipeSecret(password);
                Drop(r == kSecretOthersMayRead
                         ? lumetra::FillText(Text("DLG_TEXT_COM_412"), {settings_.passwordFile})
                         : lumetra::FillText(Text("DLG_TEXT_COM_413"),
                                             {settings_.passwordFile, detail.empty() ? error : detail}),
                     true);
                return;
            }
        }
        // With a user but no password file, only the user name is sent.
        mosquitto_username_pw_set(mosq_, settings_.user.c_str(),
                                  settings_.passwordFile.empty() ? nullptr : password.c_str());
        WipeSecret(password);
    }
    // Clearing these first means any library error or callback problem seen afterwards belongs to
    // this attempt.
    lastLibraryError_.clear();
    pendingProblem_.clear();
    // errno is reset before the call and saved right after it, so MOSQ_ERR_ERRNO reports this
    // call's system error.
    errno = 0;
    // This only starts the connection; the CONNACK is handled by OnConnect inside a later
    // mosquitto_loop.
    const int rc = mosquitto_connect_bind_async(mosq_, settings_.host.c_str(), settings_.Port(), kKeepaliveSeconds,
                                                nullptr);
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        if (rc == MOSQ_ERR_TLS)
            Drop(lumetra::FillText(Text("DLG_TEXT_COM_406"),
                                   {settings_.Where(), lastLibraryError_.empty() ? "TLS refused" : lastLibraryError_,
                                    settings_.caFile}),
                 true);
        else
            Drop(lumetra::FillText(Text("DLG_TEXT_COM_404"),
                                   {settings_.Where(), rc == MOSQ_ERR_ERRNO ? std::strerror(err)
                                                       : rc == MOSQ_ERR_EAI ? "unknown host"
                                                                            : mosquitto_strerror(rc)}),
                 true);
        return;
    }
    // Starts the clock that Run checks against kConnectAnswerLimit.
    connectStarted_ = Clock::now();
    SetState(LinkStatus::State::Connecting);
}

void StationReporter::Drop(const std::string& problem, bool backoff)
{
    // A DISCONNECT is sent only while connected; the client is destroyed either way, so Connect
    // starts fresh.
    if (mosq_ != nullptr) {
        if (connected_)
            mosquitto_disconnect_v5(mosq_, 0, nullptr);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    connected_ = false;
    // Whatever was not acknowledged goes again, in order, next time.
    midSeq_.clear();
    inFlight_.clear();
    // Rewinding lastSent_ to the delivery mark makes the next SendMore read again from the first
    // unacknowledged event.
    lastSent_ = delivered_;
    // With backoff, the wait is retryMs_, which then doubles up to retrySeconds: with the defaults
    // that is 500, 1000, 2000 and so on up to 30000 ms. Without backoff, the full retrySeconds is
    // waited.
    nextAttempt_ = Clock::now() + milliseconds(backoff ? retryMs_ : settings_.retrySeconds * 1000);
    retryMs_ = std::min(retryMs_ * 2, settings_.retrySeconds * 1000);
    // An empty problem keeps whatever problem is already shown.
    if (!problem.empty())
        Name(problem);
    SetState(LinkStatus::State::Down);
}

void StationReporter::SendMore(lumetra::sql::Database& db)
{
    const auto now = Clock::now();
    // Token bucket: tokens refill at maxRate per second, capped at 5% of maxRate but never below
    // one. For example, maxRate 1000 gives a 50-token burst, and 20 ms since the last call adds 20
    // tokens.
    const double elapsed = std::chrono::duration<double>(now - tokensAt_).count();
    tokensAt_ = now;
    const double burst = std::max(1.0, settings_.maxRate * 0.05);
    tokens_ = std::min(burst, tokens_ + elapsed * settings_.maxRate);
    // At most `window` events may be unacknowledged: with 30 of 100 in flight and 20 tokens, n is
    // 20.
    const int room = settings_.window - static_cast<int>(inFlight_.size());
    const int n = std::min(room, static_cast<int>(tokens_));
    if (n <= 0)
        return;
    // The reader is made once against this thread's database and kept until Run ends.
    if (!reader_)
        reader_ = std::make_unique<lumetra::RecordReader>(db);
    for (const lumetra::RecordEvent& e : reader_->AfterSeq(lastSent_, n)) {
        std::string message, error;
        // lastSent_ and the token advance even for an event whose message cannot be built, so that
        // event is not read again.
        lastSent_ = e.seq;
        tokens_ -= 1;
        if (EventMessage(e, settings_.station, message, error) != kMessageOk) {
            // The collector would drop it too; it stays in this station's record.
            inFlight_[e.seq] = true;
            Name(lumetra::FillText(Text("DLG_TEXT_COM_408"), {std::to_string(e.seq), error}));
            continue;
        }
        const std::string topic = TopicFor(settings_.prefix, settings_.station, lumetra::KindName(e.kind));
        int mid = 0;
        // Publishes at QoS 1, not retained; mid identifies the acknowledgement that OnPublish
        // later passes to Acknowledged.
        const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(message.size()),
                                            message.data(), 1, false, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A failed publish drops the link. The event never entered midSeq_, so it is sent
            // again from the mark.
            Drop(lumetra::FillText(Text("DLG_TEXT_COM_404"), {settings_.Where(), mosquitto_strerror(rc)}), true);
            return;
        }
        midSeq_[mid] = e.seq;
        inFlight_[e.seq] = false;
    }
    // Advances delivered_ over events marked done without a broker acknowledgement. Passing mid -1
    // keeps this from resetting the retry delay or clearing the problem.
    Acknowledged(-1, 0);
}

void StationReporter::Acknowledged(int mid, int reason)
{
    if (mid >= 0) {
        auto it = midSeq_.find(mid);
        // Ignores ids from before the last Drop, which cleared these maps.
        if (it == midSeq_.end())
            return;
        const std::int64_t seq = it->second;
        midSeq_.erase(it);
        // MQTT 5 reason codes of 0x80 and above are failures. The seq stays false in inFlight_, so
        // delivered_ cannot pass it; Run sees pendingProblem_ and drops the link, and sending
        // resumes from the mark.
        if (reason >= 0x80) {
            // Held back, not skipped: the broker's rules are to be mended.
            pendingProblem_ = lumetra::FillText(
                Text("DLG_TEXT_COM_407"),
                {settings_.Where(),
                 TopicFor(settings_.prefix, settings_.station, "#"),
                 mosquitto_reason_string(reason)});
            return;
        }
        inFlight_[seq] = true;
    }
    const std::int64_t before = delivered_;
    // inFlight_ is ordered by seq, so delivered_ moves only over the leading run of acknowledged
    // entries. For example, {5:true, 6:false, 7:true} gives delivered_ 5 and leaves {6, 7}; once 6
    // is acknowledged, delivered_ jumps to 7.
    while (!inFlight_.empty() && inFlight_.begin()->second) {
        delivered_ = inFlight_.begin()->first;
        inFlight_.erase(inFlight_.begin());
    }
    // Only a broker acknowledgement that moves the mark resets the retry delay and clears the
    // problem.
    if (delivered_ != before && mid >= 0) {
        retryMs_ = kFirstRetryMs;
        Name("");
    }
}

void StationReporter::WriteMark(lumetra::sql::Database& db)
{
    // There is nothing to write until delivered_ passes the last written mark.
    if (delivered_ <= markWritten_)
        return;
    // The upsert keeps the larger of the stored and the new mark, so the stored mark never moves
    // backwards.
    lumetra::sql::Statement s(db, "INSERT INTO fleet_delivery (target, through_seq) VALUES (?1, ?2) "
                                  "ON CONFLICT (target) DO UPDATE SET through_seq = "
                                  "MAX(through_seq, excluded.through_seq)");
    // markWritten_ moves only on success, so a failed write is tried again at the next kMarkEvery.
    if (s.Ok() && s.Bind(1, settings_.Target()).Bind(2, delivered_).Step() == SQLITE_DONE)
        markWritten_ = delivered_;
}

void StationReporter::CountQueued(lumetra::sql::Database& db)
{
    // Queued means every event after the delivery mark, including events sent but not yet
    // acknowledged.
    lumetra::sql::Statement s(db, "SELECT COUNT(*) FROM events WHERE seq > ?1");
    // On failure the last count stays.
    if (!s.Ok() || s.Bind(1, delivered_).Step() != SQLITE_ROW)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    status_.queued = s.Int(0);
    status_.deliveredThrough = delivered_;
}

void StationReporter::Run()
{
    // The database, its reader and the broker client live only on this thread.
    lumetra::sql::Database db;
    bool haveDb = false;
    retryMs_ = kFirstRetryMs;
    nextAttempt_ = Clock::now();
    tokensAt_ = Clock::now();
    auto lastMark = Clock::now();
    // Starts one interval back so the first pass counts the queue at once.
    auto lastCount = Clock::now() - kCountEvery;
    // Returns on the timeout, on Stop or on Wake, and consumes the wake so the next wait blocks
    // again.
    const auto wait = [this](Clock::duration d) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, d, [this] { return stop_ || woken_; });
        woken_ = false;
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                break;
        }
        // Without the lock, this program only watches: it shows Waiting and keeps reading the mark
        // the lock holder writes. That keeps the queue count current, and reporting resumes from
        // that mark once the lock is taken.
        if (lockFd_ < 0 && !TakeLock()) {
            SetState(LinkStatus::State::Waiting);
            if (!haveDb)
                haveDb = OpenRecord(db);
            if (haveDb) {
                lumetra::sql::Statement s(db, "SELECT through_seq FROM fleet_delivery WHERE target = ?1");
                if (s.Ok() && s.Bind(1, settings_.Target()).Step() == SQLITE_ROW)
                    delivered_ = markWritten_ = lastSent_ = s.Int(0);
                CountQueued(db);
            }
            wait(kLockRetry);
            continue;
        }
        if (!haveDb) {
            haveDb = OpenRecord(db);
            if (!haveDb) {
                // Without the record there is no link: Run waits the full retry interval and tries
                // to open it again.
                SetState(LinkStatus::State::Down);
                wait(milliseconds(settings_.retrySeconds * 1000));
                continue;
            }
        }
        auto now = Clock::now();
        // Connects only when there is no client and the backoff time has passed.
        if (mosq_ == nullptr && now >= nextAttempt_)
            Connect();
        if (mosq_ != nullptr) {
            // Runs network I/O for up to 20 ms. Every callback fires inside this call on this
            // thread, which is why callbacks touch thread-only members without the lock.
            const int rc = mosquitto_loop(mosq_, 20, 1);
            if (!pendingProblem_.empty()) {
                // A problem left by a callback drops the link. A refused CONNECT or a failed loop
                // backs off with the short, growing delay; a publish refused on a live connection
                // waits the full retrySeconds.
                Drop(pendingProblem_, rc != MOSQ_ERR_SUCCESS || !connected_);
            } else if (rc != MOSQ_ERR_SUCCESS) {
                // errno is saved at once for MOSQ_ERR_ERRNO, before other calls can change it.
                const int err = errno;
                if (rc == MOSQ_ERR_TLS)
                    Drop(lumetra::FillText(Text("DLG_TEXT_COM_406"),
                                           {settings_.Where(),
                                            lastLibraryError_.empty() ? "TLS refused" : lastLibraryError_,
                                            settings_.caFile}),
                         true);
                else
                    Drop(lumetra::FillText(Text("DLG_TEXT_COM_404"),
                                           {settings_.Where(), rc == MOSQ_ERR_ERRNO ? std::strerror(err)
                                                                                    : mosquitto_strerror(rc)}),
                         true);
            } else if (!connected_ && Clock::now() - connectStarted_ > kConnectAnswerLimit) {
                // The CONNECT went out, but no answer came within kConnectAnswerLimit.
                Drop(lumetra::FillText(Text("DLG_TEXT_COM_404"), {settings_.Where(), "no answer to CONNECT"}),
                     true);
            }
        }
        // Publishes only on a confirmed connection; OnConnect sets connected_.
        if (connected_ && mosq_ != nullptr)
            SendMore(db);
        now = Clock::now();
        // The mark and the count run on their own clocks whatever the link state, so
        // acknowledgements already received still reach the record after a Drop.
        if (now - lastMark >= kMarkEvery) {
            WriteMark(db);
            lastMark = now;
        }
        if (now - lastCount >= kCountEvery) {
            CountQueued(db);
            lastCount = now;
        }
        // Without a client the loop would spin, so it sleeps until the next attempt, between 1 and
        // 200 ms per pass. Stop, Wake and the counters are still served meanwhile.
        if (mosq_ == nullptr)
            wait(std::min<Clock::duration>(milliseconds(200), std::max<Clock::duration>(nextAttempt_ - now,
                                                                                       milliseconds(1))));
    }
    if (mosq_ != nullptr) {
        if (connected_) {
            // Acknowledgements on their way still count.
            mosquitto_loop(mosq_, 20, 1);
            // Queues the DISCONNECT; the zero-timeout loop then writes it out before the client is
            // destroyed.
            mosquitto_disconnect_v5(mosq_, 0, nullptr);
            mosquitto_loop(mosq_, 0, 1);
        }
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    connected_ = false;
    if (haveDb) {
        // A last mark and count, so the next start and the status after Stop both see the final
        // progress.
        WriteMark(db);
        CountQueued(db);
    }
    // The reader is released before `db`, which it was made against, is destroyed at the end of
    // this function.
    reader_.reset();
    // Closing the descriptor releases the flock for a waiting program.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

void StationReporter::OnConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*)
{
    auto* r = static_cast<StationReporter*>(self);
    // A refused connection only records the problem; Run drops with backoff because connected_ is
    // still false.
    if (rc != 0) {
        r->pendingProblem_ = lumetra::FillText(Text("DLG_TEXT_COM_405"),
                                               {r->settings_.Where(), r->settings_.user, mosquitto_reason_string(rc)});
        return;
    }
    // connected_ lets Run start SendMore on its next pass.
    r->connected_ = true;
    r->SetState(LinkStatus::State::Connected);
    std::lock_guard<std::mutex> lock(r->mutex_);
    // An old problem is cleared only when nothing is queued; otherwise it stays until an
    // acknowledgement moves the mark.
    if (r->status_.queued == 0)
        r->status_.problem.clear();
}

void StationReporter::OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*)
{
    auto* r = static_cast<StationReporter*>(self);
    // Keeps a problem already set, such as one from OnConnect, rather than overwriting it with the
    // disconnect reason.
    if (r->pendingProblem_.empty())
        r->pendingProblem_ = lumetra::FillText(
            Text("DLG_TEXT_COM_404"), {r->settings_.Where(), rc == 0 ? "disconnected" : mosquitto_reason_string(rc)});
}

void StationReporter::OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*)
{
    // Runs inside mosquitto_loop on the reporter's thread, so Acknowledged changes its maps
    // without the lock.
    static_cast<StationReporter*>(self)->Acknowledged(mid, reason);
}

void StationReporter::OnLog(mosquitto*, void* self, int level, const char* text)
{
    // Keeps the last error-level library line, which Connect and Run quote for TLS failures.
    if (level == MOSQ_LOG_ERR && text != nullptr)
        static_cast<StationReporter*>(self)->lastLibraryError_ = text;
}

} // namespace fleet
