// The waveform card's 256-byte record of one waveform: 32 slots of one
// 64-bit little-endian word each. Slot 0 is a fixed header, slot 1 the
// timing word, slots 2 and 3 the soft start and stop ramps when present, then
// one word per command row. Times are 20 ns ticks, powers 30-bit values whose
// upper 12 bits are the card level.
#pragma once

#include "powertables.h"
#include "wavemodel.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

inline constexpr std::size_t kRecordSize = 256;
inline constexpr int kRecordSlots = 32;
using WaveRecord = std::array<std::uint8_t, kRecordSize>;

// What the encoder needs beyond the waveform itself.
struct EncodeInputs {
    double dMaxPower = 1;          // W, the laser's maximum power
    double k = 100;                // power scale "K" after its start-up clamp, per cent
    PowerMapTable powerMap;        // used for SPT powers while enabled
    double correctPercent = 100;   // the waveform's entry of the correction table
};

// Result codes of the encoder.
enum EncodeCode : int {
    kEncodeOk = 0,
    kEncodeEmpty = 1,        // no rows
    kEncodeTooManyRows = 2,  // more rows than the record has slots for
    kEncodeCwCycle = 3,      // CW frequency emission outside 4 … 5000 Hz
    kEncodeCwDuty = 4,       // CW duty outside 1 … 100 %
    kEncodeSlope = 5,        // SPT slope below one level unit per µs
    kEncodeWaitTooLong = 6,  // WAIT above 20000 ms
    kEncodeNoFit = 7,        // a value does not fit its field (negative, too large, not a number)
    kEncodeNoMaxPower = 8,   // maximum power not above 0: no level can be computed
    kEncodeJumpTarget = 9,   // a GOTO or LOOP line outside 1 … the row count
    kEncodePowerMap = 10,    // an SPT power mapped through a pair measured at 0 W or less
};

struct EncodeResult {
    int code = kEncodeOk;
    int row = -1;               // the row that failed, −1 when no single row did
    std::string_view key;       // language key of the message; empty on success
    std::vector<std::string> args; // what the message's "%1", "%2" stand for
};

// Language key of each result code ("" for kEncodeOk).
std::string_view EncodeMessageKey(int code);
// The message of a result as the operator reads it: the key's text with its
// placeholders filled (the row and row count of a jump, the mapping pair).
std::string EncodeMessage(const EncodeResult& result);

// Command rows a record can take for this waveform: 30, or 28 with the
// soft start and stop slots.
int RecordRowCapacity(const WaveProgram& wave);

// Encodes `wave` into `record`. On any result but kEncodeOk the record is
// all zero and must not be sent.
EncodeResult EncodeRecord(const WaveProgram& wave, const EncodeInputs& inputs, WaveRecord& record);

// The record as 512 upper-case hex digits on one line, byte 0 first, no
// separators and no line end.
std::string RecordHex(const WaveRecord& record);

} // namespace lumetra
