// Peak-power limits, the power mapping table and the per-waveform power
// corrections, and the rule that turns a commanded power into a card level.
#pragma once

#include "xmldocument.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace lumetra {

class CReadWriteOperate;

inline constexpr double kMaxLevel = 4095;

// 96 ints: enable flags E0…E31, lower limits L0…L31, upper limits H0…H31 (W).
struct PowerLimitTable {
    std::array<int, 96> entries{};

    int& Enabled(int wave) { return entries[static_cast<size_t>(wave)]; }
    int& Lower(int wave) { return entries[static_cast<size_t>(32 + wave)]; }
    int& Upper(int wave) { return entries[static_cast<size_t>(64 + wave)]; }
    int Enabled(int wave) const { return entries[static_cast<size_t>(wave)]; }
    int Lower(int wave) const { return entries[static_cast<size_t>(32 + wave)]; }
    int Upper(int wave) const { return entries[static_cast<size_t>(64 + wave)]; }

    // Reads the E, then L, then H keys of section "PowerLimit".
    void Load(const CReadWriteOperate& ini);
    // Writes all 96 keys in the same order.
    void Save(const CReadWriteOperate& ini) const;
    // True when the waveform may be saved with this peak power: the limit is
    // not active (flag other than 1), or the peak lies within [lower, upper].
    bool Allows(int wave, double peakPower) const;
};

struct PowerMapTable {
    bool enabled = false;
    std::array<double, 10> set{};      // commanded powers S[i], W
    std::array<double, 10> measured{}; // measured powers M[i], W

    PowerMapTable();
    // "VQ.xml": read at start-up; created or completed with the present values.
    void Load(const std::filesystem::path& programFolder);
    // False when the file could not be written.
    bool Save(const std::filesystem::path& programFolder) const;
    void ReadDocument(XmlDocument& doc, bool& modified);
    void WriteDocument(XmlDocument& doc) const;
};

// The power a commanded power p is sent as while mapping is on: scaled by the
// ratio of the upper pair of the segment (S[k−1], S[k]] it falls in; powers
// that fall in no segment stay as they are.
double MapPower(const PowerMapTable& map, double p);
// The k of that segment (lower bound 0 for k = 0), or −1 when p falls in none.
int MapSegment(const PowerMapTable& map, double p);

// Into the active production record: each value of "VQ.xml" that differs,
// with its old and new text.
void RecordPowerMapChanges(const PowerMapTable& before, const PowerMapTable& after);

// A mapping table fit to be saved: set powers from 0 W up, strictly rising
// from pair to pair, and a measured power above 0 W in every pair (one of
// 0 W or less would make the ratio unbounded, that is full power, or
// negative). Only a first pair of 0 W -> 0 W is allowed: its segment is
// empty, it maps nothing.
enum PowerMapCheckCode : int {
    kPowerMapOk = 0,
    kPowerMapSetNotRising = 1,
    kPowerMapMeasuredNotPositive = 2,
};
struct PowerMapCheck {
    int code = kPowerMapOk;
    int pair = -1; // 0 … 9, the first pair that fails
};
PowerMapCheck CheckPowerMap(const PowerMapTable& map);
// Language key of a finding ("" for kPowerMapOk); its "%1" is the pair's
// number counted from 1.
std::string_view PowerMapMessageKey(int code);

struct PowerCorrectTable {
    std::array<double, 32> percent{};

    PowerCorrectTable();
    // "PowerCorrect.xml".
    void Load(const std::filesystem::path& programFolder);
    // False when the file could not be written.
    bool Save(const std::filesystem::path& programFolder) const;
    void ReadDocument(XmlDocument& doc, bool& modified);
    void WriteDocument(XmlDocument& doc) const;
};

// Card level of an SPT power: mapped and scaled by the waveform's correction
// while mapping is on, else scaled by K; at most 4095. A level that cannot be
// computed (no maximum power set) is 0, never a NaN.
double SptLevel(double power, double maxPower, const PowerMapTable& map, double correctPercent, double k);
// SPR powers always use the unmapped form with K.
double SprLevel(double power, double maxPower, double k);

} // namespace lumetra
