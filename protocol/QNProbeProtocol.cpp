/*
 * Reads and writes the probe's wire format. A line is tab-separated fields with backslash escapes,
 * whole numbers are decimal, and floats and doubles are their raw bits in hex so values cross
 * unchanged. encodeResult writes a check result as a fixed order of tagged lines, and decodeResult
 * reads them back in that order, holding each part to the bounds its struct declares and throwing
 * Malformed at the first line that breaks one. RenderCount follows a render's chunk lines,
 * requiring each one to start where the last ended, and then checks the end line's totals against
 * what it counted.
 */
#include "QNProbeProtocol.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace QNProbeProtocol {

// The backslash is doubled and tab, newline and return become two-character escapes, so in the
// output the only raw tabs separate fields and the only raw newline ends the line. A field "a\b"
// goes out as "a\\b" and comes back unchanged through fields.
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

// Undoes line for one line's text: each raw tab starts a new field, so empty text gives one empty
// field and "a" followed by a tab gives two. An escape other than t, n or r yields the escaped
// character itself, so a doubled backslash gives one, and a lone backslash at the very end is kept
// as it is.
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

// The whole text must be one number in the given base, with no prefix, no '+', no spaces and no
// trailing characters: "12x" and "" both give nullopt, and so does a value beyond Number's range.
template <class Number> std::optional<Number> parseWhole(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Lowercase hex without leading zeros, so 1.0f (bits 3f800000) gives "3f800000" and 0.0f gives
// "0". Twenty-four characters hold the sixteen digits of any 64-bit value.
template <class Bits> std::string hexOf(Bits bits) {
  char text[24];
  const auto [end, error] = std::to_chars(text, text + sizeof text, bits, 16);
  (void)error;
  return std::string(text, end);
}

} // namespace

// Bits rather than decimal text, so -0.0, infinities and NaN payloads decode to the same bits.
std::string floatBits(float value) { return hexOf(std::bit_cast<uint32_t>(value)); }
std::string doubleBits(double value) { return hexOf(std::bit_cast<uint64_t>(value)); }

// Any 32-bit pattern is accepted, NaNs included; more than eight significant hex digits overflow
// uint32_t and give nullopt.
std::optional<float> parseFloatBits(std::string_view text) {
  const auto bits = parseWhole<uint32_t>(text, 16);
  return bits ? std::optional<float>(std::bit_cast<float>(*bits)) : std::nullopt;
}

std::optional<double> parseDoubleBits(std::string_view text) {
  const auto bits = parseWhole<uint64_t>(text, 16);
  return bits ? std::optional<double>(std::bit_cast<double>(*bits)) : std::nullopt;
}

// A "-1" fails here because from_chars takes no sign for an unsigned type.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  return parseWhole<uint64_t>(text, 10);
}

// A leading '-' is accepted, which the -1 sample count of a call line needs.
std::optional<int32_t> parseInt32(std::string_view text) { return parseWhole<int32_t>(text, 10); }

// A feed of at most one point goes as "constant" and its value bits. Any other feed goes as its
// shape followed by time and value bits for each point, so a two-point step feed gives five
// fields.
std::vector<std::string> encodeFeed(const QNInputFeed &feed) {
  if (feed.isConstant()) {
    return {"constant", floatBits(feed.firstValue())};
  }
  std::vector<std::string> result{feed.shape() == QNFeedShape::Step ? "step" : "linear"};
  for (const QNFeedPoint &point : feed.points()) {
    result.push_back(doubleBits(point.time));
    result.push_back(floatBits(point.value));
  }
  return result;
}

// Reads the feed from fields[first] to the end of the line, as encodeFeed wrote it. A constant
// must have exactly one field after its kind, and a step or linear feed an even number, possibly
// zero; zero points are then refused by breakpoints.
QNInputFeed decodeFeed(const std::vector<std::string> &fields, size_t first) {
  if (first >= fields.size()) {
    throw Malformed("an input without its feed");
  }
  const std::string &kind = fields[first];
  if (kind == "constant" && first + 2 == fields.size()) {
    if (const auto value = parseFloatBits(fields[first + 1])) {
      return QNInputFeed::constant(*value);
    }
  } else if ((kind == "step" || kind == "linear") && (fields.size() - first - 1) % 2 == 0) {
    std::vector<QNFeedPoint> points;
    for (size_t i = first + 1; i + 1 < fields.size(); i += 2) {
      const auto time = parseDoubleBits(fields[i]);
      const auto value = parseFloatBits(fields[i + 1]);
      if (!time || !value) {
        throw Malformed("a garbled breakpoint");
      }
      points.push_back({*time, *value});
    }
    // A NaN or infinite time, or times that fall, parse fine but break the feed's rules; they
    // leave here as Malformed carrying the rule's own message.
    try {
      return QNInputFeed::breakpoints(std::move(points),
                                      kind == "step" ? QNFeedShape::Step : QNFeedShape::Linear);
    } catch (const std::invalid_argument &error) {
      throw Malformed(error.what());
    }
  }
  // Reached by an unknown kind, a wrong field count, or a constant whose value does not parse.
  throw Malformed("a garbled input feed");
}

