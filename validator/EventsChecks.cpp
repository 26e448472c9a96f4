// The checks of the event callback: unknown types, pin status for every pin and for indexes
// outside the table, and events stamped at a block's first and last sample and beyond it.
#include "QNCheckCatalog.h"
#include "QNCheckRender.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include <array>
#include <climits>
#include <string>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

// Event types delivered between blocks; the pass message reports how many there are.
constexpr std::array<int32_t, 11> kUnknownTypes{1,   3,   4,  20,      22,     23,
                                                100, 255, -1, INT_MAX, INT_MIN};

// 16384 samples in blocks of 256 make 64 blocks. The seed depends on part, so each check draws its
// own input, while both renders within one check share it.
QNRenderPlan eventPlan(const QNCheckContext &context, const char *part) {
  QNRenderPlan plan;
  plan.samples = 16384;
  plan.block_size = 256;
  plan.seed = Support::seedFor(context, part);
  plan.input = Render::uniform(plan.seed, 0.0f, 1.0f);
  return plan;
}

// Checks outside writes first, then unwritten output samples, and returns the first problem found;
// empty when there is neither.
std::string writeProblems(const QNRenderOutcome &outcome) {
  for (const QNRenderAspect aspect : {QNRenderAspect::OutsideWrites, QNRenderAspect::Unwritten}) {
    if (auto problem = QNProblemOf(outcome, aspect); !problem.empty()) {
      return problem;
    }
  }
  return {};
}

QNCheckResult checkUnknownTypes(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNRenderPlan plan = eventPlan(context, "unknown-events");
  // The reference render has no hooks. The probed render reuses the same plan with the hook added,
  // so any difference comes from the delivered events.
  const QNRenderOutcome reference = Render::runInFreshThread(*library, plan);
  plan.between_blocks = [](QNModuleInstance &instance) {
    for (const int32_t type : kUnknownTypes) {
      // A pointer that is not to be followed: an unknown type's fields mean nothing.
      QNDeliverNow(instance, type, -7, 0x12345678, reinterpret_cast<void *>(uintptr_t{0x10}));
    }
  };
  const QNRenderOutcome probed = Render::runInFreshThread(*library, plan);
  if (auto problem = writeProblems(probed); !problem.empty()) {
    return QNCheckResult::fail("with unknown event types: " + problem);
  }
  if (auto difference = Render::firstDifference(reference, probed); !difference.empty()) {
    return QNCheckResult::fail("unknown event types changed the output at " + difference +
                               "; a delivered event of any other type is ignored" +
                               kRequiredByInterface);
  }
  return QNCheckResult::pass(std::to_string(kUnknownTypes.size()) +
                             " unknown event types between every block: nothing changed");
}

// Renders twice from one plan: first with every status for every pin the host counts, then, after
// outside_table is set, with six indexes outside the table as well.
QNCheckResult checkPinStatus(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNRenderPlan plan = eventPlan(context, "pin-status");
  bool outside_table = false;
  plan.between_blocks = [&](QNModuleInstance &instance) {
    const int32_t count = instance.hostPinCount();
    for (int32_t pin = 0; pin < count; ++pin) {
      for (const int32_t status : {PIN_STATUS_STEADY, PIN_STATUS_TRANSIENT, PIN_STATUS_STREAMING}) {
        // The pin index travels in the pointer argument, converted through intptr_t.
        QNDeliverNow(instance, EV_PIN_STATUS, status, 0,
                     reinterpret_cast<void *>(static_cast<intptr_t>(pin)));
      }
    }
    if (outside_table) {
      // count and count + 1 are just past the table; the others are far outside it in both
      // directions.
      for (const int32_t pin : {-1, count, count + 1, 1000, INT_MAX, INT_MIN}) {
        QNDeliverNow(instance, EV_PIN_STATUS, PIN_STATUS_STREAMING, 0,
                     reinterpret_cast<void *>(static_cast<intptr_t>(pin)));
      }
    }
  };
  const QNRenderOutcome within = Render::runInFreshThread(*library, plan);
  if (auto problem = writeProblems(within); !problem.empty()) {
    return QNCheckResult::fail("with pin status events for every pin: " + problem +
                               kRequiredByInterface);
  }
  // The lambda captures outside_table by reference, so setting it here changes what the second
  // render sends.
  outside_table = true;
  const QNRenderOutcome outside = Render::runInFreshThread(*library, plan);
  if (auto problem = writeProblems(outside); !problem.empty()) {
    // This failure is not marked as required by the interface; the table lists the check as
    // HostPractice.
    return QNCheckResult::fail("with pin status events for indexes outside the table: " + problem +
                               "; hosts that misname a pin should not corrupt memory");
  }
  return QNCheckResult::pass("pin status events, every status for every pin and six indexes "
                             "outside the table, between every block: no stray write");
}

QNCheckResult checkStamps(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNRenderPlan plan = eventPlan(context, "stamps");
  plan.between_blocks = [&](QNModuleInstance &instance) {
    // The next block's first and last sample, and beyond it.
    const uint32_t clock = instance.sampleClock();
    const int32_t block = instance.blockSize();
    for (const uint32_t stamp :
         {clock, clock + static_cast<uint32_t>(block) - 1, clock + static_cast<uint32_t>(block),
          clock + static_cast<uint32_t>(block) * 3 + 5}) {
      QNEvent event{};
      event.time_stamp = stamp;
      event.event_type = EV_DATA;
      // value_1 carries the stamp itself.
      event.value_1 = static_cast<int32_t>(stamp);
      event.value_2 = -1;
      instance.postEvent(event);
    }
  };
  const QNRenderOutcome outcome = Render::runInFreshThread(*library, plan);
  if (auto problem = writeProblems(outcome); !problem.empty()) {
    return QNCheckResult::fail("with events stamped at a block's first and last sample, and beyond "
                               "it: " +
                               problem + kRequiredByInterface);
  }
  return QNCheckResult::pass("events at every block's first and last sample and beyond the "
                             "block: no stray write, every output sample written");
}

std::vector<QNValidatorCheck> eventsTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"events.unknown-types", "unknown event types change nothing", Interface, Instance,
       checkUnknownTypes},
      {"events.pin-status", "pin status for every pin and for indexes outside the table",
       HostPractice, Instance, checkPinStatus},
      {"events.stamps", "events at a block's first and last sample and beyond it", Interface,
       Instance, checkStamps},
  };
}

// Registers the group at static initialisation, with the name "events", the number 8 and its table
// function.
const QNCheckCatalog::Registrar kEventsGroup("events", 8, eventsTable);

} // namespace
