// The motor and IO board as the console meets it on its line: command
// frames 0x02 0x03 + text + 0x0D in, fixed-length replies out. It holds its
// parameters, a motor that runs to stored channel positions, the outputs and
// inputs of five connectors, four channel temperatures with a latched alarm,
// error counters and a hardware version. It parses frames itself, so a fault
// of the console's encoder shows as a disagreement.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace boardsim {

using Clock = std::chrono::steady_clock;

enum class Fault {
    None,
    Silent,   // no reply at all
    Short,    // the reply without its last byte
    NoOk,     // "NG" where "OK" belongs
    Lower,    // the reply in lower case
};

bool ParseFault(const std::string& name, Fault& out);

struct BoardOptions {
    std::string version = "A4";        // two characters
    int motorSpeed = 20000;           // steps per second; 0 moves at once
    std::array<bool, 4> hot{};        // channels that run above the alarm limit
    Fault fault = Fault::None;
    std::string faultCommand;         // only commands starting with this; empty: all
    int spiErrors = 0;
};

class BoardModel {
public:
    explicit BoardModel(BoardOptions options, Clock::time_point start = Clock::now());

    // Takes line bytes; returns the replies to every frame they complete.
    std::string Feed(const std::string& bytes, Clock::time_point now);
    // One command text (without the framing bytes); the framed reply, or
    // empty for silence.
    std::string Answer(const std::string& command, Clock::time_point now);

    // Misbehaviour changed while the board runs.
    void SetFault(Fault fault, std::string command)
    {
        options_.fault = fault;
        options_.faultCommand = std::move(command);
    }

    // What the board holds, for tests and the verbose log.
    int Position(Clock::time_point now) const;
    int Gate(int channel) const { return gates_[channel]; }
    bool IoTest() const { return ioTest_; }
    int Outputs(int connector) const { return outputs_[connector]; }
    int Inputs(int connector) const;
    double Temperature(int channel, Clock::time_point now) const;
    bool Alarm(int channel) const { return alarm_[channel]; }
    int SerialErrors() const { return serialErrors_; }

private:
    std::string Reply(const std::string& command, Clock::time_point now);
    void MoveTo(int target, Clock::time_point now);

    BoardOptions options_;
    Clock::time_point start_;
    std::string pending_;
    int stab_ = 100, step_ = 50, dlay_ = 1, tdet_ = 10;
    bool dect_ = true, te_ = true;
    int alarmField_ = 50 * 16;
    long lastAnswerUs_ = 0;
    // The motor runs from `from_` at `moveStart_` toward `target_`.
    int from_ = 32768, target_ = 32768;
    Clock::time_point moveStart_;
    std::array<int, 4> gates_{10000, 20000, 30000, 40000};
    bool ioTest_ = false;
    std::array<int, 5> outputs_{};
    std::array<bool, 4> alarm_{};
    int serialErrors_ = 0;
};

// Hex digits as the board writes them: upper case, zero-padded.
std::string HexDigits(long value, int width);

} // namespace boardsim
