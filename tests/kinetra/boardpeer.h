// The board's side of a pseudo-terminal, scripted by a test: every command
// frame (0x02 0x03 … 0x0D) is recorded and answered with what `answer`
// returns for its text; an empty answer is silence.
#pragma once

#include "../support/pty.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kinetratest {

class BoardPeer {
public:
    using Answer = std::function<std::string(const std::string& command)>;

    BoardPeer(testsupport::Pty& pty, Answer answer)
        : pty_(pty), answer_(std::move(answer)), thread_([this] { Run(); })
    {
    }
    ~BoardPeer()
    {
        stop_ = true;
        thread_.join();
    }
    BoardPeer(const BoardPeer&) = delete;
    BoardPeer& operator=(const BoardPeer&) = delete;

    // Whole frames as they came, and their command texts.
    std::vector<std::string> Frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const auto& f : Frames())
            out.push_back(f.size() >= 3 ? f.substr(2, f.size() - 3) : f);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.clear();
    }

private:
    void Run()
    {
        std::string pending;
        while (!stop_) {
            std::string got = pty_.Read(1, std::chrono::milliseconds(20));
            if (got.empty())
                continue;
            pending += got;
            if (got != "\r")
                continue;
            std::string frame;
            frame.swap(pending);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(frame);
            }
            const std::string command = frame.size() >= 3 ? frame.substr(2, frame.size() - 3) : frame;
            const std::string reply = answer_(command);
            if (!reply.empty())
                pty_.Write(reply);
        }
    }

    testsupport::Pty& pty_;
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A reply as the board frames it: 0x02 0x03, the text, 0x0D.
inline std::string Framed(const std::string& text)
{
    return std::string("\x02\x03", 2) + text + "\r";
}

} // namespace kinetratest
