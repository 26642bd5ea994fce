/*
 * Keeps the fleet's records in PostgreSQL through libpq. Connect opens the link, then either
 * migrates the schema under a transaction-scoped advisory lock or checks that the stored version
 * equals kStoreSchemaVersion. Store copies a batch in COPY text format into a temporary table of
 * the session, then moves it into fleet_record with one statement that also updates fleet_station
 * and skips (station, seq) pairs already held. When a whole batch fails on its data, Store retries
 * each message alone and drops only those refused. haveIncoming_ records that the temporary table
 * exists on the current connection, and Disconnect clears it.
 */
#include "recordstore.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace fleet {

namespace {

// Forward only: entry N-1 takes a database from version N-1 to N.
const char* const kMigrations[] = {
    // 1: the records and the stations heard from.
    "CREATE TABLE fleet_record ("
    "  station text NOT NULL,"
    "  seq bigint NOT NULL CHECK (seq > 0),"
    "  kind text NOT NULL,"
    "  time timestamptz NOT NULL,"
    "  schema_version integer NOT NULL,"
    "  user_name text,"
    "  wave integer,"
    "  revision bigint,"
    "  outcome text NOT NULL,"
    "  record_sha256 text,"
    "  peak_w double precision,"
    "  duration_ms double precision,"
    "  sampled boolean,"
    "  event jsonb NOT NULL,"
    "  received timestamptz NOT NULL DEFAULT now(),"
    "  collector text NOT NULL,"
    "  PRIMARY KEY (station, seq));"
    "CREATE INDEX fleet_record_kind_time ON fleet_record (kind, time);"
    "CREATE INDEX fleet_record_download ON fleet_record (station, wave, revision, seq) WHERE kind = 'download';"
    "CREATE TABLE fleet_station ("
    "  station text PRIMARY KEY,"
    "  last_seq bigint NOT NULL,"
    "  last_time timestamptz NOT NULL,"
    "  last_heard timestamptz NOT NULL,"
    "  records bigint NOT NULL);",
};
// Ties the number of migrations to the declared schema version, so changing one without the other
// does not compile.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kStoreSchemaVersion);

// Any number will do as long as every collector takes the same lock.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7261021)";

// Owns one PGresult and clears it when it goes out of scope, so every early return frees it;
// copying is deleted so it is cleared exactly once.
class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return r_; }
    ExecStatusType status() const { return PQresultStatus(r_); }
    // Accepts both statuses so the same check serves statements with and without rows;
    // PGRES_COPY_IN counts as not ok, which is why StoreOnce tests for it itself.
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }

private:
    PGresult* r_;
};

