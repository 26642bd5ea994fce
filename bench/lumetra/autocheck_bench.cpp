// The detection window's poll against the simulated card pacing every byte at
// 9600 baud, the way the window runs it: a tick, then what is left of the
// 50 ms period (nothing, at this baud rate). Counters in the output:
//   ticks_per_s        polls completed per second of wall time
//   floor_ticks_per_s  the line's limit: two 21-byte exchanges each way per
//                      tick, every byte 10 bits at 9600 baud
//   of_floor           ticks_per_s / floor_ticks_per_s (goal: 0.95 or more)
#include "autocheck.h"
#include "serialport.h"
#include "../../tests/support/simprocess.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace lumetra;

namespace {

constexpr double kByteMs = 10.0 * 1000.0 / 9600.0;

void BM_DetectionPollAt9600Baud(benchmark::State& state)
{
    testsupport::SimProcess card(LW_CARD_SIM, {"--pace", "--preload-example", "--trigger-every", "500",
                                               "--quit-on-stdin-eof"});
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
    CardLink link(port, messages, [](std::chrono::milliseconds) {});
    link.OpenPort(1);
    AutoCheckPoller poller(link);
    const auto period = std::chrono::milliseconds(kAutoCheckPeriodMs);

    long long ticks = 0, missed = 0, emissions = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        TickOutcome t = poller.Tick();
        missed += (t.statusValid ? 0 : 1) + (t.countersValid ? 0 : 1);
        emissions += t.emission ? 1 : 0;
        ++ticks;
        const auto spent = std::chrono::steady_clock::now() - begun;
        if (spent < period)
            std::this_thread::sleep_for(period - spent);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double floorTicks = 1000.0 / (4 * 21 * kByteMs);
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / seconds;
    state.counters["floor_ticks_per_s"] = floorTicks;
    state.counters["of_floor"] = static_cast<double>(ticks) / seconds / floorTicks;
    state.counters["missed_answers"] = static_cast<double>(missed);
    state.counters["emissions_seen"] = static_cast<double>(emissions);
    port.Close(1);
}
BENCHMARK(BM_DetectionPollAt9600Baud)->Iterations(120)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
