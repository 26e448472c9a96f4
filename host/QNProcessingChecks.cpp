// The checks of the process routine, and what hosts of audio-rate modules rely on beyond the
// interface's letter: block boundaries, threads, hostile input, in-place buffers, FPU state, cost.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNProbeRender.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNProbeRender;

// Appended to a rule when the interface itself states it, as opposed to host practice.
constexpr const char *kInterface = " (required by the interface)";

// Formats with %g, so 44100 shows as "44100 Hz" and 44099.5 as "44099.5 Hz".
std::string formatRate(float rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g Hz", static_cast<double>(rate));
  return text;
}

// A render plan with the label that failures and warnings put in front of their message.
struct NamedPlan {
  std::string name;
  QNRenderPlan plan;
};

// The plans the basic processing checks share: block sizes and patterns, at 44.1 kHz.
std::vector<NamedPlan> blockPlans(const QNCheckContext &context) {
  std::vector<NamedPlan> plans;
  // One noise profile in [0, 1) serves every plan here, so all of them feed the same input
  // sequence.
  const QNInputProfile noise = Render::uniform(Support::seedFor(context, "blocks"), 0.0f, 1.0f);
  for (const int32_t size : {1, 2, 17, 1024, 2027, 16384}) {
    QNRenderPlan plan;
    plan.block_size = size;
    // Small blocks render 3000 samples to keep thousands of calls affordable. Larger ones render
    // at least three blocks and at least 20000 samples, so 1024 and 2027 give 20000 and 16384
    // gives 49152.
    plan.samples = size < 64 ? 3000 : std::max<int64_t>(int64_t{3} * size, 20000);
    plan.input = noise;
    plans.push_back({"block size " + std::to_string(size), plan});
  }
  for (const QNBlockPattern pattern : {QNBlockPattern::RandomSizes, QNBlockPattern::RandomSplits}) {
    QNRenderPlan plan;
    plan.block_size = 4096;
    plan.samples = 40000;
    plan.pattern = pattern;
    // Both patterns start from one seed, but RandomSplits also draws split lengths from it, so the
    // two layouts agree only in their first block's size.
    plan.seed = Support::seedFor(context, "pattern");
    plan.input = noise;
    plans.push_back({pattern == QNBlockPattern::RandomSizes ? "random block sizes"
                                                            : "random splits within blocks",
                     plan});
  }
  QNRenderPlan defaults; // the inputs a host feeds from the pins' default texts
  // No input profile is set, so run falls back to the pins' default texts.
  defaults.samples = 20000;
  plans.push_back({"default inputs", defaults});
  return plans;
}

// What one render shows, by the check that owns it.
enum class Aspect { Unwritten, OutsideWrites, InputChanges, NonFinite };

// Returns an empty string when the render shows nothing wrong for this aspect, or else a count and
// the first occurrence; callers treat empty as passed.
std::string problemOf(const QNRenderOutcome &outcome, Aspect aspect) {
  switch (aspect) {
  case Aspect::Unwritten:
    return outcome.unwritten != 0
               ? std::to_string(outcome.unwritten) + " output samples not written, first " +
                     outcome.first_unwritten
               : "";
  case Aspect::OutsideWrites:
    return outcome.findings.outside_writes != 0
               ? std::to_string(outcome.findings.outside_writes) +
                     " calls wrote outside the block, first " + outcome.findings.first_outside_write
               : "";
  case Aspect::InputChanges:
    return outcome.findings.input_changes != 0
               ? std::to_string(outcome.findings.input_changes) +
                     " calls changed an input, first " + outcome.findings.first_input_change
               : "";
  case Aspect::NonFinite:
    return outcome.non_finite != 0
               ? std::to_string(outcome.non_finite) + " non-finite output samples, first " +
                     outcome.first_non_finite
               : "";
  }
  return {};
}

// Reads only the pin table of a fresh, unopened instance to see whether any pin is an output
// sample stream; without one, a render has nothing to inspect.
bool hasOutputs(const QNModuleLibrary &library) {
  QNProbeInstance probe(library);
  probe.readPinTable();
  for (int32_t pin = 0; pin < probe.hostPinCount(); ++pin) {
    if (probe.isOutput(pin) && probe.isSampleStream(pin)) {
      return true;
    }
  }
  return false;
}