std::string ServerError(PGconn* conn, PGresult* r)
{
    // Prefers the result's own message and falls back to the connection's when there is no result
    // or its message is empty, as after a failed connect.
    std::string text = r != nullptr && PQresultErrorMessage(r)[0] != '\0' ? PQresultErrorMessage(r) : PQerrorMessage(conn);
    // One log line: libpq's messages run over several.
    std::string line;
    // Each run of newlines, tabs and carriage returns becomes one space: "ERROR: x\nDETAIL: y\n"
    // gives "ERROR: x DETAIL: y " before the trailing space is trimmed below.
    for (char c : text) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// A fault of the data (a value the server refuses) rather than of the server
// or the link: retrying the same rows would fail the same way.
bool IsDataFault(PGconn* conn, PGresult* r)
{
    // A broken link or a missing result counts as a fault of the server or link, so the caller
    // keeps the batch whole and tries again later.
    if (PQstatus(conn) != CONNECTION_OK || r == nullptr)
        return false;
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (state == nullptr)
        return false;
    // The first two characters of a SQLSTATE are its class. 08 connection, 53 resources, 57
    // operator intervention, 58 system, 40 rollback such as deadlock, and XX internal are treated
    // as passing faults. Every other class, such as 22 data or 23 integrity, but also 42 syntax or
    // privilege, counts as a data fault.
    std::string cls(state, 2);
    return cls != "08" && cls != "53" && cls != "57" && cls != "58" && cls != "40" && cls != "XX";
}

// COPY's text format reads backslash as an escape, tab as the column separator and newline as the
// row end, so these must be escaped inside a value; all other bytes pass through unchanged.
void CopyText(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
}

// \N is COPY's default null marker; a text value "\N" cannot be mistaken for it because CopyText
// doubles its backslash.
void CopyNull(std::string& out) { out += "\\N"; }

template <typename T>
void CopyNumber(std::string& out, T value)
{
    // Forty bytes are enough for any integer of 64 bits and for the shortest round-trip form of a
    // double.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

template <typename T>
void CopyOptional(std::string& out, const std::optional<T>& value)
{
    if (value)
        CopyNumber(out, *value);
    else
        CopyNull(out);
}

// Writes one COPY line whose columns must stay in the order of fleet_incoming. idx comes first and
// holds the message's place in the batch, so the insert can keep the earliest copy of a repeated
// (station, seq). There is no collector column: the insert adds it from $1.
void CopyRow(std::string& out, int idx, const FleetMessage& m)
{
    CopyNumber(out, idx);
    out += '\t';
    CopyText(out, m.station);
    out += '\t';
    CopyNumber(out, m.seq);
    out += '\t';
    CopyText(out, m.kind);
    out += '\t';
    out += FormatUtcTime(m.timeMs);
    out += '\t';
    CopyNumber(out, m.schema);
    out += '\t';
    if (m.user)
        CopyText(out, *m.user);
    else
        CopyNull(out);
    out += '\t';
    CopyOptional(out, m.wave);
    out += '\t';
    CopyOptional(out, m.revision);
    out += '\t';
    CopyText(out, m.outcome);
    out += '\t';
    if (m.recordSha256)
        CopyText(out, *m.recordSha256);
    else
        CopyNull(out);
    out += '\t';
    CopyOptional(out, m.peakW);
    out += '\t';
    CopyOptional(out, m.durationMs);
    out += '\t';
    // Booleans go out as the COPY literals t and f.
    if (m.sampled)
        out += *m.sampled ? "t" : "f";
    else
        CopyNull(out);
    out += '\t';
    CopyText(out, m.event);
    out += '\n';
}

// Labels a conflict or a refusal, e.g. station A7 and seq 42 give: station "A7" seq 42.
std::string Key(const std::string& station, const std::string& seq) { return "station \"" + station + "\" seq " + seq; }

} // namespace

RecordStore::RecordStore(DatabaseSettings settings, std::string collectorName)
    : settings_(std::move(settings)), collector_(std::move(collectorName))
{
}

RecordStore::~RecordStore() { Disconnect(); }

// Can be called any number of times. haveIncoming_ is cleared because a temporary table lives only
// as long as its session.
void RecordStore::Disconnect()
{
    if (conn_ != nullptr)
        PQfinish(conn_);
    conn_ = nullptr;
    haveIncoming_ = false;
}

// Needs both a handle and an OK status, so a connection that broke after it opened reads as not
// connected.
bool RecordStore::Connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

int RecordStore::Connect(bool migrate, std::string& error)
{
    // Every call starts from scratch, dropping any earlier connection along with its temporary
    // table.
    Disconnect();
    std::string password;
    // A password file that cannot be read is refused rather than called unavailable, since trying
    // again would fail the same way.
    if (!settings_.passwordFile.empty() && !ReadSecretFile(settings_.passwordFile, password, error))
        return kStoreRefused;
    std::string port = std::to_string(settings_.port);
    std::vector<const char*> keys, values;
    // Empty values are left out so libpq falls back to its own defaults. Only the c_str pointers
    // are kept, so every string passed must outlive the PQconnectdbParams call; all of them are
    // locals of this function.
    auto add = [&](const char* k, const std::string& v) {
        if (!v.empty()) {
            keys.push_back(k);
            values.push_back(v.c_str());
        }
    };
    // connect_timeout is 5 s. Keepalive probes start after 10 idle seconds and repeat every 3 s up
    // to 3 times, so a silent peer is dropped after about 10 + 3 × 3 = 19 s. Data left
    // unacknowledged for 15000 ms aborts the connection sooner.
    const std::string timeout = "5", on = "1", idle = "10", interval = "3", count = "3", user = "15000";
    const std::string app = "lumetra-collector", utf8 = "UTF8";
    add("host", settings_.host);
    add("port", port);
    add("dbname", settings_.name);
    add("user", settings_.user);
    add("password", password);
    add("sslmode", settings_.sslmode);
    add("sslrootcert", settings_.sslrootcert);
    add("connect_timeout", timeout);
    add("application_name", app);
    add("client_encoding", utf8);
    // A server that vanishes without closing the connection is noticed in
    // seconds instead of hanging a batch.
    add("keepalives", on);
    add("keepalives_idle", idle);
    add("keepalives_interval", interval);
    add("keepalives_count", count);
    add("tcp_user_timeout", user);
    // The null pair ends both arrays; the last argument 0 keeps dbname from being read as a whole
    // connection string.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    // The password copy is wiped right after the attempt, whether it succeeded or not.
    WipeSecret(password);
    if (PQstatus(conn_) != CONNECTION_OK) {
        error = "cannot connect to PostgreSQL at " + settings_.host + ":" + port + " (database " + settings_.name +
                ", user " + settings_.user + "): " + ServerError(conn_, nullptr);
        Disconnect();
        return kStoreUnavailable;
    }
    // On any failure after the link is up, the connection is dropped, so a caller never keeps one
    // whose schema is missing or of another version.
    int rc = migrate ? Migrate(error) : CheckSchema(error);
    if (rc != kStoreOk)
        Disconnect();
    return rc;
}

// On success dataFault is left as it was; callers set it to false before their first call.
bool RecordStore::Exec(const char* sql, std::string& error, bool& dataFault)
{
    Result r(PQexec(conn_, sql));
    if (r.ok())
        return true;
    error = ServerError(conn_, r.get());
    dataFault = IsDataFault(conn_, r.get());
    return false;
}

int RecordStore::Migrate(std::string& error)
{
    bool dataFault = false;
    {
        // Runs before any transaction. SHOW returns a single row, so row 0, column 0 holds the
        // encoding name.
        Result r(PQexec(conn_, "SHOW server_encoding"));
        if (!r.ok()) {
            error = "PostgreSQL: " + ServerError(conn_, r.get());
            return kStoreUnavailable;
        }
        std::string encoding = PQgetvalue(r.get(), 0, 0);
        if (encoding != "UTF8") {
            error = "the database " + settings_.name + " is encoded in " + encoding +
                    "; the fleet's records need UTF8 (createdb -E UTF8)";
            return kStoreRefused;
        }
    }
    // error already holds the server's message when this runs; the step is put in front of it. The
    // ROLLBACK's own failure is ignored, and dataFault picks between refused and unavailable.
    auto fail = [&](const std::string& step) {
        error = "PostgreSQL refused to " + step + ": " + error;
        bool ignored = false;
        std::string rollbackError;
        Exec("ROLLBACK", rollbackError, ignored);
        // A server that refuses (no right to create tables, …) will refuse again.
        return dataFault ? kStoreRefused : kStoreUnavailable;
    };
    // All three run in one transaction. The lock is taken before the version table is read, so a
    // second collector waits here until the first commits.
    if (!Exec("BEGIN", error, dataFault) || !Exec(kMigrationLock, error, dataFault) ||
        !Exec("CREATE TABLE IF NOT EXISTS fleet_schema_version (version integer NOT NULL)", error, dataFault))
        return fail("prepare the schema");
    int version = 0;
    {
        Result r(PQexec(conn_, "SELECT max(version) FROM fleet_schema_version"));
        if (!r.ok()) {
            error = ServerError(conn_, r.get());
            return fail("read the schema version");
        }
        // An empty version table makes max() null, which leaves version at 0 so every migration
        // runs.
        if (!PQgetisnull(r.get(), 0, 0))
            version = std::atoi(PQgetvalue(r.get(), 0, 0));
    }
    // A newer database is never touched: the transaction is rolled back and the collector refuses
    // to go on.
    if (version > kStoreSchemaVersion) {
        bool ignored = false;
        std::string rollbackError;
        Exec("ROLLBACK", rollbackError, ignored);
        error = "the database " + settings_.name + " holds schema version " + std::to_string(version) +
                ", newer than this collector's " + std::to_string(kStoreSchemaVersion) + ": update the collector";
        return kStoreRefused;
    }
    // Starts at the stored version: stored 0 with kStoreSchemaVersion 1 runs only kMigrations[0].
    // PQexec runs all the statements in one entry's string.
    for (int v = version; v < kStoreSchemaVersion; ++v)
        if (!Exec(kMigrations[v], error, dataFault))
            return fail("migrate the schema to version " + std::to_string(v + 1));
    // The table is rewritten to a single row, and only when something was migrated, so an
    // up-to-date database sees no write before COMMIT.
    if (version < kStoreSchemaVersion) {
        std::string sql = "DELETE FROM fleet_schema_version; INSERT INTO fleet_schema_version VALUES (" +
                          std::to_string(kStoreSchemaVersion) + ")";
        if (!Exec(sql.c_str(), error, dataFault))
            return fail("record the schema version");
    }
    if (!Exec("COMMIT", error, dataFault))
        return fail("commit the schema");
    return kStoreOk;
}

// Reads without a transaction or lock and never changes the database. 42P01 means the version
// table does not exist, so no collector has migrated this database yet.
int RecordStore::CheckSchema(std::string& error)
{
    Result r(PQexec(conn_, "SELECT max(version) FROM fleet_schema_version"));
    if (!r.ok()) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        if (state != nullptr && std::strcmp(state, "42P01") == 0) {
            error = "the database " + settings_.name + " holds no fleet records yet: start lumetra-collector first";
            return kStoreRefused;
        }
        error = "PostgreSQL: " + ServerError(conn_, r.get());
        return kStoreUnavailable;
    }
    int version = PQgetisnull(r.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(r.get(), 0, 0));
    // Only an exact match is accepted; an older schema and a newer one are both refused.
    if (version != kStoreSchemaVersion) {
        error = "the database " + settings_.name + " holds schema version " + std::to_string(version) +
                "; this program reads version " + std::to_string(kStoreSchemaVersion);
        return kStoreRefused;
    }
    return kStoreOk;
}