// Each element is a whole line with its newline, in the order decodeResult expects, and the parts
// after the result line appear only when present. When ns_per_sample is absent, the fifth field of
// the result line is empty rather than left out.
std::vector<std::string> encodeResult(const QNCheckResult &result) {
  std::vector<std::string> lines{
      line({"result", statusName(result.status), result.reason, doubleBits(result.seconds),
            result.ns_per_sample ? doubleBits(*result.ns_per_sample) : std::string()})};
  for (const std::string &detail : result.details) {
    lines.push_back(line({"detail", detail}));
  }
  if (result.cause) {
    lines.push_back(line({"cause", result.cause->key, result.cause->headline}));
  }
  for (const QNCallStack &stack : result.stacks) {
    // Library and decimal offset alternate after the token, so a stack of three frames gives eight
    // fields.
    std::vector<std::string> fields{"stack", stack.token};
    for (const QNCodeFrame &frame : stack.frames) {
      fields.push_back(frame.library);
      fields.push_back(std::to_string(frame.offset));
    }
    lines.push_back(line(fields));
  }
  if (result.plot) {
    const QNCheckPlot &plot = *result.plot;
    lines.push_back(
        line({"plot", plot.pin, std::to_string(plot.first), std::to_string(plot.fault)}));
    // Both sample rows and the blocks row are written even when empty, because decodePlot needs
    // exactly four lines from the plot line on.
    for (const auto &[name, values] :
         {std::pair{"written", &plot.written}, std::pair{"expected", &plot.expected}}) {
      std::vector<std::string> fields{name};
      for (const float value : *values) {
        fields.push_back(floatBits(value));
      }
      lines.push_back(line(fields));
    }
    std::vector<std::string> blocks{"blocks"};
    for (const uint64_t start : plot.block_starts) {
      blocks.push_back(std::to_string(start));
    }
    lines.push_back(line(blocks));
  }
  for (const QNCallRecord &call : result.calls) {
    lines.push_back(
        line({"call", call.call, std::to_string(call.thread), std::to_string(call.samples),
              std::to_string(call.start_ns), std::to_string(call.duration_ns)}));
  }
  // Left out when zero; decodeResult then leaves calls_dropped at 0.
  if (result.calls_dropped != 0) {
    lines.push_back(line({"calls-dropped", std::to_string(result.calls_dropped)}));
  }
  return lines;
}

