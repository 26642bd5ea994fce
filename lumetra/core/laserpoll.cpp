/*
 * Turns the laser's CR-ended text answers into readings and decides when the laser is asked.
 * ParseLaserValue and ReadLaserAnswer read one answer. LaserAnswerStream joins pieces of an answer
 * that arrive across several reads. LaserPoll is called in a set order: ShouldAsk, then Asked when
 * the question goes out, then Answered for each answer, and TakeReadings collects the values.
 */
#include "laserpoll.h"

#include "numtext.h"

namespace lumetra {

namespace {

constexpr std::size_t kMaxValueCharacters = 9;

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Letters are skipped, so "ROP: 87.5\r" collects "87.5" and gives 87.5. A tenth digit or point
// returns 0 at once, even if the answer is otherwise well formed.
double ParseLaserValue(std::string_view answer)
{
    std::string collected;
    for (char c : answer) {
        if (c == '\r')
            break;
        if ((c >= '0' && c <= '9') || c == '.') {
            if (collected.size() == kMaxValueCharacters)
                return 0;
            collected.push_back(c);
        }
    }
    if (collected.empty())
        return 0;
    return ParseLeadingDouble(collected);
}

LaserAnswer ReadLaserAnswer(std::string_view bytes)
{
    LaserAnswer answer;
    // Without a CR the answer is still incomplete, so its prefix is not looked at.
    if (bytes.find('\r') == std::string_view::npos)
        return answer;
    if (StartsWith(bytes, "ROP"))
        answer.kind = LaserAnswerKind::OutputPower;
    else if (StartsWith(bytes, "RPP"))
        answer.kind = LaserAnswerKind::PeakPower;
    else
        return answer;
    answer.value = ParseLaserValue(bytes);
    return answer;
}

std::vector<LaserAnswer> ReadLaserAnswers(std::string_view bytes)
{
    std::vector<LaserAnswer> answers;
    std::size_t start = 0;
    // `start` moves past each CR, so bytes after the last CR are never passed on.
    for (std::size_t cr = bytes.find('\r'); cr != std::string_view::npos;
         cr = bytes.find('\r', start)) {
        answers.push_back(ReadLaserAnswer(bytes.substr(start, cr + 1 - start)));
        start = cr + 1;
    }
    return answers;
}

// ---- the stream -------------------------------------------------------------

std::vector<LaserAnswer> LaserAnswerStream::Add(std::string_view bytes)
{
    std::vector<LaserAnswer> answers;
    while (!bytes.empty()) {
        const std::size_t cr = bytes.find('\r');
        // Each piece runs up to and including its CR, or to the end when there is no CR.
        const std::string_view piece = bytes.substr(0, cr == std::string_view::npos ? bytes.size() : cr + 1);
        bytes.remove_prefix(piece.size());
        if (!overLong_) {
            // For example, with 1000 bytes pending a 30-byte piece makes 1030 > 1024, so the line
            // is dropped. An answer of exactly 1024 bytes, CR included, still fits.
            if (pending_.size() + piece.size() > kLaserReceiveSize) {
                overLong_ = true;
                pending_.clear();
            } else {
                pending_.append(piece);
            }
        }
        if (cr == std::string_view::npos)
            break;
        // An over-long line still counts as one answer, with kind None, so the poll sees it as a
        // question without a valid answer.
        answers.push_back(overLong_ ? LaserAnswer{} : ReadLaserAnswer(pending_));
        pending_.clear();
        overLong_ = false;
    }
    return answers;
}

void LaserAnswerStream::NewQuestion()
{
    pending_.clear();
    overLong_ = false;
}

// ---- the poll ---------------------------------------------------------------

LaserPoll::LaserPoll() : LaserPoll(Settings{}) {}

LaserPoll::LaserPoll(Settings settings) : settings_(settings) {}

// For example, with a back-off of 1000 ms, a silent laser last asked at t=0 is next asked at
// t≥1000 ms.
bool LaserPoll::ShouldAsk(Clock::time_point now) const
{
    return answering_ || !asked_ || now - lastAsk_ >= settings_.backOff;
}

// Counts the question before this one as unanswered. With the limit at 3, the second, third and
// fourth calls raise the count to 1, 2 and 3, and the fourth returns StoppedAnswering. The count
// stops at the limit.
LaserChange LaserPoll::Asked(Clock::time_point now)
{
    LaserChange change = LaserChange::None;
    if (asked_ && !answeredSinceAsk_) {
        if (unanswered_ < settings_.unansweredBeforeSilent)
            ++unanswered_;
        if (answering_ && unanswered_ >= settings_.unansweredBeforeSilent) {
            answering_ = false;
            change = LaserChange::StoppedAnswering;
        }
    }
    asked_ = true;
    answeredSinceAsk_ = false;
    lastAsk_ = now;
    return change;
}

LaserChange LaserPoll::Answered(const LaserAnswer& answer)
{
    switch (answer.kind) {
    case LaserAnswerKind::OutputPower:
        readings_.output = answer.value;
        break;
    case LaserAnswerKind::PeakPower:
        readings_.peak = answer.value;
        break;
    // An answer of kind None leaves the unanswered count as it is, so garbled answers count as
    // silence.
    case LaserAnswerKind::None:
        return LaserChange::None;
    }
    answeredSinceAsk_ = true;
    unanswered_ = 0;
    if (answering_)
        return LaserChange::None;
    answering_ = true;
    return LaserChange::AnsweringAgain;
}

LaserReadings LaserPoll::TakeReadings()
{
    LaserReadings r = readings_;
    // Emptied, so a tick without a new answer gets no stale value.
    readings_ = {};
    return r;
}

void LaserPoll::Reset()
{
    // The settings are kept and every other field goes back to its initial value.
    const Settings settings = settings_;
    *this = LaserPoll(settings);
}

} // namespace lumetra
