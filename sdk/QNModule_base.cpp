/*
 * Implements the base module the host drives through a plug-in record. The constructor fills the
 * record and points its entries at static trampolines that cast the record's object back to the
 * instance and call the virtuals. The dispatcher maps host opcodes to those virtuals and, on
 * MOD_CLOSE, deletes the instance. open asks the host for a pin count, queries the module's pin
 * properties in index order to initialise pins, and may copy the last declared pin into the
 * remaining slots. Incoming events are checked against the sample clock and routed; AddEvent and
 * SetProcessFunction reach the host through CallHost.
 */
#include "QNModule_base.h"

#include "QNAssert.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The fixed name and line values handed to the failed-check handler, one per check site here.
constexpr const char *kSourceName = "QNModule_base";
constexpr int32_t kLineRetired7 = 91;
constexpr int32_t kLineRetired10 = 105;
constexpr int32_t kLineGetPin = 123;
constexpr int32_t kLineEventTime = 238;
constexpr int32_t kLineAddEventTime = 294;

} // namespace

QNModule_base::QNModule_base(qnaudioMasterCallback host, void *host_reserved) noexcept
    : qnaudioMaster(host), m_plugin(), m_process_function(&idleRoutine) {
  // Zeroes the reserved fields and padding before the named fields are set, so every byte the host
  // may read is defined.
  std::memset(&m_plugin, 0, sizeof m_plugin);
  m_plugin.magic = QN_PLUGIN_MAGIC;
  m_plugin.version = QN_PLUGIN_VERSION;
  m_plugin.host_reserved = host_reserved;
  m_plugin.object = this;
  m_plugin.dispatcher_callback = &dispatcherEntry;
  m_plugin.process_routine = &idleRoutine;
  m_plugin.event_callback = &eventEntry;
}

void *QNModule_base::operator new(std::size_t size) noexcept { return std::malloc(size); }
void *QNModule_base::operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return std::malloc(size);
}
void QNModule_base::operator delete(void *storage) noexcept { std::free(storage); }
void QNModule_base::operator delete(void *storage, const std::nothrow_t &) noexcept {
  std::free(storage);
}

// The pin array's destruction (last pin first) comes with m_pins.
QNModule_base::~QNModule_base() = default;

int32_t QN_CDECL QNModule_base::dispatcherEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                                int32_t value, void *ptr, float opt) {
  // The constructor sets object to this, so the record the host passes leads back to its instance.
  return static_cast<QNModule_base *>(plugin->object)->dispatcher(opcode, index, value, ptr, opt);
}

void QN_CDECL QNModule_base::eventEntry(void *object, QNEvent *event) {
  static_cast<QNModule_base *>(object)->handleEvent(event);
}

void QN_CDECL QNModule_base::idleRoutine(void * /*object*/, int32_t /*position*/,
                                         int32_t /*count*/) {}

int32_t QNModule_base::dispatcher(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                  float opt) {
  // A negative opcode becomes a large unsigned value that matches no case and returns 0.
  switch (static_cast<uint32_t>(opcode)) {
  case MOD_OPEN:
    open();
    return 0;
  case MOD_CLOSE:
    close();
    // Only the literal return follows, so no member is touched after the delete.
    delete this; // an instance ends itself here; nothing of it is read afterwards
    return 1;
  case MOD_SET_SAMPLE_RATE:
    setSampleRate(opt);
    return 0;
  case MOD_SET_BLOCK_SIZE:
    setBlockSize(value);
    return 0;
  case MOD_GET_PIN_PROPERTIES:
    // A null record cannot be filled; answer "no such pin" rather than write through it.
    if (ptr == nullptr) {
      return 0;
    }
    return getPinProperties(index, static_cast<QNPinProperties *>(ptr)) ? 1 : 0;
  case MOD_RETIRED_7:
    // Retired opcodes are reported as failed checks and answered with 0.
    QNReportFailedCheck("false", kSourceName, kLineRetired7);
    return 0;
  case MOD_COMMAND_8:
    onHostCommand();
    return 0;
  case MOD_RETIRED_10:
    QNReportFailedCheck("false", kSourceName, kLineRetired10);
    return 0;
  case MOD_MESSAGE:
    onHostMessage(index, ptr);
    return 0;
  default:
    return 0;
  }
}

bool QNModule_base::queryPin(int32_t index, QNPinProperties *properties) {
  // Zeroing before each query makes any field the module leaves unwritten, such as flags, read as
  // 0.
  std::memset(properties, 0, sizeof *properties);
  return getPinProperties(index, properties);
}

void QNModule_base::buildPins(int32_t count) {
  // A second open replaces the first array rather than leaking it.
  m_pins.reset();
  m_pin_count = 0;
  // A negative count, one above kMaxPinCount or a failed nothrow allocation leaves no array and a
  // pin count of 0.
  if (count >= 0 && count <= kMaxPinCount) {
    m_pins.reset(new (std::nothrow) QNPin[static_cast<size_t>(count)]);
    if (m_pins) {
      m_pin_count = count;
    }
  }
}

void QNModule_base::open() {
  const auto count = static_cast<int32_t>(CallHost(HOST_PIN_COUNT, 0, 0, nullptr, 0.0f));
  buildPins(count);

  QNPinProperties properties;
  int32_t i = 0;
  bool declared = queryPin(i, &properties);
  // When m_pins exists it has exactly count elements, so i stays in bounds; the loop ends at the
  // first undeclared index or at count.
  while (declared && i < count) {
    if (m_pins) {
      m_pins[static_cast<size_t>(i)].Initialise(this, i, properties.datatype,
                                                properties.variable_ptr);
    }
    ++i;
    declared = queryPin(i, &properties);
  }
  // Leaves the last initialised pin's properties (or index -1's) for the duplication rule.
  queryPin(i - 1, &properties);
  // With a host count of 5 and pins 0 and 1 declared, PF_AUTODUPLICATE on pin 1 initialises pins 2
  // to 4 with pin 1's datatype and no variable.
  if ((properties.flags & PF_AUTODUPLICATE) != 0 && m_pins) {
    for (int32_t j = i; j < count; ++j) {
      m_pins[static_cast<size_t>(j)].Initialise(this, j, properties.datatype, nullptr);
    }
  }
}

