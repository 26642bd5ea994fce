#include "recordencoder.h"

#include "languagetext.h"
#include "numtext.h"

#include <algorithm>
#include <cmath>

namespace lumetra {

namespace {

// Builds the card's 256-byte record from a waveform program one 8-byte slot at a time, through a
// Writer that zeroes the record first and stores words little-endian. EncodeRecord writes the
// header, the timing word, the optional ramp slots and then one word per row. It checks each
// computed value with Fit before packing it, and on the first failure it zeroes the record again
// and returns a coded result. EncodeMessageKey and EncodeMessage turn that result into the
// operator's text.
constexpr double kTicksPerMs = 50000;
constexpr double kLevelUnit = 262144;   // 2^18: the level fills the upper 12 of 30 bits
constexpr double kField30 = 1073741824; // 2^30
constexpr double kField32 = 4294967296; // 2^32
constexpr std::uint32_t kRampFullStep = 268435456; // 2^28

// Stores a computed value by truncation toward zero. A value that is not a
// number, or whose truncation lies outside [0, limit), is refused rather
// than wrapped.
bool Fit(double v, double limit, std::uint32_t& out)
{
    // The comparisons are written negated so that NaN fails both. Values in (-1, 0] become 0: for
    // example, -0.5 gives 0, and 2^30 - 0.5 with limit 2^30 gives 1073741823.
    if (!(v > -1.0) || !(v < limit))
        return false;
    out = v <= 0 ? 0u : static_cast<std::uint32_t>(v);
    return true;
}

std::uint64_t AbWord(unsigned opcode, std::uint32_t a, std::uint32_t b)
{
    // The opcode goes in bits 60 and up, a in bits 30–59 and b in bits 0–29. Callers keep a and b
    // below 2^30 through Fit, so the fields never overlap.
    return (std::uint64_t{opcode} << 60) | (std::uint64_t{a} << 30) | b;
}

class Writer {
public:
    // Zeroing here means every byte that no case writes stays 0.
    explicit Writer(WaveRecord& record) : record_(record) { record_.fill(0); }

