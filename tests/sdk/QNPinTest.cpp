/*
 * Exercises QNPin through a RecordingHost that logs every host request and answers from a table, a
 * FailedCheckRecorder that captures the frame's failed checks, and a SpyModule that logs each
 * onPinStatusChange. Every test calls Initialise first. It fixes the module, index and datatype
 * that the other methods use, and decides whether the pin reads through a caller's variable, its
 * own word, or a buffer address the host supplies. The tests then check UpdateStatus's
 * notification and transient rule, the host calls of SendStatus, SendValue and HasConnection, and
 * how CurrentSample reads the buffer at the clock's offset, including wrap-around and clocks
 * outside the block.
 */
#include "QNPin.h"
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

// With a variable supplied, Initialise records the pointer and clears the own word without a
// single host request; the host is alive, so any request would have been logged.
TEST(QNPin, InitialiseWithVariableAsksTheHostNothing) {
  RecordingHost host;
  // The callback reaches host because host's constructor made it this thread's current
  // RecordingHost.
  BareModule module(RecordingHost::callback(), nullptr);
  QNPin pin;
  float *variable = nullptr;
  pin.Initialise(&module, 3, DT_FSAMPLE, &variable);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(pin.valuePointer(), &variable);
  EXPECT_EQ(pin.ownValue(), 0u);
  EXPECT_EQ(pin.pinStatus(), PIN_STATUS_STEADY);
}

// A pin on a module that logs its notifications, with a host that records every request.
class PinTest : public testing::Test {
protected:
  // m_host is declared first, so the module's callback already routes to it. m_log is declared
  // before m_module, so the log the module writes into is built before it and destroyed after it.
  PinTest() : m_module(RecordingHost::callback(), nullptr, m_log) {}

  // Leaves the pin's own word holding a known pattern, to see which bytes Initialise writes.
  void dirtyOwnValue(int32_t index) {
    // A DT_FSAMPLE pin with no variable asks for its buffer and keeps the answer in its own word,
    // so answering with the pattern fills that word. Clearing the calls afterwards leaves the
    // caller's checks seeing only their own requests.
    m_host.answer(HOST_PIN_BUFFER, index, kPattern);
    m_pin.Initialise(&m_module, index, DT_FSAMPLE, nullptr);
    ASSERT_EQ(m_pin.ownValue(), static_cast<uintptr_t>(kPattern));
    m_host.clear();
  }

  // Its four bytes are nonzero and all different, so clearing the low 8, 16 or 32 bits is visible
  // in the result.
  static constexpr QNHostResult kPattern = static_cast<QNHostResult>(0x89ABCDEFu);
  RecordingHost m_host;
  FailedCheckRecorder m_checks;
  ModuleLog m_log;
  SpyModule m_module;
  QNPin m_pin;
};

// A default-constructed pin has every field zero.
TEST_F(PinTest, ANewPinIsZeroed) {
  EXPECT_EQ(m_pin.valuePointer(), nullptr);
  EXPECT_EQ(m_pin.module(), nullptr);
  EXPECT_EQ(m_pin.pinIndex(), 0);
  EXPECT_EQ(m_pin.pinStatus(), 0);
  EXPECT_EQ(m_pin.datatype(), 0);
  EXPECT_EQ(m_pin.ownValue(), 0u);
  // Never initialised, it still asks nothing of anyone.
  EXPECT_FALSE(m_pin.HasConnection());
  EXPECT_TRUE(m_host.calls().empty());
}

