/*
 * Makes the policy for a checking mode and implements the plain one, which only zeroes samples and
 * refuses every request to watch. Also names call sites for the text of findings.
 */
#include "QNCheckingPolicy.h"

#include "QNGuardedChecking.h"
#include "QNHostError.h"

// Every mode other than Guarded gets the plain policy.
std::unique_ptr<QNCheckingPolicy> QNCheckingPolicy::make(QNChecking checking) {
  if (checking == QNChecking::Guarded) {
    return std::make_unique<QNGuardedChecking>();
  }
  return std::make_unique<QNPlainChecking>();
}

void QNPlainChecking::buffersMade(QNPinLayout &layout) {
  for (QNGuardedBuffer &buffer : layout.buffers()) {
    // Whole buffers are zeroed, so the module's first view of any buffer is zeros.
    buffer.fill(0.0f);
  }
}

void QNPlainChecking::prepareBlock(QNPinLayout &layout, int32_t count) {
  for (const QNPinBinding &pin : layout.bindings()) {
    // Input pins are skipped, since the host feeds them after this point; every other pin has its
    // first count samples cleared.
    if (pin.role != QNPinRole::Input) {
      pin.buffer->fillBlock(count, 0.0f);
    }
  }
}

void QNPlainChecking::watchFloatingPoint(const QNFloatingPointState & /*host_state*/) {
  throw QNHostError(QNHostErrorKind::InvalidState,
                    "watching the floating-point state needs a guarded instance");
}

void QNPlainChecking::watchCalls(QNCallWatch /*watch*/) {
  throw QNHostError(QNHostErrorKind::InvalidState, "watching calls needs a guarded instance");
}

std::string QNCallName(const QNCallSite &site) {
  // Process and event calls are named by kind alone; the opcode is read only for the rest.
  switch (site.kind) {
  case QNCallKind::Process:
    return "process routine";
  case QNCallKind::Event:
    return "event callback";
  default:
    break;
  }
  switch (site.opcode) {
  case MOD_OPEN:
    return "MOD_OPEN";
  case MOD_CLOSE:
    return "MOD_CLOSE";
  case MOD_SET_SAMPLE_RATE:
    return "MOD_SET_SAMPLE_RATE";
  case MOD_SET_BLOCK_SIZE:
    return "MOD_SET_BLOCK_SIZE";
  case MOD_GET_PIN_PROPERTIES:
    return "MOD_GET_PIN_PROPERTIES";
  default:
    // An unlisted opcode is named by number, e.g. 13 gives "dispatcher opcode 13".
    return "dispatcher opcode " + std::to_string(site.opcode);
  }
}
