/*
 * Serves a CardModel on a pseudo-terminal set to 9600 baud, with an optional LaserServer on
 * options.laserPort, control lines on stdin and SIGUSR1 as a trigger. Bytes read from the terminal
 * go into an inbound queue, stamped with the time each would arrive on a real line, and are fed to
 * the model once due. Its answers go into an outbound queue the same way and are written when due.
 * After each feed, newly activated waveforms are written to slotN.hex in the dump folder, which
 * LoadDumps reads back at start. One ppoll loop waits for the earliest due time, the idle deadline
 * of a partial frame or a 100 ms tick.
 */
#include "cardline.h"
#include "laser.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace cardsim {

namespace {

using Clock = std::chrono::steady_clock;

// Closes both ends when it goes out of scope, so every return from RunCardLine releases the
// terminal.
struct Terminal {
    int master = -1;
    int slave = -1; // kept open so the line stays up between the host's opens
    std::string path;

    ~Terminal()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
};

// Returns false with errno still holding the reason, which the caller prints. The master is made
// non-blocking, so writes may be partial and reads may end in EAGAIN; RunCardLine handles both.
bool OpenTerminal(Terminal& t)
{
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0)
        return false;
    char name[256];
    if (::ptsname_r(t.master, name, sizeof name) != 0)
        return false;
    t.path = name;
    t.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.slave < 0)
        return false;
    // Raw until the host sets its own line up: no echo of what we send.
    termios tio{};
    ::tcgetattr(t.slave, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(t.slave, TCSANOW, &tio);
    ::fcntl(t.master, F_SETFL, ::fcntl(t.master, F_GETFL) | O_NONBLOCK);
    return true;
}

// Like the board log, but CR shows as \r.
std::string Printable(std::string_view bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, c == '\r' ? "\\r" : "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

// Writes a hidden temp file first and renames it over slotN.hex, so a reader never sees a
// half-written record. A failed flush leaves the old file and the temp in place, and a failed
// rename is ignored.
void WriteDump(const std::filesystem::path& dir, int slot, const CardModel::Record& record)
{
    auto target = dir / ("slot" + std::to_string(slot) + ".hex");
    auto temp = dir / (".slot" + std::to_string(slot) + ".hex.tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << ToHex(record) << '\n';
        if (!out.flush())
            return;
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
}

// One line of the control interface on stdin.
void Control(CardModel& model, const std::string& line, bool verbose)
{
    // select checks for one or two decimal digits before calling stoi, which would throw on empty
    // or non-numeric text, and then needs a number below Machine::kSlots. A refused trigger is
    // reported even without verbose; a fired one only with it.
    Machine& m = model.GetMachine();
    if (line == "trigger") {
        bool fired = m.Trigger();
        if (verbose || !fired)
            std::fprintf(stderr, "lw-card-sim: trigger %s\n", fired ? "fired" : "refused (busy, not ready or no waveform)");
    } else if (line.rfind("select ", 0) == 0) {
        const std::string n = line.substr(7);
        if (n.size() >= 1 && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(n) < Machine::kSlots)
            m.Select(std::stoi(n));
        else
            std::fprintf(stderr, "lw-card-sim: select takes a waveform number 0-31\n");
    } else if (line == "alarm") {
        m.RaiseAlarm();
    } else if (!line.empty()) {
        // Empty lines are ignored.
        std::fprintf(stderr, "lw-card-sim: unknown control line '%s' (trigger, select N, alarm)\n", line.c_str());
    }
}

// The machine runs by itself between frames: wake this often to log it.
constexpr std::chrono::milliseconds kMachineTick{100};

// slotN.hex files as WriteDump leaves them: the card keeps its waveforms.
void LoadDumps(const std::filesystem::path& dir, CardModel& model)
{
    // A missing or empty file leaves its slot alone without a message. A line of the wrong length,
    // or with any non-hex character, is reported.
    for (int slot = 0; slot < CardModel::kSlots; ++slot) {
        std::ifstream in(dir / ("slot" + std::to_string(slot) + ".hex"));
        std::string hex;
        if (!in || !std::getline(in, hex))
            continue;
        CardModel::Record r{};
        bool ok = hex.size() == 2 * r.size();
        for (std::size_t i = 0; ok && i < r.size(); ++i) {
            unsigned v = 0;
            // sscanf alone would accept a space or sign in place of a digit, so both characters
            // are also checked with isxdigit.
            ok = std::sscanf(hex.c_str() + 2 * i, "%2x", &v) == 1 && std::isxdigit(static_cast<unsigned char>(hex[2 * i])) &&
                 std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1]));
            r[i] = static_cast<std::uint8_t>(v);
        }
        if (ok)
            model.GetMachine().Activate(slot, r);
        else
            std::fprintf(stderr, "lw-card-sim: %s is no record; slot %d stays as it was\n",
                         (dir / ("slot" + std::to_string(slot) + ".hex")).c_str(), slot);
    }
}