// One attempt in one transaction: temporary table, COPY, insert, conflict check, COMMIT. Every
// failure after BEGIN rolls back and returns kStoreUnavailable, and dataFault tells Store whether
// splitting the batch could help.
int RecordStore::StoreOnce(const std::vector<FleetMessage>& batch, BatchOutcome& outcome, std::string& error,
                           bool& dataFault)
{
    dataFault = false;
    auto fail = [&] {
        bool ignored = false;
        std::string rollbackError;
        Exec("ROLLBACK", rollbackError, ignored);
        return kStoreUnavailable;
    };
    // Created once per session, outside the transaction. ON COMMIT DELETE ROWS empties it at every
    // commit, and a rollback discards the copied rows, so each batch starts with an empty table.
    // event stays text here and is cast to jsonb only by the insert, so malformed JSON fails there
    // as a data fault.
    if (!haveIncoming_) {
        if (!Exec("CREATE TEMP TABLE IF NOT EXISTS fleet_incoming ("
                  " idx integer, station text, seq bigint, kind text, time timestamptz, schema_version integer,"
                  " user_name text, wave integer, revision bigint, outcome text, record_sha256 text,"
                  " peak_w double precision, duration_ms double precision, sampled boolean, event text)"
                  " ON COMMIT DELETE ROWS",
                  error, dataFault))
            return kStoreUnavailable;
        haveIncoming_ = true;
    }
    if (!Exec("BEGIN", error, dataFault))
        return kStoreUnavailable;
    {
        Result r(PQexec(conn_, "COPY fleet_incoming FROM STDIN"));
        // Rows may only be sent once the server has entered COPY IN.
        if (r.status() != PGRES_COPY_IN) {
            error = ServerError(conn_, r.get());
            dataFault = IsDataFault(conn_, r.get());
            return fail();
        }
    }
    std::string rows;
    // 512 bytes per row is only a first size; longer rows simply make the string grow.
    rows.reserve(batch.size() * 512);
    for (std::size_t i = 0; i < batch.size(); ++i)
        CopyRow(rows, static_cast<int>(i), batch[i]);
    // All rows go out in one call; ending the copy with nullptr marks it as finished and not
    // aborted.
    if (PQputCopyData(conn_, rows.data(), static_cast<int>(rows.size())) != 1 || PQputCopyEnd(conn_, nullptr) != 1) {
        error = ServerError(conn_, nullptr);
        return fail();
    }
    {
        // After the copy ends, the next result reports how the COPY went. Any further results must
        // be read until none remain before libpq accepts the next command.
        Result r(PQgetResult(conn_));
        if (!r.ok()) {
            error = ServerError(conn_, r.get());
            dataFault = IsDataFault(conn_, r.get());
            while (PGresult* rest = PQgetResult(conn_))
                PQclear(rest);
            return fail();
        }
        while (PGresult* rest = PQgetResult(conn_))
            PQclear(rest);
    }
    // DISTINCT ON ordered by idx keeps the first copy of a (station, seq) repeated within the
    // batch. ON CONFLICT skips pairs already stored, and RETURNING passes only the rows really
    // inserted to heard. There last_seq and last_time only move forward and records grows by the
    // count: a station at last_seq 40 with records 40 that gains seqs 41 to 43 ends at 43 and 43.
    // A station with no new row gets no update, last_heard included.
    static const char* insert =
        "WITH ins AS ("
        "  INSERT INTO fleet_record (station, seq, kind, time, schema_version, user_name, wave, revision, outcome,"
        "    record_sha256, peak_w, duration_ms, sampled, event, collector)"
        "  SELECT DISTINCT ON (station, seq) station, seq, kind, time, schema_version, user_name, wave, revision,"
        "    outcome, record_sha256, peak_w, duration_ms, sampled, event::jsonb, $1"
        "  FROM fleet_incoming ORDER BY station, seq, idx"
        "  ON CONFLICT (station, seq) DO NOTHING"
        "  RETURNING station, seq, time),"
        " heard AS ("
        "  INSERT INTO fleet_station AS s (station, last_seq, last_time, last_heard, records)"
        "  SELECT station, max(seq), max(time), now(), count(*) FROM ins GROUP BY station"
        "  ON CONFLICT (station) DO UPDATE SET last_seq = greatest(s.last_seq, excluded.last_seq),"
        "    last_time = greatest(s.last_time, excluded.last_time), last_heard = excluded.last_heard,"
        "    records = s.records + excluded.records)"
        " SELECT count(*) FROM ins";
    const char* params[] = {collector_.c_str()};
    {
        Result r(PQexecParams(conn_, insert, 1, nullptr, params, nullptr, nullptr, 0));
        if (!r.ok()) {
            error = ServerError(conn_, r.get());
            dataFault = IsDataFault(conn_, r.get());
            return fail();
        }
        // The count is added to the outcome of this attempt; Store passes only a fresh one and
        // hands it on only after success.
        outcome.inserted += std::atoi(PQgetvalue(r.get(), 0, 0));
    }
    int conflicts = 0;
    // Every row new: nothing can be a sequence number used twice.
    if (outcome.inserted < static_cast<int>(batch.size())) {
        // Same (station, seq), other content: a sequence number used twice.
        Result r(PQexec(conn_, "SELECT DISTINCT i.station, i.seq FROM fleet_incoming i"
                               " JOIN fleet_record r USING (station, seq)"
                               " WHERE r.event <> i.event::jsonb OR r.time <> i.time OR r.kind <> i.kind"
                               " ORDER BY 1, 2"));
        if (!r.ok()) {
            error = ServerError(conn_, r.get());
            dataFault = IsDataFault(conn_, r.get());
            return fail();
        }
        conflicts = PQntuples(r.get());
        for (int i = 0; i < conflicts; ++i)
            outcome.conflicts.push_back(Key(PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)));
    }
    if (!Exec("COMMIT", error, dataFault))
        return fail();
    // Whatever was neither inserted nor in conflict is a duplicate: 5 messages, 3 inserted and 1
    // conflict give 1 duplicate.
    outcome.duplicates += static_cast<int>(batch.size()) - outcome.inserted - conflicts;
    return kStoreOk;
}

