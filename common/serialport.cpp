#include "serialport.h"

#include "sharedfolder.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kClosePause{500};
constexpr milliseconds kReadInterval{100};   // longest gap between two bytes
constexpr milliseconds kReadConstant{100};   // plus 1 ms per requested byte
constexpr milliseconds kReceiveWait{300};    // one wait of Receive; two at most
constexpr int kReceiveWaits = 2;
// Bounds a write into a full output queue (flow control held, or a peer that
// stopped reading); what does not go out shows up as a missing answer.
constexpr milliseconds kWriteLimit{1000};

bool SpeedFor(int baud, speed_t& out)
{
    static constexpr struct { int baud; speed_t speed; } table[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
        {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
        {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
        {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    };
    for (const auto& e : table) {
        if (e.baud == baud) {
            out = e.speed;
            return true;
        }
    }
    return false;
}

// Builds the line settings from what the driver reported. Returns false for
// settings this line cannot carry.
bool ApplyLineSettings(termios& t, int baud, int dataBits, int stopBitsCode, int parityCode)
{
    speed_t speed;
    if (!SpeedFor(baud, speed))
        return false;

    tcflag_t size;
    switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }

    tcflag_t stop;
    switch (stopBitsCode) {
    case CSerialPort::OneStopBit: stop = 0; break;
    // UARTs send one and a half stop bits for "two" at five data bits only.
    case CSerialPort::OneAndHalfStopBits:
        if (dataBits != 5)
            return false;
        stop = CSTOPB;
        break;
    case CSerialPort::TwoStopBits:
        if (dataBits == 5)
            return false;
        stop = CSTOPB;
        break;
    default: return false;
    }

    tcflag_t parity;
    switch (parityCode) {
    case CSerialPort::NoParity: parity = 0; break;
    case CSerialPort::OddParity: parity = PARENB | PARODD; break;
    case CSerialPort::EvenParity: parity = PARENB; break;
    case CSerialPort::MarkParity: parity = PARENB | PARODD | CMSPAR; break;
    case CSerialPort::SpaceParity: parity = PARENB | CMSPAR; break;
    default: return false;
    }

    // Binary line: no echo, no line editing, no signals, no translation of
    // CR/LF either way, no software flow control. Received bytes are not
    // checked for parity. Hardware flow control stays as the driver had it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= size | stop | parity | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

// Drivers quietly replace what they cannot do. Only the speed is held to
// account: a pseudo-terminal drops parity and forces eight data bits, and the
// simulators run on those.
bool SameSpeed(const termios& want, const termios& got)
{
    return cfgetospeed(&want) == cfgetospeed(&got) && cfgetispeed(&want) == cfgetispeed(&got);
}

// A pseudo-terminal (Unix98 slave, majors 136 to 143) carries no parity.
bool IsPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

// Some kernels refuse a parity request on a pseudo-terminal whose speed is
// already the one asked for (a second open of a simulator's line); it is
// asked again without the parity the terminal drops anyway.
bool SetLine(int fd, termios& t)
{
    if (::tcsetattr(fd, TCSANOW, &t) == 0)
        return true;
    if (errno != EINVAL || (t.c_cflag & PARENB) == 0 || !IsPseudoTerminal(fd))
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

timespec ToTimespec(Clock::duration d)
{
    if (d < Clock::duration::zero())
        d = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

} // namespace

CSerialPort::CSerialPort(CPortMap ports)
    : ports_(std::move(ports))
{
    SetNotifier(nullptr);
    SetSleeper(nullptr);
}

CSerialPort::~CSerialPort()
{
    ReleaseDevice();
}

void CSerialPort::SetNotifier(Notifier notifier)
{
    if (notifier)
        notify_ = std::move(notifier);
    else
        notify_ = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
}

void CSerialPort::SetSleeper(Sleeper sleeper)
{
    if (sleeper)
        sleep_ = std::move(sleeper);
    else
        sleep_ = [](milliseconds d) { std::this_thread::sleep_for(d); };
}

std::string CSerialPort::DeviceGroup(const std::string& path)
{
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return {};
    return lw::GroupName(st.st_gid);
}

int CSerialPort::Open(int port, int baudRate, int dataBits, int stopBitsCode, int parityCode)
{
    // One object holds one device; a second Open lets go of the first rather
    // than keeping it locked with nothing able to close it.
    ReleaseDevice();

    const std::string path = ports_.DevicePath(port);
    if (path.empty() || port >= static_cast<int>(opened_.size()))
        return 1;

    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EPERM ? 4 : 1;
    // No sharing: our own programs meet the lock, others the exclusive mode.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 1;
    }
    fd_ = fd;
    ::ioctl(fd_, TIOCEXCL);

    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
        ReleaseDevice();
        return 2;
    }
    if (!ApplyLineSettings(t, baudRate, dataBits, stopBitsCode, parityCode) || !SetLine(fd_, t)) {
        ReleaseDevice();
        return 2;
    }
    termios check{};
    if (::tcgetattr(fd_, &check) != 0 || !SameSpeed(t, check)) {
        ReleaseDevice();
        return 2;
    }
    // DTR and RTS stay low; a pseudo-terminal has no modem lines, so a
    // refusal is not an error.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd_, TIOCMBIC, &lines);

    // Reads never wait inside the driver; Receive keeps its own time-outs.
    check.c_cc[VMIN] = 0;
    check.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &check) != 0) {
        ReleaseDevice();
        return 3;
    }

    ::tcflush(fd_, TCIOFLUSH);
    opened_[static_cast<std::size_t>(port)] = true;
    return 0;
}

