#include "QNFuzzHost.h"

#include "QNFuzzCheck.h"

#include <algorithm>

namespace {
QNFuzzHost *g_current = nullptr;
} // namespace

QNFuzzHost::QNFuzzHost(QNFuzzInput &input) : m_input(input) { g_current = this; }

QNFuzzHost::~QNFuzzHost() { g_current = nullptr; }

qnaudioMasterCallback QNFuzzHost::callback() { return &QNFuzzHost::entry; }

void QNFuzzHost::endConstruction(QNPlugin *record) {
  m_constructing = false;
  if (record != nullptr) {
    m_records.insert(record);
  }
}

QNHostResult QN_CDECL QNFuzzHost::entry(QNPlugin *plugin, int32_t opcode, int32_t /*index*/,
                                        int32_t /*value*/, void *ptr, float opt) {
  QN_FUZZ_CHECK(g_current != nullptr);
  QN_FUZZ_CHECK(opt == 0.0f);
  return g_current->answer(plugin, opcode, ptr);
}

QNHostResult QNFuzzHost::answer(QNPlugin *plugin, int32_t opcode, void *ptr) {
  QN_FUZZ_CHECK(!m_constructing);
  QN_FUZZ_CHECK(m_records.count(plugin) == 1);
  ++m_calls;
  switch (opcode) {
  case HOST_PIN_COUNT:
    return pinCount();
  case HOST_SAMPLE_CLOCK:
    return sampleClock();
  case HOST_PIN_BUFFER:
    return pinBuffer();
  case HOST_ADD_EVENT:
    takeEvent(static_cast<const QNEvent *>(ptr));
    return m_input.integer();
  case HOST_PROCESS_CHANGED:
    QN_FUZZ_CHECK(plugin->process_routine != nullptr);
    return m_input.integer();
  default:
    // Connections, block clocks and every answer the library does not examine.
    return m_input.integer();
  }
}

QNHostResult QNFuzzHost::pinCount() {
  switch (m_input.pick(4)) {
  case 0:
    return 5; // what a host holds for this module
  case 1:
    return m_input.integer(); // negative, zero, huge
  case 2:
    return static_cast<QNHostResult>(m_input.pick(12));
  default:
    // On a 64-bit build the answer is wider than the count it carries.
    return static_cast<QNHostResult>(static_cast<intptr_t>(m_input.word()) << 16 | m_input.pick(8));
  }
}

QNHostResult QNFuzzHost::sampleClock() {
  switch (m_input.pick(4)) {
  case 0:
    return static_cast<QNHostResult>(m_clock);
  case 1:
    return static_cast<QNHostResult>(m_input.word());
  case 2:
    return static_cast<QNHostResult>(m_clock - 1u);
  default:
    return m_input.integer(); // a negative answer from a careless host
  }
}

QNHostResult QNFuzzHost::pinBuffer() {
  if (m_buffers.empty() || m_input.flag()) {
    return 0;
  }
  return reinterpret_cast<QNHostResult>(
      m_buffers[m_input.pick(static_cast<uint32_t>(std::min<size_t>(m_buffers.size(), 255)))]);
}

void QNFuzzHost::takeEvent(const QNEvent *event) {
  QN_FUZZ_CHECK(event != nullptr);
  QN_FUZZ_CHECK(event->next == nullptr);
  // The record lives only during this call: keep what a host keeps, a copy of its contents.
  if (event->event_type == EV_RUN_ROUTINE && event->ptr != nullptr) {
    m_posted_routines.push_back(event->ptr);
  }
}
