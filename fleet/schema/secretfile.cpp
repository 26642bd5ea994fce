/*
 * Reads a password from a file that must be a regular file owned by the effective user, with no
 * group or other permission bits, and at most 4096 bytes long. The password is the file's first
 * line without its line break. Each refusal sets `error`, sets `detail` for the system errors that
 * fill it, and returns its own kSecret code. The buffer holding the file's bytes is zeroed with
 * WipeSecret before release.
 */
#include "secretfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

int ReadSecretFileResult(const std::string& path, std::string& secret, std::string& error, std::string* detail)
{
    secret.clear();
    // O_NONBLOCK keeps open from blocking on a FIFO, which fstat then refuses. O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        error = "cannot read the password file " + path + ": " + std::strerror(err);
        if (detail != nullptr)
            *detail = std::strerror(err);
        return kSecretCannotRead;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the password file " + path + " is not a regular file";
        return kSecretNotRegular;
    }
    // Modes 0600 and 0400 pass; 0640 fails.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = "the password file " + path + " may be read by others: it must belong to this user with mode 0600";
        return kSecretOthersMayRead;
    }
    if (st.st_size > 4096) {
        ::close(fd);
        error = "the password file " + path + " is larger than 4096 bytes";
        return kSecretTooLarge;
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t got = ::read(fd, content.data(), content.size());
    const int err = errno;
    ::close(fd);
    if (got < 0) {
        WipeSecret(content);
        error = "cannot read the password file " + path + ": " + std::strerror(err);
        if (detail != nullptr)
            *detail = std::strerror(err);
        return kSecretCannotRead;
    }
    content.resize(static_cast<std::size_t>(got));
    // With no line break, find returns npos and the whole content is taken.
    auto end = content.find_first_of("\r\n");
    secret.assign(content, 0, end);
    WipeSecret(content);
    if (secret.empty()) {
        error = "the password file " + path + " holds no password on its first line";
        return kSecretEmpty;
    }
    return kSecretOk;
}

void WipeSecret(std::string& secret)
{
    // Writes through a volatile pointer so the compiler keeps the zeroing.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

} // namespace fleet
