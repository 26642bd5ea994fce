#include "atomicfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>
#include <system_error>

namespace lumetra {

namespace {

bool WriteAll(int fd, std::string_view content)
{
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// New files get the usual permissions of the process (0666 less the umask).
mode_t NewFileMode()
{
    static const mode_t mode = [] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::string_view kProbePrefix = ".lumetra-write-probe-";
constexpr size_t kRandomLength = 6;

bool IsRandomPart(std::string_view s)
{
    if (s.size() != kRandomLength)
        return false;
    for (char c : s) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum)
            return false;
    }
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file beside the target, locked for as long as it is open: the
// clean-up of a starting program removes only temporary files nobody holds,
// and should it take this one before the lock is in place, a new one is made.
int CreateLockedTemporary(const std::filesystem::path& target, std::string& temp)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        temp = target.string() + std::string(kTemporaryInfix) + "XXXXXX";
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat opened{}, named{};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
            SameFile(opened, named))
            return fd;
        ::close(fd);
    }
    return -1;
}

// Makes the rename itself durable.
void SyncFolder(const std::filesystem::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The file a chain of links ends at (bounded, as the system bounds it).
std::filesystem::path ResolveLinks(std::filesystem::path path)
{
    std::error_code ec;
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, ec); ++hops) {
        const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec)
            break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path.lexically_normal();
}

} // namespace

bool IsTemporaryFileName(std::string_view name)
{
    if (name.size() > kProbePrefix.size() && name.substr(0, kProbePrefix.size()) == kProbePrefix)
        return IsRandomPart(name.substr(kProbePrefix.size()));
    const size_t tail = kTemporaryInfix.size() + kRandomLength;
    if (name.size() <= tail)
        return false;
    return name.substr(name.size() - tail, kTemporaryInfix.size()) == kTemporaryInfix &&
           IsRandomPart(name.substr(name.size() - kRandomLength));
}

namespace {

// Removes one temporary file unless a running replace still holds it.
bool RemoveIfStale(const std::filesystem::path& file)
{
    const std::string path = file.string();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened{}, named{};
    // A replace still running holds its lock; one that finished in the
    // meantime has renamed the file, so the name no longer leads to it.
    const bool removed = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                         SameFile(opened, named) && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

// The replaces of `target` that were cut short beside it.
int RemoveStaleTemporariesOf(const std::filesystem::path& target)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(target.parent_path(), ec);
    if (ec)
        return 0;
    const std::string prefix = target.filename().string() + std::string(kTemporaryInfix);
    int removed = 0;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + kRandomLength && name.compare(0, prefix.size(), prefix) == 0 &&
            IsRandomPart(std::string_view(name).substr(prefix.size())) && RemoveIfStale(entry.path()))
            ++removed;
    }
    return removed;
}

} // namespace

int RemoveStaleTemporaryFiles(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return 0;
    int removed = 0;
    std::vector<std::filesystem::path> linkTargets;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (IsTemporaryFileName(name)) {
            removed += RemoveIfStale(entry.path()) ? 1 : 0;
            continue;
        }
        std::error_code linkError;
        if (!entry.is_symlink(linkError))
            continue;
        // Also a link whose file is not there: a replace killed before its
        // first rename leaves its temporary file all the same.
        const std::filesystem::path target = ResolveLinks(entry.path());
        if (target.parent_path() != folder.lexically_normal())
            linkTargets.push_back(target);
    }
    for (const std::filesystem::path& target : linkTargets)
        removed += RemoveStaleTemporariesOf(target);
    return removed;
}

bool WriteFileAtomically(const std::filesystem::path& requested, std::string_view content)
{
    // A link is followed, so the file it names is replaced, not the link;
    // also a link whose file does not exist yet, which the write creates.
    std::filesystem::path target = ResolveLinks(requested);
    struct stat old{};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // The rename would get past a read-only file; its protection holds as it
    // would for a write in place.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return false;
    const mode_t mode = exists ? (old.st_mode & 07777) : NewFileMode();

    // Same folder as the target, so the rename never crosses a file system.
    std::string temp;
    int fd = CreateLockedTemporary(target, temp);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
    // mkstemp creates 0600; the file keeps the permissions it had.
    ::fchmod(fd, mode);
    // Renamed while still locked, so no clean-up can take it in between.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    ::close(fd);
    if (ok)
        SyncFolder(target.parent_path());
    return ok;
}

} // namespace lumetra
