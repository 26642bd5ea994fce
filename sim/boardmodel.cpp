/*
 * Answers board commands from a stream of framed bytes. Feed collects bytes into frames, Answer
 * times each exchange and applies the configured fault, and Reply matches the command text and
 * reads or changes the board's state. The motor position is worked out from the move's start time
 * at each query instead of being stepped, and temperatures follow the time since start, so every
 * time-dependent value needs the caller's `now`. Replies are framed like commands, with digits in
 * upper case and zero-padded.
 */
#include "boardmodel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace boardsim {

namespace {

constexpr char kStx = 0x02, kEtx = 0x03, kCr = 0x0D;

// Wraps text as the board frames it: "TROK" becomes 0x02 0x03 T R O K 0x0D.
std::string Framed(const std::string& text)
{
    return std::string{kStx, kEtx} + text + kCr;
}

// Only upper-case hex digits pass, so a value sent in lower case is refused.
bool IsHex(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Callers check the digits with IsHex and their length first.
int Hex(const std::string& s)
{
    return static_cast<int>(std::stol(s, nullptr, 16));
}

// The reply's shape of a value query: name, "OK", four digits.
std::string Value(const std::string& name, int value)
{
    return Framed(name + "OK" + HexDigits(value, 4));
}

// A temperature as a hex4 field: negative values are stored + 65535.
int TemperatureField(double degrees)
{
    // Sixteenths of a degree: 27.3 degrees gives 436.8, rounded to 437 ("01B5"), and -1 degree
    // gives -16, stored as 65519. The clamp keeps far-out values inside four digits.
    long v = std::lround(degrees * 16.0);
    if (v < 0)
        v += 65535;
    return static_cast<int>(std::clamp(v, 0L, 65535L));
}

} // namespace

// The width is a minimum, so a wider value prints all its digits; SERR? and TIME? mask their
// values to the width first.
std::string HexDigits(long value, int width)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*lX", width, value);
    return buf;
}

// On an unknown name `out` keeps its value and false is returned.
bool ParseFault(const std::string& name, Fault& out)
{
    if (name == "silent") out = Fault::Silent;
    else if (name == "short") out = Fault::Short;
    else if (name == "no-ok") out = Fault::NoOk;
    else if (name == "lower") out = Fault::Lower;
    else if (name == "none") out = Fault::None;
    else return false;
    return true;
}

BoardModel::BoardModel(BoardOptions options, Clock::time_point start)
    : options_(std::move(options)), start_(start), moveStart_(start)
{
}

// Linear run from from_ toward target_ at motorSpeed steps a second. From 10000 toward 20000 at
// 20000 steps a second, 0.25 s in gives run 5000 and position 15000, and from 0.5 s on the target
// itself. A speed of 0 or less, or no distance, reports the target at once.
int BoardModel::Position(Clock::time_point now) const
{
    if (options_.motorSpeed <= 0 || from_ == target_)
        return target_;
    const double seconds = std::chrono::duration<double>(now - moveStart_).count();
    const double run = seconds * options_.motorSpeed;
    const int distance = std::abs(target_ - from_);
    if (run >= distance)
        return target_;
    return from_ + (target_ > from_ ? 1 : -1) * static_cast<int>(run);
}

void BoardModel::MoveTo(int target, Clock::time_point now)
{
    // Starting from where the motor is now lets a new move interrupt a running one without a jump.
    from_ = Position(now);
    target_ = target;
    moveStart_ = now;
}

double BoardModel::Temperature(int channel, Clock::time_point now) const
{
    const double t = std::chrono::duration<double>(now - start_).count();
    // The limit is alarmField_ in sixteenths, so the default 800 gives 50 degrees. A hot channel
    // sits 8 degrees above it and the others at 24 plus 1.5 per channel (channel 2: 27). Each
    // swings by 0.75 degrees in a phase of its own, so a hot channel never drops below the limit.
    const double limit = alarmField_ / 16.0;
    const double base = options_.hot[channel] ? limit + 8.0 : 24.0 + 1.5 * channel;
    return base + 0.75 * std::sin(t / 7.0 + channel);
}

// Only the low ten bits pass, so connector 0's eleventh output (bit 10) never shows as an input.
int BoardModel::Inputs(int connector) const
{
    // A loopback plug on every connector: each input follows the output of
    // the same position in its row.
    return outputs_[connector] & 0x3FF;
}

