#include "QNModuleInstance.h"

#include "QNHostError.h"
#include "QNModuleCall.h"
#include "QNRecordRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Short blocks are filled one sample at a time: a vectorised fill's set-up costs more than the
// few samples it writes, and a host may run blocks of one sample.
void fillSamples(float *samples, int32_t count, float value) {
  if (count <= 8) {
    for (int32_t i = 0; i < count; ++i) {
      samples[i] = value;
    }
  } else {
    std::fill_n(samples, count, value);
  }
}

QNRecordRegistry<QNModuleInstance> &registry() {
  return QNRecordRegistry<QNModuleInstance>::global();
}

// The instance whose makeModule call is running on this thread: construction should make no
// host call, but a module that does gets an answer of 0 rather than a crash.
thread_local QNModuleInstance *t_creating = nullptr;

std::string describeSample(const std::string &pin, ptrdiff_t at, size_t size) {
  std::string where;
  if (at < 0) {
    where = " (" + std::to_string(-at) + " before the buffer)";
  } else if (static_cast<size_t>(at) >= size) {
    where = " (" + std::to_string(static_cast<size_t>(at) - size + 1) + " past the buffer's end)";
  }
  return "pin '" + pin + "' sample " + std::to_string(at) + where;
}

std::string callText(int32_t position, int32_t count) {
  return "process(" + std::to_string(position) + ", " + std::to_string(count) + ")";
}

} // namespace

QNModuleInstance::QNModuleInstance(const QNModuleLibrary &library, QNChecking checking,
                                   int32_t index, int32_t type, void *host_reserved)
    : m_checking(checking), m_code(library.code()) {
  t_creating = this;
  QNPlugin *record = nullptr;
  {
    const QNModuleCall marked(QNCallKind::Create);
    record = library.exports().makeModule(index, type, &hostEntry, host_reserved);
  }
  t_creating = nullptr;
  const std::string call =
      "makeModule(" + std::to_string(index) + ", " + std::to_string(type) + ")";
  if (record == nullptr) {
    throw QNHostError(QNHostErrorKind::InstanceRefused, call + " returned no instance");
  }
  // A record that fails these checks cannot be driven or closed safely, so it is left alone.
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

void QNModuleInstance::beginCall() {
  if (m_watch_fp) {
    m_fp_before.restore();
  }
}

void QNModuleInstance::endCall(const char *what) {
  if (!m_watch_fp) {
    return;
  }
  const QNFloatingPointState after = QNFloatingPointState::current();
  if (!(after == m_fp_before) && m_findings.fp_changes++ == 0) {
    m_findings.first_fp_change = std::string(what) + ": " + after.describeChangeFrom(m_fp_before);
  }
}

void QNModuleInstance::watchFloatingPoint(const QNFloatingPointState &host_state) {
  m_watch_fp = true;
  m_fp_before = host_state;
  m_fp_before.restore();
}

int32_t QNModuleInstance::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                   float opt) {
  if (opcode == MOD_CLOSE) {
    requireLive("MOD_CLOSE");
    return close();
  }
  requireLive("dispatch");
  beginCall();
  int32_t result = 0;
  {
    const QNModuleCall marked(QNCallKind::Dispatch);
    result = m_record->dispatcher_callback(m_record, opcode, index, value, ptr, opt);
  }
  if (m_watch_fp) {
    endCall(("dispatcher opcode " + std::to_string(opcode)).c_str());
  }
  return result;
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

const QNPinInfo *QNModuleInstance::describingPin(int32_t pin) const {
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

bool QNModuleInstance::isInput(int32_t pin) const {
  const QNPinInfo *info = describingPin(pin);
  return info != nullptr && info->direction == DIR_INPUT;
}

bool QNModuleInstance::isOutput(int32_t pin) const {
  const QNPinInfo *info = describingPin(pin);
  return info != nullptr && info->direction == DIR_OUTPUT;
}

bool QNModuleInstance::isSampleStream(int32_t pin) const {
  const QNPinInfo *info = describingPin(pin);
  return info != nullptr && info->datatype == DT_FSAMPLE;
}

std::string QNModuleInstance::pinName(int32_t pin) const {
  if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size()) {
    return m_pins[static_cast<size_t>(pin)].name;
  }
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
  std::string name = "#";
  name += std::to_string(pin);
  return name;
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

void QNModuleInstance::setInput(int32_t pin, QNPinInput input) {
  const int32_t count = std::max(hostPinCount(), static_cast<int32_t>(m_pins.size()));
  if (pin < 0 || pin >= count) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no pin " + std::to_string(pin));
  }
  if (!isInput(pin)) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "pin '" + pinName(pin) + "' is an output");
  }
  if (m_inputs.size() < static_cast<size_t>(count)) {
    m_inputs.resize(static_cast<size_t>(count));
    m_input_set.resize(static_cast<size_t>(count), false);
  }
  m_inputs[static_cast<size_t>(pin)] = std::move(input);
  m_input_set[static_cast<size_t>(pin)] = true;
  if (static_cast<size_t>(pin) < m_feeds.size()) {
    const QNPinInput &now = m_inputs[static_cast<size_t>(pin)];
    m_feeds[static_cast<size_t>(pin)].constant =
        now.isConstant() ? std::optional<float>(now.valueAt(0)) : std::nullopt;
  }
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

