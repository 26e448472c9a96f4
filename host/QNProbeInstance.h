// A module instance under inspection. Unlike QNModuleInstance it trusts the module with nothing:
// every pin buffer has guard zones and starts out marked, every call of the process routine is
// followed by a comparison of all buffers against a copy taken before it, and every call into
// the module can be watched for changes to the floating-point control state.
#pragma once

#include "QNBoundary.h"
#include "QNEventQueue.h"
#include "QNFloatingPointState.h"
#include "QNGuardedBuffer.h"
#include "QNModuleLibrary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the calls into an instance did that they should not have.
struct QNProbeFindings {
  uint64_t outside_writes = 0; // samples changed outside the block
  std::string first_outside_write;
  uint64_t input_changes = 0; // input samples changed within the block
  std::string first_input_change;
  uint64_t fp_changes = 0; // calls that left the floating-point control state changed
  std::string first_fp_change;
};

class QNProbeInstance {
public:
  static constexpr int32_t kMaxPins = 1024;
  static constexpr int32_t kMaxBlockSize = 1 << 20;

  // makeModule(0, 1, the probe's host callback, host_reserved). Throws QNHostError:
  // InstanceRefused for a null record, BadRecord when the record is not one to drive.
  explicit QNProbeInstance(const QNModuleLibrary &library, void *host_reserved = nullptr);
  // Sends MOD_CLOSE unless close() did.
  ~QNProbeInstance();
  QNProbeInstance(const QNProbeInstance &) = delete;
  QNProbeInstance &operator=(const QNProbeInstance &) = delete;

  QNPlugin *record() const { return m_record; }
  static qnaudioMasterCallback hostCallback();
  int32_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr,
                   float opt = 0.0f);

  // MOD_GET_PIN_PROPERTIES for 0, 1, ... on cleared records until the module answers 0.
  const std::vector<QNPinProperties> &readPinTable();
  const std::vector<QNPinProperties> &pins() const { return m_pins; }
  // Pins beyond the table take the last declared pin's direction and datatype when it carries
  // PF_AUTODUPLICATE, and are neither inputs nor outputs otherwise.
  bool isOutput(int32_t pin) const;
  bool isInput(int32_t pin) const;
  bool isSampleStream(int32_t pin) const;
  std::string pinName(int32_t pin) const;

  // Before open. The table's size unless set.
  void setHostPinCount(int32_t count);
  int32_t hostPinCount() const;
  void setSampleRate(float rate);
  void setBlockSize(int32_t samples);
  int32_t blockSize() const { return m_block_size; }
  // Before open: the output pin gets the input pin's buffer instead of one of its own.
  void shareBuffer(int32_t output, int32_t input);

  // Reads the pin table if needed, gives every host pin a guarded buffer of the block size,
  // stores each sample-stream pin's buffer address in the variable the table names (null stays
  // null), and sends MOD_OPEN.
  void open();
  bool isOpen() const { return m_open; }
  QNGuardedBuffer &buffer(int32_t pin);
  // One host block of [position, position + count): delivers due events, calls the process
  // routine (split at event stamps) and advances the sample clock. Each call is checked.
  void process(int32_t position, int32_t count);
  // The process routine exactly once, with these arguments, checked; the clock stays.
  void processCall(int32_t position, int32_t count);
  // MOD_CLOSE; its result. The record is gone afterwards.
  int32_t close();

  // Checks every call into the module against the state it found; the given state is set first.
  void watchFloatingPoint(const QNFloatingPointState &host_state);
  const QNProbeFindings &findings() const { return m_findings; }
  // Host calls by opcode, and how many came while the process routine ran.
  const std::map<int32_t, uint64_t> &hostCalls() const { return m_host_calls; }
  uint64_t hostCallsWhileProcessing() const { return m_calls_while_processing; }

private:
  static QNHostResult QN_CDECL hostEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                         int32_t value, void *ptr, float opt);
  QNHostResult answer(int32_t opcode, int32_t index, int32_t value, void *ptr);
  const QNPinProperties *describingPin(int32_t pin) const;
  void requireLive(const char *operation) const;
  void beginCall();
  void endCall(const char *what);
  void deliverDueEvents();
  QNGuardedBuffer *bufferOf(int32_t pin);
  void compareBuffers(const std::vector<std::vector<float>> &before, int32_t position,
                      int32_t count);

  std::shared_ptr<const QNDynamicLibrary> m_code;
  QNPlugin *m_record = nullptr;
  QNProcessRoutine m_process = nullptr;
  std::vector<QNPinProperties> m_pins;
  bool m_pins_read = false;
  int32_t m_host_pin_count = -1;
  float m_sample_rate = 44100.0f;
  int32_t m_block_size = 1024;
  std::map<int32_t, int32_t> m_shared; // output pin -> input pin whose buffer it uses
  std::vector<std::unique_ptr<QNGuardedBuffer>> m_buffers;
  bool m_open = false;
  uint32_t m_clock = 0;
  uint32_t m_block_clock = 0;
  int64_t m_now = 0;
  QNEventQueue m_events;
  bool m_processing = false;
  bool m_watch_fp = false;
  QNFloatingPointState m_fp_before;
  QNProbeFindings m_findings;
  std::map<int32_t, uint64_t> m_host_calls;
  uint64_t m_calls_while_processing = 0;
};
