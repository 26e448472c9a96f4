// Where rendered samples come from: a probe process of the library's own target. Everything the
// render command knows of a module comes through here (its name, its pin table, a render request,
// then chunks of samples). The probe loads the module, drives it block by block and streams the
// samples back in chunks. A module that crashes, hangs or leaves ends the probe; here it becomes
// an error naming what happened. The module shares the probe's process and may write into the
// answer itself, so the answer is counted, never believed: a render ends only when every sample
// asked for has come, in order.
#pragma once

#include "QNInputFeed.h"
#include "QNProbeProtocol.h"
#include "QNProbeSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct QNSourcePin {
  int32_t index = 0;
  std::string name;
  int32_t direction = 0; // DIR_INPUT or DIR_OUTPUT
  int32_t datatype = 0;  // DT_FSAMPLE for a sample stream
  std::optional<std::string> default_text;
  float default_feed = 0.0f; // what an input is fed when the render gives it nothing
};

struct QNRenderRequest {
  float rate = 44100.0f;
  int32_t block_size = 512;
  std::optional<uint64_t> seed; // random block sizes from 1 to block_size when set
  uint64_t samples = 0;
  // Inputs not listed are fed their pin's default_feed.
  std::vector<std::pair<int32_t, QNInputFeed>> inputs;
  // The pins whose samples come back: the output first, then any overlays.
  std::vector<int32_t> streamed;
};

// A run of consecutive samples, many blocks long: one vector per streamed pin, in request order,
// whose first count samples hold the chunk.
struct QNRenderChunk {
  uint64_t first = 0;
  size_t count = 0;
  std::vector<std::vector<float>> pins;
};

struct QNRenderStats {
  uint64_t blocks = 0;
  double process_seconds = 0.0; // time spent processing blocks, without the caller's work
};

class QNProbeRenderSource {
public:
  // Starts the probe and reads the module's name and pin table. Throws QNToolError.
  // interrupted is asked while waiting for the probe; when it says yes, next() ends the render.
  QNProbeRenderSource(const std::filesystem::path &library, std::function<bool()> interrupted);

  const std::string &moduleName() const { return m_name; }
  const std::string &moduleId() const { return m_id; }
  const std::vector<QNSourcePin> &pins() const { return m_pins; }
  // Throws QNToolError when the module refuses the request.
  void start(const QNRenderRequest &request);
  // The next chunk, valid until the next call; null once every sample has come.
  const QNRenderChunk *next();
  QNRenderStats stats() const { return m_stats; }
  // "x86-64", "i386": the probe that renders.
  const char *target() const;

private:
  [[noreturn]] void fail(const std::string &what) const;
  [[noreturn]] void malformed(const QNProbeProtocol::Malformed &error);

  std::filesystem::path m_library;
  std::unique_ptr<QNProbeSession> m_session;
  std::string m_name;
  std::string m_id;
  std::vector<QNSourcePin> m_pins;
  size_t m_streamed = 0;
  std::optional<QNProbeProtocol::RenderCount> m_count;
  QNRenderChunk m_chunk;
  QNRenderStats m_stats;
  bool m_done = false;
};
