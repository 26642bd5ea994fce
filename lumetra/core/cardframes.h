// Frames of the waveform card and of the wobble head on the same line: the
// exact bytes Lumetra sends, and what it reads out of the answers.
//
// Card frames are 21 ASCII bytes: "55", a two-character code, 16 data
// characters, CR. Every card answer is 21 bytes with the answered code at
// positions 2–3. Head frames are "H", a code, data and CR; their answers have
// a length of their own with the code at positions 1–2.
//
// Decoders take the answer bytes as they came off the line (any bytes, any
// length) and never read outside them; on a result other than kFrameOk the
// output struct holds its defaults. Only the length and the echoed code
// decide whether an answer counts: every digit is read by the answer-hex rule
// whatever character it is, so an odd character cannot hide the rest of an
// answer (the emission bits above all). Such a character gives a value
// outside the field's usual range; callers that index with one must check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumetra {

inline constexpr std::size_t kCardFrameLength = 21;
inline constexpr std::size_t kCardAnswerLength = 21;

// Result codes of the builders and decoders.
enum FrameResult : int {
    kFrameOk = 0,
    kFrameWrongLength = 1, // the answer is not the length its command has
    kFrameWrongCode = 2,   // the answer echoes another command's code
    kFrameBadDigits = 3,   // no longer given: digits are read whatever they hold
    kFrameBadValue = 4,    // a builder was given a value the frame cannot carry
};

// ---- digit encodings ------------------------------------------------------

// "0"–"9", "A"–"F"; only the low four bits of `value` count.
char HexDigit(int value);
// Two hex digits, value div 16 first; `value` must be 0 … 255 (else "").
std::string HexPair(int value);
// A waveform number 0 … 31 as "00" … "1F"; other numbers give "".
std::string NumberIndex(int wave);
// The character 0x30 + v for v 0 … 15: "0"–"9" then ":" ";" "<" "=" ">" "?".
char OffsetNibble(int v);
// An answer digit: below "A" its code − 48, otherwise its code − 55 (only
// upper-case letters come out as 10 … 15; "a" is 42, " " is −16).
int AnswerHex(char c);
// The laser digit of the status answer (positions 14 and 15): a letter first
// has 7 subtracted from its code, then every character counts its code − 48.
// Only letters move: "\\", "`" and bytes above 0x7F keep their code's bits.
int StatusDigit(char c);
// Bit `bit` of the character code as received.
bool StatusBit(char c, int bit);

// ---- card command frames --------------------------------------------------

// "55" + code + data + CR. The code must have 2 and the data 16 characters;
// otherwise the result is "" (nothing to send).
std::string CardFrame(std::string_view code, std::string_view data);

std::string VersionQueryFrame();  // "18"
std::string StatusQueryFrame();   // "30"
std::string CountersQueryFrame(); // "31" without data

// "04": selects the card's slot of waveform `wave` before a record is sent.
// "05": activates it after an exact echo. Numbers outside 0 … 31 are not
// sent: kFrameBadValue and `frame` is cleared.
int SelectWaveFrame(int wave, std::string& frame);
int ActivateWaveFrame(int wave, std::string& frame);

// The switches of the dynamic detection window. The last data character is
// "1" when `set` is true: internal source ("0C", "0E"), switched on ("0D",
// "0F", "0A", "0B"), shutter internal control enabled ("09").
enum class CardSwitch {
    LaserEnableSource, // "0C"
    LaserEnable,       // "0D"
    RedLightSource,    // "0E"
    RedLight,          // "0F"
    ShutterControl,    // "09"
    Shutter1,          // "0A"
    Shutter2,          // "0B"
};
std::string SwitchFrame(CardSwitch which, bool set);
std::string ClearAlarmFrame(); // "10" with "1"

// ---- single emission ("31" with data) -------------------------------------

// Emission time in 20 ns ticks: ms × 50000. Negative times and times of
// 2^32 ticks or more (above 85899.34 ms) do not fit: kFrameBadValue.
int EmissionTicks(double ms, std::uint32_t& ticks);

// Positions 4–15 of a start frame: "::", the waveform number (0 … 31, else
// kFrameBadValue) and the ticks as four bytes from least to most significant,
// each as two offset nibbles, high nibble first.
int SingleEmissionStartData(int wave, std::uint32_t ticks, std::string& data);
// The stop data repeats positions 6–15 of the start data behind "00".
std::string SingleEmissionStopData(std::string_view startData);
// "5531" + the 12 data characters + "0000" + CR; "" unless data has 12.
std::string SingleEmissionFrame(std::string_view data);

// ---- card answers ---------------------------------------------------------

// Answers that only have to echo their code ("04", "05", and the switches).
int DecodeCardAck(std::string_view answer, std::string_view code);

struct CardVersion {
    std::string text; // positions 4 and 5 as they came
    int value = 0;    // first × 16 + second, each "0"–"9"/"A"–"F" or its code
    bool current = false;
};
// Cards above version 91 (0x5B) are current; older ones cannot take the
// wobble link.
inline constexpr int kLastOldCardVersion = 91;
bool IsCurrentCard(int versionValue);
int DecodeVersionAnswer(std::string_view answer, CardVersion& out);