// The time left until `when`, in the form ppoll takes, or zero if it has passed: 1.5 s gives {1,
// 500000000}.
timespec Until(Clock::time_point when)
{
    auto d = when - Clock::now();
    if (d < Clock::duration::zero())
        d = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

// Returns 1 when the terminal, the link or the laser listener cannot be set up, and 0 once the
// loop ends.
int RunCardLine(CardModel& model, const SimOptions& options)
{
    Terminal term;
    if (!OpenTerminal(term)) {
        std::fprintf(stderr, "lw-card-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    if (!options.link.empty()) {
        std::error_code ec;
        // An existing symlink is replaced; anything else at the path makes create_symlink fail.
        if (std::filesystem::is_symlink(options.link, ec))
            std::filesystem::remove(options.link, ec);
        std::filesystem::create_symlink(term.path, options.link, ec);
        if (ec) {
            std::fprintf(stderr, "lw-card-sim: cannot link %s: %s\n", options.link.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    // Stored waveforms are loaded before the path is printed, so the host never meets the card
    // without them.
    if (!options.loadDir.empty())
        LoadDumps(options.loadDir, model);
    // Errors are ignored here; WriteDump then fails without a message.
    if (!options.dumpDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.dumpDir, ec);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // SIGUSR1 is a trigger, handled below, and the other three end the loop.
    sigaddset(&signals, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    Machine& machine = model.GetMachine();
    // The server exists even without a port; only Listen, AddPollFds and Serve depend on
    // laserPort.
    LaserServer laser(machine, options.laserFaults);
    if (options.laserPort >= 0) {
        std::string error;
        if (!laser.Listen(options.laserPort, error)) {
            std::fprintf(stderr, "lw-card-sim: cannot serve the laser: %s\n", error.c_str());
            return 1;
        }
    }

    // Stdout starts with the terminal path, then a laser-port line when listening.
    std::printf("%s\n", term.path.c_str());
    if (options.laserPort >= 0)
        std::printf("laser-port %d\n", laser.Port());
    std::fflush(stdout);

    // Bytes with the moment they are on the far side of the line.
    std::deque<std::pair<Clock::time_point, char>> inbound, outbound;
    // lastIn and lastOut start at the clock's epoch, so the first byte each way is due at once.
    Clock::time_point lastIn{}, lastOut{}, lastActivity = Clock::now();
    bool outputBlocked = false;
    bool running = true;
    bool stdinOpen = true;
    std::string control;

    // With pacing, each byte is due kByteTime after the one before it in the same direction, and
    // never before now. Three bytes read together at t become due at t, t + kByteTime and t +
    // 2·kByteTime. Without pacing, every byte is due at once.
    auto due = [&](Clock::time_point now, Clock::time_point& last) {
        if (!options.pace)
            return now;
        last = std::max(now, last + kByteTime);
        return last;
    };

    while (running) {
        auto now = Clock::now();

        std::string arrived;
        // All bytes due by now go to the model in one Feed, in arrival order.
        while (!inbound.empty() && inbound.front().first <= now) {
            arrived += inbound.front().second;
            inbound.pop_front();
        }
        if (!arrived.empty()) {
            std::string answer = model.Feed(arrived);
            if (options.verbose)
                std::fprintf(stderr, "<- %s\n", Printable(arrived).c_str());
            if (options.verbose && !answer.empty())
                std::fprintf(stderr, "-> %s\n", Printable(answer).c_str());
            for (char c : answer)
                outbound.emplace_back(due(now, lastOut), c);
            // Collected only after a Feed; a reported slot that Activated no longer holds is not
            // dumped.
            for (int slot : model.TakeActivations()) {
                if (!options.dumpDir.empty() && model.Activated(slot))
                    WriteDump(options.dumpDir, slot, *model.Activated(slot));
                if (options.verbose)
                    std::fprintf(stderr, "activated waveform %d\n", slot);
            }
        }

        std::string ready;
        while (!outbound.empty() && outbound.front().first <= now) {
            ready += outbound.front().second;
            outbound.pop_front();
        }
        // Set again below only when the terminal refuses bytes. That adds POLLOUT and keeps the
        // outbound deadline out of the wake time.
        outputBlocked = false;
        if (!ready.empty()) {
            ssize_t n = ::write(term.master, ready.data(), ready.size());
            std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
            // The unsent tail is pushed to the front from its last byte backwards, so the bytes
            // keep their order, each due at once.
            if (sent < ready.size()) {
                // Put back what the terminal would not take yet.
                for (std::size_t i = ready.size(); i > sent; --i)
                    outbound.emplace_front(now, ready[i - 1]);
                outputBlocked = true;
            }
        }

        // A frame left unfinished, with nothing more queued, for kLineIdle is handed to LineIdle.
        if (inbound.empty() && model.HasPartialInput() && now - lastActivity >= kLineIdle)
            model.LineIdle();
        // Logs how many emissions started since the last check.
        if (int started = machine.TakeStarted(); started > 0 && options.verbose)
            std::fprintf(stderr, "emission of waveform %d (%d started)\n", machine.Previous(), started);

        // The loop wakes at least every kMachineTick, even with nothing due.
        Clock::time_point wake = now + kMachineTick;
        if (!inbound.empty())
            wake = std::min(wake, inbound.front().first);
        if (!outbound.empty() && !outputBlocked)
            wake = std::min(wake, outbound.front().first);
        if (inbound.empty() && model.HasPartialInput())
            wake = std::min(wake, lastActivity + kLineIdle);

        // The first three entries have fixed places that the checks below rely on; the laser's
        // entries follow from index 3.
        std::vector<pollfd> fds = {
            {term.master, static_cast<short>(POLLIN | (outputBlocked ? POLLOUT : 0)), 0},
            {sigfd, POLLIN, 0},
            {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
        };
        if (options.laserPort >= 0)
            laser.AddPollFds(fds);
        timespec ts = Until(wake);
        // EINTR just runs the loop again.
        if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            // Anything but a whole siginfo for SIGUSR1 ends the loop.
            if (::read(sigfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info) || info.ssi_signo != SIGUSR1)
                break;
            Control(model, "trigger", options.verbose);
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                // stdin is no longer polled once closed, and the card keeps running unless told to
                // quit.
                stdinOpen = false;
                if (options.quitOnStdinEof)
                    running = false;
            } else {
                control.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = control.find('\n')) != std::string::npos;) {
                    std::string line = control.substr(0, nl);
                    control.erase(0, nl + 1);
                    // Lines ending in CR LF are taken the same as LF.
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    Control(model, line, options.verbose);
                }
                // An unterminated line past 256 bytes is dropped.
                if (control.size() > 256)
                    control.clear();
            }
        }
        // Served after the fixed entries, with the revents of its own entries.
        if (options.laserPort >= 0)
            laser.Serve(fds.data() + 3, fds.size() - 3);
        if (fds[0].revents & POLLIN) {
            char buf[1024];
            ssize_t n = ::read(term.master, buf, sizeof buf);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "lw-card-sim: the terminal failed: %s\n", std::strerror(errno));
                break;
            }
            // Arrival is timed from the read, not from when ppoll woke.
            now = Clock::now();
            for (ssize_t i = 0; i < n; ++i)
                inbound.emplace_back(due(now, lastIn), buf[i]);
            // Only a read that brings bytes restarts the idle timer.
            if (n > 0)
                lastActivity = now;
        }
    }

    // With printOnExit, each activated slot's record goes to stdout as slotN and its hex.
    if (options.printOnExit) {
        for (int slot = 0; slot < CardModel::kSlots; ++slot)
            if (model.Activated(slot))
                std::printf("slot%d %s\n", slot, ToHex(*model.Activated(slot)).c_str());
        std::fflush(stdout);
    }
    if (!options.link.empty()) {
        // Leave a link alone that a later simulator has taken over.
        std::error_code ec;
        // Removes the link only while it still points at this terminal.
        if (std::filesystem::read_symlink(options.link, ec) == term.path)
            std::filesystem::remove(options.link, ec);
    }
    if (sigfd >= 0)
        ::close(sigfd);
    return 0;
}

} // namespace cardsim
