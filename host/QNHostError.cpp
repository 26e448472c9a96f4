/*
 * Builds the host's exception and formats words for its messages.
 */
#include "QNHostError.h"

#include <cstdio>

QNHostError::QNHostError(QNHostErrorKind kind, const std::string &message)
    : std::runtime_error(message), m_kind(kind) {}

std::string QNHexWord(uint32_t value) {
  char text[16];
  // For example, 255 gives 0x000000FF.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}
