/*
 * Builds CollectorSettings from INI-style files named by --config and from --section-key options,
 * through one table of known keys whose setters check and store each value. LoadSettings reads
 * every --config file first and applies the options after, so an option overrides a file's value
 * wherever it appears; arguments it does not know go to rest. Apply is the only way into the
 * table: it refuses password keys outright and rejects unknown names. CheckTogether then checks
 * combinations that no single key can check.
 */
#include "settings.h"

#include "fleetmessage.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

namespace {

// A setter returns false and puts the reason into its third argument; the caller adds where it
// happened.
struct Key {
    const char* section;
    const char* name;
    std::function<bool(CollectorSettings&, const std::string&, std::string&)> set;
};

// The whole text must be a number in range: "30s" fails the end check, "70000" fails for a port,
// and a leading '+' is not accepted. On failure out keeps its earlier value.
bool Integer(const std::string& text, int low, int high, int& out, std::string& why)
{
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        why = "must be a whole number " + std::to_string(low) + " … " + std::to_string(high);
        return false;
    }
    out = value;
    return true;
}

// Case does not matter: "ON", "Yes" and "1" all turn the switch on.
bool Switch(const std::string& text, bool& out, std::string& why)
{
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "on" || t == "true" || t == "yes" || t == "1")
        out = true;
    else if (t == "off" || t == "false" || t == "no" || t == "0")
        out = false;
    else {
        why = "must be on or off";
        return false;
    }
    return true;
}

// Accepts the empty string, so an option can clear a value set by the file.
bool Text(const std::string& text, std::string& out, std::string&)
{
    out = text;
    return true;
}

bool NonEmpty(const std::string& text, std::string& out, std::string& why)
{
    if (text.empty()) {
        why = "may not be empty";
        return false;
    }
    out = text;
    return true;
}

const std::vector<Key>& Keys()
{
    using S = CollectorSettings;
    using T = const std::string&;
    // Built once on first use. Lookup matches section and name exactly, so the order of the
    // entries does not matter.
    static const std::vector<Key> keys = {
        {"broker", "host", [](S& s, T v, std::string& w) { return NonEmpty(v, s.broker.host, w); }},
        {"broker", "port", [](S& s, T v, std::string& w) { return Integer(v, 1, 65535, s.broker.port, w); }},
        {"broker", "prefix", [](S& s, T v, std::string& w) { s.broker.prefix = v; return CheckTopicPrefix(v, w); }},
        {"broker", "client_id", [](S& s, T v, std::string& w) { return NonEmpty(v, s.broker.clientId, w); }},
        {"broker", "user", [](S& s, T v, std::string& w) { return Text(v, s.broker.user, w); }},
        {"broker", "password_file", [](S& s, T v, std::string& w) { return Text(v, s.broker.passwordFile, w); }},
        {"broker", "tls", [](S& s, T v, std::string& w) { return Switch(v, s.broker.tls, w); }},
        {"broker", "ca_file", [](S& s, T v, std::string& w) { return Text(v, s.broker.caFile, w); }},
        {"broker", "keepalive", [](S& s, T v, std::string& w) { return Integer(v, 5, 3600, s.broker.keepalive, w); }},
        {"broker", "share",
         [](S& s, T v, std::string& w) {
             // '/' separates MQTT topic levels and '+' and '#' are wildcards, so any of them would
             // change the subscription; an empty group is accepted.
             if (v.find_first_of("/+#") != std::string::npos) {
                 w = "may not hold '/', '+' or '#'";
                 return false;
             }
             s.broker.share = v;
             return true;
         }},
        {"database", "host", [](S& s, T v, std::string& w) { return NonEmpty(v, s.database.host, w); }},
        {"database", "port", [](S& s, T v, std::string& w) { return Integer(v, 1, 65535, s.database.port, w); }},
        {"database", "name", [](S& s, T v, std::string& w) { return NonEmpty(v, s.database.name, w); }},
        {"database", "user", [](S& s, T v, std::string& w) { return NonEmpty(v, s.database.user, w); }},
        {"database", "password_file", [](S& s, T v, std::string& w) { return Text(v, s.database.passwordFile, w); }},
        {"database", "sslmode",
         [](S& s, T v, std::string& w) {
             // Exact and case-sensitive: "Require" is refused.
             for (const char* mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})
                 if (v == mode) {
                     s.database.sslmode = v;
                     return true;
                 }
             w = "must be disable, allow, prefer, require, verify-ca or verify-full";
             return false;
         }},
        {"database", "sslrootcert", [](S& s, T v, std::string& w) { return Text(v, s.database.sslrootcert, w); }},
        {"collector", "batch", [](S& s, T v, std::string& w) { return Integer(v, 1, 65535, s.batch, w); }},
        {"collector", "batch_ms", [](S& s, T v, std::string& w) { return Integer(v, 1, 10000, s.batchMs, w); }},
    };
    return keys;
}

