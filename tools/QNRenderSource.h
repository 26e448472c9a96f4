// Where rendered samples come from: everything the render command knows of a module goes
// through this one narrow interface (its name, its pin table, a render request, then chunks of
// samples), so the module can run in this process or in another one behind a pipe.
#pragma once

#include "QNInputFeed.h"

#include <cstdint>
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

struct QNRenderSourceStats {
  uint64_t blocks = 0;
  double process_seconds = 0.0; // time spent processing blocks, without the caller's work
};

class QNRenderSource {
public:
  virtual ~QNRenderSource() = default;
  virtual const std::string &moduleName() const = 0;
  virtual const std::string &moduleId() const = 0;
  virtual const std::vector<QNSourcePin> &pins() const = 0;
  // Throws QNToolError when the module refuses the request.
  virtual void start(const QNRenderRequest &request) = 0;
  // The next chunk, valid until the next call; null once every sample has come.
  virtual const QNRenderChunk *next() = 0;
  virtual QNRenderSourceStats stats() const = 0;
};
