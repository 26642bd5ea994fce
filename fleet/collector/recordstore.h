// Every station's production record in PostgreSQL: the connection, the
// schema (created and migrated here, forward only) and the batch write,
// idempotent on (station, seq).
#pragma once

#include "fleetmessage.h"
#include "settings.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace fleet {

// The schema version this collector creates and reads.
inline constexpr int kStoreSchemaVersion = 1;

enum StoreResult : int {
    kStoreOk = 0,
    kStoreUnavailable = 1, // the server cannot be reached or cannot write now: try again
    kStoreRefused = 2,     // the server will not serve us as it is (newer schema, wrong encoding, login)
};

struct BatchOutcome {
    int inserted = 0;
    int duplicates = 0;                 // (station, seq) already stored, same content
    std::vector<std::string> conflicts; // (station, seq) already stored with another content
    std::vector<std::string> rejected;  // refused by the server one by one, dropped
};

class RecordStore {
public:
    RecordStore(DatabaseSettings settings, std::string collectorName);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Connects (reading the password file) and, with `migrate`, creates or
    // upgrades the schema; without it, checks that the schema is there and
    // current. `error` never holds the password.
    int Connect(bool migrate, std::string& error);
    void Disconnect();
    bool Connected() const;

    // Stores one batch in one transaction. kStoreUnavailable leaves nothing
    // stored; a message the server refuses on its own is dropped and named in
    // the outcome so that one bad record never stops the others.
    int Store(const std::vector<FleetMessage>& batch, BatchOutcome& outcome, std::string& error);

    PGconn* Connection() const { return conn_; }

private:
    int Migrate(std::string& error);
    int CheckSchema(std::string& error);
    int StoreOnce(const std::vector<FleetMessage>& batch, BatchOutcome& outcome, std::string& error, bool& dataFault);
    bool Exec(const char* sql, std::string& error, bool& dataFault);

    DatabaseSettings settings_;
    std::string collector_;
    PGconn* conn_ = nullptr;
    bool haveIncoming_ = false;
};

} // namespace fleet
