// The pins of one instance as the host holds them: the table the module declared, the rule that
// says what a pin beyond the table is, and one sample buffer per pin. The buffers exist from open
// on; each sample-stream pin's variable then holds its buffer's address.
#pragma once

#include "QNBoundary.h"
#include "QNGuardedBuffer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

enum class QNPinRole : uint8_t { Other, Input, Output };

// What every block needs of one pin, settled once when the buffers are made.
struct QNPinBinding {
  QNPinRole role = QNPinRole::Other;
  QNGuardedBuffer *buffer = nullptr; // its own, or the shared input's
};

class QNPinLayout {
public:
  static constexpr int32_t kMaxPins = 4096;
  // Answers MOD_GET_PIN_PROPERTIES for one index into a zeroed record; false ends the table.
  using PropertiesQuery = std::function<bool(int32_t index, QNPinProperties &properties)>;

  // Asks for 0, 1, ... until the module answers 0 (at most kMaxPins).
  const std::vector<QNPinInfo> &read(const PropertiesQuery &query);
  bool isRead() const { return m_read; }
  const std::vector<QNPinInfo> &pins() const { return m_pins; }
  std::optional<int32_t> find(std::string_view name) const;
  // Throws QNHostError (InvalidArgument) naming the pins there are.
  int32_t require(std::string_view name) const;
  // The pin rule: a pin beyond the table is a copy of the last declared pin when that pin
  // carries PF_AUTODUPLICATE, and is neither an input nor an output otherwise.
  const QNPinInfo *describing(int32_t pin) const;
  bool isInput(int32_t pin) const;
  bool isOutput(int32_t pin) const;
  bool isSampleStream(int32_t pin) const;
  // An output writes this pin's buffer: the pin is an output, or an output shares its buffer.
  bool receivesOutput(int32_t pin) const;
  // The table's name, or "#index" for a pin beyond it.
  std::string name(int32_t pin) const;

  // The pins the host holds (HOST_PIN_COUNT); the table's size unless set.
  void setHostPinCount(int32_t count);
  int32_t hostPinCount() const { return m_host_pin_count.value_or(tableSize()); }
  // Pins that get a buffer: the host's and every declared one.
  int32_t pinCount() const { return std::max(hostPinCount(), tableSize()); }
  // The output pin gets the input pin's buffer instead of one of its own, from makeBuffers on.
  void share(int32_t output, int32_t input);

  // One buffer of samples per pin, the roles settled, and each sample-stream pin's variable
  // pointed at its buffer.
  void makeBuffers(int32_t samples);
  // Every buffer made, shared ones once, in pin order.
  std::vector<QNGuardedBuffer> &buffers() { return m_buffers; }
  const std::vector<QNGuardedBuffer> &buffers() const { return m_buffers; }
  const std::vector<QNPinBinding> &bindings() const { return m_bindings; }
  // A pin's buffer, a shared output's being its input's; null before the buffers or beyond them.
  QNGuardedBuffer *bufferOf(int32_t pin);
  const QNGuardedBuffer *bufferOf(int32_t pin) const;
  // As bufferOf, but throws QNHostError (InvalidArgument) where there is none.
  QNGuardedBuffer &requireBuffer(int32_t pin);
  const QNGuardedBuffer &requireBuffer(int32_t pin) const;

private:
  int32_t tableSize() const { return static_cast<int32_t>(m_pins.size()); }

  bool m_read = false;
  std::vector<QNPinInfo> m_pins;
  std::optional<int32_t> m_host_pin_count;
  std::map<int32_t, int32_t> m_shared; // output pin -> input pin whose buffer it uses
  std::vector<QNGuardedBuffer> m_buffers;
  std::vector<QNPinBinding> m_bindings; // per buffer
};