namespace {

// The four lines of a finding's plot, held to its bounds: a window of at most kMaxSamples, the
// expected samples as many as the written ones or none, every boundary and the fault inside it.
QNCheckPlot decodePlot(const std::vector<std::vector<std::string>> &lines, size_t at) {
  // Needs the plot line with exactly pin, first and fault, followed by the written, expected and
  // blocks rows in that order, each starting with its tag.
  if (lines.size() < at + 4 || lines[at].size() != 4 || lines[at + 1].empty() ||
      lines[at + 1][0] != "written" || lines[at + 2].empty() || lines[at + 2][0] != "expected" ||
      lines[at + 3].empty() || lines[at + 3][0] != "blocks") {
    throw Malformed("a garbled plot");
  }
  QNCheckPlot plot;
  plot.pin = lines[at][1];
  const auto first = parseUnsigned(lines[at][2]);
  const auto fault = parseUnsigned(lines[at][3]);
  if (!first || !fault) {
    throw Malformed("a garbled plot line");
  }
  plot.first = *first;
  plot.fault = *fault;
  for (const auto &[row, values] :
       {std::pair{at + 1, &plot.written}, std::pair{at + 2, &plot.expected}}) {
    // The size is checked before parsing, so an overlong row fails before any sample is kept.
    // size() - 1 cannot wrap, because the check above leaves every row non-empty.
    if (lines[row].size() - 1 > QNCheckPlot::kMaxSamples) {
      throw Malformed("a plot of more than " + std::to_string(QNCheckPlot::kMaxSamples) +
                      " samples");
    }
    for (size_t i = 1; i < lines[row].size(); ++i) {
      const auto value = parseFloatBits(lines[row][i]);
      if (!value) {
        throw Malformed("a garbled plot sample");
      }
      values->push_back(*value);
    }
  }
  // With first 1000 and three written samples, the window is 1000 to 1002. The fault must lie in
  // it, expected must hold 0 or 3 samples, and the row may hold at most 3 boundaries. The
  // UINT64_MAX test keeps first + count from wrapping.
  const uint64_t count = plot.written.size();
  if (count == 0 || (!plot.expected.empty() && plot.expected.size() != count) ||
      plot.first > UINT64_MAX - count || plot.fault < plot.first ||
      plot.fault - plot.first >= count || lines[at + 3].size() - 1 > count) {
    throw Malformed("a plot whose parts do not fit together");
  }
  // Each boundary must also fall inside the window; neither order nor repeats are checked.
  for (size_t i = 1; i < lines[at + 3].size(); ++i) {
    const auto start = parseUnsigned(lines[at + 3][i]);
    if (!start || *start < plot.first || *start - plot.first >= count) {
      throw Malformed("a plot's block boundary outside its window");
    }
    plot.block_starts.push_back(*start);
  }
  return plot;
}

// Tag, token, then library and offset pairs: an even field count, with at most kMaxFrames (16)
// pairs, so 34 fields at most. A stack of no frames passes.
QNCallStack decodeStack(const std::vector<std::string> &fields) {
  if (fields.size() < 2 || fields[1].empty() || fields.size() % 2 != 0 ||
      (fields.size() - 2) / 2 > QNCallStack::kMaxFrames) {
    throw Malformed("a garbled stack line");
  }
  QNCallStack stack;
  stack.token = fields[1];
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    const auto offset = parseUnsigned(fields[i + 1]);
    if (fields[i].empty() || !offset) {
      throw Malformed("a garbled stack frame");
    }
    stack.frames.push_back({fields[i], *offset});
  }
  return stack;
}

// The thread number is parsed as 64 bits and then held to 32. Samples may be -1, the value for
// calls other than the process routine, but nothing lower.
QNCallRecord decodeCall(const std::vector<std::string> &fields) {
  if (fields.size() != 6 || fields[1].empty()) {
    throw Malformed("a garbled call line");
  }
  const auto thread = parseUnsigned(fields[2]);
  const auto samples = parseInt32(fields[3]);
  const auto start = parseUnsigned(fields[4]);
  const auto duration = parseUnsigned(fields[5]);
  if (!thread || *thread > UINT32_MAX || !samples || *samples < -1 || !start || !duration) {
    throw Malformed("a garbled call line");
  }
  return {fields[1], static_cast<uint32_t>(*thread), *samples, *start, *duration};
}

} // namespace

// Takes encodeResult's lines already split into fields. Each part after the result line is
// optional, but a part out of its place ends the reading early, and the line left over then makes
// the whole result Malformed.
QNCheckResult decodeResult(const std::vector<std::vector<std::string>> &lines) {
  // Exactly five fields are needed; an empty fifth field means there is no measurement.
  if (lines.empty() || lines.front().size() != 5 || lines.front()[0] != "result") {
    throw Malformed("no result line");
  }
  const auto &head = lines.front();
  QNCheckResult result;
  const auto status = statusFromName(head[1]);
  const auto seconds = parseDoubleBits(head[3]);
  if (!status || !seconds) {
    throw Malformed("a garbled result line");
  }
  result.status = *status;
  result.reason = head[2];
  result.seconds = *seconds;
  if (!head[4].empty()) {
    const auto cost = parseDoubleBits(head[4]);
    if (!cost) {
      throw Malformed("a garbled measurement");
    }
    result.ns_per_sample = *cost;
  }
  // The details, the cause, the stacks, then at most one plot, then the traced calls.
  size_t i = 1;
  for (; i < lines.size() && !lines[i].empty() && lines[i][0] == "detail"; ++i) {
    if (lines[i].size() != 2) {
      throw Malformed("a garbled detail line");
    }
    result.details.push_back(lines[i][1]);
  }
  if (i < lines.size() && !lines[i].empty() && lines[i][0] == "cause") {
    if (lines[i].size() != 3 || lines[i][1].empty() || lines[i][2].empty()) {
      throw Malformed("a garbled cause line");
    }
    result.cause = QNFaultCause{lines[i][1], lines[i][2]};
    ++i;
  }
  for (; i < lines.size() && !lines[i].empty() && lines[i][0] == "stack"; ++i) {
    // Counted before each push, so the ninth stack line throws instead of the list growing past
    // kMaxPerCheck.
    if (result.stacks.size() == QNCallStack::kMaxPerCheck) {
      throw Malformed("more than " + std::to_string(QNCallStack::kMaxPerCheck) + " stacks");
    }
    result.stacks.push_back(decodeStack(lines[i]));
  }
  if (i < lines.size() && !lines[i].empty() && lines[i][0] == "plot") {
    result.plot = decodePlot(lines, i);
    // decodePlot has already made sure all four lines exist, so skipping them stays within lines.
    i += 4;
  }
  for (; i < lines.size() && !lines[i].empty() && lines[i][0] == "call"; ++i) {
    // As with stacks, the line after the limit throws before anything is added.
    if (result.calls.size() == QNCallRecord::kMaxPerCheck) {
      throw Malformed("more than " + std::to_string(QNCallRecord::kMaxPerCheck) + " traced calls");
    }
    result.calls.push_back(decodeCall(lines[i]));
  }
  // A calls-dropped line with the wrong number of fields is not read here, so it remains as a
  // leftover and fails below.
  if (i < lines.size() && lines[i].size() == 2 && lines[i][0] == "calls-dropped") {
    const auto dropped = parseUnsigned(lines[i][1]);
    if (!dropped) {
      throw Malformed("a garbled count of dropped calls");
    }
    result.calls_dropped = *dropped;
    ++i;
  }
  // A second plot, a detail after the stacks, or any line of another tag all end here.
  if (i != lines.size()) {
    throw Malformed("a garbled detail line");
  }
  return result;
}

