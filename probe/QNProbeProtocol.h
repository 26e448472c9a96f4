// The messages between `driftel` and a probe, as text lines of tab-separated fields, with the
// samples of a render as raw little-endian floats between lines. Both sides use these helpers,
// so what one writes the other reads. docs/probe-protocol.md lists the messages.
#pragma once

#include "QNCheckResult.h"
#include "QNPinInput.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QNProbeProtocol {

inline constexpr int kVersion = 1;

// One line of fields: tabs, newlines and backslashes inside a field are escaped.
std::string line(const std::vector<std::string> &fields);
// The fields of one line (without its newline).
std::vector<std::string> fields(std::string_view text);

// Floats and doubles travel as their bits in hex, so every value, NaN payloads included,
// arrives as it left.
std::string floatBits(float value);
std::string doubleBits(double value);
// Strict readers: the whole text must be the number. Empty otherwise.
std::optional<float> parseFloatBits(std::string_view text);
std::optional<double> parseDoubleBits(std::string_view text);
std::optional<uint64_t> parseUnsigned(std::string_view text);
std::optional<int32_t> parseInt32(std::string_view text);

// An input pin's feed as fields ("constant" and its value, or the interpolation and the points).
std::vector<std::string> encodeInput(const QNPinInput &input);
// Throws std::invalid_argument for a garbled feed.
QNPinInput decodeInput(const std::vector<std::string> &fields, size_t first);

// A check's verdict as lines: "result", then one "detail" per detail.
std::vector<std::string> encodeResult(const QNCheckResult &result);
// Reads one "result" line and its "detail" lines back; throws std::invalid_argument.
QNCheckResult decodeResult(const std::vector<std::vector<std::string>> &lines);

} // namespace QNProbeProtocol
