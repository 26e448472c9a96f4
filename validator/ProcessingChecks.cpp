// The checks of the process routine: every sample written, nothing else touched, any rate,
// any block size, block boundaries that change nothing, the same output every time.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"
#include "QNPlatform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

std::string formatRate(float rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g Hz", static_cast<double>(rate));
  return text;
}

// The plans the basic processing checks share: block sizes and patterns, at 44.1 kHz.
std::vector<QNNamedPlan> blockPlans(const QNCheckContext &context) {
  std::vector<QNNamedPlan> plans;
  const QNInputProfile noise = Render::uniform(Support::seedFor(context, "blocks"), 0.0f, 1.0f);
  for (const int32_t size : {1, 2, 17, 1024, 2027, 16384}) {
    QNRenderPlan plan;
    plan.block_size = size;
    plan.samples = size < 64 ? 3000 : std::max<int64_t>(int64_t{3} * size, 20000);
    plan.input = noise;
    plans.push_back({"block size " + std::to_string(size), plan});
  }
  for (const QNBlockPattern pattern : {QNBlockPattern::RandomSizes, QNBlockPattern::RandomSplits}) {
    QNRenderPlan plan;
    plan.block_size = 4096;
    plan.samples = 40000;
    plan.pattern = pattern;
    plan.seed = Support::seedFor(context, "pattern");
    plan.input = noise;
    plans.push_back({pattern == QNBlockPattern::RandomSizes ? "random block sizes"
                                                            : "random splits within blocks",
                     plan});
  }
  QNRenderPlan defaults; // the inputs a host feeds from the pins' default texts
  defaults.samples = 20000;
  plans.push_back({"default inputs", defaults});
  return plans;
}

QNCheckResult checkOutputsWritten(const QNCheckContext &context) {
  return QNRunPlans(context, blockPlans(context), {QNRenderAspect::Unwritten},
                    "a module must write every output sample of every block, the host does not "
                    "clear them",
                    "every output sample written, checked against a marker");
}

QNCheckResult checkGuardZones(const QNCheckContext &context) {
  return QNRunPlans(context, blockPlans(context), {QNRenderAspect::OutsideWrites},
                    std::string("a call may write only [position, position + count)") +
                        kRequiredByInterface,
                    "nothing written outside the block or into the guard zones");
}

QNCheckResult checkInputsUntouched(const QNCheckContext &context) {
  return QNRunPlans(context, blockPlans(context), {QNRenderAspect::InputChanges},
                    "input buffers belong to the host and may feed other modules",
                    "no input sample changed");
}

QNCheckResult checkSampleRates(const QNCheckContext &context) {
  std::vector<QNNamedPlan> plans;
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
  return QNRunPlans(context, plans,
                    {QNRenderAspect::Unwritten, QNRenderAspect::OutsideWrites,
                     QNRenderAspect::InputChanges, QNRenderAspect::NonFinite},
                    "the interface lets a host set any sample rate",
                    "16 sample rates from 1 Hz to 768 kHz, fractional ones included");
}

QNCheckResult checkBlockSizes(const QNCheckContext &context) {
  return QNRunPlans(context, blockPlans(context),
                    {QNRenderAspect::Unwritten, QNRenderAspect::OutsideWrites,
                     QNRenderAspect::InputChanges, QNRenderAspect::NonFinite},
                    "a host may call with any count up to the block size it set",
                    "block sizes 1, 2, 17, 1024, 2027, 16384 and random sizes and splits");
}

