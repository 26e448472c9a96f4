/*
 * Drives one module instance through its record. The constructor calls makeModule under a Create
 * mark, checks the record's magic, version and dispatcher, and registers it so the static host
 * callback can find the instance from the record address alone. The dispatcher, the process
 * routine, the event callback and MOD_CLOSE are each wrapped the same way: the checking policy's
 * beforeCall, a QNModuleCall mark for the watcher, the call itself, then afterCall. process
 * validates the block and how it is split into calls, then runCalls alternates event delivery with
 * slices of the process routine cut at event stamps. hostEntry answers the module's host calls.
 */
#include "QNModuleInstance.h"

#include "QNHostError.h"
#include "QNModuleCall.h"
#include "QNRecordRegistry.h"

#include <algorithm>
#include <cmath>

namespace {

// hostEntry receives only the record pointer, so an instance is reachable from the module only
// while its record is registered here.
QNRecordRegistry<QNModuleInstance> &registry() {
  return QNRecordRegistry<QNModuleInstance>::global();
}

// The instance whose makeModule call is running on this thread: construction should make no
// host call, but a module that does gets an answer of 0 rather than a crash.
thread_local QNModuleInstance *t_creating = nullptr;

// Marks the instance as inside the module for the scope: host calls then count as made from
// inside the process routine or the event callback.
class InModule {
public:
  // The constructor sets the flag and the destructor clears it, so it is false again however the
  // scope ends. Nesting is not counted: an inner scope's end would clear the flag for the outer
  // one too.
  explicit InModule(std::atomic<bool> &flag) : m_flag(flag) {
    m_flag.store(true, std::memory_order_relaxed);
  }
  ~InModule() { m_flag.store(false, std::memory_order_relaxed); }
  InModule(const InModule &) = delete;
  InModule &operator=(const InModule &) = delete;
  InModule(InModule &&) = delete;
  InModule &operator=(InModule &&) = delete;

private:
  std::atomic<bool> &m_flag;
};

} // namespace

QNModuleInstance::QNModuleInstance(const QNModuleLibrary &library, QNChecking checking,
                                   int32_t index, int32_t type, void *host_reserved)
    : m_policy(QNCheckingPolicy::make(checking)), m_code(library.code()) {
  // The record does not exist yet and cannot be in the registry, so a host call made during
  // makeModule falls back to this pointer in hostEntry. It is cleared before any check below can
  // throw.
  t_creating = this;
  QNPlugin *record = nullptr;
  {
    // The mark's scope ends right after makeModule, so the string building and checks below count
    // as host work.
    const QNModuleCall marked(QNCallKind::Create);
    record = library.exports().makeModule(index, type, &hostEntry, host_reserved);
  }
  t_creating = nullptr;
  const std::string call =
      "makeModule(" + std::to_string(index) + ", " + std::to_string(type) + ")";
  // A throw from the constructor means the destructor never runs, so no MOD_CLOSE is sent to a
  // rejected record.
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
  // The record is registered last, so hostEntry finds the instance only once the record has passed
  // every check. The routine is cached in an atomic because HOST_PROCESS_CHANGED may replace it
  // from a module thread.
  m_record = record;
  m_process.store(record->process_routine, std::memory_order_relaxed);
  registry().add(m_record, this);
}

QNModuleInstance::~QNModuleInstance() {
  // close() also returns early on a null record, so an explicit close before destruction sends
  // MOD_CLOSE only once.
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
  // MOD_CLOSE is routed to close(), so the registry entry, the cached routine, the open flag and
  // the event queue are torn down with the record instead of leaving it dangling.
  if (opcode == MOD_CLOSE) {
    requireLive("MOD_CLOSE");
    return close();
  }
  requireLive("dispatch");
  // For a dispatch only the kind and opcode are filled; position and count stay 0 and the event
  // pointer stays null.
  const QNCallSite site{QNCallKind::Dispatch, opcode, 0, 0, nullptr};
  m_policy->beforeCall(m_layout, site);
  int32_t result = 0;
  {
    const QNModuleCall marked(QNCallKind::Dispatch);
    result = m_record->dispatcher_callback(m_record, opcode, index, value, ptr, opt);
  }
  m_policy->afterCall(m_layout, site);
  return result;
}

