// The card and head answer decoders, and the simulated card's frame parser.
#include "fuzzsupport.h"
#include "targets.h"

#include "cardframes.h"
#include "cardmodel.h"

#include <cstdlib>

namespace fuzz {

namespace {

// An answer digit as the frames define it: below "A" its code − 48,
// otherwise its code − 55, whatever the character.
int Digit(char c)
{
    // The cast to unsigned char keeps bytes above 127 positive, so 0xC8 gives 200 − 55 = 145. Any
    // byte yields some number: 'F' gives 15, ':' (58) gives 10 and 'G' gives 16.
    const int code = static_cast<unsigned char>(c);
    return code < 'A' ? code - 48 : code - 55;
}

// Only uppercase letters count here, so 'a' is not hex by this test.
bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The size test runs first, so substr never starts past the end. With at 2, bytes 2 and 3 are
// compared.
bool HasCode(std::string_view a, std::size_t at, std::string_view code)
{
    return a.size() >= at + 2 && a.substr(at, 2) == code;
}

// The length is judged before the code. An answer that echoes the right code but has the wrong
// length still gives kFrameWrongLength. The code sits after two leading bytes.
int CardCheck(std::string_view a, std::string_view code)
{
    if (a.size() != lumetra::kCardAnswerLength)
        return lumetra::kFrameWrongLength;
    return HasCode(a, 2, code) ? lumetra::kFrameOk : lumetra::kFrameWrongCode;
}

// Head answers differ from card answers in two ways: each kind has its own length, and the echoed
// code starts at offset 1.
int HeadCheck(std::string_view a, std::size_t length, std::string_view code)
{
    if (a.size() != length)
        return lumetra::kFrameWrongLength;
    return HasCode(a, 1, code) ? lumetra::kFrameOk : lumetra::kFrameWrongCode;
}

void CardAnswer(std::string_view a)
{
    // All three codes go through the same DecodeCardAck, which must follow the length-then-code
    // rule for each of them.
    for (std::string_view code : {"04", "05", "0C"})
        FUZZ_CHECK(lumetra::DecodeCardAck(a, code) == CardCheck(a, code));

    lumetra::CardVersion version;
    // The outputs start from values no decoder would leave: value −1 here, power −1 and emissions
    // 7 below. This shows whether a failed decode resets its destination.
    version.value = -1;
    int r = lumetra::DecodeVersionAnswer(a, version);
    FUZZ_CHECK(r == CardCheck(a, "18"));
    if (r == lumetra::kFrameOk) {
        FUZZ_CHECK(version.text == a.substr(4, 2));
        // Hex characters take their digit value and any other byte its raw code. So "1A" gives
        // 1·16 + 10 = 26, while "1a" gives 1·16 + 97 = 113.
        auto v = [](char c) { return IsHex(c) ? Digit(c) : static_cast<unsigned char>(c); };
        FUZZ_CHECK(version.value == v(a[4]) * 16 + v(a[5]));
        // A version is current only above 91: "5C" (92) is current and "5B" (91) is not.
        FUZZ_CHECK(version.current == (version.value > 91));
    } else {
        FUZZ_CHECK(version.text.empty() && version.value == 0 && !version.current);
    }

    // Only the length and the echoed code decide; every digit is read by the
    // answer-hex rule.
    lumetra::CardStatus status;
    status.power = -1;
    r = lumetra::DecodeStatusAnswer(a, status);
    FUZZ_CHECK(r == CardCheck(a, "30"));
    if (r == lumetra::kFrameOk) {
        auto wave = [&](std::size_t at) {
            // The first character only picks 0 or 16, and any byte at or above '1' picks 16. So
            // "13" gives 16 + 3 = 19 and "03" gives 3.
            return (static_cast<unsigned char>(a[at]) >= '1' ? 16 : 0) + Digit(a[at + 1]);
        };
        // The power is three digits at offsets 7 to 9, most significant first: "1F4" gives 256 +
        // 240 + 4 = 500.
        FUZZ_CHECK(status.power == Digit(a[7]) * 256 + Digit(a[8]) * 16 + Digit(a[9]));
        // The signals field is the raw character at offset 11, not a digit.
        FUZZ_CHECK(status.signals == a[11]);
        // The laser digits: only letters have 7 taken off first.
        auto laserDigit = [](char c) {
            const int code = static_cast<unsigned char>(c);
            // OR-ing with 0x20 folds uppercase onto lowercase, so both cases count as letters. 'A'
            // gives 65 − 48 − 7 = 10, 'a' gives 42, and ':' stays 10.
            const bool letter = (code | 0x20) >= 'a' && (code | 0x20) <= 'z';
            return code - 48 - (letter ? 7 : 0);
        };
        FUZZ_CHECK(status.flags13 == Digit(a[13]) && status.laser == laserDigit(a[14]) &&
                   status.flags15 == laserDigit(a[15]));
        FUZZ_CHECK(status.previousWave == wave(16) && status.currentWave == wave(18));
    } else {
        // A default-constructed CardStatus gives the value every field must fall back to after a
        // failed decode.
        const lumetra::CardStatus none;
        FUZZ_CHECK(status.power == none.power && status.signals == none.signals && status.flags13 == none.flags13 &&
                   status.laser == none.laser && status.flags15 == none.flags15 &&
                   status.previousWave == none.previousWave && status.currentWave == none.currentWave);
    }

    lumetra::CardCounters counters;
    counters.emissions = 7;
    r = lumetra::DecodeCountersAnswer(a, counters);
    FUZZ_CHECK(r == CardCheck(a, "31"));
    if (r == lumetra::kFrameOk) {
        long long emissions = 0, last = 0;
        // Six digits at offsets 6 to 11 make the count, for example "00000A" gives 10. Non-hex
        // bytes give digits above 15, so the sum is kept in a long long.
        for (std::size_t i = 6; i < 12; ++i)
            emissions = emissions * 16 + Digit(a[i]);
        // The duration is the 32-bit value of its eight digits.
        for (std::size_t i = 12; i < 20; ++i)
            last = (last * 16 + Digit(a[i])) & 0xFFFFFFFFLL;
        FUZZ_CHECK(counters.emissions == emissions && counters.lastTime == last);
    } else {
        FUZZ_CHECK(counters.emissions == 0 && counters.lastTime == 0);
    }
}

void HeadAnswer(std::string_view a)
{
    lumetra::WobbleProgramList list;
    // FREQ starts at 9, so a failed decode must be seen to zero all four programs.
    list.programs[0].FREQ = 9;
    int r = lumetra::DecodeWobbleListAnswer(a, list);
    FUZZ_CHECK(r == HeadCheck(a, lumetra::kWobbleListAnswerLength, "01"));
    // Program m takes six raw bytes starting at offset 3 + 6m. These are bytes, not digits, so the
    // last program ends at byte 26.
    for (std::size_t m = 0; m < 4; ++m) {
        const lumetra::WobbleProgramValues& p = list.programs[m];
        if (r != lumetra::kFrameOk) {
            FUZZ_CHECK(p.DIA == 0 && p.FREQ == 0 && p.Type == 0 && p.XFator == 0 && p.YFator == 0);
            continue;
        }
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(a[3 + 6 * m + i]); };
        // DIA is byte 0 in tenths (25 gives 2.5). FREQ is bytes 1 and 2, high byte first (0x01,
        // 0xF4 gives 500).
        FUZZ_CHECK(p.DIA == byte(0) / 10.0 && p.FREQ == byte(1) * 256 + byte(2) && p.Type == byte(3));
        // The 0…199 range must hold for every byte value the head can send.
        FUZZ_CHECK(p.XFator >= 0 && p.XFator <= 199 && p.YFator >= 0 && p.YFator <= 199);
        // A scale the head reports goes back to it within one step of a byte.
        FUZZ_CHECK(std::abs(lumetra::WobbleScaleByte(p.XFator) - byte(4)) <= 1);
    }