void QNModuleInstance::shareBuffer(int32_t output, int32_t input) {
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "buffers are fixed once open");
  }
  m_shared[output] = input;
}

QNGuardedBuffer *QNModuleInstance::bufferOf(int32_t pin) {
  return const_cast<QNGuardedBuffer *>(std::as_const(*this).bufferOf(pin));
}

const QNGuardedBuffer *QNModuleInstance::bufferOf(int32_t pin) const {
  if (const auto shared = m_shared.find(pin); shared != m_shared.end()) {
    pin = shared->second;
  }
  if (pin < 0 || static_cast<size_t>(pin) >= m_buffers.size()) {
    return nullptr;
  }
  return &m_buffers[static_cast<size_t>(pin)];
}

void QNModuleInstance::bindBuffers() {
  const auto bound = static_cast<int32_t>(std::min(m_pins.size(), m_buffers.size()));
  for (int32_t pin = 0; pin < bound; ++pin) {
    const QNPinInfo &info = m_pins[static_cast<size_t>(pin)];
    if (info.datatype == DT_FSAMPLE && info.variable_ptr != nullptr) {
      float *address = bufferOf(pin)->data();
      std::memcpy(info.variable_ptr, &address, sizeof address);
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
  m_buffers.assign(count, QNGuardedBuffer(static_cast<size_t>(m_block_size)));
  if (m_checking == QNChecking::Plain) {
    for (QNGuardedBuffer &buffer : m_buffers) {
      buffer.fill(0.0f);
    }
  }
  // Inputs not set by the caller follow the pins' default texts.
  m_inputs.resize(count);
  m_input_set.resize(count, false);
  for (size_t i = 0; i < count; ++i) {
    if (!m_input_set[i]) {
      const QNPinInfo *info = describingPin(static_cast<int32_t>(i));
      m_inputs[i] = info != nullptr && info->default_text
                        ? QNPinInput::constant(
                              QNPinInput::valueOfDefaultText(*info->default_text).value_or(0.0f))
                        : QNPinInput();
    }
  }
  // The pin rule and the buffers, settled once: every block needs them for every pin.
  m_feeds.assign(count, PinFeed{});
  for (size_t pin = 0; pin < count; ++pin) {
    const auto index = static_cast<int32_t>(pin);
    PinFeed &feed = m_feeds[pin];
    feed.role = isInput(index)    ? PinRole::Input
                : isOutput(index) ? PinRole::Output
                                  : PinRole::Other;
    feed.buffer = bufferOf(index);
    if (m_inputs[pin].isConstant()) {
      feed.constant = m_inputs[pin].valueAt(0);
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

void QNModuleInstance::prepareBlock(int32_t count) {
  const bool guarded = m_checking == QNChecking::Guarded;
  // Outputs first: an output sharing an input's buffer then finds the input's values there.
  for (const PinFeed &feed : m_feeds) {
    if (feed.role == PinRole::Input) {
      continue;
    }
    if (guarded) {
      if (feed.role == PinRole::Output) {
        feed.buffer->fillMarker();
      }
    } else {
      fillSamples(feed.buffer->data(), count, 0.0f);
    }
  }
  for (size_t pin = 0; pin < m_feeds.size(); ++pin) {
    const PinFeed &feed = m_feeds[pin];
    if (feed.role != PinRole::Input) {
      continue;
    }
    if (guarded) {
      feed.buffer->fillMarker();
    }
    float *samples = feed.buffer->data();
    if (m_profile) {
      for (int32_t i = 0; i < count; ++i) {
        samples[i] = m_profile(static_cast<int32_t>(pin), static_cast<uint64_t>(m_now + i));
      }
    } else if (feed.constant) {
      fillSamples(samples, count, *feed.constant);
    } else {
      m_inputs[pin].fill(samples, static_cast<uint64_t>(m_now), count);
    }
  }
}

void QNModuleInstance::process(int32_t count) {
  const std::pair<int32_t, int32_t> whole{0, count};
  process(count, std::span(&whole, 1));
}

void QNModuleInstance::process(int32_t count, std::span<const std::pair<int32_t, int32_t>> calls) {
  requireLive("process");
  if (!m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "process: the instance is not open");
  }
  if (count < 0 || count > m_block_size) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "process: " + std::to_string(count) +
                                                            " samples do not fit a block of " +
                                                            std::to_string(m_block_size));
  }
  int32_t expected = 0;
  for (const auto &[position, length] : calls) {
    if (position != expected || length < 0 || length > count - position) {
      throw QNHostError(QNHostErrorKind::InvalidArgument,
                        "process: the calls must cover the block in order");
    }
    expected += length;
  }
  if (expected != count) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "process: the calls must cover the block");
  }
  m_block_clock = m_clock;
  prepareBlock(count);
  for (const auto &[position, length] : calls) {
    runCalls(position, length);
  }
}