// Loads the module once and renders each plan in a fresh thread, checking the aspects in the order
// given. The first plan and aspect with a problem end the check with a failure that names the plan
// and closes with the rule. A module without outputs is skipped before any render.
QNCheckResult runPlans(const QNCheckContext &context, const std::vector<NamedPlan> &plans,
                       const std::vector<Aspect> &aspects, const std::string &rule,
                       const std::string &passed) {
  const auto library = Support::load(context);
  if (!hasOutputs(*library)) {
    return QNCheckResult::skipped("the module has no sample-stream output");
  }
  for (const NamedPlan &named : plans) {
    const QNRenderOutcome outcome = Render::runInFreshThread(*library, named.plan);
    for (const Aspect aspect : aspects) {
      if (auto problem = problemOf(outcome, aspect); !problem.empty()) {
        return QNCheckResult::fail(named.name + ": " + problem + "; " + rule);
      }
    }
  }
  // The count in the pass message is the number of plans; blockPlans gives 9.
  return QNCheckResult::pass(passed + " (" + std::to_string(plans.size()) + " renders)");
}

// Relies on the marker pre-fill: any sample still holding the marker after its block counts as
// unwritten.
QNCheckResult checkOutputsWritten(const QNCheckContext &context) {
  return runPlans(context, blockPlans(context), {Aspect::Unwritten},
                  "a module must write every output sample of every block, the host does not "
                  "clear them",
                  "every output sample written, checked against a marker");
}

// The probe detects the stray writes; this check reads only the outside_writes count it reports.
QNCheckResult checkGuardZones(const QNCheckContext &context) {
  return runPlans(context, blockPlans(context), {Aspect::OutsideWrites},
                  std::string("a call may write only [position, position + count)") + kInterface,
                  "nothing written outside the block or into the guard zones");
}

QNCheckResult checkInputsUntouched(const QNCheckContext &context) {
  return runPlans(context, blockPlans(context), {Aspect::InputChanges},
                  "input buffers belong to the host and may feed other modules",
                  "no input sample changed");
}

// Each of the 16 rates renders 16 blocks of 512 samples with the same noise, so the renders differ
// only in the rate.
QNCheckResult checkSampleRates(const QNCheckContext &context) {
  std::vector<NamedPlan> plans;
  for (const float rate :
       {1.0f, 7.25f, 8000.0f, 11025.0f, 22050.0f, 32000.0f, 44100.0f, 44099.5f, 48000.0f, 88200.0f,
        96000.0f, 176400.0f, 192000.0f, 384000.0f, 705600.0f, 768000.0f}) {
    QNRenderPlan plan;
    plan.sample_rate = rate;
    plan.block_size = 512;
    plan.samples = 8192;
    plan.input = Render::uniform(Support::seedFor(context, "rates"), 0.0f, 1.0f);
    plans.push_back({formatRate(rate), plan});
  }
  // The aspects are checked in order, so a rate that leaves samples unwritten fails on that before
  // its non-finite samples are looked at.
  return runPlans(
      context, plans,
      {Aspect::Unwritten, Aspect::OutsideWrites, Aspect::InputChanges, Aspect::NonFinite},
      "the interface lets a host set any sample rate",
      "16 sample rates from 1 Hz to 768 kHz, fractional ones included");
}

// Reuses the plans of the basic checks but holds each render to all four aspects.
QNCheckResult checkBlockSizes(const QNCheckContext &context) {
  return runPlans(
      context, blockPlans(context),
      {Aspect::Unwritten, Aspect::OutsideWrites, Aspect::InputChanges, Aspect::NonFinite},
      "a host may call with any count up to the block size it set",
      "block sizes 1, 2, 17, 1024, 2027, 16384 and random sizes and splits");
}

// Builds nine plans: four input ranges at two rates each, plus one with default inputs. All ranges
// share one seed, so each range scales the same unit values.
std::vector<NamedPlan> inputRangePlans(const QNCheckContext &context) {
  const uint64_t seed = Support::seedFor(context, "ranges");
  std::vector<NamedPlan> plans;
  const std::array<std::pair<const char *, std::pair<float, float>>, 4> ranges{{
      {"inputs in [0, 1)", {0.0f, 1.0f}},
      {"inputs in [-1, 1)", {-1.0f, 1.0f}},
      {"inputs in [-1000, 1000)", {-1000.0f, 1000.0f}},
      {"inputs in [0, 10)", {0.0f, 10.0f}},
  }};
  for (const auto &[name, range] : ranges) {
    for (const float rate : {44100.0f, 48000.0f}) {
      QNRenderPlan plan;
      plan.sample_rate = rate;
      plan.samples = 30000;
      plan.input = Render::uniform(seed, range.first, range.second);
      plans.push_back({std::string(name) + " at " + formatRate(rate), plan});
    }
  }
  QNRenderPlan defaults;
  defaults.samples = 30000;
  plans.push_back({"default inputs", defaults});
  return plans;
}

