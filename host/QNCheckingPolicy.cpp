#include "QNCheckingPolicy.h"

#include "QNGuardedChecking.h"
#include "QNHostError.h"

std::unique_ptr<QNCheckingPolicy> QNCheckingPolicy::make(QNChecking checking) {
  if (checking == QNChecking::Guarded) {
    return std::make_unique<QNGuardedChecking>();
  }
  return std::make_unique<QNPlainChecking>();
}

void QNPlainChecking::buffersMade(QNPinLayout &layout) {
  for (QNGuardedBuffer &buffer : layout.buffers()) {
    buffer.fill(0.0f);
  }
}

void QNPlainChecking::prepareBlock(QNPinLayout &layout, int32_t count) {
  for (const QNPinBinding &pin : layout.bindings()) {
    if (pin.role != QNPinRole::Input) {
      pin.buffer->fillBlock(count, 0.0f);
    }
  }
}

void QNPlainChecking::watchFloatingPoint(const QNFloatingPointState & /*host_state*/) {
  throw QNHostError(QNHostErrorKind::InvalidState,
                    "watching the floating-point state needs a guarded instance");
}
