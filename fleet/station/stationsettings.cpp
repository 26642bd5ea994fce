/*
 * Parses the FLEET section into StationSettings, trimming and checking each value and stopping at
 * the first bad key with an operator message that names the key and the value. A Password key
 * fails the whole read before anything else is looked at, and with Report off the remaining keys
 * are not read. Relative CaFile and PasswordFile paths are resolved against the given folder, and
 * empty numbers keep their defaults.
 */
#include "stationsettings.h"

#include "fleetmessage.h"
#include "languagetext.h"
#include "readwriteoperate.h"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace fleet {

namespace {

std::string Text(std::string_view key)
{
    return lumetra::LanguageTable::Instance().Text(key);
}

// Strips whitespace from both ends; an all-blank text becomes empty.
std::string Trimmed(std::string s)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back())))
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

// Accepts on/true/yes/1 or off/false/no/0 in any case, and an empty value means off. Any other
// text returns false and leaves `out` unchanged.
bool Switch(const std::string& text, bool& out)
{
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "on" || t == "true" || t == "yes" || t == "1")
        out = true;
    else if (t.empty() || t == "off" || t == "false" || t == "no" || t == "0")
        out = false;
    else
        return false;
    return true;
}

// The whole text a whole number in range, or empty for `fallback`.
bool Whole(const std::string& text, int low, int high, int fallback, int& out)
{
    if (text.empty()) {
        out = fallback;
        return true;
    }
    int value = 0;
    // from_chars must consume the whole text, so "80x" or "+80" fails, as does a value outside
    // low..high.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return false;
    out = value;
    return true;
}

// An empty path stays empty, so an unset path is still unset. A relative path is taken under
// `folder`; an absolute one is used as it is.
std::string InFolder(const std::filesystem::path& folder, const std::string& path)
{
    if (path.empty())
        return path;
    std::filesystem::path p(path);
    return p.is_absolute() ? p.string() : (folder / p).string();
}

} // namespace

int ReadStationSettings(const lumetra::CReadWriteOperate& ini, const std::filesystem::path& folder,
                        const std::string& station, StationSettings& s, std::string& problem)
{
    // Resets `s` first so no field of an earlier read survives, and the numeric defaults come from
    // the struct.
    s = StationSettings{};
    const auto read = [&](const char* key) {
        std::string value;
        ini.ReadValue("FLEET", key, value);
        return Trimmed(value);
    };
    const auto bad = [&](const char* key, const std::string& value) {
        problem = lumetra::FillText(Text("DLG_TEXT_COM_410"), {key, value});
        return kStationSettingsBad;
    };
    // Whatever else the section says, a password there is never used.
    if (std::string secret = read("Password"); !secret.empty()) {
        // The copy is overwritten before it is released.
        secret.assign(secret.size(), '\0');
        problem = Text("DLG_TEXT_COM_411");
        return kStationSettingsPassword;
    }
    if (const std::string v = read("Report"); !Switch(v, s.report))
        return bad("Report", v);
    // With reporting off, the other keys are neither read nor checked.
    if (!s.report)
        return kStationSettingsOk;

    s.host = read("Host");
    // A blank or a slash rejects a URL or a path given in place of a host name.
    if (s.host.empty() || s.host.find_first_of(" \t/") != std::string::npos)
        return bad("Host", s.host);
    if (const std::string v = read("Tls"); !Switch(v, s.tls))
        return bad("Tls", v);
    // An empty Port leaves 0, which Port() turns into 1883, or 8883 with TLS.
    if (const std::string v = read("Port"); !Whole(v, 1, 65535, 0, s.port))
        return bad("Port", v);
    s.station = read("Station");
    if (s.station.empty())
        s.station = station;
    if (!IsValidStationName(s.station))
        return bad("Station", s.station);
    if (const std::string v = read("Prefix"); !v.empty()) {
        std::string why;
        if (!CheckTopicPrefix(v, why))
            return bad("Prefix", v);
        s.prefix = v;
    }
    s.caFile = InFolder(folder, read("CaFile"));
    s.user = read("User");
    s.passwordFile = InFolder(folder, read("PasswordFile"));
    // A password file without a user cannot be used, so the read fails as a bad User.
    if (!s.passwordFile.empty() && s.user.empty())
        return bad("User", s.user);
    // An empty value keeps the default already in `s`, since the fallback is the field itself.
    if (const std::string v = read("MaxRate"); !Whole(v, 1, 100000, s.maxRate, s.maxRate))
        return bad("MaxRate", v);
    if (const std::string v = read("RetrySeconds"); !Whole(v, 1, 3600, s.retrySeconds, s.retrySeconds))
        return bad("RetrySeconds", v);
    return kStationSettingsOk;
}

} // namespace fleet