void QNModuleInstance::setSampleRate(float rate) {
  // NaN fails isfinite, so 0/0 and infinity are rejected along with 0 and negatives. The rate is
  // stored before dispatch so open() can send it again.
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
  const std::vector<QNGuardedBuffer> &buffers = m_layout.buffers();
  // The buffers keep their open-time size. For example, with 512-sample buffers a request for 256
  // passes, but a request for 1024 is refused, since process accepts counts up to m_block_size.
  if (m_open && !buffers.empty() && static_cast<size_t>(samples) > buffers.front().size()) {
    throw QNHostError(QNHostErrorKind::InvalidState, "block size cannot grow beyond " +
                                                         std::to_string(buffers.front().size()) +
                                                         " after open");
  }
  m_block_size = samples;
  dispatch(MOD_SET_BLOCK_SIZE, 0, samples);
}

const std::vector<QNPinInfo> &QNModuleInstance::readPinTable() {
  requireLive("reading the pin table");
  // Each pin is read through dispatch, so the policy sees every MOD_GET_PIN_PROPERTIES call. A
  // zero answer ends the table.
  return m_layout.read([this](int32_t index, QNPinProperties &properties) {
    return dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &properties) != 0;
  });
}

void QNModuleInstance::setHostPinCount(int32_t count) {
  // The pin count, the start clock and buffer sharing all shape what open() sets up, so each is
  // refused once open.
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "the pin count is fixed once open");
  }
  m_layout.setHostPinCount(count);
}

void QNModuleInstance::setStartClock(uint32_t clock) {
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "the start clock is fixed once open");
  }
  m_schedule.setStartClock(clock);
}

void QNModuleInstance::shareBuffer(int32_t output, int32_t input) {
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "buffers are fixed once open");
  }
  m_layout.share(output, input);
}

void QNModuleInstance::open() {
  requireLive("open");
  if (m_open) {
    throw QNHostError(QNHostErrorKind::InvalidState, "open: the instance is already open");
  }
  // The pin table must exist before buffers are made, and the buffers must exist before the policy
  // and the input values are given the layout.
  if (!m_layout.isRead()) {
    readPinTable();
  }
  m_layout.makeBuffers(m_block_size);
  m_policy->buffersMade(m_layout);
  m_inputs.settle(m_layout);
  m_schedule.restart();
  // The rate and block size are sent even if they were set earlier, so the module has both before
  // MOD_OPEN, including the defaults of 44100 and 1024 when neither was set.
  dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, m_sample_rate);
  dispatch(MOD_SET_BLOCK_SIZE, 0, m_block_size);
  // m_open is set before MOD_OPEN, so if that dispatch throws, the instance still counts as open
  // and a second open() is refused.
  m_open = true;
  dispatch(MOD_OPEN);
}

void QNModuleInstance::process(int32_t count) {
  // The whole block becomes one call, (0, count). The pair lives on this frame for the duration of
  // the nested call.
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
  // Example with count 8: (0,3),(3,5) takes expected from 0 to 3 to 8, which equals count.
  // (0,3),(4,4) fails because 4 is not 3, and (0,3),(3,6) fails because 6 exceeds 8−3. Zero-length
  // pairs pass. Since position equals expected, which stays at or below count, count − position
  // cannot overflow.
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
  // Everything is validated before beginBlock, so a rejected block leaves the schedule, outputs
  // and inputs untouched. A count of 0 still begins the block, but runCalls then runs no loop pass
  // and delivers no events.
  m_schedule.beginBlock();
  m_policy->prepareBlock(m_layout, count);
  m_inputs.fill(m_layout, static_cast<uint64_t>(m_schedule.now()), count);
  for (const auto &[position, length] : calls) {
    runCalls(position, length);
  }
}

