// The checks of an instance's life: open, close, many at once, the library reloaded.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"
#include "QNPlatform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

QNCheckResult checkProcessBeforeOpen(const QNCheckContext &context) {
  const auto library = Support::load(context);
  // Buffers bound as a host would before open, without MOD_OPEN. They are declared before the
  // instance so they outlive its MOD_CLOSE: a module may touch its pins while it closes.
  std::vector<std::unique_ptr<QNGuardedBuffer>> buffers;
  QNModuleInstance instance(*library, QNChecking::Guarded);
  instance.readPinTable();
  // Inputs hold ordinary values, not the marker: a routine that passes a NaN marker through (a
  // gain, say) would write the marker's own bits back and go unseen.
  for (const QNPinInfo &pin : instance.pins()) {
    buffers.push_back(std::make_unique<QNGuardedBuffer>(256));
    if (pin.direction == DIR_INPUT) {
      for (size_t i = 0; i < buffers.back()->size(); ++i) {
        (*buffers.back())[i] = 0.25f + static_cast<float>(i) / 1024.0f;
      }
    }
    if (pin.datatype == DT_FSAMPLE && pin.variable_ptr != nullptr) {
      float *address = buffers.back()->data();
      std::memcpy(pin.variable_ptr, &address, sizeof address);
    }
  }
  QNPlugin *record = instance.record();
  // An empty slot is record.fields' finding; a host skips it, as the host core does.
  if (record->process_routine == nullptr) {
    return QNCheckResult::pass("the process slot is empty before MOD_OPEN, so nothing runs (the "
                               "empty slot is record.fields' finding)");
  }
  std::vector<std::vector<float>> before;
  before.reserve(buffers.size());
  for (const auto &buffer : buffers) {
    before.emplace_back(buffer->storage().begin(), buffer->storage().end());
  }
  for (const auto &[position, count] :
       std::array<std::pair<int32_t, int32_t>, 3>{{{0, 256}, {0, 0}, {16, 64}}}) {
    record->process_routine(record->object, position, count);
  }
  for (size_t pin = 0; pin < buffers.size(); ++pin) {
    if (buffers[pin]->firstChangeOutside(before[pin], 0, 0) != QNGuardedBuffer::kNone) {
      return QNCheckResult::fail("pin '" + instance.pinName(static_cast<int32_t>(pin)) +
                                 "' written before MOD_OPEN; until open the process slot holds "
                                 "a routine that does nothing" +
                                 kRequiredByInterface);
    }
  }
  return QNCheckResult::pass("the process slot does nothing before MOD_OPEN");
}

QNCheckResult checkPinCounts(const QNCheckContext &context) {
  const auto library = Support::load(context);
  int32_t declared = 0;
  {
    QNModuleInstance instance(*library, QNChecking::Guarded);
    declared = static_cast<int32_t>(instance.readPinTable().size());
  }
  for (const int32_t count : {declared, declared - 1, 0, declared + 3}) {
    if (count < 0) {
      continue;
    }
    QNRenderPlan plan;
    plan.host_pins = count;
    // Below the declared count the module is only opened and closed: what it does with pins
    // it lacks is its own business.
    plan.samples = count >= declared ? 4096 : 0;
    const QNRenderOutcome outcome = QNCheckRender::runInFreshThread(*library, plan);
    const std::string which = "host pin count " + std::to_string(count) + ": ";
    if (outcome.findings.outside_writes != 0) {
      return QNCheckResult::fail(which + outcome.findings.first_outside_write);
    }
    if (outcome.unwritten != 0) {
      Render::noteUnwrittenCause(outcome);
      return QNCheckResult::fail(which + outcome.first_unwritten);
    }
    if (outcome.close_result != 1) {
      return QNCheckResult::fail(which + "MOD_CLOSE answered " +
                                 std::to_string(outcome.close_result) + kRequiredByInterface);
    }
  }
  return QNCheckResult::pass("opened with " + std::to_string(declared) +
                             " declared pins and host counts equal, below (open and close only) "
                             "and above");
}

// One instance's whole life, as short as a host makes it: created, opened, one block, closed.
// Returns MOD_CLOSE's answer.
int32_t useOnce(const QNModuleLibrary &library) {
  QNModuleInstance instance(library, QNChecking::Guarded);
  instance.setBlockSize(64);
  instance.open();
  instance.process(64);
  return instance.close();
}