// A frame starts with STX, its second byte must be ETX, and CR ends it. A byte outside a frame, a
// wrong second byte or a frame past 64 bytes counts one serial error and is dropped. A partial
// frame waits in pending_ between calls, so a command may arrive split over several calls.
std::string BoardModel::Feed(const std::string& bytes, Clock::time_point now)
{
    std::string out;
    for (char c : bytes) {
        if (pending_.empty() && c != kStx) {
            ++serialErrors_;
            continue;
        }
        pending_ += c;
        if (pending_.size() == 2 && c != kEtx) {
            ++serialErrors_;
            pending_.clear();
            continue;
        }
        if (c == kCr) {
            // The text between ETX and CR; a bare STX ETX CR gives an empty command, which Reply
            // counts as unknown.
            out += Answer(pending_.substr(2, pending_.size() - 3), now);
            pending_.clear();
        } else if (pending_.size() > 64) {
            ++serialErrors_;
            pending_.clear();
        }
    }
    return out;
}

std::string BoardModel::Answer(const std::string& command, Clock::time_point now)
{
    // Reply runs before lastAnswerUs_ is updated, so TIME? reports the exchange before it. For
    // STAB? that is 5 + 3 + 13 reply bytes, 21 × 87 = 1827 µs.
    std::string reply = Reply(command, now);
    // The board's own answer time: both frames at 115200 baud (87 µs a byte).
    lastAnswerUs_ = static_cast<long>(command.size() + 3 + reply.size()) * 87;

    // An empty faultCommand matches every command, because comparing zero characters always
    // succeeds. An empty reply, which is silence, is never altered.
    const bool hit = options_.fault != Fault::None &&
                     command.compare(0, options_.faultCommand.size(), options_.faultCommand) == 0;
    if (!hit || reply.empty())
        return reply;
    switch (options_.fault) {
    case Fault::Silent:
        return {};
    case Fault::Short:
        // Drops the closing CR.
        reply.pop_back();
        return reply;
    case Fault::NoOk: {
        // The search starts past the two framing bytes and changes only the first OK.
        auto at = reply.find("OK", 2);
        if (at != std::string::npos)
            reply.replace(at, 2, "NG");
        return reply;
    }
    case Fault::Lower:
        // Digits are lowered too, so hex digits come out as a to f.
        for (char& c : reply)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return reply;
    case Fault::None:
        break;
    }
    return reply;
}

