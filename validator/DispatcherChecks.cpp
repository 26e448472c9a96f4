// The checks of the dispatcher: unknown opcodes and the pin table.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleInstance.h"

#include "QNCheckRender.h"
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

namespace {

using Support = QNCheckSupport;
using Render = QNCheckRender;

// Opcodes sent with arguments 0, 1 and -1; the pass message reports how many there are.
constexpr std::array<int32_t, 20> kUnknownOpcodes{
    4, 5, 9, 11, 13, 14, 15, 16, 20, 31, 32, 100, 255, 256, 1000, 65535, INT_MAX, -1, -2, INT_MIN};

// Sends every unknown opcode with assorted arguments; empty when all were answered 0 and
// nothing the host can see changed.
std::string sendUnknownOpcodes(QNModuleInstance &instance) {
  // A 64-byte buffer passed as ptr and filled with kPattern; any byte that differs afterwards
  // means the module wrote through ptr.
  std::array<unsigned char, 64> canary;
  canary.fill(Support::kPattern);
  // A copy of the record taken before any call, so sameRecord can compare it after all of them.
  const QNPlugin before = *instance.record();
  const auto calls_before = instance.counters().host_calls;
  for (const int32_t opcode : kUnknownOpcodes) {
    for (const int32_t argument : {0, 1, -1}) {
      // The same value goes in both integer arguments, with 1.5f as the float: 20 opcodes times 3
      // arguments makes 60 calls. The first non-zero answer returns at once, so the opcodes after
      // it go untried.
      const int32_t answer = instance.dispatch(opcode, argument, argument, canary.data(), 1.5f);
      if (answer != 0) {
        return "opcode " + std::to_string(opcode) + " answered " + std::to_string(answer) +
               ", expected 0";
      }
    }
  }
  // The buffer, the record and the host-call count are checked only after every call has returned
  // 0, so the message cannot say which opcode caused a change.
  if (std::any_of(canary.begin(), canary.end(),
                  [](unsigned char c) { return c != Support::kPattern; })) {
    return "an unknown opcode wrote through ptr";
  }
  if (!Support::sameRecord(before, *instance.record(), true)) {
    return "an unknown opcode changed the plug-in record";
  }
  if (instance.counters().host_calls != calls_before) {
    return "an unknown opcode called the host";
  }
  return {};
}

// Renders twice in fresh threads from the same plan and seeded input: a reference with no hooks,
// then a run that sends the unknown opcodes before open and between blocks. The output comparison
// catches opcodes that answered 0 but still changed the module's state.
QNCheckResult checkUnknownOpcodes(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::string problem;
  QNRenderPlan plan;
  plan.samples = 8192;
  plan.input = QNCheckRender::uniform(Support::seedFor(context, "opcodes"), 0.0f, 1.0f);
  const QNRenderOutcome reference = QNCheckRender::runInFreshThread(*library, plan);
  plan.before_open = [&](QNModuleInstance &instance) {
    // Only the first problem is kept; once one is found, the remaining hook calls send nothing.
    if (problem.empty()) {
      problem = sendUnknownOpcodes(instance);
    }
  };
  // Between blocks, the same lambda runs again, with the same single problem string.
  plan.between_blocks = plan.before_open;
  const QNRenderOutcome probed = QNCheckRender::runInFreshThread(*library, plan);
  if (!problem.empty()) {
    return QNCheckResult::fail(problem + "; opcodes without a meaning answer 0 and do nothing" +
                               kRequiredByInterface);
  }
  if (auto difference = QNCheckRender::firstDifference(reference, probed); !difference.empty()) {
    return QNCheckResult::fail("unknown opcodes changed the output: " + difference +
                               kRequiredByInterface);
  }
  return QNCheckResult::pass(std::to_string(kUnknownOpcodes.size()) +
                             " unknown opcodes, before open and between blocks: all answered 0, "
                             "nothing changed");
}

QNCheckResult checkPinPropertiesResult(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNModuleInstance instance(*library, QNChecking::Guarded);
  const auto declared = static_cast<int32_t>(instance.readPinTable().size());
  // Six out-of-range indexes, then 0 up to declared + 7. For example, declared 4 gives 6 + 12 = 18
  // indexes, and the indexes past the table must answer 0.
  std::vector<int32_t> indexes{-1, -2, INT_MIN, INT_MAX, 255, 65536};
  for (int32_t index = 0; index < declared + 8; ++index) {
    indexes.push_back(index);
  }
  std::vector<int32_t> answers;
  // Runs twice: the first pass, before open, records each answer by position, and the second pass,
  // after open, must match it position by position.
  const auto ask = [&](bool record_answers) -> std::string {
    for (size_t i = 0; i < indexes.size(); ++i) {
      const int32_t index = indexes[i];
      alignas(QNPinProperties) std::array<unsigned char, 64> bytes;
      bytes.fill(Support::kPattern);
      const int32_t answer = instance.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, bytes.data());
      const std::string which = "pin " + std::to_string(index) + ": ";
      if (answer != 0 && answer != 1) {
        return which + "answered " + std::to_string(answer) + ", expected 1 or 0";
      }
      // An answer of 0 means the whole 64-byte buffer must keep the pattern; an answer of 1 means
      // only bytes from sizeof(QNPinProperties) onward must keep it.
      const size_t untouched_from = answer == 0 ? 0 : sizeof(QNPinProperties);
      for (size_t b = untouched_from; b < bytes.size(); ++b) {
        if (bytes[b] != Support::kPattern) {
          return which + "byte " + std::to_string(b) + " written" +
                 (answer == 0 ? " for a pin that does not exist" : ", beyond the 32-byte record");
        }
      }
      if (record_answers) {
        answers.push_back(answer);
      } else if (answers[i] != answer) {
        return which + "answered differently after open";
      }
    }
    return {};
  };
  if (auto problem = ask(true); !problem.empty()) {
    return QNCheckResult::fail(problem + kRequiredByInterface);
  }
  // open is called between the two passes, so the second pass tests that the answers do not change
  // with open.
  instance.open();
  if (auto problem = ask(false); !problem.empty()) {
    return QNCheckResult::fail(problem + kRequiredByInterface);
  }
  return QNCheckResult::pass("answers only 1 or 0 for " + std::to_string(indexes.size()) +
                             " indexes, the same after open; nothing written for absent pins");
}

