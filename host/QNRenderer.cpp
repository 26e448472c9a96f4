/*
 * Renders a set number of samples through a module instance, one block per call to next, with
 * lengths from a QNBlockSizer and running stats.
 */
#include "QNRenderer.h"

#include "QNHostError.h"

#include <string>

QNRenderer::QNRenderer(QNModuleInstance &instance, uint64_t samples, QNBlockSizer sizer)
    : m_instance(instance), m_total(samples), m_sizer(sizer) {
  if (m_sizer.maximum() > instance.blockSize()) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "blocks of up to " + std::to_string(m_sizer.maximum()) +
                          " samples do not fit the instance's block size " +
                          std::to_string(instance.blockSize()));
  }
}

std::optional<QNRenderedBlock> QNRenderer::next() {
  if (m_stats.samples >= m_total) {
    return std::nullopt;
  }
  const int32_t count = m_sizer.next(m_total - m_stats.samples, m_calls);
  m_instance.process(count, m_calls);
  // Each block records its starting sample and length; next returns nullopt once the total is
  // reached.
  const QNRenderedBlock block{m_stats.samples, count};
  m_stats.samples += static_cast<uint64_t>(count);
  ++m_stats.blocks;
  return block;
}
