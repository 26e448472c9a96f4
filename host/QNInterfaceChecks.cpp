// The checks of the entry points, the plug-in record, the dispatcher and an instance's life.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNHostError.h"
#include "QNProbeInstance.h"
#include "QNProbeRender.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

// Suffix for failure messages that report a breach of the interface's own rules; the load-unload
// check, which rests on host practice, does not use it.
constexpr const char *kInterface = " (required by the interface)";

using Support = QNCheckSupport;

// Field by field: a copied record's padding bytes need not match the original's.
bool sameRecord(const QNPlugin &a, const QNPlugin &b, bool compare_process_routine) {
  // The flag lets callers that have run the instance leave out process_routine, the one field a
  // module may swap after open; reserved_2 is an array, so it is compared byte by byte.
  return a.magic == b.magic && a.version == b.version && a.host_reserved == b.host_reserved &&
         a.object == b.object && a.reserved_1 == b.reserved_1 &&
         a.dispatcher_callback == b.dispatcher_callback &&
         (!compare_process_routine || a.process_routine == b.process_routine) &&
         a.event_callback == b.event_callback &&
         std::memcmp(a.reserved_2, b.reserved_2, sizeof a.reserved_2) == 0;
}

// Loads the library without demanding both exports.
QNModuleExports exportsOf(const QNDynamicLibrary &code) {
  // Missing exports come back as null pointers rather than a load failure, so checkExports can
  // name each one.
  return QNModuleLibrary::findExports(code);
}

QNCheckResult checkExports(const QNCheckContext &context) {
  const QNDynamicLibrary code(context.library);
  const QNModuleExports exports = exportsOf(code);
  std::string missing;
  if (exports.getModuleProperties == nullptr) {
    missing = QNModuleLibrary::kPropertiesExport;
  }
  // When neither export is found, the two names are joined with ' and '.
  if (exports.makeModule == nullptr) {
    missing += (missing.empty() ? "" : " and ") + std::string(QNModuleLibrary::kMakeModuleExport);
  }
  if (!missing.empty()) {
    return QNCheckResult::fail("does not export " + missing + kInterface);
  }
  return QNCheckResult::pass("exports getModuleProperties and makeModule");
}

// getModuleProperties on a record with room beyond its 24 bytes, pre-filled with a pattern.
struct PropertiesCall {
  int32_t result = 0;
  // The 64 bytes leave room past the record, so writes beyond it show up as changed pattern bytes;
  // alignas lets the buffer be passed as a QNModuleProperties pointer.
  alignas(QNModuleProperties) std::array<unsigned char, 64> bytes{};
};

// Fill byte: any byte that no longer holds it was written by the module.
constexpr unsigned char kPattern = 0xA5;

PropertiesCall describe(const QNModuleLibrary &library, int32_t index) {
  PropertiesCall call;
  // The buffer is refilled for every call, so each call is judged on its own bytes.
  call.bytes.fill(kPattern);
  call.result = library.exports().getModuleProperties(
      index, reinterpret_cast<QNModuleProperties *>(call.bytes.data()));
  return call;
}

// Reports only the first byte in [from, to) that lost the pattern; returns empty when none did.
std::string changedBytes(const PropertiesCall &call, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (call.bytes[i] != kPattern) {
      return "byte " + std::to_string(i) + " changed";
    }
  }
  return {};
}

