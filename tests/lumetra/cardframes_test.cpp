/*
 * Checks how the control card's 21-byte frames and the wobble head's shorter "H" frames are built
 * and read. Command builders are compared byte for byte; on an out-of-range value they must return
 * kFrameBadValue and leave an empty string. The card decoders return kFrameOk, kFrameWrongLength
 * or kFrameWrongCode and reset their output when they refuse. Digits follow the answer-hex rule:
 * letters and high bytes lose 55, while digits, spaces and '-' lose 48. Odd characters therefore
 * give odd numbers rather than a refusal, and a fixed-seed loop feeds random buffers to every
 * decoder.
 */
#include "cardframes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

using namespace lumetra;

namespace {

// A 21-byte card answer of zeros with the code at 2–3 and fields laid over it.
std::string CardAnswer(std::string_view code,
                       std::initializer_list<std::pair<std::size_t, std::string_view>> fields = {})
{
    // The code sits at 2–3, sixteen '0' at 4–19 and the CR at 20; each field overwrites characters
    // from its position on, so a field reaching position 20 replaces the CR.
    std::string a = "55" + std::string(code) + std::string(16, '0') + "\r";
    for (auto [at, text] : fields)
        a.replace(at, text.size(), text);
    return a;
}

TEST(CardFrames, DigitEncodings)
{
    // HexPair writes 0–255 as two upper-case hex digits and gives "" outside that range;
    // NumberIndex does the same for 0–31.
    EXPECT_EQ(HexPair(0), "00");
    EXPECT_EQ(HexPair(26), "1A");
    EXPECT_EQ(HexPair(255), "FF");
    EXPECT_EQ(HexPair(256), "");
    EXPECT_EQ(HexPair(-1), "");
    EXPECT_EQ(NumberIndex(31), "1F");
    EXPECT_EQ(NumberIndex(32), "");
    EXPECT_EQ(NumberIndex(-1), "");
    // OffsetNibble adds the value to '0', so 10–15 come out as ':' to '?' rather than as letters.
    EXPECT_EQ(std::string({OffsetNibble(9), OffsetNibble(10), OffsetNibble(12), OffsetNibble(15)}), "9:<?");
    EXPECT_EQ(AnswerHex('7'), 7);
    EXPECT_EQ(AnswerHex('F'), 15);
    // Only upper case is understood; anything else still counts by its code.
    EXPECT_EQ(AnswerHex('a'), 42);
    // 'G' is 71 − 55 = 16, a space is 32 − 48 = −16, and byte 0xFF is taken as 255 − 55 = 200,
    // just as 'a' is 97 − 55 = 42.
    EXPECT_EQ(AnswerHex('G'), 16);
    EXPECT_EQ(AnswerHex(' '), -16);
    EXPECT_EQ(AnswerHex('\xFF'), 200);
    // StatusBit tests a bit of the character code itself: '4' is 52 with bit 2 set, 'C' is 67 with
    // only bits 0, 1 and 6 set.
    EXPECT_TRUE(StatusBit('4', 2));
    EXPECT_FALSE(StatusBit('C', 2));
}

TEST(CardFrames, CommandFramesByteForByte)
{
    // The outputs for refused values start as "x", which proves a refusal clears the string rather
    // than leaving it as it was.
    std::string select, activate, badSelect = "x", badActivate = "x";
    // Select and activate take waveforms 0–31, written as a hex pair (26 → "1A").
    EXPECT_EQ(SelectWaveFrame(26, select), kFrameOk);
    EXPECT_EQ(ActivateWaveFrame(26, activate), kFrameOk);
    EXPECT_EQ(SelectWaveFrame(32, badSelect), kFrameBadValue);
    EXPECT_EQ(ActivateWaveFrame(-1, badActivate), kFrameBadValue);
    EXPECT_EQ(badSelect, "");
    EXPECT_EQ(badActivate, "");
    std::string select0;
    SelectWaveFrame(0, select0);

    // Every card command is "55", a two-character code, sixteen data characters and a CR; the
    // value sits at the end of the data, and activate also puts "01" at its start.
    const std::pair<std::string, const char*> cases[] = {
        {VersionQueryFrame(), "5518" "0000000000000000" "\r"},
        {StatusQueryFrame(), "5530" "0000000000000000" "\r"},
        {CountersQueryFrame(), "5531" "0000000000000000" "\r"},
        {select, "5504" "000000000000001A" "\r"},
        {select0, "5504" "0000000000000000" "\r"},
        {activate, "5505" "010000000000001A" "\r"},
        {SwitchFrame(CardSwitch::LaserEnableSource, true), "550C" "0000000000000001" "\r"},
        {SwitchFrame(CardSwitch::LaserEnableSource, false), "550C" "0000000000000000" "\r"},
        {SwitchFrame(CardSwitch::LaserEnable, true), "550D" "0000000000000001" "\r"},
        {SwitchFrame(CardSwitch::RedLightSource, true), "550E" "0000000000000001" "\r"},
        {SwitchFrame(CardSwitch::RedLight, false), "550F" "0000000000000000" "\r"},
        {SwitchFrame(CardSwitch::ShutterControl, true), "5509" "0000000000000001" "\r"},
        {SwitchFrame(CardSwitch::Shutter1, true), "550A" "0000000000000001" "\r"},
        {SwitchFrame(CardSwitch::Shutter2, false), "550B" "0000000000000000" "\r"},
        {ClearAlarmFrame(), "5510" "0000000000000001" "\r"},
    };
    for (const auto& [frame, expected] : cases) {
        EXPECT_EQ(frame, expected);
        EXPECT_EQ(frame.size(), kCardFrameLength) << expected;
    }
    // CardFrame gives an empty string for a code that is not two characters or data that is not
    // sixteen.
    EXPECT_EQ(CardFrame("1", std::string(16, '0')), "");
    EXPECT_EQ(CardFrame("18", std::string(15, '0')), "");
}

TEST(CardFrames, SingleEmissionData)
{
    struct Case {
        int wave;
        double ms;
        const char* data;
    };
    // Data is "::", the waveform as two offset nibbles, then the 32-bit tick count lowest byte
    // first, each byte high nibble first. For 0x0000C350 the bytes are 50, C3, 00, 00, written
    // "50<30000"; waveform 12 is "0<".
    const Case cases[] = {
        {12, 1, "::0<" "50<30000"},     // 50000 ticks = 0x0000C350
        {27, 13, "::1;" "10>;0900"},    // 650000 = 0x0009EB10: lowest byte exactly 16
        {0, 0, "::00" "00000000"},
        {15, 0, "::0?" "00000000"},
        {16, 0, "::10" "00000000"},
        {31, 85899, "::1?" "70;<????"}, // 4294950000 = 0xFFFFBC70, the longest time
    };
    for (const Case& c : cases) {
        std::uint32_t ticks = 0;
        // EmissionTicks counts 50000 ticks per millisecond, so 13 ms → 650000.
        ASSERT_EQ(EmissionTicks(c.ms, ticks), kFrameOk);
        std::string data;
        ASSERT_EQ(SingleEmissionStartData(c.wave, ticks, data), kFrameOk);
        EXPECT_EQ(data, c.data) << c.wave << " " << c.ms;
    }
    std::string data = "x";
    // Waveforms outside 0–31 are refused, and the data string is cleared.
    EXPECT_EQ(SingleEmissionStartData(32, 0, data), kFrameBadValue);
    EXPECT_EQ(SingleEmissionStartData(-1, 0, data), kFrameBadValue);
    EXPECT_EQ(data, "");
}

TEST(CardFrames, SingleEmissionStartAndStopFrames)
{
    std::uint32_t ticks = 0;
    ASSERT_EQ(EmissionTicks(1, ticks), kFrameOk);
    EXPECT_EQ(ticks, 50000u);
    std::string start;
    ASSERT_EQ(SingleEmissionStartData(12, ticks, start), kFrameOk);
    // The single-emission frame uses code 31: the twelve data characters, four '0' and the CR. The
    // stop data is the start data with "::" turned into "00".
    EXPECT_EQ(SingleEmissionFrame(start), "5531" "::0<50<30000" "0000" "\r");
    EXPECT_EQ(SingleEmissionFrame(SingleEmissionStopData(start)), "5531" "000<50<30000" "0000" "\r");
    // Data shorter than twelve characters gives an empty frame.
    EXPECT_EQ(SingleEmissionFrame("short"), "");
}

TEST(CardFrames, EmissionTimesThatDoNotFitAreRefused)
{
    std::uint32_t ticks = 7;
    // 85900 ms would need 4,295,000,000 ticks, more than the 4,294,967,295 a 32-bit count holds,
    // while 85899 ms in the case above still fits; each refusal leaves ticks at its old 7.
    EXPECT_EQ(EmissionTicks(85900, ticks), kFrameBadValue);
    EXPECT_EQ(EmissionTicks(-1, ticks), kFrameBadValue);
    EXPECT_EQ(EmissionTicks(std::nan(""), ticks), kFrameBadValue);
    EXPECT_EQ(ticks, 7u);
}

TEST(CardFrames, VersionRule)
{
    struct Case {
        const char* digits;
        int value;
        bool current;
    };
    const Case cases[] = {
        {"5A", 90, false},
        {"5B", 91, false},
        {"5C", 92, true},
        {"5c", 5 * 16 + 99, true}, // lower case counts as its code
        {"00", 0, false},
    };
    for (const Case& c : cases) {
        CardVersion v;
        // The version is read from positions 4–5 as high digit × 16 + low digit; the cases put the
        // line for current between 91 and 92.
        ASSERT_EQ(DecodeVersionAnswer(CardAnswer("18", {{4, c.digits}}), v), kFrameOk);
        EXPECT_EQ(v.text, c.digits);
        EXPECT_EQ(v.value, c.value) << c.digits;
        EXPECT_EQ(v.current, c.current) << c.digits;
    }
    CardVersion v;
    // A refusal by code, or by length at 20 bytes, leaves the text empty and current false.
    EXPECT_EQ(DecodeVersionAnswer(CardAnswer("30", {{4, "5C"}}), v), kFrameWrongCode);
    EXPECT_EQ(DecodeVersionAnswer(CardAnswer("18", {{4, "5C"}}).substr(0, 20), v), kFrameWrongLength);
    EXPECT_EQ(v.text, "");
    EXPECT_FALSE(v.current);
}

TEST(CardFrames, StatusAnswer)
{
    CardStatus s;
    // "800" is 2048, half of 4096. '4' at 11 is running only, and '2' at 13 sets only the second
    // shutter flag. 'C' at 14 sets bits 3 and 2 (YLR, OK), and '5' at 15 leaves bit 1 clear, which
    // is the alarm. "1A" and "0F" are 26 and 15.
    ASSERT_EQ(DecodeStatusAnswer(CardAnswer("30", {{7, "800"}, {11, "4"}, {13, "2"}, {14, "C"}, {15, "5"},
                                                   {16, "1A"}, {18, "0F"}}),
                                 s),
              kFrameOk);
    EXPECT_EQ(s.power, 2048);
    EXPECT_EQ(s.power * 100 / 4096, 50);
    EXPECT_FALSE(s.EmissionRequested());
    EXPECT_FALSE(s.EmissionTriggered());
    EXPECT_TRUE(s.EmissionRunning());
    EXPECT_FALSE(s.Shutter13First());
    EXPECT_TRUE(s.Shutter13Second());
    EXPECT_TRUE(s.LaserYlr());
    EXPECT_TRUE(s.LaserOk());
    EXPECT_TRUE(s.YlrkReady());
    EXPECT_TRUE(s.YlrkAlarm()); // bit 1 clear
    EXPECT_TRUE(s.YlrkEmission());
    EXPECT_EQ(s.previousWave, 26);
    EXPECT_EQ(s.currentWave, 15);

    // Signal bits are bits of the character code.
    struct Bits {
        const char* c;
        bool requested, triggered, running;
    };
    for (Bits b : {Bits{"7", true, true, true}, Bits{"0", false, false, false}, Bits{"C", true, true, false},
                   Bits{"4", false, false, true}}) {
        ASSERT_EQ(DecodeStatusAnswer(CardAnswer("30", {{11, b.c}}), s), kFrameOk);
        EXPECT_EQ(s.EmissionRequested(), b.requested) << b.c;
        EXPECT_EQ(s.EmissionTriggered(), b.triggered) << b.c;
        EXPECT_EQ(s.EmissionRunning(), b.running) << b.c;
    }

    // '0' at 14 clears both laser bits; '2' at 15 sets only bit 1, so there is no alarm and
    // neither ready nor emission; "2F" is 16 + 15.
    ASSERT_EQ(DecodeStatusAnswer(CardAnswer("30", {{7, "FFF"}, {14, "0"}, {15, "2"}, {16, "2F"}}), s), kFrameOk);
    EXPECT_EQ(s.power * 100 / 4096, 99);
    EXPECT_FALSE(s.LaserYlr());
    EXPECT_FALSE(s.LaserOk());
    EXPECT_FALSE(s.YlrkReady());
    EXPECT_FALSE(s.YlrkAlarm());
    EXPECT_FALSE(s.YlrkEmission());
    EXPECT_EQ(s.previousWave, 31); // any first digit from "1" up counts 16
}

TEST(CardFrames, StatusAnswerRefusals)
{
    struct Case {
        std::string answer;
        int result;
    };
    // A wrong code, 22 bytes and an empty string are all refused, and each refusal resets power
    // from the preset 99 to 0, so no power is kept from an earlier answer.
    const Case cases[] = {
        {CardAnswer("31"), kFrameWrongCode},
        {CardAnswer("30") + "0", kFrameWrongLength},
        {"", kFrameWrongLength},
    };
    for (const Case& c : cases) {
        CardStatus s;
        s.power = 99;
        EXPECT_EQ(DecodeStatusAnswer(c.answer, s), c.result) << c.answer;
        EXPECT_EQ(s.power, 0);
    }
}

// An odd character in one field is read by the answer-hex rule; it does not
// throw away the answer, whose emission bits the download depends on.
TEST(CardFrames, StatusAnswerWithOddCharactersIsStillRead)
{
    CardStatus s;
    // "8a0" is 8 × 256 + 42 × 16 + 0 = 2720. 'x' at 14 is 120 − 55 = 65, binary 1000001. A space
    // at 15 is −16, whose low four bits are clear, so the card is not ready and the alarm is on.
    // '?' is a waveform digit of 15, and '/' adds no 16.
    ASSERT_EQ(DecodeStatusAnswer(CardAnswer("30", {{7, "8a0"}, {11, "4"}, {14, "x"}, {15, " "}, {16, "0?"}, {18, "/1"}}),
                                 s),
              kFrameOk);
    EXPECT_TRUE(s.EmissionRunning());
    EXPECT_EQ(s.power, 8 * 256 + 42 * 16);
    EXPECT_EQ(s.laser, 'x' - 55);
    EXPECT_FALSE(s.LaserYlr()); // 65: bits 3 and 2 clear
    EXPECT_FALSE(s.LaserOk());
    EXPECT_EQ(s.flags15, -16);
    EXPECT_FALSE(s.YlrkReady());
    EXPECT_TRUE(s.YlrkAlarm());
    EXPECT_EQ(s.previousWave, 15); // "?" is 63 − 48
    EXPECT_EQ(s.currentWave, 1);   // "/" is below "1": no 16

    // "G" at position 9 is the lowest power digit, worth 16; byte 0xB0 (176) is read as unsigned,
    // so it counts as above '1'.
    ASSERT_EQ(DecodeStatusAnswer(CardAnswer("30", {{9, "G"}, {16, "\xB0" "A"}}), s), kFrameOk);
    EXPECT_EQ(s.power, 16);
    EXPECT_EQ(s.previousWave, 26); // a code above "1" counts 16
}

// Positions 14 and 15 are one digit each: a letter has 7 taken off its code,
// any other character counts its code − 48, so "\\" (44) has bits 3 and 2
// set where the answer-hex rule (37) would clear bit 3.
TEST(CardFrames, LaserDigitsTakeSevenOffLettersOnly)
{
    struct Case {
        char c;
        int digit;
        bool ylr, ok;
    };
    // '[' is 91 − 48 = 43 (101011), bit 3 only; 0xC4 is 196 − 48 = 148 (10010100), bit 2 only;
    // 0xFF is 255 − 48 = 207 (11001111), both; '`' is 96 − 48 = 48, neither. LaserYlr is bit 3 and
    // LaserOk bit 2.
    const Case cases[] = {
        {'C', 12, true, true},   {'8', 8, true, false}, {'4', 4, false, true}, {'x', 65, false, false},
        {'\\', 44, true, true}, {'`', 48, false, false}, {'[', 43, true, false},
        {'\xC4', 148, false, true}, {'\xFF', 207, true, true}, {' ', -16, false, false},
    };
    for (const Case& c : cases) {
        CardStatus s;
        ASSERT_EQ(DecodeStatusAnswer(CardAnswer("30", {{14, std::string(1, c.c)}, {15, std::string(1, c.c)}}), s),
                  kFrameOk);
        // The message prints the byte as 0–255, so high bytes do not show as negative numbers.
        EXPECT_EQ(s.laser, c.digit) << static_cast<int>(static_cast<unsigned char>(c.c));
        // Position 15 is read by the same rule as position 14.
        EXPECT_EQ(s.flags15, c.digit);
        EXPECT_EQ(s.LaserYlr(), c.ylr) << c.c;
        EXPECT_EQ(s.LaserOk(), c.ok) << c.c;
    }
}

TEST(CardFrames, CountersAnswer)
{
    CardCounters c;
    // Emissions come from 6–11 ("00012C" = 300) and the duration from 12–19 ("000003E8" = 1000),
    // which LastTimeMs turns into 10 ms by dividing by 100.
    ASSERT_EQ(DecodeCountersAnswer(CardAnswer("31", {{6, "00012C"}, {12, "000003E8"}}), c), kFrameOk);
    EXPECT_EQ(c.emissions, 300);
    EXPECT_EQ(c.lastTime, 1000);
    EXPECT_DOUBLE_EQ(c.LastTimeMs(), 10.0);
    ASSERT_EQ(DecodeCountersAnswer(CardAnswer("31", {{6, "FFFFFF"}, {12, "FFFFFFFF"}}), c), kFrameOk);
    EXPECT_EQ(c.emissions, 0xFFFFFF);
    EXPECT_EQ(c.lastTime, 0xFFFFFFFF);
    // A wrong code also resets emissions to 0.
    EXPECT_EQ(DecodeCountersAnswer(CardAnswer("30"), c), kFrameWrongCode);
    EXPECT_EQ(c.emissions, 0);
    // Odd characters count by the same rule.
    ASSERT_EQ(DecodeCountersAnswer(CardAnswer("31", {{11, "g"}, {12, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}}), c), kFrameOk);
    EXPECT_EQ(c.emissions, 'g' - 55);
    // The duration is the 32-bit value of its eight digits, however odd.
    EXPECT_EQ(c.lastTime, static_cast<std::uint32_t>(200 * 0x11111111LL));
    ASSERT_EQ(DecodeCountersAnswer(CardAnswer("31", {{12, "Z0000000"}}), c), kFrameOk);
    EXPECT_EQ(c.lastTime, 0x30000000u); // 35 × 16^7 wraps to 3 × 16^7
    // '-' at 6 is 45 − 48 = −3 in the highest of six digits, giving −3 × 16^5; emissions keeps the
    // sign.
    ASSERT_EQ(DecodeCountersAnswer(CardAnswer("31", {{6, "-"}}), c), kFrameOk);
    EXPECT_EQ(c.emissions, -3 * 0x100000LL);
}

TEST(CardFrames, Acknowledgements)
{
    // Card acknowledgements are 21 bytes with the expected code at 2–3; wobble acknowledgements
    // are the four bytes "H05\r", and a download answer here passes on its 16-byte length alone.
    EXPECT_EQ(DecodeCardAck(CardAnswer("04"), "04"), kFrameOk);
    EXPECT_EQ(DecodeCardAck(CardAnswer("04"), "05"), kFrameWrongCode);
    EXPECT_EQ(DecodeCardAck(CardAnswer("05").substr(0, 10), "05"), kFrameWrongLength);
    EXPECT_EQ(DecodeWobbleAck("H05\r"), kFrameOk);
    EXPECT_EQ(DecodeWobbleAck("H05"), kFrameWrongLength);
    EXPECT_EQ(DecodeWobbleDownloadAnswer(std::string(16, 'x')), kFrameOk);
    EXPECT_EQ(DecodeWobbleDownloadAnswer(std::string(15, 'x')), kFrameWrongLength);
}

TEST(CardFrames, WobbleFrames)
{
    std::string store1, store4, bad = "x";
    // Store frames carry the program plus one as a digit (0 → '1', 3 → '4'); program 4 is refused
    // and clears the output.
    EXPECT_EQ(WobbleStoreFrame(0, store1), kFrameOk);
    EXPECT_EQ(WobbleStoreFrame(3, store4), kFrameOk);
    EXPECT_EQ(WobbleStoreFrame(4, bad), kFrameBadValue);
    EXPECT_EQ(bad, "");
    // Mode frames carry '1' or '0' for the flag, then the selection ANDed with 7 plus one: 2 → 3,
    // 0 → 1, −1 → 7 → 8.
    const std::pair<std::string, const char*> cases[] = {
        {WobbleListFrame(), "H01\r"},
        {WobbleStatusFrame(), "H02\r"},
        {WobbleVersionFrame(), "H06\r"},
        {store1, "H051\r"},
        {store4, "H054\r"},
        {WobbleRunFrame(true), "H081\r"},
        {WobbleRunFrame(false), "H080\r"},
        {WobbleModeFrame(true, 2), "H0913\r"},
        {WobbleModeFrame(false, 0), "H0901\r"},
        {WobbleModeFrame(false, 9), "H0902\r"},  // 9 AND 7 = 1
        {WobbleModeFrame(false, -1), "H0908\r"}, // no selection
    };
    for (const auto& [frame, expected] : cases)
        EXPECT_EQ(frame, expected);
}

TEST(CardFrames, WobbleDownloadFrame)
{
    struct Case {
        int program;
        WobbleProgramValues v;
        const char* frame;
    };
    // Download frames are "H2", the program digit and six hex bytes, sixteen bytes with the CR.
    // DIA is × 10 rounded (2.5 → 0x19, 2.3 → 23 = 0x17). FREQ is two bytes, high first (300 → 01
    // 2C), and Type is one byte. Each factor goes through WobbleScaleByte (100 → 0x80, 50 → 0x40,
    // 150 → 0xC0).
    const Case cases[] = {
        {1, {2.5, 300, 3, 100, 50}, "H21" "19" "01" "2C" "03" "80" "40" "\r"},
        {0, {0.2, 1, 0, 10, 10}, "H20" "02" "00" "01" "00" "0D" "0D" "\r"},
        {3, {2.3, 65535, 4, 199, 200}, "H23" "17" "FF" "FF" "04" "FF" "FF" "\r"}, // 200 % as 255
        {2, {25.5, 256, 1, 0, 150}, "H22" "FF" "01" "00" "01" "00" "C0" "\r"},
    };
    for (const Case& c : cases) {
        std::string frame;
        ASSERT_EQ(WobbleDownloadFrame(c.program, c.v, frame), kFrameOk) << c.frame;
        EXPECT_EQ(frame, c.frame);
        EXPECT_EQ(frame.size(), kWobbleDownloadFrameLength);
    }
    // Each refusal steps over one bound: program 0–3, DIA 0–25.5, FREQ 0–65535, Type up to 255,
    // factors 0–200.
    const std::pair<int, WobbleProgramValues> refused[] = {
        {4, {2.5, 300, 3, 100, 50}},   {-1, {2.5, 300, 3, 100, 50}}, {0, {25.6, 300, 3, 100, 50}},
        {0, {-1.0, 300, 3, 100, 50}},  {0, {2.5, 65536, 3, 100, 50}}, {0, {2.5, -1, 3, 100, 50}},
        {0, {2.5, 300, 256, 100, 50}}, {0, {2.5, 300, 3, 201, 50}},   {0, {2.5, 300, 3, 100, -5}},
        // Small negatives would truncate to a byte of 0.
        {0, {2.5, 300, 3, -1, 50}},    {0, {2.5, 300, 3, 100, -1}},   {0, {-0.05, 300, 3, 100, 50}},
    };
    for (const auto& [program, v] : refused) {
        std::string frame = "x";
        EXPECT_EQ(WobbleDownloadFrame(program, v, frame), kFrameBadValue) << v.DIA << " " << v.FREQ;
        EXPECT_EQ(frame, "");
    }
}

TEST(CardFrames, WobbleScaleBytes)
{
    // The byte is per cent × 1.28, rounded and capped at 255: 10 → 12.8 → 13, 100 → 128, 199 →
    // 254.72 → 255, and 200 → 256 is capped. 200.3, negatives and NaN give −1.
    const std::pair<double, int> cases[] = {{0, 0},      {10, 13},     {100, 128}, {199, 255}, {199.6, 255},
                                            {200, 255},  {200.3, -1},  {201, -1},  {-1, -1},   {-0.3, -1},
                                            {std::nan(""), -1}};
    for (auto [percent, byte] : cases)
        EXPECT_EQ(WobbleScaleByte(percent), byte) << percent;
}

TEST(CardFrames, WobbleAnswers)
{
    std::string list = "H01";
    // Each program is six raw bytes: DIA × 10, FREQ high then low, Type, then the X and Y factors
    // as scale bytes.
    const unsigned char programs[4][6] = {
        {25, 0x01, 0x2C, 3, 128, 64}, {0, 0, 1, 0, 1, 0}, {255, 0xFF, 0xFF, 4, 255, 200}, {10, 0, 100, 2, 96, 32}};
    for (const auto& p : programs)
        for (unsigned char b : p)
            list += static_cast<char>(b);
    list += '\r';
    ASSERT_EQ(list.size(), kWobbleListAnswerLength);
    WobbleProgramList l;
    ASSERT_EQ(DecodeWobbleListAnswer(list, l), kFrameOk);
    EXPECT_DOUBLE_EQ(l.programs[0].DIA, 2.5);
    EXPECT_EQ(l.programs[0].FREQ, 300);
    EXPECT_EQ(l.programs[0].Type, 3);
    EXPECT_EQ(l.programs[0].XFator, 100);
    EXPECT_EQ(l.programs[0].YFator, 50);
    // Factors are scaled back and rounded: 1 → 0.78 → 1, 200 → 156.25 → 156, 255 → 199.2 → 199, 96
    // → 75, 32 → 25.
    EXPECT_EQ(l.programs[1].FREQ, 1);
    EXPECT_EQ(l.programs[1].XFator, 1);
    EXPECT_EQ(l.programs[1].YFator, 0);
    EXPECT_DOUBLE_EQ(l.programs[2].DIA, 25.5);
    EXPECT_EQ(l.programs[2].FREQ, 65535);
    EXPECT_EQ(l.programs[2].XFator, 199);
    EXPECT_EQ(l.programs[2].YFator, 156);
    EXPECT_EQ(l.programs[3].XFator, 75);
    EXPECT_EQ(l.programs[3].YFator, 25);
    // 27 bytes is refused by length, and a start of "H02" by code.
    EXPECT_EQ(DecodeWobbleListAnswer(list.substr(0, 27), l), kFrameWrongLength);
    EXPECT_EQ(DecodeWobbleListAnswer("H02" + list.substr(3), l), kFrameWrongCode);

    struct StatusCase {
        char digit;
        int result;
        bool external, running;
    };
    // The status digit at position 4 follows the answer-hex rule, with bit 3 external and bit 2
    // running: 'C' (12) is both, '4' running only, '8' external only, '3' neither.
    for (StatusCase c : {StatusCase{'C', kFrameOk, true, true}, StatusCase{'4', kFrameOk, false, true},
                         StatusCase{'8', kFrameOk, true, false}, StatusCase{'3', kFrameOk, false, false},
                         StatusCase{'c', kFrameOk, true, true}}) { // "c" is 44: bits 3 and 2
        // 16 bytes: "H02", '0', the digit, ten '0' and the CR.
        std::string answer = "H02" + std::string(1, '0') + c.digit + std::string(10, '0') + "\r";
        WobbleStatus s;
        EXPECT_EQ(DecodeWobbleStatusAnswer(answer, s), c.result) << c.digit;
        EXPECT_EQ(s.external, c.external) << c.digit;
        EXPECT_EQ(s.running, c.running) << c.digit;
    }
    WobbleStatus s;
    EXPECT_EQ(DecodeWobbleStatusAnswer("H01" + std::string(13, '0'), s), kFrameWrongCode);

    WobbleHeadVersion v;
    // A version answer is "H06", two characters of text and the CR; four bytes are too short.
    ASSERT_EQ(DecodeWobbleVersionAnswer("H0612\r", v), kFrameOk);
    EXPECT_EQ(v.text, "12");
    EXPECT_EQ(DecodeWobbleVersionAnswer("H0512\r", v), kFrameWrongCode);
    EXPECT_EQ(DecodeWobbleVersionAnswer("H06\r", v), kFrameWrongLength);
}

// The decoders read line bytes: whatever arrives, of whatever length, they
// answer with a result code and never read past the buffer.
TEST(CardFrames, DecodersTakeAnyBytes)
{
    // The fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    // Lengths 0–40 cover every expected answer length, with 50 buffers each.
    for (std::size_t len = 0; len <= 40; ++len) {
        for (int round = 0; round < 50; ++round) {
            std::string buf(len, '\0');
            for (char& c : buf)
                c = static_cast<char>(byte(gen));
            // Let some buffers carry the right code so the digit checks run.
            if (round % 2 == 0 && len >= 4)
                buf.replace(2, 2, round % 4 == 0 ? "30" : "31");
            CardVersion v;
            CardStatus s;
            CardCounters c;
            WobbleProgramList l;
            WobbleStatus ws;
            WobbleHeadVersion wv;
            // Every decoder gets the same buffer, and each result must fall between kFrameOk and
            // kFrameWrongCode.
            for (int r : {DecodeVersionAnswer(buf, v), DecodeStatusAnswer(buf, s), DecodeCountersAnswer(buf, c),
                          DecodeCardAck(buf, "04"), DecodeWobbleListAnswer(buf, l), DecodeWobbleStatusAnswer(buf, ws),
                          DecodeWobbleVersionAnswer(buf, wv), DecodeWobbleAck(buf), DecodeWobbleDownloadAnswer(buf)})
                EXPECT_TRUE(r >= kFrameOk && r <= kFrameWrongCode);
            // Any answer of the right length and code counts, and its
            // emission bits are the bits of position 11.
            const bool status = len == kCardAnswerLength && buf.substr(2, 2) == "30";
            EXPECT_EQ(DecodeStatusAnswer(buf, s) == kFrameOk, status);
            if (status) {
                // Bit 2 of the raw byte at 11 is the running bit, as it is for '4'.
                EXPECT_EQ(s.EmissionRunning(), (static_cast<unsigned char>(buf[11]) & 4) != 0);
            }
        }
    }
}

} // namespace