std::string BoardModel::Reply(const std::string& c, Clock::time_point now)
{
    // Reads the four digits after a four-letter name: "STEP0032" sets step_ to 50. Digits that are
    // not upper-case hex give silence, and no serial error is counted.
    auto setter = [&](const char* name, int& field) -> std::string {
        const std::string digits = c.substr(4);
        if (digits.size() != 4 || !IsHex(digits))
            return {};
        field = Hex(digits);
        return Framed(std::string(name) + "OK");
    };

    if (c == "STAB?") return Value("STAB", stab_);
    if (c == "STEP?") return Value("STEP", step_);
    if (c == "DLAY?") return Value("DLAY", dlay_);
    if (c == "TDET?") return Value("TDET", tdet_);
    if (c == "SERR?") return Value("SERR", serialErrors_ & 0xFFFF);
    if (c == "IERR?") return Value("IERR", options_.spiErrors & 0xFFFF);
    if (c == "CURR?") return Value("CURR", Position(now));
    // Seven digits after TIME, with no OK, masked to fit.
    if (c == "TIME?") return Framed("TIME" + HexDigits(lastAnswerUs_ & 0xFFFFFFF, 7));
    if (c == "DECT?") return Framed(std::string("DECTOK000") + (dect_ ? "1" : "0"));
    if (c == "TE?") return Framed(std::string("TEOK") + (te_ ? "1" : "0"));
    if (c == "TA?") return Framed("TAOK" + HexDigits(alarmField_, 4));
    // Only the first two characters of the version are sent.
    if (c == "VER?") return Framed("VER:" + options_.version.substr(0, 2));
    if (c == "DECT0001" || c == "DECT0000") {
        dect_ = c.back() == '1';
        return Framed("DECTOK");
    }
    if (c == "TE1" || c == "TE0") {
        te_ = c.back() == '1';
        return Framed("TEOK");
    }
    if (c.size() == 8 && c.compare(0, 4, "STAB") == 0) return setter("STAB", stab_);
    if (c.size() == 8 && c.compare(0, 4, "STEP") == 0) return setter("STEP", step_);
    if (c.size() == 8 && c.compare(0, 4, "DLAY") == 0) return setter("DLAY", dlay_);
    if (c.size() == 8 && c.compare(0, 4, "TDET") == 0) return setter("TDET", tdet_);
    // TA plus four hex digits sets the alarm limit in sixteenths of a degree: TA0320 gives 50
    // degrees. Any other TA text falls through to the error at the end.
    if (c.size() == 6 && c.compare(0, 2, "TA") == 0 && IsHex(c.substr(2))) {
        alarmField_ = Hex(c.substr(2));
        return Framed("TAOK");
    }
    // GATEn? reads channel n's stored position, and GATEn plus four hex digits stores it:
    // GATE19C40 sets channel 1 to 40000. Other forms fall through.
    if (c.size() >= 5 && c.compare(0, 4, "GATE") == 0 && c[4] >= '0' && c[4] <= '3') {
        const int ch = c[4] - '0';
        const std::string name = c.substr(0, 5);
        if (c.size() == 6 && c[5] == '?')
            return Framed(name + "OK" + HexDigits(gates_[ch], 4));
        if (c.size() == 9 && IsHex(c.substr(5))) {
            gates_[ch] = Hex(c.substr(5));
            // The motor goes to a position as it is stored, so it can be
            // judged at once.
            MoveTo(gates_[ch], now);
            return Framed(name + "OK");
        }
    }
    // MOVEn sends the motor to channel n's stored position and echoes the command, as in MOVE2OK.
    if (c.size() == 5 && c.compare(0, 4, "MOVE") == 0 && c[4] >= '0' && c[4] <= '3') {
        MoveTo(gates_[c[4] - '0'], now);
        return Framed(c + "OK");
    }
    // Tn reads channel n. The alarm is judged only at such a query. Once set, it stays on until
    // TR, even after the channel cools, and the reply carries NG while it is on.
    if (c.size() == 2 && c[0] == 'T' && c[1] >= '0' && c[1] <= '3') {
        const int ch = c[1] - '0';
        const double degrees = Temperature(ch, now);
        if (te_ && degrees > alarmField_ / 16.0)
            alarm_[ch] = true;
        return Framed(c + (alarm_[ch] ? "NG" : "OK") + HexDigits(TemperatureField(degrees), 4));
    }
    if (c == "TR") {
        alarm_ = {};
        return Framed("TROK");
    }
    // DBG1 enters the test mode in which OU commands change the outputs.
    if (c == "DBG1" || c == "DBG0") {
        ioTest_ = c.back() == '1';
        return Framed("DBGOK");
    }
    // OU, a two-digit hex code, then 0 or 1. The code's high digit picks the connector and its low
    // digit the output, so OU231 sets output 3 of connector 2. Connector 0 has 11 outputs and the
    // others 10. A command that changes nothing is still answered OUOK.
    if (c.size() == 5 && c.compare(0, 2, "OU") == 0 && IsHex(c.substr(2, 2)) && (c[4] == '0' || c[4] == '1')) {
        const int code = Hex(c.substr(2, 2));
        const int connector = code >> 4, k = code & 0xF;
        const int count = connector == 0 ? 11 : 10;
        // Outside the test mode the outputs follow the external control only.
        if (ioTest_ && connector <= 4 && k < count) {
            if (c[4] == '1')
                outputs_[connector] |= 1 << k;
            else
                outputs_[connector] &= ~(1 << k);
        }
        return Framed("OUOK");
    }
    // Three digits for each of the five connectors, fifteen digits after INOK or OTOK.
    if (c == "IN?" || c == "OT?") {
        std::string digits;
        for (int connector = 0; connector < 5; ++connector)
            digits += HexDigits(c == "IN?" ? Inputs(connector) : outputs_[connector], 3);
        return Framed(c.substr(0, 2) + "OK" + digits);
    }
    // Anything unmatched counts as a serial error and gets no reply.
    ++serialErrors_;
    return {};
}

} // namespace boardsim
