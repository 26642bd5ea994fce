// lw-board-sim: the motor and IO board on a pseudo-terminal.
#include "boardmodel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Printed to stdout for --help, and to stderr after an option error. The stdin lines it lists are
// read only with --quit-on-stdin-eof, because the main loop polls stdin only then.
const char* const kUsage =
    "usage: lw-board-sim [options]\n"
    "Simulates the motor and IO board on a pseudo-terminal (115200 baud, odd parity).\n"
    "The first line on stdout is the terminal's path.\n"
    "\n"
    "  --link PATH            also make PATH a symlink to the terminal\n"
    "  --version XY           hardware version the board reports (default A4)\n"
    "  --motor-speed N        motor steps per second (default 20000; 0 moves at once)\n"
    "  --hot CH               channel CH (1 to 4) runs above the alarm limit; repeatable\n"
    "  --spi-errors N         SPI error count the board reports\n"
    "  --fault NAME           misbehave: silent, short, no-ok, lower\n"
    "  --fault-command TEXT   only for commands that start with TEXT\n"
    "  --quit-on-stdin-eof    end when stdin closes; lines on stdin then change the\n"
    "                         board while it runs:\n"
    "                           fault NAME [TEXT]  misbehave from now on (none: stop)\n"
    "                           unplug             the line goes away (reads fail);\n"
    "                                              prints \"unplugged\"\n"
    "                           plug               a new line; prints its path and\n"
    "                                              moves the --link there\n"
    "  --verbose              log every frame on stderr\n"
    "  --help                 this text\n";

// What the command line sets: the board's own options plus how the program around it behaves.
struct Options {
    boardsim::BoardOptions board;
    std::string link;
    bool quitOnStdinEof = false;
    bool verbose = false;
    bool help = false;
};

// Reads arguments in order, so a later repeat of an option overrides an earlier one, except --hot,
// which adds a channel each time. At the first bad argument it sets `error` and returns false,
// leaving `out` partly filled.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and steps past it, so a value that starts with --
        // is still taken as a value.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--link") {
            if (!value(out.link))
                return false;
        } else if (a == "--version") {
            if (!value(v))
                return false;
            if (v.size() != 2) {
                error = "--version takes two characters";
                return false;
            }
            out.board.version = v;
        } else if (a == "--motor-speed" || a == "--spi-errors") {
            if (!value(v))
                return false;
            char* end = nullptr;
            // The whole text must be a decimal number from 0 to 10000000; an empty value, trailing
            // characters or a minus sign is refused.
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > 10000000) {
                error = a + " takes a number of 0 or more";
                return false;
            }
            (a == "--motor-speed" ? out.board.motorSpeed : out.board.spiErrors) = static_cast<int>(n);
        } else if (a == "--hot") {
            if (!value(v))
                return false;
            if (v.size() != 1 || v[0] < '1' || v[0] > '4') {
                error = "--hot takes a channel 1 to 4";
                return false;
            }
            // Channels are given from 1 and stored from 0.
            out.board.hot[static_cast<std::size_t>(v[0] - '1')] = true;
        } else if (a == "--fault") {
            if (!value(v))
                return false;
            if (!boardsim::ParseFault(v, out.board.fault)) {
                error = "unknown fault '" + v + "'";
                return false;
            }
        } else if (a == "--fault-command") {
            if (!value(out.board.faultCommand))
                return false;
        } else if (a == "--quit-on-stdin-eof") {
            out.quitOnStdinEof = true;
        } else if (a == "--verbose") {
            out.verbose = true;
        } else if (a == "--help" || a == "-h") {
            out.help = true;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}

// Shows each byte outside printable ASCII as \xNN, so the framing bytes read as \x02\x03 and CR as
// \x0D in the log.
std::string Printable(const std::string& bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

} // namespace

namespace {

// The board's end of a pseudo-terminal and the slave it keeps open, so the
// line stays up between the console's opens.
struct Line {
    // Both ends are -1 while unplugged, and main tests master for that.
    int master = -1;
    int slave = -1;
    std::string path;

    // Opens a new pseudo-terminal pair and sets the slave raw, with the receiver on and modem
    // lines ignored. On failure `error` says why, and any end already open stays set for Close to
    // release.
    bool Open(std::string& error)
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[256];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0) {
            error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        path = name;
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(slave, TCSANOW, &tio);
        return true;
    }

    // Resets both ends to -1, so a second call closes nothing.
    void Close()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
        slave = master = -1;
    }
};

// Replaces a symlink already at `link`. Anything else there makes create_symlink fail, and that
// error is returned.
bool Link(const std::string& link, const std::string& path, std::string& error)
{
    std::error_code ec;
    if (std::filesystem::is_symlink(link, ec))
        std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(path, link, ec);
    if (ec) {
        error = "cannot link " + link + ": " + ec.message();
        return false;
    }
    return true;
}

