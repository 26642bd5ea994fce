// One download against the simulated card pacing every byte at 9600 baud,
// compared with its floor. Counters in the output:
//   floor_ms          the prescribed pauses plus every byte at 10 bits/9600 baud
//   overlap_floor_ms  the same, but the 500 ms pause before the echo runs while
//                     the record and its echo are still on the line
// The wall time divided by overlap_floor_ms is the download's overhead.
#include "download.h"
#include "languagetext.h"
#include "serialport.h"
#include "../../tests/support/examplewave.h"
#include "../../tests/support/simprocess.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

constexpr double kByteMs = 10.0 * 1000.0 / 9600.0;

void BM_DownloadAt9600Baud(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "lw-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    fs::path dir = pattern;
    fs::create_directory(dir / "WaveData");

    ProgramData data;
    LoadProgramData(dir, data);
    testsupport::EnterSptStop(data.waves, 2);

    testsupport::SimProcess card(LW_CARD_SIM, {"--pace", "--quit-on-stdin-eof"});
    if (!card.Started()) {
        state.SkipWithError("the simulated card did not start");
        return;
    }
    CPortMap map;
    map.SetDevicePath(1, card.FirstLine());
    CSerialPort port(map);
    struct Quiet : MessageSink {
        void Show(const std::string&) override {}
        bool Ask(const std::string&, const std::string&) override { return false; }
    } messages;
    CardLink link(port, messages);
    link.OpenPort(1);
    EditGate gate;
    CLog log;
    SaveContext save{data, gate, messages, log};
    DownloadContext context{save, link};

    int failures = 0;
    for (auto _ : state) {
        WindowFields fields = FieldsFromWave(data, 2);
        fields.iCWorQCW = 0;
        if (DownloadCurrentWaveform(context, fields) != DownloadOutcome::Activated)
            ++failures;
    }
    if (failures > 0)
        state.SkipWithError("a download failed");

    // version 21+21, status 21+21, select 21+21, record 256+256, activate 21+21
    const double lineMs = (4 * 42 + 512) * kByteMs;
    const double floorMs = 500 + 50 + 500 + lineMs;
    const double overlapMs = 3 * 42 * kByteMs + 500 + 50 + std::max(500.0, 512 * kByteMs) + 42 * kByteMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["overlap_floor_ms"] = overlapMs;
    port.Close(1);
    fs::remove_all(dir);
}
BENCHMARK(BM_DownloadAt9600Baud)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
