// One module instance driven by this host: created through makeModule, closed with MOD_CLOSE.
// The host side owns the pin buffers, the sample clock and the event queue, and answers every
// host opcode the instance sends. Nothing here throws into the module: the host callback answers
// with values only, and errors surface as QNHostError on the host side.
//
// The same core serves the host that renders and the host that checks, so both judge a module
// by the same rules; they differ only in the checking policy:
// - Plain: output samples are cleared before each block; calls are not watched.
// - Guarded: every buffer has guard zones and starts each block marked, every call of the
//   process routine is followed by a comparison of all buffers against a copy taken before it,
//   and calls into the module can be watched for changes to the floating-point control state.
#pragma once

#include "QNBoundary.h"
#include "QNEventQueue.h"
#include "QNFloatingPointState.h"
#include "QNGuardedBuffer.h"
#include "QNModuleLibrary.h"
#include "QNPinInput.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class QNChecking { Plain, Guarded };

// One row of the instance's pin table, as MOD_GET_PIN_PROPERTIES answered it.
struct QNPinInfo {
  int32_t index = 0;
  std::string name;
  std::optional<std::string> default_text; // empty when the module wrote no text
  std::optional<std::string> extra_text;
  int32_t direction = DIR_INPUT;
  int32_t datatype = 0;
  uint32_t flags = 0;
  void *variable_ptr = nullptr;
  QNPinProperties raw{}; // the record as the module filled it, from a zeroed one
};

// HOST_PIN_STATUS or HOST_PIN_OUTPUT as the instance sent it.
struct QNPinNotification {
  int32_t pin;
  int32_t value;  // the status, or the value sent
  uint32_t stamp; // the sample clock the module gave (ptr as a number)
  uint32_t clock; // the host's sample clock at the call
};

// One call of the host callback, kept when recording is on.
struct QNHostCall {
  int32_t opcode;
  int32_t index;
  int32_t value;
  void *ptr;
  float opt;
  uint32_t clock;               // the host's sample clock at the call
  QNHostResult result;          // what the host answered
  std::optional<QNEvent> event; // HOST_ADD_EVENT: a copy of the posted record
  bool while_processing;        // made from inside the process routine or the event callback
};

struct QNInstanceCounters {
  uint64_t process_calls = 0; // calls of the process routine (one block may take several)
  uint64_t events_delivered = 0;
  uint64_t late_events = 0;               // delivered after their time stamp had passed
  uint64_t process_changes = 0;           // HOST_PROCESS_CHANGED received
  uint64_t unknown_opcodes = 0;           // host opcodes this host does not know (answered 0)
  uint64_t creation_calls = 0;            // host calls during makeModule (answered 0)
  uint64_t null_routine_blocks = 0;       // blocks skipped because the record held no routine
  uint64_t calls_while_processing = 0;    // host calls from inside the process routine
  std::map<int32_t, uint64_t> host_calls; // host calls by opcode
};

// What the calls into a guarded instance did that they should not have.
struct QNCallFindings {
  uint64_t outside_writes = 0; // calls that changed samples outside their block
  std::string first_outside_write;
  uint64_t input_changes = 0; // calls that changed input samples within the block
  std::string first_input_change;
  uint64_t fp_changes = 0; // calls that left the floating-point control state changed
  std::string first_fp_change;
};

// The value fed to an input pin at a sample counted from open, the same however blocks fall.
using QNInputProfile = std::function<float(int32_t pin, uint64_t sample)>;

class QNModuleInstance {
public:
  static constexpr int32_t kMaxBlockSize = 1 << 20;
  static constexpr int32_t kMaxPins = 4096;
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

  QNChecking checking() const { return m_checking; }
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

  // Reads the pin table: MOD_GET_PIN_PROPERTIES for 0, 1, ... on zeroed records until the
  // module answers 0 (at most kMaxPins).
  const std::vector<QNPinInfo> &readPinTable();
  const std::vector<QNPinInfo> &pins() const { return m_pins; }
  std::optional<int32_t> findPin(std::string_view name) const;
  // Throws QNHostError (InvalidArgument) naming the pins there are.
  int32_t requirePin(std::string_view name) const;
  // The pin rule: a pin beyond the table is a copy of the last declared pin when that pin
  // carries PF_AUTODUPLICATE, and is neither an input nor an output otherwise.
  const QNPinInfo *describingPin(int32_t pin) const;
  bool isInput(int32_t pin) const;
  bool isOutput(int32_t pin) const;
  bool isSampleStream(int32_t pin) const;
  // The table's name, or "#index" for a pin beyond it.
  std::string pinName(int32_t pin) const;
  // The pins the host holds (HOST_PIN_COUNT); the table's size unless set before open.
  void setHostPinCount(int32_t count);
  int32_t hostPinCount() const;

