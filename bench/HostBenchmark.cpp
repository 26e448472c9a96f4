// The whole path through the host library: the plug-in loaded as a host loads it, its inputs
// filled and its process routine called once per block. Names are "host/<instances>/<block>";
// items are samples, summed over the instances.
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <vector>

namespace {

void renderThroughHost(benchmark::State &state) {
  const auto instanceCount = static_cast<size_t>(state.range(0));
  const auto blockSize = static_cast<int32_t>(state.range(1));
  try {
    const QNModuleLibrary library(DRIFTEL_PLUGIN_PATH);
    // Every input keeps its default text's value: the worked example, mostly holds.
    std::vector<std::unique_ptr<QNModuleInstance>> instances;
    for (size_t n = 0; n < instanceCount; ++n) {
      auto instance = std::make_unique<QNModuleInstance>(library);
      instance->setSampleRate(44100.0f);
      instance->setBlockSize(blockSize);
      instance->open();
      instances.push_back(std::move(instance));
    }
    for (auto _ : state) {
      for (const auto &instance : instances) {
        instance->process(blockSize);
      }
      benchmark::ClobberMemory();
    }
  } catch (const std::exception &error) {
    state.SkipWithError(error.what());
    return;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(instanceCount) * blockSize);
}

BENCHMARK(renderThroughHost)
    ->Name("host")
    ->ArgsProduct({{1, 100}, {32, 1024}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