// A marker sample counts as unwritten, not as non-finite, so skipped samples do not fail this
// check.
QNCheckResult checkFiniteOutput(const QNCheckContext &context) {
  return runPlans(context, inputRangePlans(context), {Aspect::NonFinite},
                  "finite input must give finite output, or the next module receives NaN",
                  "finite output for finite inputs of several ranges");
}

// Walks the same plans as the finite-output check but only warns, at the first plan with subnormal
// output, giving its count and first sample.
QNCheckResult checkSubnormalOutput(const QNCheckContext &context) {
  const auto library = Support::load(context);
  if (!hasOutputs(*library)) {
    return QNCheckResult::skipped("the module has no sample-stream output");
  }
  for (const NamedPlan &named : inputRangePlans(context)) {
    const QNRenderOutcome outcome = Render::runInFreshThread(*library, named.plan);
    if (outcome.subnormal != 0) {
      return QNCheckResult::warning(named.name + ": " + std::to_string(outcome.subnormal) +
                                    " subnormal output samples, first " + outcome.first_subnormal +
                                    "; they slow down every module downstream");
    }
  }
  return QNCheckResult::pass("no subnormal output for inputs of several ranges");
}

QNCheckResult checkSplitBlocks(const QNCheckContext &context) {
  const auto library = Support::load(context);
  if (!hasOutputs(*library)) {
    return QNCheckResult::skipped("the module has no sample-stream output");
  }
  // The reference renders all 40000 samples in a single call, so its block size must equal the
  // whole length.
  constexpr int64_t kSamples = 40000;
  QNRenderPlan whole;
  whole.block_size = static_cast<int32_t>(kSamples);
  whole.samples = kSamples;
  whole.input = Render::uniform(Support::seedFor(context, "split"), 0.0f, 1.0f);
  const QNRenderOutcome reference = Render::runInFreshThread(*library, whole);
  std::vector<NamedPlan> variants;
  // Three split renders: the first with blocks of up to 4096, the others of up to 997 with
  // different seeds, so block edges fall at different samples each time.
  for (int round = 0; round < 3; ++round) {
    QNRenderPlan split = whole;
    split.block_size = round == 0 ? 4096 : 997;
    split.pattern = QNBlockPattern::RandomSplits;
    split.seed = Support::seedFor(context, "split") + static_cast<uint64_t>(round);
    variants.push_back({"random splits " + std::to_string(round + 1), split});
  }
  // One sample per call renders only 5000 samples, which keeps 5000 calls affordable.
  QNRenderPlan single = whole;
  single.block_size = 1;
  single.samples = 5000;
  variants.push_back({"one sample per call", single});
  for (const NamedPlan &variant : variants) {
    QNRenderOutcome outcome = Render::runInFreshThread(*library, variant.plan);
    // Each variant compares against its own copy of the reference, cut to the variant's length;
    // otherwise the 5000-sample render would differ in length.
    QNRenderOutcome expected = reference;
    for (auto &samples : expected.outputs) {
      samples.resize(std::min<size_t>(samples.size(), static_cast<size_t>(variant.plan.samples)));
    }
    // Inputs depend only on the absolute sample, so any difference comes from how the module
    // handles block boundaries.
    if (auto difference = Render::firstDifference(expected, outcome); !difference.empty()) {
      return QNCheckResult::fail(variant.name + " differ from one whole block at " + difference +
                                 "; hosts split blocks wherever events fall, so the output must "
                                 "not depend on block boundaries");
    }
  }
  return QNCheckResult::pass("one block of 40000 samples and 4 split renders agree bit for bit");
}

// Two renders of one plan, each on its own fresh thread, must match bit for bit or the check
// fails.
QNCheckResult checkDeterminism(const QNCheckContext &context) {
  const auto library = Support::load(context);
  if (!hasOutputs(*library)) {
    return QNCheckResult::skipped("the module has no sample-stream output");
  }
  QNRenderPlan plan;
  plan.samples = 30000;
  plan.input = Render::uniform(Support::seedFor(context, "determinism"), 0.0f, 1.0f);
  const QNRenderOutcome first = Render::runInFreshThread(*library, plan);
  const QNRenderOutcome second = Render::runInFreshThread(*library, plan);
  if (auto difference = Render::firstDifference(first, second); !difference.empty()) {
    return QNCheckResult::fail("two fresh instances, each in a fresh thread, differ at " +
                               difference + "; the same input must give the same output");
  }
  // In one thread, a second instance may continue state the first left (a per-thread sequence).
  QNRenderOutcome same_thread;
  // The first render in this thread only leaves state behind; the second, compared with the
  // fresh-thread render, shows whether instances in one thread affect each other.
  std::thread worker([&] {
    Render::run(*library, plan);
    same_thread = Render::run(*library, plan);
  });
  worker.join();
  // A difference here does not fail the check; it only changes the pass message.
  if (!Render::firstDifference(first, same_thread).empty()) {
    return QNCheckResult::pass("two fresh instances in fresh threads agree bit for bit; instances "
                               "in one thread share state, which is allowed");
  }
  return QNCheckResult::pass("two fresh instances in fresh threads agree bit for bit");
}

