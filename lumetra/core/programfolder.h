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

// Held by a Lumetra window for as long as it works on a program folder
// ("Lumetra.lock" there), so a second one on the same folder is told.
class ProgramFolderLock {
public:
    ProgramFolderLock() = default;
    ~ProgramFolderLock();
    ProgramFolderLock(const ProgramFolderLock&) = delete;
    ProgramFolderLock& operator=(const ProgramFolderLock&) = delete;
    // 0 when this process holds it now; otherwise the holder's process id
    // (-1 when it cannot be told, or the lock file cannot be made).
    long Claim(const std::filesystem::path& folder);

private:
    int fd_ = -1;
};

} // namespace lumetra
