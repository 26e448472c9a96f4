#include "QNHostError.h"

#include <bit>
#include <cstdio>

QNHostError::QNHostError(QNHostErrorKind kind, const std::string &message)
    : std::runtime_error(message), m_kind(kind) {}

std::string QNHexWord(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string QNSampleText(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g (0x%08X)", static_cast<double>(value),
                static_cast<unsigned>(std::bit_cast<uint32_t>(value)));
  return text;
}