// Fails only on stray writes or changed inputs. Unwritten output becomes a note, and the first
// note is reported as a warning. Non-finite and subnormal output are not looked at.
QNCheckResult checkHostileInput(const QNCheckContext &context) {
  const auto library = Support::load(context);
  if (!hasOutputs(*library)) {
    return QNCheckResult::skipped("the module has no sample-stream output");
  }
  std::vector<std::string> notes;
  for (const int32_t block : {1, 64, 1024}) {
    QNRenderPlan plan;
    plan.block_size = block;
    // Block size 1 renders 4000 samples and the others 20000; all three use one seed and so see
    // the same hostile sequence.
    plan.samples = block == 1 ? 4000 : 20000;
    plan.input = Render::hostile(Support::seedFor(context, "hostile"));
    const QNRenderOutcome outcome = Render::runInFreshThread(*library, plan);
    const std::string which = "block size " + std::to_string(block) + ": ";
    for (const Aspect aspect : {Aspect::OutsideWrites, Aspect::InputChanges}) {
      if (auto problem = problemOf(outcome, aspect); !problem.empty()) {
        return QNCheckResult::fail(which + problem +
                                   " with NaN, infinite, huge and subnormal "
                                   "inputs");
      }
    }
    if (auto problem = problemOf(outcome, Aspect::Unwritten); !problem.empty()) {
      notes.push_back(which + problem);
    }
  }
  if (!notes.empty()) {
    return QNCheckResult::warning(notes.front() + " with hostile inputs");
  }
  return QNCheckResult::pass("NaN, infinities, 1e30 and subnormals on every input: no crash, no "
                             "write outside the buffers");
}

