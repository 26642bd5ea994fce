// A short waveform as an operator would enter it: SPT 10 ms to 100 W, STOP,
// with a maximum power of 200 W; it becomes the current waveform.
#pragma once

#include "wavemodel.h"

namespace testsupport {

inline void EnterSptStop(lumetra::WaveTable& table, int number)
{
    table.dMaxPower = 200;
    lumetra::WaveProgram& w = table.programs[static_cast<size_t>(number)];
    w.iCommandCounts = 0;
    lumetra::AppendRow(w);
    lumetra::ChooseCommand(w, 0, 1, "high level");
    lumetra::CommitNumber(w, 0, 2, "10", table.dMaxPower);
    lumetra::CommitNumber(w, 0, 3, "100", table.dMaxPower);
    lumetra::AppendRow(w);
    table.SelectWave(number);
}

} // namespace testsupport
