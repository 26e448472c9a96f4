// Timed events both ways, and switching the process routine.
#include "QNModule_base.h"
#include "RecordingHost.h"
#include "SpyModule.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <string>
#include <vector>

namespace {

// Each expected report is the failed expression, the reporting source and the number the base
// reports with it. The whole triple must match, so editing a check's text or moving it within
// QNModule_base changes what these tests expect.
const FailedCheck kEventTime{"e->time_stamp == SampleClock()", "QNModule_base", 238};
const FailedCheck kAddEventTime{"p_time_stamp >= SampleClock()", "QNModule_base", 294};

// Pin-status events carry the pin index in the ptr field, not a real pointer.
void *indexAsPointer(intptr_t index) { return reinterpret_cast<void *>(index); }

// An instance opened with three sample-stream pins that hold variables.
class EventTest : public testing::Test {
protected:
  // The host answers 3 to the pin-count query, matching the three declared pins, and each pin gets
  // the address of one m_in slot as its variable. Nothing is opened here, so the module has no pin
  // array until openAndForget runs.
  void SetUp() override {
    m_host.answer(HOST_PIN_COUNT, 3);
    m_module = new SpyModule(RecordingHost::callback(), nullptr, m_log,
                             {declarePin(DT_FSAMPLE, &m_in[0]), declarePin(DT_FSAMPLE, &m_in[1]),
                              declarePin(DT_FSAMPLE, &m_in[2])});
  }
  // MOD_CLOSE destroys the module and answers 1, so no test in this fixture closes it itself.
  void TearDown() override { EXPECT_EQ(m_module->dispatch(MOD_CLOSE), 1); }
  // Opens the module, then drops the host calls and log entries the open produced, so each test
  // sees only its own traffic.
  void openAndForget() {
    m_module->dispatch(MOD_OPEN);
    m_host.clear();
    m_log.entries.clear();
  }

  RecordingHost m_host;
  FailedCheckRecorder m_checks;
  ModuleLog m_log;
  float *m_in[3] = {};
  SpyModule *m_module = nullptr;
};

// The check is plain equality with no wrap-around. Stamp 101 at clock 100 reports, and so does
// stamp 0 at clock 0xFFFFFFFF, though the next tick would wrap there; only equal values stay
// silent. Either way the event still reaches onEventData.
TEST_F(EventTest, TimeCheckReportsAMismatchAndTheEventIsStillHandled) {
  openAndForget();
  struct Case {
    uint32_t clock;
    uint32_t stamp;
    bool report;
  };
  for (const Case &c : {Case{100, 100, false}, Case{100, 101, true}, Case{100, 99, true},
                        Case{0xFFFFFFFFu, 0, true}, Case{0, 0xFFFFFFFFu, true},
                        Case{0xFFFFFFFFu, 0xFFFFFFFFu, false}}) {
    SCOPED_TRACE("clock " + std::to_string(c.clock) + " stamp " + std::to_string(c.stamp));
    m_host.clear();
    m_log.entries.clear();
    m_checks.clear();
    m_host.setSampleClock(c.clock);
    m_module->deliver(QNEvent{c.stamp, EV_DATA, 5, 6, nullptr, nullptr});
    EXPECT_EQ(m_checks.reports(),
              c.report ? std::vector<FailedCheck>{kEventTime} : std::vector<FailedCheck>{});
    // One clock query per event, and the event goes on to its operation.
    EXPECT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_SAMPLE_CLOCK}));
    EXPECT_EQ(m_log.entries,
              (std::vector<std::string>{"onEventData " + std::to_string(c.stamp) + " 5 6"}));
  }
}

