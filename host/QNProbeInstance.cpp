/*
 * Drives one module instance while checking each thing it does. A global registry maps the record
 * to its probe, so the static hostEntry reaches the right instance's answer. open reads the pin
 * table, makes guarded buffers and sends MOD_OPEN. process splits each host block at due event
 * stamps. processCall snapshots every buffer, runs the routine and hands both to compareBuffers,
 * which counts writes outside the block and changes to inputs. beginCall and endCall bracket each
 * call into the module to catch floating-point state changes. close sends MOD_CLOSE and clears the
 * record, the registry entry and the queued events.
 */
#include "QNProbeInstance.h"

#include "QNHostError.h"
#include "QNRecordRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Maps each live record to its probe, so a callback arriving at the static entry reaches the
// instance that owns the record.
QNRecordRegistry<QNProbeInstance> &registry() {
  return QNRecordRegistry<QNProbeInstance>::global();
}

// With a buffer of 8, at = -2 adds "(2 before the buffer)" and at = 9 adds "(2 past the buffer's
// end)"; indices 0 to 7 add nothing.
std::string describeSample(const std::string &pin, ptrdiff_t at, size_t size) {
  std::string where;
  if (at < 0) {
    where = " (" + std::to_string(-at) + " before the buffer)";
  } else if (static_cast<size_t>(at) >= size) {
    where = " (" + std::to_string(static_cast<size_t>(at) - size + 1) + " past the buffer's end)";
  }
  return "pin '" + pin + "' sample " + std::to_string(at) + where;
}

} // namespace

// Holding the library's code keeps it loaded as long as this probe might call into the record.
QNProbeInstance::QNProbeInstance(const QNModuleLibrary &library, void *host_reserved)
    : m_code(library.code()) {
  QNPlugin *record =
      library.exports().makeModule(0, QN_MODULE_TYPE_AUDIO, &hostEntry, host_reserved);
  if (record == nullptr) {
    throw QNHostError(QNHostErrorKind::InstanceRefused, "makeModule(0, 1) returned no instance");
  }
  // A record that fails these checks cannot be driven or closed safely, so it is left alone.
  if (record->magic != QN_PLUGIN_MAGIC || record->version != QN_PLUGIN_VERSION ||
      record->dispatcher_callback == nullptr) {
    throw QNHostError(QNHostErrorKind::BadRecord,
                      "makeModule(0, 1) returned a record that is not a plug-in record (magic " +
                          QNHexWord(record->magic) + ", version " +
                          std::to_string(record->version) + ")");
  }
  // The record enters the registry only after the checks pass, so a rejected record is never
  // routed to.
  m_record = record;
  m_process = record->process_routine;
  registry().add(m_record, this);
}

QNProbeInstance::~QNProbeInstance() {
  if (m_record != nullptr) {
    close();
  }
}

qnaudioMasterCallback QNProbeInstance::hostCallback() { return &hostEntry; }

void QNProbeInstance::requireLive(const char *operation) const {
  if (m_record == nullptr) {
    throw QNHostError(QNHostErrorKind::InvalidState,
                      std::string(operation) + ": the instance is closed");
  }
}

// Restoring the saved state before each call makes every call start from the same state, so one
// call's change is not blamed on the next.
void QNProbeInstance::beginCall() {
  if (m_watch_fp) {
    m_fp_before.restore();
  }
}

void QNProbeInstance::endCall(const char *what) {
  if (!m_watch_fp) {
    return;
  }
  const QNFloatingPointState after = QNFloatingPointState::current();
  if (!(after == m_fp_before)) {
    // Every call that changed the state is counted, but only the first is described; the
    // post-increment tests the old count.
    if (m_findings.fp_changes++ == 0) {
      m_findings.first_fp_change = std::string(what) + ": " + after.describeChangeFrom(m_fp_before);
    }
  }
}

