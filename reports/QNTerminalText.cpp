/*
 * Escapes the control bytes of text before it reaches a terminal and leaves all other bytes as
 * they are.
 */
#include "QNTerminalText.h"

#include <cstdio>

std::string QNTerminalText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // ESC (0x1B) becomes the four characters \x1B; bytes from 0x80 up pass unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}
