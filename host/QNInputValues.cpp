/*
 * Holds the value source chosen for each input pin and writes it into the pins' buffers block by
 * block. set stores a choice and marks it as set. settle, sized by the layout, gives each unset
 * pin the value of its declared default text or a default QNPinInput, and caches each pin's
 * constant. fill then writes every input pin from the profile if there is one, otherwise from the
 * cached constant, otherwise from the input itself.
 */
#include "QNInputValues.h"

#include "QNHostError.h"

#include <string>
#include <utility>

namespace {

std::optional<float> constantOf(const QNPinInput &input) {
  return input.isConstant() ? std::optional<float>(input.valueAt(0)) : std::nullopt;
}

} // namespace

void QNInputValues::grow(size_t count) {
  // Only grows, so values set before settle, or for a larger layout, are kept.
  if (m_inputs.size() < count) {
    m_inputs.resize(count);
    m_set.resize(count, false);
  }
}

void QNInputValues::set(const QNPinLayout &layout, int32_t pin, QNPinInput input) {
  const int32_t count = layout.pinCount();
  if (pin < 0 || pin >= count) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no pin " + std::to_string(pin));
  }
  if (!layout.isInput(pin)) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "pin '" + layout.name(pin) + "' is an output");
  }
  grow(static_cast<size_t>(count));
  const auto at = static_cast<size_t>(pin);
  m_inputs[at] = std::move(input);
  m_set[at] = true;
  // m_constants stays empty until settle sizes it, so before then settle works the constant out;
  // after it, this keeps the cache current.
  if (at < m_constants.size()) {
    m_constants[at] = constantOf(m_inputs[at]);
  }
}

const QNPinInput &QNInputValues::input(int32_t pin) const {
  if (pin < 0 || static_cast<size_t>(pin) >= m_inputs.size()) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "no input pin " + std::to_string(pin));
  }
  return m_inputs[static_cast<size_t>(pin)];
}

void QNInputValues::settle(const QNPinLayout &layout) {
  const size_t count = layout.bindings().size();
  m_inputs.resize(count);
  m_set.resize(count, false);
  m_constants.assign(count, std::nullopt);
  for (size_t pin = 0; pin < count; ++pin) {
    if (!m_set[pin]) {
      const QNPinInfo *info = layout.describing(static_cast<int32_t>(pin));
      // A default text that does not parse gives 0.0f.
      m_inputs[pin] = info != nullptr && info->default_text
                          ? QNPinInput::constant(
                                QNPinInput::valueOfDefaultText(*info->default_text).value_or(0.0f))
                          : QNPinInput();
    }
    m_constants[pin] = constantOf(m_inputs[pin]);
  }
}

void QNInputValues::fill(const QNPinLayout &layout, uint64_t now, int32_t count) const {
  const std::vector<QNPinBinding> &bindings = layout.bindings();
  for (size_t pin = 0; pin < bindings.size(); ++pin) {
    if (bindings[pin].role != QNPinRole::Input) {
      continue;
    }
    QNGuardedBuffer &buffer = *bindings[pin].buffer;
    if (m_profile) {
      float *samples = buffer.data();
      for (int32_t i = 0; i < count; ++i) {
        // Each sample asks the profile for its own time: with now 1000 and count 3, the times are
        // 1000, 1001 and 1002.
        samples[i] = m_profile(static_cast<int32_t>(pin), now + static_cast<uint64_t>(i));
      }
    } else if (m_constants[pin]) {
      buffer.fillBlock(count, *m_constants[pin]);
    } else {
      m_inputs[pin].fill(buffer.data(), now, count);
    }
  }
}