struct CardStatus {
    int power = 0;        // positions 7–9, 0 … 4095 from hex digits; per cent = power × 100 / 4096
    char signals = '0';   // position 11 as received
    int flags13 = 0;      // position 13 as a hex digit
    int laser = 0;        // position 14 as a status digit
    int flags15 = 0;      // position 15 as a status digit
    int previousWave = 0; // positions 16–17: 16 from a first character "1" or above, plus the second
    int currentWave = 0;  // positions 18–19, as 16–17

    bool EmissionRequested() const { return StatusBit(signals, 0); }
    bool EmissionTriggered() const { return StatusBit(signals, 1); }
    bool EmissionRunning() const { return StatusBit(signals, 2); }
    // Hidden shutter display: "1" first, "2" second, "3" both.
    bool Shutter13First() const { return (flags13 & 1) != 0; }
    bool Shutter13Second() const { return (flags13 & 2) != 0; }
    bool Shutter15First() const { return (flags15 & 1) != 0; }
    bool Shutter15Second() const { return (flags15 & 2) != 0; }
    bool LaserYlr() const { return (laser & 8) != 0; } // YLR (10 V); else YLR-K (4 V)
    bool LaserOk() const { return (laser & 4) != 0; }
    // YLR-K lamps.
    bool YlrkReady() const { return (flags15 & 4) != 0; }
    bool YlrkAlarm() const { return (flags15 & 2) == 0; }
    bool YlrkEmission() const { return (flags15 & 1) != 0; }
};
int DecodeStatusAnswer(std::string_view answer, CardStatus& out);

struct CardCounters {
    std::int64_t emissions = 0; // positions 6–11
    std::uint32_t lastTime = 0; // positions 12–19 as a 32-bit value, 0.01 ms units
    double LastTimeMs() const { return static_cast<double>(lastTime) / 100.0; }
};
int DecodeCountersAnswer(std::string_view answer, CardCounters& out);

// ---- wobble head ----------------------------------------------------------

inline constexpr std::size_t kWobbleListAnswerLength = 28;     // "H01"
inline constexpr std::size_t kWobbleStatusAnswerLength = 16;   // "H02"
inline constexpr std::size_t kWobbleAckLength = 4;             // "H05", "H08", "H09"
inline constexpr std::size_t kWobbleVersionAnswerLength = 6;   // "H06"
inline constexpr std::size_t kWobbleDownloadFrameLength = 16;  // "H2"
inline constexpr std::size_t kWobbleDownloadAnswerLength = 16; // "H2"

// One head program as "system.ini" keeps it (section "Mode"n).
struct WobbleProgramValues {
    double DIA = 0; // amplitude, mm
    int FREQ = 0;   // Hz
    int Type = 0;   // figure 0 … 4
    int XFator = 0; // per cent
    int YFator = 0; // per cent
};

std::string WobbleListFrame();    // "H01" CR
std::string WobbleStatusFrame();  // "H02" CR
std::string WobbleVersionFrame(); // "H06" CR
// "H05" + "1"–"4" for program 0 … 3; other programs: kFrameBadValue.
int WobbleStoreFrame(int program, std::string& frame);
// "H08" + "1" to start, "0" to stop.
std::string WobbleRunFrame(bool start);
// "H09" + "1" external / "0" internal + the character (program AND 7) + 1.
std::string WobbleModeFrame(bool external, int program);

// "H2" + program digit "0"–"3" + six hex pairs + CR. A scale byte is
// per cent × 1.28 + 0.5, truncated; 200 % gives 256, which is sent as 255
// (199.2 %, the largest scale the head can hold). Values that still do not
// fit a byte (amplitude outside 0 … 25.5 mm, a frequency outside 0 … 65535, a
// type outside 0 … 255, a scale outside 0 … 200 %), and programs outside
// 0 … 3, give kFrameBadValue and nothing to send.
int WobbleDownloadFrame(int program, const WobbleProgramValues& values, std::string& frame);
// The scale byte of a per-cent value, or −1 outside 0 … 200 %.
int WobbleScaleByte(double percent);

struct WobbleHeadVersion {
    std::string text; // positions 3 and 4
};
struct WobbleStatus {
    bool external = false; // bit 3 of position 4
    bool running = false;  // bit 2 of position 4
};
// The four programs of an "H01" answer, six raw bytes each from position 3.
struct WobbleProgramList {
    std::array<WobbleProgramValues, 4> programs{};
};

int DecodeWobbleListAnswer(std::string_view answer, WobbleProgramList& out);
int DecodeWobbleStatusAnswer(std::string_view answer, WobbleStatus& out);
int DecodeWobbleVersionAnswer(std::string_view answer, WobbleHeadVersion& out);
// "H05", "H08", "H09": only the length counts.
int DecodeWobbleAck(std::string_view answer);
// "H2": all 16 bytes must arrive.
int DecodeWobbleDownloadAnswer(std::string_view answer);

} // namespace lumetra