QNCheckResult checkProperties(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<std::string> problems;
  // Only index 0 names a module; every other index, including both int32 extremes, must be
  // refused.
  for (const int32_t index : {0, 1, -1, 2, INT_MAX, INT_MIN}) {
    const PropertiesCall call = describe(*library, index);
    const std::string which = "index " + std::to_string(index) + ": ";
    int32_t version = 0;
    // Read through memcpy because the buffer is raw bytes; the field must be written on every
    // call, refused ones too.
    std::memcpy(&version, call.bytes.data() + offsetof(QNModuleProperties, sdk_version), 4);
    const int32_t expected = index == 0 ? 1 : 0;
    if (call.result != expected) {
      problems.push_back(which + "returned " + std::to_string(call.result) + ", expected " +
                         std::to_string(expected));
    }
    if (version != QN_SDK_VERSION) {
      problems.push_back(which + "sdk_version " + std::to_string(version) + ", expected 2050");
    }
    // Index 0 may fill the record up to host_bytes, while a refused index may write nothing before
    // sdk_version. E.g. for index 1, every byte from 0 to offsetof(sdk_version) - 1 must still
    // hold the pattern.
    const size_t untouched_from = index == 0 ? offsetof(QNModuleProperties, host_bytes) : 0;
    if (auto changed =
            changedBytes(call, untouched_from, offsetof(QNModuleProperties, sdk_version));
        !changed.empty()) {
      problems.push_back(which + changed + " (not the library's to write)");
    }
    // Bytes from the record's size to the end of the 64-byte buffer must stay unwritten for every
    // index.
    if (auto changed = changedBytes(call, sizeof(QNModuleProperties), call.bytes.size());
        !changed.empty()) {
      problems.push_back(which + changed + ", beyond the record's 24 bytes");
    }
  }
  if (!problems.empty()) {
    // The first problem heads the message; all of them go into details.
    QNCheckResult result = QNCheckResult::fail(problems.front() + kInterface);
    result.details = problems;
    return result;
  }
  return QNCheckResult::pass("index 0 answers 1, others 0; sdk_version 2050 on every call; "
                             "no other byte touched");
}

QNCheckResult checkTexts(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const PropertiesCall first = describe(*library, 0);
  // Without a module at index 0 there are no texts to judge, so the check is skipped rather than
  // failed.
  if (first.result != 1) {
    return QNCheckResult::skipped("getModuleProperties(0) describes no module");
  }
  QNModuleProperties record{};
  // Copied into a typed record so the text pointers can be read out of the pattern-filled bytes.
  std::memcpy(&record, first.bytes.data(), sizeof record);
  const std::array<std::pair<const char *, const char *>, 3> texts{
      {{"name", record.name}, {"id", record.id}, {"about", record.about}}};
  // Maximum lengths for name, id and about, in the same order as texts.
  const std::array<size_t, 3> limits{63, 63, 8191};
  std::vector<std::string> problems;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto problem = Support::textProblem(texts[i].second, limits[i]); !problem.empty()) {
      problems.push_back(std::string(texts[i].first) + " " + problem);
    }
  }
  if (!problems.empty()) {
    QNCheckResult result = QNCheckResult::fail(
        problems.front() + " (texts must be NUL-terminated; sane lengths: name and id up to 63, "
                           "about up to 8191)");
    result.details = problems;
    return result;
  }
  // A second call over a fresh pattern must give identical bytes; the record holds the text
  // addresses, so different bytes mean the texts moved.
  const PropertiesCall second = describe(*library, 0);
  if (first.bytes != second.bytes) {
    return QNCheckResult::warning("a second call gives other text addresses; texts should be "
                                  "constant while the library is loaded");
  }
  return QNCheckResult::pass("name '" + std::string(record.name) + "', id '" + record.id +
                             "', about of " + std::to_string(std::strlen(record.about)) +
                             " characters, all NUL-terminated and constant");
}