// value_2 is cut to its low 16 bits, while value_1 passes whole: 0xABCD1234 gives 0x1234, which is
// 4660; -1 gives 65535; 0x10000 gives 0. The clock equals every stamp, so nothing is reported, and
// EV_DATA needs no open.
TEST_F(EventTest, EventDataPassesValueOneWholeAndTheLowSixteenBitsOfValueTwo) {
  struct Case {
    int32_t value_1;
    int32_t value_2;
    const char *expected;
  };
  m_host.setSampleClock(77);
  for (const Case &c : {Case{1, static_cast<int32_t>(0xABCD1234u), "onEventData 77 1 4660"},
                        Case{-7, -1, "onEventData 77 -7 65535"},
                        Case{INT32_MIN, 0x0001FFFF, "onEventData 77 -2147483648 65535"},
                        Case{INT32_MAX, 0x8000, "onEventData 77 2147483647 32768"},
                        Case{0, 0x10000, "onEventData 77 0 0"}}) {
    SCOPED_TRACE(c.expected);
    m_log.entries.clear();
    m_module->deliver(QNEvent{77, EV_DATA, c.value_1, c.value_2, nullptr, nullptr});
    EXPECT_EQ(m_log.entries, (std::vector<std::string>{c.expected}));
  }
  EXPECT_TRUE(m_checks.reports().empty());
}

// Types with no operation still cost one clock query each. The ptr of 0 would name pin 0, yet no
// pin changes, so the type alone selects the operation.
TEST_F(EventTest, OtherEventTypesDoNothingBeyondTheTimeCheck) {
  openAndForget();
  m_host.setSampleClock(9);
  for (int32_t type : {1, 3, 20, 22, 255, -1, INT32_MIN}) {
    SCOPED_TRACE(type);
    m_host.clear();
    m_module->deliver(QNEvent{9, type, 1, 2, indexAsPointer(0), nullptr});
    EXPECT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_SAMPLE_CLOCK}));
  }
  EXPECT_TRUE(m_log.entries.empty());
  EXPECT_TRUE(m_checks.reports().empty());
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m_module->getPin(i)->pinStatus(), PIN_STATUS_STEADY);
  }
}

// value_1 is the new status and ptr the pin index. The streaming status is stored on pin 2, but
// the transient one only reaches onPinStatusChange: pin 1 keeps PIN_STATUS_STEADY.
TEST_F(EventTest, PinStatusGoesToTheNamedPinAndThenToTheModule) {
  openAndForget();
  m_host.setSampleClock(40);
  m_module->deliver(
      QNEvent{40, EV_PIN_STATUS, PIN_STATUS_STREAMING, 0, indexAsPointer(2), nullptr});
  m_module->deliver(
      QNEvent{40, EV_PIN_STATUS, PIN_STATUS_TRANSIENT, 0, indexAsPointer(1), nullptr});
  EXPECT_EQ(m_log.entries, (std::vector<std::string>{"onPinStatusChange", "onPinStatusChange"}));
  EXPECT_EQ(m_log.statusSeen, (std::vector<std::pair<int32_t, int32_t>>{
                                  {2, PIN_STATUS_STREAMING}, {1, PIN_STATUS_TRANSIENT}}));
  EXPECT_EQ(m_log.statusPins, (std::vector<QNPin *>{m_module->getPin(2), m_module->getPin(1)}));
  EXPECT_EQ(m_module->getPin(2)->pinStatus(), PIN_STATUS_STREAMING);
  EXPECT_EQ(m_module->getPin(1)->pinStatus(), PIN_STATUS_STEADY);
  EXPECT_EQ(m_module->getPin(0)->pinStatus(), PIN_STATUS_STEADY);
  EXPECT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_SAMPLE_CLOCK, HOST_SAMPLE_CLOCK}));
  EXPECT_TRUE(m_checks.reports().empty());
}

// Any index of 3 or more, or any negative index, is dropped with neither a report nor an
// operation.
TEST_F(EventTest, PinStatusForAPinOutsideTheArrayIsIgnored) {
  openAndForget();
  const intptr_t outside[] = {3, 4, -1, INT32_MAX, INT32_MIN,
                              // wider than 32 bits where pointers are: must not wrap to pin 0
                              sizeof(void *) > 4 ? static_cast<intptr_t>(INT64_C(0x100000000))
                                                 : intptr_t{-2}};
  for (intptr_t index : outside) {
    SCOPED_TRACE(index);
    m_module->deliver(
        QNEvent{0, EV_PIN_STATUS, PIN_STATUS_STREAMING, 0, indexAsPointer(index), nullptr});
  }
  EXPECT_TRUE(m_log.entries.empty());
  EXPECT_TRUE(m_checks.reports().empty());
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m_module->getPin(i)->pinStatus(), PIN_STATUS_STEADY);
  }
}