  // Inputs: each input pin is fed its default text's value (see QNPinInput) until set.
  void setInput(int32_t pin, QNPinInput input);
  void setInput(std::string_view name, QNPinInput input) {
    setInput(requirePin(name), std::move(input));
  }
  const QNPinInput &input(int32_t pin) const;
  // Feeds every input pin from one function of pin and sample instead.
  void setInputProfile(QNInputProfile profile) { m_profile = std::move(profile); }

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
  void postEvent(const QNEvent &event);
  // MOD_CLOSE. Returns its result; the record is gone afterwards. Closing twice is a no-op.
  int32_t close();

  bool isOpen() const { return m_open; }
  bool isClosed() const { return m_record == nullptr; }

  // A pin's buffer: blockSize() samples. After process(count) the first count hold the block.
  std::span<const float> buffer(int32_t pin) const;
  // The buffer itself, guard zones included; a shared output pin gives its input's.
  QNGuardedBuffer &guardedBuffer(int32_t pin);
  uint32_t sampleClock() const { return m_clock; }
  // Samples processed since open.
  uint64_t samplesProcessed() const { return static_cast<uint64_t>(m_now); }
  QNProcessRoutine processRoutine() const { return m_process; }
  size_t queuedEvents() const { return m_events.size(); }

  const std::vector<QNPinNotification> &statusNotifications() const { return m_statuses; }
  const std::vector<QNPinNotification> &outputNotifications() const { return m_outputs; }
  const QNInstanceCounters &counters() const { return m_counters; }
  // Recording every host call costs memory per call; off by default.
  void recordHostCalls(bool on) { m_recording = on; }
  const std::vector<QNHostCall> &hostCalls() const { return m_calls; }

  // Guarded: checks every call into the module against this state, which is set first.
  void watchFloatingPoint(const QNFloatingPointState &host_state);
  const QNCallFindings &findings() const { return m_findings; }

private:
  static QNHostResult QN_CDECL hostEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                         int32_t value, void *ptr, float opt);
  QNHostResult answer(int32_t opcode, int32_t index, int32_t value, void *ptr);
  QNGuardedBuffer *bufferOf(int32_t pin);
  const QNGuardedBuffer *bufferOf(int32_t pin) const;
  void requireLive(const char *operation) const;
  void bindBuffers();
  void prepareBlock(int32_t count);
  void runCalls(int32_t position, int32_t count);
  void deliver(const QNEvent &event);
  void beginCall();
  void endCall(const char *what);
  void snapshotBuffers();
  // Records what a call changed outside [position, position + count) of every buffer, and in
  // the inputs within it; the call was the event callback delivering event when it is set.
  void compareBuffers(const std::vector<std::vector<float>> &before, int32_t position,
                      int32_t count, const QNEvent *event);

  QNChecking m_checking;
  std::shared_ptr<const QNDynamicLibrary> m_code;
  QNPlugin *m_record = nullptr;
  QNProcessRoutine m_process = nullptr;
  float m_sample_rate = 44100.0f;
  int32_t m_block_size = 1024;
  bool m_pins_read = false;
  std::vector<QNPinInfo> m_pins;
  std::optional<int32_t> m_host_pin_count;
  std::vector<QNPinInput> m_inputs;
  std::vector<bool> m_input_set;
  QNInputProfile m_profile;
  std::map<int32_t, int32_t> m_shared; // output pin -> input pin whose buffer it uses
  std::vector<QNGuardedBuffer> m_buffers;
  enum class PinRole : uint8_t { Other, Input, Output };
  struct PinFeed {
    PinRole role = PinRole::Other;
    QNGuardedBuffer *buffer = nullptr; // its own, or the shared input's
    std::optional<float> constant;     // a constant input's value
  };
  std::vector<PinFeed> m_feeds; // per buffer, settled at open
  bool m_open = false;
  bool m_in_module = false;   // inside the process routine or the event callback
  uint32_t m_clock = 0;       // the sample clock the module sees
  uint32_t m_block_clock = 0; // the clock of the current buffers' first sample
  int64_t m_now = 0;          // samples since open; the event queue's time base
  QNEventQueue m_events;
  std::vector<QNPinNotification> m_statuses;
  std::vector<QNPinNotification> m_outputs;
  QNInstanceCounters m_counters;
  bool m_recording = false;
  std::vector<QNHostCall> m_calls;
  bool m_watch_fp = false;
  QNFloatingPointState m_fp_before;
  QNCallFindings m_findings;
  std::vector<std::vector<float>> m_before; // the buffers as a guarded call found them
};