QNCheckResult checkMakeModuleRefusal(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const auto makeModule = library->exports().makeModule;
  // Every pair except index 0 with type 1; makeModule must return null for each of them.
  const std::array<std::pair<int32_t, int32_t>, 8> refused{
      {{1, 1}, {-1, 1}, {INT_MAX, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}, {INT_MIN, 2}}};
  // Returns a message for the first pair that yields a record, or empty when all are refused.
  const auto refuseAll = [&]() -> std::string {
    for (const auto &[index, type] : refused) {
      if (QNPlugin *record = makeModule(index, type, QNProbeInstance::hostCallback(), nullptr)) {
        (void)record; // not closed: a record that should not exist is not ours to drive
        return "makeModule(" + std::to_string(index) + ", " + std::to_string(type) +
               ") returned a record";
      }
    }
    return {};
  };
  if (auto problem = refuseAll(); !problem.empty()) {
    return QNCheckResult::fail(problem + "; only index 0, type 1 creates an instance" + kInterface);
  }
  // After the first pass, 200 more passes make 1600 refused calls. Heap growth above 200 bytes in
  // total fails, and the message divides the growth by 1600 to give bytes per call.
  constexpr int kRounds = 200;
  const size_t before = Support::heapInUse();
  for (int round = 0; round < kRounds; ++round) {
    refuseAll();
  }
  const size_t after = Support::heapInUse();
  if (after > before + kRounds) {
    return QNCheckResult::fail("refused calls keep " +
                               std::to_string((after - before) / (kRounds * refused.size())) +
                               " bytes each: a refusal must leave no instance" + kInterface);
  }
  return QNCheckResult::pass("other indexes and types return null and leave nothing behind");
}

std::string recordProblem(const QNPlugin &record, void *reserved) {
  // Compared byte by byte with the field's memory, so the result does not depend on the host's
  // byte order.
  static constexpr unsigned char kMagicBytes[4] = {0x4C, 0x50, 0x4E, 0x51};
  if (std::memcmp(&record.magic, kMagicBytes, 4) != 0) {
    return "magic " + Support::hex(record.magic) + ", expected 0x514E504C ('QNPL')";
  }
  if (record.version != QN_PLUGIN_VERSION) {
    return "version " + std::to_string(record.version) + ", expected 1";
  }
  // The fourth argument given to makeModule must come back unchanged in host_reserved.
  if (record.host_reserved != reserved) {
    return "host_reserved does not hold makeModule's fourth argument";
  }
  if (record.object == nullptr) {
    return "object is null";
  }
  if (record.reserved_1 != 0) {
    return "reserved_1 is " + Support::hex(record.reserved_1) + ", expected 0";
  }
  for (const unsigned char byte : record.reserved_2) {
    if (byte != 0) {
      return "reserved_2 is not all zero";
    }
  }
  if (record.dispatcher_callback == nullptr || record.process_routine == nullptr ||
      record.event_callback == nullptr) {
    return "a callback is null";
  }
  return {};
}

