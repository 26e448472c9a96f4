/*
 * Converts arbitrary bytes into UTF-8 text for the JSON, XML and HTML reports. It walks the input
 * one sequence at a time: utf8Length decides whether the bytes at the front form a well-formed
 * sequence, and appendCodePoint encodes whatever character is chosen. The markup mode decides
 * which well-formed characters are replaced or escaped.
 */
#include "QNReportText.h"

#include <cstdint>

namespace {

// Emits one, two or three bytes; callers here pass only code points below U+10000 (single bytes,
// U+2400 to U+241F, and U+FFFD).
void appendCodePoint(std::string &text, uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at the start of bytes, or 0 (overlong forms,
// surrogates and code points beyond U+10FFFF are not well formed).
size_t utf8Length(std::string_view bytes) {
  // bytes must not be empty; the caller's loop checks this.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  size_t length = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    return 1;
  }
  // Leads 0xC0 and 0xC1 are excluded because they can only start overlong two-byte forms, and
  // leads above 0xF4 would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) {
    return 0;
  }
  // Masks off the length marker bits: for a three-byte lead, 0x7F >> 3 = 0x0F keeps the lead's low
  // four bits.
  uint32_t code = lead & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (next & 0x3Fu);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // For example, E0 80 80 decodes to 0, below the three-byte minimum of 0x800, so it is overlong
  // and rejected.
  return code >= minimum && code <= 0x10FFFF && !surrogate ? length : 0;
}

enum class Markup { None, Xml, Html };

std::string reportText(std::string_view bytes, Markup markup) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = utf8Length(bytes);
    if (length == 0) {
      // An ill-formed or truncated sequence gives up only its first byte, and scanning resumes at
      // the next one.
      appendCodePoint(text, static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = bytes.substr(0, length);
    const auto first = static_cast<unsigned char>(sequence[0]);
    // Only one-byte sequences can start below 0x20; tab, newline and carriage return are valid in
    // XML and stay as they are; 0x01, for example, becomes U+2401.
    if (markup != Markup::None && first < 0x20 && first != '\t' && first != '\n' && first != '\r') {
      appendCodePoint(text, 0x2400u + first);
    } else if (markup != Markup::None &&
               (sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF")) {
      appendCodePoint(text, 0xFFFD);
    } else if (markup == Markup::Html && first == '<') {
      text += "&lt;";
    } else if (markup == Markup::Html && first == '>') {
      text += "&gt;";
    } else if (markup == Markup::Html && first == '&') {
      text += "&amp;";
    } else if (markup == Markup::Html && first == '"') {
      text += "&quot;";
    } else {
      text += sequence;
    }
    bytes.remove_prefix(length);
  }
  return text;
}

} // namespace

std::string QNReportText::json(std::string_view bytes) { return reportText(bytes, Markup::None); }

std::string QNReportText::xml(std::string_view bytes) { return reportText(bytes, Markup::Xml); }

std::string QNReportText::html(std::string_view bytes) { return reportText(bytes, Markup::Html); }
