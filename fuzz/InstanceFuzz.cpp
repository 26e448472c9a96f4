// Drives instances through the exports and their records as a hostile host would: dispatcher
// calls with any opcode, index, value and opt; events of any type, time stamp and values;
// process calls with any offset and count inside the host's buffers and any samples. Every
// process call is checked against the plain reference loop, sample for sample, and nothing
// outside the block may change.
#include "Driftel.h"
#include "DriftelGenerator.h"
#include "QNAssert.h"
#include "QNFuzzCheck.h"
#include "QNFuzzHost.h"
#include "QNFuzzInput.h"
#include "ThreadLocalWord.h"

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

// The export, as a host finds it.
extern "C" QNPlugin *QN_CDECL makeModule(int32_t index, int32_t type, qnaudioMasterCallback host,
                                         void *host_reserved);

namespace {

constexpr int32_t kBufferLength = 64;
constexpr int32_t kBuffers = 6; // one more than the module's pins, so some are shared or spare
constexpr int32_t kSlots = 2;   // instances alive at the same time
constexpr int32_t kMaxOperations = 256;
constexpr int32_t kNotConnected = -1;

void ignoreReport(const char * /*expression*/, const char * /*file*/, int32_t /*line*/) {}

// DRIFTEL_FUZZ_TRACE=1 prints every step of a run, to read what a crashing input does.
bool g_trace = false;

__attribute__((format(printf, 1, 2))) void trace(const char *format, ...) {
  if (!g_trace) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

// One instance as its host sees it: the record, the host's buffers, and which buffer the host
// stored in each pin variable.
struct HostedInstance {
  QNPlugin *plugin = nullptr;
  QNPlugin created{}; // the record as makeModule returned it
  std::array<std::vector<float>, kBuffers> buffers;
  std::array<int32_t, Driftel::kPinCount> connected{};
  std::array<float **, Driftel::kPinCount> variables{};
};

Driftel &driftelOf(const HostedInstance &instance) {
  return *static_cast<Driftel *>(static_cast<QNModule_base *>(instance.plugin->object));
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool sameState(const DriftelState &a, const DriftelState &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class InstanceRun {
public:
  explicit InstanceRun(QNFuzzInput &input) : m_input(input), m_host(input) {}
  InstanceRun(const InstanceRun &) = delete;
  InstanceRun &operator=(const InstanceRun &) = delete;

  ~InstanceRun() {
    // The host closes whatever is still open, so every run ends with nothing left alive.
    for (HostedInstance &instance : m_slots) {
      close(instance);
    }
  }

  void run() {
    for (int32_t step = 0; step < kMaxOperations && !m_input.empty(); ++step) {
      const uint32_t slot = m_input.pick(kSlots);
      trace("slot %u: ", slot);
      HostedInstance &instance = m_slots[slot];
      if (instance.plugin == nullptr) {
        create(instance);
        continue;
      }
      switch (m_input.pick(8)) {
      case 0:
        dispatch(instance);
        break;
      case 1:
      case 2:
        process(instance);
        break;
      case 3:
        deliverEvent(instance);
        break;
      case 4:
        connect(instance);
        break;
      case 5:
        fill(instance);
        break;
      case 6:
        if (m_input.pick(4) == 0) {
          close(instance); // the next step on this slot creates a fresh instance
        } else {
          dispatch(instance);
        }
        break;
      default:
        process(instance);
        break;
      }
      if (instance.plugin != nullptr) {
        checkRecord(instance);
      }
    }
  }

private:
  void create(HostedInstance &instance) {
    const bool withHost = m_input.pick(8) != 0;
    void *reserved = reinterpret_cast<void *>(static_cast<uintptr_t>(m_input.word()));
    m_host.beginConstruction();
    QNPlugin *plugin =
        makeModule(0, QN_MODULE_TYPE_AUDIO, withHost ? QNFuzzHost::callback() : nullptr, reserved);
    m_host.endConstruction(plugin);
    trace("create %s host\n", withHost ? "with" : "without");
    QN_FUZZ_CHECK(plugin != nullptr);
    QN_FUZZ_CHECK(plugin->host_reserved == reserved);
    instance.plugin = plugin;
    instance.created = *plugin;
    instance.connected.fill(kNotConnected);
    instance.variables.fill(nullptr);
    for (std::vector<float> &buffer : instance.buffers) {
      // Separate allocations of the exact length, so any overrun meets a redzone.
      buffer.assign(kBufferLength, 0.0f);
      m_host.offerBuffer(buffer.data());
    }
  }

  void close(HostedInstance &instance) {
    if (instance.plugin == nullptr) {
      return;
    }
    trace("close\n");
    QNPlugin *plugin = instance.plugin;
    m_host.forgetRecord(plugin);
    instance.plugin = nullptr;
    QN_FUZZ_CHECK(plugin->dispatcher_callback(plugin, MOD_CLOSE, m_input.integer(),
                                              m_input.integer(), nullptr, m_input.sample()) == 1);
  }

  // The record changes only in its process slot, and only to the idle or the module's routine.
  void checkRecord(const HostedInstance &instance) const {
    const QNPlugin &now = *instance.plugin;
    const QNPlugin &then = instance.created;
    QN_FUZZ_CHECK(now.magic == QN_PLUGIN_MAGIC && now.version == QN_PLUGIN_VERSION);
    QN_FUZZ_CHECK(now.host_reserved == then.host_reserved && now.object == then.object);
    QN_FUZZ_CHECK(now.reserved_1 == 0);
    QN_FUZZ_CHECK(now.dispatcher_callback == then.dispatcher_callback);
    QN_FUZZ_CHECK(now.event_callback == then.event_callback);
    QN_FUZZ_CHECK(now.process_routine == then.process_routine ||
                  now.process_routine == generateBlockEntry());
    for (uint8_t byte : now.reserved_2) {
      QN_FUZZ_CHECK(byte == 0);
    }
  }

  static QNProcessRoutine generateBlockEntry() {
    return QNModule_base::processFunction<&Driftel::generateBlock>();
  }

  int32_t opcode() {
    static constexpr std::array<int32_t, 16> kOpcodes{MOD_OPEN,
                                                      MOD_SET_SAMPLE_RATE,
                                                      MOD_SET_BLOCK_SIZE,
                                                      4,
                                                      5,
                                                      MOD_GET_PIN_PROPERTIES,
                                                      MOD_RETIRED_7,
                                                      MOD_COMMAND_8,
                                                      9,
                                                      MOD_RETIRED_10,
                                                      11,
                                                      MOD_MESSAGE,
                                                      13,
                                                      255,
                                                      -1,
                                                      0};
    const uint32_t choice = m_input.pick(kOpcodes.size() + 1);
    if (choice < kOpcodes.size()) {
      return kOpcodes[choice];
    }
    const int32_t raw = m_input.integer();
    return raw == MOD_CLOSE ? MOD_OPEN : raw; // closing is its own step
  }

  void dispatch(HostedInstance &instance) {
    const int32_t op = opcode();
    const int32_t index = m_input.integer();
    const int32_t value = m_input.integer();
    const float opt = m_input.sample();
    QNPinProperties record;
    std::memset(&record, 0xA5, sizeof record);
    const QNPinProperties pattern = record;
    std::array<uint8_t, 64> message{};
    void *ptr = nullptr;
    switch (m_input.pick(3)) {
    case 1:
      ptr = &record;
      break;
    case 2:
      ptr = op == MOD_GET_PIN_PROPERTIES ? static_cast<void *>(&record) : message.data();
      break;
    default:
      break;
    }
    trace("dispatch %d index %d value %d opt %g ptr %p\n", op, index, value,
          static_cast<double>(opt), ptr);
    QNPlugin *plugin = instance.plugin;
    const int32_t result = plugin->dispatcher_callback(plugin, op, index, value, ptr, opt);
    if (op == MOD_GET_PIN_PROPERTIES) {
      const bool declared = ptr != nullptr && index >= 0 && index < Driftel::kPinCount;
      QN_FUZZ_CHECK(result == (declared ? 1 : 0));
      // Flags and reserved are never written; an undeclared pin leaves the whole record alone.
      QN_FUZZ_CHECK(record.flags == pattern.flags && record.reserved == pattern.reserved);
      if (!declared) {
        QN_FUZZ_CHECK(std::memcmp(&record, &pattern, sizeof record) == 0);
      } else {
        QN_FUZZ_CHECK(record.datatype == DT_FSAMPLE);
      }
    } else {
      QN_FUZZ_CHECK(result == 0);
    }
  }

  // The host asks for a pin's variable and stores a buffer address in it, or null.
  void connect(HostedInstance &instance) {
    const auto pin = static_cast<int32_t>(m_input.pick(Driftel::kPinCount));
    QNPinProperties record{};
    QNPlugin *plugin = instance.plugin;
    QN_FUZZ_CHECK(
        plugin->dispatcher_callback(plugin, MOD_GET_PIN_PROPERTIES, pin, 0, &record, 0.0f) == 1);
    QN_FUZZ_CHECK(record.variable_ptr != nullptr);
    auto **variable = static_cast<float **>(record.variable_ptr);
    const auto buffer = static_cast<int32_t>(m_input.pick(kBuffers + 1)) - 1;
    *variable =
        buffer == kNotConnected ? nullptr : instance.buffers[static_cast<size_t>(buffer)].data();
    trace("connect pin %d to buffer %d\n", pin, buffer);
    instance.connected[static_cast<size_t>(pin)] = buffer;
    instance.variables[static_cast<size_t>(pin)] = variable;
  }

  void fill(HostedInstance &instance) {
    const uint32_t which = m_input.pick(kBuffers);
    std::vector<float> &buffer = instance.buffers[which];
    const bool constant = m_input.flag();
    float value = m_input.sample();
    for (float &sample : buffer) {
      sample = value;
      if (!constant) {
        value = m_input.sample();
      }
    }
    trace("fill buffer %u, first %g, last %g\n", which, static_cast<double>(buffer.front()),
          static_cast<double>(buffer.back()));
  }

  void deliverEvent(HostedInstance &instance) {
    static constexpr std::array<int32_t, 6> kTypes{
        EV_PIN_STATUS, EV_DATA, EV_RUN_ROUTINE, 1, 3, 22};
    QNEvent event{};
    const uint32_t typeChoice = m_input.pick(kTypes.size() + 1);
    event.event_type = typeChoice < kTypes.size() ? kTypes[typeChoice] : m_input.integer();
    event.time_stamp = m_input.flag() ? m_input.word() : m_host.clock();
    event.value_1 = m_input.integer();
    event.value_2 = m_input.integer();
    if (event.event_type == EV_RUN_ROUTINE) {
      // Only what the module posted comes back, or nothing.
      const std::vector<void *> &posted = m_host.postedRoutines();
      const uint32_t choice = m_input.pick(static_cast<uint32_t>(posted.size()) + 1);
      event.ptr = choice == 0 ? nullptr : posted[choice - 1];
    } else {
      // A pin index as a number for EV_PIN_STATUS; not read for the others.
      event.ptr = reinterpret_cast<void *>(static_cast<intptr_t>(m_input.integer()));
    }
    const bool null = m_input.pick(16) == 0;
    trace("event type %d at %u values %d %d ptr %p%s\n", event.event_type, event.time_stamp,
          event.value_1, event.value_2, event.ptr, null ? " (null record)" : "");
    QNPlugin *plugin = instance.plugin;
    plugin->event_callback(plugin->object, null ? nullptr : &event);
  }

  // Any count; a positive count comes with an offset that keeps the block inside the buffers.
  void process(HostedInstance &instance) {
    int32_t count = m_input.integer();
    int32_t offset = 0;
    if (count > 0) {
      count = 1 + (count - 1) % kBufferLength;
      offset = static_cast<int32_t>(m_input.pick(static_cast<uint32_t>(kBufferLength - count + 1)));
    } else {
      offset = m_input.integer();
    }
    const std::array<std::vector<float>, kBuffers> before = instance.buffers;
    Driftel &module = driftelOf(instance);
    const DriftelState stateBefore = module.generatorState();
    const uint32_t randomBefore = threadLocalWord();
    const QNProcessRoutine routine = instance.plugin->process_routine;
    trace("process offset %d count %d (%s)\n", offset, count,
          routine == generateBlockEntry() ? "generator" : "idle");

    routine(instance.plugin->object, offset, count);

    const DriftelState stateAfter = module.generatorState();
    const uint32_t randomAfter = threadLocalWord();
    std::array<std::vector<float>, kBuffers> expected = before;
    DriftelState expectedState = stateBefore;
    setThreadLocalWord(randomBefore);
    if (routine == generateBlockEntry() && count > 0 && allConnected(instance)) {
      // The plain loop on copies of the inputs as they were gives what the buffers must hold.
      auto input = [&](int32_t pin) {
        return before[static_cast<size_t>(instance.connected[static_cast<size_t>(pin)])].data() +
               offset;
      };
      const DriftelBlock block{input(0), input(1), input(2), input(3),
                               expected[static_cast<size_t>(instance.connected[4])].data() +
                                   offset};
      generateReference(expectedState, block, count);
    }
    QN_FUZZ_CHECK(threadLocalWord() == randomAfter);
    QN_FUZZ_CHECK(sameState(stateAfter, expectedState));
    for (size_t b = 0; b < instance.buffers.size(); ++b) {
      QN_FUZZ_CHECK(sameBits(instance.buffers[b], expected[b]));
    }
    m_host.advanceClock(count > 0 ? count : 0);
  }

  static bool allConnected(const HostedInstance &instance) {
    for (int32_t buffer : instance.connected) {
      if (buffer == kNotConnected) {
        return false;
      }
    }
    return true;
  }

  QNFuzzInput &m_input;
  QNFuzzHost m_host;
  std::array<HostedInstance, kSlots> m_slots;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  QNSetAssertHandler(&ignoreReport); // failed checks are expected here; only crashes count
  g_trace = std::getenv("DRIFTEL_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QNFuzzInput input(data, size);
  InstanceRun(input).run();
  return 0;
}
