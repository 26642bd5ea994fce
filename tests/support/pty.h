// A pseudo-terminal pair for tests that need a real serial-like device. The
// test plays the far end on the master; the code under test opens the slave
// by its path. The pair keeps a slave descriptor of its own, so the line stays
// up while the code under test closes and reopens it, and the test can look
// at the slave's settings and input queue.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

class Pty {
public:
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            std::abort();
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0)
            std::abort();
        path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0)
            std::abort();
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    ~Pty()
    {
        CloseMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& SlavePath() const { return path_; }
    int SlaveFd() const { return slave_; }

    // The far end goes away, as an unplugged adapter would.
    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    void Write(const std::string& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads from the far end until `count` bytes came or `limit` passed.
    std::string Read(std::size_t count, std::chrono::milliseconds limit) const
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[512];
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Bytes waiting in the slave's input queue.
    int SlaveInputQueued() const
    {
        int n = 0;
        ::ioctl(slave_, FIONREAD, &n);
        return n;
    }

    // Waits (bounded) until the slave's input queue holds `count` bytes.
    bool WaitSlaveInput(int count) const
    {
        for (int i = 0; i < 200; ++i) {
            if (SlaveInputQueued() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Plays the far end on a thread: waits for a request of `requestLength`
// bytes, then runs `answer` with it. Joined on destruction.
class PtyPeer {
public:
    PtyPeer(Pty& pty, std::size_t requestLength, std::function<void(Pty&, const std::string&)> answer)
        : thread_([&pty, requestLength, answer = std::move(answer), this] {
              request_ = pty.Read(requestLength, std::chrono::milliseconds(2000));
              answer(pty, request_);
          })
    {
    }
    ~PtyPeer() { Join(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Valid after Join().
    const std::string& Request() const { return request_; }

private:
    std::string request_;
    std::thread thread_;
};

} // namespace testsupport
