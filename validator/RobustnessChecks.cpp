// What hosts rely on beyond the interface's letter: hostile input, in-place buffers and
// the floating-point control state left as found.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"

#include "QNFloatingPointState.h"
#include <string>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

QNCheckResult checkHostileInput(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<std::string> notes;
  for (const int32_t block : {1, 64, 1024}) {
    QNRenderPlan plan;
    plan.block_size = block;
    plan.samples = block == 1 ? 4000 : 20000;
    plan.input = Render::hostile(Support::seedFor(context, "hostile"));
    const QNRenderOutcome outcome = Render::runInFreshThread(*library, plan);
    const std::string which = "block size " + std::to_string(block) + ": ";
    for (const QNRenderAspect aspect :
         {QNRenderAspect::OutsideWrites, QNRenderAspect::InputChanges}) {
      if (auto problem = QNProblemOf(outcome, aspect); !problem.empty()) {
        return QNCheckResult::fail(which + problem +
                                   " with NaN, infinite, huge and subnormal "
                                   "inputs");
      }
    }
    if (auto problem = QNProblemOf(outcome, QNRenderAspect::Unwritten); !problem.empty()) {
      notes.push_back(which + problem);
    }
  }
  if (!notes.empty()) {
    return QNCheckResult::warning(notes.front() + " with hostile inputs");
  }
  return QNCheckResult::pass("NaN, infinities, 1e30 and subnormals on every input: no crash, no "
                             "write outside the buffers");
}

QNCheckResult checkOutputAliasing(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  {
    QNModuleInstance instance(*library, QNChecking::Guarded);
    instance.readPinTable();
    for (int32_t pin = 0; pin < instance.hostPinCount(); ++pin) {
      if (instance.isSampleStream(pin)) {
        if (instance.isOutput(pin)) {
          outputs.push_back(pin);
        } else if (instance.isInput(pin)) {
          inputs.push_back(pin);
        }
      }
    }
  }
  if (inputs.empty() || outputs.empty()) {
    return QNCheckResult::skipped("the module has no sample-stream input and output to share");
  }
  QNRenderPlan plan;
  plan.samples = 20000;
  plan.block_size = 1024;
  plan.pattern = QNBlockPattern::RandomSplits;
  plan.seed = Support::seedFor(context, "aliasing");
  plan.input = Render::uniform(plan.seed, 0.0f, 1.0f);
  const QNRenderOutcome reference = Render::runInFreshThread(*library, plan);
  std::vector<std::string> differences;
  for (const int32_t output : outputs) {
    for (const int32_t input : inputs) {
      QNRenderPlan shared = plan;
      shared.shared = std::make_pair(output, input);
      const QNRenderOutcome outcome = Render::runInFreshThread(*library, shared);
      const std::string which = "output #" + std::to_string(output) + " on input #" +
                                std::to_string(input) + "'s buffer: ";
      if (auto problem = QNProblemOf(outcome, QNRenderAspect::OutsideWrites); !problem.empty()) {
        return QNCheckResult::fail(which + problem);
      }
      if (auto difference = Render::firstDifference(reference, outcome); !difference.empty()) {
        differences.push_back(which + "differs at " + difference);
      }
    }
  }
  if (!differences.empty()) {
    QNCheckResult result = QNCheckResult::warning(
        differences.front() + "; the interface does not promise in-place processing, but hosts "
                              "that share buffers will hear this");
    result.details = differences;
    return result;
  }
  return QNCheckResult::pass("each output sharing each input's buffer gives the same output");
}

QNCheckResult checkFloatingPointState(const QNCheckContext &context) {
  // The probe's own state comes back however the check ends: the next check may run here.
  struct Restore {
    QNFloatingPointState state = QNFloatingPointState::current();
    ~Restore() { state.restore(); }
  } const restore;
  const auto library = Support::load(context);
  for (const bool flushing : {false, true}) {
    const QNFloatingPointState host =
        flushing ? QNFloatingPointState::flushingToZero() : QNFloatingPointState::current();
    const std::string which =
        flushing ? "host running with flush-to-zero: " : "host in the default state: ";
    // makeModule is watched here; every later call inside the render.
    host.restore();
    {
      QNModuleInstance instance(*library, QNChecking::Guarded);
      const QNFloatingPointState after = QNFloatingPointState::current();
      if (!(after == host)) {
        return QNCheckResult::fail(which + "makeModule changed " + after.describeChangeFrom(host));
      }
    }
    QNRenderPlan plan;
    plan.samples = 20000;
    plan.pattern = QNBlockPattern::RandomSplits;
    plan.seed = Support::seedFor(context, "fpu");
    plan.input = Render::uniform(plan.seed, 0.0f, 1.0f);
    plan.fp_state = host;
    const QNRenderOutcome outcome = Render::runInFreshThread(*library, plan);
    if (outcome.findings.fp_changes != 0) {
      return QNCheckResult::fail(which + std::to_string(outcome.findings.fp_changes) +
                                 " calls left the floating-point control state changed, first " +
                                 outcome.findings.first_fp_change +
                                 "; the host's code runs on with whatever a module leaves");
    }
  }
#if defined(__i386__)
  const char *watched = "SSE control bits and x87 control word";
#else
  const char *watched = "SSE control bits";
#endif
  return QNCheckResult::pass(std::string(watched) +
                             " unchanged by every call, from the default state and from "
                             "flush-to-zero (status flags may be raised)");
}

std::vector<QNValidatorCheck> robustnessTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"robustness.hostile-input", "NaN, infinities, 1e30 and subnormals: no crash, no stray write",
       HostPractice, Output, checkHostileInput},
      {"robustness.output-aliasing", "an output sharing its buffer with an input", HostPractice,
       InputAndOutput, checkOutputAliasing},
      {"robustness.fp-state", "the floating-point control state is unchanged after every call",
       HostPractice, Instance, checkFloatingPointState},
  };
}

const QNCheckCatalog::Registrar kRobustnessGroup("robustness", 6, robustnessTable);

} // namespace