QNCheckResult checkRecordFields(const QNCheckContext &context) {
  const auto library = Support::load(context);
  // Static, so the address is distinct and stays valid after return; host_reserved is compared
  // with it by address only.
  static int s_reserved_target = 0;
  void *reserved = &s_reserved_target;
  QNPlugin *record = library->exports().makeModule(0, QN_MODULE_TYPE_AUDIO,
                                                   QNProbeInstance::hostCallback(), reserved);
  if (record == nullptr) {
    return QNCheckResult::fail("makeModule(0, 1) returned no record" + std::string(kInterface));
  }
  if (auto problem = recordProblem(*record, reserved); !problem.empty()) {
    // Not closed: a record this wrong cannot be trusted with a call.
    return QNCheckResult::fail("record " + problem + kInterface);
  }
  // This record belongs to no probe, so it is closed here through its own dispatcher before the
  // lifetime part of the check begins.
  const int32_t closed = record->dispatcher_callback(record, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  if (closed != 1) {
    return QNCheckResult::fail("MOD_CLOSE answered " + std::to_string(closed) + ", expected 1" +
                               kInterface);
  }
  // Only process_routine may change while the instance lives.
  QNProbeInstance probe(*library, reserved);
  // Copied before open, so any field the module changes during open or processing shows up.
  const QNPlugin before = *probe.record();
  probe.open();
  // Processes at most 256 samples, and fewer when the block size is smaller.
  probe.process(0, std::min(256, probe.blockSize()));
  if (!sameRecord(before, *probe.record(), false)) {
    return QNCheckResult::fail("a field other than process_routine changed after open and "
                               "processing" +
                               std::string(kInterface));
  }
  return QNCheckResult::pass("magic 'QNPL', version 1, host_reserved kept, object set, reserved "
                             "fields zero, callbacks set, stable while open");
}

QNCheckResult checkSharedEntries(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNProbeInstance first(*library);
  QNProbeInstance second(*library);
  const QNPlugin &a = *first.record();
  const QNPlugin &b = *second.record();
  // Each instance needs its own record and object, while the dispatcher and event entries, checked
  // next, must be the same functions for both.
  if (&a == &b || a.object == b.object) {
    return QNCheckResult::fail("two instances share a record or object" + std::string(kInterface));
  }
  if (a.dispatcher_callback != b.dispatcher_callback || a.event_callback != b.event_callback) {
    return QNCheckResult::fail("two instances have different dispatcher or event entries" +
                               std::string(kInterface));
  }
  return QNCheckResult::pass("two instances: own records and objects, the same dispatcher and "
                             "event entries");
}

// Opcodes the checks treat as having no meaning, including negative and extreme values.
constexpr std::array<int32_t, 20> kUnknownOpcodes{
    4, 5, 9, 11, 13, 14, 15, 16, 20, 31, 32, 100, 255, 256, 1000, 65535, INT_MAX, -1, -2, INT_MIN};

// Sends every unknown opcode with assorted arguments; empty when all were answered 0 and
// nothing the probe can see changed.
std::string sendUnknownOpcodes(QNProbeInstance &probe) {
  // Passed as ptr with every call; any byte that loses the pattern means an unknown opcode wrote
  // through it.
  std::array<unsigned char, 64> canary;
  canary.fill(kPattern);
  const QNPlugin before = *probe.record();
  // The count of host callbacks taken before the calls, which must not move.
  const auto calls_before = probe.hostCalls();
  for (const int32_t opcode : kUnknownOpcodes) {
    // The same argument goes to both integer parameters, so the 20 opcodes make 60 calls.
    for (const int32_t argument : {0, 1, -1}) {
      const int32_t answer = probe.dispatch(opcode, argument, argument, canary.data(), 1.5f);
      if (answer != 0) {
        return "opcode " + std::to_string(opcode) + " answered " + std::to_string(answer) +
               ", expected 0";
      }
    }
  }
  if (std::any_of(canary.begin(), canary.end(), [](unsigned char c) { return c != kPattern; })) {
    return "an unknown opcode wrote through ptr";
  }
  // Here process_routine is compared too: an unknown opcode may not swap it.
  if (!sameRecord(before, *probe.record(), true)) {
    return "an unknown opcode changed the plug-in record";
  }
  if (probe.hostCalls() != calls_before) {
    return "an unknown opcode called the host";
  }
  return {};
}

QNCheckResult checkUnknownOpcodes(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::string problem;
  QNRenderPlan plan;
  plan.samples = 8192;
  // The same seed drives both runs, so their outputs can be compared.
  plan.input = QNProbeRender::uniform(Support::seedFor(context, "opcodes"), 0.0f, 1.0f);
  // Reference render with no unknown opcodes sent.
  const QNRenderOutcome reference = QNProbeRender::runInFreshThread(*library, plan);
  plan.before_open = [&](QNProbeInstance &probe) {
    // Sending stops after the first problem, so later hooks keep the first finding.
    if (problem.empty()) {
      problem = sendUnknownOpcodes(probe);
    }
  };
  // The same probing also runs between blocks, so opcodes arrive both before open and during
  // processing.
  plan.between_blocks = plan.before_open;
  const QNRenderOutcome probed = QNProbeRender::runInFreshThread(*library, plan);
  if (!problem.empty()) {
    return QNCheckResult::fail(problem + "; opcodes without a meaning answer 0 and do nothing" +
                               kInterface);
  }
  // Even when every opcode answered 0, the probed render must still match the reference.
  if (auto difference = QNProbeRender::firstDifference(reference, probed); !difference.empty()) {
    return QNCheckResult::fail("unknown opcodes changed the output: " + difference + kInterface);
  }
  return QNCheckResult::pass(std::to_string(kUnknownOpcodes.size()) +
                             " unknown opcodes, before open and between blocks: all answered 0, "
                             "nothing changed");
}

QNCheckResult checkPinPropertiesResult(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNProbeInstance probe(*library);
  const auto declared = static_cast<int32_t>(probe.readPinTable().size());
  // Out-of-range indexes first, then every index from 0 to eight past the declared count.
  std::vector<int32_t> indexes{-1, -2, INT_MIN, INT_MAX, 255, 65536};
  for (int32_t index = 0; index < declared + 8; ++index) {
    indexes.push_back(index);
  }
  std::vector<int32_t> answers;
  const auto ask = [&](bool record_answers) -> std::string {
    for (size_t i = 0; i < indexes.size(); ++i) {
      const int32_t index = indexes[i];
      alignas(QNPinProperties) std::array<unsigned char, 64> bytes;
      bytes.fill(kPattern);
      const int32_t answer = probe.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, bytes.data());
      const std::string which = "pin " + std::to_string(index) + ": ";
      if (answer != 0 && answer != 1) {
        return which + "answered " + std::to_string(answer) + ", expected 1 or 0";
      }
      // An answer of 0 means no byte may change; an answer of 1 allows only the record itself to
      // be written.
      const size_t untouched_from = answer == 0 ? 0 : sizeof(QNPinProperties);
      for (size_t b = untouched_from; b < bytes.size(); ++b) {
        if (bytes[b] != kPattern) {
          return which + "byte " + std::to_string(b) + " written" +
                 (answer == 0 ? " for a pin that does not exist" : ", beyond the 32-byte record");
        }
      }
      // The first pass records the answers by position; the second pass, after open, must give the
      // same answer at each position.
      if (record_answers) {
        answers.push_back(answer);
      } else if (answers[i] != answer) {
        return which + "answered differently after open";
      }
    }
    return {};
  };
  if (auto problem = ask(true); !problem.empty()) {
    return QNCheckResult::fail(problem + kInterface);
  }
  probe.open();
  if (auto problem = ask(false); !problem.empty()) {
    return QNCheckResult::fail(problem + kInterface);
  }
  return QNCheckResult::pass("answers only 1 or 0 for " + std::to_string(indexes.size()) +
                             " indexes, the same after open; nothing written for absent pins");
}