// Each round first dirties the own word, so ownValue 0 afterwards shows that Initialise with a
// variable clears it whatever the datatype.
TEST_F(PinTest, WithAVariableEveryDatatypeTakesItAndAsksNothing) {
  int variable = 0x5A5A;
  // Out-of-range values such as 255, -1 and INT32_MIN are accepted as given, with no range check.
  for (int32_t datatype : {0, 1, 2, 3, 4, 5, 6, 7, 255, -1, INT32_MIN}) {
    SCOPED_TRACE(datatype);
    dirtyOwnValue(9);
    m_pin.Initialise(&m_module, 4, datatype, &variable);
    EXPECT_TRUE(m_host.calls().empty());
    EXPECT_EQ(m_pin.module(), &m_module);
    EXPECT_EQ(m_pin.pinIndex(), 4);
    EXPECT_EQ(m_pin.datatype(), datatype);
    EXPECT_EQ(m_pin.valuePointer(), &variable);
    EXPECT_EQ(m_pin.pinStatus(), PIN_STATUS_STEADY);
    EXPECT_EQ(m_pin.ownValue(), 0u);
  }
  // Initialise never writes through the variable it is given.
  EXPECT_EQ(variable, 0x5A5A);
}

// Without a variable, datatypes 0, 4 and 6 make the pin point at its own word and zero 16, 8 and
// 32 bits of it. Every other listed datatype leaves the value pointer null and the pattern
// untouched, and none of them asks the host.
TEST_F(PinTest, WithoutAVariableTheDatatypeDecidesTheOwnStorage) {
  // The own word after Initialise, starting from 0x89ABCDEF; narrower values sit in its first
  // bytes, so only those are cleared.
  const uintptr_t pattern = static_cast<uintptr_t>(kPattern);
  // For example, clearing the low 16 bits (0xCDEF) leaves 0x89AB0000 in the low word, and clearing
  // 8 bits leaves 0x89ABCD00.
  const uintptr_t cleared16 = pattern & ~uintptr_t{0xFFFF};
  const uintptr_t cleared8 = pattern & ~uintptr_t{0xFF};
  // On a 32-bit uintptr_t this mask is 0, so cleared32 is 0 there.
  const uintptr_t cleared32 = pattern & ~uintptr_t{0xFFFFFFFFu};
  struct Case {
    int32_t datatype;
    bool storage;
    uintptr_t ownValue;
  };
  for (const Case &c : {Case{0, true, cleared16}, Case{4, true, cleared8}, Case{6, true, cleared32},
                        Case{1, false, pattern}, Case{2, false, pattern}, Case{3, false, pattern},
                        Case{7, false, pattern}, Case{255, false, pattern},
                        Case{-1, false, pattern}, Case{INT32_MIN, false, pattern}}) {
    SCOPED_TRACE(c.datatype);
    dirtyOwnValue(2);
    m_pin.Initialise(&m_module, 2, c.datatype, nullptr);
    EXPECT_TRUE(m_host.calls().empty());
    EXPECT_EQ(m_pin.datatype(), c.datatype);
    EXPECT_EQ(m_pin.ownValue(), c.ownValue);
    if (!c.storage) {
      EXPECT_EQ(m_pin.valuePointer(), nullptr);
      continue;
    }
    ASSERT_NE(m_pin.valuePointer(), nullptr);
    // Starts at all ones, so only a real zero in the storage passes the check below.
    uint32_t value = 0xFFFFFFFFu;
    // Reads the storage at the width its datatype was zeroed to; a wider read would take in the
    // pattern's remaining bytes.
    if (c.datatype == 0) {
      value = *static_cast<const uint16_t *>(m_pin.valuePointer());
    } else if (c.datatype == 4) {
      value = *static_cast<const uint8_t *>(m_pin.valuePointer());
    } else {
      value = *static_cast<const uint32_t *>(m_pin.valuePointer());
    }
    EXPECT_EQ(value, 0u);
  }
}

