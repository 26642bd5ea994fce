/*
 * Maps port numbers 1 to Count() onto device paths in paths_, index n−1 for port n, each starting
 * at /dev/ttyS<n−1>. LoadFile reads the whole file and passes it to LoadText, which trims each
 * line and skips blank, comment and section lines and those without "=". It parses the name and
 * passes the path to SetDevicePath, whose range and empty-path checks reject the rest.
 */
#include "portmap.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// "COM12" (any case) → 12; 0 for anything else, including leading zeros and
// signs, so "COM03" and "COM+3" do not silently alias a port.
int ParsePortName(std::string_view key)
{
    // Four to six characters leave one to three digits after "COM", so the numbers run 1 to 999,
    // and digits is never empty below.
    if (key.size() < 4 || key.size() > 6)
        return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(key[static_cast<std::size_t>(i)])) != "COM"[i])
            return 0;
    std::string_view digits = key.substr(3);
    // A leading zero rejects "COM0" as well as "COM03".
    if (digits.front() == '0')
        return 0;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

CPortMap::CPortMap(int count)
{
    if (count < 0)
        count = 0;
    paths_.reserve(static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n)
        paths_.push_back(DefaultDevicePath(n));
}

// Port 1 gives /dev/ttyS0.
std::string CPortMap::DefaultDevicePath(int port)
{
    return "/dev/ttyS" + std::to_string(port - 1);
}

std::string CPortMap::DevicePath(int port) const
{
    if (port < 1 || port > Count())
        return {};
    return paths_[static_cast<std::size_t>(port - 1)];
}

bool CPortMap::SetDevicePath(int port, const std::string& path)
{
    if (port < 1 || port > Count() || path.empty())
        return false;
    paths_[static_cast<std::size_t>(port - 1)] = path;
    return true;
}

int CPortMap::LoadText(const std::string& text)
{
    int applied = 0;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = Trim(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[')
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        // A name that fails to parse becomes 0, which SetDevicePath refuses; a later line for the
        // same port simply overwrites the earlier path.
        int port = ParsePortName(Trim(line.substr(0, eq)));
        std::string_view path = Trim(line.substr(eq + 1));
        if (SetDevicePath(port, std::string(path)))
            ++applied;
    }
    return applied;
}

int CPortMap::LoadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return -1;
    std::ostringstream s;
    s << in.rdbuf();
    // A read error after opening also returns -1 before any line is applied.
    if (in.bad())
        return -1;
    return LoadText(s.str());
}

int CPortMap::LoadFromFolder(const std::filesystem::path& folder)
{
    return LoadFile(folder / kFileName);
}

std::string CPortMap::DisplayName(int port)
{
    return "COM" + std::to_string(port);
}

std::vector<std::string> CPortMap::DisplayNames() const
{
    std::vector<std::string> names;
    for (int n = 1; n <= Count(); ++n)
        names.push_back(DisplayName(n));
    return names;
}