void QNModuleInstance::runCalls(int32_t position, int32_t count) {
  const int32_t end = position + count;
  while (position < end) {
    deliverDueEvents();
    // Run up to the next event's sample, so it is delivered when the clock equals its stamp.
    int32_t stop = end;
    if (const auto next = m_events.nextTime(); next && *next > m_now) {
      stop = static_cast<int32_t>(std::min<int64_t>(end, position + (*next - m_now)));
    }
    const int32_t length = stop - position;
    if (m_process != nullptr) {
      processCall(position, length);
    } else {
      ++m_counters.null_routine_blocks;
    }
    m_now += length;
    m_clock += static_cast<uint32_t>(length);
    position = stop;
  }
}

void QNModuleInstance::processCall(int32_t position, int32_t count) {
  requireLive("process");
  if (m_process == nullptr) {
    return;
  }
  ++m_counters.process_calls;
  if (m_checking == QNChecking::Plain) {
    m_in_module = true;
    {
      const QNModuleCall marked(QNCallKind::Process);
      m_process(m_record->object, position, count);
    }
    m_in_module = false;
    return;
  }
  snapshotBuffers();
  beginCall();
  m_in_module = true;
  {
    const QNModuleCall marked(QNCallKind::Process);
    m_process(m_record->object, position, count);
  }
  m_in_module = false;
  endCall("process routine");
  compareBuffers(m_before, position, count, nullptr);
}

void QNModuleInstance::snapshotBuffers() {
  // The copies are kept from call to call, so a render of one-sample calls allocates nothing.
  m_before.resize(m_buffers.size());
  for (size_t pin = 0; pin < m_buffers.size(); ++pin) {
    m_before[pin].assign(m_buffers[pin].storage().begin(), m_buffers[pin].storage().end());
  }
}

