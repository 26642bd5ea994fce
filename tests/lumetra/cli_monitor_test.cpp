// lumetra-cli monitor against the simulated machine: one line per emission
// with the waveform's peak and duration, the laser's peak, a clean end on
// SIGINT and SIGTERM, and no card.
#include "../support/files.h"
#include "../support/simprocess.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// lumetra-cli running as a process, its stdout and stderr on one pipe.
class Monitor {
public:
    explicit Monitor(std::vector<std::string> args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        args.insert(args.begin(), {LUMETRA_CLI, "monitor"});
        pid_ = ::fork();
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
        out_ = out[0];
    }
    ~Monitor()
    {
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
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buffer_.find('\n');
            while (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                all += line + "\n";
                if (line.find(text) != std::string::npos)
                    return line;
                nl = buffer_.find('\n');
            }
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
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (Read(std::chrono::steady_clock::now() + milliseconds(100))) {
                }
                all += buffer_;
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
        const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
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
        args.insert(args.end(), {"--preload-example", "--laser-port", "0", "--laser-max-power", "200",
                                 "--hold-after-version", "100", "--quit-on-stdin-eof"});
        sim = std::make_unique<testsupport::SimProcess>(LW_CARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        laserPort = sim->NextLine().substr(std::string("laser-port ").size());
    }

    std::vector<std::string> Args(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--dir", dir.path().string(), "--device", sim->FirstLine()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::SimProcess> sim;
    std::string laserPort;
};

const std::regex kExampleLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  waveform 0  peak 149\.95 W \(74\.9\d %\)  )"
                              R"(duration 370\.00 ms  laser peak 150\.00 W$)");

TEST_F(LumetraCliMonitor, OneLinePerEmissionWithTheLasersPeakUntilInterrupted)
{
    StartMachine({"--trigger-every", "600"});
    {
        Monitor monitor(Args({"--laser", "127.0.0.1:" + laserPort}));
        ASSERT_NE(monitor.LineWith("monitor: card 5C"), "") << monitor.all;
        // The first may have been under way already; the second is whole.
        ASSERT_NE(monitor.LineWith("waveform"), "") << monitor.all;
        const std::string line = monitor.LineWith("waveform");
        EXPECT_TRUE(std::regex_match(line, kExampleLine)) << line;
        EXPECT_EQ(monitor.EndWith(SIGINT), 0) << monitor.all;
    }
    Monitor monitor(Args());
    ASSERT_NE(monitor.LineWith("monitor: card 5C"), "") << monitor.all;
    EXPECT_EQ(monitor.EndWith(SIGTERM), 0) << monitor.all;
}

TEST_F(LumetraCliMonitor, LaserThatClosesTheLinkIsSaidAndTheCardIsStillWatched)
{
    StartMachine({"--trigger-every", "600", "--laser-fault", "close"});
    Monitor monitor(Args({"--laser", "127.0.0.1:" + laserPort, "--count", "2"}));
    EXPECT_EQ(monitor.Wait(), 0) << monitor.all;
    EXPECT_NE(monitor.all.find("laser: the laser closed the connection"), std::string::npos) << monitor.all;
    EXPECT_NE(monitor.all.find("duration 370.00 ms  laser peak n/a\n"), std::string::npos) << monitor.all;
}

TEST_F(LumetraCliMonitor, EndsAfterTheEmissionsAskedFor)
{
    StartMachine({"--trigger-every", "600"});
    Monitor monitor(Args({"--count", "2"}));
    EXPECT_EQ(monitor.Wait(), 0) << monitor.all;
    std::string lines = monitor.all;
    size_t count = 0;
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
        EXPECT_EQ(monitor.Wait(), 1);
        EXPECT_NE(monitor.all.find("message: DLG_TEXT_COM_6"), std::string::npos) << monitor.all;
    }
    {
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
    sim->Stop();
    EXPECT_NE(monitor.LineWith("card: no answer"), "") << monitor.all;
    EXPECT_EQ(monitor.EndWith(SIGTERM), 0) << monitor.all;
}

} // namespace
