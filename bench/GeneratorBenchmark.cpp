// The reference (the plain per-sample loop) and the fast generator in four regimes, beside the
// limits of the same block: a plain fill (the floor for a hold) and the ramp's arithmetic alone
// (the floor for a ramp).
// Names are "<regime>/<generator>/<block size>" and "limit/<what>/<block size>".
#include "DriftelGenerator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Generator = void (*)(DriftelState &, const DriftelBlock &, int32_t);

constexpr float kSampleRate = 44100.0f;

// Inputs held for the whole run; the generator's state carries over from block to block, so each
// regime's rare events (draws, ramp ends) come as often as they would in a long render.
struct Regime {
  const char *name;
  float min, max, freq, rise;
};

constexpr Regime kRegimes[] = {
    {"hold", 0.0f, 1.0f, 0.1f, 0.1f},    // the worked example: a 441-sample ramp per 44099
    {"ramp", 0.0f, 1.0f, 0.1f, 10.0f},   // the ramp fills every period
    {"step", 0.0f, 1.0f, 0.1f, 0.0f},    // no ramp, a long period
    {"draw", 0.0f, 1.0f, 4410.0f, 0.1f}, // Freq x 10 equal to the sample rate: a period of 1
};

constexpr int64_t kBlockSizes[] = {64, 1024, 4096};

void reportSamples(benchmark::State &state, int64_t blockSize) {
  state.SetItemsProcessed(state.iterations() * blockSize);
}

void generate(benchmark::State &state, const Regime &regime, Generator generator) {
  const int64_t blockSize = state.range(0);
  const auto size = static_cast<size_t>(blockSize);
  const std::vector<float> min(size, regime.min), max(size, regime.max), freq(size, regime.freq),
      rise(size, regime.rise);
  std::vector<float> out(size);
  const DriftelBlock block{min.data(), max.data(), freq.data(), rise.data(), out.data()};
  DriftelState generatorState{};
  resetGenerator(generatorState, kSampleRate);
  for (auto _ : state) {
    generator(generatorState, block, static_cast<int32_t>(blockSize));
    benchmark::ClobberMemory();
  }
  reportSamples(state, blockSize);
}

// The floor for a hold: every sample of the block gets the same value.
void fillLimit(benchmark::State &state) {
  const int64_t blockSize = state.range(0);
  std::vector<float> out(static_cast<size_t>(blockSize));
  float value = 0.25f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    std::fill(out.begin(), out.end(), value);
    benchmark::ClobberMemory();
  }
  reportSamples(state, blockSize);
}

// The floor for a ramp: the ramp's per-sample arithmetic with its rounding and nothing else.
[[gnu::noinline]] void rampOnly(float *out, int32_t length, int32_t first, double height,
                                double riseLength, double start) {
  for (int32_t k = 0; k < length; ++k) {
    out[k] = static_cast<float>(height * static_cast<double>(first + k) / riseLength + start);
  }
}

void rampLimit(benchmark::State &state) {
  const int64_t blockSize = state.range(0);
  std::vector<float> out(static_cast<size_t>(blockSize));
  constexpr int32_t kRiseLength = 44099;
  int32_t first = 0;
  for (auto _ : state) {
    rampOnly(out.data(), static_cast<int32_t>(blockSize), first, 0.75, kRiseLength, 0.125);
    benchmark::ClobberMemory();
    first = (first + static_cast<int32_t>(blockSize)) % (kRiseLength - 4096);
  }
  reportSamples(state, blockSize);
}

struct NamedGenerator {
  const char *label;
  Generator generate;
};

constexpr NamedGenerator kGenerators[] = {{"reference", generateReference}, {"fast", generateFast}};

void registerAll() {
  for (const Regime &regime : kRegimes) {
    for (const NamedGenerator &generator : kGenerators) {
      const std::string name = std::string(regime.name) + "/" + generator.label;
      auto *benchmark = benchmark::RegisterBenchmark(
          name.c_str(), [&regime, &generator](benchmark::State &state) {
            generate(state, regime, generator.generate);
          });
      for (const int64_t blockSize : kBlockSizes) {
        benchmark->Arg(blockSize);
      }
    }
  }
  for (auto *benchmark : {benchmark::RegisterBenchmark("limit/fill", fillLimit),
                          benchmark::RegisterBenchmark("limit/ramp", rampLimit)}) {
    for (const int64_t blockSize : kBlockSizes) {
      benchmark->Arg(blockSize);
    }
  }
}

// Registered before main, as the BENCHMARK macro does, in this order: reference and fast side
// by side for each regime, then the limits.
const bool kRegistered = (registerAll(), true); // NOLINT(cert-err58-cpp)

} // namespace
