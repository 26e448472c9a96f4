#include "QNRenderer.h"

#include "QNHostError.h"

#include <algorithm>
#include <chrono>

QNRenderStats QNRenderer::render(QNModuleInstance &instance, uint64_t samples, QNBlockSizer &sizer,
                                 const BlockSink &sink, const Progress &progress) {
  if (sizer.maximum() > instance.blockSize()) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "blocks of up to " + std::to_string(sizer.maximum()) +
                          " samples do not fit the instance's block size " +
                          std::to_string(instance.blockSize()));
  }
  using Clock = std::chrono::steady_clock;
  QNRenderStats stats;
  Clock::duration processing{};
  while (stats.samples < samples) {
    const auto count = static_cast<int32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(sizer.next()), samples - stats.samples));
    const auto start = Clock::now();
    instance.process(count);
    processing += Clock::now() - start;
    if (sink) {
      sink(QNRenderedBlock{stats.samples, count, instance});
    }
    stats.samples += static_cast<uint64_t>(count);
    ++stats.blocks;
    if (progress) {
      progress(stats.samples, samples);
    }
  }
  stats.process_seconds = std::chrono::duration<double>(processing).count();
  return stats;
}
