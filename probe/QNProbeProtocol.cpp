/*
 * Turns the probe's messages into text lines and back, and writes numbers as text that reads back
 * exactly. `line` escapes each field and joins the fields with tabs, and `fields` splits a line
 * and undoes the escapes. Floats and doubles are written as the hex of their bit patterns, and
 * they are read back through one strict parser that rejects any leftover character. Input feeds
 * and check results are built on these helpers, and their decoders throw std::invalid_argument on
 * anything they cannot read.
 */
#include "QNProbeProtocol.h"

#include <bit>
#include <charconv>
#include <stdexcept>

namespace QNProbeProtocol {

// Each field is escaped before the fields are joined, so a tab inside a field can never split it.
// For example, the fields "a<TAB>b" and "c" become a, backslash, t, b, a real tab, c and a
// newline. An empty vector gives just the newline.
std::string line(const std::vector<std::string> &fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      text += '\t';
    }
    for (const char c : fields[i]) {
      switch (c) {
      case '\\':
        text += "\\\\";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      default:
        text += c;
      }
    }
  }
  text += '\n';
  return text;
}

// The result starts with one empty field, so empty text reads as one empty field, and each tab
// opens a new field: "a<TAB><TAB>b" gives {"a", "", "b"}.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> result(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      result.emplace_back();
    } else if (c == '\\' && i + 1 < text.size()) {
      const char escaped = text[++i];
      result.back() += escaped == 't'   ? '\t'
                       : escaped == 'n' ? '\n'
                       : escaped == 'r' ? '\r'
                                        : escaped;
    } else {
      result.back() += c;
    }
  }
  return result;
}

namespace {

// The text is rejected when it is empty, when from_chars fails (including a value out of range for
// Number), or when any character is left over. So "12x" and " 12" fail, as does "0x1f" in base 16,
// because parsing stops at the 'x'. A "-" parses only when Number is signed.
template <class Number> std::optional<Number> parseWhole(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

template <class Bits> std::string hexOf(Bits bits) {
  char text[24];
  const auto [end, error] = std::to_chars(text, text + sizeof text, bits, 16);
  (void)error;
  return std::string(text, end);
}

} // namespace

std::string floatBits(float value) { return hexOf(std::bit_cast<uint32_t>(value)); }
std::string doubleBits(double value) { return hexOf(std::bit_cast<uint64_t>(value)); }

// The bits are parsed as a uint32_t, so more than eight significant hex digits overflow and are
// rejected instead of being truncated.
std::optional<float> parseFloatBits(std::string_view text) {
  const auto bits = parseWhole<uint32_t>(text, 16);
  return bits ? std::optional<float>(std::bit_cast<float>(*bits)) : std::nullopt;
}

std::optional<double> parseDoubleBits(std::string_view text) {
  const auto bits = parseWhole<uint64_t>(text, 16);
  return bits ? std::optional<double>(std::bit_cast<double>(*bits)) : std::nullopt;
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  return parseWhole<uint64_t>(text, 10);
}

std::optional<int32_t> parseInt32(std::string_view text) { return parseWhole<int32_t>(text, 10); }

// A constant feed sends only its value at time 0. Any other feed sends its kind and then a time
// and value pair for each breakpoint, so a feed with no points becomes the kind field alone. Any
// interpolation other than Step is written as "linear".
std::vector<std::string> encodeInput(const QNPinInput &input) {
  if (input.isConstant()) {
    return {"constant", floatBits(input.valueAt(0))};
  }
  std::vector<std::string> result{input.interpolation() == QNInterpolation::Step ? "step"
                                                                                 : "linear"};
  for (const QNBreakpoint &point : input.points()) {
    result.push_back(doubleBits(point.time));
    result.push_back(floatBits(point.value));
  }
  return result;
}

// `first` indexes the kind field. A constant needs exactly one field after it. Step and linear
// need an even number of fields after it: with first = 2, the fields {"input", "3", "linear", "0",
// "3f800000"} give one point, at time 0.0 with value 1.0.
QNPinInput decodeInput(const std::vector<std::string> &fields, size_t first) {
  if (first >= fields.size()) {
    throw std::invalid_argument("an input without its feed");
  }
  const std::string &kind = fields[first];
  if (kind == "constant" && first + 2 == fields.size()) {
    if (const auto value = parseFloatBits(fields[first + 1])) {
      return QNPinInput::constant(*value);
    }
  } else if ((kind == "step" || kind == "linear") && (fields.size() - first - 1) % 2 == 0) {
    std::vector<QNBreakpoint> points;
    // The even count checked above means the loop reads whole pairs and never reads past the end.
    // With no pairs, an empty point list is passed on.
    for (size_t i = first + 1; i + 1 < fields.size(); i += 2) {
      const auto time = parseDoubleBits(fields[i]);
      const auto value = parseFloatBits(fields[i + 1]);
      if (!time || !value) {
        throw std::invalid_argument("a garbled breakpoint");
      }
      points.push_back({*time, *value});
    }
    return QNPinInput::breakpoints(std::move(points), kind == "step" ? QNInterpolation::Step
                                                                     : QNInterpolation::Linear);
  }
  // This is reached by an unknown kind, by a wrong field count, or by a constant whose value does
  // not parse.
  throw std::invalid_argument("a garbled input feed");
}

// Unlike encodeInput, this returns finished lines that are already escaped and end in a newline.
// The fifth field is left empty when there is no measurement, and decodeResult reads an empty
// fifth field as "absent".
std::vector<std::string> encodeResult(const QNCheckResult &result) {
  std::vector<std::string> lines{
      line({"result", statusName(result.status), result.reason, doubleBits(result.seconds),
            result.ns_per_sample ? doubleBits(*result.ns_per_sample) : std::string()})};
  for (const std::string &detail : result.details) {
    lines.push_back(line({"detail", detail}));
  }
  return lines;
}

// The lines arrive already split into fields. The first line must be a "result" line with exactly
// five fields, and every line after it must be a two-field "detail" line. The reason is taken as
// it stands.
QNCheckResult decodeResult(const std::vector<std::vector<std::string>> &lines) {
  if (lines.empty() || lines.front().size() != 5 || lines.front()[0] != "result") {
    throw std::invalid_argument("no result line");
  }
  const auto &head = lines.front();
  QNCheckResult result;
  const auto status = statusFromName(head[1]);
  const auto seconds = parseDoubleBits(head[3]);
  if (!status || !seconds) {
    throw std::invalid_argument("a garbled result line");
  }
  result.status = *status;
  result.reason = head[2];
  result.seconds = *seconds;
  if (!head[4].empty()) {
    const auto cost = parseDoubleBits(head[4]);
    if (!cost) {
      throw std::invalid_argument("a garbled measurement");
    }
    result.ns_per_sample = *cost;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() != 2 || lines[i][0] != "detail") {
      throw std::invalid_argument("a garbled detail line");
    }
    result.details.push_back(lines[i][1]);
  }
  return result;
}

} // namespace QNProbeProtocol