std::vector<QNNamedPlan> inputRangePlans(const QNCheckContext &context) {
  const uint64_t seed = Support::seedFor(context, "ranges");
  std::vector<QNNamedPlan> plans;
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

QNCheckResult checkFiniteOutput(const QNCheckContext &context) {
  return QNRunPlans(context, inputRangePlans(context), {QNRenderAspect::NonFinite},
                    "finite input must give finite output, or the next module receives NaN",
                    "finite output for finite inputs of several ranges");
}

QNCheckResult checkSubnormalOutput(const QNCheckContext &context) {
  const auto library = Support::load(context);
  for (const QNNamedPlan &named : inputRangePlans(context)) {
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
  const uint64_t seed = Support::seedFor(context, "split");
  struct Pair {
    const char *name;
    int32_t block_size;
    int64_t samples;
    QNBlockPattern whole;
    QNBlockPattern split;
  };
  // Each split render is compared with the render of the same blocks, one call each: the block
  // size the module is told stays the same, only where its blocks are split changes.
  constexpr std::array<Pair, 5> kPairs{{
      {"one block of 40000 split at random", 40000, 40000, QNBlockPattern::Fixed,
       QNBlockPattern::FixedSplits},
      {"blocks of 4096 split at random", 4096, 40000, QNBlockPattern::Fixed,
       QNBlockPattern::FixedSplits},
      {"random blocks up to 997 split at random", 997, 40000, QNBlockPattern::RandomSizes,
       QNBlockPattern::RandomSplits},
      {"random blocks up to 4096 split at random", 4096, 40000, QNBlockPattern::RandomSizes,
       QNBlockPattern::RandomSplits},
      {"blocks of 1024 in calls of one sample", 1024, 5000, QNBlockPattern::Fixed,
       QNBlockPattern::FixedSingles},
  }};
  for (size_t round = 0; round < kPairs.size(); ++round) {
    const Pair &pair = kPairs[round];
    QNRenderPlan plan;
    plan.block_size = pair.block_size;
    plan.samples = pair.samples;
    plan.input = Render::uniform(seed, 0.0f, 1.0f);
    plan.seed = seed + round;
    plan.pattern = pair.whole;
    const QNRenderOutcome whole = Render::runInFreshThread(*library, plan);
    plan.pattern = pair.split;
    const QNRenderOutcome split = Render::runInFreshThread(*library, plan);
    if (auto difference = Render::firstDifference(whole, split); !difference.empty()) {
      QNCheckResult result = QNCheckResult::fail(
          std::string(pair.name) + ": differs from the same blocks in one call each at " +
          difference +
          "; hosts split blocks wherever events fall, so the output must not depend on where a "
          "block is split");
      result.plot = Render::differencePlot(whole, split);
      return result;
    }
  }
  return QNCheckResult::pass(std::to_string(kPairs.size()) +
                             " split renders agree bit for bit with the same blocks unsplit");
}

QNCheckResult checkDeterminism(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNRenderPlan plan;
  plan.samples = 30000;
  plan.input = Render::uniform(Support::seedFor(context, "determinism"), 0.0f, 1.0f);
  const QNRenderOutcome first = Render::runInFreshThread(*library, plan);
  const QNRenderOutcome second = Render::runInFreshThread(*library, plan);
  if (auto difference = Render::firstDifference(first, second); !difference.empty()) {
    QNCheckResult result =
        QNCheckResult::fail("two fresh instances, each in a fresh thread, differ at " + difference +
                            "; the same input must give the same output");
    result.plot = Render::differencePlot(first, second);
    return result;
  }
  // In one thread, a second instance may continue state the first left (a per-thread sequence).
  QNRenderOutcome same_thread;
  same_thread = Support::inFreshThread([&] {
    Render::run(*library, plan);
    return Render::run(*library, plan);
  });
  if (!Render::firstDifference(first, same_thread).empty()) {
    return QNCheckResult::pass("two fresh instances in fresh threads agree bit for bit; instances "
                               "in one thread share state, which is allowed");
  }
  return QNCheckResult::pass("two fresh instances in fresh threads agree bit for bit");
}

// Several instances processed at once, each on a thread of its own, as a host with several
// processing threads runs them. Work that passes through memory the instances share shows only
// when two calls overlap, and a call is short beside the host's work around it. Rounds of two
// kinds make them overlap:
// - aligned: every thread waits right before each call of its process routine until the others
//   have come to the same call, and the calls start together (what several processors overlap);
// - held, where the system can hold a thread still: now and then the first instance's thread is
//   held while it stands inside the module's code, and the second instance runs one whole call
//   meanwhile. A machine of one processor (or one so busy it acts like one) overlaps calls only
//   this way.
// A thread that ends early (its instance refused, say) stops counting, so none waits for it.
struct ParallelRenders {
  static constexpr size_t kAlignedCalls = 256;

  const QNModuleLibrary *library = nullptr;
  std::vector<QNRenderPlan> plans;
  std::vector<QNRenderOutcome> outcomes;
  std::vector<std::exception_ptr> failures;
  std::atomic<int> present{0};
  std::array<std::atomic<int>, kAlignedCalls> arrivals{};
  // Calls that began while another instance's call was running: what the check can see at all.
  // A loaded machine may run the threads one after another however they start.
  std::atomic<int> inside{0};
  std::atomic<uint64_t> overlapped{0};

  // A held round: the module's code, the first instance's thread and where it stands, the calls
  // the second instance may begin and has ended.
  bool held = false;
  std::pair<uintptr_t, uintptr_t> module_code{0, 0};
  std::atomic<uintptr_t> first_thread{0};
  std::atomic<bool> first_in_call{false};
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_done{false};
  std::atomic<int> second_may_begin{0};
  std::atomic<int> second_ended{0};
  std::atomic<bool> second_stuck{false};
  // Whole calls of the second instance made while the first stood still inside the module: the
  // overlaps that are sure to be real (the others may have begun while the first was still in
  // the host's code around its call).
  std::atomic<uint64_t> held_calls{0};

  void awaitOthers(size_t call) {
    if (call >= arrivals.size()) {
      return;
    }
    arrivals[call].fetch_add(1);
    for (int spins = 0; arrivals[call].load() < present.load(); ++spins) {
      if (spins % 1024 == 1023) {
        QNPlatform::sleepMilliseconds(0); // gives a busy machine's other threads their turn
      }
    }
  }

  // The second instance's calls wait for the first to be held, until its render is over.
  void awaitHeldFirst() {
    while (!first_done.load()) {
      int allowed = second_may_begin.load();
      if (allowed > 0 && second_may_begin.compare_exchange_weak(allowed, allowed - 1)) {
        return;
      }
      QNPlatform::sleepMilliseconds(1);
    }
  }

  // While the first instance's thread stands still inside the module: one whole call of the
  // second. It takes no lock and no memory, since the held thread may hold the heap's. A module
  // whose instances wait for each other (a lock of its own) is let go after a while.
  static void whileFirstHeld(void *context) {
    auto &renders = *static_cast<ParallelRenders *>(context);
    const int ended = renders.second_ended.load();
    renders.second_may_begin.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (renders.second_ended.load() == ended && !renders.second_done.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        renders.second_stuck.store(true);
        return;
      }
      QNPlatform::sleepMilliseconds(0);
    }
    if (renders.second_ended.load() != ended) {
      renders.held_calls.fetch_add(1);
    }
  }

  // Looks in on the first instance's thread every millisecond or so while it renders.
  void holdFirstNowAndThen() {
    for (;;) {
      QNPlatform::sleepMilliseconds(1);
      if (first_done.load() || second_done.load() || second_stuck.load()) {
        return;
      }
      const uintptr_t thread = first_thread.load();
      if (thread != 0 && first_in_call.load()) {
        QNPlatform::holdIfIn(thread, module_code.first, module_code.second, whileFirstHeld, this);
      }
    }
  }

  static void renderOne(void *context, int index) {
    auto &renders = *static_cast<ParallelRenders *>(context);
    const auto slot = static_cast<size_t>(index);
    if (slot == renders.plans.size()) {
      renders.holdFirstNowAndThen();
      return;
    }
    const bool first = renders.held && slot == 0;
    const bool second = renders.held && slot == 1;
    if (first) {
      renders.first_thread.store(QNPlatform::holdableSelf());
    }
    QNRenderPlan plan = renders.plans[slot];
    size_t call = 0;
    plan.before_open = [&renders, &call, first, second](QNModuleInstance &instance) {
      instance.watchCalls({[&renders, &call, first, second](const QNCallSite &site) {
                             if (site.kind != QNCallKind::Process) {
                               return;
                             }
                             if (!renders.held) {
                               renders.awaitOthers(call++);
                             } else if (second) {
                               renders.awaitHeldFirst();
                             }
                             if (renders.inside.fetch_add(1) > 0) {
                               renders.overlapped.fetch_add(1);
                             }
                             if (first) {
                               renders.first_in_call.store(true);
                             }
                           },
                           [&renders, first, second](const QNCallSite &site) {
                             if (site.kind != QNCallKind::Process) {
                               return;
                             }
                             if (first) {
                               renders.first_in_call.store(false);
                             }
                             renders.inside.fetch_sub(1);
                             if (second) {
                               renders.second_ended.fetch_add(1);
                             }
                           }});
    };
    try {
      renders.outcomes[slot] = Render::run(*renders.library, plan);
    } catch (...) {
      renders.failures[slot] = std::current_exception();
    }
    if (first) {
      renders.first_done.store(true);
    }
    if (second) {
      renders.second_done.store(true);
    }
    renders.present.fetch_sub(1);
  }
};

// Instances of one library share its code and its static data. A host processes several at once
// on several threads; each must give what it gives alone, so no instance's work may pass through
// memory another instance uses at the same time (a static scratch buffer, say).
QNCheckResult checkParallelInstances(const QNCheckContext &context) {
  constexpr int kInstances = 4;
  // Three rounds, and more while too few calls ran at the same time to show shared memory: a
  // fault of this kind shows within the first overlapping calls, but a busy machine may give few.
  constexpr int kRounds = 3;
  constexpr int kMaxRounds = 24;
  constexpr uint64_t kWantedOverlaps = 32;
  // Where threads can be held, also this many calls made while another stood still inside the
  // module: on one processor the counted overlaps may all have begun in the host's code.
  constexpr uint64_t kWantedHeldCalls = 8;
  uint64_t overlapped = 0;
  uint64_t held_calls = 0;
  int rounds = 0;
  const auto library = Support::load(context);
  std::vector<QNRenderPlan> plans(kInstances);
  std::vector<QNRenderOutcome> solo;
  for (size_t i = 0; i < plans.size(); ++i) {
    // Each instance its own input, so work that passes through shared memory shows.
    plans[i].block_size = 256;
    plans[i].samples = 16384;
    plans[i].input = Render::uniform(Support::seedFor(context, "parallel") + i, 0.0f,
                                     1.0f + static_cast<float>(i));
    solo.push_back(Render::runInFreshThread(*library, plans[i]));
  }
  // The extra rounds may at most double the check's time: where no thread can be held, a machine
  // of one processor (or one so busy it acts like one) overlaps calls only when it preempts one,
  // and no number of rounds changes that.
  // Where threads can be held, every other round is a held one.
  const auto module_code =
      QNPlatform::imageRange(reinterpret_cast<const void *>(library->exports().makeModule));
  const bool can_hold = module_code.first != module_code.second;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Clock::duration required{};
  const auto another = [&] {
    if (rounds < kRounds) {
      return true;
    }
    if (rounds == kRounds) {
      required = Clock::now() - start;
    }
    const bool too_few =
        overlapped < kWantedOverlaps || (can_hold && held_calls < kWantedHeldCalls);
    return rounds < kMaxRounds && too_few && Clock::now() - start < 3 * required;
  };
  for (; another(); ++rounds) {
    context.reportProgress();
    ParallelRenders renders;
    renders.library = library.get();
    renders.plans = plans;
    renders.outcomes.resize(plans.size());
    renders.failures.resize(plans.size());
    renders.present.store(kInstances);
    renders.held = can_hold && rounds % 2 == 1;
    renders.module_code = module_code;
    QNPlatform::runInFreshThreads(renders.held ? kInstances + 1 : kInstances,
                                  ParallelRenders::renderOne, &renders);
    QNPlatform::releaseHoldable(renders.first_thread.load());
    overlapped += renders.overlapped.load();
    held_calls += renders.held_calls.load();
    std::vector<std::string> differences;
    std::string which;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (renders.failures[i]) {
        std::rethrow_exception(renders.failures[i]);
      }
      if (auto difference = Render::firstDifference(solo[i], renders.outcomes[i]);
          !difference.empty()) {
        which += (which.empty() ? "" : ", ") + std::to_string(i + 1);
        differences.push_back("instance " + std::to_string(i + 1) + " from " + difference +
                              " (alone vs at once)");
      }
    }
    if (!differences.empty()) {
      QNCheckResult result = QNCheckResult::fail(
          "of " + std::to_string(kInstances) + " instances processed at once on " +
          std::to_string(kInstances) + " threads, " +
          (differences.size() == 1 ? "instance " : "instances ") + which +
          " did not give what each gives alone: " + differences.front() +
          "; instances must share no working memory, since hosts process several at once");
      result.details = differences;
      return result;
    }
  }
  const std::string what = std::to_string(kInstances) + " instances processed at once on " +
                           std::to_string(kInstances) + " threads, " + std::to_string(rounds) +
                           " times";
  if (overlapped == 0) {
    return QNCheckResult::skipped(what + ", but no call began while another was running: this "
                                         "machine ran them one after another");
  }
  const std::string held =
      can_hold ? ", " + std::to_string(held_calls) + " of them while it stood still in the module"
               : std::string();
  return QNCheckResult::pass(what + ": each gave its solo render bit for bit (" +
                             std::to_string(overlapped) +
                             " calls began while another instance's was running" + held + ")");
}