QNCheckResult checkPinTable(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNProbeInstance probe(*library);
  const std::vector<QNPinProperties> pins = probe.readPinTable();
  const auto declared = static_cast<int32_t>(pins.size());
  // Scans 64 indexes past the table; any nonzero answer there means a gap in the numbering.
  for (int32_t index = declared + 1; index <= declared + 64; ++index) {
    QNPinProperties ignored{};
    if (probe.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &ignored) != 0) {
      return QNCheckResult::fail("pin " + std::to_string(index) + " is described but pin " +
                                 std::to_string(declared) +
                                 " is not: the table must run from 0 without a gap" + kInterface);
    }
  }
  std::set<std::string> names;
  std::vector<std::string> warnings;
  for (int32_t index = 0; index < declared; ++index) {
    const QNPinProperties &pin = pins[static_cast<size_t>(index)];
    const std::string which = "pin " + std::to_string(index) + ": ";
    if (auto problem = Support::textProblem(pin.name, 255); !problem.empty()) {
      return QNCheckResult::fail(which + "name " + problem + kInterface);
    }
    if (pin.direction != DIR_INPUT && pin.direction != DIR_OUTPUT) {
      return QNCheckResult::fail(which + "direction " + std::to_string(pin.direction) +
                                 " is neither input (0) nor output (1)" + kInterface);
    }
    if (pin.datatype < 0 || pin.datatype > 6) {
      return QNCheckResult::fail(which + "datatype " + std::to_string(pin.datatype) +
                                 " is not one of the known codes 0 to 6" + kInterface);
    }
    // Duplicate names only add a warning; they do not fail the check.
    if (!names.insert(pin.name).second) {
      warnings.push_back(which + "name '" + pin.name + "' used twice");
    }
    QNPinProperties again{};
    probe.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &again);
    // A repeated query must give the same bytes as the table read earlier.
    if (std::memcmp(&again, &pin, sizeof pin) != 0) {
      return QNCheckResult::fail(which + "a second query answers differently" + kInterface);
    }
  }
  // An empty table passes every check above but still yields a warning.
  if (declared == 0) {
    return QNCheckResult::warning("the module declares no pins");
  }
  if (!warnings.empty()) {
    QNCheckResult result = QNCheckResult::warning(warnings.front());
    result.details = warnings;
    return result;
  }
  return QNCheckResult::pass(std::to_string(declared) +
                             " pins from 0 without a gap, named, known directions and datatypes");
}

