// A small module for driving the frame in tests: it declares a configurable pin table and logs
// every virtual operation the frame calls, into a log that outlives the instance (MOD_CLOSE
// deletes it).
#pragma once

#include "QNModule_base.h"
#include "RecordingHost.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ModuleLog {
  // The frame's calls of the virtual operations, in order, e.g. "setBlockSize 512".
  std::vector<std::string> entries;
  // Every index getPinProperties was asked for, and whether its record arrived all zero.
  std::vector<int32_t> pinQueries;
  std::vector<bool> pinQueryRecordWasClear;
  // onPinStatusChange: the pin's index and the status it held during the notification.
  std::vector<std::pair<int32_t, int32_t>> statusSeen;
  std::vector<QNPin *> statusPins;
  void *lastMessagePtr = nullptr;
  int destructions = 0;
};

// Declares a pin of the given datatype with a variable (may be null) and flags.
QNPinProperties declarePin(int32_t datatype, void *variable, uint32_t flags = 0);

class SpyModule : public QNModule_base {
public:
  SpyModule(qnaudioMasterCallback host, void *host_reserved, ModuleLog &log,
            std::vector<QNPinProperties> pins = {});
  ~SpyModule() override;

  // What getPinProperties writes (and still answers false to) for an index it does not declare.
  void writeForUndeclared(const QNPinProperties &properties) { m_undeclared = properties; }

  void onPinStatusChange(QNPin *pin) override;
  void open() override;
  void close() override;
  void setSampleRate(float sample_rate) override;
  void setBlockSize(int32_t block_size) override;
  bool getPinProperties(int32_t index, QNPinProperties *properties) override;
  void onHostCommand() override;
  void onEventData(uint32_t time_stamp, int32_t value_1, uint16_t value_2) override;
  void onHostMessage(int32_t index, void *ptr) override;

  // A process routine and two routines to post with RunDelayed.
  void render(int32_t position, int32_t count);
  void tick();
  void tock();

  // Dispatches through the record, as the host does.
  int32_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = nullptr,
                   float opt = 0.0f);
  // Delivers an event through the record, as the host does.
  void deliver(QNEvent event);

private:
  ModuleLog &m_log;
  std::vector<QNPinProperties> m_declared;
  std::optional<QNPinProperties> m_undeclared;
};

// A module with no pins and no behaviour of its own: the frame's defaults alone.
class BareModule : public QNModule_base {
public:
  using QNModule_base::QNModule_base;
};

// The frame's report when a pin is asked for before the pin array exists.
inline const FailedCheck kNoPinArray{"m_pins != 0", "QNModule_base", 123};
