// Renders a guarded instance from creation to close under a plan (sample rate, block pattern,
// inputs, shared buffers, floating-point state) and gathers what went wrong on the way.
#pragma once

#include "QNBlockSizer.h"
#include "QNCheckResult.h"
#include "QNFloatingPointState.h"
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"
#include "QNValidatorCheck.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct QNRenderPlan {
  float sample_rate = 44100.0f;
  int32_t block_size = 1024;
  int64_t samples = 16384;
  QNBlockPattern pattern = QNBlockPattern::Fixed;
  uint64_t seed = 0;    // for random block sizes and splits
  QNInputProfile input; // empty: each pin's default text, as the host feeds it
  std::optional<int32_t> host_pins;
  std::optional<std::pair<int32_t, int32_t>> shared; // output pin, input pin
  std::optional<QNFloatingPointState> fp_state;      // watched on every call when set
  std::function<void(QNModuleInstance &)> before_open;
  std::function<void(QNModuleInstance &)> between_blocks;
};

struct QNRenderOutcome {
  std::vector<int32_t> output_pins; // the sample-stream outputs, in pin order
  std::vector<std::string> output_names;
  std::vector<std::vector<float>> outputs;
  uint64_t unwritten = 0; // output samples still holding the marker after their block
  std::string first_unwritten;
  size_t first_unwritten_output = 0; // where the first unwritten sample is: output and sample
  uint64_t first_unwritten_sample = 0;
  // Where in their blocks the unwritten samples lie, counted per block and output that has any:
  // only its last sample, only its first, all of it, or some other part.
  struct UnwrittenShape {
    uint64_t last = 0, first = 0, whole = 0, other = 0;
    uint64_t total() const { return last + first + whole + other; }
  } unwritten_shape;
  std::vector<uint64_t> block_starts; // the first sample of every block
  uint64_t non_finite = 0;
  std::string first_non_finite;
  uint64_t subnormal = 0;
  std::string first_subnormal;
  QNCallFindings findings;
  int32_t close_result = 0;
};

// Each render a check makes tells whoever waits for the check that it still moves: under a
// sanitizer, an emulator or a loaded machine, a check of several renders can stay silent past
// any deadline meant for a hung module. The catalog sets the check's progress for the time the
// check runs; a render reports it after each block, outside every call into the module.
class QNRenderProgress {
public:
  explicit QNRenderProgress(std::function<void()> progress);
  ~QNRenderProgress();
  QNRenderProgress(const QNRenderProgress &) = delete;
  QNRenderProgress &operator=(const QNRenderProgress &) = delete;
  static void report();
};

// The causes the findings of one check were traced to, gathered while the check runs (its renders
// may run on several threads) so the catalog can hand the first on with the check's verdict.
class QNFaultCauses {
public:
  QNFaultCauses();
  ~QNFaultCauses();
  QNFaultCauses(const QNFaultCauses &) = delete;
  QNFaultCauses &operator=(const QNFaultCauses &) = delete;
  static void note(const QNFaultCause &cause);
  std::optional<QNFaultCause> first() const;
};

class QNCheckRender {
public:
  static QNRenderOutcome run(const QNModuleLibrary &library, const QNRenderPlan &plan);
  // The same in a thread of its own, so per-thread state in the module starts afresh.
  static QNRenderOutcome runInFreshThread(const QNModuleLibrary &library, const QNRenderPlan &plan);

  // Reproducible noise from low to high for each pin and sample.
  static QNInputProfile uniform(uint64_t seed, float low, float high);
  // NaN, infinities, 1e30, subnormals and other awkward values, mixed per sample.
  static QNInputProfile hostile(uint64_t seed);
  // Notes the fault behind a render's unwritten samples (there must be some) as the running
  // check's cause: which pin, and which samples of a block the module leaves alone.
  static void noteUnwrittenCause(const QNRenderOutcome &outcome);
  // Empty when identical bit for bit, else where and how they first differ.
  static std::string firstDifference(const QNRenderOutcome &expected,
                                     const QNRenderOutcome &actual);
  // The samples of one output around one sample, for a finding's plot: what the module wrote,
  // and, given a render that shows what it should have written, that render's samples.
  static QNCheckPlot plotAround(const QNRenderOutcome &actual, size_t output, uint64_t sample,
                                const QNRenderOutcome *expected = nullptr);
  // The plot of the first difference between two renders; empty when they agree.
  static std::optional<QNCheckPlot> differencePlot(const QNRenderOutcome &expected,
                                                   const QNRenderOutcome &actual);
};

// One render among several a check makes, named for its report.
struct QNNamedPlan {
  std::string name;
  QNRenderPlan plan;
};

// What one render shows, by the check that owns it.
enum class QNRenderAspect { Unwritten, OutsideWrites, InputChanges, NonFinite };

// Empty when the render shows nothing wrong in this aspect, else the count and the first case.
std::string QNProblemOf(const QNRenderOutcome &outcome, QNRenderAspect aspect);

// Runs every plan in a fresh thread and fails on the first problem in the given aspects, with
// the rule that was broken; passes with the given text otherwise.
QNCheckResult QNRunPlans(const QNCheckContext &context, const std::vector<QNNamedPlan> &plans,
                         const std::vector<QNRenderAspect> &aspects, const std::string &rule,
                         const std::string &passed);

// Delivers an event now, at the current sample clock, through the host's own path.
void QNDeliverNow(QNModuleInstance &instance, int32_t type, int32_t value_1, int32_t value_2,
                  void *ptr);
