// Drives an open instance for a number of samples in blocks, each block made of the calls its
// pattern gives; the caller pulls one block at a time, so the loop, and when to stop it, stay with
// the caller. Timing is the caller's too: two clock readings per block would cost more than a
// block of one sample.
#pragma once

#include "QNBlockSizer.h"
#include "QNModuleInstance.h"

#include "QNRenderStats.h"

#include <cstdint>
#include <optional>

struct QNRenderedBlock {
  uint64_t first; // the block's first sample, counted from the start of the render
  int32_t count;  // samples in the block; the instance's buffers hold them
};

class QNRenderer {
public:
  // The sizer's maximum must not exceed the instance's block size (QNHostError otherwise).
  QNRenderer(QNModuleInstance &instance, uint64_t samples, QNBlockSizer sizer);

  // Processes the next block; empty once every sample is rendered.
  std::optional<QNRenderedBlock> next();
  const QNRenderStats &stats() const { return m_stats; }
  uint64_t total() const { return m_total; }

private:
  QNModuleInstance &m_instance;
  uint64_t m_total;
  QNBlockSizer m_sizer;
  QNBlockCalls m_calls;
  QNRenderStats m_stats;
};