QNCheckResult checkOpenCloseRepeated(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const auto cycle = [&] { return useOnce(*library); };
  for (int warm = 0; warm < 16; ++warm) {
    cycle();
  }
  constexpr int kCycles = 500;
  const auto before = Support::moduleBlocksHeld();
  for (int i = 0; i < kCycles; ++i) {
    context.reportProgress();
    if (const int32_t closed = cycle(); closed != 1) {
      return QNCheckResult::fail("MOD_CLOSE answered " + std::to_string(closed) + ", expected 1" +
                                 kRequiredByInterface);
    }
  }
  if (!before) {
    return QNCheckResult::pass(std::to_string(kCycles) + " create/open/process/close cycles; " +
                               Support::kNotCounted);
  }
  if (const int64_t kept = *Support::moduleBlocksHeld() - *before; kept > 0) {
    return QNCheckResult::fail(
        std::to_string(kCycles) + " create/open/close cycles kept " + std::to_string(kept) +
        " heap blocks taken by the module (" + std::to_string(kept / kCycles) +
        " per cycle): MOD_CLOSE must free what the instance took" + kRequiredByInterface);
  }
  return QNCheckResult::pass(std::to_string(kCycles) +
                             " create/open/process/close cycles; every heap block the module "
                             "took was given back");
}

// Descriptors and handles are the system's, and a host that opens and closes instances for hours
// runs out of them when each instance keeps one: counted across many lives, as the heap is.
QNCheckResult checkDescriptorsKept(const QNCheckContext &context) {
  const auto library = Support::load(context);
  for (int warm = 0; warm < 4; ++warm) {
    useOnce(*library);
  }
  constexpr int kCycles = 50;
  const QNPlatform::HeldObjects before = QNPlatform::heldObjects();
  for (int i = 0; i < kCycles; ++i) {
    context.reportProgress();
    useOnce(*library);
  }
  const QNPlatform::HeldObjects after = QNPlatform::heldObjects();
  if (after.total > before.total) {
    const size_t kept = after.total - before.total;
    std::string kinds;
    for (const auto &[kind, count] : after.by_kind) {
      const auto was = before.by_kind.find(kind);
      const size_t earlier = was != before.by_kind.end() ? was->second : 0;
      if (count > earlier) {
        kinds += (kinds.empty() ? ": " : ", ") + std::to_string(count - earlier) + " " + kind;
      }
    }
    return QNCheckResult::fail(std::to_string(kCycles) + " create/open/process/close cycles kept " +
                               std::to_string(kept) + " " + QNPlatform::kHeldObjects + " open (" +
                               std::to_string(kept / kCycles) + " per cycle)" + kinds +
                               "; MOD_CLOSE must give back what the instance took, or a host "
                               "that opens and closes instances runs out of them");
  }
  return QNCheckResult::pass(std::to_string(kCycles) +
                             " create/open/process/close cycles kept no " +
                             QNPlatform::kHeldObjects + " open");
}

// Opens instances alive at once, processes them in turn, closes them in random order. Each
// instance opened, processed or closed is progress: under an emulated loader a module that starts
// a thread per instance takes many seconds for all of them, and is slow, not hung.
std::string liveTogether(const QNModuleLibrary &library, int instances, uint64_t seed,
                         const QNCheckContext &context) {
  std::vector<std::unique_ptr<QNModuleInstance>> alive;
  // Records and objects apart: a record may well be its object's first member.
  std::set<void *> records;
  std::set<void *> objects;
  for (int i = 0; i < instances; ++i) {
    alive.push_back(std::make_unique<QNModuleInstance>(library, QNChecking::Guarded));
    records.insert(alive.back()->record());
    objects.insert(alive.back()->record()->object);
    alive.back()->setBlockSize(32);
    alive.back()->open();
    context.reportProgress();
  }
  if (records.size() != static_cast<size_t>(instances) ||
      objects.size() != static_cast<size_t>(instances)) {
    return "live instances share records or objects; every makeModule creates an instance "
           "independent of all others" +
           std::string(kRequiredByInterface);
  }
  for (int round = 0; round < 4; ++round) {
    for (auto &instance : alive) {
      instance->process(32);
      context.reportProgress();
    }
  }
  std::mt19937_64 random(seed);
  std::shuffle(alive.begin(), alive.end(), random);
  for (auto &instance : alive) {
    if (instance->findings().outside_writes != 0) {
      return instance->findings().first_outside_write;
    }
    if (const int32_t closed = instance->close(); closed != 1) {
      return "MOD_CLOSE answered " + std::to_string(closed) + kRequiredByInterface;
    }
    context.reportProgress();
  }
  return {};
}

