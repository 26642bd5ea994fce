// lumetra-collector's settings: a configuration file of sections and keys,
// each key also an option "--SECTION-KEY VALUE" that wins over the file.
// Passwords are never settings: each lives in a file of its own that only
// its owner may read, named by a "password_file" key.
#pragma once

#include "secretfile.h"

#include <string>
#include <vector>

namespace fleet {

struct BrokerSettings {
    std::string host = "localhost";
    int port = 0; // 0: 1883, or 8883 with TLS
    std::string prefix = "lumetra";
    std::string clientId = "lumetra-collector";
    std::string user;
    std::string passwordFile;
    bool tls = false;
    std::string caFile;
    int keepalive = 30; // seconds
    std::string share;  // a shared subscription's group, or none

    int Port() const { return port != 0 ? port : (tls ? 8883 : 1883); }
};

struct DatabaseSettings {
    std::string host = "localhost";
    int port = 5432;
    std::string name = "lumetra_fleet";
    std::string user = "lumetra_collector";
    std::string passwordFile;
    std::string sslmode = "prefer";
    std::string sslrootcert;
};

struct CollectorSettings {
    BrokerSettings broker;
    DatabaseSettings database;
    int batch = 500;   // messages per transaction; the broker may send two batches ahead
    int batchMs = 50;  // longest wait before a partial batch is stored
    std::string fault; // a named misbehaviour for tests: "hold-batch"
};

// Reads `--config FILE` (if given) and every "--SECTION-KEY VALUE" option
// out of `args`, leaving the other arguments in `rest`. False with `error`
// (naming the file and line, or the option) on an unknown key, a bad value or
// a password written into the settings.
bool LoadSettings(const std::vector<std::string>& args, CollectorSettings& settings,
                  std::vector<std::string>& rest, std::string& error);

// The help text's list of settings.
const char* SettingsHelp();

} // namespace fleet
