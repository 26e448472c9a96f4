#include "QNModuleInstance.h"

#include "QNHostError.h"
#include "QNRecordRegistry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

QNRecordRegistry<QNModuleInstance> &registry() {
  return QNRecordRegistry<QNModuleInstance>::global();
}

// The instance whose makeModule call is running on this thread: construction should make no
// host call, but a module that does gets an answer of 0 rather than a crash.
thread_local QNModuleInstance *t_creating = nullptr;

} // namespace

QNModuleInstance::QNModuleInstance(const QNModuleLibrary &library, int32_t index, int32_t type,
                                   void *host_reserved)
    : m_code(library.code()) {
  t_creating = this;
  QNPlugin *record = library.exports().makeModule(index, type, &hostEntry, host_reserved);
  t_creating = nullptr;
  const std::string call =
      "makeModule(" + std::to_string(index) + ", " + std::to_string(type) + ")";
  if (record == nullptr) {
    throw QNHostError(QNHostErrorKind::InstanceRefused, call + " returned no instance");
  }
  // A record that fails these checks cannot be closed safely, so it is left alone.
  if (record->magic != QN_PLUGIN_MAGIC) {
    throw QNHostError(QNHostErrorKind::BadRecord, call + " returned a record with magic " +
                                                      QNHexWord(record->magic) + ", expected " +
                                                      QNHexWord(QN_PLUGIN_MAGIC));
  }
  if (record->version != QN_PLUGIN_VERSION) {
    throw QNHostError(QNHostErrorKind::BadRecord,
                      call + " returned a record of version " + std::to_string(record->version) +
                          ", expected " + std::to_string(QN_PLUGIN_VERSION));
  }
  if (record->dispatcher_callback == nullptr) {
    throw QNHostError(QNHostErrorKind::BadRecord, call + " returned a record without dispatcher");
  }
  m_record = record;
  m_process = record->process_routine;
  registry().add(m_record, this);
}

QNModuleInstance::~QNModuleInstance() {
  if (m_record != nullptr) {
    close();
  }
}

qnaudioMasterCallback QNModuleInstance::hostCallback() { return &hostEntry; }

void QNModuleInstance::requireLive(const char *operation) const {
  if (m_record == nullptr) {
    throw QNHostError(QNHostErrorKind::InvalidState,
                      std::string(operation) + ": the instance is closed");
  }
}

int32_t QNModuleInstance::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                   float opt) {
  if (opcode == MOD_CLOSE) {
    requireLive("MOD_CLOSE");
    return close();
  }
  requireLive("dispatch");
  return m_record->dispatcher_callback(m_record, opcode, index, value, ptr, opt);
}

void QNModuleInstance::setSampleRate(float rate) {
  if (!std::isfinite(rate) || rate <= 0.0f) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "sample rate must be positive and finite, got " + std::to_string(rate));
  }
  m_sample_rate = rate;
  dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
}

void QNModuleInstance::setBlockSize(int32_t samples) {
  if (samples <= 0 || samples > kMaxBlockSize) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "block size must be from 1 to " +
                                                            std::to_string(kMaxBlockSize) +
                                                            ", got " + std::to_string(samples));
  }
  if (m_open && !m_buffers.empty() && static_cast<size_t>(samples) > m_buffers.front().size()) {
    throw QNHostError(QNHostErrorKind::InvalidState, "block size cannot grow beyond " +
                                                         std::to_string(m_buffers.front().size()) +
                                                         " after open");
  }
  m_block_size = samples;
  dispatch(MOD_SET_BLOCK_SIZE, 0, samples);
}

const std::vector<QNPinInfo> &QNModuleInstance::readPinTable() {
  requireLive("reading the pin table");
  std::vector<QNPinInfo> pins;
  for (int32_t index = 0; index < kMaxPins; ++index) {
    QNPinProperties properties{};
    if (dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &properties) == 0) {
      break;
    }
    QNPinInfo pin;
    pin.index = index;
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
  m_pins_read = true;
  return m_pins;
}

std::optional<int32_t> QNModuleInstance::findPin(std::string_view name) const {
  for (const QNPinInfo &pin : m_pins) {
    if (pin.name == name) {
      return pin.index;
    }
  }
  return std::nullopt;
}

int32_t QNModuleInstance::requirePin(std::string_view name) const {
  if (const auto index = findPin(name)) {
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

void QNModuleInstance::setHostPinCount(int32_t count) {
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "the pin count is fixed once open");
  }
  if (count < 0 || count > kMaxPins) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "pin count must be from 0 to " + std::to_string(kMaxPins));
  }
  m_host_pin_count = count;
}