QNCheckResult checkManyInstances(const QNCheckContext &context) {
  const auto library = Support::load(context);
  // Where the whole machine is emulated, a module whose instances each keep a thread that wakes
  // every few milliseconds spends minutes in thread switches at 256 instances; 32 still show
  // instances that share what they must not, and leaks that grow with their number.
  const bool emulated = Support::machineEmulated();
  const int instances = emulated ? 32 : 256;
  const std::string fewer = emulated ? " (256 on the hardware itself; the whole machine is "
                                       "emulated here, where thread switches are slow)"
                                     : "";
  const uint64_t seed = QNCheckSupport::seedFor(context, "many");
  // The first round grows what the host and the module keep for good (tables, thread state).
  if (auto problem = liveTogether(*library, instances, seed, context); !problem.empty()) {
    return QNCheckResult::fail(problem);
  }
  const auto before = Support::moduleBlocksHeld();
  if (auto problem = liveTogether(*library, instances, seed + 1, context); !problem.empty()) {
    return QNCheckResult::fail(problem);
  }
  const std::string done = std::to_string(instances) +
                           " instances alive at once, processed in turn, closed in random order, "
                           "twice" +
                           fewer;
  if (!before) {
    return QNCheckResult::pass(done + "; " + Support::kNotCounted);
  }
  if (const int64_t kept = *Support::moduleBlocksHeld() - *before; kept > 0) {
    return QNCheckResult::fail(std::to_string(instances) +
                               " instances closed in random order kept " + std::to_string(kept) +
                               " heap blocks taken by the module" + kRequiredByInterface);
  }
  return QNCheckResult::pass(done + "; every heap block the module took was given back");
}

QNCheckResult checkLoadUnload(const QNCheckContext &context) {
  // Enough to see a module that breaks at its second load or drifts from one load to the next;
  // what a load could keep for good (a thread slot, a thread) other checks observe directly, so
  // no number of loads has to run it out.
  constexpr int kRounds = 10;
  std::string first_name;
  for (int round = 0; round < kRounds; ++round) {
    // A load takes a while under some loaders (Wine in emulation): each is progress, not a hang.
    context.reportProgress();
    const auto library = Support::load(context);
    const QNModuleDescription description = library->describe(0);
    if (round == 0) {
      first_name = description.name;
    } else if (description.name != first_name) {
      return QNCheckResult::fail("after reloading, the module's name changed");
    }
    QNModuleInstance instance(*library, QNChecking::Guarded);
    instance.setBlockSize(64);
    instance.open();
    instance.process(64);
    instance.close();
  }
  return QNCheckResult::pass("loaded, used and unloaded " + std::to_string(kRounds) + " times");
}

// These checks look for per-thread state lost to the loader; a module whose fresh instances differ
// anyway fails processing.determinism instead.
constexpr const char *kFreshThreadsDiffer =
    "two fresh instances in fresh threads already differ after one load (see "
    "processing.determinism)";

// A short render at the default inputs: enough for a module's first draws from any per-thread
// state to show in its output.
QNRenderPlan threadStatePlan() {
  QNRenderPlan plan;
  plan.block_size = 64;
  plan.samples = 64;
  return plan;
}

