// The folder that holds the program's settings, data and log files. It is the
// executable's folder unless a test, a demo or a second installation on the
// same machine sets another one at start (the tools' --dir option).
#pragma once

#include <filesystem>

namespace lumetra {

std::filesystem::path ProgramFolder();
// An empty folder returns to the executable's folder; a relative one is taken
// against the working folder of the moment.
void SetProgramFolder(const std::filesystem::path& folder);

} // namespace lumetra
