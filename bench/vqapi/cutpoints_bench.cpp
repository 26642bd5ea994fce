/*
 * Compares, with Google Benchmark, two ways of filling n cut points of an ellipse with semi-axes
 * 30 and 12.5: one VQ_Math_GetEllipseEDCutPoints call, and a helper that walks once per point.
 * Each runs at 1000 and 10000 points, with throughput reported per point.
 */
#include <vqapi/vqapi.h>

#include "ellipse_walk.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr double kA = 30.0;
constexpr double kB = 12.5;

void SingleWalk(benchmark::State& state)
{
    VQ_DLLInit();
    const int n = static_cast<int>(state.range(0));
    // Two doubles per point, so n points need 2n slots.
    std::vector<double> points(2 * static_cast<size_t>(n));
    for (auto _ : state) {
        if (VQ_Math_GetEllipseEDCutPoints(kA, kB, points.data(), n, 1) != 0)
            state.SkipWithError("division failed");
        benchmark::DoNotOptimize(points.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void OneWalkPerPoint(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> points(2 * static_cast<size_t>(n));
    for (auto _ : state) {
        if (!vqapi::walk::CutPointsOneWalkPerPoint(kA, kB, points.data(), n, 1))
            state.SkipWithError("division failed");
        benchmark::DoNotOptimize(points.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(SingleWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(OneWalkPerPoint)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
