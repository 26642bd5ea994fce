// The edits of the waveform on the screen: what it looked like after each of
// the operator's actions since it was shown, which of those states the files
// hold, and the steps back and forth between them.
//
// A state is the waveform's program (rows and the values a save commits, as
// the table holds them) together with the window's working fields as the
// operator typed them: a field that is not yet saved is part of the edit.
#pragma once

#include "wavemodel.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace lumetra {

// The working fields of the waveform, by control: QCW frequency, the three
// ramp times, the maximum power, the CW frequency and duty.
inline constexpr std::array<int, 7> kEditFieldControls = {1053, 1049, 1054, 1055, 1040, 1097, 1098};

struct EditState {
    WaveProgram wave;
    std::array<std::string, kEditFieldControls.size()> fields; // as typed
    int iCWorQCW = 0;
    int iPulseorLevel = 2;
    bool cwFrequencyOn = false;
    bool wobbleLinked = false;
    int wobbleNo = 0;
};

// Whether two states show the same waveform: the rows in use, the radios and
// checks, and each field by its number where both texts are numbers ("10"
// and "10.0" are the same), by its text otherwise. The program's own copies
// of the fields and its energy do not count: the window shows the fields and
// the preview computes the energy.
bool SameEdit(const EditState& a, const EditState& b);

class EditHistory {
public:
    // The oldest steps go when there are more.
    static constexpr std::size_t kMaxSteps = 500;

    // A waveform was shown from the table (start, switch, re-read): its state
    // is what the files hold and the history begins with it.
    void Start(const EditState& shown);
    // The state after an action of the operator. A step when it differs from
    // the state before (the steps that were undone go); true then.
    bool Record(const EditState& now);
    bool CanUndo() const { return at_ > 0; }
    bool CanRedo() const { return at_ + 1 < steps_.size(); }
    // The state to show, or nullptr when there is no step.
    const EditState* Undo();
    const EditState* Redo();
    // The files now hold `state` (a save went through).
    void MarkSaved(const EditState& state);
    // Whether `now` differs from what the files hold. An edit undone back to
    // the saved state is no change.
    bool Unsaved(const EditState& now) const { return started_ && !SameEdit(now, saved_); }
    const EditState& Saved() const { return saved_; }

private:
    std::vector<EditState> steps_;
    std::size_t at_ = 0;
    EditState saved_;
    bool started_ = false;
};

} // namespace lumetra
