#include "atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

} // namespace

bool WriteFileAtomically(const std::filesystem::path& requested, std::string_view content)
{
    // A link is followed, so the file it names is replaced, not the link.
    std::error_code ec;
    std::filesystem::path target = requested;
    if (std::filesystem::is_symlink(requested, ec)) {
        std::filesystem::path resolved = std::filesystem::canonical(requested, ec);
        if (!ec)
            target = resolved;
    }
    struct stat old{};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // The rename would get past a read-only file; its protection holds as it
    // would for a write in place.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return false;
    const mode_t mode = exists ? (old.st_mode & 07777) : NewFileMode();

    // Same folder as the target, so the rename never crosses a file system.
    std::string temp = target.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
    // mkstemp creates 0600; the file keeps the permissions it had.
    ::fchmod(fd, mode);
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace lumetra
