// Renders in this process, through the host library: loads the module library, makes one
// instance and drives it block by block, many blocks per chunk.
#pragma once

#include "QNRenderSource.h"

#include <filesystem>
#include <memory>

class QNModuleLibrary;
class QNModuleInstance;
class QNBlockSizer;

class QNInProcessRenderSource final : public QNRenderSource {
public:
  // Samples per chunk, unless one block is longer.
  static constexpr size_t kChunkSamples = 65536;

  // Loads the library and reads the pin table of one instance. Throws QNHostError.
  explicit QNInProcessRenderSource(const std::filesystem::path &library);
  ~QNInProcessRenderSource() override;
  QNInProcessRenderSource(const QNInProcessRenderSource &) = delete;
  QNInProcessRenderSource &operator=(const QNInProcessRenderSource &) = delete;

  const std::string &moduleName() const override { return m_name; }
  const std::string &moduleId() const override { return m_id; }
  const std::vector<QNSourcePin> &pins() const override { return m_pins; }
  void start(const QNRenderRequest &request) override;
  const QNRenderChunk *next() override;
  QNRenderSourceStats stats() const override { return m_stats; }

private:
  std::unique_ptr<QNModuleLibrary> m_library;
  std::unique_ptr<QNModuleInstance> m_instance;
  std::unique_ptr<QNBlockSizer> m_sizer;
  std::string m_name;
  std::string m_id;
  std::vector<QNSourcePin> m_pins;
  std::vector<int32_t> m_streamed;
  uint64_t m_total = 0;
  QNRenderChunk m_chunk;
  QNRenderSourceStats m_stats;
};
