/*
 * Renders one module instance under a plan and turns what comes out into findings.
 * QNCheckRender::run sets up and opens the instance, then feeds every block's outputs through
 * inspect. inspect counts samples that still hold the host's marker, non-finite samples and
 * subnormal samples, keeps every sample, and sorts each block's skipped samples by where they
 * fall. Two helpers must live for the whole check, as QNCheckCatalog::run arranges: a
 * QNRenderProgress whose callback renders call after each block, and a QNFaultCauses that collects
 * causes noted meanwhile. The rest compares renders bit for bit, plots a window around a sample
 * and runs lists of named plans.
 */
#include "QNCheckRender.h"

#include "QNCheckSupport.h"
#include "QNPlatformMutex.h"
#include "QNRenderer.h"
#include "QNSampleText.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// Counters only grow across calls, and each first_* text is set only on a count's first step, so
// the outcome keeps the earliest case across all blocks and outputs. Marker samples skip the
// finite and subnormal tests, and each sample is kept whatever it holds.
void inspect(QNRenderOutcome &outcome, size_t output, const std::string &pin, const float *samples,
             int32_t count, uint64_t first, bool marker_meaningful) {
  // The count before this block, so skipped below counts this block's skips alone.
  const uint64_t unwritten_before = outcome.unwritten;
  bool first_unwritten = false;
  bool last_unwritten = false;
  for (int32_t i = 0; i < count; ++i) {
    const float value = samples[i];
    const uint64_t sample = first + static_cast<uint64_t>(i);
    const std::string where = "pin '" + pin + "' sample " + std::to_string(sample);
    // Callers pass false for the output pin named first in plan.shared, so that pin gets only the
    // finite and subnormal tests.
    if (marker_meaningful && QNGuardedBuffer::isMarker(value)) {
      if (outcome.unwritten++ == 0) {
        // Named for what it means, not shown as the marker's bits: the host fills every output
        // sample with the marker before the call, so a sample that still holds it was skipped.
        outcome.first_unwritten = where + " was never written by the module";
        outcome.first_unwritten_output = output;
        outcome.first_unwritten_sample = sample;
      }
      first_unwritten = first_unwritten || i == 0;
      last_unwritten = last_unwritten || i == count - 1;
      continue;
    }
    if (!std::isfinite(value)) {
      if (outcome.non_finite++ == 0) {
        outcome.first_non_finite = where + " is " + QNSampleText(value);
      }
    } else if (std::fpclassify(value) == FP_SUBNORMAL) {
      if (outcome.subnormal++ == 0) {
        outcome.first_subnormal = where + " is " + QNSampleText(value);
      }
    }
  }
  auto &kept = outcome.outputs[output];
  kept.insert(kept.end(), samples, samples + count);
  // A block of one sample is its own last: a module that skips each block's last sample skips
  // all of it, and is named for the same fault as at any other size.
  auto &shape = outcome.unwritten_shape;
  // The order of tests decides the shape. In a 64-sample block, only sample 63 skipped gives last
  // and only sample 0 gives first. All 64 skipped gives whole, and 2 skipped gives other. A
  // one-sample block meets last first, so it never counts as whole.
  if (const uint64_t skipped = outcome.unwritten - unwritten_before;
      skipped == 1 && last_unwritten) {
    ++shape.last;
  } else if (skipped == 1 && first_unwritten) {
    ++shape.first;
  } else if (skipped != 0 && skipped == static_cast<uint64_t>(count)) {
    ++shape.whole;
  } else if (skipped != 0) {
    ++shape.other;
  }
}

// Set before a check starts and read after it has ended; its renders may note from any thread.
struct CauseStore {
  QNPlatformMutex mutex;
  std::vector<QNFaultCause> causes;
  bool collecting = false;
};
// A function-local static is built on first use, so notes from any thread or file reach the same
// store.
CauseStore &causeStore() {
  static CauseStore store;
  return store;
}

} // namespace

// The value depends only on seed, pin and sample, never on block sizes or call order, so renders
// split differently are fed the same input.
QNInputProfile QNCheckRender::uniform(uint64_t seed, float low, float high) {
  return [seed, low, high](int32_t pin, uint64_t sample) {
    const uint64_t noise =
        QNCheckSupport::mix(seed ^ QNCheckSupport::mix(static_cast<uint64_t>(pin) << 48 ^ sample));
    // The top 53 bits times 2^-53 give unit in [0, 1). With low -1, high 1 and unit 0.75, the
    // value is -1 + 0.75 * 2 = 0.5.
    const double unit = static_cast<double>(noise >> 11) * 0x1.0p-53;
    return static_cast<float>(static_cast<double>(low) +
                              unit * (static_cast<double>(high) - static_cast<double>(low)));
  };
}