    lumetra::WobbleStatus status;
    status.running = true;
    r = lumetra::DecodeWobbleStatusAnswer(a, status);
    const int check = HeadCheck(a, lumetra::kWobbleStatusAnswerLength, "02");
    FUZZ_CHECK(r == check);
    if (r == lumetra::kFrameOk)
        FUZZ_CHECK(status.external == ((Digit(a[4]) & 8) != 0) && status.running == ((Digit(a[4]) & 4) != 0));
    else
        FUZZ_CHECK(!status.external && !status.running);

    lumetra::WobbleHeadVersion version;
    version.text = "x";
    r = lumetra::DecodeWobbleVersionAnswer(a, version);
    FUZZ_CHECK(r == HeadCheck(a, lumetra::kWobbleVersionAnswerLength, "06"));
    // The version text is the two characters that follow the code at offset 1.
    FUZZ_CHECK(r == lumetra::kFrameOk ? version.text == a.substr(3, 2) : version.text.empty());

    // Ack and download answers are judged by their length alone.
    FUZZ_CHECK((lumetra::DecodeWobbleAck(a) == lumetra::kFrameOk) == (a.size() == lumetra::kWobbleAckLength));
    FUZZ_CHECK((lumetra::DecodeWobbleDownloadAnswer(a) == lumetra::kFrameOk) ==
               (a.size() == lumetra::kWobbleDownloadAnswerLength));
}

// Name i is tried when bit i + 1 of the options byte is set. A name that ParseFault refuses adds
// no fault.
const char* const kFaultNames[] = {"silent", "short", "wrong-code", "bad-echo", "activate-retry", "emitting",
                                   "no-activate"};

} // namespace