    void Word(int slot, std::uint64_t word)
    {
        for (int i = 0; i < 8; ++i)
            Byte(slot, i, static_cast<std::uint8_t>(word >> (8 * i)));
    }
    void Byte(int slot, int index, std::uint8_t value)
    {
        record_[static_cast<std::size_t>(slot * 8 + index)] = value;
    }
    void Low32(int slot, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            Byte(slot, i, static_cast<std::uint8_t>(value >> (8 * i)));
    }

private:
    WaveRecord& record_;
};

int ConditionCode(const std::string& c)
{
    if (c == "high level")
        return 1;
    if (c == "rise edge")
        return 2;
    if (c == "fall edge")
        return 3;
    return 0;
}

int OutputCode(const std::string& c)
{
    if (c == "high level" || c == "rise edge")
        return 0;
    return 1;
}

int RampSlots(const WaveProgram& wave)
{
    return wave.iCWorQCW != 0 && wave.iPulseorLevel != 2 ? 2 : 0;
}

EncodeResult Fail(int code, int row, std::vector<std::string> args)
{
    return {code, row, EncodeMessageKey(code), std::move(args)};
}

} // namespace

std::string_view EncodeMessageKey(int code)
{
    switch (code) {
    case kEncodeOk: return {};
    case kEncodeEmpty: return "DLG_TEXT_COM_15";
    case kEncodeTooManyRows: return "DLG_TEXT_COM_34";
    case kEncodeCwCycle: return "DLG_TEXT_COM_10";
    case kEncodeCwDuty: return "DLG_TEXT_COM_11";
    case kEncodeSlope: return "DLG_TEXT_COM_12";
    case kEncodeWaitTooLong: return "DLG_TEXT_COM_13";
    case kEncodeNoFit: return "DLG_TEXT_COM_35";
    case kEncodeNoMaxPower: return "DLG_TEXT_COM_36";
    case kEncodeJumpTarget: return "DLG_TEXT_COM_40";
    case kEncodePowerMap: return "DLG_TEXT_COM_42";
    default: return "DLG_TEXT_COM_35";
    }
}

std::string EncodeMessage(const EncodeResult& result)
{
    std::string text = LanguageTable::Instance().Text(result.key);
    const std::vector<std::string>& a = result.args;
    switch (a.size()) {
    case 0: return text;
    case 1: return FillText(text, {a[0]});
    default: return FillText(text, {a[0], a[1]});
    }
}

int RecordRowCapacity(const WaveProgram& wave)
{
    return kRecordSlots - 2 - RampSlots(wave);
}

EncodeResult EncodeRecord(const WaveProgram& wave, const EncodeInputs& in, WaveRecord& record)
{
    Writer out(record);
    // Each failure zeroes the record, so slots already written for earlier rows are never left
    // behind.
    auto fail = [&record](int code, int row = -1, std::vector<std::string> args = {}) {
        record.fill(0);
        return Fail(code, row, std::move(args));
    };
    // A jump outside the rows would land in the header, the timing word or
    // past the last command.
    auto failJump = [&](int row) {
        return fail(kEncodeJumpTarget, row, {FormatInt(row + 1LL), FormatInt(wave.RowCount())});
    };

    const int rows = wave.RowCount();
    if (rows == 0)
        return fail(kEncodeEmpty);
    const int k = RampSlots(wave);
    if (rows > RecordRowCapacity(wave))
        return fail(kEncodeTooManyRows);

    out.Byte(0, 7, 0x10);

    // Slot 1: the timing word.
    if (wave.iCWorQCW != 0) {
        // With a zero dForeQunecy, the period stays at 2^30 - 1, the largest 30-bit value.
        // Otherwise 1000, for example, gives 50000.
        std::uint32_t period = 0x3FFFFFFF;
        if (wave.dForeQunecy != 0 && !Fit(50000000.0 / wave.dForeQunecy, kField30, period))
            return fail(kEncodeNoFit);
        out.Word(1, AbWord(6, period, 0));
    } else if (wave.iEnableCwFreq == 1) {
        if (!(wave.dCwCycle >= 4 && wave.dCwCycle <= 5000))
            return fail(kEncodeCwCycle);
        if (!(wave.dCwDuty >= 1 && wave.dCwDuty <= 100))
            return fail(kEncodeCwDuty);
        // Units of 10 µs; within these ranges ON stays below 2^15 and the
        // word below 2^30.
        double period = 100000.0 / wave.dCwCycle;
        // Example: a cycle of 1000 and a duty of 50 give period 100, on 50 and off 50. The word's
        // low field is then 50 * 32768 + 50 = 1638450, with ON above bit 15.
        auto on = static_cast<std::uint32_t>(period * wave.dCwDuty / 100);
        auto off = static_cast<std::uint32_t>(period - on);
        out.Word(1, AbWord(6, 0, on * 32768 + off));
    } else {
        out.Word(1, AbWord(6, 0, 0));
    }

    // Slots 2 and 3: soft start and stop.
    if (k == 2) {
        double u = wave.dUpTime < 0.1 ? kRampFullStep : 5368.70912 / wave.dUpTime * 1024;
        double d = wave.dDownTime <= 0.1 ? kRampFullStep : 5368.70912 / wave.dDownTime * 1024;
        double t = (wave.dUpTime + wave.dStableTime) * 1000 * 50;
        std::uint32_t up = 0, down = 0, end = 0;
        // up may use all 32 bits because Low32 writes it into the low half, not through AbWord.
        // Example for end: dUpTime 10 and dStableTime 100 give 5500000.
        if (!Fit(u, kField32, up) || !Fit(d, kField30, down) || !Fit(t, kField30, end))
            return fail(kEncodeNoFit);
        out.Low32(2, up);
        out.Byte(2, 7, 0x80);
        out.Word(3, AbWord(7, end, down));
    }

    // The command words. The previous power is kept unrounded, as computed.
    double lPrev = 0;
    for (int i = 0; i < rows; ++i) {
        const WaveCommand& row = wave.rows[static_cast<std::size_t>(i)];
        const int slot = 2 + k + i;
        const double p1 = row.dParameterOne;
        const double p2 = row.dParameterTwo;
        switch (ParseCommand(row.strCommand)) {
        case Command::Spt:
        case Command::Spr: {
            if (!(in.dMaxPower > 0))
                return fail(kEncodeNoMaxPower, i);
            const bool spt = ParseCommand(row.strCommand) == Command::Spt;
            if (spt && in.powerMap.enabled) {
                // A pair measured at 0 W or less gives no level, or full power.
                const int pair = MapSegment(in.powerMap, p2);
                // The test !(x > 0) also refuses a NaN measurement; the message shows the pair
                // counted from 1.
                if (pair >= 0 && !(in.powerMap.measured[static_cast<std::size_t>(pair)] > 0))
                    return fail(kEncodePowerMap, i, {FormatInt(pair + 1LL)});
            }
            double level = spt ? SptLevel(p2, in.dMaxPower, in.powerMap, in.correctPercent, in.k)
                               : SprLevel(p2, in.dMaxPower, in.k);
            // A level of 1 gives 262144, that is 1 in the field's upper 12 bits.
            double l = level * kLevelUnit;
            double r = 0;
            if (spt) {
                // The slope is the level change per 1000 of p1. Example: from 0 to level 1 with p1
                // = 0.2 gives 262144 / 1000 / 0.2 = 1310.72, which is stored as 1310. With p1 at
                // or below 0.001, r is the whole step instead.
                if (p1 > 0.001) {
                    r = std::fabs(l - lPrev) / 1000 / p1;
                    if (r < 1.0)
                        return fail(kEncodeSlope, i);
                } else {
                    r = std::fabs(l - lPrev);
                }
            } else {
                // Capped at 4095 before scaling. Example: k 100, p1 50 and maximum power 200 give
                // 1023.75 * 262.144 = 268369.92, which is stored as 268369.
                r = std::min(in.k / 100 * p1 / in.dMaxPower * 4095, 4095.0) * 262.144;
            }
            std::uint32_t a = 0, b = 0;
            if (!Fit(r, kField30, a) || !Fit(l, kField30, b))
                return fail(kEncodeNoFit, i);
            out.Word(slot, AbWord(spt ? 2 : 3, a, b));
            lPrev = l;
            break;
        }
        case Command::Wait: {
            if (p1 > 20000)
                return fail(kEncodeWaitTooLong, i);
            std::uint32_t ticks = 0;
            // The 20000 limit keeps this at most 1000000000 ticks, inside 32 bits; a negative time
            // fails Fit unless the result is above -1.
            if (!Fit(p1 * kTicksPerMs, kField32, ticks))
                return fail(kEncodeNoFit, i);
            out.Low32(slot, ticks);
            out.Byte(slot, 7, 0x40);
            break;
        }
        case Command::In:
            out.Byte(slot, 0, static_cast<std::uint8_t>(ConditionCode(row.strCommand1)));
            out.Byte(slot, 3, 0x40);
            out.Byte(slot, 7, 0x40);
            break;
        case Command::Out:
            out.Byte(slot, 0, static_cast<std::uint8_t>(OutputCode(row.strCommand1)));
            out.Byte(slot, 7, 0x50);
            break;
        case Command::Goto: {
            if (!IsJumpTargetValid(wave, p2))
                return failJump(i);
            std::uint32_t target = 0;
            if (!Fit(p2 + 1 + k, 256, target))
                return fail(kEncodeNoFit, i);
            out.Byte(slot, 0, static_cast<std::uint8_t>(ConditionCode(row.strCommand1)));
            out.Byte(slot, 4, static_cast<std::uint8_t>(target));
            out.Byte(slot, 7, 0x90);
            break;
        }
        case Command::Loop: {
            if (!IsJumpTargetValid(wave, p2))
                return failJump(i);
            std::uint32_t target = 0, count = 0;
            if (!Fit(p2 + 1 + k, 256, target) || !Fit(p1 + 1, kField32, count))
                return fail(kEncodeNoFit, i);
            out.Low32(slot, count);
            out.Byte(slot, 4, static_cast<std::uint8_t>(target));
            out.Byte(slot, 7, 0xA0);
            break;
        }
        // Rows without a recognized command are written like STOP.
        case Command::Stop:
        case Command::None:
        case Command::Unknown:
            out.Byte(slot, 0, 1);
            out.Byte(slot, 7, 0x10);
            break;
        }
    }
    return {};
}

std::string RecordHex(const WaveRecord& record)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(record.size() * 2);
    for (std::uint8_t b : record) {
        // The high nibble comes first, so byte 0x1F becomes "1F".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

} // namespace lumetra
