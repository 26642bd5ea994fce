/*
 * Turns the bytes arriving from the line into card commands, waveform records and head commands,
 * and builds the answers. Feed appends to pending_, and Scan cuts that buffer into 21-byte card
 * frames, CR-ended head frames, or, after a select, 256 raw record bytes. Each completed piece
 * goes to CardFrame, HeadFrame or RecordDone, and their answers are joined in arrival order. Card
 * commands drive the Machine, while head programs are kept here in working_ and stored_.
 * Configured faults suppress or alter answers, mostly through Damage.
 */
#include "cardmodel.h"

#include <algorithm>
#include <cstdio>

namespace cardsim {

namespace {

// "55", two code characters, 16 data characters and CR: 2 + 2 + 16 + 1 = 21 bytes.
constexpr std::size_t kCardFrame = 21;
// The program write is the longest head frame: 'H', '2', a digit, 12 hex characters and CR make 16
// bytes. A CR found later than this means the buffered bytes cannot be a head frame.
constexpr std::size_t kLongestHeadFrame = 16;
constexpr char kCr = '\r';

struct FaultEntry {
    Fault fault;
    const char* name;
};
// One table serves both ParseFault and FaultName, so each fault has exactly one spelling.
constexpr FaultEntry kFaults[] = {
    {Fault::Silent, "silent"},       {Fault::Short, "short"},
    {Fault::WrongCode, "wrong-code"}, {Fault::BadEcho, "bad-echo"},
    {Fault::ActivateRetry, "activate-retry"}, {Fault::Emitting, "emitting"},
    {Fault::NoActivate, "no-activate"},
};

// Only the low nibble is used, so callers can pass a whole byte and get its low digit.
char HexDigit(unsigned v)
{
    return "0123456789ABCDEF"[v & 15u];
}

// Upper-case hex only, as the host sends it; -1 for anything else.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Needs at least two characters. Gives -1 if either is not upper-case hex, so "1F" gives 31 but
// "1f" gives -1.
int HexPair(std::string_view s)
{
    int hi = HexValue(s[0]), lo = HexValue(s[1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Gives fixed width, zero padded, most significant digit first, and drops bits beyond the width.
// Hex(0xBFF, 3) gives "BFF", and Hex(0x1234, 2) gives "34".
std::string Hex(unsigned long value, int digits)
{
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        s[static_cast<std::size_t>(i)] = HexDigit(static_cast<unsigned>(value & 15u));
    return s;
}

// The four programs a fresh head holds.
constexpr WobbleProgram kFactoryPrograms[4] = {
    {10, 0, 100, 0, 128, 128},
    {15, 0, 150, 1, 128, 128},
    {20, 0, 200, 2, 128, 64},
    {25, 1, 44, 3, 64, 128},
};

} // namespace

// The match is exact and case-sensitive. `out` is left untouched when no name matches.
bool ParseFault(std::string_view name, Fault& out)
{
    for (const auto& e : kFaults) {
        if (name == e.name) {
            out = e.fault;
            return true;
        }
    }
    return false;
}

const char* FaultName(Fault fault)
{
    for (const auto& e : kFaults)
        if (e.fault == fault)
            return e.name;
    return "?";
}

// Each byte becomes two upper-case digits, high nibble first, so a record gives 512 characters.
std::string ToHex(const CardModel::Record& record)
{
    std::string s;
    s.reserve(record.size() * 2);
    for (auto b : record) {
        s += HexDigit(b >> 4u);
        s += HexDigit(b);
    }
    return s;
}

namespace {

// Writes slot `slot` as a little-endian 64-bit word: B in bits 0-29, A in bits 30-59, opcode in
// bits 60-63. This is the layout Slot in emission.cpp reads back. A and B are expected to fit in
// 30 bits, or they spill into their neighbours.
void PutWord(CardModel::Record& r, int slot, unsigned opcode, std::uint32_t a, std::uint32_t b)
{
    auto* p = r.data() + slot * 8;
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(b >> (8 * i));
    p[3] = static_cast<std::uint8_t>(p[3] | (a & 3u) << 6);
    p[4] = static_cast<std::uint8_t>(a >> 2);
    p[5] = static_cast<std::uint8_t>(a >> 10);
    p[6] = static_cast<std::uint8_t>(a >> 18);
    p[7] = static_cast<std::uint8_t>((a >> 26) + opcode * 16);
}

} // namespace

CardModel::Record ExampleRecord()
{
    // unit is 2^18 L per level, so the 12-bit level sits in the upper bits of a 30-bit L.
    const double maxPower = 200, k = 100, unit = 262144;
    CardModel::Record r{};
    r[7] = 0x10;
    PutWord(r, 1, 6, 0, 0); // CW, not switched
    // 150 / 200 × 4095 = 3071.25 levels. B = 805,109,760 L, and A = B / 1000 / 20 = 40,255 L per
    // µs. PlayRecord then ramps over 805,109,760 / 40,255 × 50 ≈ 1,000,012 ticks, which is about
    // 20 ms.
    const double level = 150 / maxPower * 4095 * k / 100;
    PutWord(r, 2, 2, static_cast<std::uint32_t>(level * unit / 1000 / 20), static_cast<std::uint32_t>(level * unit));
    PutWord(r, 3, 4, 0, 250 * 50000);
    // 1.5 W/ms over 200 W is 30.71 levels per ms. Times 262.144 (L per level per µs) this gives A
    // = 8051, so the ramp down to 0 takes about 5,000,000 ticks, or 100 ms.
    const double rate = std::min(k / 100 * 1.5 / maxPower * 4095, 4095.0) * 262.144;
    PutWord(r, 4, 3, static_cast<std::uint32_t>(rate), 0);
    PutWord(r, 5, 1, 0, 1);
    return r;
}

// Working and stored head programs both start as the factory set. The preloaded example goes
// straight to the machine, so Written(0) stays empty.
CardModel::CardModel(CardOptions options, SimClock clock)
    : options_(std::move(options))
    , machine_(options_.machine, std::move(clock))
{
    for (std::size_t m = 0; m < 4; ++m)
        working_[m] = stored_[m] = kFactoryPrograms[m];
    if (options_.preloadExample)
        machine_.Activate(0, ExampleRecord());
}

// at() throws std::out_of_range for a slot outside 0-31.
const std::optional<CardModel::Record>& CardModel::Written(int slot) const
{
    return written_.at(static_cast<std::size_t>(slot));
}

const std::optional<CardModel::Record>& CardModel::Activated(int slot) const
{
    return machine_.Activated(slot);
}

// The swap empties activations_, so each activation is reported once.
std::vector<int> CardModel::TakeActivations()
{
    std::vector<int> out;
    out.swap(activations_);
    return out;
}

bool CardModel::HasPartialInput() const
{
    return inRecord_ || !pending_.empty();
}

void CardModel::LineIdle()
{
    pending_.clear();
    record_.clear();
    inRecord_ = false;
}

std::string CardModel::Feed(std::string_view bytes)
{
    // Under Silent the bytes are not even buffered, so nothing is parsed later either.
    if (Has(Fault::Silent))
        return {};
    pending_.append(bytes);
    return Scan();
}

std::string CardModel::Scan()
{
    std::string out;
    for (;;) {
        if (inRecord_) {
            // In record mode bytes are taken raw with no frame sync, so a '5' or 'H' inside a
            // record counts as data.
            std::size_t take = std::min(kRecordSize - record_.size(), pending_.size());
            record_.append(pending_, 0, take);
            pending_.erase(0, take);
            if (record_.size() < kRecordSize)
                return out;
            out += RecordDone();
            // Bytes left after a record are scanned as frames in the same call.
            continue;
        }
        // Resynchronise on the next byte that can start a frame.
        std::size_t start = pending_.find_first_of("5H");
        // Everything before the first '5' or 'H' is discarded, and the whole buffer if neither is
        // present.
        pending_.erase(0, start == std::string::npos ? pending_.size() : start);
        if (pending_.empty())
            return out;

        if (pending_[0] == '5') {
            // A '5' not followed by '5' cannot start a frame. A lone trailing '5' waits for the
            // next byte.
            if (pending_.size() >= 2 && pending_[1] != '5') {
                pending_.erase(0, 1);
                continue;
            }
            if (pending_.size() < kCardFrame)
                return out;
            // No CR at position 20 means the "55" was misaligned. Dropping one byte and retrying
            // still finds a frame in input like "5555…", where the frame starts at the second '5'.
            if (pending_[kCardFrame - 1] != kCr) {
                pending_.erase(0, 1);
                continue;
            }
            std::string frame = pending_.substr(0, kCardFrame);
            pending_.erase(0, kCardFrame);
            out += CardFrame(frame);
            continue;
        }

        std::size_t cr = pending_.find(kCr);
        // While fewer than 16 bytes are buffered the frame may still be arriving. Once 16 bytes
        // hold no CR, the 'H' is dropped and scanning resyncs.
        if (cr == std::string::npos || cr >= kLongestHeadFrame) {
            if (pending_.size() < kLongestHeadFrame)
                return out;
            pending_.erase(0, 1);
            continue;
        }
        std::string frame = pending_.substr(0, cr + 1);
        pending_.erase(0, cr + 1);
        out += HeadFrame(frame);
    }
}

// codeAt is 2 for card answers and 1 for head answers. WrongCode is applied before Short, so a
// 21-byte answer ends as 10 bytes. Empty answers stay empty.
std::string CardModel::Damage(std::string answer, std::size_t codeAt) const
{
    if (answer.empty())
        return answer;
    if (Has(Fault::WrongCode) && codeAt + 2 <= answer.size())
        answer.replace(codeAt, 2, "EE");
    if (Has(Fault::Short))
        answer.resize(answer.size() / 2);
    return answer;
}

std::string CardModel::CardFrame(const std::string& frame)
{
    // Scan guarantees 21 bytes: code at 2-3 and data at 4-19. The flag is the last data character.
    const std::string code = frame.substr(2, 2);
    const std::string_view data = std::string_view(frame).substr(4, 16);
    const bool flag = data[15] == '1';
    const auto plain = [&] { return "55" + code + std::string(data) + kCr; };

    std::string answer;
    if (code == "18") {
        machine_.VersionQueried();
        // Padding with "00" and cutting to two characters turns "5" into "50" and "" into "00".
        std::string version = (options_.cardVersion + "00").substr(0, 2);
        answer = "5518" + version + std::string(14, '0') + kCr;
    } else if (code == "30") {
        answer = StatusAnswer();
    } else if (code == "31") {
        SingleEmission(data);
        answer = CountersAnswer();
    } else if (code == "04") {
        // The slot is in the last two data characters. A bad or out-of-range slot is still echoed,
        // but record mode stays off, so the following bytes are scanned as frames.
        int w = HexPair(data.substr(14, 2));
        if (w >= 0 && w < kSlots) {
            machine_.Select(w);
            inRecord_ = true;
            record_.clear();
        }
        answer = plain();
    } else if (code == "05") {
        if (Has(Fault::NoActivate))
            return {};
        // The flag alternates: one dropped "05" is followed by one accepted "05", which resets it
        // for the next activation.
        if (Has(Fault::ActivateRetry) && !activateMissed_) {
            activateMissed_ = true;
            return {};
        }
        activateMissed_ = false;
        int w = HexPair(data.substr(14, 2));
        // Only data starting "01" activates. The written record wins; an all-zero record is used
        // only when nothing is written and nothing is active, and an active record is otherwise
        // kept.
        if (data.substr(0, 2) == "01" && w >= 0 && w < kSlots) {
            auto slot = static_cast<std::size_t>(w);
            if (written_[slot])
                machine_.Activate(w, *written_[slot]);
            else if (!machine_.Activated(w))
                machine_.Activate(w, Record{});
            activations_.push_back(w);
        }
        answer = plain();
    } else if (code == "09") {
        machine_.SetShutterInternal(flag);
        answer = plain();
    } else if (code == "0A") {
        machine_.SetShutter(1, flag);
        answer = plain();
    } else if (code == "0B") {
        machine_.SetShutter(2, flag);
        answer = plain();
    } else if (code == "0C") {
        machine_.SetEnableInternal(flag);
        answer = plain();
    } else if (code == "0D") {
        machine_.SetEnableOn(flag);
        answer = plain();
    } else if (code == "0E") {
        machine_.SetRedInternal(flag);
        answer = plain();
    } else if (code == "0F") {
        machine_.SetRedOn(flag);
        answer = plain();
    } else if (code == "10") {
        if (flag)
            machine_.ClearAlarm();
        answer = plain();
    } else {
        return {}; // an unknown command goes unanswered
    }

    return Damage(answer, 2);
}

// The record goes to the slot selected by the "04" that opened record mode. Its echo is the raw
// bytes, never Damage'd. BadEcho flips bit 0 of byte 100, and Short halves the echo to 128 bytes.
std::string CardModel::RecordDone()
{
    inRecord_ = false;
    Record r{};
    for (std::size_t i = 0; i < kRecordSize; ++i)
        r[i] = static_cast<std::uint8_t>(record_[i]);
    record_.clear();
    written_[static_cast<std::size_t>(machine_.Selected())] = r;

    std::string echo(reinterpret_cast<const char*>(r.data()), r.size());
    if (Has(Fault::BadEcho))
        echo[kBadEchoByte] = static_cast<char>(echo[kBadEchoByte] ^ 0x01);
    if (Has(Fault::Short))
        echo.resize(echo.size() / 2);
    return echo;
}

// Position 11 carries requested, triggered and running as bits 0-2; 14 the
// laser type (bit 3: YLR) and status (bit 2: OK); 15 ready (bit 2), no
// alarm (bit 1) and emission (bit 0).
std::string CardModel::StatusAnswer()
{
    const bool emitting = Has(Fault::Emitting) || machine_.Running();
    // Clamping keeps the level within three hex digits, so 3071.25 becomes "BFF".
    const auto level = static_cast<unsigned long>(std::clamp(machine_.Level(), 0.0, 4095.0));
    const bool ylr = machine_.Options().laserType == LaserType::Ylr;
    std::string s = "5530";
    s += "000";
    s += Hex(level, 3);
    s += '0';
    s += emitting ? '7' : '0';
    s += '0';
    // Shutter 1 is bit 0 and shutter 2 is bit 1, giving '0' to '3'.
    s += static_cast<char>('0' + (machine_.Shutter(1) ? 1 : 0) + (machine_.Shutter(2) ? 2 : 0));
    s += HexDigit((ylr ? 8u : 0u) | (machine_.Alarm() ? 0u : 4u));
    // The sum is at most 4 + 2 + 1 = 7, so it stays one decimal digit.
    s += static_cast<char>('0' + (machine_.Ready() ? 4 : 0) + (machine_.Alarm() ? 0 : 2) + (emitting ? 1 : 0));
    s += Hex(static_cast<unsigned long>(machine_.Previous()), 2);
    s += Hex(static_cast<unsigned long>(machine_.Selected()), 2);
    s += kCr;
    return s;
}

std::string CardModel::CountersAnswer()
{
    // The count is cut to 24 bits for six digits. Hex keeps the low 32 bits of the duration, and 6
    // + 6 + 8 + 1 makes the 21-byte answer.
    const auto count = static_cast<unsigned long>(machine_.EmissionCount()) & 0xFFFFFFu;
    return "553100" + Hex(count, 6) + Hex(machine_.LastDuration(), 8) + kCr;
}

// "::" at the start of the data starts a timed emission of one waveform, "00"
// stops it; the number and the 20 ns tick count are written with the
// characters "0" … "?" for nibbles.
void CardModel::SingleEmission(std::string_view data)
{
    // All zeros is the counters query, which stops nothing.
    if (data.substr(0, 2) == "00" && data.find_first_not_of('0') != std::string_view::npos) {
        machine_.StopTimed();
        return;
    }
    if (data.substr(0, 2) != "::")
        return;
    // ':' to '?' follow '9' in ASCII, so they map to nibbles 10-15.
    auto nibble = [](char c) { return static_cast<unsigned>(c - '0') & 15u; };
    // '1' at data[2] adds 16, so "::1;" selects waveform 16 + 11 = 27.
    int w = (data[2] == '1' ? 16 : 0) + static_cast<int>(nibble(data[3]));
    std::uint32_t ticks = 0;
    // Four character pairs, least significant byte first: pairs "10", "00", "00", "00" give 16
    // ticks. Characters 12-15 are ignored.
    for (unsigned k = 0; k < 4; ++k) {
        unsigned byte = nibble(data[4 + 2 * k]) * 16 + nibble(data[5 + 2 * k]);
        ticks |= static_cast<std::uint32_t>(byte) << (8 * k);
    }
    machine_.StartTimed(w, ticks);
}

std::string CardModel::HeadFrame(const std::string& frame)
{
    // With the head off, every "H" frame goes unanswered.
    if (!options_.head)
        return {};
    std::string answer;
    const std::string code = frame.size() >= 3 ? frame.substr(1, 2) : std::string();

    // A program write is 'H', '2', a program digit '0'-'3', six hex pairs and CR. It changes only
    // working_ and is answered by its own echo.
    if (frame.size() == 16 && frame[1] == '2') {
        int m = frame[2] - '0';
        if (m < 0 || m > 3)
            return {};
        WobbleProgram p{};
        for (std::size_t i = 0; i < p.size(); ++i) {
            int v = HexPair(std::string_view(frame).substr(3 + 2 * i, 2));
            if (v < 0)
                return {};
            p[i] = static_cast<std::uint8_t>(v);
        }
        working_[static_cast<std::size_t>(m)] = p;
        answer = frame;
    } else if (code == "01" && frame.size() == 4) {
        // Gives stored_, not working_, as 24 raw bytes between "H01" and CR, 28 bytes in all.
        answer = "H01";
        for (const auto& p : stored_)
            answer.append(reinterpret_cast<const char*>(p.data()), p.size());
        answer += kCr;
    } else if (code == "02" && frame.size() == 4) {
        unsigned bits = (headExternal_ ? 8u : 0u) | (headRunning_ ? 4u : 0u);
        answer = std::string("H020") + HexDigit(bits) + std::string(10, '0') + kCr;
    } else if (code == "05" && frame.size() == 5) {
        // Programs are numbered 1-4 here but 0-3 in the write, so "H053\r" copies working_[2] into
        // stored_[2].
        int m = frame[3] - '1';
        if (m < 0 || m > 3)
            return {};
        stored_[static_cast<std::size_t>(m)] = working_[static_cast<std::size_t>(m)];
        answer = "H05\r";
    } else if (code == "06" && frame.size() == 4) {
        answer = "H06" + (options_.headVersion + "00").substr(0, 2) + kCr;
    } else if (code == "08" && frame.size() == 5) {
        if (frame[3] != '0' && frame[3] != '1')
            return {};
        headRunning_ = frame[3] == '1';
        answer = "H08\r";
    } else if (code == "09" && frame.size() == 6) {
        // Programs '1'-'8' are accepted and folded by & 3, so '5' selects the same program as '1'.
        // Running follows the external flag.
        int program = frame[4] - '1';
        if ((frame[3] != '0' && frame[3] != '1') || program < 0 || program > 7)
            return {};
        headExternal_ = frame[3] == '1';
        headRunning_ = headExternal_;
        headProgram_ = program & 3;
        answer = "H09\r";
    } else {
        return {};
    }
    // For an echoed program write, positions 1-2 are '2' and the program digit, which WrongCode
    // overwrites with "EE".
    return Damage(answer, 1);
}

} // namespace cardsim
