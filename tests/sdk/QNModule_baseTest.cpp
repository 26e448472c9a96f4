/*
 * Tests QNModule_base through its record and its own methods: how construction fills the record,
 * the dispatcher's answer to every opcode, pin-property queries, close, and the host-call helpers.
 * Each module is allocated with new because MOD_CLOSE deletes it, so most tests end by dispatching
 * MOD_CLOSE and read the destruction back through ModuleLog. RecordingHost answers the host
 * callback and records each call, FailedCheckRecorder collects failed-check reports, and SpyModule
 * logs which virtual operations ran.
 */
#include "QNModule_base.h"
#include "RecordingHost.h"
#include "SpyModule.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Construction fills the whole record: the magic, version 1, host_reserved as passed, and object
// pointing at the base subobject. Closing through the record's own dispatcher answers 1 and frees
// the module.
TEST(QNModuleBase, BuildsAndConstructsWithTheRecordFilled) {
  RecordingHost host;
  int reserved = 0;
  auto *module = new BareModule(RecordingHost::callback(), &reserved);
  QNPlugin *plugin = module->plugin();
  EXPECT_EQ(plugin->magic, 0x514E504Cu);
  EXPECT_EQ(plugin->version, 1);
  EXPECT_EQ(plugin->host_reserved, &reserved);
  EXPECT_EQ(plugin->object, static_cast<QNModule_base *>(module));
  EXPECT_NE(plugin->process_routine, nullptr);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(plugin->dispatcher_callback(plugin, MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

// Compares byte by byte; a size of 0 counts as all zero.
bool allZero(const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// Reads the magic from the record's first four bytes, so this also fixes the field at offset 0 and
// its byte order in memory.
TEST(QNModuleBase, NewInstanceHoldsTheDefaultsAndZeroOutsideTheNamedFields) {
  RecordingHost host;
  FailedCheckRecorder checks;
  ModuleLog log;
  int reserved = 0;
  auto *module = new SpyModule(RecordingHost::callback(), &reserved, log);
  const QNPlugin *plugin = module->plugin();

  unsigned char magic[4];
  std::memcpy(magic, plugin, sizeof magic);
  EXPECT_EQ(magic[0], 0x4C);
  EXPECT_EQ(magic[1], 0x50);
  EXPECT_EQ(magic[2], 0x4E);
  EXPECT_EQ(magic[3], 0x51);
  EXPECT_EQ(plugin->version, 1);
  EXPECT_EQ(plugin->host_reserved, &reserved);
  EXPECT_EQ(plugin->object, static_cast<QNModule_base *>(module));
  // The reserved fields must read as zero rather than whatever the allocation held.
  EXPECT_EQ(plugin->reserved_1, 0u);
  EXPECT_TRUE(allZero(plugin->reserved_2, sizeof plugin->reserved_2));
  EXPECT_NE(plugin->dispatcher_callback, nullptr);
  EXPECT_NE(plugin->event_callback, nullptr);
  EXPECT_EQ(plugin->process_routine, module->GetProcessFunction());

  EXPECT_EQ(std::bit_cast<uint32_t>(module->getSampleRate()), 0x472C4400u); // 44100.0
  // Defaults before any dispatch: block size 1024, and no pins until open.
  EXPECT_EQ(module->getBlockSize(), 1024);
  EXPECT_EQ(module->pinCount(), 0);

  // Construction asks the host nothing and calls no virtual operation.
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(log.entries.empty());
  EXPECT_TRUE(checks.reports().empty());
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

// The callbacks are the same functions for every instance and only the record differs, so each
// entry must find its instance through the record or object pointer it is handed.
TEST(QNModuleBase, TwoInstancesShareTheEntriesButNotTheRecord) {
  RecordingHost host;
  ModuleLog log;
  auto *first = new SpyModule(RecordingHost::callback(), nullptr, log);
  auto *second = new SpyModule(RecordingHost::callback(), nullptr, log);
  EXPECT_NE(first->plugin(), second->plugin());
  EXPECT_EQ(first->plugin()->object, static_cast<QNModule_base *>(first));
  EXPECT_EQ(second->plugin()->object, static_cast<QNModule_base *>(second));
  EXPECT_EQ(first->plugin()->dispatcher_callback, second->plugin()->dispatcher_callback);
  EXPECT_EQ(first->plugin()->event_callback, second->plugin()->event_callback);
  EXPECT_EQ(first->plugin()->process_routine, second->plugin()->process_routine);
  EXPECT_EQ(first->dispatch(MOD_CLOSE), 1);
  EXPECT_EQ(second->dispatch(MOD_CLOSE), 1);
  // Each close ran the destructor once.
  EXPECT_EQ(log.destructions, 2);
}

// Any position and count, extremes and negatives included, leave the idle routine with no host
// calls, log entries or reports.
TEST(QNModuleBase, IdleRoutineDoesNothing) {
  RecordingHost host;
  FailedCheckRecorder checks;
  ModuleLog log;
  auto *module = new SpyModule(RecordingHost::callback(), nullptr, log);
  QNPlugin *plugin = module->plugin();
  for (const auto &[position, count] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 0}, {0, 64}, {-1, -1}, {INT32_MAX, INT32_MAX}, {INT32_MIN, 5}}) {
    plugin->process_routine(plugin->object, position, count);
  }
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(log.entries.empty());
  EXPECT_TRUE(checks.reports().empty());
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

// Every row of the dispatcher, sent through the record with arguments that tell the fields apart.
struct DispatchCase {
  int32_t opcode;
  int32_t result;
  std::vector<std::string> entries;
  std::vector<FailedCheck> reports;
  std::vector<int32_t> hostOpcodes;
};

class Dispatcher : public testing::TestWithParam<DispatchCase> {};

// Each row gets a fresh module. The host reports no pins, and the call carries index 7, value
// 1234, a record filled with 0xA5 and opt 48000.5; these distinct values show which field each row
// reads.
TEST_P(Dispatcher, AnswersTheOpcodeAsItsRowSays) {
  const DispatchCase &c = GetParam();
  RecordingHost host;
  host.answer(HOST_PIN_COUNT, 0);
  FailedCheckRecorder checks;
  ModuleLog log;
  auto *module = new SpyModule(RecordingHost::callback(), nullptr, log);
  QNPinProperties hostRecord;
  // The 0xA5 fill makes any write to the record visible to the memcmp below.
  std::memset(&hostRecord, 0xA5, sizeof hostRecord);
  const QNPinProperties untouched = hostRecord;

  const int32_t result = module->dispatch(c.opcode, 7, 1234, &hostRecord, 48000.5f);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(log.entries, c.entries);
  EXPECT_EQ(checks.reports(), c.reports);
  EXPECT_EQ(host.opcodes(), c.hostOpcodes);
  // No row writes the host's record here: the module declares no pins.
  EXPECT_EQ(std::memcmp(&hostRecord, &untouched, sizeof hostRecord), 0);
  // MOD_CLOSE has deleted the module, so nothing more may be read from it.
  if (c.opcode == MOD_CLOSE) {
    EXPECT_EQ(log.destructions, 1);
    return;
  }
  EXPECT_EQ(log.destructions, 0);
  // The rate comes from opt alone and the block size from value alone.
  EXPECT_EQ(std::bit_cast<uint32_t>(module->getSampleRate()),
            c.opcode == MOD_SET_SAMPLE_RATE ? 0x473B8080u /* 48000.5 */ : 0x472C4400u);
  EXPECT_EQ(module->getBlockSize(), c.opcode == MOD_SET_BLOCK_SIZE ? 1234 : 1024);
  // MOD_MESSAGE hands the ptr on untouched.
  if (c.opcode == MOD_MESSAGE) {
    EXPECT_EQ(log.lastMessagePtr, &hostRecord);
  }
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

// The retired opcodes report a failed check of false and answer 0.
const FailedCheck kRetired7{"false", "QNModule_base", 91};
const FailedCheck kRetired10{"false", "QNModule_base", 105};

// Opcodes compare as unsigned 32-bit numbers: negatives and values whose low byte names a row
// (256 = 0x100, 257, 262) must all fall through to "nothing".
INSTANTIATE_TEST_SUITE_P(
    EveryRow, Dispatcher,
    testing::Values(
        DispatchCase{MOD_OPEN, 0, {"open"}, {}, {HOST_PIN_COUNT}},
        DispatchCase{MOD_CLOSE, 1, {"close", "~SpyModule"}, {}, {}},
        DispatchCase{MOD_SET_SAMPLE_RATE, 0, {"setSampleRate"}, {}, {}},
        DispatchCase{MOD_SET_BLOCK_SIZE, 0, {"setBlockSize 1234"}, {}, {}},
        DispatchCase{4, 0, {}, {}, {}}, DispatchCase{5, 0, {}, {}, {}},
        DispatchCase{MOD_GET_PIN_PROPERTIES, 0, {}, {}, {}},
        DispatchCase{MOD_RETIRED_7, 0, {}, {kRetired7}, {}},
        DispatchCase{MOD_COMMAND_8, 0, {"onHostCommand"}, {}, {}}, DispatchCase{9, 0, {}, {}, {}},
        DispatchCase{MOD_RETIRED_10, 0, {}, {kRetired10}, {}}, DispatchCase{11, 0, {}, {}, {}},
        DispatchCase{MOD_MESSAGE, 0, {"onHostMessage 7"}, {}, {}}, DispatchCase{13, 0, {}, {}, {}},
        DispatchCase{255, 0, {}, {}, {}}, DispatchCase{256, 0, {}, {}, {}},
        DispatchCase{257, 0, {}, {}, {}}, DispatchCase{262, 0, {}, {}, {}},
        DispatchCase{-1, 0, {}, {}, {}}, DispatchCase{-256, 0, {}, {}, {}},
        DispatchCase{INT32_MIN, 0, {}, {}, {}}, DispatchCase{INT32_MAX, 0, {}, {}, {}}),
    [](const testing::TestParamInfo<DispatchCase> &param) {
      // Test names allow only letters, digits and underscores, so a negative opcode becomes
      // "minus" plus its magnitude. Widening to int64_t before negating keeps INT32_MIN from
      // overflowing and gives minus2147483648.
      const int32_t opcode = param.param.opcode;
      return opcode < 0 ? "minus" + std::to_string(-static_cast<int64_t>(opcode))
                        : std::to_string(opcode);
    });

TEST(QNModuleBase, GetPinPropertiesFillsTheHostsRecordWithoutClearingIt) {
  RecordingHost host;
  ModuleLog log;
  float *variable = nullptr;
  // Pin 1 is declared with type 6 and the address of variable; pin 0 has no variable.
  auto *module = new SpyModule(RecordingHost::callback(), nullptr, log,
                               {declarePin(DT_FSAMPLE, nullptr), declarePin(6, &variable)});
  QNPinProperties record;
  std::memset(&record, 0xA5, sizeof record);
  const QNPinProperties before = record;

  // Only variable_ptr and datatype are written; every other field keeps the 0xA5 fill.
  EXPECT_EQ(module->dispatch(MOD_GET_PIN_PROPERTIES, 1, 0, &record), 1);
  EXPECT_EQ(record.variable_ptr, &variable);
  EXPECT_EQ(record.datatype, 6);
  // Fields the module does not write keep what the host put there.
  EXPECT_EQ(record.default_value, before.default_value);
  EXPECT_EQ(record.extra_text, before.extra_text);
  EXPECT_EQ(record.reserved, before.reserved);
  EXPECT_EQ(log.pinQueries, (std::vector<int32_t>{1}));
  // The record reaches getPinProperties as the host sent it, not cleared first.
  EXPECT_EQ(log.pinQueryRecordWasClear, (std::vector<bool>{false}));

  // Indexes past the declared pins, or negative, answer 0; pin 0 still answers 1 even with a null
  // variable.
  for (int32_t index : {2, -1, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(module->dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &record), 0);
  }
  EXPECT_EQ(module->dispatch(MOD_GET_PIN_PROPERTIES, 0, 0, &record), 1);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

// The base's own getPinProperties declares nothing and writes nothing: the host's record comes
// back as sent, and open initialises none of the pins the host counts.
TEST(QNModuleBase, TheBasesOwnPinTableIsEmpty) {
  RecordingHost host;
  host.answer(HOST_PIN_COUNT, 2);
  FailedCheckRecorder checks;
  auto *module = new BareModule(RecordingHost::callback(), nullptr);
  QNPlugin *plugin = module->plugin();
  for (int32_t index : {0, 1, -1}) {
    SCOPED_TRACE(index);
    QNPinProperties record;
    std::memset(&record, 0xA5, sizeof record);
    const QNPinProperties sent = record;
    EXPECT_EQ(plugin->dispatcher_callback(plugin, MOD_GET_PIN_PROPERTIES, index, 0, &record, 0.0f),
              0);
    EXPECT_EQ(std::memcmp(&record, &sent, sizeof record), 0);
  }
  EXPECT_EQ(plugin->dispatcher_callback(plugin, MOD_OPEN, 0, 0, nullptr, 0.0f), 0);
  EXPECT_EQ(host.opcodes(), (std::vector<int32_t>{HOST_PIN_COUNT}));
  // The array size follows the host's answer of 2, not the empty declaration list.
  ASSERT_EQ(module->pinCount(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(module->getPin(i)->module(), nullptr) << "pin " << i;
  }
  EXPECT_TRUE(checks.reports().empty());
  EXPECT_EQ(plugin->dispatcher_callback(plugin, MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

// A null record answers 0 before getPinProperties is ever consulted.
TEST(QNModuleBase, GetPinPropertiesWithoutARecordAnswersZeroAndAsksNothing) {
  RecordingHost host;
  ModuleLog log;
  auto *module =
      new SpyModule(RecordingHost::callback(), nullptr, log, {declarePin(DT_FSAMPLE, nullptr)});
  EXPECT_EQ(module->dispatch(MOD_GET_PIN_PROPERTIES, 0, 0, nullptr), 0);
  EXPECT_TRUE(log.pinQueries.empty());
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

TEST(QNModuleBase, CloseCallsCloseThenDestroysTheInstanceWithItsPins) {
  RecordingHost host;
  host.answer(HOST_PIN_COUNT, 3);
  FailedCheckRecorder checks;
  ModuleLog log;
  auto *module = new SpyModule(RecordingHost::callback(), nullptr, log,
                               {declarePin(6, nullptr), declarePin(6, nullptr)});
  module->dispatch(MOD_OPEN);
  log.entries.clear();
  host.clear();
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
  // The close operation runs before the destructor, and freeing the pins needs no host call.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"close", "~SpyModule"}));
  EXPECT_EQ(log.destructions, 1);
  // Destruction makes no host call, pins included.
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(checks.reports().empty());
}

TEST(QNModuleBase, CallHostPassesTheRecordAndEveryArgumentAndReturnsTheAnswer) {
  RecordingHost host;
  // The three-argument answer ties -77 to opcode 40 at index 5; the second call, at index 6, gets
  // 0.
  host.answer(40, 5, -77);
  BareModule module(RecordingHost::callback(), nullptr);
  int marker = 0;
  EXPECT_EQ(module.CallHost(40, 5, -9, &marker, 2.5f), -77);
  EXPECT_EQ(module.CallHost(40, 6, 0, nullptr, 0.0f), 0);
  ASSERT_EQ(host.calls().size(), 2u);
  const HostCall &call = host.calls()[0];
  EXPECT_EQ(call.plugin, module.plugin());
  EXPECT_EQ(call.opcode, 40);
  EXPECT_EQ(call.index, 5);
  EXPECT_EQ(call.value, -9);
  EXPECT_EQ(call.ptr, &marker);
  // The float opt is compared by bit pattern, so no rounding can hide a change.
  EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0x40200000u); // 2.5
}

TEST(QNModuleBase, SampleClockAsksTheHostEveryTime) {
  RecordingHost host;
  BareModule module(RecordingHost::callback(), nullptr);
  // Values across the sign bit and at the top come back unchanged as unsigned. Each read makes
  // exactly one host call, so the clock is never cached.
  for (uint32_t clock : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(clock);
    host.clear();
    host.setSampleClock(clock);
    EXPECT_EQ(module.SampleClock(), clock);
    ASSERT_EQ(host.calls().size(), 1u);
    const HostCall &call = host.calls()[0];
    EXPECT_EQ(call.opcode, HOST_SAMPLE_CLOCK);
    EXPECT_EQ(call.index, 0);
    EXPECT_EQ(call.value, 0);
    EXPECT_EQ(call.ptr, nullptr);
    EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0u);
  }
}

TEST(QNModuleBase, NullHostCallbackAnswersZeroEverywhere) {
  FailedCheckRecorder checks;
  ModuleLog log;
  auto *module = new SpyModule(nullptr, nullptr, log, {declarePin(DT_FSAMPLE, nullptr)});
  // With no host callback, CallHost and SampleClock answer 0 instead of calling.
  EXPECT_EQ(module->CallHost(HOST_PIN_COUNT, 0, 0, nullptr, 0.0f), 0);
  EXPECT_EQ(module->SampleClock(), 0u);

  // A pin count of 0: an empty array, so no pin and no report.
  EXPECT_EQ(module->dispatch(MOD_OPEN), 0);
  EXPECT_EQ(module->pinCount(), 0);
  EXPECT_EQ(module->getPin(0), nullptr);
  EXPECT_EQ(log.pinQueries, (std::vector<int32_t>{0, -1}));

  const auto routine = QNModule_base::processFunction<&SpyModule::render>();
  // The process slot is still set, though there is no host to notify.
  module->SetProcessFunction(routine);
  EXPECT_EQ(module->plugin()->process_routine, routine);
  EXPECT_EQ(module->GetProcessFunction(), routine);

  // Posting and delivering still work with no host. Every stamp is 0, matching the clock of 0, so
  // no check reports.
  module->AddEvent(0, EV_DATA, 1, 2, nullptr);
  module->RunDelayed<&SpyModule::tick>(0);
  module->deliver(QNEvent{0, EV_DATA, 3, 4, nullptr, nullptr});
  EXPECT_EQ(log.entries.back(), "onEventData 0 3 4");
  EXPECT_TRUE(checks.reports().empty());
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

} // namespace