int32_t QNProbeInstance::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                  float opt) {
  // MOD_CLOSE goes through close() so the registry entry, the open flag and the queued events are
  // cleared too.
  if (opcode == MOD_CLOSE) {
    return close();
  }
  requireLive("dispatch");
  beginCall();
  const int32_t result = m_record->dispatcher_callback(m_record, opcode, index, value, ptr, opt);
  endCall(("dispatcher opcode " + std::to_string(opcode)).c_str());
  return result;
}

const std::vector<QNPinProperties> &QNProbeInstance::readPinTable() {
  std::vector<QNPinProperties> pins;
  for (int32_t index = 0; index < kMaxPins; ++index) {
    // Each record starts zeroed, so fields the module leaves alone read as null or zero.
    QNPinProperties properties{};
    if (dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &properties) == 0) {
      break;
    }
    pins.push_back(properties);
  }
  m_pins = std::move(pins);
  m_pins_read = true;
  return m_pins;
}

const QNPinProperties *QNProbeInstance::describingPin(int32_t pin) const {
  if (pin < 0 || m_pins.empty()) {
    return nullptr;
  }
  if (static_cast<size_t>(pin) < m_pins.size()) {
    return &m_pins[static_cast<size_t>(pin)];
  }
  // Pins beyond the table exist only as copies of a last pin flagged to duplicate; the others
  // stay uninitialised and a host must not name them.
  return (m_pins.back().flags & PF_AUTODUPLICATE) != 0 ? &m_pins.back() : nullptr;
}

bool QNProbeInstance::isOutput(int32_t pin) const {
  const QNPinProperties *properties = describingPin(pin);
  return properties != nullptr && properties->direction == DIR_OUTPUT;
}

bool QNProbeInstance::isInput(int32_t pin) const {
  const QNPinProperties *properties = describingPin(pin);
  return properties != nullptr && properties->direction == DIR_INPUT;
}

bool QNProbeInstance::isSampleStream(int32_t pin) const {
  const QNPinProperties *properties = describingPin(pin);
  return properties != nullptr && properties->datatype == DT_FSAMPLE;
}

std::string QNProbeInstance::pinName(int32_t pin) const {
  // A declared pin with a null name also falls back to "#index".
  if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size() &&
      m_pins[static_cast<size_t>(pin)].name != nullptr) {
    return m_pins[static_cast<size_t>(pin)].name;
  }
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
  std::string name = "#";
  name += std::to_string(pin);
  return name;
}

void QNProbeInstance::setHostPinCount(int32_t count) {
  if (m_open || count < 0 || count > kMaxPins) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "pin count out of range or set too late");
  }
  m_host_pin_count = count;
}

int32_t QNProbeInstance::hostPinCount() const {
  // -1 marks an unset count, which follows the table's size.
  return m_host_pin_count >= 0 ? m_host_pin_count : static_cast<int32_t>(m_pins.size());
}

void QNProbeInstance::setSampleRate(float rate) {
  // The rate is stored before the dispatch, which throws InvalidState if the instance is closed.
  m_sample_rate = rate;
  dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
}

void QNProbeInstance::setBlockSize(int32_t samples) {
  if (m_open || samples <= 0 || samples > kMaxBlockSize) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "block size out of range or set too late");
  }
  m_block_size = samples;
  dispatch(MOD_SET_BLOCK_SIZE, 0, samples);
}

// bufferOf follows a share at once, but the variables pointed at buffers in open keep the address
// they got then.
void QNProbeInstance::shareBuffer(int32_t output, int32_t input) { m_shared[output] = input; }

void QNProbeInstance::open() {
  requireLive("open");
  if (!m_pins_read) {
    readPinTable();
  }
  // Only host pins get a buffer: a declared pin at or beyond hostPinCount gets none, and its
  // variable is left as it was.
  const int32_t count = hostPinCount();
  m_buffers.clear();
  for (int32_t pin = 0; pin < count; ++pin) {
    m_buffers.push_back(std::make_unique<QNGuardedBuffer>(static_cast<size_t>(m_block_size)));
  }
  const auto bound = std::min<int32_t>(count, static_cast<int32_t>(m_pins.size()));
  for (int32_t pin = 0; pin < bound; ++pin) {
    const QNPinProperties &properties = m_pins[static_cast<size_t>(pin)];
    if (properties.datatype == DT_FSAMPLE && properties.variable_ptr != nullptr) {
      float *address = bufferOf(pin)->data();
      std::memcpy(properties.variable_ptr, &address, sizeof address);
    }
  }
  m_open = true;
  // The sample position and the block clock restart here, but the sample clock carries on from any
  // earlier opening.
  m_now = 0;
  m_block_clock = m_clock;
  // MOD_OPEN comes last, so the module finds its sample-stream variables already pointing at
  // buffers.
  dispatch(MOD_OPEN);
}

