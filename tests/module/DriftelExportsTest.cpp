// The library's two exports as a host calls them: the description of module 0 with its three
// texts, and the creation of Driftel instances for index 0 and type 1 only.
#include "../robustness/DriftelExports.h"
#include "DriftelRandom.h"
#include "DriftelRig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned char kMarker = 0x5A;

QNModuleProperties markedProperties() {
  QNModuleProperties record;
  std::memset(&record, kMarker, sizeof record);
  return record;
}

// The bytes before sdk_version.
bool sameLeadingBytes(const QNModuleProperties &a, const QNModuleProperties &b) {
  return std::memcmp(&a, &b, offsetof(QNModuleProperties, sdk_version)) == 0;
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  EXPECT_EQ(begin, text.size()) << "text after the last line break";
  return lines;
}

TEST(DriftelExports, DescribesModuleZeroWithItsThreeTexts) {
  QNModuleProperties record = markedProperties();
  ASSERT_EQ(getModuleProperties(0, &record), 1);
  EXPECT_EQ(record.sdk_version, 2050);
  EXPECT_STREQ(record.name, "Driftel");
  EXPECT_STREQ(record.id, "KTW Driftel");
  const QNModuleProperties marked = markedProperties();
  EXPECT_EQ(std::memcmp(record.host_bytes, marked.host_bytes, sizeof record.host_bytes), 0);

  // The same static texts every time, not copies.
  QNModuleProperties again{};
  getModuleProperties(0, &again);
  EXPECT_EQ(again.name, record.name);
  EXPECT_EQ(again.id, record.id);
  EXPECT_EQ(again.about, record.about);

  // Title, two credit lines, an empty line, two lines of terms, an empty line, the description.
  const std::vector<std::string> lines = linesOf(record.about);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Driftel v.1.0.1 ");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[6], "");
  const std::string description = "Random Automation module. Set minimum and maximum of output, \n"
                                  "and frequency of new random values. Also set fraction of this \n"
                                  "time changing between values. If you want the frequency to be \n"
                                  "random, use another Driftel module to control this value. \n";
  const std::string about = record.about;
  ASSERT_GE(about.size(), description.size());
  EXPECT_EQ(about.substr(about.size() - description.size()), description);
  for (size_t i : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(testing::Message() << "line " << i);
    ASSERT_GE(lines[i].size(), 2u);
    EXPECT_EQ(lines[i].back(), ' ');
  }
}

TEST(DriftelExports, OtherIndexesWriteOnlyTheVersionAndAnswerZero) {
  for (int32_t index : {1, 2, -1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    QNModuleProperties record = markedProperties();
    EXPECT_EQ(getModuleProperties(index, &record), 0);
    EXPECT_EQ(record.sdk_version, 2050);
    EXPECT_TRUE(sameLeadingBytes(record, markedProperties()));
  }
  EXPECT_EQ(getModuleProperties(0, nullptr), 0);
  EXPECT_EQ(getModuleProperties(1, nullptr), 0);
}

TEST(DriftelExports, MakesNothingButIndexZeroTypeOne) {
  RecordingHost host;
  for (const auto &[index, type] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 1}, {-1, 1}, {INT_MIN, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}}) {
    SCOPED_TRACE(testing::Message() << "index " << index << ", type " << type);
    EXPECT_EQ(makeModule(index, type, RecordingHost::callback(), nullptr), nullptr);
  }
  EXPECT_TRUE(host.calls().empty());
}

// Each call makes a new, unopened Driftel that has not called the host; the record is inside it.
TEST(DriftelExports, MakesAFreshDriftelForIndexZeroTypeOne) {
  inFreshThread([] {
    RecordingHost host;
    int reserved = 0;
    QNPlugin *first = makeModule(0, QN_MODULE_TYPE_AUDIO, RecordingHost::callback(), &reserved);
    QNPlugin *second = makeModule(0, QN_MODULE_TYPE_AUDIO, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_NE(first, second);
    EXPECT_NE(first->object, second->object);
    EXPECT_EQ(first->host_reserved, &reserved);
    EXPECT_EQ(second->host_reserved, nullptr);
    // Every instance carries the same two entries; only the process slot is its own to change.
    EXPECT_EQ(first->dispatcher_callback, second->dispatcher_callback);
    EXPECT_EQ(first->event_callback, second->event_callback);
    for (QNPlugin *record : {first, second}) {
      auto *module = dynamic_cast<Driftel *>(static_cast<QNModule_base *>(record->object));
      ASSERT_NE(module, nullptr);
      EXPECT_EQ(module->plugin(), record);
      // Unopened: a block does nothing, though Out is bound.
      std::vector<float> out(4, kUnwritten);
      QNPinProperties properties{};
      record->dispatcher_callback(record, MOD_GET_PIN_PROPERTIES, Driftel::kOutPin, 0, &properties,
                                  0.0f);
      *static_cast<float **>(properties.variable_ptr) = out.data();
      record->process_routine(record->object, 0, 4);
      EXPECT_EQ(std::count(out.begin(), out.end(), kUnwritten), 4);
    }
    EXPECT_EQ(nextRandom(), 41);
    EXPECT_EQ(first->dispatcher_callback(first, MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
    EXPECT_EQ(second->dispatcher_callback(second, MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
  });
}

// Without a host callback every request answers 0: open finds no pins and announces nothing,
// yet the instance opens, installs its routine and fills Out through the variables the host set.
TEST(DriftelExports, WithoutAHostCallbackTheInstanceStillWorks) {
  inFreshThread([] {
    FailedCheckRecorder checks;
    int reserved = 0;
    QNPlugin *record = makeModule(0, QN_MODULE_TYPE_AUDIO, nullptr, &reserved);
    ASSERT_NE(record, nullptr);
    auto dispatch = [record](int32_t opcode, int32_t index, void *ptr, float opt) {
      return record->dispatcher_callback(record, opcode, index, 0, ptr, opt);
    };
    EXPECT_EQ(dispatch(MOD_SET_SAMPLE_RATE, 0, nullptr, 44100.0f), 0);
    // Min 0, Max 1, a period of 1 and no ramp: each sample outputs its own draw.
    const float inputs[4] = {0.0f, 1.0f, 4410.0f, 0.0f};
    std::vector<std::vector<float>> buffers;
    for (float input : inputs) {
      buffers.emplace_back(4, input);
    }
    buffers.emplace_back(4, kUnwritten);
    for (int32_t pin = 0; pin < Driftel::kPinCount; ++pin) {
      QNPinProperties properties{};
      ASSERT_EQ(dispatch(MOD_GET_PIN_PROPERTIES, pin, &properties, 0.0f), 1);
      *static_cast<float **>(properties.variable_ptr) = buffers[static_cast<size_t>(pin)].data();
    }
    EXPECT_EQ(dispatch(MOD_OPEN, 0, nullptr, 0.0f), 0);
    record->process_routine(record->object, 0, 4);
    const std::vector<float> &out = buffers[Driftel::kOutPin];
    // The fresh thread's first four numbers, 41, 18467, 6334 and 26500, between 0 and 1.
    const uint32_t expected[4] = {0x3AA40148u, 0x3F104721u, 0x3E45F18Cu, 0x3F4F099Eu};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(bits(out[i]), expected[i]) << "sample " << i;
    }
    EXPECT_TRUE(checks.reports().empty());
    EXPECT_EQ(dispatch(MOD_CLOSE, 0, nullptr, 0.0f), 1);
  });
}

} // namespace