// Renders once with separate buffers, then once for every output and input pair with the output
// placed on the input's buffer. The plan and seed stay the same, so layouts and inputs match the
// reference.
QNCheckResult checkOutputAliasing(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  {
    QNProbeInstance probe(*library);
    probe.readPinTable();
    for (int32_t pin = 0; pin < probe.hostPinCount(); ++pin) {
      // A pin reported as both output and input is treated as an output.
      if (probe.isSampleStream(pin)) {
        if (probe.isOutput(pin)) {
          outputs.push_back(pin);
        } else if (probe.isInput(pin)) {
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
      // inspect treats the first pin of the pair as the output whose markers mean nothing.
      shared.shared = std::make_pair(output, input);
      const QNRenderOutcome outcome = Render::runInFreshThread(*library, shared);
      const std::string which = "output #" + std::to_string(output) + " on input #" +
                                std::to_string(input) + "'s buffer: ";
      // A stray write fails at once; a differing output is only collected.
      if (auto problem = problemOf(outcome, Aspect::OutsideWrites); !problem.empty()) {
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
    // Every differing pair goes into the details, and the first also into the message.
    result.details = differences;
    return result;
  }
  return QNCheckResult::pass("each output sharing each input's buffer gives the same output");
}

// Two passes, from the default state and from flush-to-zero. Each first checks that constructing
// an instance leaves the restored state unchanged. It then renders with fp_state set, so run
// restores that state on the worker thread and the probe counts calls that leave it changed.
QNCheckResult checkFloatingPointState(const QNCheckContext &context) {
  const auto library = Support::load(context);
  for (const bool flushing : {false, true}) {
    const QNFloatingPointState host =
        flushing ? QNFloatingPointState::flushingToZero() : QNFloatingPointState::current();
    const std::string which =
        flushing ? "host running with flush-to-zero: " : "host in the default state: ";
    // makeModule is watched here; every later call inside the render.
    host.restore();
    {
      QNProbeInstance probe(*library);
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
  QNFloatingPointState::current().restore();
#if defined(__i386__)
  // The message names the controls watched on the build platform, which include the x87 control
  // word on 32-bit x86.
  const char *watched = "SSE control bits and x87 control word";
#else
  const char *watched = "SSE control bits";
#endif
  return QNCheckResult::pass(std::string(watched) +
                             " unchanged by every call, from the default state and from "
                             "flush-to-zero (status flags may be raised)");
}

// Declared ahead so that costPerSample, defined first, can call it.
double timeProcessing(const QNModuleLibrary &library, int32_t block_size, uint64_t seed);

// Nanoseconds per sample of the bare process routine, blocks of block_size over a fixed input,
// in a thread of its own.
double costPerSample(const QNModuleLibrary &library, int32_t block_size, uint64_t seed) {
  // Timing runs on a thread of its own that is joined before returning, with any exception
  // rethrown on the caller's thread.
  double result = 0.0;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      result = timeProcessing(library, block_size, seed);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return result;
}

// Opens an instance and fills one block of each sample-stream input once. It then calls the
// process routine straight through the plug-in record rather than probe.process, so only the
// module's own work is timed.
double timeProcessing(const QNModuleLibrary &library, int32_t block_size, uint64_t seed) {
  {
    QNProbeInstance probe(library);
    probe.readPinTable();
    probe.setBlockSize(block_size);
    probe.open();
    const QNInputProfile input = Render::uniform(seed, 0.0f, 1.0f);
    for (int32_t pin = 0; pin < probe.hostPinCount(); ++pin) {
      if (probe.isInput(pin) && probe.isSampleStream(pin)) {
        for (int32_t i = 0; i < block_size; ++i) {
          probe.buffer(pin)[static_cast<size_t>(i)] = input(pin, static_cast<uint64_t>(i));
        }
      }
    }
    QNPlugin *record = probe.record();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    uint64_t samples = 0;
    // Calls go in batches of 64, so the clock is read once per batch. Timing stops only after at
    // least 150 ms and at least 2^20 samples, so blocks of 16 take at least 1024 batches.
    do {
      for (int call = 0; call < 64; ++call) {
        record->process_routine(record->object, 0, block_size);
      }
      samples += 64 * static_cast<uint64_t>(block_size);
    } while (Clock::now() - start < std::chrono::milliseconds(150) || samples < (1u << 20));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Seconds times 1e9 over samples gives nanoseconds per sample; 0.2 s over 2^21 samples is
    // about 95.4 ns.
    return seconds * 1e9 / static_cast<double>(samples);
  }
}

QNCheckResult checkCost(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const uint64_t seed = Support::seedFor(context, "cost");
  // Both sizes use the same seed. The 1024 figure is stored as the measurement and the 16 figure
  // only appears in the text; the check never fails.
  const double large = costPerSample(*library, 1024, seed);
  const double small = costPerSample(*library, 16, seed);
  char text[160];
  std::snprintf(text, sizeof text, "%.2f ns per sample in blocks of 1024, %.2f in blocks of 16",
                large, small);
  QNCheckResult result = QNCheckResult::pass(text);
  result.ns_per_sample = large;
  return result;
}

} // namespace

// Each entry pairs an identifier and description with its basis and the function that runs it; the
// basis says whether the interface states the rule, hosts rely on it, or it only measures.
std::vector<QNValidatorCheck> QNCheckCatalog::processingChecks() {
  using enum QNCheckBasis;
  return {
      {"processing.outputs-written", "every output sample is written (marker pre-fill)",
       HostPractice, checkOutputsWritten},
      {"processing.guard-zones", "no write outside the block (guard zones around every buffer)",
       Interface, checkGuardZones},
      {"processing.inputs-untouched", "input buffers are not modified", HostPractice,
       checkInputsUntouched},
      {"processing.sample-rates", "sample rates from 1 Hz to 768 kHz, fractional ones included",
       Interface, checkSampleRates},
      {"processing.block-sizes", "block sizes 1, 2, 17, 1024, 2027, 16384 and random per call",
       Interface, checkBlockSizes},
      {"processing.finite-output", "finite input gives finite output", HostPractice,
       checkFiniteOutput},
      {"processing.subnormal-output", "no subnormal output (a warning)", HostPractice,
       checkSubnormalOutput},
      {"split-block", "one block and random splits of it give identical bits", HostPractice,
       checkSplitBlocks},
      {"determinism", "two fresh instances in fresh threads give identical output", HostPractice,
       checkDeterminism},
      {"hostile-input", "NaN, infinities, 1e30 and subnormals: no crash, no stray write",
       HostPractice, checkHostileInput},
      {"output-aliasing", "an output sharing its buffer with an input", HostPractice,
       checkOutputAliasing},
      {"fp-state", "the floating-point control state is unchanged after every call", HostPractice,
       checkFloatingPointState},
      {"cost", "the process routine's cost in ns per sample", Measurement, checkCost},
  };
}
