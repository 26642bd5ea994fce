#include "options.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <system_error>

namespace lumetracli {

bool Options::Parse(const std::vector<std::string>& args, const std::vector<std::string>& known, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), a.substr(2)) == known.end()) {
            error = "unknown option: " + a;
            return false;
        }
        if (i + 1 >= args.size()) {
            error = "option " + a + " needs a value";
            return false;
        }
        values_[a.substr(2)] = args[++i];
    }
    return true;
}

std::optional<std::string> Options::Get(const std::string& name) const
{
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

bool CheckProgramFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::cerr << "lumetra-cli: program folder " << folder.string()
                  << " does not exist or is not a folder; create it (with a \"WaveData\" subfolder) or give another --dir\n";
        return false;
    }
    // A real probe file: access() says yes to root even where nothing can be created.
    std::string probe = (folder / ".lumetra-write-probe-XXXXXX").string();
    int fd = ::mkstemp(probe.data());
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (fd < 0) {
        std::cerr << "lumetra-cli: program folder " << folder.string()
                  << " is not writable; Lumetra stores its settings and logs there, so give write permission or another --dir\n";
        return false;
    }
    return true;
}

} // namespace lumetracli
