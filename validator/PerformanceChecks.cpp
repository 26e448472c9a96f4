// What the process routine costs.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNHostError.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

// Nanoseconds per sample of the bare process routine, blocks of block_size over a fixed input.
double timeProcessing(const QNModuleLibrary &library, int32_t block_size, uint64_t seed) {
  {
    QNModuleInstance probe(library, QNChecking::Guarded);
    probe.readPinTable();
    probe.setBlockSize(block_size);
    probe.open();
    const QNInputProfile input = Render::uniform(seed, 0.0f, 1.0f);
    for (int32_t pin = 0; pin < probe.hostPinCount(); ++pin) {
      if (probe.isInput(pin) && probe.isSampleStream(pin)) {
        for (int32_t i = 0; i < block_size; ++i) {
          probe.guardedBuffer(pin)[static_cast<size_t>(i)] = input(pin, static_cast<uint64_t>(i));
        }
      }
    }
    QNPlugin *record = probe.record();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    uint64_t samples = 0;
    do {
      for (int call = 0; call < 64; ++call) {
        record->process_routine(record->object, 0, block_size);
      }
      samples += 64 * static_cast<uint64_t>(block_size);
    } while (Clock::now() - start < std::chrono::milliseconds(150) || samples < (1u << 20));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seconds * 1e9 / static_cast<double>(samples);
  }
}

QNCheckResult checkCost(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const uint64_t seed = Support::seedFor(context, "cost");
  const double large = Support::inFreshThread([&] { return timeProcessing(*library, 1024, seed); });
  const double small = Support::inFreshThread([&] { return timeProcessing(*library, 16, seed); });
  char text[160];
  std::snprintf(text, sizeof text, "%.2f ns per sample in blocks of 1024, %.2f in blocks of 16",
                large, small);
  QNCheckResult result = QNCheckResult::pass(text);
  result.ns_per_sample = large;
  return result;
}

} // namespace

std::vector<QNValidatorCheck> QNCheckCatalog::performanceChecks() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"performance.cost", "the process routine's cost in ns per sample", Measurement, Output,
       checkCost},
  };
}
