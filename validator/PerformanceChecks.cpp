// What the process routine costs.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

// Nanoseconds per sample of the bare process routine, blocks of block_size over a fixed input.
double timeProcessing(const QNModuleLibrary &library, int32_t block_size, uint64_t seed) {
  {
    QNModuleInstance instance(library, QNChecking::Guarded);
    instance.readPinTable();
    instance.setBlockSize(block_size);
    instance.open();
    const QNInputProfile input = Render::uniform(seed, 0.0f, 1.0f);
    for (int32_t pin = 0; pin < instance.hostPinCount(); ++pin) {
      if (instance.isInput(pin) && instance.isSampleStream(pin)) {
        for (int32_t i = 0; i < block_size; ++i) {
          instance.guardedBuffer(pin)[static_cast<size_t>(i)] =
              input(pin, static_cast<uint64_t>(i));
        }
      }
    }
    QNPlugin *record = instance.record();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    uint64_t samples = 0;
    do {
      for (int call = 0; call < 64; ++call) {
        record->process_routine(record->object, 0, block_size);
      }
      samples += 64 * static_cast<uint64_t>(block_size);
    } while (Clock::now() - start < std::chrono::milliseconds(150));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seconds * 1e9 / static_cast<double>(samples);
  }
}

// Nanoseconds of each single call of the process routine, blocks of block_size at rate.
struct CallTimes {
  double worst = 0.0;
  double p99 = 0.0;
};

CallTimes timeCalls(const QNModuleLibrary &library, int32_t block_size, uint64_t seed) {
  QNModuleInstance instance(library, QNChecking::Plain);
  instance.readPinTable();
  instance.setSampleRate(48000.0f);
  instance.setBlockSize(block_size);
  instance.setInputProfile(Render::uniform(seed, 0.0f, 1.0f));
  instance.open();
  for (int warm = 0; warm < 16; ++warm) {
    instance.process(block_size);
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  const auto start = Clock::now();
  // At least 200 calls, or a second of them for a slow module; then 60 ms' worth at most.
  const auto enough = [&] {
    const auto spent = Clock::now() - start;
    return times.size() >= 20000 ||
           (times.size() >= 200 ? spent >= std::chrono::milliseconds(60)
                                : times.size() >= 10 && spent >= std::chrono::seconds(1));
  };
  while (!enough()) {
    // The input buffers stay as the last block left them; only the call is timed.
    const auto before = Clock::now();
    instance.processCall(0, block_size);
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
  }
  std::sort(times.begin(), times.end());
  return {times.back(), times[times.size() * 99 / 100]};
}

QNCheckResult checkCost(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const uint64_t seed = Support::seedFor(context, "cost");
  const double large = Support::inFreshThread([&] { return timeProcessing(*library, 1024, seed); });
  const double small = Support::inFreshThread([&] { return timeProcessing(*library, 16, seed); });
  char text[200];
  std::snprintf(text, sizeof text, "%.2f ns per sample in blocks of 1024, %.2f in blocks of 16",
                large, small);
  std::string reason = text;
  std::vector<std::string> details;
  std::string over;
  for (const int32_t block : {64, 512, 4096}) {
    const double budget = block / 48000.0 * 1e9;
    // A preempted call is the machine's, not the module's: the best of five worst cases. A
    // module whose ordinary calls (the 99th percentile) are over as well is slow, not unlucky.
    CallTimes best{1e300, 0.0};
    for (int attempt = 0; attempt < 5 && best.worst > budget / 2 && best.p99 <= budget / 2;
         ++attempt) {
      const CallTimes times =
          Support::inFreshThread([&] { return timeCalls(*library, block, seed); });
      if (times.worst < best.worst) {
        best = times;
      }
    }
    std::snprintf(text, sizeof text,
                  "blocks of %d at 48 kHz: worst %.1f us, 99th percentile %.1f us of a %.0f us "
                  "budget (%.2f%%)",
                  block, best.worst / 1e3, best.p99 / 1e3, budget / 1e3,
                  100.0 * best.worst / budget);
    details.push_back(text);
    if (best.worst > budget / 2 && over.empty()) {
      over = text;
    }
  }
  // Under an emulator every call is many times slower than on the machine a host runs on, and
  // the slowness is the emulator's: the figures are still worth reading, but judge nothing.
  if (const std::string emulator = Support::emulator(); !emulator.empty()) {
    QNCheckResult result =
        QNCheckResult::pass((over.empty() ? reason : over) + " (information: timed under " +
                            emulator + ", an emulator, so no verdict on the module's speed)");
    result.details = details;
    result.ns_per_sample = large;
    return result;
  }
  QNCheckResult result =
      over.empty()
          ? QNCheckResult::pass(reason + "; worst call within half the real-time budget")
          : QNCheckResult::warning(over + ": the worst call takes more than half the block's "
                                          "real-time budget");
  result.details = details;
  result.ns_per_sample = large;
  return result;
}

std::vector<QNValidatorCheck> performanceTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"performance.cost", "the process routine's cost in ns per sample", Measurement, Instance,
       checkCost},
  };
}

const QNCheckCatalog::Registrar kPerformanceGroup("performance", 9, performanceTable);

} // namespace