QNGuardedBuffer *QNProbeInstance::bufferOf(int32_t pin) {
  if (const auto shared = m_shared.find(pin); shared != m_shared.end()) {
    pin = shared->second;
  }
  if (pin < 0 || static_cast<size_t>(pin) >= m_buffers.size()) {
    return nullptr;
  }
  return m_buffers[static_cast<size_t>(pin)].get();
}

QNGuardedBuffer &QNProbeInstance::buffer(int32_t pin) {
  QNGuardedBuffer *found = bufferOf(pin);
  if (found == nullptr) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no buffer for pin " + std::to_string(pin));
  }
  return *found;
}

void QNProbeInstance::compareBuffers(const std::vector<std::vector<float>> &before,
                                     int32_t position, int32_t count) {
  // before holds one copy per buffer, in the same order, as processCall took them.
  for (size_t pin = 0; pin < m_buffers.size(); ++pin) {
    const auto index = static_cast<int32_t>(pin);
    const QNGuardedBuffer &buffer = *m_buffers[pin];
    bool written_here = isOutput(index);
    for (const auto &[output, input] : m_shared) {
      written_here = written_here || (input == index && isOutput(output));
    }
    // A pin the module did not declare is not the module's to write at all.
    const bool declared = isInput(index) || isOutput(index);
    // An undeclared pin is given an empty block, so any change anywhere in its buffer counts as
    // outside.
    const ptrdiff_t outside =
        buffer.firstChangeOutside(before[pin], position, declared ? count : 0);
    // Counted at most once per pin per call; only the first one ever is described.
    if (outside != QNGuardedBuffer::kNone && m_findings.outside_writes++ == 0) {
      m_findings.first_outside_write = describeSample(pinName(index), outside, buffer.size()) +
                                       " written by process(" + std::to_string(position) + ", " +
                                       std::to_string(count) + ")";
    }
    // Only declared pins that no output writes are checked inside the block, so an output sharing
    // an input's buffer may overwrite it.
    if (!written_here && declared) {
      const ptrdiff_t inside = buffer.firstChangeWithin(before[pin], position, count);
      if (inside != QNGuardedBuffer::kNone && m_findings.input_changes++ == 0) {
        m_findings.first_input_change =
            "input " + describeSample(pinName(index), inside, buffer.size()) +
            " changed by process(" + std::to_string(position) + ", " + std::to_string(count) + ")";
      }
    }
  }
}

void QNProbeInstance::processCall(int32_t position, int32_t count) {
  requireLive("process");
  std::vector<std::vector<float>> before;
  before.reserve(m_buffers.size());
  // A full copy of every buffer is taken before the routine runs, for compareBuffers to compare
  // against.
  for (const auto &buffer : m_buffers) {
    before.push_back(buffer->storage());
  }
  // With no process routine nothing is called, but the comparison still runs.
  if (m_process != nullptr) {
    beginCall();
    // While set, answer counts each host call as made from inside the process routine.
    m_processing = true;
    m_process(m_record->object, position, count);
    m_processing = false;
    endCall("process routine");
  }
  compareBuffers(before, position, count);
}

void QNProbeInstance::deliverDueEvents() {
  // A module re-posting at the same stamp forever must not stall the host.
  for (int delivered = 0; delivered < 10000; ++delivered) {
    const auto next = m_events.nextTime();
    // An event is due when its stamp is at or before the current position.
    if (!next || *next > m_now) {
      return;
    }
    QNEvent event = m_events.takeFirst();
    // The event is taken even when there is no event callback, so it is dropped.
    if (m_record->event_callback != nullptr) {
      beginCall();
      m_record->event_callback(m_record->object, &event);
      endCall("event callback");
    }
  }
}

