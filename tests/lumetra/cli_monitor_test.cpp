// lumetra-cli monitor against the simulated machine: one line per emission
// with the waveform's peak and duration, the laser's peak, a clean end on
// SIGINT and SIGTERM, and no card.
#include "../support/files.h"
#include "../support/simprocess.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// lumetra-cli running as a process, its stdout and stderr on one pipe.
class Monitor {
public:
    // The pipe's ends are close-on-exec, but dup2 onto 1 and 2 makes copies without that flag, so
    // the child keeps only those two. If pipe2 fails there is no process and no descriptor.
    explicit Monitor(std::vector<std::string> args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        // The binary path and the monitor subcommand go in front, so argv[0] is the path execv
        // runs.
        args.insert(args.begin(), {LUMETRA_CLI, "monitor"});
        pid_ = ::fork();
        // In the child, stdout and stderr both go to the write end, and a failed exec exits with
        // 127.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end, so a read returns 0 once the child's copies are
        // closed too.
        out_ = out[0];
    }
    ~Monitor()
    {
        // Only a process not yet reaped by Wait is killed and reaped, so none outlives the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // The next line holding `text`, or "" when none came within `limit`.
    std::string LineWith(const std::string& text, milliseconds limit = milliseconds(5000))
    {
        // One deadline covers the whole search, however many reads it takes.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Complete lines leave the buffer in order, and each one, matching or not, is added to
            // all; an unfinished last line waits for more bytes.
            auto nl = buffer_.find('\n');
            while (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                all += line + "\n";
                if (line.find(text) != std::string::npos)
                    return line;
                nl = buffer_.find('\n');
            }
            // A failed read means the deadline passed, the pipe ended or poll failed, and all
            // three give "".
            if (!Read(end))
                return {};
        }
    }

    // Sends `signal` and waits for the exit status (-1 when it did not end).
    int EndWith(int signal, milliseconds limit = milliseconds(3000))
    {
        ::kill(pid_, signal);
        return Wait(limit);
    }

    int Wait(milliseconds limit = milliseconds(5000))
    {
        // Polls with WNOHANG and reads for up to 20 ms between tries, so output keeps flowing
        // while the child runs.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Clearing pid_ keeps the destructor off a reaped pid; the pipe is then drained
                // until 100 ms pass without bytes or it ends.
                pid_ = -1;
                while (Read(std::chrono::steady_clock::now() + milliseconds(100))) {
                }
                // Bytes not taken by LineWith, including a last line without a newline, go to all
                // as they are.
                all += buffer_;
                // A death by signal is reported as 128 plus its number, so SIGINT would give 130;
                // −1 means still running at the deadline.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            Read(std::chrono::steady_clock::now() + milliseconds(20));
        }
        return -1;
    }

    std::string all;