// A DT_FSAMPLE pin without a variable makes exactly one HOST_PIN_BUFFER request for its own index
// and stores the answer, a buffer address, in its own word.
TEST_F(PinTest, ASampleStreamWithoutAVariableAsksForItsBufferOnce) {
  float buffer[4] = {};
  m_host.answer(HOST_PIN_BUFFER, 6, reinterpret_cast<QNHostResult>(buffer));
  // A decoy answer for index 7: a request for the wrong index would return 0x1234 instead of the
  // buffer.
  m_host.answer(HOST_PIN_BUFFER, 7, 0x1234);
  m_pin.Initialise(&m_module, 6, DT_FSAMPLE, nullptr);
  ASSERT_EQ(m_host.calls().size(), 1u);
  const HostCall &call = m_host.calls()[0];
  EXPECT_EQ(call.plugin, m_module.plugin());
  EXPECT_EQ(call.opcode, HOST_PIN_BUFFER);
  EXPECT_EQ(call.index, 6);
  EXPECT_EQ(call.value, 0);
  EXPECT_EQ(call.ptr, nullptr);
  // opt is compared bit for bit, so -0.0 would fail where a float comparison would pass.
  EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0u);
  // The own word serves as the pin's variable: it holds the buffer's address.
  ASSERT_NE(m_pin.valuePointer(), nullptr);
  EXPECT_EQ(*static_cast<float *const *>(m_pin.valuePointer()), buffer);
  EXPECT_EQ(m_pin.ownValue(), reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(m_pin.pinStatus(), PIN_STATUS_STEADY);
}

// The second Initialise uses datatype 3, which has no own storage, so a null value pointer shows
// the earlier variable was dropped.
TEST_F(PinTest, InitialiseAgainResetsTheStatusAndTheValuePointer) {
  int variable = 0;
  m_pin.Initialise(&m_module, 1, 6, &variable);
  m_pin.UpdateStatus(PIN_STATUS_STREAMING);
  ASSERT_EQ(m_pin.pinStatus(), PIN_STATUS_STREAMING);
  m_pin.Initialise(&m_module, 5, 3, nullptr);
  EXPECT_EQ(m_pin.pinStatus(), PIN_STATUS_STEADY);
  EXPECT_EQ(m_pin.valuePointer(), nullptr);
  EXPECT_EQ(m_pin.pinIndex(), 5);
  EXPECT_EQ(m_pin.datatype(), 3);
}

TEST_F(PinTest, UpdateStatusNotifiesOnceAndATransientStatusEndsWithTheNotification) {
  // Any non-null variable will do here; it only keeps Initialise from asking the host.
  m_pin.Initialise(&m_module, 3, DT_FSAMPLE, &m_log);
  struct Case {
    int32_t status;
    int32_t after;
  };
  // Each status is delivered to the module once, even when repeated, as 2 is. Of these values only
  // 1 is reset to 0 after the notification; 0, 2, 7 and the negative ones stay.
  for (const Case &c : {Case{1, 0}, Case{2, 2}, Case{2, 2}, Case{0, 0}, Case{7, 7}, Case{1, 0},
                        Case{-3, -3}, Case{INT32_MIN, INT32_MIN}}) {
    SCOPED_TRACE(c.status);
    m_log.statusSeen.clear();
    m_log.statusPins.clear();
    m_pin.UpdateStatus(c.status);
    EXPECT_EQ(m_log.statusSeen, (std::vector<std::pair<int32_t, int32_t>>{{3, c.status}}));
    EXPECT_EQ(m_log.statusPins, (std::vector<QNPin *>{&m_pin}));
    EXPECT_EQ(m_pin.pinStatus(), c.after);
  }
  EXPECT_TRUE(m_host.calls().empty());
  EXPECT_TRUE(m_checks.reports().empty());
}

// A module that sets the pin's status itself while it is told: the transient rule looks at the
// status delivered, not at what the module left.
class SettingModule : public QNModule_base {
public:
  using QNModule_base::QNModule_base;
  // The nested UpdateStatus notifies again, and this time the module sees transient and does
  // nothing, so the recursion stops after one level.
  void onPinStatusChange(QNPin *pin) override {
    if (pin->pinStatus() == PIN_STATUS_STREAMING) {
      pin->UpdateStatus(PIN_STATUS_TRANSIENT);
    }
  }
};

