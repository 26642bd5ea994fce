/*
 * Keeps the process's program folder, guards it with a lock file, and prepares it at start-up. The
 * folder lives in a mutex-guarded global, which ProgramFolder fills from the executable's folder
 * on first use and SetProgramFolder replaces. PrepareProgramFolder sets the folder and checks it.
 * On a problem it loads a language table and shows FolderProblemText's message. On success it
 * shares new files with the group and copies missing defaults, naming files it could not copy.
 * ProgramFolderLock holds an exclusive flock on "Lumetra.lock", which stores its process id so a
 * second instance can name the holder.
 */
#include "programfolder.h"

#include "languagetext.h"
#include "readwriteoperate.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lumetra {

namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;

// Said even where no language file can be read: a folder that is not there
// has none.
struct FolderText {
    const char* key;
    const char* english;
};
constexpr FolderText kMissing = {
    "DLG_TEXT_COM_450",
    "The program folder %1 does not exist. Lumetra keeps its waveforms, settings and logs there: create "
    "it, or start Lumetra with --dir and another folder. An administrator makes the folder of an "
    "installed Lumetra again with \"dpkg-reconfigure lumetra\"."};
constexpr FolderText kOtherGroup = {
    "DLG_TEXT_COM_451",
    "The program folder %1 belongs to group \"%2\", but Lumetra's users share it as group \"%3\". An "
    "administrator gives it back with: chgrp -R %3 %1; chmod -R g+rwX %1; chmod g+s %1"};
constexpr FolderText kNotMember = {
    "DLG_TEXT_COM_452",
    "User \"%2\" cannot write in the program folder %1, which belongs to group \"%3\". An administrator "
    "adds the user with \"adduser %2 %3\"; the user then logs out and in again."};
constexpr FolderText kNoGroupWrite = {
    "DLG_TEXT_COM_453",
    "The program folder %1 of group \"%3\" does not let user \"%2\" write in it. An administrator allows "
    "its group to write with: chmod -R g+rwX %1"};
constexpr FolderText kDefaultsNotCopied = {
    "DLG_TEXT_COM_454",
    "Lumetra could not copy its defaults from %1 into the program folder: %2"};

std::string Text(const FolderText& t)
{
    std::string text = LanguageTable::Instance().Text(t.key);
    // A text equal to its key counts as missing from the table, and the built-in English stands
    // in.
    return text == t.key ? t.english : text;
}

// The language table for a message before the window loads it: the folder's
// own files when there are any, else the installed ones.
void LoadLanguageForFolderMessage(const lw::ProgramFolderChoice& choice)
{
    int type = 0;
    CReadWriteOperate().ReadValue("Language", "LanguageType", type);
    type = NormalizeLanguageType(type);
    // A nonzero Load result falls back to the defaults folder's file, if a defaults folder is
    // given.
    if (LanguageTable::Instance().Load(LanguageFilePath(choice.folder, type)) != 0 && !choice.defaults.empty())
        LanguageTable::Instance().Load(LanguageFilePath(choice.defaults, type));
}

} // namespace

std::filesystem::path ProgramFolder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Filled lazily under the lock, so the first caller fixes the default.
    if (!g_folder)
        g_folder = lw::ExecutableFolder();
    return *g_folder;
}

void SetProgramFolder(const std::filesystem::path& folder)
{
    // Made absolute now, so a later change of the working folder moves nothing.
    std::error_code ec;
    std::filesystem::path absolute =
        folder.empty() ? lw::ExecutableFolder() : std::filesystem::absolute(folder, ec);
    // If making the path absolute fails, the path is kept as given. lexically_normal then turns
    // "/a/./b/../c" into "/a/c".
    if (ec)
        absolute = folder;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folder = absolute.lexically_normal();
}

ProgramFolderLock::~ProgramFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

long ProgramFolderLock::Claim(const std::filesystem::path& folder)
{
    // A second Claim on a held lock returns 0 without reopening the file.
    if (fd_ >= 0)
        return 0;
    const std::string file = (folder / "Lumetra.lock").string();
    // 0666 less the umask: in a group's shared folder the next member opens it too.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return -1;
    // LOCK_NB fails at once while another process holds the lock. Its stored pid is then read, and
    // −1 is returned when no positive number can be parsed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        // One byte is kept back so the zeroed buffer stays terminated for strtol, which stops at
        // the trailing newline.
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        return pid > 0 ? pid : -1;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncated first so no bytes of an earlier, longer content remain after the new number.
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the number; a second window then says "-1".
    }
    // The descriptor stays open for the object's lifetime, and the destructor's close releases the
    // flock.
    fd_ = fd;
    return 0;
}

std::string FolderProblemText(const std::filesystem::path& folder, const lw::FolderCheckResult& check,
                              const std::string& sharedGroup)
{
    const std::string name = folder.string();
    switch (check.result) {
    case lw::kFolderMissing:
        return FillText(Text(kMissing), {name});
    case lw::kFolderOtherGroup:
        return FillText(Text(kOtherGroup), {name, check.folderGroup, sharedGroup});
    case lw::kFolderNotWritable:
        // A user whose session has the group gets the group-write text, and any other user gets
        // the join-the-group text. The arguments are %1 folder, %2 user and %3 group.
        return FillText(Text(check.sessionHasGroup ? kNoGroupWrite : kNotMember),
                        {name, check.user, check.folderGroup});
    default:
        // kFolderOk and any unlisted result give an empty text.
        return {};
    }
}

int PrepareProgramFolder(const lw::ProgramFolderChoice& choice, MessageSink& messages, std::string& problem)
{
    problem.clear();
    // The folder is set before the check, so it changes even when the check fails.
    SetProgramFolder(choice.folder);
    const lw::FolderCheckResult check = lw::CheckProgramFolder(choice);
    if (check.result != lw::kFolderOk) {
        LoadLanguageForFolderMessage(choice);
        problem = FolderProblemText(choice.folder, check, choice.group);
        messages.Show(problem);
        // The failing check's code is returned. Copy failures further down are only shown, and the
        // result stays kFolderOk.
        return check.result;
    }
    lw::ShareNewFilesWithGroup(choice.folder);
    const std::vector<std::filesystem::path> failed = lw::FillFromDefaults(choice.folder, choice.defaults);
    if (!failed.empty()) {
        std::string names;
        for (const std::filesystem::path& f : failed)
            names += (names.empty() ? "" : ", ") + f.string();
        LoadLanguageForFolderMessage(choice);
        messages.Show(FillText(Text(kDefaultsNotCopied), {choice.defaults.string(), names}));
    }
    return lw::kFolderOk;
}

} // namespace lumetra
