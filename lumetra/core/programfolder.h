// The folder that holds the program's settings, data and log files. It is the
// executable's folder unless a test, a demo or a second installation on the
// same machine sets another one at start (the tools' --dir option); an
// installed Lumetra shares /var/lib/lumetra with the group's members.
#pragma once

#include "messages.h"
#include "sharedfolder.h"

#include <filesystem>
#include <string>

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
// Before anything is read: makes the chosen folder the program folder, checks
// that it exists, has its group and takes new files, shares new files with
// the group, and fills it from the installed defaults. When it cannot be
// used, the operator is told which folder, which group and what to do (in
// the language of the folder's or the defaults' language files), `problem`
// holds the same text, and the result is the lw::FolderCheck code. A default
// that could not be copied is told, and the result stays 0.
int PrepareProgramFolder(const lw::ProgramFolderChoice& choice, MessageSink& messages, std::string& problem);

// The text of a folder problem (DLG_TEXT_COM_450 … _453), from the language
// table loaded at the moment.
std::string FolderProblemText(const std::filesystem::path& folder, const lw::FolderCheckResult& check,
                              const std::string& sharedGroup);

} // namespace lumetra