TEST_F(PinTest, TheTransientRuleLooksAtTheDeliveredStatus) {
  // With a null host, the pin uses datatype 6 without a variable, which takes its own storage and
  // asks the host nothing.
  SettingModule module(nullptr, nullptr);
  m_pin.Initialise(&module, 0, 6, nullptr);
  m_pin.UpdateStatus(PIN_STATUS_STREAMING);
  // The module's nested transient delivery ended steady; the outer streaming one is kept as is.
  EXPECT_EQ(m_pin.pinStatus(), PIN_STATUS_STEADY);
}

// The sample clock is 1000, yet clocks 0 and 999 are sent without a query or a report. SendStatus
// makes one HOST_PIN_STATUS call with the clock cast to a pointer; it neither changes the pin's
// own status nor notifies the module.
TEST_F(PinTest, SendStatusMakesOneCallWithTheClockAsPointer) {
  m_pin.Initialise(&m_module, 4, DT_FSAMPLE, &m_log);
  m_host.setSampleClock(1000);
  for (uint32_t clock : {0u, 999u, 1000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(clock);
    m_host.clear();
    m_pin.SendStatus(clock, PIN_STATUS_STREAMING);
    ASSERT_EQ(m_host.calls().size(), 1u);
    const HostCall &call = m_host.calls()[0];
    EXPECT_EQ(call.plugin, m_module.plugin());
    EXPECT_EQ(call.opcode, HOST_PIN_STATUS);
    EXPECT_EQ(call.index, 4);
    EXPECT_EQ(call.value, PIN_STATUS_STREAMING);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(call.ptr), uintptr_t{clock});
    EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0u);
  }
  EXPECT_EQ(m_pin.pinStatus(), PIN_STATUS_STEADY);
  EXPECT_TRUE(m_checks.reports().empty());
  EXPECT_TRUE(m_log.statusSeen.empty());
}

// SendValue first queries HOST_SAMPLE_CLOCK and reports when the given clock is earlier, then
// sends HOST_PIN_OUTPUT regardless. The comparison is plain unsigned: now 0xFFFFFFFF with clock 0
// reports, while now 0 with clock 0xFFFFFFFF does not.
TEST_F(PinTest, SendValueChecksTheClockThenSendsAllTheSame) {
  const FailedCheck earlier{"sampleclock >= m_module->SampleClock()", "QNPin", 73};
  m_pin.Initialise(&m_module, 2, 6, nullptr);
  struct Case {
    uint32_t now;
    uint32_t clock;
    bool report;
  };
  for (const Case &c : {Case{1000, 1000, false}, Case{1000, 999, true}, Case{1000, 1001, false},
                        Case{0xFFFFFFFFu, 0, true}, Case{0, 0xFFFFFFFFu, false}}) {
    SCOPED_TRACE("now " + std::to_string(c.now) + " clock " + std::to_string(c.clock));
    m_host.clear();
    m_checks.clear();
    m_host.setSampleClock(c.now);
    // A negative value checks that it reaches the host's value field unchanged.
    m_pin.SendValue(c.clock, -123456);
    EXPECT_EQ(m_checks.reports(),
              c.report ? std::vector<FailedCheck>{earlier} : std::vector<FailedCheck>{});
    ASSERT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_SAMPLE_CLOCK, HOST_PIN_OUTPUT}));
    const HostCall &call = m_host.calls()[1];
    EXPECT_EQ(call.index, 2);
    EXPECT_EQ(call.value, -123456);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(call.ptr), uintptr_t{c.clock});
    EXPECT_EQ(std::bit_cast<uint32_t>(call.opt), 0u);
  }
}

