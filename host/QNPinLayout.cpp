/*
 * Keeps an instance's pin table and the buffers behind it. read fills the table from the module's
 * answers. The pin rule in describing then drives every role query. makeBuffers sizes one buffer
 * per pin from pinCount, settles each pin's role and buffer in bindings, and writes buffer
 * addresses into the module's variables. bufferOf follows the output-to-input shares at every
 * lookup.
 */
#include "QNPinLayout.h"

#include "QNHostError.h"

#include <cstring>
#include <utility>

// The table is built in a local vector, so a query that throws leaves the previous table and
// isRead unchanged.
const std::vector<QNPinInfo> &QNPinLayout::read(const PropertiesQuery &query) {
  std::vector<QNPinInfo> pins;
  for (int32_t index = 0; index < kMaxPins; ++index) {
    QNPinProperties properties{};
    if (!query(index, properties)) {
      break;
    }
    QNPinInfo pin;
    pin.index = index;
    // A null name becomes an empty string, so such a pin can only be found by the name "".
    pin.name = properties.name != nullptr ? properties.name : "";
    if (properties.default_value != nullptr) {
      pin.default_text = properties.default_value;
    }
    if (properties.extra_text != nullptr) {
      pin.extra_text = properties.extra_text;
    }
    pin.direction = properties.direction;
    pin.datatype = properties.datatype;
    pin.flags = properties.flags;
    pin.variable_ptr = properties.variable_ptr;
    pin.raw = properties;
    pins.push_back(std::move(pin));
  }
  m_pins = std::move(pins);
  m_read = true;
  return m_pins;
}

std::optional<int32_t> QNPinLayout::find(std::string_view name) const {
  for (const QNPinInfo &pin : m_pins) {
    if (pin.name == name) {
      return pin.index;
    }
  }
  return std::nullopt;
}

int32_t QNPinLayout::require(std::string_view name) const {
  if (const auto index = find(name)) {
    return *index;
  }
  std::string known;
  for (const QNPinInfo &pin : m_pins) {
    known += (known.empty() ? "" : ", ") + pin.name;
  }
  throw QNHostError(QNHostErrorKind::InvalidArgument,
                    "unknown pin '" + std::string(name) +
                        "' (pins: " + (known.empty() ? "none" : known) + ")");
}

const QNPinInfo *QNPinLayout::describing(int32_t pin) const {
  if (pin < 0 || m_pins.empty()) {
    return nullptr;
  }
  if (static_cast<size_t>(pin) < m_pins.size()) {
    return &m_pins[static_cast<size_t>(pin)];
  }
  // Pins beyond the table exist only as copies of a last pin flagged to duplicate, as the frame
  // builds them; the others stay unused and a host must not name them.
  return (m_pins.back().flags & PF_AUTODUPLICATE) != 0 ? &m_pins.back() : nullptr;
}

bool QNPinLayout::isInput(int32_t pin) const {
  const QNPinInfo *info = describing(pin);
  return info != nullptr && info->direction == DIR_INPUT;
}

bool QNPinLayout::isOutput(int32_t pin) const {
  const QNPinInfo *info = describing(pin);
  return info != nullptr && info->direction == DIR_OUTPUT;
}

bool QNPinLayout::isSampleStream(int32_t pin) const {
  const QNPinInfo *info = describing(pin);
  return info != nullptr && info->datatype == DT_FSAMPLE;
}

bool QNPinLayout::receivesOutput(int32_t pin) const {
  bool written = isOutput(pin);
  // A share whose input is this pin and whose output pin is an output also counts: share(3, 1)
  // with pin 3 an output makes pin 1 receive output.
  for (const auto &[output, input] : m_shared) {
    written = written || (input == pin && isOutput(output));
  }
  return written;
}

std::string QNPinLayout::name(int32_t pin) const {
  if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size()) {
    return m_pins[static_cast<size_t>(pin)].name;
  }
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
  std::string text = "#";
  text += std::to_string(pin);
  return text;
}

void QNPinLayout::setHostPinCount(int32_t count) {
  // 0 is allowed and still leaves every declared pin a buffer, since pinCount never falls below
  // the table size.
  if (count < 0 || count > kMaxPins) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "pin count must be from 0 to " + std::to_string(kMaxPins));
  }
  m_host_pin_count = count;
}

// A later share for the same output replaces the earlier one. bufferOf follows it at once, but
// bindings and module variables change only at the next makeBuffers.
void QNPinLayout::share(int32_t output, int32_t input) { m_shared[output] = input; }

void QNPinLayout::makeBuffers(int32_t samples) {
  // Every declared pin gets a buffer even when the host holds fewer: the module's variables for
  // them must not stay null, since its process routine reads them without asking.
  const auto count = static_cast<size_t>(pinCount());
  // Each slot gets a copy of one buffer of the given length. A second call replaces all buffers,
  // so the bindings are rebuilt with them.
  m_buffers.assign(count, QNGuardedBuffer(static_cast<size_t>(samples)));
  // The pin rule and the buffers, settled once: every block needs them for every pin.
  m_bindings.assign(count, QNPinBinding{});
  for (size_t pin = 0; pin < count; ++pin) {
    const auto index = static_cast<int32_t>(pin);
    QNPinBinding &binding = m_bindings[pin];
    binding.role = isInput(index)    ? QNPinRole::Input
                   : isOutput(index) ? QNPinRole::Output
                                     : QNPinRole::Other;
    // bufferOf follows a share, so a shared output's binding holds its input's buffer.
    binding.buffer = bufferOf(index);
  }
  // pinCount is never below the table size, so this covers every declared pin.
  const auto bound = static_cast<int32_t>(std::min(m_pins.size(), m_buffers.size()));
  for (int32_t pin = 0; pin < bound; ++pin) {
    const QNPinInfo &info = m_pins[static_cast<size_t>(pin)];
    if (info.datatype == DT_FSAMPLE && info.variable_ptr != nullptr) {
      // For a shared output this is the input's buffer, so both pins' variables name the same
      // samples.
      float *address = bufferOf(pin)->data();
      // variable_ptr addresses the module's own pointer variable; memcpy stores the address's
      // bytes there without naming a type for that variable.
      std::memcpy(info.variable_ptr, &address, sizeof address);
    }
  }
}

QNGuardedBuffer *QNPinLayout::bufferOf(int32_t pin) {
  return const_cast<QNGuardedBuffer *>(std::as_const(*this).bufferOf(pin));
}

const QNGuardedBuffer *QNPinLayout::bufferOf(int32_t pin) const {
  // Only one step of sharing is followed: with 3 sharing 1 and 1 sharing 0, pin 3 gets pin 1's
  // buffer.
  if (const auto shared = m_shared.find(pin); shared != m_shared.end()) {
    pin = shared->second;
  }
  if (pin < 0 || static_cast<size_t>(pin) >= m_buffers.size()) {
    return nullptr;
  }
  return &m_buffers[static_cast<size_t>(pin)];
}

QNGuardedBuffer &QNPinLayout::requireBuffer(int32_t pin) {
  return const_cast<QNGuardedBuffer &>(std::as_const(*this).requireBuffer(pin));
}

const QNGuardedBuffer &QNPinLayout::requireBuffer(int32_t pin) const {
  const QNGuardedBuffer *found = bufferOf(pin);
  if (found == nullptr) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "no buffer for pin " + std::to_string(pin) +
                          (m_buffers.empty() ? " (buffers exist once open)" : ""));
  }
  return *found;
}
