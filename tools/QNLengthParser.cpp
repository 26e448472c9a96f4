/*
 * Parses command-line numbers with std::from_chars and insists that the whole text is consumed,
 * throwing QNToolError named after the value otherwise. timeInSamples builds on number(): it
 * strips a unit suffix and scales seconds to samples with the rate.
 */
#include "QNLengthParser.h"

#include "QNToolError.h"

#include <charconv>
#include <cmath>

namespace {
std::string notA(const std::string &what, std::string_view text, const char *kind) {
  return what + " must be " + kind + ", got '" + std::string(text) + "'";
}
} // namespace

double QNLengthParser::number(std::string_view text, const std::string &what) {
  double value = 0.0;
  const char *end = text.data() + text.size();
  // from_chars accepts no leading '+'; people type it, so allow it.
  const char *begin = !text.empty() && text.front() == '+' ? text.data() + 1 : text.data();
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Out of range is told apart from bad text only when the whole text was a number, so "1e999" is
  // out of range while "1e999x" is reported as not a number.
  if (!text.empty() && error == std::errc::result_out_of_range && stop == end) {
    throw QNToolError(what + " is out of range: '" + std::string(text) + "'");
  }
  if (text.empty() || error != std::errc() || stop != end) {
    throw QNToolError(notA(what, text, "a number"));
  }
  return value;
}

uint64_t QNLengthParser::count(std::string_view text, const std::string &what) {
  uint64_t value = 0;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    throw QNToolError(notA(what, text, "a whole number"));
  }
  return value;
}

double QNLengthParser::timeInSamples(std::string_view text, double rate, const std::string &what) {
  // "smp" is checked before "s" because every "smp" text also ends in "s"; a sample count is
  // returned unscaled, so "110250smp" is 110250 at any rate.
  if (text.ends_with("smp")) {
    return number(text.substr(0, text.size() - 3), what);
  }
  if (text.ends_with("s")) {
    text.remove_suffix(1);
  }
  const double seconds = number(text, what);
  const double samples = seconds * rate;
  // A finite number of seconds can still overflow when scaled: 1e308 s at 48000 Hz gives infinity.
  if (!std::isfinite(samples)) {
    throw QNToolError(what + " is out of range: '" + std::string(text) + "'");
  }
  return samples;
}