// Removing '\r' lets files with CRLF line ends parse; a line of blanks only gives "".
std::string Trim(const std::string& text)
{
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Checked by name in any section and before the table lookup, so even an unknown section cannot
// pass a password through. The value never appears in any error this code builds.
bool IsPasswordKey(const std::string& name)
{
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return n == "password" || n == "passwd" || n == "pass";
}

bool Apply(CollectorSettings& settings, const std::string& section, const std::string& name, const std::string& value,
           const std::string& where, std::string& error)
{
    if (IsPasswordKey(name)) {
        error = where + ": a password is never written into the settings; put it into a file only its owner can "
                        "read and name that file with password_file";
        return false;
    }
    // A linear search; the first entry with the same section and name wins.
    for (const auto& key : Keys()) {
        if (section == key.section && name == key.name) {
            std::string why;
            if (!key.set(settings, value, why)) {
                error = where + ": [" + section + "] " + name + " " + why;
                return false;
            }
            return true;
        }
    }
    error = where + ": there is no setting [" + section + "] " + name;
    return false;
}

// Comments are recognized only when '#' or ';' is the first character after trimming, so "port =
// 1883 # x" hands "1883 # x" to the setter, which refuses it. section starts empty in each file,
// so every file needs its own first [section].
bool ReadConfigFile(const std::string& path, CollectorSettings& settings, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line, section;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string where = path + ":" + std::to_string(number);
        std::string text = Trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text.front() == '[') {
            // "[" alone fails here, while "[]" or "[ ]" gives an empty section whose keys are then
            // refused as coming before the first section.
            if (text.back() != ']') {
                error = where + ": a section line must end with ']'";
                return false;
            }
            section = Trim(text.substr(1, text.size() - 2));
            continue;
        }
        // The split is at the first '=', so a value may itself contain '='.
        auto eq = text.find('=');
        if (eq == std::string::npos) {
            error = where + ": expected \"key = value\"";
            return false;
        }
        if (section.empty()) {
            error = where + ": a key before the first [section]";
            return false;
        }
        if (!Apply(settings, section, Trim(text.substr(0, eq)), Trim(text.substr(eq + 1)), where, error))
            return false;
    }
    return true;
}

// Runs after every file and option, so tls turned on in the file can be completed by a
// --broker-ca-file option.
bool CheckTogether(const CollectorSettings& s, std::string& error)
{
    if (s.broker.tls && s.broker.caFile.empty()) {
        error = "[broker] tls is on but no ca_file names the authority that signed the broker's certificate";
        return false;
    }
    if (!s.broker.tls && !s.broker.caFile.empty()) {
        error = "[broker] ca_file is set but tls is off: the link would not be encrypted";
        return false;
    }
    if (!s.broker.passwordFile.empty() && s.broker.user.empty()) {
        error = "[broker] password_file is set without a user";
        return false;
    }
    if (!s.fault.empty() && s.fault != "hold-batch") {
        error = "--fault knows only hold-batch";
        return false;
    }
    return true;
}

} // namespace

// Every --config file is read in order, and a later file overwrites the keys it repeats.
bool LoadSettings(const std::vector<std::string>& args, CollectorSettings& settings, std::vector<std::string>& rest,
                  std::string& error)
{
    // The file first, so that options win whatever their place.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                error = "--config needs a file";
                return false;
            }
            if (!ReadConfigFile(args[i + 1], settings, error))
                return false;
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--config") {
            // Skips the file name; a --config with nothing after it already failed in the first
            // pass.
            ++i;
            continue;
        }
        bool matched = false;
        if (arg.rfind("--", 0) == 0) {
            for (const char* section : {"broker", "database", "collector"}) {
                std::string lead = std::string("--") + section + "-";
                if (arg.rfind(lead, 0) != 0)
                    continue;
                // --broker-client-id becomes section broker, key client_id. The next argument is
                // always taken as the value, even when it starts with "--".
                std::string name = arg.substr(lead.size());
                std::replace(name.begin(), name.end(), '-', '_');
                if (i + 1 >= args.size()) {
                    error = arg + " needs a value";
                    return false;
                }
                if (!Apply(settings, section, name, args[i + 1], "option " + arg, error))
                    return false;
                ++i;
                matched = true;
                break;
            }
            // The name is checked later by CheckTogether.
            if (!matched && arg == "--fault") {
                if (i + 1 >= args.size()) {
                    error = "--fault needs a name";
                    return false;
                }
                settings.fault = args[++i];
                matched = true;
            }
        }
        // Unknown "--" options go to rest along with plain arguments; nothing here rejects them.
        if (!matched)
            rest.push_back(arg);
    }
    return CheckTogether(settings, error);
}

const char* SettingsHelp()
{
    return "settings ([section] key in the --config file, or --section-key VALUE):\n"
           "  [broker]    host (localhost), port (1883, 8883 with TLS), prefix (lumetra),\n"
           "              client_id (lumetra-collector), user, password_file, tls (off),\n"
           "              ca_file, keepalive (30 s), share (a shared subscription's group)\n"
           "  [database]  host (localhost), port (5432), name (lumetra_fleet),\n"
           "              user (lumetra_collector), password_file, sslmode (prefer), sslrootcert\n"
           "  [collector] batch (500 messages), batch_ms (50)\n"
           "A password_file holds the password on its first line and may be read by its owner only.\n";
}

} // namespace fleet