int RecordStore::Store(const std::vector<FleetMessage>& batch, BatchOutcome& outcome, std::string& error)
{
    // An empty batch succeeds without touching the connection.
    outcome = BatchOutcome{};
    if (batch.empty())
        return kStoreOk;
    if (!Connected()) {
        error = "not connected to PostgreSQL";
        return kStoreUnavailable;
    }
    bool dataFault = false;
    BatchOutcome whole;
    if (StoreOnce(batch, whole, error, dataFault) == kStoreOk) {
        outcome = whole;
        return kStoreOk;
    }
    // For a fault of the server or link, the handle is dropped only when the link itself is gone,
    // so a live connection stays in use for the next attempt.
    if (!dataFault) {
        if (PQstatus(conn_) != CONNECTION_OK)
            Disconnect();
        return kStoreUnavailable;
    }
    // One record the server refuses must not hold back the others: store
    // them one by one and drop only the ones refused.
    for (const auto& message : batch) {
        BatchOutcome one;
        std::string oneError;
        // Each message gets its own transaction; StoreOnce sets dataFault afresh on every call.
        if (StoreOnce({message}, one, oneError, dataFault) == kStoreOk) {
            outcome.inserted += one.inserted;
            outcome.duplicates += one.duplicates;
            outcome.conflicts.insert(outcome.conflicts.end(), one.conflicts.begin(), one.conflicts.end());
        } else if (dataFault) {
            // The entry names the message and the server's reason, e.g. station "A7" seq 42:
            // ERROR: ….
            outcome.rejected.push_back(Key(message.station, std::to_string(message.seq)) + ": " + oneError);
        } else {
            error = oneError;
            if (PQstatus(conn_) != CONNECTION_OK)
                Disconnect();
            return kStoreUnavailable;
        }
    }
    return kStoreOk;
}

} // namespace fleet