private:
    bool Read(std::chrono::steady_clock::time_point end)
    {
        // The time left is rounded down to whole milliseconds, and less than one counts as
        // expired.
        const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        // One read of at most 512 bytes; callers loop until they have what they need.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char b[512];
        const ssize_t n = ::read(out_, b, sizeof b);
        if (n <= 0)
            return false;
        buffer_.append(b, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class LumetraCliMonitor : public ::testing::Test {
protected:
    // Each test's folder gets a WaveData folder and a Datas.xml with waveform 0 and a 200 W
    // maximum, from which the lines' watts come.
    LumetraCliMonitor()
    {
        fs::create_directory(dir / "WaveData");
        testsupport::WriteAll(dir / "Datas.xml", "<Datas><iNewWaveNumber>0</iNewWaveNumber>"
                                                 "<dMaxPower>200.000000</dMaxPower></Datas>");
    }

    // The machine with the example waveform (SPT 20 ms 150 W, WAIT 250 ms,
    // SPR 1.5 W/ms to 0 W of 200 W) in waveform 0.
    void StartMachine(std::vector<std::string> args)
    {
        // The simulator loads the example waveform, opens a laser port chosen by the system (0)
        // with a 200 W maximum, and quits when its stdin closes.
        args.insert(args.end(), {"--preload-example", "--laser-port", "0", "--laser-max-power", "200",
                                 "--hold-after-version", "100", "--quit-on-stdin-eof"});
        sim = std::make_unique<testsupport::SimProcess>(LW_CARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        // The simulator's second line names the laser port; Args reads its first line as the
        // device.
        laserPort = sim->NextLine().substr(std::string("laser-port ").size());
    }

    std::vector<std::string> Args(std::vector<std::string> more = {})
    {
        // Every run points the monitor at the test folder and at the simulator's device.
        std::vector<std::string> args = {"--dir", dir.path().string(), "--device", sim->FirstLine()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::SimProcess> sim;
    std::string laserPort;
};

// 150 W of 200 W is level 3071, whole per cent 74: 148 W.
const std::regex kExampleLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  waveform 0  peak 148\.00 W \(74\.00 %\)  )"
                              R"(duration 370\.00 ms  laser peak 150\.00 W$)");

TEST_F(LumetraCliMonitor, OneLinePerEmissionWithTheLasersPeakUntilInterrupted)
{
    // Triggers 600 ms apart leave room for each 370 ms emission: 20 ms at 150 W, a 250 ms wait,
    // then 150 W down at 1.5 W/ms over 100 ms.
    StartMachine({"--trigger-every", "600"});
    {
        Monitor monitor(Args({"--laser", "127.0.0.1:" + laserPort}));
        // The card's version line shows the monitor is connected before any emission is awaited.
        ASSERT_NE(monitor.LineWith("monitor: card 5C"), "") << monitor.all;
        // The first may have been under way already; the second is whole.
        ASSERT_NE(monitor.LineWith("waveform"), "") << monitor.all;
        const std::string line = monitor.LineWith("waveform");
        // The line must match whole: timestamp, waveform 0, 148.00 W at 74.00 %, 370.00 ms and the
        // laser's 150.00 W.
        EXPECT_TRUE(std::regex_match(line, kExampleLine)) << line;
        // SIGINT must end the monitor with status 0 rather than 130.
        EXPECT_EQ(monitor.EndWith(SIGINT), 0) << monitor.all;
    }
    // The first monitor is gone at the closing brace; this one runs without --laser, and SIGTERM
    // must also give 0.
    Monitor monitor(Args());
    ASSERT_NE(monitor.LineWith("monitor: card 5C"), "") << monitor.all;
    EXPECT_EQ(monitor.EndWith(SIGTERM), 0) << monitor.all;
}

// The laser's command interface played by the test: answers "ROP" and
// "RPP" with 150 W while `answering`, swallows them otherwise.
class PlayedLaser {
public:
    PlayedLaser()
    {
        // Binding port 0 lets the system pick a free port, which getsockname reads back; on any
        // failure port stays 0 and no thread starts.
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // The thread serves one client. Commands end at a CR, and while answering each one is
        // echoed with ": 150.0\r" appended. The 50 ms poll lets it see stop_.
        thread_ = std::thread([this] {
            const int client = ::accept(listen_, nullptr, nullptr);
            std::string in;
            while (!stop_ && client >= 0) {
                pollfd p{client, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char b[256];
                const ssize_t n = ::recv(client, b, sizeof b, 0);
                if (n <= 0)
                    break;
                in.append(b, static_cast<std::size_t>(n));
                for (auto cr = in.find('\r'); cr != std::string::npos; cr = in.find('\r')) {
                    const std::string command = in.substr(0, cr);
                    in.erase(0, cr + 1);
                    if (answering) {
                        const std::string answer = command + ": 150.0\r";
                        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
            }
            if (client >= 0)
                ::close(client);
        });
    }
    ~PlayedLaser()
    {
        // stop_ is set and the listening socket shut down before the join, so the thread can leave
        // its loop.
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listen_);
    }

    int port = 0;
    std::atomic<bool> answering{false};

private:
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 100 ms emissions 300 ms apart with a laser that does not answer: every
// emission is still printed (the laser's wait is bounded and backed off),
// its silence is said once and its return once, and no reading it did not
// give is printed as one.
TEST_F(LumetraCliMonitor, SilentLaserCostsNoEmission)
{
    // Each triggered emission lasts 100 ms and triggers come 300 ms apart, so each emission ends
    // before the next begins.
    StartMachine({"--max-emission", "100"});
    PlayedLaser laser;
    ASSERT_NE(laser.port, 0);
    Monitor monitor(Args({"--laser", "127.0.0.1:" + std::to_string(laser.port)}));
    ASSERT_NE(monitor.LineWith("monitor: card 5C"), "") << monitor.all;
    auto fire = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(sim->Write("trigger\n"));
            std::this_thread::sleep_for(milliseconds(300));
        }
    };
    fire(6);
    // The silence must be reported within 500 ms after the sixth emission's wait.
    ASSERT_NE(monitor.LineWith("laser: not answering", milliseconds(500)), "") << monitor.all;
    laser.answering = true;
    int fired = 6;
    // Triggers one emission at a time, at most 16 in all, until the return is reported; the short
    // LineWith only pulls output into all.
    for (; fired < 16 && monitor.all.find("laser: answering again") == std::string::npos; ++fired) {
        fire(1);
        monitor.LineWith("laser: answering again", milliseconds(10));
    }
    ASSERT_NE(monitor.all.find("laser: answering again"), std::string::npos) << monitor.all;
    // Two more emissions after the return must both show the laser's 150 W.
    fire(2);
    fired += 2;
    EXPECT_EQ(monitor.EndWith(SIGTERM), 0) << monitor.all;

    std::vector<std::string> lines;
    std::istringstream in(monitor.all);
    for (std::string line; std::getline(in, line);)
        if (line.find("  waveform 0  ") != std::string::npos)
            lines.push_back(line);
    // Every trigger must give exactly one line, however long the laser kept the monitor waiting.
    EXPECT_EQ(static_cast<int>(lines.size()), fired) << monitor.all;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("duration 100.00 ms"), std::string::npos) << lines[i];
        // The six emissions of the silent period must show n/a, not an invented reading.
        if (i < 6) {
            EXPECT_NE(lines[i].find("laser peak n/a"), std::string::npos) << lines[i];
        }
        if (i + 2 >= lines.size()) {
            EXPECT_NE(lines[i].find("laser peak 150.00 W"), std::string::npos) << lines[i];
        }
    }
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = monitor.all.find(text); at != std::string::npos; at = monitor.all.find(text, at + 1))
            ++n;
        return n;
    };
    // Silence and return are each reported once, not once per emission.
    EXPECT_EQ(count("laser: not answering"), 1u) << monitor.all;
    EXPECT_EQ(count("laser: answering again"), 1u) << monitor.all;
}

