// Rows of the modification log ("WaveModifylog") for what changes the laser's
// output or who may use the machine without a waveform's save: the power
// mapping, a waveform's power correction, the power scale "K", the maximum
// power, and a user file replaced by the default users. A row begins with the
// date text of a revision record and names the user, the change and each
// value with its old and new text.
#pragma once

#include "log.h"
#include "powertables.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

// "修订日期=yy年mm月dd日 HH:MM:SS", the first text of every record.
std::string RevisionDateText(const LocalTime& now);

struct ValueChange {
    std::string name;   // the element or key ("dWavePowerCur2_3", "SETTING/K")
    std::string before; // as the file writes it
    std::string after;
};

// The row: date, "用户=" + user, `what`, then "name: before -> after" for each
// change. Empty when `changes` is empty: nothing changed, nothing to record.
std::vector<std::string> ChangeRecord(const LocalTime& now, std::string_view user, std::string_view what,
                                      const std::vector<ValueChange>& changes);

// A double as the data files write it ("%f").
std::string RecordNumber(double value);
// One change when the two values differ (as written), none otherwise.
void AddChange(std::vector<ValueChange>& changes, std::string name, double before, double after);

// What a save of the power mapping changes, by the elements of "VQ.xml".
std::vector<ValueChange> PowerMapChanges(const PowerMapTable& before, const PowerMapTable& after);

// Writes a record that is not empty into the modification log: `log` when it
// is open, else the daily file of "WaveModifylog" opened for this one row.
void WriteChangeRecord(CLog& log, const LocalClock& clock, const std::vector<std::string>& record);

} // namespace lumetra
