// Waveforms that travel between numbers and between stations: a waveform
// with its note and its peak-power limit, the exchange file that carries
// several of them (docs/waveform-exchange.md), and the checks a waveform
// passes before it is stored under a number.
//
//   LumetraWaveforms 1
//   ; comment lines and blank lines are ignored
//   [Waveform 3]
//   Note=Spot weld A
//   LimitEnabled=1
//   LimitLower=100
//   LimitUpper=200
//   iCWorQCW=1
//   ...                          the twelve waveform-level values
//   iCommandCounts=2
//   Row1=SPT|10|                  command|first|condition|second|label|mode
//   ...
//   [End]
#pragma once

#include "powertables.h"
#include "preview.h"
#include "wavemodel.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

inline constexpr int kExchangeFormatVersion = 1;
inline constexpr std::string_view kExchangeMagic = "LumetraWaveforms";

struct WaveEntry {
    int number = 0;
    WaveProgram program;
    std::string note;
    bool limitEnabled = false;
    int limitLower = 0;
    int limitUpper = 0;
};

// Waveform `number` as the station holds it.
WaveEntry EntryOf(const WaveProgram& program, const std::string& note, const PowerLimitTable& limits, int number);

// A waveform the editor has never filled: no rows, or one row without a
// command.
bool IsEmptyWaveform(const WaveProgram& wave);

// The same content as the data file would hold it (rows, values, labels).
bool SameStoredContent(const WaveProgram& a, const WaveProgram& b);

// The file's text. `comment` (one line, may be empty) follows the version line.
std::string WriteExchangeText(const std::vector<WaveEntry>& entries, std::string_view comment);

// Why a waveform may not be stored under its number: the save's own message
// (empty when it may), in the window's language.
struct StoreCheck {
    enum Where { kNone, kRow, kLimit, kFrequency, kLastRow };
    Where where = kNone;
    int row = -1;
    std::string message;
    double peakPower = 0;
    PreviewNumbers preview;
};
StoreCheck CheckStorable(const WaveEntry& entry, double maxPower, int languageType);

// The reader's result: the waveforms, or the line it stopped at and why
// (the reason's text already filled, in the window's language).
struct ExchangeRead {
    std::vector<WaveEntry> entries;
    int line = 0;       // 0 when the file was read
    std::string reason; // empty when the file was read
    bool Ok() const { return reason.empty(); }
};
// Every value is checked with the rules of the editor's cells and fields and
// then with the save's rules against `maxPower`; the first finding stops the
// read.
ExchangeRead ReadExchangeText(std::string_view text, double maxPower, int languageType);

} // namespace lumetra