QNInputProfile QNCheckRender::hostile(uint64_t seed) {
  static constexpr float kValues[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      1e30f,
      -1e30f,
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(),
      1e-40f,
      std::numeric_limits<float>::min(),
      0.0f,
      -0.0f,
      1.0f,
  };
  // The table holds 15 values, and the hashed index is taken modulo that count.
  constexpr uint64_t kCount = sizeof kValues / sizeof kValues[0];
  return [seed](int32_t pin, uint64_t sample) {
    // Runs of one value as well as changes every sample, so both reach the module.
    const uint64_t run = (sample / 64) % 2 == 0 ? sample / 64 : sample;
    return kValues[QNCheckSupport::mix(
                       seed ^ QNCheckSupport::mix(static_cast<uint64_t>(pin) << 48 ^ run)) %
                   kCount];
  };
}

namespace {
// Set before a check starts and cleared after it has ended, so the renders' threads only read it.
std::function<void()> g_render_progress;
} // namespace

// The callback lives in one global. A second live QNRenderProgress replaces it, and either
// destructor clears it.
QNRenderProgress::QNRenderProgress(std::function<void()> progress) {
  g_render_progress = std::move(progress);
}

QNRenderProgress::~QNRenderProgress() { g_render_progress = nullptr; }

void QNRenderProgress::report() {
  if (g_render_progress) {
    g_render_progress();
  }
}

// The order matters. The floating-point state is restored before the instance exists and watched
// once it does. The pin table is read before any pin query or pin count, and every setting and the
// before_open hook come before open.
QNRenderOutcome QNCheckRender::run(const QNModuleLibrary &library, const QNRenderPlan &plan) {
  if (plan.fp_state) {
    plan.fp_state->restore();
  }
  QNModuleInstance instance(library, QNChecking::Guarded);
  if (plan.fp_state) {
    instance.watchFloatingPoint(*plan.fp_state);
  }
  instance.readPinTable();
  if (plan.host_pins) {
    instance.setHostPinCount(*plan.host_pins);
  }
  instance.setSampleRate(plan.sample_rate);
  instance.setBlockSize(plan.block_size);
  if (plan.shared) {
    instance.shareBuffer(plan.shared->first, plan.shared->second);
  }
  if (plan.input) {
    instance.setInputProfile(plan.input);
  }
  if (plan.before_open) {
    plan.before_open(instance);
  }
  QNRenderOutcome outcome;
  // Output indices in the outcome are positions in output_pins, not pin numbers. For example,
  // outputs[0] holds the first sample-stream output pin, whichever pin number it has.
  for (int32_t pin = 0; pin < instance.hostPinCount(); ++pin) {
    if (instance.isOutput(pin) && instance.isSampleStream(pin)) {
      outcome.output_pins.push_back(pin);
      outcome.output_names.push_back(instance.pinName(pin));
    }
  }
  outcome.outputs.resize(outcome.output_pins.size());
  instance.open();

  // The split sequence is seeded apart from the sizes, so a split pattern keeps the blocks of
  // the whole-call pattern it splits.
  QNRenderer renderer(
      instance, static_cast<uint64_t>(std::max<int64_t>(plan.samples, 0)),
      QNBlockSizer(plan.pattern, plan.block_size, plan.seed, QNCheckSupport::mix(plan.seed)));
  // Each block gives its absolute first sample and count. A negative plan.samples was clamped to 0
  // above, which leaves nothing to render.
  while (const auto block = renderer.next()) {
    outcome.block_starts.push_back(block->first);
    for (size_t output = 0; output < outcome.output_pins.size(); ++output) {
      const int32_t pin = outcome.output_pins[output];
      const bool shared = plan.shared && plan.shared->first == pin;
      inspect(outcome, output, instance.pinName(pin), instance.buffer(pin).data(), block->count,
              block->first, !shared);
    }
    // The hook runs after this block's output has been inspected, so anything it changes shows
    // only from the next block.
    if (plan.between_blocks) {
      plan.between_blocks(instance);
    }
    QNRenderProgress::report();
  }
  // Findings are read after close, so they also cover what close did.
  outcome.close_result = instance.close();
  outcome.findings = instance.findings();
  QNRenderProgress::report();
  return outcome;
}

// Opening a new collection drops causes left from any earlier check, and only notes made while
// collecting is set are kept.
QNFaultCauses::QNFaultCauses() {
  CauseStore &store = causeStore();
  const std::lock_guard lock(store.mutex);
  store.causes.clear();
  store.collecting = true;
}

QNFaultCauses::~QNFaultCauses() {
  CauseStore &store = causeStore();
  const std::lock_guard lock(store.mutex);
  store.causes.clear();
  store.collecting = false;
}

void QNFaultCauses::note(const QNFaultCause &cause) {
  CauseStore &store = causeStore();
  const std::lock_guard lock(store.mutex);
  if (store.collecting) {
    store.causes.push_back(cause);
  }
}

