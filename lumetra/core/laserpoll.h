// The IPG laser's command interface as the pollers meet it: its answers, the
// stream they arrive in, and how much of a poll the laser may take. The power
// monitor's window and lumetra-cli monitor share all of it, so a laser that
// stops answering is treated and reported the same way by both.
//
// The laser speaks text over TCP: "ROP" CR and "RPP" CR are answered by a
// line that starts with the echoed command and ends with CR ("ROP: 87.5" CR).
// Answers are outside input: any bytes of any length may arrive, and nothing
// here reads past the bytes received.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

inline constexpr std::size_t kLaserReceiveSize = 1024; // bytes per read, and the longest answer
inline constexpr char kOutputPowerCommand[] = "ROP\r";
inline constexpr char kPeakPowerCommand[] = "RPP\r";

// The value of one answer: every digit and point up to the first CR (or the
// end of the bytes) collected; 1 to 9 of them are read as a decimal number
// ("87.5", "1.2.3" is 1.2, "." is 0); none, or more than 9, give 0. The
// process locale plays no part.
double ParseLaserValue(std::string_view answer);

enum class LaserAnswerKind { None, OutputPower, PeakPower };

struct LaserAnswer {
    LaserAnswerKind kind = LaserAnswerKind::None;
    double value = 0;
};

// One answer as it came: without a CR it counts as nothing; otherwise "ROP"
// or "RPP" at its start names the reading.
LaserAnswer ReadLaserAnswer(std::string_view bytes);

// Every CR-ended answer of one read, in order. A stream may carry both
// answers in one read; bytes after the last CR are no answer and are dropped.
std::vector<LaserAnswer> ReadLaserAnswers(std::string_view bytes);

// The answers of the connection's byte stream. An answer may arrive in
// pieces; it counts once its CR came. A line that grows past
// kLaserReceiveSize bytes is no answer (kind None) however it ends, and a
// piece still open when the next question goes out is dropped, so an answer
// without its CR never glues onto the next one.
class LaserAnswerStream {
public:
    // The lines that `bytes` completed, in order.
    std::vector<LaserAnswer> Add(std::string_view bytes);
    // A question is sent: what has not ended by now is no answer.
    void NewQuestion();
    std::size_t Pending() const { return pending_.size(); }

private:
    std::string pending_;
    bool overLong_ = false;
};

// Readings a tick may use as measurements: only what the laser answered.
struct LaserReadings {
    std::optional<double> output; // "ROP", W
    std::optional<double> peak;   // "RPP", W
};

enum class LaserChange { None, StoppedAnswering, AnsweringAgain };

// When the laser is asked and what its silence means. Every tick asks while
// the laser answers. A run of questions without a single valid answer (silent,
// garbled, no CR, over-long) marks it not answering: that is said once, and
// from then on it is asked only once per back-off period, so a dead laser
// costs a poll next to nothing. The first valid answer ends it, said once too.
class LaserPoll {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        int unansweredBeforeSilent = 3;
        std::chrono::milliseconds backOff{1000};
        // The longest a synchronous poller waits for the answers in one tick.
        std::chrono::milliseconds answerWait{15};
    };

    LaserPoll();
    explicit LaserPoll(Settings settings);

    const Settings& Limits() const { return settings_; }
    bool Answering() const { return answering_; }
    // Questions in a row that got no valid answer.
    int Unanswered() const { return unanswered_; }

    // Whether a tick at `now` asks the laser.
    bool ShouldAsk(Clock::time_point now) const;
    // The tick asks now. A question before it that got no valid answer
    // counts; reaching the limit gives StoppedAnswering (once).
    LaserChange Asked(Clock::time_point now);
    // An answer arrived; a valid one after silence gives AnsweringAgain.
    LaserChange Answered(const LaserAnswer& answer);
    // The valid readings that arrived since the last call.
    LaserReadings TakeReadings();
    // A new connection: answering, nothing asked, nothing read.
    void Reset();

private:
    Settings settings_;
    bool answering_ = true;
    bool asked_ = false;         // a question is out
    bool answeredSinceAsk_ = false;
    int unanswered_ = 0;
    Clock::time_point lastAsk_{};
    LaserReadings readings_;
};

} // namespace lumetra
