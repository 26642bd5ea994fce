/*
 * Loads a program folder at start-up. It first makes the folder the process's program folder and
 * removes temporaries left by interrupted writes, then reads waves, K, limits, mapping curve and
 * corrections in that order.
 */
#include "programdata.h"

#include "atomicfile.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "wavedatafiles.h"

namespace lumetra {

void RemoveProgramFolderTemporaries(const std::filesystem::path& programFolder)
{
    for (const char* sub : {"", "WaveData", "WaveLog"})
        RemoveStaleTemporaryFiles(programFolder / sub);
}

void LoadProgramData(const std::filesystem::path& programFolder, ProgramData& data)
{
    SetProgramFolder(programFolder);
    RemoveProgramFolderTemporaries(programFolder);
    CReadWriteOperate ini;
    LoadAllWaveData(programFolder, data.waves);
    double k = 0;
    ini.ReadValue("SETTING", "K", k);
    // K is stored only after ClampPowerScale.
    data.k = ClampPowerScale(k);
    data.limits.Load(ini);
    // Reset to the constructor's defaults before loading, so values a file lacks do not keep those
    // of an earlier load.
    data.powerMap = PowerMapTable{};
    data.powerMap.Load(programFolder);
    data.corrections = PowerCorrectTable{};
    data.corrections.Load(programFolder);
}

} // namespace lumetra