// The simulated laser's faults: garbage, answers without their CR and answers
// longer than a read are no readings either.
TEST_F(LumetraCliMonitor, GarblingLaserIsNoReading)
{
    // Each fault gets a fresh simulator, and --count 2 lets the monitor end by itself.
    for (const char* fault : {"garbage", "no-cr", "long"}) {
        SCOPED_TRACE(fault);
        StartMachine({"--trigger-every", "600", "--laser-fault", fault});
        Monitor monitor(Args({"--laser", "127.0.0.1:" + laserPort, "--count", "2"}));
        EXPECT_EQ(monitor.Wait(), 0) << monitor.all;
        EXPECT_NE(monitor.all.find("laser: not answering"), std::string::npos) << monitor.all;
        // A garbled answer must not turn into a 0.00 W reading.
        EXPECT_EQ(monitor.all.find("laser peak 0.00"), std::string::npos) << monitor.all;
        EXPECT_NE(monitor.all.find("laser peak n/a"), std::string::npos) << monitor.all;
        // Ends this fault's simulator before the next loop starts another one.
        sim.reset();
    }
}

TEST_F(LumetraCliMonitor, LaserThatClosesTheLinkIsSaidAndTheCardIsStillWatched)
{
    StartMachine({"--trigger-every", "600", "--laser-fault", "close"});
    Monitor monitor(Args({"--laser", "127.0.0.1:" + laserPort, "--count", "2"}));
    EXPECT_EQ(monitor.Wait(), 0) << monitor.all;
    EXPECT_NE(monitor.all.find("laser: the laser closed the connection"), std::string::npos) << monitor.all;
    // The card is still read after the laser closes its link, so the emission keeps its 370 ms
    // with n/a.
    EXPECT_NE(monitor.all.find("duration 370.00 ms  laser peak n/a\n"), std::string::npos) << monitor.all;
}