// Removes the link only while it still points at `path`, so a link that another process has since
// pointed elsewhere stays. An empty `link` does nothing.
void Unlink(const std::string& link, const std::string& path)
{
    std::error_code ec;
    if (!link.empty() && std::filesystem::read_symlink(link, ec) == path)
        std::filesystem::remove(link, ec);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    // Exit code 2 for bad usage, 1 when the terminal or link cannot be set up, 0 otherwise.
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "lw-board-sim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    Line line;
    if (!line.Open(error) || (!options.link.empty() && !Link(options.link, line.path, error))) {
        std::fprintf(stderr, "lw-board-sim: %s\n", error.c_str());
        return 1;
    }

    // The signals are blocked and read through signalfd, so they end the poll loop below and the
    // link is removed on the way out. Ignoring SIGPIPE keeps a closed pipe from ending the
    // process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    // The path is the first line on stdout and is flushed at once, so a process waiting for it can
    // open the terminal.
    std::printf("%s\n", line.path.c_str());
    std::fflush(stdout);

    // The model's start, from which temperatures are timed, is taken now, after the terminal is
    // up.
    boardsim::BoardModel model(options.board);
    std::string control;
    // Line bytes kept for the verbose log until their CR arrives.
    std::string heard;
    // One line from stdin: changes the board while it runs.
    auto command = [&](const std::string& text) {
        std::vector<std::string> words;
        std::size_t at = 0;
        // Splits on spaces, tabs and CR and skips runs of them, so "fault  short STAB" gives three
        // words.
        while (at < text.size()) {
            const std::size_t start = text.find_first_not_of(" \t\r", at);
            if (start == std::string::npos)
                break;
            const std::size_t end = text.find_first_of(" \t\r", start);
            words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            at = end == std::string::npos ? text.size() : end;
        }
        if (words.empty())
            return;
        boardsim::Fault fault;
        // An unknown fault name falls through to the unknown-command message. "fault none" stops
        // the misbehaviour. A third word limits the fault to commands starting with it; without
        // one, every command is hit.
        if (words[0] == "fault" && words.size() >= 2 && boardsim::ParseFault(words[1], fault)) {
            model.SetFault(fault, words.size() >= 3 ? words[2] : std::string());
            std::printf("fault %s\n", words[1].c_str());
        } else if (words[0] == "unplug" && line.master >= 0) {
            Unlink(options.link, line.path);
            line.Close();
            std::printf("unplugged\n");
        } else if (words[0] == "plug" && line.master < 0) {
            // On failure the half-open line is closed again and an empty line printed, so a reader
            // waiting for a line after plug gets one either way.
            if (!line.Open(error) || (!options.link.empty() && !Link(options.link, line.path, error))) {
                std::fprintf(stderr, "lw-board-sim: %s\n", error.c_str());
                line.Close();
                std::printf("\n");
            } else {
                std::printf("%s\n", line.path.c_str());
            }
        } else {
            std::fprintf(stderr, "lw-board-sim: unknown command '%s'\n", text.c_str());
        }
        // Flushed after each command, so a driving process sees the answer without waiting for the
        // buffer.
        std::fflush(stdout);
    };

    for (;;) {
        // While unplugged, master is -1, and stdin is -1 without --quit-on-stdin-eof. poll ignores
        // negative descriptors, so neither wakes the loop.
        pollfd fds[3] = {
            {line.master, POLLIN, 0},
            {sigfd, POLLIN, 0},
            {options.quitOnStdinEof ? STDIN_FILENO : -1, POLLIN, 0},
        };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any of the three signals ends the loop; its siginfo is never read.
        if (fds[1].revents & POLLIN)
            break;
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // End of stdin or a read error ends the program.
            if (n <= 0)
                break;
            control.append(buf, static_cast<std::size_t>(n));
            // Each complete line is handled, and an unfinished tail waits in `control` for more.
            for (std::size_t nl; (nl = control.find('\n')) != std::string::npos;) {
                const std::string text = control.substr(0, nl);
                control.erase(0, nl + 1);
                command(text);
            }
        }
        // An unplug from stdin in this same pass may have closed master, so it is checked again
        // before reading.
        if (line.master >= 0 && (fds[0].revents & POLLIN)) {
            char buf[1024];
            ssize_t n = ::read(line.master, buf, sizeof buf);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "lw-board-sim: the terminal failed: %s\n", std::strerror(errno));
                break;
            }
            // With nothing read, or after a retryable error, the loop waits for the next poll.
            if (n <= 0)
                continue;
            const std::string in(buf, static_cast<std::size_t>(n));
            // Feed keeps part of a frame until a later read completes it.
            const std::string out = model.Feed(in, boardsim::Clock::now());
            if (options.verbose) {
                // Whole frames, however the line split them.
                heard += in;
                // Logs each frame once its CR has arrived. Replies are logged as one chunk per
                // read.
                for (std::size_t cr; (cr = heard.find('\r')) != std::string::npos;) {
                    std::fprintf(stderr, "<- %s\n", Printable(heard.substr(0, cr + 1)).c_str());
                    heard.erase(0, cr + 1);
                }
                if (!out.empty())
                    std::fprintf(stderr, "-> %s\n", Printable(out).c_str());
            }
            std::size_t done = 0;
            // Writes until every reply is out; a failed write drops the rest.
            while (done < out.size()) {
                ssize_t w = ::write(line.master, out.data() + done, out.size() - done);
                if (w <= 0)
                    break;
                done += static_cast<std::size_t>(w);
            }
        }
    }

    // Clean-up for every way out of the loop: the link goes only if it still points here, then
    // both ends are closed.
    Unlink(options.link, line.path);
    line.Close();
    return 0;
}