QNCheckResult checkPinTable(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNModuleInstance instance(*library, QNChecking::Guarded);
  const std::vector<QNPinInfo> pins = instance.readPinTable();
  const auto declared = static_cast<int32_t>(pins.size());
  // Indexes declared + 1 through declared + 64 must all answer 0. A non-zero answer means a pin is
  // described past a gap at index declared.
  for (int32_t index = declared + 1; index <= declared + 64; ++index) {
    QNPinProperties ignored{};
    if (instance.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &ignored) != 0) {
      return QNCheckResult::fail(
          "pin " + std::to_string(index) + " is described but pin " + std::to_string(declared) +
          " is not: the table must run from 0 without a gap" + kRequiredByInterface);
    }
  }
  std::set<std::string> names;
  std::vector<std::string> warnings;
  for (int32_t index = 0; index < declared; ++index) {
    // The record readPinTable saved; it is compared byte for byte with a fresh query further down.
    const QNPinProperties &pin = pins[static_cast<size_t>(index)].raw;
    const std::string which = "pin " + std::to_string(index) + ": ";
    // Names are checked by textProblem with 255 as the limit.
    if (auto problem = Support::textProblem(pin.name, 255); !problem.empty()) {
      return QNCheckResult::fail(which + "name " + problem + kRequiredByInterface);
    }
    if (pin.direction != DIR_INPUT && pin.direction != DIR_OUTPUT) {
      return QNCheckResult::fail(which + "direction " + std::to_string(pin.direction) +
                                 " is neither input (0) nor output (1)" + kRequiredByInterface);
    }
    if (pin.datatype < 0 || pin.datatype > 6) {
      return QNCheckResult::fail(which + "datatype " + std::to_string(pin.datatype) +
                                 " is not one of the known codes 0 to 6" + kRequiredByInterface);
    }
    // A repeated name is only a warning and does not stop the loop; every repeat is collected.
    if (!names.insert(pin.name).second) {
      warnings.push_back(which + "name '" + pin.name + "' used twice");
    }
    QNPinProperties again{};
    // The answer of this second query is not checked; only its bytes are compared with the first.
    instance.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &again);
    if (std::memcmp(&again, &pin, sizeof pin) != 0) {
      return QNCheckResult::fail(which + "a second query answers differently" +
                                 kRequiredByInterface);
    }
  }
  // A module with no pins is reported only after the gap probe has passed.
  if (declared == 0) {
    return QNCheckResult::warning("the module declares no pins");
  }
  if (!warnings.empty()) {
    // The first warning becomes the headline, and the full list goes into details.
    QNCheckResult result = QNCheckResult::warning(warnings.front());
    result.details = warnings;
    return result;
  }
  return QNCheckResult::pass(std::to_string(declared) +
                             " pins from 0 without a gap, named, known directions and datatypes");
}

std::vector<QNValidatorCheck> dispatcherTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"dispatcher.unknown-opcodes", "unknown opcodes answer 0 and change nothing", Interface,
       Instance, checkUnknownOpcodes},
      {"dispatcher.pin-properties-result", "MOD_GET_PIN_PROPERTIES answers only 1 or 0", Interface,
       Instance, checkPinPropertiesResult},
      {"dispatcher.pin-table",
       "the pin table runs from 0 without a gap, with names, known directions and datatypes",
       Interface, Instance, checkPinTable},
  };
}

// Registers the group at static initialisation, with the name "dispatcher", the number 3 and its
// table function.
const QNCheckCatalog::Registrar kDispatcherGroup("dispatcher", 3, dispatcherTable);

} // namespace