// A folder without the laser's maximum power: the card's per cent is all
// there is, and the record gets no peak in watts (never 0 W).
TEST_F(LumetraCliMonitor, WithoutAMaximumPowerPeaksAreInPerCentOnly)
{
    // Replaces the fixture's file with one that has no dMaxPower before the machine starts.
    testsupport::WriteAll(dir / "Datas.xml", "<Datas><iNewWaveNumber>0</iNewWaveNumber></Datas>");
    StartMachine({"--trigger-every", "600"});
    Monitor monitor(Args({"--count", "2"}));
    EXPECT_EQ(monitor.Wait(), 0) << monitor.all;
    EXPECT_NE(monitor.all.find("no maximum power"), std::string::npos) << monitor.all;
    // Without a maximum the peak stays in per cent: level 3071 → 74.
    EXPECT_NE(monitor.all.find("peak 74.00 %  duration 370.00 ms"), std::string::npos) << monitor.all;
    // No watts appear anywhere, not even 0.00 W.
    EXPECT_EQ(monitor.all.find("0.00 W"), std::string::npos) << monitor.all;
}

TEST_F(LumetraCliMonitor, EndsAfterTheEmissionsAskedFor)
{
    StartMachine({"--trigger-every", "600"});
    Monitor monitor(Args({"--count", "2"}));
    EXPECT_EQ(monitor.Wait(), 0) << monitor.all;
    std::string lines = monitor.all;
    size_t count = 0;
    // Counts every "waveform 0" in the output; without --laser no laser column appears at all.
    for (size_t at = lines.find("waveform 0"); at != std::string::npos; at = lines.find("waveform 0", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << lines;
    EXPECT_EQ(lines.find("laser peak"), std::string::npos);
}

TEST_F(LumetraCliMonitor, NoCardOrNoLaserEndsWithAReason)
{
    StartMachine({"--fault", "silent"});
    {
        Monitor monitor(Args());
        // A silent card makes the monitor exit with 1 and print the DLG_TEXT_COM_6 message key.
        EXPECT_EQ(monitor.Wait(), 1);
        EXPECT_NE(monitor.all.find("message: DLG_TEXT_COM_6"), std::string::npos) << monitor.all;
    }
    {
        // A laser port that is not a number is refused, again with exit status 1.
        Monitor monitor(Args({"--laser", "127.0.0.1:notaport"}));
        EXPECT_EQ(monitor.Wait(), 1);
        EXPECT_NE(monitor.all.find("not a TCP port"), std::string::npos) << monitor.all;
    }
}

TEST_F(LumetraCliMonitor, CardGoneWhileMonitoringIsSaidWithoutHanging)
{
    StartMachine({"--trigger-every", "450"});
    Monitor monitor(Args());
    ASSERT_NE(monitor.LineWith("monitor: card 5C"), "") << monitor.all;
    // Stopping the simulator takes the card away mid-watch; the report must come within LineWith's
    // 5 s, and SIGTERM must still end the monitor with 0.
    sim->Stop();
    EXPECT_NE(monitor.LineWith("card: no answer"), "") << monitor.all;
    EXPECT_EQ(monitor.EndWith(SIGTERM), 0) << monitor.all;
}

} // namespace
