// What one device buffer of the tone costs, against the least any implementation must do:
// one sine, one rounding and the sample's bytes per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sine_tone_source.h"

namespace {

constexpr UINT32 kFrames = 2400;  // one 50 ms buffer at 48 kHz
constexpr UINT32 kChannels = 2;
// Several hours into a run, where the C library's sine may reduce large arguments the slow way.
constexpr UINT64 kLateFrame = UINT64{1} << 33;

double ScaleFor(UINT32 bits) { return bits == 16 ? 32767.0 : bits == 24 ? 8388607.0 : 2147483647.0; }

void SetCounters(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}

void FillFrames(benchmark::State& state)
{
    const auto bits = static_cast<UINT32>(state.range(0));
    const auto start = static_cast<UINT64>(state.range(1));
    std::vector<BYTE> buffer(kFrames * kChannels * bits / 8);
    SineToneSource source = {48000, kChannels, bits, start};
    DWORD flags = 0;
    for (auto _ : state) {
        source.frameIndex = start;  // every iteration covers the same stretch of the tone
        source.FillFrames(kFrames, buffer.data(), &flags);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state);
}

// The baseline: the same samples with nothing around them.
template <unsigned Bytes>
void BareLoop(UINT64 start, double scale, BYTE* out)
{
    for (UINT32 frame = 0; frame < kFrames; ++frame) {
        const double phase = static_cast<double>(start + frame) * 1000.0 * 3.141592653589793 / 48000.0;
        const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lrint(std::sin(phase) * scale)));
        for (UINT32 channel = 0; channel < kChannels; ++channel) {
            std::memcpy(out, &value, Bytes);  // little-endian host: the low bytes come first
            out += Bytes;
        }
    }
}

void BareSineLoop(benchmark::State& state)
{
    const auto bits = static_cast<UINT32>(state.range(0));
    const auto start = static_cast<UINT64>(state.range(1));
    std::vector<BYTE> buffer(kFrames * kChannels * bits / 8);
    const double scale = ScaleFor(bits);
    for (auto _ : state) {
        if (bits == 16) BareLoop<2>(start, scale, buffer.data());
        if (bits == 24) BareLoop<3>(start, scale, buffer.data());
        if (bits == 32) BareLoop<4>(start, scale, buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state);
}

void Cases(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"bits", "start"});
    for (int64_t bits : {16, 24, 32}) {
        for (int64_t start : {int64_t{0}, static_cast<int64_t>(kLateFrame)}) benchmark->Args({bits, start});
    }
}

BENCHMARK(FillFrames)->Apply(Cases);
BENCHMARK(BareSineLoop)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