std::string encodeListing(const CheckListing &listing) {
  return line({"check", listing.name, listing.summary, listing.basis});
}

// The name must not be empty, but the summary and basis may be.
CheckListing decodeListing(const std::vector<std::string> &fields) {
  if (fields.size() != 4 || fields[0] != "check" || fields[1].empty()) {
    throw Malformed("a garbled check listing");
  }
  return {fields[1], fields[2], fields[3]};
}

// Each chunk must start at the count received so far and carry between 1 and kMaxChunkSamples
// samples without passing the total asked for. With 1000 asked and 600 received, "chunk 600 400"
// (if 400 is within kMaxChunkSamples) brings m_received to 1000, while "chunk 600 500" and "chunk
// 0 100" throw.
RenderCount::Chunk RenderCount::chunk(const std::vector<std::string> &fields) {
  if (fields.size() != 3 || fields[0] != "chunk") {
    throw Malformed("a garbled chunk line");
  }
  const auto first = parseUnsigned(fields[1]);
  const auto count = parseUnsigned(fields[2]);
  if (!first || !count) {
    throw Malformed("a garbled chunk line");
  }
  if (*first != m_received) {
    throw Malformed("a chunk from sample " + fields[1] + " where sample " +
                    std::to_string(m_received) + " was due");
  }
  // m_received grows only here, and by at most m_samples - m_received, so it stays within
  // m_samples and the subtraction does not wrap.
  if (*count == 0 || *count > kMaxChunkSamples || *count > m_samples - m_received) {
    throw Malformed("a chunk of " + fields[2] + " samples at sample " + fields[1] + " of " +
                    std::to_string(m_samples));
  }
  // The count is added only after every check has passed, so a line that throws leaves the count
  // unchanged.
  m_received += *count;
  return {*first, static_cast<size_t>(*count)};
}

// The end line is accepted only once all samples asked for have arrived and it claims that same
// count. Its blocks must be zero exactly when no samples were asked for, and no more than the
// samples, so for 256 samples 1 to 256 blocks pass.
RenderCount::End RenderCount::end(const std::vector<std::string> &fields) const {
  if (fields.size() != 4 || fields[0] != "end") {
    throw Malformed("a garbled end line");
  }
  const auto samples = parseUnsigned(fields[1]);
  const auto blocks = parseUnsigned(fields[2]);
  const auto seconds = parseDoubleBits(fields[3]);
  if (!samples || !blocks || !seconds) {
    throw Malformed("a garbled end line");
  }
  if (*samples != m_samples || m_received != m_samples) {
    throw Malformed("an end after " + std::to_string(m_received) + " samples, claiming " +
                    fields[1] + ", of " + std::to_string(m_samples) + " asked for");
  }
  if ((*blocks == 0) != (m_samples == 0) || *blocks > m_samples) {
    throw Malformed("an end claiming " + fields[2] + " blocks for " + fields[1] + " samples");
  }
  // Rejects NaN, infinities and negative times; isfinite is needed because NaN < 0.0 is false.
  if (!std::isfinite(*seconds) || *seconds < 0.0) {
    throw Malformed("an end claiming a processing time that is no time");
  }
  return {*blocks, *seconds};
}

} // namespace QNProbeProtocol