// The earliest cause noted wins, which is the one QNCheckCatalog::run attaches.
std::optional<QNFaultCause> QNFaultCauses::first() const {
  CauseStore &store = causeStore();
  const std::lock_guard lock(store.mutex);
  if (store.causes.empty()) {
    return std::nullopt;
  }
  return store.causes.front();
}

void QNCheckRender::noteUnwrittenCause(const QNRenderOutcome &outcome) {
  // The pin name is empty when the index is past output_names, as in an outcome without outputs.
  const std::string pin = outcome.first_unwritten_output < outcome.output_names.size()
                              ? outcome.output_names[outcome.first_unwritten_output]
                              : std::string();
  const auto &shape = outcome.unwritten_shape;
  const uint64_t blocks = outcome.block_starts.size();
  // Shape counts are per output per block, so they can pass the block count. Two outputs each
  // skipping the last of 10 blocks give 20, which still reads as every block. Three of 10 reads as
  // some blocks (3 of 10).
  const auto ofBlocks = [&](uint64_t some) {
    return some >= blocks
               ? std::string("every block")
               : "some blocks (" + std::to_string(some) + " of " + std::to_string(blocks) + ")";
  };
  std::string what;
  if (shape.total() == shape.last) {
    what = "the last sample of " + ofBlocks(shape.last) + " is never written by the module";
  } else if (shape.total() == shape.first) {
    what = "the first sample of " + ofBlocks(shape.first) + " is never written by the module";
  } else if (shape.total() == shape.whole) {
    what = "whole blocks are never written by the module (" +
           (shape.whole >= blocks ? std::string("all ") + std::to_string(blocks)
                                  : std::to_string(shape.whole) + " of " + std::to_string(blocks)) +
           ")";
  } else {
    what = "output samples are never written by the module (" + std::to_string(outcome.unwritten) +
           " samples in " + std::to_string(shape.total()) + " of " + std::to_string(blocks) +
           " blocks)";
  }
  // The first field is built from the pin alone, so one pin's unwritten samples always give the
  // same first field whatever their shape.
  QNFaultCauses::note({"unwritten:" + pin, "pin '" + pin + "': " + what});
}

QNRenderOutcome QNCheckRender::runInFreshThread(const QNModuleLibrary &library,
                                                const QNRenderPlan &plan) {
  return QNCheckSupport::inFreshThread([&] { return run(library, plan); });
}

namespace {

// Where two renders first differ bit for bit: the output and the sample; empty when every common
// sample agrees.
std::optional<std::pair<size_t, size_t>> firstDifferingSample(const QNRenderOutcome &expected,
                                                              const QNRenderOutcome &actual) {
  // Only the outputs and lengths both renders have are compared. bit_cast makes +0 and -0 differ
  // and a NaN agree only with the same bits.
  const size_t outputs = std::min(expected.outputs.size(), actual.outputs.size());
  for (size_t output = 0; output < outputs; ++output) {
    const auto &a = expected.outputs[output];
    const auto &b = actual.outputs[output];
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
        return std::pair{output, i};
      }
    }
  }
  return std::nullopt;
}

} // namespace

std::string QNCheckRender::firstDifference(const QNRenderOutcome &expected,
                                           const QNRenderOutcome &actual) {
  // The checks run in this order: output count, then the first differing sample, then length. A
  // shorter render that also differs in value is reported by that sample. An empty result means
  // the renders agree.
  if (expected.outputs.size() != actual.outputs.size()) {
    return "the renders have different outputs";
  }
  if (const auto at = firstDifferingSample(expected, actual)) {
    const auto [output, i] = *at;
    // A sample that still holds the marker was skipped by the module, whatever the other render
    // holds: named so, and traced to the fault it shows, not shown as the marker's bits.
    const auto named = [](const QNRenderOutcome &render, float value) {
      // A marker counts only when that render's marker test ever fired. This render call also
      // notes the cause as it names the sample.
      if (render.unwritten != 0 && QNGuardedBuffer::isMarker(value)) {
        QNCheckRender::noteUnwrittenCause(render);
        return std::string("never written by the module");
      }
      return QNSampleText(value);
    };
    return "pin '" + expected.output_names[output] + "' sample " + std::to_string(i) + ": " +
           named(expected, expected.outputs[output][i]) + " vs " +
           named(actual, actual.outputs[output][i]);
  }
  for (size_t output = 0; output < expected.outputs.size(); ++output) {
    if (expected.outputs[output].size() != actual.outputs[output].size()) {
      return "the renders have different lengths";
    }
  }
  return {};
}