// A thread that exists before the library is loaded gets no notification from the platform's
// loader (on Windows, no thread attach); per-thread state must start afresh there all the same.
QNCheckResult checkThreadBeforeLoad(const QNCheckContext &context) {
  const QNRenderPlan plan = threadStatePlan();
  QNRenderOutcome reference;
  {
    const auto library = Support::load(context);
    reference = Render::runInFreshThread(*library, plan);
    if (!Render::firstDifference(reference, Render::runInFreshThread(*library, plan)).empty()) {
      return QNCheckResult::skipped(kFreshThreadsDiffer);
    }
  }
  // The thread starts first; another thread loads the library while it waits, and ends.
  const QNRenderOutcome earlier = Support::inFreshThread([&] {
    std::unique_ptr<QNModuleLibrary> library;
    Support::inFreshThread([&] {
      library = Support::load(context);
      return true;
    });
    QNRenderOutcome outcome = Render::run(*library, plan);
    library.reset();
    return outcome;
  });
  if (auto difference = Render::firstDifference(reference, earlier); !difference.empty()) {
    return QNCheckResult::fail("an instance in a thread started before the library was loaded "
                               "differs from one in a thread started after it, at " +
                               difference +
                               "; such a thread gets no thread-attach notification, and its "
                               "per-thread state must start afresh all the same");
  }
  return QNCheckResult::pass("a thread started before the library was loaded renders as a fresh "
                             "thread started after it");
}

// Hosts load and unload a library many times in one process. Whatever the library takes per load
// (a TLS slot on Windows, a thread key elsewhere) must go back at unload, or after some hundred
// loads the slots run out and per-thread state ends up shared between threads. Running them out
// is not needed to see it: the slot the system hands out next (the lowest free one) must be the
// same before a load and after its unload, so a slot kept shows at the very next load. The first
// load may leave slots of the runtime's for good; each load after it must give back what it took,
// and each load renders in two fresh threads that must each render as the very first.
QNCheckResult checkReloadThreadState(const QNCheckContext &context) {
  constexpr int kLoads = 4; // the first settles the runtime's slots; three must then give back
  const QNRenderPlan plan = threadStatePlan();
  QNRenderOutcome reference;
  long settled_slot = 0;
  for (int load = 0; load < kLoads; ++load) {
    context.reportProgress();
    const long slot_before = QNPlatform::nextThreadSlot();
    {
      const auto library = Support::load(context);
      for (int thread = 0; thread < 2; ++thread) {
        const QNRenderOutcome outcome = Render::runInFreshThread(*library, plan);
        if (load == 0 && thread == 0) {
          reference = outcome;
          continue;
        }
        auto difference = Render::firstDifference(reference, outcome);
        if (load == 0 && !difference.empty()) {
          return QNCheckResult::skipped(kFreshThreadsDiffer);
        }
        if (!difference.empty()) {
          return QNCheckResult::fail(
              "after " + std::to_string(load) + " loads, unloads and renders, fresh thread " +
              std::to_string(thread + 1) + " of load " + std::to_string(load + 1) +
              " differs from the first at " + difference +
              "; per-thread state must start afresh in every thread however often the library "
              "was loaded (a library must free its per-thread storage when it is unloaded)");
        }
      }
    }
    const long slot_after = QNPlatform::nextThreadSlot();
    if (load == 0) {
      settled_slot = slot_after;
    } else if (slot_after != slot_before || slot_after != settled_slot) {
      QNCheckResult kept = QNCheckResult::fail(
          "load " + std::to_string(load + 1) +
          " kept a thread-local storage slot after it "
          "was unloaded: the next free slot was " +
          std::to_string(slot_before) + " before the load and " + std::to_string(slot_after) +
          " after the unload (-1: none left); a library must free its per-thread storage "
          "when it is unloaded, or a host that reloads it runs out of slots");
#if defined(_WIN32)
      // The cause authors meet most, and cannot see in their own code.
      kept.details.push_back(
          "most likely cause, in a DLL built with mingw: thread_local or __thread, which mingw "
          "emulates with a slot it takes at first use and never frees (seen with libgcc linked "
          "statically); keep per-thread state in the instance, or take a slot with TlsAlloc "
          "when the DLL is loaded and give it back with TlsFree when it is unloaded");
#endif
      return kept;
    }
  }
  return QNCheckResult::pass(std::to_string(kLoads) +
                             " loads, each rendering in two fresh threads: every thread started "
                             "afresh, and every unload after the first gave the thread-local "
                             "storage slots it took back");
}

