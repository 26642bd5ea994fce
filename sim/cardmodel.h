// The waveform card and the wobble head behind it, as bytes in and bytes
// out. The model knows nothing of devices: the line runner feeds it what
// arrives, sends what it returns, and tells it when the line went quiet. What
// the card plays lives in the machine, which reads the clock it is given.
//
// Card frames are "55", a two-character code, 16 data characters and CR; the
// card answers 21 bytes that carry the code at positions 2-3. After a select
// ("04") the next 256 raw bytes are a waveform record, echoed back. Head
// frames are "H", a code, data and CR, answered with a code-specific length.
#pragma once

#include "machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cardsim {

// Ways the simulated card can be told to misbehave.
enum class Fault {
    Silent,        // takes nothing in, answers nothing
    Short,         // every answer is cut to half its length (21 → 10 bytes)
    WrongCode,     // answers carry "EE" where the code answered belongs
    BadEcho,       // the echo of a record differs from it in one byte
    ActivateRetry, // the first "05" of each activation goes unanswered and unheeded
    Emitting,      // the status says emission requested, triggered and running
    NoActivate,    // "05" goes unanswered and unheeded, every time
};

bool ParseFault(std::string_view name, Fault& out);
const char* FaultName(Fault fault);

struct CardOptions {
    std::string cardVersion = "5C"; // two characters, sent as they stand
    std::string headVersion = "10";
    bool head = true;               // false: nothing answers "H" frames
    std::set<Fault> faults;
    MachineOptions machine;
    bool preloadExample = false;    // waveform 0 holds ExampleRecord() from the start
};

// One head program as the head keeps it: amplitude × 10, frequency high and
// low byte, figure type, X and Y scale as fractions of 128.
using WobbleProgram = std::array<std::uint8_t, 6>;

class CardModel {
public:
    static constexpr int kSlots = 32;
    static constexpr std::size_t kRecordSize = 256;
    static constexpr std::size_t kBadEchoByte = 100;
    using Record = std::array<std::uint8_t, kRecordSize>;

    explicit CardModel(CardOptions options = {}, SimClock clock = {});

    // Takes bytes as they come off the line; returns the answer bytes they
    // caused, in order. Frames may arrive in any number of pieces.
    std::string Feed(std::string_view bytes);
    // The line has been quiet for a while: a half-received frame or record
    // is dropped.
    void LineIdle();
    bool HasPartialInput() const;

    // What the card holds for a waveform slot.
    const std::optional<Record>& Written(int slot) const;
    const std::optional<Record>& Activated(int slot) const;
    // Slots activated since the last call, in order.
    std::vector<int> TakeActivations();

    int SelectedWaveform() const { return machine_.Selected(); }
    int EmissionCount() { return machine_.EmissionCount(); }
    Machine& GetMachine() { return machine_; }
    WobbleProgram StoredProgram(int m) const { return stored_.at(static_cast<std::size_t>(m)); }
    const CardOptions& Options() const { return options_; }

private:
    bool Has(Fault f) const { return options_.faults.count(f) != 0; }
    std::string Scan();
    std::string CardFrame(const std::string& frame);
    std::string HeadFrame(const std::string& frame);
    std::string RecordDone();
    std::string StatusAnswer();
    std::string CountersAnswer();
    void SingleEmission(std::string_view data);
    std::string Damage(std::string answer, std::size_t codeAt) const;

    CardOptions options_;
    std::string pending_;          // frame bytes not yet complete
    bool inRecord_ = false;
    std::string record_;           // record bytes received so far
    Machine machine_;
    bool activateMissed_ = false;
    std::array<std::optional<Record>, kSlots> written_{};
    std::vector<int> activations_;

    std::array<WobbleProgram, 4> working_{};
    std::array<WobbleProgram, 4> stored_{};
    bool headExternal_ = false;
    bool headRunning_ = false;
    int headProgram_ = 0;
};

std::string ToHex(const CardModel::Record& record);

// The demo's waveform 0 as the card keeps it: CW, SPT 20 ms to 150 W, WAIT
// 250 ms, SPR 1.5 W/ms to 0 W, STOP, for a laser of 200 W.
CardModel::Record ExampleRecord();

} // namespace cardsim
