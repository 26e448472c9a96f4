#include "QNGuardedChecking.h"

#include <string>

namespace {

std::string describeSample(const std::string &pin, ptrdiff_t at, size_t size) {
  std::string where;
  if (at < 0) {
    where = " (" + std::to_string(-at) + " before the buffer)";
  } else if (static_cast<size_t>(at) >= size) {
    where = " (" + std::to_string(static_cast<size_t>(at) - size + 1) + " past the buffer's end)";
  }
  return "pin '" + pin + "' sample " + std::to_string(at) + where;
}

// The call in a finding about samples.
std::string callText(const QNCallSite &site) {
  if (site.kind == QNCallKind::Event) {
    return "the event callback (event type " + std::to_string(site.event->event_type) + ")";
  }
  return "process(" + std::to_string(site.position) + ", " + std::to_string(site.count) + ")";
}

// The routine and the event callback write buffers; the dispatcher is not given any.
bool touchesBuffers(const QNCallSite &site) {
  return site.kind == QNCallKind::Process || site.kind == QNCallKind::Event;
}

} // namespace

void QNGuardedChecking::prepareBlock(QNPinLayout &layout, int32_t /*count*/) {
  // Outputs first: an output sharing an input's buffer then finds the input's values there.
  for (const QNPinBinding &pin : layout.bindings()) {
    if (pin.role == QNPinRole::Output) {
      pin.buffer->fillMarker();
    }
  }
  for (const QNPinBinding &pin : layout.bindings()) {
    if (pin.role == QNPinRole::Input) {
      pin.buffer->fillMarker();
    }
  }
}

void QNGuardedChecking::beforeCall(const QNPinLayout &layout, const QNCallSite &site) {
  if (touchesBuffers(site)) {
    // The copies are kept from call to call, so a render of one-sample calls allocates nothing.
    const std::vector<QNGuardedBuffer> &buffers = layout.buffers();
    m_before.resize(buffers.size());
    for (size_t pin = 0; pin < buffers.size(); ++pin) {
      m_before[pin].assign(buffers[pin].storage().begin(), buffers[pin].storage().end());
    }
  }
  if (m_watch_fp) {
    m_fp_before.restore();
  }
  if (m_watch.before) {
    m_watch.before(site);
  }
}

void QNGuardedChecking::afterCall(const QNPinLayout &layout, const QNCallSite &site) {
  if (m_watch.after) {
    m_watch.after(site);
  }
  if (m_watch_fp) {
    const QNFloatingPointState after = QNFloatingPointState::current();
    if (!(after == m_fp_before) && m_findings.fp_changes++ == 0) {
      m_findings.first_fp_change = QNCallName(site) + ": " + after.describeChangeFrom(m_fp_before);
    }
  }
  if (touchesBuffers(site)) {
    compareBuffers(layout, site);
  }
}

void QNGuardedChecking::watchFloatingPoint(const QNFloatingPointState &host_state) {
  m_watch_fp = true;
  m_fp_before = host_state;
  m_fp_before.restore();
}

void QNGuardedChecking::compareBuffers(const QNPinLayout &layout, const QNCallSite &site) {
  // The event callback owns no sample at all, so any change it makes to a buffer, guard zones
  // included, is a stray write; compared here, before the next block refills them.
  const int32_t position = site.kind == QNCallKind::Event ? 0 : site.position;
  const int32_t count = site.kind == QNCallKind::Event ? 0 : site.count;
  const std::vector<QNGuardedBuffer> &buffers = layout.buffers();
  for (size_t pin = 0; pin < buffers.size(); ++pin) {
    const auto index = static_cast<int32_t>(pin);
    const QNGuardedBuffer &buffer = buffers[pin];
    // A pin the module did not declare is not the module's to write at all.
    const bool declared = layout.isInput(index) || layout.isOutput(index);
    const ptrdiff_t outside =
        buffer.firstChangeOutside(m_before[pin], position, declared ? count : 0);
    if (outside != QNGuardedBuffer::kNone && m_findings.outside_writes++ == 0) {
      m_findings.first_outside_write = describeSample(layout.name(index), outside, buffer.size()) +
                                       " written by " + callText(site);
    }
    if (!layout.receivesOutput(index) && declared) {
      const ptrdiff_t inside = buffer.firstChangeWithin(m_before[pin], position, count);
      if (inside != QNGuardedBuffer::kNone && m_findings.input_changes++ == 0) {
        m_findings.first_input_change = "input " +
                                        describeSample(layout.name(index), inside, buffer.size()) +
                                        " changed by " + callText(site);
      }
    }
  }
}
