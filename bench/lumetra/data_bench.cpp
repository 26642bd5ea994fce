// Start-up data load and the save's waveform write on a full program folder:
// 32 waveforms of 32 rows, the power files and a language file.
#include "languagetext.h"
#include "programdata.h"
#include "wavedatafiles.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Makes a unique temporary folder, aborting if mkdtemp fails. Every waveform gets kMaxRows rows
// whose commands cycle 1, 2, 3, with 0 on the last row; for example, row 4 gets command 2 with
// parameters 5.5 and 40. The waveforms and settings are then written.
fs::path MakeFullFolder()
{
    std::string pattern = (fs::temp_directory_path() / "lw-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    fs::path dir = pattern;
    fs::create_directory(dir / "WaveData");
    lumetra::WaveTable table;
    table.Reset();
    table.dMaxPower = 500;
    for (auto& w : table.programs) {
        w.iCommandCounts = 0;
        for (int r = 0; r < lumetra::kMaxRows; ++r) {
            lumetra::AppendRow(w);
            lumetra::ChooseCommand(w, r, r == lumetra::kMaxRows - 1 ? 0 : 1 + r % 3, "high level");
            w.rows[static_cast<size_t>(r)].dParameterOne = 1.5 + r;
            w.rows[static_cast<size_t>(r)].dParameterTwo = 10.0 * r;
        }
    }
    for (int n = 0; n < lumetra::kWaveCount; ++n)
        lumetra::WriteWaveform(dir, table, n);
    lumetra::WriteSettings(dir, table);
    lumetra::ProgramData data;
    // Loading once after writing leaves the power files in place, so the timed loads read a
    // complete folder.
    lumetra::LoadProgramData(dir, data); // creates the power files
    return dir;
}

// Each iteration loads the whole folder and the language file. DoNotOptimize on the last row's
// value keeps the load from being optimised away.
void BM_LoadProgramFolder(benchmark::State& state)
{
    fs::path dir = MakeFullFolder();
    fs::path language = fs::path(LUMETRA_LANGUAGE_DIR) / "language_chs.ini";
    lumetra::LanguageTable texts;
    for (auto _ : state) {
        lumetra::ProgramData data;
        lumetra::LoadProgramData(dir, data);
        texts.Load(language);
        benchmark::DoNotOptimize(data.waves.programs[31].rows[31].dParameterTwo);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LoadProgramFolder)->Unit(benchmark::kMillisecond);

// The folder is loaded once outside the loop; each iteration rewrites the settings and waveform 7
// only.
void BM_WriteOneWaveform(benchmark::State& state)
{
    fs::path dir = MakeFullFolder();
    lumetra::ProgramData data;
    lumetra::LoadProgramData(dir, data);
    for (auto _ : state) {
        lumetra::WriteSettings(dir, data.waves);
        lumetra::WriteWaveform(dir, data.waves, 7);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_WriteOneWaveform)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
