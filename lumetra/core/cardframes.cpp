/*
 * Builds the text frames sent to the laser card and the wobble head and decodes their answers. A
 * card frame is "55", a two-character code, sixteen data characters and a carriage return; card
 * answers are checked for exact length and the echoed code before fields are read at fixed
 * positions. Wobble-head frames start with "H", and their answers are checked by length and, for
 * queries, by the code at positions 1–2. Values go out as upper-case hex pairs or offset nibbles
 * (0x30 plus the value) and come back through AnswerHex or StatusDigit. Decoders return kFrameOk
 * or a kFrame error and reset any output first.
 */
#include "cardframes.h"

#include <cmath>

namespace lumetra {

namespace {

constexpr std::string_view kZeros16 = "0000000000000000";

std::string ZerosThen(std::string_view tail)
{
    // Left-pads the tail with zeros to sixteen characters: "1F" gives fourteen zeros followed by
    // "1F".
    std::string data(kZeros16.substr(0, 16 - tail.size()));
    data += tail;
    return data;
}

bool HasCode(std::string_view answer, std::size_t at, std::string_view code)
{
    // The size test comes first, so a short answer yields false instead of an out-of-range substr.
    return answer.size() >= at + code.size() && answer.substr(at, code.size()) == code;
}

// Card answers: exact length first, then the echoed code at positions 2–3.
int CheckCardAnswer(std::string_view answer, std::string_view code)
{
    // Length is checked before the code, so every fixed position the decoders read later exists.
    if (answer.size() != kCardAnswerLength)
        return kFrameWrongLength;
    if (!HasCode(answer, 2, code))
        return kFrameWrongCode;
    return kFrameOk;
}

int CheckWobbleAnswer(std::string_view answer, std::size_t length, std::string_view code)
{
    if (answer.size() != length)
        return kFrameWrongLength;
    if (!HasCode(answer, 1, code))
        return kFrameWrongCode;
    return kFrameOk;
}

// `count` answer-hex digits from `at`, most significant first. Eight digits
// of the widest character still fit: 200 × 16^7 is below 2^63.
std::int64_t ReadHex(std::string_view answer, std::size_t at, std::size_t count)
{
    std::int64_t v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v = v * 16 + AnswerHex(answer[at + i]);
    return v;
}

// A waveform number of the status answer: the first character counts 16
// from "1" upwards, the second is an answer digit.
int ReadWaveNumber(std::string_view answer, std::size_t at)
{
    // Any first character from '1' upward adds 16: "1F" gives 16 + 15 = 31, "05" gives 5.
    const bool high = static_cast<unsigned char>(answer[at]) >= '1';
    return (high ? 16 : 0) + AnswerHex(answer[at + 1]);
}

// The version's own conversion: digits and upper-case letters as hex,
// anything else as its character code.
int VersionDigit(char c)
{
    // "2A" gives 2 × 16 + 10 = 42, while a lower-case 'a' counts as 97.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return static_cast<unsigned char>(c);
}

// Truncation of a non-negative value into a byte; -1 when it does not fit.
int ByteOf(double v)
{
    // The negated comparisons also reject NaN; a value in (-1, 0] gives 0 and 255.9 gives 255.
    if (!(v > -1.0) || !(v < 256.0))
        return -1;
    return v <= 0 ? 0 : static_cast<int>(v);
}

} // namespace

// ---- digit encodings ------------------------------------------------------

char HexDigit(int value)
{
    // Only the low four bits are used, so 26 gives 'A'.
    int d = value & 15;
    return static_cast<char>(d > 9 ? 'A' + (d - 10) : '0' + d);
}

std::string HexPair(int value)
{
    // Out-of-range values give an empty string; 200 gives "C8".
    if (value < 0 || value > 255)
        return {};
    return {HexDigit(value / 16), HexDigit(value % 16)};
}

std::string NumberIndex(int wave)
{
    // Wave 31 gives "1F"; anything outside 0 … 31 gives an empty string, which callers treat as
    // invalid.
    if (wave < 0 || wave > 31)
        return {};
    return HexPair(wave);
}

char OffsetNibble(int v)
{
    // Values 10 to 15 become ':' to '?', not 'A' to 'F'.
    return static_cast<char>(0x30 + (v & 15));
}

int AnswerHex(char c)
{
    int code = static_cast<unsigned char>(c);
    // Every code below 'A' is taken as offset from '0', so ':' reads as 10 and an offset nibble
    // reads back as its value; 'C' gives 12.
    return code < 'A' ? code - 48 : code - 55;
}

int StatusDigit(char c)
{
    int code = static_cast<unsigned char>(c);
    // Letters are shifted down by 7 so that 'A' gives 10; a lower-case 'a' gives 42.
    if ((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z'))
        code -= 7;
    return code - 48;
}

bool StatusBit(char c, int bit)
{
    if (bit < 0 || bit > 7)
        return false;
    // Bit 0 is the least significant bit of the character code.
    return ((static_cast<unsigned char>(c) >> bit) & 1) != 0;
}

// ---- card command frames --------------------------------------------------

std::string CardFrame(std::string_view code, std::string_view data)
{
    // A wrong code or data size gives an empty frame; a full frame is 21 characters.
    if (code.size() != 2 || data.size() != 16)
        return {};
    std::string frame = "55";
    frame += code;
    frame += data;
    frame += '\r';
    return frame;
}

std::string VersionQueryFrame()
{
    return CardFrame("18", kZeros16);
}

std::string StatusQueryFrame()
{
    return CardFrame("30", kZeros16);
}

std::string CountersQueryFrame()
{
    return CardFrame("31", kZeros16);
}

int SelectWaveFrame(int wave, std::string& frame)
{
    frame.clear();
    std::string index = NumberIndex(wave);
    // The frame stays empty when the wave is outside 0 … 31.
    if (index.empty())
        return kFrameBadValue;
    frame = CardFrame("04", ZerosThen(index));
    return kFrameOk;
}

int ActivateWaveFrame(int wave, std::string& frame)
{
    frame.clear();
    std::string index = NumberIndex(wave);
    if (index.empty())
        return kFrameBadValue;
    // "01" followed by the last fourteen padded characters keeps sixteen data characters: wave 5
    // gives "01", twelve zeros and "05".
    frame = CardFrame("05", "01" + ZerosThen(index).substr(2));
    return kFrameOk;
}

std::string SwitchFrame(CardSwitch which, bool set)
{
    std::string_view code;
    // Any value outside the listed switches leaves code empty, so CardFrame returns an empty
    // frame.
    switch (which) {
    case CardSwitch::LaserEnableSource: code = "0C"; break;
    case CardSwitch::LaserEnable: code = "0D"; break;
    case CardSwitch::RedLightSource: code = "0E"; break;
    case CardSwitch::RedLight: code = "0F"; break;
    case CardSwitch::ShutterControl: code = "09"; break;
    case CardSwitch::Shutter1: code = "0A"; break;
    case CardSwitch::Shutter2: code = "0B"; break;
    }
    // Data is fifteen zeros followed by '1' to set or '0' to clear.
    return CardFrame(code, ZerosThen(set ? "1" : "0"));
}

std::string ClearAlarmFrame()
{
    return CardFrame("10", ZerosThen("1"));
}

// ---- single emission ------------------------------------------------------

int EmissionTicks(double ms, std::uint32_t& ticks)
{
    // Fifty ticks per microsecond, so 2.5 ms gives 125 000. Negative values, NaN and anything from
    // 2^32 ticks upward (about 85 899 ms) are rejected.
    double count = ms * 1000 * 50;
    if (!(ms >= 0) || !(count < 4294967296.0))
        return kFrameBadValue;
    ticks = static_cast<std::uint32_t>(count);
    return kFrameOk;
}

int SingleEmissionStartData(int wave, std::uint32_t ticks, std::string& data)
{
    data.clear();
    if (wave < 0 || wave > 31)
        return kFrameBadValue;
    data = "::";
    // For waves 16 … 31, wave + 32 equals the offset nibble of wave − 16, so wave 20 gives "14"
    // just as wave 4 gives "04".
    if (wave < 16) {
        data += '0';
        data += OffsetNibble(wave);
    } else {
        data += '1';
        data += static_cast<char>(wave + 32);
    }
    // Split from the top, unit by unit; each digit stays below 16.
    static constexpr std::uint32_t kUnits[] = {1u << 28, 1u << 24, 1u << 20, 1u << 16, 4096, 256, 16};
    // digits holds the eight hex digits of ticks, most significant first: 125 000 = 0x0001E848
    // gives 0,0,0,1,14,8,4,8.
    int digits[8] = {};
    std::uint32_t rest = ticks;
    for (int i = 0; i < 7; ++i) {
        digits[i] = static_cast<int>(rest / kUnits[i]);
        rest -= static_cast<std::uint32_t>(digits[i]) * kUnits[i];
    }
    digits[7] = static_cast<int>(rest);
    // Bytes from least to most significant, high nibble first.
    for (int byte = 0; byte < 4; ++byte) {
        int high = 6 - 2 * byte;
        data += OffsetNibble(digits[high]);
        data += OffsetNibble(digits[high + 1]);
    }
    return kFrameOk;
}

std::string SingleEmissionStopData(std::string_view startData)
{
    // Keeps the wave and tick characters and replaces the leading "::" with "00"; start data of
    // two characters or fewer gives just "00", which SingleEmissionFrame rejects.
    std::string data = "00";
    if (startData.size() > 2)
        data += startData.substr(2);
    return data;
}

std::string SingleEmissionFrame(std::string_view data)
{
    // Twelve characters plus "0000" make the sixteen data characters; the code is "31", the same
    // one the counters query uses.
    if (data.size() != 12)
        return {};
    std::string full(data);
    full += "0000";
    return CardFrame("31", full);
}

// ---- card answers ---------------------------------------------------------

int DecodeCardAck(std::string_view answer, std::string_view code)
{
    return CheckCardAnswer(answer, code);
}

bool IsCurrentCard(int versionValue)
{
    return versionValue > kLastOldCardVersion;
}

int DecodeVersionAnswer(std::string_view answer, CardVersion& out)
{
    out = {};
    if (int r = CheckCardAnswer(answer, "18"))
        return r;
    // The version sits at positions 4–5 and is kept both as text and as a number.
    out.text = std::string(answer.substr(4, 2));
    out.value = VersionDigit(answer[4]) * 16 + VersionDigit(answer[5]);
    out.current = IsCurrentCard(out.value);
    return kFrameOk;
}

int DecodeStatusAnswer(std::string_view answer, CardStatus& out)
{
    out = {};
    if (int r = CheckCardAnswer(answer, "30"))
        return r;
    CardStatus s;
    // The power is three hex digits at positions 7–9, so "FFF" gives 4095.
    s.power = static_cast<int>(ReadHex(answer, 7, 3));
    s.previousWave = ReadWaveNumber(answer, 16);
    s.currentWave = ReadWaveNumber(answer, 18);
    // The signals character is kept raw rather than converted to a number.
    s.signals = answer[11];
    s.flags13 = AnswerHex(answer[13]);
    s.laser = StatusDigit(answer[14]);
    s.flags15 = StatusDigit(answer[15]);
    out = s;
    return kFrameOk;
}

int DecodeCountersAnswer(std::string_view answer, CardCounters& out)
{
    out = {};
    if (int r = CheckCardAnswer(answer, "31"))
        return r;
    // The emission count is six digits at positions 6–11; the last time is eight digits at 12–19.
    out.emissions = ReadHex(answer, 6, 6);
    // The card's duration is a 32-bit count: digits that are no hex digits
    // wrap it as the card's own arithmetic does instead of growing past it.
    std::uint32_t lastTime = 0;
    // Unsigned 32-bit arithmetic wraps modulo 2^32, so a non-hex digit cannot push the value past
    // the card's range.
    for (std::size_t i = 12; i < 20; ++i)
        lastTime = lastTime * 16u + static_cast<std::uint32_t>(AnswerHex(answer[i]));
    out.lastTime = lastTime;
    return kFrameOk;
}

// ---- wobble head ----------------------------------------------------------

std::string WobbleListFrame()
{
    return "H01\r";
}

std::string WobbleStatusFrame()
{
    return "H02\r";
}

std::string WobbleVersionFrame()
{
    return "H06\r";
}

int WobbleStoreFrame(int program, std::string& frame)
{
    frame.clear();
    // Programs 0 … 3 are sent as the characters '1' … '4'.
    if (program < 0 || program > 3)
        return kFrameBadValue;
    frame = "H05";
    frame += static_cast<char>('1' + program);
    frame += '\r';
    return kFrameOk;
}

std::string WobbleRunFrame(bool start)
{
    return start ? "H081\r" : "H080\r";
}

std::string WobbleModeFrame(bool external, int program)
{
    std::string frame = "H09";
    frame += external ? '1' : '0';
    // The program is masked to its low three bits and shifted by one: 2 gives '3', and 9 gives
    // '2'.
    frame += static_cast<char>('0' + (program & 7) + 1);
    frame += '\r';
    return frame;
}

int WobbleScaleByte(double percent)
{
    // Checked on the per-cent value: a small negative one would truncate to a
    // byte of 0 and pass.
    if (!(percent >= 0 && percent <= 200))
        return -1;
    // 100 % gives 128.5, truncated to 128; 200 % gives 256.5, which is capped at 255.
    double v = percent * 1.28 + 0.5;
    return v >= 256.0 ? 255 : ByteOf(v); // 200 % comes out as 256, one above a byte
}

int WobbleDownloadFrame(int program, const WobbleProgramValues& values, std::string& frame)
{
    frame.clear();
    if (program < 0 || program > 3)
        return kFrameBadValue;
    // One decimal is all the editor keeps; the small offset stops 2.3 × 10
    // (22.999…) from truncating to 22.
    int amplitude = values.DIA >= 0 ? ByteOf(values.DIA * 10 + 1e-6) : -1;
    int type = values.Type >= 0 && values.Type <= 255 ? values.Type : -1;
    int x = WobbleScaleByte(values.XFator);
    int y = WobbleScaleByte(values.YFator);
    if (amplitude < 0 || values.FREQ < 0 || values.FREQ > 65535 || type < 0 || x < 0 || y < 0)
        return kFrameBadValue;
    // The frame is "H2", one program digit, six hex pairs and a carriage return, sixteen
    // characters in all.
    frame = "H2";
    // Here the program digit is '0' … '3', unlike the store frame's '1' … '4'.
    frame += static_cast<char>('0' + program);
    frame += HexPair(amplitude);
    frame += HexPair(values.FREQ / 256);
    // The frequency is split into a high and a low byte: 1000 gives "03" then "E8".
    frame += HexPair(values.FREQ % 256);
    frame += HexPair(type);
    frame += HexPair(x);
    frame += HexPair(y);
    frame += '\r';
    return kFrameOk;
}

int DecodeWobbleListAnswer(std::string_view answer, WobbleProgramList& out)
{
    out = {};
    if (int r = CheckWobbleAnswer(answer, kWobbleListAnswerLength, "01"))
        return r;
    for (std::size_t m = 0; m < 4; ++m) {
        // Each program takes six raw bytes from position 3 + 6m; they are character codes, not hex
        // text.
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(answer[3 + 6 * m + i]); };
        WobbleProgramValues& p = out.programs[m];
        p.DIA = byte(0) / 10.0;
        p.FREQ = byte(1) * 256 + byte(2);
        p.Type = byte(3);
        // This inverts the scale used for sending: a byte of 128 reads back as 100 %.
        p.XFator = static_cast<int>(byte(4) * 100 / 128.0 + 0.5);
        p.YFator = static_cast<int>(byte(5) * 100 / 128.0 + 0.5);
    }
    return kFrameOk;
}

int DecodeWobbleStatusAnswer(std::string_view answer, WobbleStatus& out)
{
    out = {};
    if (int r = CheckWobbleAnswer(answer, kWobbleStatusAnswerLength, "02"))
        return r;
    // Weight 8 of the digit at position 4 means external and weight 4 means running; 'C' sets
    // both.
    int v = AnswerHex(answer[4]);
    out.external = (v & 8) != 0;
    out.running = (v & 4) != 0;
    return kFrameOk;
}

int DecodeWobbleVersionAnswer(std::string_view answer, WobbleHeadVersion& out)
{
    out = {};
    if (int r = CheckWobbleAnswer(answer, kWobbleVersionAnswerLength, "06"))
        return r;
    out.text = std::string(answer.substr(3, 2));
    return kFrameOk;
}

int DecodeWobbleAck(std::string_view answer)
{
    // Only the length is checked; an acknowledgement carries no code to compare.
    return answer.size() == kWobbleAckLength ? kFrameOk : kFrameWrongLength;
}

int DecodeWobbleDownloadAnswer(std::string_view answer)
{
    return answer.size() == kWobbleDownloadAnswerLength ? kFrameOk : kFrameWrongLength;
}

} // namespace lumetra