void CSerialPort::ReleaseDevice()
{
    if (fd_ < 0)
        return;
    ::tcflush(fd_, TCIOFLUSH);
    // The exclusive mode outlives our descriptor while another one is open
    // (a simulator keeps its own), so it is dropped explicitly.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

void CSerialPort::Close(int port)
{
    if (port >= 0 && port < static_cast<int>(opened_.size()) &&
        opened_[static_cast<std::size_t>(port)]) {
        opened_[static_cast<std::size_t>(port)] = false;
        sleep_(kClosePause);
    }
    ReleaseDevice();
}

int CSerialPort::Send(const void* bytes, std::size_t count)
{
    if (fd_ >= 0)
        ::tcflush(fd_, TCIOFLUSH);
    if (fd_ < 0) {
        notify_(kNotOpenText);
        return 1;
    }

    const auto* p = static_cast<const unsigned char*>(bytes);
    const auto giveUpAt = Clock::now() + kWriteLimit;
    while (count > 0) {
        ssize_t n = ::write(fd_, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            break;
        const auto now = Clock::now();
        if (now >= giveUpAt)
            break;
        pollfd pfd{fd_, POLLOUT, 0};
        timespec ts = ToTimespec(giveUpAt - now);
        if (::ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR)
            break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
            break;
    }
    return 0;
}

CSerialPort::ReadEnd CSerialPort::ReadOnce(std::size_t count, unsigned char* buffer,
                                           std::size_t& got, Clock::time_point giveUpAt)
{
    got = 0;
    const auto start = Clock::now();
    const auto total = start + kReadConstant + milliseconds(static_cast<long long>(count));
    Clock::time_point lastByte{};

    for (;;) {
        const auto now = Clock::now();
        auto done = total;
        if (got > 0 && lastByte + kReadInterval < done)
            done = lastByte + kReadInterval;
        if (now >= done)
            return ReadEnd::Completed;
        if (now >= giveUpAt)
            return ReadEnd::GivenUp;

        pollfd pfd{fd_, POLLIN, 0};
        timespec ts = ToTimespec(std::min(done, giveUpAt) - now);
        int r = ::ppoll(&pfd, 1, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return ReadEnd::DeviceFailed;
        }
        if (r == 0)
            continue;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
            return ReadEnd::DeviceFailed;

        ssize_t n = ::read(fd_, buffer + got, count - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ReadEnd::DeviceFailed;
        }
        // A live line that reported input never reads empty.
        if (n == 0)
            return ReadEnd::DeviceFailed;
        got += static_cast<std::size_t>(n);
        lastByte = Clock::now();
        if (got == count)
            return ReadEnd::Completed;
    }
}

int CSerialPort::Receive(std::size_t count, void* buffer, std::size_t* received)
{
    if (received)
        *received = 0;
    if (fd_ < 0)
        return 2;
    if (count == 0)
        return 0;

    const auto giveUpAt = Clock::now() + kReceiveWait * kReceiveWaits;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    // A failing device gets the same two chances as a silent one, then the
    // read ends instead of being started again for ever.
    for (int attempt = 0; attempt < kReceiveWaits; ++attempt) {
        switch (ReadOnce(count, out, got, giveUpAt)) {
        case ReadEnd::Completed:
            if (received)
                *received = got;
            return got == count ? 0 : 1;
        case ReadEnd::GivenUp:
            return 2;
        case ReadEnd::DeviceFailed:
            break;
        }
    }
    if (releaseWhenDeviceFails_)
        ReleaseDevice();
    return 2;
}
