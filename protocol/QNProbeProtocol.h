// The messages between `driftel` and a probe, as text lines of tab-separated fields, with the
// samples of a render as raw little-endian floats between lines. Both sides use these helpers,
// so what one writes the other reads, and the reading side refuses whatever breaks the rules
// below: a probe runs a module nobody vouches for, and the module may write to the pipe itself.
// docs/probe-protocol.md lists the messages.
#pragma once

#include "QNCheckResult.h"
#include "QNInputFeed.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QNProbeProtocol {

inline constexpr int kVersion = 2;

// The longest line either side accepts, newline excluded.
inline constexpr size_t kMaxLineBytes = size_t{1} << 16;
// The most lines one answer may have before its "ok".
inline constexpr size_t kMaxAnswerLines = size_t{1} << 16;
// The most samples per streamed pin one chunk of a render may carry.
inline constexpr uint64_t kMaxChunkSamples = 65536;
// The largest block a render may ask for; the host core's own limit is the same.
inline constexpr int32_t kMaxBlockSize = int32_t{1} << 20;

// What crossed the pipe breaks the protocol's rules.
class Malformed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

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

// An input pin's feed as fields ("constant" and its value, or the shape and the points).
std::vector<std::string> encodeFeed(const QNInputFeed &feed);
// Throws Malformed for a garbled feed or one whose points break the feed's rules.
QNInputFeed decodeFeed(const std::vector<std::string> &fields, size_t first);

// A check's verdict as lines: "result", then one "detail" per detail.
std::vector<std::string> encodeResult(const QNCheckResult &result);
// Reads one "result" line and its "detail" lines back; throws Malformed.
QNCheckResult decodeResult(const std::vector<std::vector<std::string>> &lines);

// One line of the answer to "list": a check the probe can run.
struct CheckListing {
  std::string name;
  std::string summary;
  std::string basis; // "interface", "host practice", "measurement"
};
std::string encodeListing(const CheckListing &listing);
// Throws Malformed.
CheckListing decodeListing(const std::vector<std::string> &fields);

// The answer to a render, counted as it arrives: chunks contiguous from sample 0, none empty or
// above kMaxChunkSamples or past the samples asked for, and "end" only once exactly the samples
// asked for have come. Anything else throws Malformed.
class RenderCount {
public:
  explicit RenderCount(uint64_t samples) : m_samples(samples) {}
  struct Chunk {
    uint64_t first = 0;
    size_t count = 0;
  };
  // A "chunk FIRST COUNT" line; the samples follow it.
  Chunk chunk(const std::vector<std::string> &fields);
  struct End {
    uint64_t blocks = 0;
    double process_seconds = 0.0;
  };
  // An "end SAMPLES BLOCKS SECONDS" line.
  End end(const std::vector<std::string> &fields) const;
  uint64_t received() const { return m_received; }

private:
  uint64_t m_samples;
  uint64_t m_received = 0;
};

} // namespace QNProbeProtocol