int32_t QNModuleInstance::hostPinCount() const {
  return m_host_pin_count.value_or(static_cast<int32_t>(m_pins.size()));
}

namespace {

// Pins beyond the table are duplicates of the last declared pin.
const QNPinInfo *describingPin(const std::vector<QNPinInfo> &pins, int32_t pin) {
  if (pins.empty()) {
    return nullptr;
  }
  return &pins[static_cast<size_t>(std::min<int32_t>(pin, static_cast<int32_t>(pins.size()) - 1))];
}

bool isInput(const std::vector<QNPinInfo> &pins, int32_t pin) {
  const QNPinInfo *info = describingPin(pins, pin);
  return info == nullptr || info->direction == DIR_INPUT;
}

QNPinInput defaultInput(const std::vector<QNPinInfo> &pins, int32_t pin) {
  const QNPinInfo *info = describingPin(pins, pin);
  if (info == nullptr || !info->default_text) {
    return {};
  }
  return QNPinInput::constant(QNPinInput::valueOfDefaultText(*info->default_text).value_or(0.0f));
}

} // namespace

void QNModuleInstance::setInput(int32_t pin, QNPinInput input) {
  const int32_t count = std::max(hostPinCount(), static_cast<int32_t>(m_pins.size()));
  if (pin < 0 || pin >= count) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no pin " + std::to_string(pin));
  }
  if (!isInput(m_pins, pin)) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "pin '" + describingPin(m_pins, pin)->name + "' is an output");
  }
  if (m_inputs.size() < static_cast<size_t>(count)) {
    m_inputs.resize(static_cast<size_t>(count));
    m_input_set.resize(static_cast<size_t>(count), false);
  }
  m_inputs[static_cast<size_t>(pin)] = std::move(input);
  m_input_set[static_cast<size_t>(pin)] = true;
}

const QNPinInput &QNModuleInstance::input(int32_t pin) const {
  if (pin < 0 || static_cast<size_t>(pin) >= m_inputs.size()) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no input pin " + std::to_string(pin));
  }
  return m_inputs[static_cast<size_t>(pin)];
}

void QNModuleInstance::setStartClock(uint32_t clock) {
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "the start clock is fixed once open");
  }
  m_clock = clock;
  m_block_clock = clock;
}

void QNModuleInstance::bindBuffers() {
  const size_t bound = std::min(m_pins.size(), m_buffers.size());
  for (size_t i = 0; i < bound; ++i) {
    const QNPinInfo &pin = m_pins[i];
    if (pin.datatype == DT_FSAMPLE && pin.variable_ptr != nullptr) {
      float *address = m_buffers[i].data();
      std::memcpy(pin.variable_ptr, &address, sizeof address);
    }
  }
}

void QNModuleInstance::open() {
  requireLive("open");
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "open: the instance is already open");
  }
  if (!m_pins_read) {
    readPinTable();
  }
  // Every declared pin gets a buffer even when the host holds fewer: the module's variables for
  // them must not stay null, since its process routine reads them without asking.
  const size_t count = std::max(static_cast<size_t>(hostPinCount()), m_pins.size());
  m_buffers.assign(count, std::vector<float>(static_cast<size_t>(m_block_size), 0.0f));
  // Inputs not set by the caller follow the pins' default texts.
  m_inputs.resize(count);
  m_input_set.resize(count, false);
  for (size_t i = 0; i < count; ++i) {
    if (!m_input_set[i]) {
      m_inputs[i] = defaultInput(m_pins, static_cast<int32_t>(i));
    }
  }
  bindBuffers();
  m_now = 0;
  m_block_clock = m_clock;
  dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, m_sample_rate);
  dispatch(MOD_SET_BLOCK_SIZE, 0, m_block_size);
  m_open = true;
  dispatch(MOD_OPEN);
}

void QNModuleInstance::process(int32_t count) {
  requireLive("process");
  if (!m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "process: the instance is not open");
  }
  if (count < 0 || count > m_block_size) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "process: " + std::to_string(count) +
                                                            " samples do not fit a block of " +
                                                            std::to_string(m_block_size));
  }
  m_block_clock = m_clock;
  for (size_t pin = 0; pin < m_buffers.size(); ++pin) {
    float *samples = m_buffers[pin].data();
    if (isInput(m_pins, static_cast<int32_t>(pin))) {
      m_inputs[pin].fill(samples, static_cast<uint64_t>(m_now), count);
    } else {
      std::fill_n(samples, count, 0.0f);
    }
  }
  int32_t position = 0;
  while (position < count) {
    deliverDueEvents();
    // Run up to the next event's sample, so it is delivered when the clock equals its stamp.
    int32_t end = count;
    if (const auto next = m_events.nextTime(); next && *next > m_now) {
      end = static_cast<int32_t>(std::min<int64_t>(count, position + (*next - m_now)));
    }
    const int32_t length = end - position;
    if (m_process != nullptr) {
      ++m_counters.process_calls;
      m_process(m_record->object, position, length);
    } else {
      ++m_counters.null_routine_blocks;
    }
    m_now += length;
    m_clock += static_cast<uint32_t>(length);
    position = end;
  }
}

