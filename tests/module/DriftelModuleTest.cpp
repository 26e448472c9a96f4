// Driftel as the host meets it: what open tells the host, the pin table, a second open, a sample
// rate set after open, and blocks that cannot be processed.
#include "DriftelRandom.h"
#include "DriftelRig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Min 0, Max 1 and a draw on every sample with no ramp: any processed sample changes the state.
constexpr DriftelInputs kEverySample{0.0f, 1.0f, 4410.0f, 0.0f};

// Host pin counts for which "Out" does not exist: fewer than five pins, or no pin array at all.
TEST(DriftelOpen, WithoutAnOutPinTellsTheHostNoStatus) {
  for (QNHostResult pinCount : {-1, 0, 1, 2, 3, 4, QNModule_base::kMaxPinCount + 1}) {
    SCOPED_TRACE(testing::Message() << "pin count " << pinCount);
    DriftelRig rig(44100.0f, 4, kEverySample);
    rig.host.answer(HOST_PIN_COUNT, pinCount);
    rig.host.clear();
    FailedCheckRecorder checks;
    rig.open();
    EXPECT_EQ(rig.host.opcodes(),
              (std::vector<int32_t>{HOST_PROCESS_CHANGED, HOST_PIN_COUNT, HOST_SAMPLE_CLOCK}));
    EXPECT_TRUE(checks.reports().empty());
    // The generator needs no pin objects: the block is processed all the same.
    rig.process(0, 4);
    EXPECT_EQ(std::count(rig.out().begin(), rig.out().end(), kUnwritten), 0);
  }
}

TEST(DriftelOpen, AnnouncesOutAsAStreamAtTheCurrentClock) {
  for (QNHostResult pinCount : {5, 6}) {
    SCOPED_TRACE(testing::Message() << "pin count " << pinCount);
    DriftelRig rig(44100.0f, 4, kEverySample);
    rig.host.answer(HOST_PIN_COUNT, pinCount);
    rig.host.setSampleClock(0xFFFFFFF0u);
    rig.host.clear();
    rig.open();
    ASSERT_EQ(rig.host.opcodes(), (std::vector<int32_t>{HOST_PROCESS_CHANGED, HOST_PIN_COUNT,
                                                        HOST_SAMPLE_CLOCK, HOST_PIN_STATUS}));
    const HostCall &status = rig.host.calls().back();
    EXPECT_EQ(status.plugin, rig.module.plugin());
    EXPECT_EQ(status.index, Driftel::kOutPin);
    EXPECT_EQ(status.value, PIN_STATUS_STREAMING);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(status.ptr), uintptr_t{0xFFFFFFF0u});
    EXPECT_EQ(bits(status.opt), 0u);
  }
}

// A second open restarts from the midpoint of the inputs it then finds; the thread's sequence
// goes on where it was.
TEST(DriftelOpen, ASecondOpenRestartsFromTheMidpointAndTheSequenceGoesOn) {
  inFreshThread([] {
    DriftelRig rig(44100.0f, 8, {0.0f, 1.0f, 0.1f, 0.1f});
    rig.open();
    rig.process(0, 8);
    EXPECT_EQ(bits(rig.state().m_target), 0x3AA40148u); // took 41
    rig.setInputs({2.0f, 4.0f, 0.1f, 0.1f});
    rig.open();
    EXPECT_EQ(rig.state().m_count, 0);
    EXPECT_EQ(rig.state().m_period, 0);
    rig.process(0, 1);
    EXPECT_EQ(bits(rig.out()[0]), bits(3.0f));
    EXPECT_EQ(bits(rig.state().m_start), bits(3.0f));
    EXPECT_EQ(bits(rig.state().m_target), 0x40482390u); // 2 + 2 x 18467 x the random scale
    EXPECT_EQ(rig.state().m_period, 44099);
    EXPECT_EQ(nextRandom(), 6334);
  });
}

// The rate is taken at open only; a later one waits for the next open.
TEST(DriftelOpen, ASampleRateSetAfterOpenWaitsForTheNextOpen) {
  DriftelRig rig(44100.0f, 4, kEverySample);
  rig.open();
  rig.dispatch(MOD_SET_SAMPLE_RATE, 0, nullptr, 88200.0f);
  rig.process(0, 4);
  EXPECT_EQ(bits(rig.state().m_rate), bits(44100.0f));
  EXPECT_EQ(rig.state().m_period, 1);
  rig.open();
  EXPECT_EQ(bits(rig.state().m_rate), bits(88200.0f));
  rig.process(0, 1);
  EXPECT_EQ(rig.state().m_period, 2);
}

// Before open the record holds the idle routine: a block does nothing and draws nothing.
TEST(DriftelProcess, BeforeOpenNothingHappens) {
  inFreshThread([] {
    DriftelRig rig(44100.0f, 4, kEverySample);
    rig.process(0, 4);
    EXPECT_EQ(std::count(rig.out().begin(), rig.out().end(), kUnwritten), 4);
    EXPECT_EQ(nextRandom(), 41);
  });
}