// No open has run, so the pin array is absent: the base reports kNoPinArray and calls no
// operation.
TEST_F(EventTest, PinStatusWithoutAPinArrayReportsAndDoesNothingElse) {
  m_module->deliver(QNEvent{0, EV_PIN_STATUS, PIN_STATUS_STREAMING, 0, indexAsPointer(0), nullptr});
  EXPECT_EQ(m_checks.reports(), (std::vector<FailedCheck>{kNoPinArray}));
  EXPECT_TRUE(m_log.entries.empty());
}

// A null event is dropped before the clock query, so the host sees no call at all.
TEST_F(EventTest, ANullEventIsIgnored) {
  m_module->plugin()->event_callback(m_module->plugin()->object, nullptr);
  EXPECT_TRUE(m_host.calls().empty());
  EXPECT_TRUE(m_log.entries.empty());
}

// AddEvent checks the stamp against the clock as unsigned numbers. At clock 500, stamp 499 reports
// and 501 passes; at clock 0xFFFFFFFF, stamp 0 reports; at clock 0, stamp 0xFFFFFFFF passes.
// Reported or not, the record is still posted.
TEST_F(EventTest, AddEventPostsALocalRecordAfterTheClockCheck) {
  struct Case {
    uint32_t clock;
    uint32_t stamp;
    bool report;
  };
  int marker = 0;
  for (const Case &c : {Case{500, 500, false}, Case{500, 499, true}, Case{500, 501, false},
                        Case{0xFFFFFFFFu, 0, true}, Case{0, 0xFFFFFFFFu, false}}) {
    SCOPED_TRACE("clock " + std::to_string(c.clock) + " stamp " + std::to_string(c.stamp));
    m_host.clear();
    m_checks.clear();
    m_host.setSampleClock(c.clock);
    m_module->AddEvent(c.stamp, 33, -4, 0x12345678, &marker);
    EXPECT_EQ(m_checks.reports(),
              c.report ? std::vector<FailedCheck>{kAddEventTime} : std::vector<FailedCheck>{});
    ASSERT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_SAMPLE_CLOCK, HOST_ADD_EVENT}));
    // The posted record travels as the event of the HOST_ADD_EVENT call, with index, value and opt
    // all zero and next null.
    const HostCall &call = m_host.calls()[1];
    EXPECT_EQ(call.plugin, m_module->plugin());
    EXPECT_EQ(call.index, 0);
    EXPECT_EQ(call.value, 0);
    EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0u);
    ASSERT_TRUE(call.event.has_value());
    EXPECT_EQ(call.event->time_stamp, c.stamp);
    EXPECT_EQ(call.event->event_type, 33);
    EXPECT_EQ(call.event->value_1, -4);
    EXPECT_EQ(call.event->value_2, 0x12345678);
    EXPECT_EQ(call.event->ptr, &marker);
    EXPECT_EQ(call.event->next, nullptr);
  }
  EXPECT_TRUE(m_log.entries.empty());
}

