// Runs a simulator program for a test: starts it with its arguments, reads
// the first line of its stdout (the device it serves), and ends it on
// destruction. The simulator's stdin is a pipe held by the test, so a
// simulator started with --quit-on-stdin-eof also ends when the test dies.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

class SimProcess {
public:
    SimProcess(const std::string& program, std::vector<std::string> args)
    {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (pid_ > 0)
            firstLine_ = ReadLine(std::chrono::milliseconds(5000));
    }
    ~SimProcess() { Stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Started() const { return pid_ > 0 && !firstLine_.empty(); }
    const std::string& FirstLine() const { return firstLine_; }
    pid_t Pid() const { return pid_; }
    // The next line of its stdout after the first ("" after 5 s without one).
    std::string NextLine() { return ReadLine(std::chrono::milliseconds(5000)); }
    // Writes to its stdin.
    bool Write(const std::string& text)
    {
        return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Ends the simulator with SIGTERM and returns the rest of its stdout.
    std::string Stop()
    {
        std::string rest;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            rest = ReadToEnd(std::chrono::milliseconds(5000));
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdin_ >= 0)
            ::close(stdin_);
        if (stdout_ >= 0)
            ::close(stdout_);
        stdin_ = stdout_ = -1;
        return rest;
    }

private:
    bool ReadByte(char& c, std::chrono::steady_clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{stdout_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        return ::read(stdout_, &c, 1) == 1;
    }
    std::string ReadLine(std::chrono::milliseconds limit)
    {
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        char c;
        while (ReadByte(c, end) && c != '\n')
            line += c;
        return line;
    }
    std::string ReadToEnd(std::chrono::milliseconds limit)
    {
        std::string text;
        auto end = std::chrono::steady_clock::now() + limit;
        char c;
        while (ReadByte(c, end))
            text += c;
        return text;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string firstLine_;
};

} // namespace testsupport
