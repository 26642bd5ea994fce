/*
 * Entry point: reads settings, then runs the collector, migrates the schema, or answers a query.
 * Exit status 1 means bad arguments or settings, 2 a database that cannot be reached for migrate
 * or query; run returns RunCollector's status.
 */
#include "collector.h"
#include "query.h"
#include "recordstore.h"
#include "settings.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

void Usage(std::ostream& out)
{
    out << "usage: lumetra-collector [COMMAND] [--config FILE] [settings]\n"
           "\n"
           "Takes every station's production record from the MQTT broker (\"<prefix>/#\", QoS 1,\n"
           "a persistent session) and keeps it in PostgreSQL, each record once by (station, seq).\n"
           "\n"
           "commands:\n"
           "  run                  collect until SIGINT or SIGTERM (the default)\n"
           "  migrate              create or upgrade the database's schema and stop\n"
        << fleet::QueryHelp() << "\n"
        << fleet::SettingsHelp()
        << "\n--fault hold-batch  (for tests) read one batch, then neither store nor acknowledge it\n";
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help anywhere wins before settings are loaded, so help prints even when the settings are
    // invalid.
    for (const auto& a : args)
        if (a == "--help" || a == "-h") {
            Usage(std::cout);
            return 0;
        }
    fleet::CollectorSettings settings;
    std::vector<std::string> rest;
    std::string error;
    // LoadSettings takes the settings options and leaves the other words in rest; the first of
    // them is the command.
    if (!fleet::LoadSettings(args, settings, rest, error)) {
        std::cerr << "lumetra-collector: " << error << "\n";
        return 1;
    }
    std::string command = rest.empty() ? "run" : rest[0];
    if (command == "run") {
        if (rest.size() > 1) {
            std::cerr << "lumetra-collector: unknown argument " << rest[1] << "\n";
            Usage(std::cerr);
            return 1;
        }
        return fleet::RunCollector(settings);
    }
    if (command == "migrate") {
        // migrate opens the store with the same Connect flag the collector uses and, on success,
        // only reports kStoreSchemaVersion.
        fleet::RecordStore store(settings.database, settings.broker.clientId);
        if (store.Connect(true, error) != fleet::kStoreOk) {
            std::cerr << "lumetra-collector: " << error << "\n";
            return 2;
        }
        std::cout << "schema version " << fleet::kStoreSchemaVersion << "\n";
        return 0;
    }
    if (command == "query")
        return fleet::RunQuery(settings.database, std::vector<std::string>(rest.begin() + 1, rest.end()));
    std::cerr << "lumetra-collector: unknown command " << command << "\n";
    Usage(std::cerr);
    return 1;
}