void QNModuleInstance::runCalls(int32_t position, int32_t count) {
  const int32_t end = position + count;
  // Example: a 64-sample call with one event 10 samples ahead. The first pass finds nothing due,
  // runs the routine for 10 samples and advances the clock. The second pass delivers the event at
  // its stamp and runs the remaining 54. A null routine still advances the clock and counts the
  // slice.
  while (position < end) {
    deliverDueEvents();
    // Run up to the next event's sample, so it is delivered when the clock equals its stamp.
    const int32_t length = m_schedule.samplesBeforeNextEvent(end - position);
    if (processRoutine() != nullptr) {
      processCall(position, length);
    } else {
      ++m_counts.null_routine_blocks;
    }
    m_schedule.advance(length);
    position += length;
  }
}

void QNModuleInstance::processCall(int32_t position, int32_t count) {
  requireLive("process");
  // The routine is loaded once here because processCall is public and the routine may have been
  // cleared by close or replaced by the module. The check and the call then use the same value.
  const QNProcessRoutine routine = processRoutine();
  if (routine == nullptr) {
    return;
  }
  ++m_counts.process_calls;
  const QNCallSite site{QNCallKind::Process, 0, position, count, nullptr};
  m_policy->beforeCall(m_layout, site);
  {
    // Only the routine call is inside the marks, so the policy's own work is neither counted as
    // the module's nor tagged as made while processing.
    const InModule inside(m_in_module);
    const QNModuleCall marked(QNCallKind::Process, count);
    routine(m_record->object, position, count);
  }
  m_policy->afterCall(m_layout, site);
}

void QNModuleInstance::deliverDueEvents() {
  requireLive("delivering events");
  // After kMaxEventsPerSample deliveries the rest stay queued. runCalls then runs a slice, and its
  // next pass delivers more.
  for (int32_t delivered = 0; delivered < kMaxEventsPerSample; ++delivered) {
    bool late = false;
    const std::optional<QNEvent> event = m_schedule.takeDue(late);
    if (!event) {
      return;
    }
    if (late) {
      ++m_counts.late_events;
    }
    deliver(*event);
  }
}

void QNModuleInstance::deliver(const QNEvent &event) {
  ++m_counts.events_delivered;
  // An event counts as delivered even without an event callback, and then the policy is not
  // called.
  if (m_record->event_callback == nullptr) {
    return;
  }
  // The module gets a copy, so writes through its pointer do not change the event the policy sees
  // through site, which points at the original.
  QNEvent copy = event; // the module reads it during the call only
  const QNCallSite site{QNCallKind::Event, 0, 0, 0, &event};
  m_policy->beforeCall(m_layout, site);
  {
    const InModule inside(m_in_module);
    const QNModuleCall marked(QNCallKind::Event);
    m_record->event_callback(m_record->object, &copy);
  }
  m_policy->afterCall(m_layout, site);
}

