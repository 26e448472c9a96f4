// What hosts rely on beyond the interface's letter: hostile input, in-place buffers and
// the floating-point control state left as found.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"

#include "QNFloatingPointState.h"
#include "QNProcessState.h"

#include <string>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

// Renders hostile input at block sizes 1, 64 and 1024, each on a fresh thread. Writes outside the
// buffers or changes to the input fail at once. Unwritten output only adds a note, and the first
// note turns the result into a warning.
QNCheckResult checkHostileInput(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<std::string> notes;
  for (const int32_t block : {1, 64, 1024}) {
    QNRenderPlan plan;
    plan.block_size = block;
    // Block size 1 renders only 4000 samples, which is already 4000 process calls; the larger
    // sizes render 20000.
    plan.samples = block == 1 ? 4000 : 20000;
    // Every block size gets input from the same seed.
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
    // Noted here and checked only after all three sizes have run.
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

// First gathers the sample-stream input and output pins from a short-lived instance. It then
// renders once as a reference, and once for each output-input pair with that output placed on the
// input's buffer.
QNCheckResult checkOutputAliasing(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  {
    QNModuleInstance instance(*library, QNChecking::Guarded);
    instance.readPinTable();
    for (int32_t pin = 0; pin < instance.hostPinCount(); ++pin) {
      if (instance.isSampleStream(pin)) {
        // A pin that reports both directions is counted as an output only.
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
  // Each shared render copies this plan, seed included, so any difference in output comes from the
  // shared buffer alone.
  const QNRenderOutcome reference = Render::runInFreshThread(*library, plan);
  std::vector<std::string> differences;
  // Two outputs and three inputs give six renders.
  for (const int32_t output : outputs) {
    for (const int32_t input : inputs) {
      QNRenderPlan shared = plan;
      shared.shared = std::make_pair(output, input);
      const QNRenderOutcome outcome = Render::runInFreshThread(*library, shared);
      const std::string which = "output #" + std::to_string(output) + " on input #" +
                                std::to_string(input) + "'s buffer: ";
      // A stray write fails at once. A different output is only collected, and later turns into a
      // warning.
      if (auto problem = QNProblemOf(outcome, QNRenderAspect::OutsideWrites); !problem.empty()) {
        return QNCheckResult::fail(which + problem);
      }
      if (auto difference = Render::firstDifference(reference, outcome); !difference.empty()) {
        differences.push_back(which + "differs at " + difference);
      }
    }
  }
  if (!differences.empty()) {
    // The reason quotes the first difference; details carry all of them.
    QNCheckResult result = QNCheckResult::warning(
        differences.front() + "; the interface does not promise in-place processing, but hosts "
                              "that share buffers will hear this");
    result.details = differences;
    return result;
  }
  return QNCheckResult::pass("each output sharing each input's buffer gives the same output");
}

// Watches the floating-point control state at load, at makeModule, at every call of a render and
// at unload, starting from both the current state and flush-to-zero. The first change found ends
// the check.
QNCheckResult checkFloatingPointState(const QNCheckContext &context) {
  // The probe's own state comes back however the check ends: the next check may run here.
  struct Restore {
    QNFloatingPointState state = QNFloatingPointState::current();
    ~Restore() { state.restore(); }
  } const restore;
  // Loading runs the library's initialisers, unloading its finalisers: both are its calls too.
  const QNFloatingPointState initial = QNFloatingPointState::current();
  auto library = Support::load(context);
  // The state must read exactly as it did before loading.
  if (const QNFloatingPointState loaded = QNFloatingPointState::current(); !(loaded == initial)) {
    return QNCheckResult::fail("loading the library changed " + loaded.describeChangeFrom(initial));
  }
  // The first pass uses the state as found; the second starts from flush-to-zero.
  for (const bool flushing : {false, true}) {
    const QNFloatingPointState host =
        flushing ? QNFloatingPointState::flushingToZero() : QNFloatingPointState::current();
    const std::string which =
        flushing ? "host running with flush-to-zero: " : "host in the default state: ";
    // makeModule is watched here; every later call inside the render.
    host.restore();
    {
      // The instance is destroyed at the end of this scope, before the render makes its own.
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
    // The render starts each call from the host's state, so a change is charged to the call that
    // made it.
    plan.fp_state = host;
    // An event between blocks, so the event callback is watched like every other call.
    plan.between_blocks = [](QNModuleInstance &instance) {
      QNEvent event{};
      event.time_stamp = instance.sampleClock() + 3;
      event.event_type = EV_DATA;
      instance.postEvent(event);
    };
    const QNRenderOutcome outcome = Render::runInFreshThread(*library, plan);
    // fp_changes counts calls, not bits, and first_fp_change names the first call that changed the
    // state.
    if (outcome.findings.fp_changes != 0) {
      return QNCheckResult::fail(which + std::to_string(outcome.findings.fp_changes) +
                                 " calls left the floating-point control state changed, first " +
                                 outcome.findings.first_fp_change +
                                 "; the host's code runs on with whatever a module leaves");
    }
  }
  // The flush-to-zero pass left this thread in that state. Restoring the initial state lets the
  // unload be compared against the same start as the load.
  initial.restore();
  // Releasing the library here runs its finalisers before the state is read again.
  library.reset();
  if (const QNFloatingPointState unloaded = QNFloatingPointState::current();
      !(unloaded == initial)) {
    return QNCheckResult::fail("unloading the library changed " +
                               unloaded.describeChangeFrom(initial));
  }
  return QNCheckResult::pass("SSE control bits and x87 control word unchanged by loading, every "
                             "call and unloading, from the default state and from flush-to-zero "
                             "(status flags may be raised)");
}

// Every call into the module compared with the process-wide state as the call found it, so a
// finding names the call that left the state changed.
class ProcessStateWatch {
public:
  // Takes a fresh snapshot. Each after compares against the most recent before.
  void before() { m_before = QNProcessState::current(); }
  void after(const std::string &call) {
    // Each change is prefixed with the call, as in "makeModule left the current directory: '/a' ->
    // '/b'".
    for (const std::string &change : QNProcessState::current().changesFrom(m_before)) {
      m_findings.push_back(call + " left " + change);
    }
  }
  const std::vector<std::string> &findings() const { return m_findings; }

private:
  QNProcessState m_before;
  std::vector<std::string> m_findings;
};

// Needs nothing of the runner: the runner's own look at the module would make the first calls
// before the watch starts.
QNCheckResult checkProcessState(const QNCheckContext &context) {
  // Every step is bracketed by before and after: load, getModuleProperties, makeModule, each
  // watched call, then unload. Each finding therefore names the step that caused it.
  ProcessStateWatch watch;
  watch.before();
  auto library = Support::load(context);
  watch.after("loading the library");
  watch.before();
  (void)library->describe(0);
  watch.after("getModuleProperties");
  constexpr int32_t kBlock = 256;
  constexpr int kBlocks = 16;
  {
    watch.before();
    QNModuleInstance instance(*library, QNChecking::Guarded);
    watch.after("makeModule");
    // The first callback fires before each module call and the second after it. Open, every
    // process call, event delivery, dispatch and close are all bracketed one by one.
    instance.watchCalls({[&](const QNCallSite & /*site*/) { watch.before(); },
                         [&](const QNCallSite &site) { watch.after(QNCallName(site)); }});
    instance.setBlockSize(kBlock);
    instance.setInputProfile(Render::uniform(Support::seedFor(context, "process-state"), 0, 1));
    instance.open();
    // Each of the 16 blocks processes 256 samples, delivers a data event and a streaming pin
    // status, and dispatches MOD_COMMAND_8.
    for (int block = 0; block < kBlocks; ++block) {
      instance.process(kBlock);
      QNDeliverNow(instance, EV_DATA, block, 7, nullptr);
      QNDeliverNow(instance, EV_PIN_STATUS, PIN_STATUS_STREAMING, 0, nullptr);
      instance.dispatch(MOD_COMMAND_8);
      context.reportProgress();
    }
    // The instance is destroyed when the scope ends, before the unload is watched.
    instance.close();
  }
  watch.before();
  library.reset();
  watch.after("unloading the library");
  // The reason quotes the first finding; details list every finding in the order the calls were
  // made.
  if (!watch.findings().empty()) {
    QNCheckResult result = QNCheckResult::fail(
        watch.findings().front() +
        "; the host's own code runs on in whatever process-wide state a module leaves");
    result.details = watch.findings();
    return result;
  }
  // kWatched comes from the platform's file, so the text lists exactly what that platform's
  // snapshot holds.
  return QNCheckResult::pass("loading, getModuleProperties, makeModule, every dispatcher call, " +
                             std::to_string(kBlocks) +
                             " blocks with events, MOD_CLOSE and unloading left " +
                             QNProcessState::kWatched + " as they found them");
}

// output-aliasing needs InputAndOutput, so the runner skips it for modules without both pins;
// process-state needs Nothing, as its own comment explains.
std::vector<QNValidatorCheck> robustnessTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"robustness.hostile-input", "NaN, infinities, 1e30 and subnormals: no crash, no stray write",
       HostPractice, Instance, checkHostileInput},
      {"robustness.output-aliasing", "an output sharing its buffer with an input", HostPractice,
       InputAndOutput, checkOutputAliasing},
      {"robustness.fp-state", "the floating-point control state is unchanged after every call",
       HostPractice, Instance, checkFloatingPointState},
      {"robustness.process-state",
       "every call, from loading to unloading, leaves the process-wide state as it found it",
       HostPractice, Nothing, checkProcessState},
  };
}

// Registers the table with the catalog under the group name "robustness".
const QNCheckCatalog::Registrar kRobustnessGroup("robustness", 6, robustnessTable);

} // namespace
