#pragma once

#include <string>
#include <vector>

namespace lumetracli {

// Each command takes the arguments after its name and returns the exit status.
int RunCheck(const std::vector<std::string>& args);
int RunEncode(const std::vector<std::string>& args);
int RunDownload(const std::vector<std::string>& args);
int RunPreview(const std::vector<std::string>& args);
int RunMonitor(const std::vector<std::string>& args);

} // namespace lumetracli
