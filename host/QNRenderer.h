// Drives an open instance for a number of samples in blocks, handing each block to a sink.
#pragma once

#include "QNBlockSizer.h"
#include "QNModuleInstance.h"

#include <cstdint>
#include <functional>

struct QNRenderedBlock {
  uint64_t first; // the block's first sample, counted from the start of the render
  int32_t count;  // samples in the block
  const QNModuleInstance &instance; // its buffers hold the block's samples
};

struct QNRenderStats {
  uint64_t samples = 0;
  uint64_t blocks = 0;
  double process_seconds = 0.0; // time spent inside process(), sinks excluded
  double samplesPerSecond() const {
    return process_seconds > 0.0 ? static_cast<double>(samples) / process_seconds : 0.0;
  }
};

class QNRenderer {
public:
  using BlockSink = std::function<void(const QNRenderedBlock &)>;
  // Called after every block with samples done and the total.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  // The sizer's maximum must not exceed the instance's block size.
  static QNRenderStats render(QNModuleInstance &instance, uint64_t samples, QNBlockSizer &sizer,
                              const BlockSink &sink, const Progress &progress = {});
};