void QNModuleInstance::compareBuffers(const std::vector<std::vector<float>> &before,
                                      int32_t position, int32_t count, const QNEvent *event) {
  const auto call = [&] {
    return event != nullptr
               ? "the event callback (event type " + std::to_string(event->event_type) + ")"
               : callText(position, count);
  };
  for (size_t pin = 0; pin < m_buffers.size(); ++pin) {
    const auto index = static_cast<int32_t>(pin);
    const QNGuardedBuffer &buffer = m_buffers[pin];
    bool written_here = isOutput(index);
    for (const auto &[output, input] : m_shared) {
      written_here = written_here || (input == index && isOutput(output));
    }
    // A pin the module did not declare is not the module's to write at all.
    const bool declared = isInput(index) || isOutput(index);
    const ptrdiff_t outside =
        buffer.firstChangeOutside(before[pin], position, declared ? count : 0);
    if (outside != QNGuardedBuffer::kNone && m_findings.outside_writes++ == 0) {
      m_findings.first_outside_write =
          describeSample(pinName(index), outside, buffer.size()) + " written by " + call();
    }
    if (!written_here && declared) {
      const ptrdiff_t inside = buffer.firstChangeWithin(before[pin], position, count);
      if (inside != QNGuardedBuffer::kNone && m_findings.input_changes++ == 0) {
        m_findings.first_input_change = "input " +
                                        describeSample(pinName(index), inside, buffer.size()) +
                                        " changed by " + call();
      }
    }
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
    // Guarded: the event callback owns no sample at all, so any change it makes to a buffer,
    // guard zones included, is a stray write; compared here, before the next block refills them.
    const bool guarded = m_checking == QNChecking::Guarded;
    if (guarded) {
      snapshotBuffers();
    }
    beginCall();
    m_in_module = true;
    {
      const QNModuleCall marked(QNCallKind::Event);
      m_record->event_callback(m_record->object, &copy);
    }
    m_in_module = false;
    endCall("event callback");
    if (guarded) {
      compareBuffers(m_before, 0, 0, &event);
    }
  }
}

void QNModuleInstance::postEvent(const QNEvent &event) { m_events.post(event, m_now, m_clock); }

int32_t QNModuleInstance::close() {
  if (m_record == nullptr) {
    return 0;
  }
  QNPlugin *record = m_record;
  beginCall();
  int32_t result = 0;
  {
    const QNModuleCall marked(QNCallKind::Dispatch);
    result = record->dispatcher_callback(record, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  }
  endCall("dispatcher opcode 1");
  registry().remove(record, this);
  m_record = nullptr;
  m_process = nullptr;
  m_open = false;
  m_events.clear();
  return result;
}

std::span<const float> QNModuleInstance::buffer(int32_t pin) const {
  const QNGuardedBuffer *found = bufferOf(pin);
  if (found == nullptr) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "no buffer for pin " + std::to_string(pin) +
                          (m_open ? "" : " (buffers exist once open)"));
  }
  return {found->data(), found->size()};
}

QNGuardedBuffer &QNModuleInstance::guardedBuffer(int32_t pin) {
  QNGuardedBuffer *found = bufferOf(pin);
  if (found == nullptr) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no buffer for pin " + std::to_string(pin));
  }
  return *found;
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
  case HOST_PIN_BUFFER: {
    QNGuardedBuffer *found = bufferOf(index);
    return found != nullptr ? reinterpret_cast<QNHostResult>(found->data()) : 0;
  }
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
  // The host's own work again: what it allocates while answering is not the module's.
  const QNModuleCall answering(QNCallKind::None);
  // Nothing may throw back into the module; an unexpected failure answers 0.
  try {
    QNModuleInstance *instance = registry().find(plugin);
    QNHostResult result = 0;
    if (instance != nullptr) {
      ++instance->m_counters.host_calls[opcode];
      if (instance->m_in_module) {
        ++instance->m_counters.calls_while_processing;
      }
      result = instance->answer(opcode, index, value, ptr);
    } else if (t_creating != nullptr) {
      instance = t_creating;
      ++instance->m_counters.creation_calls;
    } else {
      return 0;
    }
    if (instance->m_recording) {
      QNHostCall call{opcode, index,        value,
                      ptr,    opt,          instance->m_clock,
                      result, std::nullopt, instance->m_in_module};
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
