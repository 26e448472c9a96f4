/*
 * Parses one --pin argument into a pin name and an input feed. A value without any ':' is a
 * constant; otherwise an optional "step:" or "linear:" prefix picks the shape, and the rest is a
 * comma-separated list of TIME:VALUE breakpoints whose times become samples at the given rate.
 * Every error becomes a QNToolError naming the pin.
 */
#include "QNPinAssignment.h"

#include "QNLengthParser.h"
#include "QNToolError.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

float checkedValue(std::string_view text, const std::string &pin) {
  const double value = QNLengthParser::number(text, "the value of pin " + pin);
  const auto single = static_cast<float>(value);
  // A finite double too large for a float, such as 1e39, would turn into infinity here and is
  // refused; an infinity or NaN typed as such passes through.
  if (std::isfinite(value) && !std::isfinite(single)) {
    throw QNToolError("the value of pin " + pin + " is out of range: '" + std::string(text) + "'");
  }
  return single;
}

} // namespace

QNPinAssignment QNPinAssignment::parse(std::string_view argument, double rate) {
  const size_t equals = argument.find('=');
  // equals == 0 rejects an empty name, as in "=1".
  if (equals == std::string_view::npos || equals == 0) {
    throw QNToolError("--pin expects NAME=VALUE, got '" + std::string(argument) + "'");
  }
  QNPinAssignment assignment;
  assignment.pin = std::string(argument.substr(0, equals));
  std::string_view value = argument.substr(equals + 1);
  // "Max=0:1" has a colon and so is breakpoints, while "Max=1" is a constant; with no prefix the
  // shape stays Linear.
  if (value.find(':') == std::string_view::npos) {
    assignment.input = QNInputFeed::constant(checkedValue(value, assignment.pin));
    return assignment;
  }
  QNFeedShape shape = QNFeedShape::Linear;
  if (value.starts_with("step:")) {
    shape = QNFeedShape::Step;
    // 5 and 7 are the lengths of "step:" and "linear:".
    value.remove_prefix(5);
  } else if (value.starts_with("linear:")) {
    value.remove_prefix(7);
  }
  std::vector<QNFeedPoint> points;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view point = value.substr(0, comma);
    // Only the first colon splits, so in "0:1:2" the text "1:2" goes to checkedValue and fails as
    // not a number.
    const size_t colon = point.find(':');
    if (colon == std::string_view::npos) {
      throw QNToolError("pin " + assignment.pin + ": breakpoint '" + std::string(point) +
                        "' is not TIME:VALUE");
    }
    points.push_back({QNLengthParser::timeInSamples(point.substr(0, colon), rate,
                                                    "the breakpoint time of pin " + assignment.pin),
                      checkedValue(point.substr(colon + 1), assignment.pin)});
    // A trailing comma leaves value empty and ends the loop, so "0:1," is one breakpoint; an empty
    // element, as in "0:1,,2:3", fails as not TIME:VALUE.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  try {
    assignment.input = QNInputFeed::breakpoints(std::move(points), shape);
  } catch (const std::invalid_argument &error) {
    throw QNToolError("pin " + assignment.pin + ": " + error.what());
  }
  return assignment;
}
