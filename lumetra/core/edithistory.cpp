/*
 * Keeps the undo and redo steps of the edited waveform. Start seeds the list and the saved state,
 * Record adds a step for each differing state, and Undo and Redo move a cursor over the list.
 * Record or MarkSaved called before Start begins the history itself.
 */
#include "edithistory.h"

#include "fieldcheck.h"

namespace lumetra {

namespace {

bool SameRow(const WaveCommand& a, const WaveCommand& b)
{
    return a.iNumber == b.iNumber && a.strMode == b.strMode && a.strCommand == b.strCommand &&
           a.dParameterOne == b.dParameterOne && a.strCommand1 == b.strCommand1 && a.dParameterTwo == b.dParameterTwo;
}

bool SameField(const std::string& a, const std::string& b)
{
    // Identical texts match even when they are not numbers. "10" and "10.0" match by value, while
    // "abc" and "10" do not.
    if (a == b)
        return true;
    const auto x = ParseFieldNumber(a);
    const auto y = ParseFieldNumber(b);
    return x && y && *x == *y;
}

} // namespace

bool SameEdit(const EditState& a, const EditState& b)
{
    const int rows = a.wave.RowCount();
    if (rows != b.wave.RowCount())
        return false;
    for (int r = 0; r < rows; ++r)
        if (!SameRow(a.wave.rows[static_cast<size_t>(r)], b.wave.rows[static_cast<size_t>(r)]))
            return false;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (!SameField(a.fields[i], b.fields[i]))
            return false;
    return a.iCWorQCW == b.iCWorQCW && a.iPulseorLevel == b.iPulseorLevel && a.cwFrequencyOn == b.cwFrequencyOn &&
           a.wobbleLinked == b.wobbleLinked && a.wobbleNo == b.wobbleNo;
}

void EditHistory::Start(const EditState& shown)
{
    steps_.assign(1, shown);
    at_ = 0;
    saved_ = shown;
    started_ = true;
}

bool EditHistory::Record(const EditState& now)
{
    if (!started_) {
        Start(now);
        return false;
    }
    if (SameEdit(now, steps_[at_]))
        return false;
    // The steps after the cursor (the undone ones) are dropped first, so a new edit ends any redo.
    steps_.resize(at_ + 1);
    steps_.push_back(now);
    // On the 501st step the oldest is erased, leaving 500 with the cursor on index 499.
    if (steps_.size() > kMaxSteps)
        steps_.erase(steps_.begin());
    at_ = steps_.size() - 1;
    return true;
}

const EditState* EditHistory::Undo()
{
    if (!CanUndo())
        return nullptr;
    --at_;
    // The pointer is into steps_ and stays valid only until the next Record or Start changes the
    // vector.
    return &steps_[at_];
}

const EditState* EditHistory::Redo()
{
    if (!CanRedo())
        return nullptr;
    ++at_;
    return &steps_[at_];
}

void EditHistory::MarkSaved(const EditState& state)
{
    saved_ = state;
    if (!started_)
        Start(state);
}

} // namespace lumetra
