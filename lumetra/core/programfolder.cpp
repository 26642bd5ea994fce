#include "programfolder.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>

namespace lumetra {

namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;

std::filesystem::path ExecutableFolder()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        return exe.parent_path();
    // Without /proc the working folder is the best guess left.
    return std::filesystem::current_path(ec);
}

} // namespace

std::filesystem::path ProgramFolder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folder)
        g_folder = ExecutableFolder();
    return *g_folder;
}

void SetProgramFolder(const std::filesystem::path& folder)
{
    // Made absolute now, so a later change of the working folder moves nothing.
    std::error_code ec;
    std::filesystem::path absolute =
        folder.empty() ? ExecutableFolder() : std::filesystem::absolute(folder, ec);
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
    if (fd_ >= 0)
        return 0;
    const std::string file = (folder / "Lumetra.lock").string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        return pid > 0 ? pid : -1;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the number; a second window then says "-1".
    }
    fd_ = fd;
    return 0;
}

} // namespace lumetra