QNCheckResult checkProcessBeforeOpen(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNProbeInstance probe(*library);
  probe.readPinTable();
  // Buffers bound as a host would before open, without MOD_OPEN.
  std::vector<std::unique_ptr<QNGuardedBuffer>> buffers;
  for (const QNPinProperties &pin : probe.pins()) {
    // One buffer per pin, whatever its direction or datatype, so buffer indexes match pin indexes
    // in the message below.
    buffers.push_back(std::make_unique<QNGuardedBuffer>(256));
    // Only float-sample pins with a variable_ptr get the buffer's address, written into the
    // pointer slot as a host would bind it.
    if (pin.datatype == DT_FSAMPLE && pin.variable_ptr != nullptr) {
      float *address = buffers.back()->data();
      std::memcpy(pin.variable_ptr, &address, sizeof address);
    }
  }
  QNPlugin *record = probe.record();
  for (const auto &[position, count] :
       std::array<std::pair<int32_t, int32_t>, 3>{{{0, 256}, {0, 0}, {16, 64}}}) {
    record->process_routine(record->object, position, count);
  }
  for (size_t pin = 0; pin < buffers.size(); ++pin) {
    // Every element of the storage, not only the data area, must still hold the marker.
    for (size_t i = 0; i < buffers[pin]->storage().size(); ++i) {
      if (!QNGuardedBuffer::isMarker(buffers[pin]->storage()[i])) {
        return QNCheckResult::fail("pin '" + probe.pinName(static_cast<int32_t>(pin)) +
                                   "' written before MOD_OPEN; until open the process slot holds "
                                   "a routine that does nothing" +
                                   kInterface);
      }
    }
  }
  return QNCheckResult::pass("the process slot does nothing before MOD_OPEN");
}

QNCheckResult checkPinCounts(const QNCheckContext &context) {
  const auto library = Support::load(context);
  int32_t declared = 0;
  {
    // Scoped, so this probe is gone before the renders below start.
    QNProbeInstance probe(*library);
    declared = static_cast<int32_t>(probe.readPinTable().size());
  }
  std::vector<std::string> done;
  // Counts equal to, one below, zero, and three above the declared count; with no declared pins,
  // one below is -1 and is skipped.
  for (const int32_t count : {declared, declared - 1, 0, declared + 3}) {
    if (count < 0) {
      continue;
    }
    QNRenderPlan plan;
    plan.host_pins = count;
    // Below the declared count the module is only opened and closed: what it does with pins
    // it lacks is its own business.
    plan.samples = count >= declared ? 4096 : 0;
    const QNRenderOutcome outcome = QNProbeRender::runInFreshThread(*library, plan);
    const std::string which = "host pin count " + std::to_string(count) + ": ";
    // Writes outside buffers fail first, then buffers left unwritten, then a bad answer to close.
    if (outcome.findings.outside_writes != 0) {
      return QNCheckResult::fail(which + outcome.findings.first_outside_write);
    }
    if (outcome.unwritten != 0) {
      return QNCheckResult::fail(which + outcome.first_unwritten);
    }
    if (outcome.close_result != 1) {
      return QNCheckResult::fail(which + "MOD_CLOSE answered " +
                                 std::to_string(outcome.close_result) + kInterface);
    }
    done.push_back(std::to_string(count));
  }
  return QNCheckResult::pass("opened with " + std::to_string(declared) +
                             " declared pins and host counts equal, below (open and close only) "
                             "and above");
}