// RunDelayed posts an EV_RUN_ROUTINE record whose ptr differs for each routine, so the two posts
// stay distinct when they come back.
TEST_F(EventTest, RunDelayedComesBackAsACallOfThePostedRoutine) {
  m_host.setSampleClock(1000);
  m_module->RunDelayed<&SpyModule::tick>(1200);
  m_module->RunDelayed<&SpyModule::tock>(1300);
  const std::vector<HostCall> posted = m_host.callsWith(HOST_ADD_EVENT);
  ASSERT_EQ(posted.size(), 2u);
  for (const HostCall &call : posted) {
    ASSERT_TRUE(call.event.has_value());
    EXPECT_EQ(call.event->event_type, EV_RUN_ROUTINE);
    EXPECT_EQ(call.event->value_1, 0);
    EXPECT_EQ(call.event->value_2, 0);
    EXPECT_NE(call.event->ptr, nullptr);
    EXPECT_EQ(call.event->next, nullptr);
  }
  EXPECT_EQ(posted[0].event->time_stamp, 1200u);
  EXPECT_EQ(posted[1].event->time_stamp, 1300u);
  EXPECT_NE(posted[0].event->ptr, posted[1].event->ptr);
  EXPECT_TRUE(m_log.entries.empty());

  // The host carries the records back unchanged, each when the clock reaches it.
  m_host.setSampleClock(1300);
  // The records are delivered out of posting order, each at a clock equal to its stamp, so the
  // time check stays silent.
  m_module->deliver(*posted[1].event);
  m_host.setSampleClock(1200);
  m_module->deliver(*posted[0].event);
  // Delivering does not use up the record: the same record delivered twice runs tick twice.
  m_module->deliver(*posted[0].event);
  EXPECT_EQ(m_log.entries, (std::vector<std::string>{"tock", "tick", "tick"}));
  EXPECT_TRUE(m_checks.reports().empty());
}

// processRoutineAtCall is the slot as the host saw it during HOST_PROCESS_CHANGED; its matching
// the new routine shows the store comes before the notification.
TEST_F(EventTest, SetProcessFunctionStoresTheEntryBeforeTellingTheHost) {
  const auto routine = QNModule_base::processFunction<&SpyModule::render>();
  const auto idle = m_module->GetProcessFunction();
  ASSERT_NE(routine, idle);

  m_module->SetProcessFunction(routine);
  ASSERT_EQ(m_host.calls().size(), 1u);
  const HostCall &call = m_host.calls()[0];
  EXPECT_EQ(call.opcode, HOST_PROCESS_CHANGED);
  EXPECT_EQ(call.plugin, m_module->plugin());
  EXPECT_EQ(call.index, 0);
  EXPECT_EQ(call.value, 0);
  EXPECT_EQ(call.ptr, nullptr);
  EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0u);
  EXPECT_EQ(call.processRoutineAtCall, routine);
  EXPECT_EQ(m_module->plugin()->process_routine, routine);
  EXPECT_EQ(m_module->GetProcessFunction(), routine);

  // The host calls the slot with the object pointer, straight into the module's routine.
  QNPlugin *plugin = m_module->plugin();
  plugin->process_routine(plugin->object, 17, 64);
  // Both arguments pass through unchanged, negatives and INT32_MAX included.
  plugin->process_routine(plugin->object, -3, INT32_MAX);
  EXPECT_EQ(m_log.entries, (std::vector<std::string>{"render 17 64", "render -3 2147483647"}));

  // Back to the idle routine: the slot and the notification follow again.
  m_host.clear();
  // Switching back notifies the host again; the idle routine adds no log entry, so the count stays
  // at 2.
  m_module->SetProcessFunction(idle);
  ASSERT_EQ(m_host.calls().size(), 1u);
  EXPECT_EQ(m_host.calls()[0].processRoutineAtCall, idle);
  plugin->process_routine(plugin->object, 0, 64);
  EXPECT_EQ(m_log.entries.size(), 2u);
}

// The host calls the slot unconditionally, so a null routine would crash it.
TEST_F(EventTest, ANullProcessRoutineInstallsTheIdleOne) {
  const auto idle = m_module->GetProcessFunction();
  m_module->SetProcessFunction(QNModule_base::processFunction<&SpyModule::render>());
  m_host.clear();
  // nullptr is replaced by the idle routine, and the host is still told exactly once.
  m_module->SetProcessFunction(nullptr);
  EXPECT_EQ(m_module->plugin()->process_routine, idle);
  EXPECT_EQ(m_module->GetProcessFunction(), idle);
  EXPECT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_PROCESS_CHANGED}));
  m_module->plugin()->process_routine(m_module->plugin()->object, 0, 64);
  EXPECT_TRUE(m_log.entries.empty());
}

} // namespace