// Every call queries the host anew, and any nonzero answer, negative included, counts as
// connected.
TEST_F(PinTest, HasConnectionIsAnyNonZeroAnswer) {
  m_pin.Initialise(&m_module, 5, DT_FSAMPLE, &m_log);
  struct Case {
    QNHostResult answer;
    bool connected;
  };
  for (const Case &c :
       {Case{0, false}, Case{1, true}, Case{-1, true}, Case{2, true}, Case{INT32_MIN, true}}) {
    SCOPED_TRACE(c.answer);
    m_host.clear();
    m_host.answer(HOST_PIN_CONNECTED, 5, c.answer);
    EXPECT_EQ(m_pin.HasConnection(), c.connected);
    ASSERT_EQ(m_host.calls().size(), 1u);
    const HostCall &call = m_host.calls()[0];
    EXPECT_EQ(call.opcode, HOST_PIN_CONNECTED);
    EXPECT_EQ(call.index, 5);
    EXPECT_EQ(call.value, 0);
    EXPECT_EQ(call.ptr, nullptr);
  }
}

// Fills the buffer with 0.5, 1.5, ... 7.5, so offset i holds i + 0.5, exactly representable, and
// each sample read names its offset. m_bufferVariable holds the buffer's address, which is what a
// sample-stream pin's variable contains.
class CurrentSampleTest : public PinTest {
protected:
  void SetUp() override {
    for (int i = 0; i < 8; ++i) {
      m_buffer[i] = 0.5f + static_cast<float>(i);
    }
    m_bufferVariable = m_buffer;
  }
  float m_buffer[8] = {};
  float *m_bufferVariable = nullptr;
};

// CurrentSample reads the buffer at the sample clock minus the block clock. Traced: start 1000 and
// now 1005 give offset 5, which holds 5.5; start 0xFFFFFFFE and now 3 give 3 - 0xFFFFFFFE = 5
// modulo 2^32, the same 5.5.
TEST_F(CurrentSampleTest, ReadsTheSampleAtTheClocksPositionInTheBuffer) {
  struct Case {
    uint32_t start;
    uint32_t now;
    uint32_t expectedBits;
  };
  // Both routes to the buffer are run: through the caller's variable, and through the own word
  // filled by the host's HOST_PIN_BUFFER answer.
  for (bool ownBuffer : {false, true}) {
    if (ownBuffer) {
      m_host.answer(HOST_PIN_BUFFER, 3, reinterpret_cast<QNHostResult>(m_buffer));
      m_pin.Initialise(&m_module, 3, DT_FSAMPLE, nullptr);
    } else {
      m_pin.Initialise(&m_module, 3, DT_FSAMPLE, &m_bufferVariable);
    }
    for (const Case &c :
         {Case{1000, 1000, 0x3F000000u /* 0.5 */}, Case{1000, 1005, 0x40B00000u /* 5.5 */},
          // the difference is taken modulo 2^32
          Case{0xFFFFFFFEu, 3, 0x40B00000u}}) {
      SCOPED_TRACE(std::string(ownBuffer ? "own buffer" : "variable") + ", start " +
                   std::to_string(c.start) + " now " + std::to_string(c.now));
      m_host.clear();
      // The block clock is answered for index 3 only, so a request for another index would get 0.
      m_host.answer(HOST_PIN_BLOCK_CLOCK, 3, static_cast<QNHostResult>(c.start));
      m_host.setSampleClock(c.now);
      EXPECT_EQ(std::bit_cast<uint32_t>(m_pin.CurrentSample()), c.expectedBits);
      // Block clock first, sample clock second, on every call.
      ASSERT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_PIN_BLOCK_CLOCK, HOST_SAMPLE_CLOCK}));
      EXPECT_EQ(m_host.calls()[0].index, 3);
      EXPECT_EQ(m_host.calls()[0].value, 0);
      EXPECT_EQ(m_host.calls()[0].ptr, nullptr);
    }
  }
  EXPECT_TRUE(m_checks.reports().empty());
}