// The window ends kMaxSamples / 8 past the sample, or at the output's end, and reaches back up to
// kMaxSamples. About seven eighths of it comes before the fault, and it is shorter near either end
// of the output.
QNCheckPlot QNCheckRender::plotAround(const QNRenderOutcome &actual, size_t output, uint64_t sample,
                                      const QNRenderOutcome *expected) {
  const std::vector<float> &written = actual.outputs[output];
  const uint64_t size = written.size();
  // Most of the window before the sample, so the blocks that led up to it show.
  const uint64_t after = QNCheckPlot::kMaxSamples / 8;
  const uint64_t end = std::min<uint64_t>(size, sample + after);
  const uint64_t begin = end > QNCheckPlot::kMaxSamples ? end - QNCheckPlot::kMaxSamples : 0;
  QNCheckPlot plot;
  plot.pin = actual.output_names[output];
  plot.first = begin;
  plot.fault = sample;
  const auto from = static_cast<std::ptrdiff_t>(begin);
  const auto to = static_cast<std::ptrdiff_t>(end);
  plot.written.assign(written.begin() + from, written.begin() + to);
  // The expected curve is plotted only when it covers the whole window, and otherwise the plot has
  // none.
  if (expected != nullptr && expected->outputs.size() > output &&
      expected->outputs[output].size() >= end) {
    const std::vector<float> &wanted = expected->outputs[output];
    plot.expected.assign(wanted.begin() + from, wanted.begin() + to);
  }
  // Only block boundaries that fall inside the window are marked.
  for (const uint64_t start : actual.block_starts) {
    if (start >= begin && start < end) {
      plot.block_starts.push_back(start);
    }
  }
  return plot;
}

std::optional<QNCheckPlot> QNCheckRender::differencePlot(const QNRenderOutcome &expected,
                                                         const QNRenderOutcome &actual) {
  if (const auto at = firstDifferingSample(expected, actual)) {
    return plotAround(actual, at->first, at->second, &expected);
  }
  return std::nullopt;
}

// An empty string means this aspect found nothing. For Unwritten, a nonempty answer also notes the
// fault cause.
std::string QNProblemOf(const QNRenderOutcome &outcome, QNRenderAspect aspect) {
  switch (aspect) {
  case QNRenderAspect::Unwritten:
    if (outcome.unwritten == 0) {
      return "";
    }
    QNCheckRender::noteUnwrittenCause(outcome);
    return std::to_string(outcome.unwritten) +
           " output samples not written, first: " + outcome.first_unwritten;
  case QNRenderAspect::OutsideWrites:
    return outcome.findings.outside_writes != 0
               ? std::to_string(outcome.findings.outside_writes) +
                     " calls wrote outside the block, first " + outcome.findings.first_outside_write
               : "";
  case QNRenderAspect::InputChanges:
    return outcome.findings.input_changes != 0
               ? std::to_string(outcome.findings.input_changes) +
                     " calls changed an input, first " + outcome.findings.first_input_change
               : "";
  case QNRenderAspect::NonFinite:
    return outcome.non_finite != 0
               ? std::to_string(outcome.non_finite) + " non-finite output samples, first " +
                     outcome.first_non_finite
               : "";
  }
  return {};
}

// The library is loaded once and each plan renders on its own fresh thread. The first plan and
// aspect, in list order, that shows a problem ends the check, and only an unwritten sample gets a
// plot.
QNCheckResult QNRunPlans(const QNCheckContext &context, const std::vector<QNNamedPlan> &plans,
                         const std::vector<QNRenderAspect> &aspects, const std::string &rule,
                         const std::string &passed) {
  const auto library = QNCheckSupport::load(context);
  for (const QNNamedPlan &named : plans) {
    const QNRenderOutcome outcome = QNCheckRender::runInFreshThread(*library, named.plan);
    for (const QNRenderAspect aspect : aspects) {
      if (auto problem = QNProblemOf(outcome, aspect); !problem.empty()) {
        QNCheckResult result = QNCheckResult::fail(named.name + ": " + problem + "; " + rule);
        if (aspect == QNRenderAspect::Unwritten) {
          result.plot = QNCheckRender::plotAround(outcome, outcome.first_unwritten_output,
                                                  outcome.first_unwritten_sample);
        }
        return result;
      }
    }
  }
  return QNCheckResult::pass(passed + " (" + std::to_string(plans.size()) + " renders)");
}

// Zero-initializing the event clears every field not set below. Stamping it with the current
// sample clock makes it due at once, so deliverDueEvents delivers it in this call.
void QNDeliverNow(QNModuleInstance &instance, int32_t type, int32_t value_1, int32_t value_2,
                  void *ptr) {
  QNEvent event{};
  event.time_stamp = instance.sampleClock();
  event.event_type = type;
  event.value_1 = value_1;
  event.value_2 = value_2;
  event.ptr = ptr;
  instance.postEvent(event);
  instance.deliverDueEvents();
}
