// A station's fleet settings: the "FLEET" section of "system.ini". Reporting
// is off unless "Report" is on. The broker password is never a setting: it
// lives in the file "PasswordFile" names, which only its owner may read.
#pragma once

#include <filesystem>
#include <string>

namespace lumetra {
class CReadWriteOperate;
}

namespace fleet {

struct StationSettings {
    bool report = false;
    std::string host;
    int port = 0; // 0: 1883, or 8883 with TLS
    std::string station;
    std::string prefix = "lumetra";
    bool tls = false;
    std::string caFile; // empty with TLS: the system's authorities
    std::string user;
    std::string passwordFile;
    int maxRate = 1000;     // records a second while a backlog drains
    int window = 100;       // records sent and not yet acknowledged
    int retrySeconds = 30;  // longest wait between two connection attempts

    int Port() const { return port != 0 ? port : (tls ? 8883 : 1883); }
    std::string Where() const { return host + ":" + std::to_string(Port()); }
    // "<prefix>/<station>": the delivery mark's name in the record.
    std::string Target() const { return prefix + "/" + station; }
};

enum StationSettingsResult : int {
    kStationSettingsOk = 0, // read; `report` says whether to report
    kStationSettingsBad = 1,
    kStationSettingsPassword = 2, // a password written into system.ini
};

// Reads the FLEET section; paths are taken relative to `folder`. `station`
// is the record's station name, used when FLEET names none. On failure
// `problem` is the operator's message, naming the key and the value.
int ReadStationSettings(const lumetra::CReadWriteOperate& ini, const std::filesystem::path& folder,
                        const std::string& station, StationSettings& settings, std::string& problem);

} // namespace fleet