void QNModuleInstance::deliverDueEvents() {
  requireLive("delivering events");
  for (int32_t delivered = 0; delivered < kMaxEventsPerSample; ++delivered) {
    const auto next = m_events.nextTime();
    if (!next || *next > m_now) {
      return;
    }
    if (*next < m_now) {
      ++m_counters.late_events;
    }
    deliver(m_events.takeFirst());
  }
}

void QNModuleInstance::deliver(const QNEvent &event) {
  ++m_counters.events_delivered;
  if (m_record->event_callback != nullptr) {
    QNEvent copy = event; // the module reads it during the call only
    m_record->event_callback(m_record->object, &copy);
  }
}

void QNModuleInstance::postEvent(const QNEvent &event) { m_events.post(event, m_now, m_clock); }

int32_t QNModuleInstance::close() {
  if (m_record == nullptr) {
    return 0;
  }
  QNPlugin *record = m_record;
  const int32_t result = record->dispatcher_callback(record, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  registry().remove(record, this);
  m_record = nullptr;
  m_process = nullptr;
  m_open = false;
  m_events.clear();
  return result;
}

std::span<const float> QNModuleInstance::buffer(int32_t pin) const {
  if (pin < 0 || static_cast<size_t>(pin) >= m_buffers.size()) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "no buffer for pin " + std::to_string(pin) +
                          (m_open ? "" : " (buffers exist once open)"));
  }
  return m_buffers[static_cast<size_t>(pin)];
}

QNHostResult QNModuleInstance::pinBufferAddress(int32_t pin) const {
  if (pin < 0 || static_cast<size_t>(pin) >= m_buffers.size()) {
    return 0;
  }
  return reinterpret_cast<QNHostResult>(m_buffers[static_cast<size_t>(pin)].data());
}

QNHostResult QNModuleInstance::answer(int32_t opcode, int32_t index, int32_t value, void *ptr) {
  const auto stampOf = [](void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  };
  switch (opcode) {
  case HOST_PIN_STATUS:
    m_statuses.push_back({index, value, stampOf(ptr), m_clock});
    return 0;
  case HOST_PIN_CONNECTED:
    return index >= 0 && index < hostPinCount() ? 1 : 0;
  case HOST_SAMPLE_CLOCK:
    return static_cast<QNHostResult>(m_clock);
  case HOST_PIN_OUTPUT:
    m_outputs.push_back({index, value, stampOf(ptr), m_clock});
    return 0;
  case HOST_PIN_BUFFER:
    return pinBufferAddress(index);
  case HOST_PIN_BLOCK_CLOCK:
    return static_cast<QNHostResult>(m_block_clock);
  case HOST_PIN_COUNT:
    return hostPinCount();
  case HOST_ADD_EVENT:
    if (ptr != nullptr) {
      postEvent(*static_cast<const QNEvent *>(ptr));
    }
    return 0;
  case HOST_PROCESS_CHANGED:
    ++m_counters.process_changes;
    m_process = m_record->process_routine;
    return 0;
  default:
    ++m_counters.unknown_opcodes;
    return 0;
  }
}

QNHostResult QN_CDECL QNModuleInstance::hostEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                                  int32_t value, void *ptr, float opt) {
  // Nothing may throw back into the module; an unexpected failure answers 0.
  try {
    QNModuleInstance *instance = registry().find(plugin);
    QNHostResult result = 0;
    if (instance != nullptr) {
      result = instance->answer(opcode, index, value, ptr);
    } else if (t_creating != nullptr) {
      instance = t_creating;
      ++instance->m_counters.creation_calls;
    } else {
      return 0;
    }
    if (instance->m_recording) {
      QNHostCall call{opcode, index, value, ptr, opt, instance->m_clock, result, std::nullopt};
      if (opcode == HOST_ADD_EVENT && ptr != nullptr) {
        call.event = *static_cast<const QNEvent *>(ptr);
      }
      instance->m_calls.push_back(call);
    }
    return result;
  } catch (...) {
    return 0;
  }
}