int CardAnswers(const std::uint8_t* data, std::size_t size)
{
    // The same bytes are tried as every kind of card answer and every kind of head answer.
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    CardAnswer(answer);
    HeadAnswer(answer);
    return 0;
}

// An options byte (bit 0: no head; bits 1…: faults), a count of cut points
// and the cut points, then the line's bytes. The card answers the same
// whether the bytes come at once or in pieces, and what it answers afterwards
// is understood by the decoders.
int SimFrames(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const int flags = in.Byte();
    cardsim::CardOptions options;
    options.head = (flags & 1) == 0;
    for (int i = 0; i < 7; ++i) {
        cardsim::Fault fault;
        // 2 << i tests bit i + 1, so bit 1 selects "silent" and bit 7 "no-activate".
        if ((flags & (2 << i)) != 0 && cardsim::ParseFault(kFaultNames[i], fault))
            options.faults.insert(fault);
    }
    // Each cut is the length of one piece. A zero cut feeds an empty piece.
    const int cuts = in.Below(16);
    std::vector<std::size_t> at;
    for (int i = 0; i < cuts; ++i)
        at.push_back(in.Byte());
    const std::string_view line = in.Rest();

    // A still clock: what a single emission plays must not depend on when
    // each model happened to read the time.
    const cardsim::SimClock still = [] { return cardsim::SimTime{}; };
    // Both models get the same options and the same clock. One is fed the whole line and the other
    // the pieces, so any difference comes from the split alone.
    cardsim::CardModel whole(options, still), pieces(options, still);
    const std::string all = whole.Feed(line);
    std::string answered;
    std::size_t from = 0;
    for (std::size_t cut : at) {
        // The min keeps each piece inside the line. Once from reaches the end, every later piece
        // is empty.
        std::size_t to = std::min(line.size(), from + cut);
        answered += pieces.Feed(line.substr(from, to - from));
        from = to;
    }
    // Whatever follows the last cut is fed as well, so both models see every byte.
    answered += pieces.Feed(line.substr(from));
    FUZZ_CHECK(answered == all);
    // Beyond the bytes they answered, the two models must also agree on their state: waveform,
    // count, pending input and every slot.
    FUZZ_CHECK(whole.SelectedWaveform() == pieces.SelectedWaveform() &&
               whole.EmissionCount() == pieces.EmissionCount() &&
               whole.HasPartialInput() == pieces.HasPartialInput());
    for (int slot = 0; slot < cardsim::CardModel::kSlots; ++slot)
        FUZZ_CHECK(whole.Written(slot) == pieces.Written(slot) && whole.Activated(slot) == pieces.Activated(slot));

    const bool silent = options.faults.count(cardsim::Fault::Silent) != 0;
    const bool damaged = options.faults.count(cardsim::Fault::Short) != 0 ||
                         options.faults.count(cardsim::Fault::WrongCode) != 0;
    whole.LineIdle();
    const std::string version = whole.Feed(lumetra::VersionQueryFrame());
    const std::string status = whole.Feed(lumetra::StatusQueryFrame());
    const std::string counters = whole.Feed(lumetra::CountersQueryFrame());
    // A silent card answers no query, so nothing more is checked.
    if (silent) {
        FUZZ_CHECK(version.empty() && status.empty() && counters.empty());
        return 0;
    }
    // With the Short or WrongCode fault the answers may be damaged, so they are not decoded.
    if (damaged)
        return 0;
    lumetra::CardVersion v;
    FUZZ_CHECK(lumetra::DecodeVersionAnswer(version, v) == lumetra::kFrameOk && v.text == options.cardVersion);
    lumetra::CardStatus s;
    FUZZ_CHECK(lumetra::DecodeStatusAnswer(status, s) == lumetra::kFrameOk);
    // The reported current waveform must be the one the fuzzed line selected.
    FUZZ_CHECK(s.currentWave == whole.SelectedWaveform());
    lumetra::CardCounters c;
    FUZZ_CHECK(lumetra::DecodeCountersAnswer(counters, c) == lumetra::kFrameOk);
    // Head queries are only checked when the options include a head.
    if (options.head) {
        lumetra::WobbleProgramList list;
        FUZZ_CHECK(lumetra::DecodeWobbleListAnswer(whole.Feed(lumetra::WobbleListFrame()), list) == lumetra::kFrameOk);
        lumetra::WobbleStatus headStatus;
        FUZZ_CHECK(lumetra::DecodeWobbleStatusAnswer(whole.Feed(lumetra::WobbleStatusFrame()), headStatus) ==
                   lumetra::kFrameOk);
    }
    return 0;
}

} // namespace fuzz
