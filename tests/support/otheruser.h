// Permission checks need a user the permissions stop: root passes them all.
// RunUnprivileged runs a piece of a test in a child process, as "nobody"
// when the test runs as root and as the test's own user otherwise, and hands
// back the text the piece returned. Arrange what it touches with no
// permission for anyone (a folder 0555, a device 0000), so both users meet
// the refusal.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

inline bool RunsAsRoot()
{
    return ::geteuid() == 0;
}

// Nothing comes back (nullopt) when the child could not become the other user.
inline std::optional<std::string> RunUnprivileged(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (RunsAsRoot()) {
            const passwd* nobody = ::getpwnam("nobody");
            const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
            const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(3);
        }
        const std::string text = body();
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                ::_exit(4);
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

} // namespace testsupport