void QNProbeInstance::process(int32_t position, int32_t count) {
  requireLive("process");
  // The block clock is the clock at position 0 of the host buffer: clock 1000 and position 64 give
  // 936.
  m_block_clock = m_clock - static_cast<uint32_t>(position);
  int32_t done = 0;
  // A do-while, so a count of 0 still makes one process call of length 0.
  do {
    deliverDueEvents();
    int32_t length = count - done;
    // With count 256 and the next event 100 samples ahead, the routine runs for 100 samples, the
    // event is delivered, then it runs for the remaining 156.
    if (const auto next = m_events.nextTime(); next && *next > m_now) {
      length = static_cast<int32_t>(std::min<int64_t>(length, *next - m_now));
    }
    processCall(position + done, length);
    done += length;
    m_now += length;
    // m_clock wraps as a 32-bit count while m_now keeps counting in 64 bits.
    m_clock += static_cast<uint32_t>(length);
  } while (done < count);
}

int32_t QNProbeInstance::close() {
  // A second close returns 0 without calling the module.
  if (m_record == nullptr) {
    return 0;
  }
  QNPlugin *record = m_record;
  beginCall();
  // The dispatcher is called directly, since dispatch would route MOD_CLOSE back here.
  const int32_t result = record->dispatcher_callback(record, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  endCall("dispatcher opcode 1");
  // The registry entry goes only after MOD_CLOSE returns, so host calls the module makes while
  // closing still reach this probe.
  registry().remove(record, this);
  m_record = nullptr;
  m_process = nullptr;
  m_open = false;
  m_events.clear();
  return result;
}

void QNProbeInstance::watchFloatingPoint(const QNFloatingPointState &host_state) {
  m_watch_fp = true;
  m_fp_before = host_state;
  // Set at once, so the very first call into the module starts from the host's state.
  m_fp_before.restore();
}

QNHostResult QNProbeInstance::answer(int32_t opcode, int32_t index, int32_t value, void *ptr) {
  (void)value;
  // Every opcode is counted, unknown ones included.
  ++m_host_calls[opcode];
  if (m_processing) {
    ++m_calls_while_processing;
  }
  switch (opcode) {
  case HOST_PIN_CONNECTED:
    // Exactly the pins 0 to hostPinCount - 1 report as connected.
    return index >= 0 && index < hostPinCount() ? 1 : 0;
  case HOST_SAMPLE_CLOCK:
    return static_cast<QNHostResult>(m_clock);
  case HOST_PIN_BUFFER: {
    QNGuardedBuffer *found = bufferOf(index);
    // The buffer's address is returned as the result, following a share; 0 before open or beyond
    // the buffers.
    return found != nullptr ? reinterpret_cast<QNHostResult>(found->data()) : 0;
  }
  case HOST_PIN_BLOCK_CLOCK:
    return static_cast<QNHostResult>(m_block_clock);
  case HOST_PIN_COUNT:
    return hostPinCount();
  case HOST_ADD_EVENT:
    if (ptr != nullptr) {
      // The event is stamped with the current position and clock; a null ptr posts nothing and
      // still answers 0.
      m_events.post(*static_cast<const QNEvent *>(ptr), m_now, m_clock);
    }
    return 0;
  case HOST_PROCESS_CHANGED:
    // The routine is read again from the record, so a module can swap it between calls.
    m_process = m_record->process_routine;
    return 0;
  default:
    return 0;
  }
}

QNHostResult QN_CDECL QNProbeInstance::hostEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                                 int32_t value, void *ptr, float opt) {
  (void)opt;
  try {
    // A record not in the registry gets 0, and every exception is caught so none escapes into the
    // module's call.
    QNProbeInstance *probe = registry().find(plugin);
    return probe != nullptr ? probe->answer(opcode, index, value, ptr) : 0;
  } catch (...) {
    return 0;
  }
}
