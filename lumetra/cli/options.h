// Command-line options of lumetra-cli: "--name value" pairs after the command.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumetracli {

class Options {
public:
    // False with `error` set when an option lacks its value or is not known.
    bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& known, std::string& error);
    std::optional<std::string> Get(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
};

// Checks that the program folder exists and can be written; prints why not.
bool CheckProgramFolder(const std::filesystem::path& folder);

} // namespace lumetracli
