// The checks of the process path: the process routine and the event callback take no heap
// allocation, no lock or wait, no sleep, no file or console I/O and, on Linux, no system call at
// all. The probe's watcher sees the calls (see probe/QNModuleWatcher.cpp, and for Windows
// QNModuleWatcherWindows.cpp, which watches a DLL's imports); these checks render
// on a thread whose system calls are watched and report what the module called, and from where.
#include "QNCheckCatalog.h"
#include "QNCheckRender.h"
#include "QNCheckSupport.h"
#include "QNModuleCall.h"
#include "QNModuleInstance.h"
#include "QNPlatform.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#endif

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

struct ProcessPathWatch {
  bool system_calls_watched = false;
  std::array<uint64_t, kRealtimeRules> counts{};
  std::array<QNRealtimeEvent, QNModuleWatch::kKeptEvents> events{};
  size_t kept = 0;
  // Named while the library is loaded: where each call came from, and the frames behind it.
  std::array<std::string, QNModuleWatch::kKeptEvents> where;
  std::array<std::optional<QNCallStack>, QNModuleWatch::kKeptEvents> stacks;
  uint64_t host_calls = 0; // host callback calls from inside the process path
};

// Renders with events, once to warm up (a thread's first touch of module storage may allocate)
// and once watched. System calls are watched on a thread of its own that never ends, since a
// thread's end makes calls with its signals blocked; it parks until the probe exits.
ProcessPathWatch watchProcessPath(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNRenderPlan plan;
  plan.samples = 20000;
  plan.pattern = QNBlockPattern::RandomSplits;
  plan.seed = Support::seedFor(context, "realtime");
  plan.input = Render::uniform(plan.seed, 0.0f, 1.0f);
  // Events between blocks, so the event callback runs on the process path too.
  const auto postingEvents = [](ProcessPathWatch &into) {
    return [&into](QNModuleInstance &instance) {
      QNEvent event{};
      event.time_stamp = instance.sampleClock() + 7;
      event.event_type = EV_DATA;
      instance.postEvent(event);
      into.host_calls = instance.counters().calls_while_processing;
    };
  };
  ProcessPathWatch watch;
#if defined(_WIN32)
  plan.between_blocks = postingEvents(watch);
  // No system calls are watched on Windows, so the thread ends as usual; the toolchain's default
  // thread model has no std::thread, and the platform file starts it.
  Support::inFreshThread([&] {
    Render::run(*library, plan);
    QNModuleWatch::clearRealtime();
    Render::run(*library, plan);
    watch.counts = QNModuleWatch::realtimeCounts();
    watch.kept = QNModuleWatch::takeRealtimeEvents(watch.events);
    return true;
  });
#else
  // What the watched thread shares with its waiter lives as long as either needs it: a thread
  // that stays parked must not touch the waiter's stack once the waiter has gone on.
  struct Handover {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    ProcessPathWatch watch;
  };
  const auto handover = std::make_shared<Handover>();
  std::thread worker([handover, &library, &plan, &postingEvents] {
    ProcessPathWatch seen;
    {
      QNModuleInstance instance(*library, QNChecking::Guarded);
      seen.system_calls_watched = QNModuleWatch::watchSystemCallsOfThisThread(
          reinterpret_cast<const void *>(instance.record()->dispatcher_callback));
    }
    QNRenderPlan watched = plan;
    watched.between_blocks = postingEvents(seen);
    Render::run(*library, watched);
    QNModuleWatch::clearRealtime();
    Render::run(*library, watched);
    seen.counts = QNModuleWatch::realtimeCounts();
    seen.kept = QNModuleWatch::takeRealtimeEvents(seen.events);
    const bool park = seen.system_calls_watched;
    {
      const std::lock_guard lock(handover->mutex);
      handover->watch = std::move(seen);
      handover->done = true;
      // Notified under the lock: the waiter cannot return, and take the signal with it, before.
      handover->done_signal.notify_one();
    }
    if (park) {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
  });
  {
    std::unique_lock lock(handover->mutex);
    handover->done_signal.wait(lock, [&] { return handover->done; });
    watch = std::move(handover->watch);
  }
  if (watch.system_calls_watched) {
    worker.detach();
  } else {
    worker.join();
  }
#endif
  for (size_t i = 0; i < watch.kept; ++i) {
    const QNRealtimeEvent &event = watch.events[i];
    // A sanitizer's hooks cannot tell who called: the module's first frame on the stack did.
    const void *caller =
        event.caller != nullptr
            ? event.caller
            : Support::firstFrameIn(event.stack.data(), event.depth, context.library);
    watch.where[i] = Support::whereIs(caller);
    watch.stacks[i] =
        Support::stackBehind(caller, event.stack.data(), event.depth, context.library);
  }
  return watch;
}

QNCheckResult verdict(const ProcessPathWatch &watch, std::initializer_list<QNRealtimeRule> rules,
                      const std::string &rule_text, const std::string &passed) {
  uint64_t total = 0;
  for (const QNRealtimeRule rule : rules) {
    total += watch.counts[static_cast<size_t>(rule)];
  }
  std::string host_calls = "; " + std::to_string(watch.host_calls) +
                           " host callback calls from the process path (information)";
  if (total == 0) {
    return QNCheckResult::pass(passed + host_calls);
  }
  std::vector<std::string> details;
  std::vector<QNCallStack> stacks;
  for (size_t i = 0; i < watch.kept; ++i) {
    const QNRealtimeEvent &event = watch.events[i];
    bool wanted = false;
    for (const QNRealtimeRule rule : rules) {
      wanted = wanted || event.rule == rule;
    }
    if (wanted && details.size() < 4) {
      details.push_back(
          std::string(event.what) +
          (event.number >= 0 ? " (number " + std::to_string(event.number) + ")" : std::string()) +
          " called from " + watch.where[i]);
      if (watch.stacks[i] && stacks.size() < QNCallStack::kMaxPerCheck) {
        stacks.push_back(*watch.stacks[i]);
      }
    }
  }
  QNCheckResult result =
      QNCheckResult::fail(std::to_string(total) + " calls on the process path, first " +
                          (details.empty() ? std::string("unknown") : details.front()) + "; " +
                          rule_text + kRequiredByInterface);
  result.details = details;
  result.stacks = stacks;
  return result;
}

QNCheckResult checkNoAllocation(const QNCheckContext &context) {
  if (!QNModuleWatch::counted()) {
    return QNCheckResult::skipped(Support::kNotCounted);
  }
  return verdict(watchProcessPath(context), {QNRealtimeRule::Allocation},
                 "the process routine and the event callback allocate nothing",
                 "no heap allocation or free in the process routine or the event callback");
}

QNCheckResult checkNoLock(const QNCheckContext &context) {
  if (!QNModuleWatch::counted()) {
    return QNCheckResult::skipped(Support::kNotCounted);
  }
  return verdict(watchProcessPath(context), {QNRealtimeRule::Lock, QNRealtimeRule::Sleep},
                 "no lock, wait or sleep lies on the process path",
                 "no lock, wait or sleep in the process routine or the event callback");
}

QNCheckResult checkNoSystemCall(const QNCheckContext &context) {
  if (!QNModuleWatch::counted()) {
    return QNCheckResult::skipped(Support::kNotCounted);
  }
  const ProcessPathWatch watch = watchProcessPath(context);
#if defined(_WIN32)
  // The Win32 probe sees the module's calls into the system through its own import table: file,
  // console and debugger I/O, kernel objects, threads (see probe/QNModuleWatcherWindows.cpp).
  return verdict(watch, {QNRealtimeRule::InputOutput, QNRealtimeRule::SystemCall},
                 "no file or console I/O and no call into the system lies on the process path",
                 "no file, console or kernel-object call in the process routine or the event "
                 "callback (the module's imports watched)");
#else
  if (!watch.system_calls_watched) {
    return QNCheckResult::skipped(
        "system calls are watched on x86-64 Linux and, through the module's imports, on Windows");
  }
  return verdict(watch, {QNRealtimeRule::InputOutput, QNRealtimeRule::SystemCall},
                 "no file or console I/O and no host round trip that blocks lies on the process "
                 "path",
                 "no system call in the process routine or the event callback");
#endif
}

// A page the process routine touches for the first time costs the audio thread a trip through the
// system's fault handler (and, for memory never touched at all, a page to be cleared): the same
// stall as an allocation, unseen by the heap. After a warm-up, every block should run in memory
// it has touched before. Only the module's own calls are measured, and only after the host has
// filled the block's buffers; a few faults the system causes on its own (pages moved or merged
// behind the process's back) are allowed for.
QNCheckResult checkNoPageFault(const QNCheckContext &context) {
  if (!QNPlatform::pageFaults()) {
    return QNCheckResult::skipped("this system does not tell a thread's page faults");
  }
  constexpr int kWarmBlocks = 32;
  constexpr int kBlocks = 256;
  constexpr int kAllowedBlocks = kBlocks / 16;
  const auto library = Support::load(context);
  QNModuleInstance instance(*library, QNChecking::Guarded);
  instance.setBlockSize(256);
  instance.setInputProfile(Render::uniform(Support::seedFor(context, "page-faults"), 0, 1));
  uint64_t before = 0;
  uint64_t in_block = 0;
  const auto onPath = [](const QNCallSite &site) {
    return site.kind == QNCallKind::Process || site.kind == QNCallKind::Event;
  };
  instance.watchCalls({[&](const QNCallSite &site) {
                         if (onPath(site)) {
                           before = *QNPlatform::pageFaults();
                         }
                       },
                       [&](const QNCallSite &site) {
                         if (onPath(site)) {
                           in_block += *QNPlatform::pageFaults() - before;
                         }
                       }});
  instance.open();
  uint64_t total = 0;
  int faulting_blocks = 0;
  int first_faulting = -1;
  for (int block = 0; block < kWarmBlocks + kBlocks; ++block) {
    in_block = 0;
    instance.process(256);
    if (block >= kWarmBlocks && in_block > 0) {
      total += in_block;
      if (faulting_blocks++ == 0) {
        first_faulting = block + 1;
      }
    }
    context.reportProgress();
  }
  instance.close();
  if (faulting_blocks > kAllowedBlocks) {
    return QNCheckResult::fail(
        "after " + std::to_string(kWarmBlocks) + " blocks of warm-up, the process routine " +
        "touched memory it had not touched before in " + std::to_string(faulting_blocks) + " of " +
        std::to_string(kBlocks) + " blocks (" + std::to_string(total) +
        " page faults, first in block " + std::to_string(first_faulting) +
        "); each is a stall of the audio thread in the system's fault handler: memory for the "
        "process path belongs in open, touched there once");
  }
  return QNCheckResult::pass("after " + std::to_string(kWarmBlocks) +
                             " blocks of warm-up, page faults inside the module's calls in " +
                             std::to_string(faulting_blocks) + " of " + std::to_string(kBlocks) +
                             " blocks (" + std::to_string(kAllowedBlocks) +
                             " allowed for the "
                             "system's own)");
}

std::vector<QNValidatorCheck> realtimeTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"realtime.no-allocation", "no heap allocation or free on the process path", Interface,
       Instance, checkNoAllocation},
      {"realtime.no-lock", "no lock, wait or sleep on the process path", Interface, Instance,
       checkNoLock},
      {"realtime.no-system-call", "no system call (I/O included) on the process path", Interface,
       Instance, checkNoSystemCall},
      {"realtime.no-page-fault", "after a warm-up, the process path touches no fresh memory",
       HostPractice, Instance, checkNoPageFault},
  };
}

const QNCheckCatalog::Registrar kRealtimeGroup("realtime", 7, realtimeTable);

} // namespace