QNCheckResult checkOpenCloseRepeated(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const auto cycle = [&]() -> int32_t {
    QNProbeInstance probe(*library);
    probe.setBlockSize(64);
    probe.open();
    probe.process(0, 64);
    return probe.close();
  };
  // Sixteen unmeasured cycles run first, so memory the host or module keeps for good is not
  // counted.
  for (int warm = 0; warm < 16; ++warm) {
    cycle();
  }
  constexpr int kCycles = 500;
  const size_t before = QNCheckSupport::heapInUse();
  for (int i = 0; i < kCycles; ++i) {
    if (const int32_t closed = cycle(); closed != 1) {
      return QNCheckResult::fail("MOD_CLOSE answered " + std::to_string(closed) + ", expected 1" +
                                 kInterface);
    }
  }
  const size_t after = QNCheckSupport::heapInUse();
  // Allows 8 bytes per cycle, so 500 cycles may grow the heap by up to 4000 bytes.
  if (after > before + size_t{8} * kCycles) {
    return QNCheckResult::fail(std::to_string(kCycles) + " create/open/close cycles kept " +
                               std::to_string((after - before) / kCycles) +
                               " bytes each: MOD_CLOSE must free the instance" + kInterface);
  }
  return QNCheckResult::pass(std::to_string(kCycles) +
                             " create/open/process/close cycles, no memory kept");
}

// Opens instances alive at once, processes them in turn, closes them in random order.
std::string liveTogether(const QNModuleLibrary &library, int instances, uint64_t seed) {
  std::vector<std::unique_ptr<QNProbeInstance>> probes;
  std::set<void *> objects;
  for (int i = 0; i < instances; ++i) {
    probes.push_back(std::make_unique<QNProbeInstance>(library));
    // Records and objects go into one set: 256 instances need 512 distinct pointers, or something
    // is shared.
    objects.insert(probes.back()->record());
    objects.insert(probes.back()->record()->object);
    probes.back()->setBlockSize(32);
    probes.back()->open();
  }
  if (objects.size() != 2 * static_cast<size_t>(instances)) {
    return "live instances share records or objects" + std::string(kInterface);
  }
  // Four rounds, each giving every instance one 32-sample block in turn.
  for (int round = 0; round < 4; ++round) {
    for (auto &probe : probes) {
      probe->process(0, 32);
    }
  }
  std::mt19937_64 random(seed);
  // The close order depends only on the seed, so a failure repeats with the same seed.
  std::shuffle(probes.begin(), probes.end(), random);
  for (auto &probe : probes) {
    // Each probe's outside writes are checked just before that probe is closed.
    if (probe->findings().outside_writes != 0) {
      return probe->findings().first_outside_write;
    }
    if (const int32_t closed = probe->close(); closed != 1) {
      return "MOD_CLOSE answered " + std::to_string(closed) + kInterface;
    }
  }
  return {};
}