// The threads of this process that were not among before, once they have had up to a second to
// end: a thread that was told to stop and joined may linger in the system's tables a moment.
std::vector<unsigned long> threadsLeftSince(const std::vector<unsigned long> &before,
                                            const QNCheckContext &context) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const std::vector<unsigned long> now = QNPlatform::threadIds();
    std::vector<unsigned long> left;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(left));
    if (left.empty() || std::chrono::steady_clock::now() > deadline) {
      return left;
    }
    context.reportProgress();
    QNPlatform::sleepMilliseconds(10);
  }
}

// "thread 4242 ('worker')", "threads 4242 and 4243".
std::string threadsText(const std::vector<unsigned long> &threads) {
  std::string text = threads.size() == 1 ? "thread " : "threads ";
  for (size_t i = 0; i < threads.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == threads.size() ? " and " : ", ") + std::to_string(threads[i]);
    if (const std::string name = QNPlatform::threadName(threads[i]); !name.empty()) {
      text += " ('" + name + "')";
    }
  }
  return text;
}

// A host unloads a library once its last instance is closed; a thread of the module still running
// then runs code that is gone, and the host crashes some time later, far from the cause.
// Needs nothing of the runner, whose own instance could leave a thread before the count starts.
QNCheckResult checkThreadsEnded(const QNCheckContext &context) {
  const std::vector<unsigned long> before_load = QNPlatform::threadIds();
  auto library = Support::load(context);
  // A thread the library starts as it loads may run until it is unloaded.
  const std::vector<unsigned long> loaded = QNPlatform::threadIds();
  for (int round = 0; round < 2; ++round) {
    QNModuleInstance instance(*library, QNChecking::Guarded);
    instance.setBlockSize(64);
    instance.open();
    for (int block = 0; block < 4; ++block) {
      instance.process(64);
    }
    instance.close();
    if (const auto left = threadsLeftSince(loaded, context); !left.empty()) {
      // Unloading now would crash the probe in the module's own thread and hide this finding.
      (void)library.release();
      return QNCheckResult::fail("the module's " + threadsText(left) +
                                 (left.size() == 1 ? " is" : " are") +
                                 " still running after MOD_CLOSE; an instance must end the "
                                 "threads it started before its close returns, or the host "
                                 "that unloads the library crashes in them");
    }
  }
  library.reset();
  if (const auto left = threadsLeftSince(before_load, context); !left.empty()) {
    return QNCheckResult::fail("the library's " + threadsText(left) +
                               (left.size() == 1 ? " is" : " are") +
                               " still running after it was unloaded; a library must end the "
                               "threads it started before its unloading is done");
  }
  return QNCheckResult::pass("no thread of the module outlived MOD_CLOSE (two instances opened, "
                             "processed and closed), none of the library outlived its unloading");
}

std::vector<QNValidatorCheck> lifecycleTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"lifecycle.process-before-open", "the process slot writes nothing before MOD_OPEN",
       Interface, Instance, checkProcessBeforeOpen},
      {"lifecycle.pin-count", "open with host pin counts equal to, below and above the table",
       Interface, Instance, checkPinCounts},
      {"lifecycle.open-close-repeated", "create, open and close repeated; nothing leaks", Interface,
       Instance, checkOpenCloseRepeated},
      {"lifecycle.many-instances", "many instances alive at once", Interface, Instance,
       checkManyInstances},
      {"lifecycle.descriptors-kept",
       "create, open and close repeated; no descriptor or handle kept", HostPractice, Instance,
       checkDescriptorsKept},
      {"lifecycle.load-unload", "the library loaded and unloaded repeatedly", HostPractice,
       Instance, checkLoadUnload},
      {"lifecycle.thread-before-load",
       "a thread started before the library was loaded starts per-thread state afresh",
       HostPractice, Output, checkThreadBeforeLoad},
      {"lifecycle.reload-thread-state",
       "loads, renders and unloads; no thread slot kept, per-thread state stays per thread",
       HostPractice, Output, checkReloadThreadState},
      {"lifecycle.threads-ended",
       "no thread the module started still runs after MOD_CLOSE or after unloading", HostPractice,
       Nothing, checkThreadsEnded},
  };
}

const QNCheckCatalog::Registrar kLifecycleGroup("lifecycle", 4, lifecycleTable);

} // namespace
