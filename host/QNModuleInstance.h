// One module instance driven by this host: created through makeModule, closed with MOD_CLOSE.
// The instance owns the record's life, the calls into the module and the host callback's
// answers; it holds the pins and their buffers in a QNPinLayout, the input values in a
// QNInputValues, the sample clock and the event queue in a QNEventSchedule and what the host
// callback saw in a QNHostCallLog. Nothing here throws into the module: the host callback answers
// with values only, and errors surface as QNHostError on the host side.
//
// The same core serves the host that renders and the host that checks, so both judge a module
// by the same rules; they differ only in the checking policy the instance is made with (see
// QNCheckingPolicy), which it calls at fixed points of every block and every call.
#pragma once

#include "QNBoundary.h"
#include "QNCheckingPolicy.h"
#include "QNEventSchedule.h"
#include "QNFloatingPointState.h"
#include "QNGuardedBuffer.h"
#include "QNHostCallLog.h"
#include "QNInputValues.h"
#include "QNModuleLibrary.h"
#include "QNPinInput.h"
#include "QNPinLayout.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QNModuleInstance {
public:
  static constexpr int32_t kMaxBlockSize = 1 << 20;
  static constexpr int32_t kMaxPins = QNPinLayout::kMaxPins;
  // Events delivered at one sample before the host moves on (a module re-posting at the same
  // stamp forever would otherwise never let the block proceed).
  static constexpr int32_t kMaxEventsPerSample = 10000;

  // makeModule(index, type, host callback, host_reserved). Throws QNHostError: InstanceRefused
  // for a null record, BadRecord for a wrong magic or version or a null dispatcher entry.
  explicit QNModuleInstance(const QNModuleLibrary &library, QNChecking checking = QNChecking::Plain,
                            int32_t index = 0, int32_t type = QN_MODULE_TYPE_AUDIO,
                            void *host_reserved = nullptr);
  // Sends MOD_CLOSE unless close() did.
  ~QNModuleInstance();
  // The module knows this object by its record's address, so it stays where it is.
  QNModuleInstance(const QNModuleInstance &) = delete;
  QNModuleInstance &operator=(const QNModuleInstance &) = delete;
  QNModuleInstance(QNModuleInstance &&) = delete;
  QNModuleInstance &operator=(QNModuleInstance &&) = delete;

  QNChecking checking() const { return m_policy->kind(); }
  // Raw access, for checks that probe a module: the record (null after close) and the dispatcher.
  QNPlugin *record() const { return m_record; }
  int32_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr,
                   float opt = 0.0f);
  // The host callback this host hands to makeModule.
  static qnaudioMasterCallback hostCallback();

  // MOD_SET_SAMPLE_RATE; the rate must be positive and finite.
  void setSampleRate(float rate);
  // MOD_SET_BLOCK_SIZE; 1 to kMaxBlockSize. After open it may not grow beyond the buffers.
  void setBlockSize(int32_t samples);
  float sampleRate() const { return m_sample_rate; }
  int32_t blockSize() const { return m_block_size; }

  // The pins (see QNPinLayout for the table and the pin rule).
  const QNPinLayout &layout() const { return m_layout; }
  // Reads the pin table: MOD_GET_PIN_PROPERTIES for 0, 1, ... on zeroed records until the
  // module answers 0 (at most kMaxPins).
  const std::vector<QNPinInfo> &readPinTable();
  const std::vector<QNPinInfo> &pins() const { return m_layout.pins(); }
  std::optional<int32_t> findPin(std::string_view name) const { return m_layout.find(name); }
  int32_t requirePin(std::string_view name) const { return m_layout.require(name); }
  const QNPinInfo *describingPin(int32_t pin) const { return m_layout.describing(pin); }
  bool isInput(int32_t pin) const { return m_layout.isInput(pin); }
  bool isOutput(int32_t pin) const { return m_layout.isOutput(pin); }
  bool isSampleStream(int32_t pin) const { return m_layout.isSampleStream(pin); }
  std::string pinName(int32_t pin) const { return m_layout.name(pin); }
  // The pins the host holds (HOST_PIN_COUNT); the table's size unless set before open.
  void setHostPinCount(int32_t count);
  int32_t hostPinCount() const { return m_layout.hostPinCount(); }

  // Inputs: each input pin is fed its default text's value (see QNPinInput) until set.
  void setInput(int32_t pin, QNPinInput input) { m_inputs.set(m_layout, pin, std::move(input)); }
  void setInput(std::string_view name, QNPinInput input) {
    setInput(requirePin(name), std::move(input));
  }
  const QNPinInput &input(int32_t pin) const { return m_inputs.input(pin); }
  // Feeds every input pin from one function of pin and sample instead.
  void setInputProfile(QNInputProfile profile) { m_inputs.setProfile(std::move(profile)); }

  // The sample clock at open; 0 unless set before.
  void setStartClock(uint32_t clock);
  // Before open: the output pin gets the input pin's buffer instead of one of its own.
  void shareBuffer(int32_t output, int32_t input);

  // Reads the pin table if needed, makes one buffer of the block size per pin (the host's pins
  // and every declared one), stores each sample-stream pin's buffer address in the variable the
  // table names, sends MOD_SET_SAMPLE_RATE and MOD_SET_BLOCK_SIZE, then MOD_OPEN.
  void open();
  // One block of count samples (0 to the block size): fills the inputs, prepares the outputs,
  // calls the process routine, split at the time stamps of queued events so each is delivered
  // when the sample clock equals its stamp, and advances the clock by count.
  void process(int32_t count);
  // The same block made of several calls: (position, length) pairs covering [0, count) in order.
  void process(int32_t count, std::span<const std::pair<int32_t, int32_t>> calls);
  // The process routine exactly once, with these arguments; the clock stays.
  void processCall(int32_t position, int32_t count);
  // Delivers the events due at the current clock (also those past due).
  void deliverDueEvents();
  // Queues an event from the host side for delivery at its time stamp.
  void postEvent(const QNEvent &event) { m_schedule.post(event); }
  // MOD_CLOSE. Returns its result; the record is gone afterwards. Closing twice is a no-op.
  int32_t close();

  bool isOpen() const { return m_open; }
  bool isClosed() const { return m_record == nullptr; }

  // A pin's buffer: blockSize() samples. After process(count) the first count hold the block.
  std::span<const float> buffer(int32_t pin) const;
  // The buffer itself, guard zones included; a shared output pin gives its input's.
  QNGuardedBuffer &guardedBuffer(int32_t pin) { return m_layout.requireBuffer(pin); }
  uint32_t sampleClock() const { return m_schedule.clock(); }
  // Samples processed since open.
  uint64_t samplesProcessed() const { return static_cast<uint64_t>(m_schedule.now()); }
  QNProcessRoutine processRoutine() const { return m_process.load(std::memory_order_relaxed); }
  size_t queuedEvents() const { return m_schedule.queued(); }

  // Copies of what the host callback saw so far; a module thread may add to it at any time.
  std::vector<QNPinNotification> statusNotifications() const { return m_log.statuses(); }
  std::vector<QNPinNotification> outputNotifications() const { return m_log.outputs(); }
  QNInstanceCounters counters() const;
  // Recording every host call costs memory per call; off by default.
  void recordHostCalls(bool on) { m_log.setRecording(on); }
  std::vector<QNHostCall> hostCalls() const { return m_log.calls(); }

  // Guarded: checks every call into the module against this state, which is set first.
  void watchFloatingPoint(const QNFloatingPointState &host_state) {
    m_policy->watchFloatingPoint(host_state);
  }
  // Guarded: runs watch around every later call into the module.
  void watchCalls(QNCallWatch watch) { m_policy->watchCalls(std::move(watch)); }
  const QNCallFindings &findings() const { return m_policy->findings(); }

private:
  static QNHostResult QN_CDECL hostEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                         int32_t value, void *ptr, float opt);
  QNHostResult answer(int32_t opcode, int32_t index, int32_t value, void *ptr);
  void requireLive(const char *operation) const;
  void runCalls(int32_t position, int32_t count);
  void deliver(const QNEvent &event);

  // The counts only the host's own thread changes; the host callback's are in m_log.
  struct BlockCounts {
    uint64_t process_calls = 0;
    uint64_t events_delivered = 0;
    uint64_t late_events = 0;
    uint64_t null_routine_blocks = 0;
  };

  std::unique_ptr<QNCheckingPolicy> m_policy;
  std::shared_ptr<const QNDynamicLibrary> m_code;
  QNPlugin *m_record = nullptr;
  // HOST_PROCESS_CHANGED may replace it from a module's thread.
  std::atomic<QNProcessRoutine> m_process = nullptr;
  float m_sample_rate = 44100.0f;
  int32_t m_block_size = 1024;
  QNPinLayout m_layout;
  QNInputValues m_inputs;
  QNEventSchedule m_schedule;
  bool m_open = false;
  std::atomic<bool> m_in_module = false; // inside the process routine or the event callback
  BlockCounts m_counts;
  QNHostCallLog m_log;
};