int32_t QNModuleInstance::close() {
  if (m_record == nullptr) {
    return 0;
  }
  QNPlugin *record = m_record;
  const QNCallSite site{QNCallKind::Dispatch, MOD_CLOSE, 0, 0, nullptr};
  // If beforeCall or afterCall throws, the teardown below is skipped and the instance stays live
  // and registered.
  m_policy->beforeCall(m_layout, site);
  int32_t result = 0;
  {
    const QNModuleCall marked(QNCallKind::Dispatch);
    result = record->dispatcher_callback(record, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  }
  m_policy->afterCall(m_layout, site);
  // The record is removed from the registry only after MOD_CLOSE returns, so host calls the module
  // makes while closing are still answered for this instance.
  registry().remove(record, this);
  m_record = nullptr;
  m_process.store(nullptr, std::memory_order_relaxed);
  m_open = false;
  m_schedule.clear();
  return result;
}

std::span<const float> QNModuleInstance::buffer(int32_t pin) const {
  const QNGuardedBuffer &found = m_layout.requireBuffer(pin);
  return {found.data(), found.size()};
}

QNInstanceCounters QNModuleInstance::counters() const {
  // The log's counters come first; these four fields are overwritten with the counts the host
  // thread keeps.
  QNInstanceCounters counters = m_log.counters();
  counters.process_calls = m_counts.process_calls;
  counters.events_delivered = m_counts.events_delivered;
  counters.late_events = m_counts.late_events;
  counters.null_routine_blocks = m_counts.null_routine_blocks;
  return counters;
}

QNHostResult QNModuleInstance::answer(int32_t opcode, int32_t index, int32_t value, void *ptr) {
  // Here the pointer argument carries a number, not an address; only its low 32 bits are kept as
  // the notification's stamp.
  const auto stampOf = [](void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  };
  switch (opcode) {
  case HOST_PIN_STATUS:
    m_log.noteStatus({index, value, stampOf(ptr), m_schedule.clock()});
    return 0;
  case HOST_PIN_CONNECTED:
    // Connection is answered by range alone. With 4 host pins, index 3 answers 1, while 4 or −1
    // answers 0.
    return index >= 0 && index < hostPinCount() ? 1 : 0;
  case HOST_SAMPLE_CLOCK:
    return static_cast<QNHostResult>(m_schedule.clock());
  case HOST_PIN_OUTPUT:
    m_log.noteOutput({index, value, stampOf(ptr), m_schedule.clock()});
    return 0;
  case HOST_PIN_BUFFER: {
    // The buffer's address is returned as the integer result; a pin without a buffer, such as one
    // before open, answers 0.
    QNGuardedBuffer *found = m_layout.bufferOf(index);
    return found != nullptr ? reinterpret_cast<QNHostResult>(found->data()) : 0;
  }
  case HOST_PIN_BLOCK_CLOCK:
    return static_cast<QNHostResult>(m_schedule.blockClock());
  case HOST_PIN_COUNT:
    return hostPinCount();
  case HOST_ADD_EVENT:
    // A null event pointer is ignored and still answers 0.
    if (ptr != nullptr) {
      postEvent(*static_cast<const QNEvent *>(ptr));
    }
    return 0;
  case HOST_PROCESS_CHANGED:
    m_log.countProcessChange();
    // The routine is re-read from the record; this may run on a module thread while the host
    // thread loads m_process in runCalls.
    m_process.store(m_record->process_routine, std::memory_order_relaxed);
    return 0;
  default:
    m_log.countUnknownOpcode();
    return 0;
  }
}

QNHostResult QN_CDECL QNModuleInstance::hostEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                                  int32_t value, void *ptr, float opt) {
  // The host's own work again: what it allocates while answering is not the module's.
  const QNModuleCall answering(QNCallKind::None);
  // Nothing may throw back into the module; an unexpected failure answers 0.
  try {
    // A registered record gets a real answer. During makeModule the thread's instance under
    // construction counts the call and answers 0. Any other record, such as one already closed,
    // answers 0 and logs nothing.
    QNModuleInstance *instance = registry().find(plugin);
    QNHostResult result = 0;
    const bool while_processing =
        instance != nullptr && instance->m_in_module.load(std::memory_order_relaxed);
    if (instance != nullptr) {
      instance->m_log.countCall(opcode, while_processing);
      result = instance->answer(opcode, index, value, ptr);
    } else if (t_creating != nullptr) {
      instance = t_creating;
      instance->m_log.countCreationCall();
    } else {
      return 0;
    }
    // Calls made during creation are recorded with result 0 and while_processing false.
    if (instance->m_log.recording()) {
      QNHostCall call{opcode, index,        value,           ptr, opt, instance->sampleClock(),
                      result, std::nullopt, while_processing};
      // The posted event is copied into the log entry, so the log keeps it after the module's
      // memory changes.
      if (opcode == HOST_ADD_EVENT && ptr != nullptr) {
        call.event = *static_cast<const QNEvent *>(ptr);
      }
      instance->m_log.record(call);
    }
    return result;
  } catch (...) {
    return 0;
  }
}