void QNModule_base::close() {}
void QNModule_base::onPinStatusChange(QNPin * /*pin*/) {}
void QNModule_base::reservedHook(int32_t /*first*/, int32_t /*second*/) {}
void QNModule_base::setSampleRate(float sample_rate) { m_sample_rate = sample_rate; }
void QNModule_base::setBlockSize(int32_t block_size) { m_block_size = block_size; }
float QNModule_base::getSampleRate() { return m_sample_rate; }
int32_t QNModule_base::getBlockSize() { return m_block_size; }
bool QNModule_base::getPinProperties(int32_t /*index*/, QNPinProperties * /*properties*/) {
  return false;
}
bool QNModule_base::reservedQuery1(int32_t /*argument*/) { return false; }
bool QNModule_base::reservedQuery2(int32_t /*argument*/) { return false; }
void QNModule_base::onHostCommand() {}
void QNModule_base::onEventData(uint32_t /*time_stamp*/, int32_t /*value_1*/,
                                uint16_t /*value_2*/) {}
void QNModule_base::onHostMessage(int32_t /*index*/, void * /*ptr*/) {}

QNHostResult QNModule_base::CallHost(int32_t opcode, int32_t index, int32_t value, void *ptr,
                                     float opt) {
  // Without a host callback every query answers 0, so the clock reads 0 and open sees no pins.
  if (qnaudioMaster == nullptr) {
    return 0;
  }
  return qnaudioMaster(&m_plugin, opcode, index, value, ptr, opt);
}

uint32_t QNModule_base::SampleClock() {
  // The host result is narrowed to 32 bits, the same width as event time stamps.
  return static_cast<uint32_t>(CallHost(HOST_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f));
}

QNPin *QNModule_base::getPin(int32_t index) {
  if (!m_pins) {
    // A missing array is reported; an index outside an existing array just returns null.
    QNReportFailedCheck("m_pins != 0", kSourceName, kLineGetPin);
    return nullptr;
  }
  if (index < 0 || index >= m_pin_count) {
    return nullptr;
  }
  return &m_pins[static_cast<size_t>(index)];
}

void QNModule_base::handleEvent(QNEvent *e) {
  if (e == nullptr) {
    return;
  }
  // A mismatched stamp is reported, and the event is still handled.
  if (e->time_stamp != SampleClock()) {
    QNReportFailedCheck("e->time_stamp == SampleClock()", kSourceName, kLineEventTime);
  }
  switch (e->event_type) {
  case EV_PIN_STATUS:
    routePinStatus(*e);
    break;
  case EV_DATA:
    // Only the low 16 bits of value_2 reach the module, so 0x12345678 arrives as 0x5678.
    onEventData(e->time_stamp, e->value_1,
                static_cast<uint16_t>(static_cast<uint32_t>(e->value_2) & 0xFFFFu));
    break;
  case EV_RUN_ROUTINE:
    runPostedRoutine(*e);
    break;
  default:
    break;
  }
}

void QNModule_base::routePinStatus(const QNEvent &event) {
  const auto number = reinterpret_cast<intptr_t>(event.ptr);
  // With pointers wider than an index, a larger number names no pin rather than a wrapped one.
  const int32_t index = std::in_range<int32_t>(number) ? static_cast<int32_t>(number) : -1;
  // A pin the array does not hold is ignored rather than reached out of bounds.
  if (QNPin *pin = getPin(index)) {
    pin->UpdateStatus(event.value_1);
  }
}

void QNModule_base::runPostedRoutine(const QNEvent &event) {
  // ptr holds the address of an entry such as RunDelayed's kRunEntry, not the routine itself, so
  // both the address and the entry are checked for null.
  const auto *entry = static_cast<const RunRoutine *>(event.ptr);
  if (entry != nullptr && *entry != nullptr) {
    (*entry)(this);
  }
}

void QNModule_base::SetProcessFunction(ProcessFunction routine) {
  // The host calls the slot unconditionally; a null routine would be a crash, so idle instead.
  if (routine == nullptr) {
    routine = &idleRoutine;
  }
  // Kept beside the record's slot so GetProcessFunction returns the current routine.
  m_process_function = routine;
  // The record first, so a host that reads it on the notification sees the new entry.
  m_plugin.process_routine = routine;
  CallHost(HOST_PROCESS_CHANGED, 0, 0, nullptr, 0.0f);
}

void QNModule_base::AddEvent(uint32_t p_time_stamp, int32_t type, int32_t value_1, int32_t value_2,
                             void *ptr) {
  // An event stamped before the current clock is reported and still posted.
  if (p_time_stamp < SampleClock()) {
    QNReportFailedCheck("p_time_stamp >= SampleClock()", kSourceName, kLineAddEventTime);
  }
  // The event lives on this stack frame, so the host may use it only during the HOST_ADD_EVENT
  // call.
  QNEvent event{};
  event.time_stamp = p_time_stamp;
  event.event_type = type;
  event.value_1 = value_1;
  event.value_2 = value_2;
  event.ptr = ptr;
  event.next = nullptr;
  CallHost(HOST_ADD_EVENT, 0, 0, &event, 0.0f);
}