// A block with any of the five buffer addresses null reads and writes nothing, and the state and
// the sequence stay as they were, whether the draw after open is still pending or not.
TEST(DriftelProcess, ANullBufferAddressSkipsTheBlock) {
  for (int32_t pin = 0; pin < Driftel::kPinCount; ++pin) {
    for (int32_t before : {0, 2}) {
      SCOPED_TRACE(testing::Message() << "pin " << pin << " null after " << before << " samples");
      inFreshThread([&] {
        DriftelRig rig(44100.0f, 8, kEverySample);
        rig.open();
        rig.process(0, before);
        const DriftelState kept = rig.state();
        const std::vector<float> out = rig.out();
        rig.bind(pin, nullptr);
        rig.process(before, 4);
        EXPECT_EQ(rig.state().m_count, kept.m_count);
        EXPECT_EQ(rig.state().m_period, kept.m_period);
        if (before > 0) {
          EXPECT_EQ(bits(rig.state().m_target), bits(kept.m_target));
          EXPECT_EQ(bits(rig.state().m_start), bits(kept.m_start));
        }
        EXPECT_EQ(std::memcmp(rig.out().data(), out.data(), out.size() * sizeof(float)), 0);
        EXPECT_EQ(nextRandom(), before == 0 ? 41 : 6334);
      });
    }
  }
}

struct PinRow {
  const char *name;
  int32_t direction;
  const char *defaultValue; // null: not written
  const char *extraText;    // null: not written
};

constexpr PinRow kPinTable[] = {
    {"Min", DIR_INPUT, "0", "10,0,10,0"},      {"Max", DIR_INPUT, "10", "10,0,10,0"},
    {"Freq", DIR_INPUT, "1", "10,0.1,10,0.1"}, {"Rise", DIR_INPUT, "1", "100,0,100,0"},
    {"Out", DIR_OUTPUT, nullptr, nullptr},
};

constexpr unsigned char kRecordMarker = 0xA5;

QNPinProperties markedRecord() {
  QNPinProperties record;
  std::memset(&record, kRecordMarker, sizeof record);
  return record;
}

// The host's record as it sent it, so what a row leaves alone shows as the marker.
TEST(DriftelPinTable, WritesEachRowsFieldsAndNothingElse) {
  DriftelRig rig(44100.0f, 4, kEverySample);
  const QNPinProperties marked = markedRecord();
  for (bool opened : {false, true}) {
    if (opened) {
      rig.open();
    }
    for (int32_t pin = 0; pin < Driftel::kPinCount; ++pin) {
      const PinRow &row = kPinTable[pin];
      SCOPED_TRACE(testing::Message() << row.name << (opened ? " after open" : " before open"));
      QNPinProperties record = marked;
      ASSERT_EQ(rig.dispatch(MOD_GET_PIN_PROPERTIES, pin, &record), 1);
      EXPECT_STREQ(record.name, row.name);
      EXPECT_EQ(record.direction, row.direction);
      EXPECT_EQ(record.datatype, DT_FSAMPLE);
      if (row.defaultValue != nullptr) {
        EXPECT_STREQ(record.default_value, row.defaultValue);
        EXPECT_STREQ(record.extra_text, row.extraText);
      } else {
        EXPECT_EQ(record.default_value, marked.default_value);
        EXPECT_EQ(record.extra_text, marked.extra_text);
      }
      EXPECT_EQ(record.flags, marked.flags);
      EXPECT_EQ(record.reserved, marked.reserved);
    }
  }
}

TEST(DriftelPinTable, OtherIndexesAnswerZeroAndLeaveTheRecord) {
  DriftelRig rig(44100.0f, 4, kEverySample);
  for (int32_t index : {5, 6, 255, -1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    QNPinProperties record = markedRecord();
    EXPECT_EQ(rig.dispatch(MOD_GET_PIN_PROPERTIES, index, &record), 0);
    const QNPinProperties marked = markedRecord();
    EXPECT_EQ(std::memcmp(&record, &marked, sizeof record), 0);
  }
}

// Each row's variable is the instance's own buffer member for that pin: the five members follow
// one another in pin order inside the object, and another instance's lie as far apart as the two
// objects do. That the generator reads Min, Max, Freq and Rise through them is shown by every
// test that binds buffers through the table.
TEST(DriftelPinTable, VariablesAreTheInstancesBufferMembersInPinOrder) {
  DriftelRig first(44100.0f, 4, kEverySample);
  DriftelRig second(44100.0f, 4, kEverySample);
  auto variable = [](DriftelRig &rig, int32_t pin) {
    QNPinProperties record{};
    rig.dispatch(MOD_GET_PIN_PROPERTIES, pin, &record);
    return static_cast<char *>(record.variable_ptr);
  };
  auto *const object = reinterpret_cast<char *>(&first.module);
  char *const min = variable(first, 0);
  EXPECT_GE(min, object);
  EXPECT_LE(min + Driftel::kPinCount * sizeof(float *), object + sizeof(Driftel));
  const std::ptrdiff_t apart = reinterpret_cast<char *>(&second.module) - object;
  for (int32_t pin = 0; pin < Driftel::kPinCount; ++pin) {
    SCOPED_TRACE(kPinTable[pin].name);
    EXPECT_EQ(variable(first, pin), min + pin * static_cast<std::ptrdiff_t>(sizeof(float *)));
    EXPECT_EQ(variable(second, pin), variable(first, pin) + apart);
  }
  // The host's address lands where the generator reads it: Out is written through it.
  std::vector<float> elsewhere(4, kUnwritten);
  *reinterpret_cast<float **>(variable(first, Driftel::kOutPin)) = elsewhere.data();
  first.open();
  first.process(0, 4);
  EXPECT_EQ(std::count(elsewhere.begin(), elsewhere.end(), kUnwritten), 0);
}

} // namespace
