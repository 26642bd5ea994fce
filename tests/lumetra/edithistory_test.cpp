// The edits of the waveform on the screen: steps back and forth, and what
// counts as unsaved.
#include "edithistory.h"

#include <gtest/gtest.h>

using namespace lumetra;

namespace {

// Builds an EditState with one "SPT" row per given power, rows numbered from 0 and parameter one
// fixed at 10, plus seven field texts whose first is the given frequency, and mode 1. For example
// State({100, 50}) has iCommandCounts 2, with power 100 in row 0 and 50 in row 1. Powers go
// straight into wave.rows, so the list must fit that array.
EditState State(std::initializer_list<double> powers, const char* frequency = "10")
{
    EditState s;
    s.wave.iCommandCounts = static_cast<int>(powers.size());
    int i = 0;
    for (double p : powers) {
        WaveCommand& row = s.wave.rows[static_cast<size_t>(i)];
        row.iNumber = i++;
        row.strCommand = "SPT";
        row.dParameterOne = 10;
        row.dParameterTwo = p;
    }
    s.fields = {frequency, "1", "1", "1", "500", "0", "0"};
    s.iCWorQCW = 1;
    return s;
}

TEST(EditStates, AreTheSameWhenTheOperatorWouldSeeTheSameWaveform)
{
    // Each case changes a copy of this base and says whether SameEdit must still call it the same.
    // Fields compare as numbers, so " 10.000 " equals "10", while "1,0" or an empty text differs.
    // dEnergy, dForeQunecy and slot 20, past the two counted rows, are ignored.
    const EditState base = State({100, 50});
    struct Case {
        const char* what;
        void (*change)(EditState&);
        bool same;
    };
    const Case cases[] = {
        {"nothing", [](EditState&) {}, true},
        {"a field's number written otherwise", [](EditState& s) { s.fields[0] = " 10.000 "; }, true},
        {"the energy and the program's own fields", [](EditState& s) {
             s.wave.dEnergy = 9;
             s.wave.dForeQunecy = 77;
         }, true},
        {"a slot beyond the rows", [](EditState& s) { s.wave.rows[20].dParameterTwo = 3; }, true},
        {"a power", [](EditState& s) { s.wave.rows[1].dParameterTwo = 51; }, false},
        {"a condition", [](EditState& s) { s.wave.rows[1].strCommand1 = "rise edge"; }, false},
        {"a row less", [](EditState& s) { s.wave.iCommandCounts = 1; }, false},
        {"a field's number", [](EditState& s) { s.fields[0] = "11"; }, false},
        {"a field's text that is no number", [](EditState& s) { s.fields[0] = "1,0"; }, false},
        {"an emptied field", [](EditState& s) { s.fields[4] = ""; }, false},
        {"the mode", [](EditState& s) { s.iCWorQCW = 0; }, false},
        {"the ramps", [](EditState& s) { s.iPulseorLevel = 3; }, false},
        {"the CW frequency emission", [](EditState& s) { s.cwFrequencyOn = true; }, false},
        {"the wobble link", [](EditState& s) { s.wobbleLinked = true; }, false},
    };
    for (const Case& c : cases) {
        EditState other = base;
        c.change(other);
        // Both argument orders are checked, so SameEdit must be symmetric, for instance when only
        // one side's field fails to parse.
        EXPECT_EQ(SameEdit(base, other), c.same) << c.what;
        EXPECT_EQ(SameEdit(other, base), c.same) << c.what;
    }
}

TEST(EditHistory, StepsBackAndForthAndForgetsTheUndoneOnANewEdit)
{
    EditHistory h;
    EXPECT_FALSE(h.CanUndo());
    // Before Start there is no state, so Undo gives nullptr.
    EXPECT_EQ(h.Undo(), nullptr);
    h.Start(State({100}));
    EXPECT_FALSE(h.Record(State({100}))) << "no change, no step";
    EXPECT_TRUE(h.Record(State({100, 50})));
    EXPECT_TRUE(h.Record(State({100, 50}, "20")));
    EXPECT_FALSE(h.CanRedo());

    // Start and two changing records leave three states. The first Undo returns {100, 50} with
    // frequency "10", the second returns the single row from Start, and a third finds nothing.
    const EditState* s = h.Undo();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fields[0], "10");
    s = h.Undo();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->wave.RowCount(), 1);
    EXPECT_EQ(h.Undo(), nullptr) << "back at the waveform as shown";
    EXPECT_TRUE(h.CanRedo());
    s = h.Redo();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->wave.RowCount(), 2);

    // Showing the undone state again is no step; a new edit drops the redo.
    EXPECT_FALSE(h.Record(State({100, 50})));
    // Recording a state equal to the current one neither adds a step nor drops the redo; only the
    // real change on the next line does.
    EXPECT_TRUE(h.CanRedo());
    EXPECT_TRUE(h.Record(State({100, 60})));
    EXPECT_FALSE(h.CanRedo());
    EXPECT_EQ(h.Redo(), nullptr);
    EXPECT_TRUE(h.CanUndo());

    // A new waveform starts over.
    h.Start(State({7}));
    EXPECT_FALSE(h.CanUndo());
    EXPECT_FALSE(h.CanRedo());
}

TEST(EditHistory, UnsavedIsAnyDifferenceFromWhatTheFilesHold)
{
    EditHistory h;
    EXPECT_FALSE(h.Unsaved(State({1}))) << "nothing shown yet";
    h.Start(State({100}));
    EXPECT_FALSE(h.Unsaved(State({100})));
    h.Record(State({100, 50}));
    EXPECT_TRUE(h.Unsaved(State({100, 50})));
    // Undone back to what was saved: no change.
    EXPECT_FALSE(h.Unsaved(*h.Undo()));
    // A save in the middle: the saved state moves, the history stays.
    h.Redo();
    // MarkSaved moves only the saved state and leaves the steps in place. Undoing to the one-row
    // state therefore now counts as unsaved, and Saved() reports two rows.
    h.MarkSaved(State({100, 50}));
    EXPECT_FALSE(h.Unsaved(State({100, 50})));
    const EditState* before = h.Undo();
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(h.Unsaved(*before)) << "the state before the save is not what the files hold";
    EXPECT_EQ(h.Saved().wave.RowCount(), 2);
}

TEST(EditHistory, KeepsTheNewestStepsWhenThereAreTooMany)
{
    EditHistory h;
    h.Start(State({0}));
    const int edits = static_cast<int>(EditHistory::kMaxSteps) + 20;
    for (int i = 1; i <= edits; ++i)
        ASSERT_TRUE(h.Record(State({static_cast<double>(i)})));
    int undone = 0;
    const EditState* last = nullptr;
    while (const EditState* s = h.Undo()) {
        last = s;
        ++undone;
    }
    // kMaxSteps states are kept, the current one included, so there is one undo fewer. If
    // kMaxSteps were 5, edits would be 25, states 21 to 25 would remain, four undos would run and
    // the oldest power reached would be 25 - 5 + 1 = 21.
    EXPECT_EQ(undone, static_cast<int>(EditHistory::kMaxSteps) - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->wave.rows[0].dParameterTwo, edits - static_cast<int>(EditHistory::kMaxSteps) + 1);
    // What the files hold is kept whatever the steps.
    EXPECT_FALSE(h.Unsaved(State({0})));
}

} // namespace
