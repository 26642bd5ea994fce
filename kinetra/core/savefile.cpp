/*
 * Replaces a file's content in one step: it is written to a uniquely named temporary file in the
 * same folder, flushed to disk, then renamed over the target, so readers see either the old or the
 * new content. A failure before the rename removes the temporary file and returns false, leaving
 * the target untouched.
 */
#include "savefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kinetra {

namespace {

bool WriteAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool SaveFileAtomically(const std::filesystem::path& chosen, std::string_view content)
{
    if (chosen.empty())
        return false;
    // A link stays a link: the file it points to is replaced.
    std::error_code ec;
    std::filesystem::path target = chosen;
    if (std::filesystem::is_symlink(chosen, ec)) {
        // Renaming over the link itself would replace the link, so the rename goes to the file it
        // points to.
        target = std::filesystem::weakly_canonical(chosen, ec);
        if (ec)
            return false;
    }
    // The temporary file sits beside the target so the rename stays within one filesystem;
    // mkostemp replaces the six X's.
    std::string temp = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // An existing file keeps its permissions; a new one gets the usual ones.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
    // The descriptor is closed even after a failed write, and the rename happens only after a
    // successful close.
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    const std::filesystem::path folder = target.parent_path();
    // Flushing the folder makes the rename itself durable; a failure here is ignored, since the
    // target is already replaced.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace kinetra
