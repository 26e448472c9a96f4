/*
 * Renders a module inside this process. The constructor loads the library, takes module 0, makes
 * one instance and copies its pin table. start() configures that instance for one render and sizes
 * the chunk buffers. next() then fills chunks by calling process() with block lengths from the
 * sizer until the requested sample count is reached, and returns nullptr after that. start() must
 * come before next(), and the one chunk is reused, so each returned pointer's contents last only
 * until the following call.
 */
#include "QNInProcessRenderSource.h"

#include "QNBlockSizer.h"
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"

#include <algorithm>
#include <chrono>

QNInProcessRenderSource::QNInProcessRenderSource(const std::filesystem::path &library)
    : m_library(std::make_unique<QNModuleLibrary>(library)) {
  const QNModuleDescription description = m_library->requireModule(0);
  m_name = description.name;
  m_id = description.id;
  m_instance = std::make_unique<QNModuleInstance>(*m_library);
  for (const QNPinInfo &pin : m_instance->readPinTable()) {
    m_pins.push_back({pin.index, pin.name, pin.direction, pin.datatype, pin.default_text});
  }
}

QNInProcessRenderSource::~QNInProcessRenderSource() = default;

void QNInProcessRenderSource::start(const QNRenderRequest &request) {
  m_instance->setSampleRate(request.rate);
  m_instance->setBlockSize(request.block_size);
  for (const auto &[pin, input] : request.inputs) {
    m_instance->setInput(pin, input);
  }
  // With a seed the sizer is built with it, otherwise without; the block lengths it hands out are
  // up to QNBlockSizer.
  m_sizer = request.seed ? std::make_unique<QNBlockSizer>(request.block_size, *request.seed)
                         : std::make_unique<QNBlockSizer>(request.block_size);
  m_streamed = request.streamed;
  m_total = request.samples;
  // A chunk stops filling once it holds kChunkSamples, but its last block may begin just below
  // that, so each buffer gets room for one more block: with block size 512, 65536 + 512 floats.
  const size_t capacity = kChunkSamples + static_cast<size_t>(request.block_size);
  // Reset so the first next() does not continue from the position or counts of an earlier render.
  m_chunk = QNRenderChunk{};
  m_chunk.pins.assign(m_streamed.size(), std::vector<float>(capacity));
  m_stats = QNRenderSourceStats{};
  // open() comes last, after the rate, block size and inputs are set.
  m_instance->open();
}

const QNRenderChunk *QNInProcessRenderSource::next() {
  // Each chunk starts where the previous one ended; once that reaches the requested total, the
  // render is over.
  const uint64_t done = m_chunk.first + m_chunk.count;
  if (done >= m_total) {
    return nullptr;
  }
  using Clock = std::chrono::steady_clock;
  m_chunk.first = done;
  m_chunk.count = 0;
  // Timed per chunk: two clock readings per block would cost more than a block of one sample.
  const auto start = Clock::now();
  while (m_chunk.count < kChunkSamples && m_chunk.first + m_chunk.count < m_total) {
    // The final block is cut to what is left: with 1000 samples remaining and a sizer length of
    // 4096, process(1000) is called.
    const uint64_t left = m_total - m_chunk.first - m_chunk.count;
    const auto count =
        static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(m_sizer->next()), left));
    m_instance->process(count);
    for (size_t s = 0; s < m_streamed.size(); ++s) {
      // Each streamed pin's buffer is read after process() and appended at the chunk's current
      // fill position.
      const float *samples = m_instance->buffer(m_streamed[s]).data();
      std::copy_n(samples, count, m_chunk.pins[s].data() + m_chunk.count);
    }
    m_chunk.count += static_cast<size_t>(count);
    ++m_stats.blocks;
  }
  m_stats.process_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return &m_chunk;
}