std::vector<QNValidatorCheck> processingTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"processing.outputs-written", "every output sample is written (marker pre-fill)",
       HostPractice, Output, checkOutputsWritten},
      {"processing.guard-zones", "no write outside the block (guard zones around every buffer)",
       Interface, Instance, checkGuardZones},
      {"processing.inputs-untouched", "input buffers are not modified", HostPractice, Instance,
       checkInputsUntouched},
      {"processing.sample-rates", "sample rates from 1 Hz to 768 kHz, fractional ones included",
       Interface, Output, checkSampleRates},
      {"processing.block-sizes", "block sizes 1, 2, 17, 1024, 2027, 16384 and random per call",
       Interface, Output, checkBlockSizes},
      {"processing.finite-output", "finite input gives finite output", HostPractice, Output,
       checkFiniteOutput},
      {"processing.subnormal-output", "no subnormal output (a warning)", HostPractice, Output,
       checkSubnormalOutput},
      {"processing.split-block", "blocks split at random give the bits of the same blocks whole",
       HostPractice, Output, checkSplitBlocks},
      {"processing.determinism", "two fresh instances in fresh threads give identical output",
       HostPractice, Output, checkDeterminism},
      {"processing.parallel-instances",
       "instances processed at once on several threads each give their solo render", HostPractice,
       Output, checkParallelInstances},
  };
}

const QNCheckCatalog::Registrar kProcessingGroup("processing", 5, processingTable);

} // namespace