QNCheckResult checkManyInstances(const QNCheckContext &context) {
  const auto library = Support::load(context);
  constexpr int kInstances = 256;
  const uint64_t seed = QNCheckSupport::seedFor(context, "many");
  // The first round grows what the host and the module keep for good (tables, thread state).
  if (auto problem = liveTogether(*library, kInstances, seed); !problem.empty()) {
    return QNCheckResult::fail(problem);
  }
  const size_t before = QNCheckSupport::heapInUse();
  // A different seed gives the measured round a different close order.
  if (auto problem = liveTogether(*library, kInstances, seed + 1); !problem.empty()) {
    return QNCheckResult::fail(problem);
  }
  const size_t after = QNCheckSupport::heapInUse();
  // Allows 8 bytes per instance, which is 2048 bytes for 256 instances.
  if (after > before + size_t{8} * kInstances) {
    return QNCheckResult::fail(
        std::to_string(kInstances) + " instances closed in random order kept " +
        std::to_string((after - before) / kInstances) + " bytes each" + kInterface);
  }
  return QNCheckResult::pass(std::to_string(kInstances) +
                             " instances alive at once, processed in turn, closed in random order, "
                             "twice; no memory kept");
}

QNCheckResult checkLoadUnload(const QNCheckContext &context) {
  constexpr int kRounds = 30;
  std::string first_name;
  for (int round = 0; round < kRounds; ++round) {
    // Each round loads the library afresh; the probe is declared after it, so the probe is
    // destroyed before the library handle goes out of scope.
    const auto library = Support::load(context);
    const QNModuleDescription description = library->describe(0);
    // The first round's name is the reference for every reload.
    if (round == 0) {
      first_name = description.name;
    } else if (description.name != first_name) {
      return QNCheckResult::fail("after reloading, the module's name changed");
    }
    QNProbeInstance probe(*library);
    probe.setBlockSize(64);
    probe.open();
    probe.process(0, 64);
    probe.close();
  }
  return QNCheckResult::pass("loaded, used and unloaded " + std::to_string(kRounds) + " times");
}

} // namespace

std::vector<QNValidatorCheck> QNCheckCatalog::interfaceChecks() {
  using enum QNCheckBasis;
  // Each entry holds an id, a description, the basis of the rule and the check function; only
  // load-unload rests on host practice rather than on the interface.
  return {
      {"library.exports", "both entry points are exported", Interface, checkExports},
      {"library.properties",
       "getModuleProperties for 0, 1, -1 and more: results, sdk_version, untouched bytes",
       Interface, checkProperties},
      {"library.texts", "name, id and about are NUL-terminated, of sane length and constant",
       Interface, checkTexts},
      {"library.make-module-refusal",
       "makeModule refuses other indexes and types and leaves no instance", Interface,
       checkMakeModuleRefusal},
      {"record.fields", "magic, version, host_reserved, object, reserved fields, callbacks",
       Interface, checkRecordFields},
      {"record.shared-entries", "two instances share the dispatcher and event entries", Interface,
       checkSharedEntries},
      {"dispatcher.unknown-opcodes", "unknown opcodes answer 0 and change nothing", Interface,
       checkUnknownOpcodes},
      {"dispatcher.pin-properties-result", "MOD_GET_PIN_PROPERTIES answers only 1 or 0", Interface,
       checkPinPropertiesResult},
      {"dispatcher.pin-table",
       "the pin table runs from 0 without a gap, with names, known directions and datatypes",
       Interface, checkPinTable},
      {"lifecycle.process-before-open", "the process slot writes nothing before MOD_OPEN",
       Interface, checkProcessBeforeOpen},
      {"lifecycle.pin-count", "open with host pin counts equal to, below and above the table",
       Interface, checkPinCounts},
      {"lifecycle.open-close-repeated", "create, open and close repeated; nothing leaks", Interface,
       checkOpenCloseRepeated},
      {"lifecycle.many-instances", "many instances alive at once", Interface, checkManyInstances},
      {"lifecycle.load-unload", "the library loaded and unloaded repeatedly", HostPractice,
       checkLoadUnload},
  };
}