// For any datatype other than DT_FSAMPLE, CurrentSample returns +0.0 and raises one failed check
// instead of reading through the variable.
TEST_F(CurrentSampleTest, OnAnotherDatatypeReportsAndReadsNothing) {
  const FailedCheck notAStream{"m_datatype == DT_FSAMPLE", "QNPin", 121};
  for (int32_t datatype : {0, 4, 6, 1, -1}) {
    SCOPED_TRACE(datatype);
    m_checks.clear();
    m_host.clear();
    // The variable holds a real buffer address: reading through it would give 0.5.
    m_pin.Initialise(&m_module, 1, datatype, &m_bufferVariable);
    EXPECT_EQ(std::bit_cast<uint32_t>(m_pin.CurrentSample()), 0u);
    EXPECT_EQ(m_checks.reports(), (std::vector<FailedCheck>{notAStream}));
    // The report returns and the two clock queries follow as on a sample stream.
    EXPECT_EQ(m_host.opcodes(), (std::vector<int32_t>{HOST_PIN_BLOCK_CLOCK, HOST_SAMPLE_CLOCK}));
  }
}

// A null buffer address yields 0 with no failed check, whether it comes from the variable or from
// a host that leaves HOST_PIN_BUFFER unanswered.
TEST_F(CurrentSampleTest, ANullBufferGivesZero) {
  m_bufferVariable = nullptr;
  m_pin.Initialise(&m_module, 1, DT_FSAMPLE, &m_bufferVariable);
  EXPECT_EQ(std::bit_cast<uint32_t>(m_pin.CurrentSample()), 0u);
  // A host that answers 0 for the buffer leaves the own word null too.
  m_pin.Initialise(&m_module, 1, DT_FSAMPLE, nullptr);
  EXPECT_EQ(std::bit_cast<uint32_t>(m_pin.CurrentSample()), 0u);
  EXPECT_TRUE(m_checks.reports().empty());
}

// The host's buffers hold one block: a clock past it is not read.
TEST_F(CurrentSampleTest, AClockOutsideTheBlockGivesZero) {
  // Goes through SpyModule, which logs the size and then passes it to QNModule_base.
  m_module.setBlockSize(4);
  m_pin.Initialise(&m_module, 1, DT_FSAMPLE, &m_bufferVariable);
  // Answered for every index, so the block clock is 100 here.
  m_host.answer(HOST_PIN_BLOCK_CLOCK, 100);
  struct Case {
    uint32_t now;
    uint32_t expectedBits;
  };
  // With block size 4: now 103 is offset 3, which holds 3.5; 104 is offset 4, one past the block;
  // 99 gives 0xFFFFFFFF modulo 2^32, also outside.
  for (const Case &c : {Case{103, 0x40600000u /* 3.5 */}, Case{104, 0u}, Case{99, 0u}}) {
    SCOPED_TRACE(c.now);
    m_host.setSampleClock(c.now);
    EXPECT_EQ(std::bit_cast<uint32_t>(m_pin.CurrentSample()), c.expectedBits);
  }
}

// A module with a null callback gets zero for every request the pin makes. So the own word stays
// 0, HasConnection is false, and CurrentSample gives 0 without a report. SendValue's clock 0 is
// not earlier than the sample clock 0 it gets back, so it reports nothing either.
TEST(QNPinNullHost, EveryRequestAnswersZeroWithoutAReport) {
  FailedCheckRecorder checks;
  BareModule module(nullptr, nullptr);
  QNPin pin;
  pin.Initialise(&module, 0, DT_FSAMPLE, nullptr);
  EXPECT_EQ(pin.ownValue(), 0u);
  EXPECT_FALSE(pin.HasConnection());
  EXPECT_EQ(std::bit_cast<uint32_t>(pin.CurrentSample()), 0u);
  pin.SendStatus(0, PIN_STATUS_STREAMING);
  pin.SendValue(0, 1);
  EXPECT_TRUE(checks.reports().empty());
}

} // namespace
