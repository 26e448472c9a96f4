// Renders in a probe process of the library's own target: the probe loads the module, drives it
// block by block and streams the samples back in chunks. A module that crashes, hangs or leaves
// ends the probe; here it becomes an error naming what happened. The module shares the probe's
// process and may write into the answer itself, so the answer is counted, never believed: a
// render ends only when every sample asked for has come, in order.
#pragma once

#include "QNProbeProtocol.h"
#include "QNProbeSession.h"
#include "QNRenderSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QNProbeRenderSource final : public QNRenderSource {
public:
  // Starts the probe and reads the module's name and pin table. Throws QNToolError.
  // interrupted is asked while waiting for the probe; when it says yes, next() ends the render.
  QNProbeRenderSource(const std::filesystem::path &library, std::function<bool()> interrupted);

  const std::string &moduleName() const override { return m_name; }
  const std::string &moduleId() const override { return m_id; }
  const std::vector<QNSourcePin> &pins() const override { return m_pins; }
  void start(const QNRenderRequest &request) override;
  const QNRenderChunk *next() override;
  QNRenderSourceStats stats() const override { return m_stats; }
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
  QNRenderSourceStats m_stats;
  bool m_done = false;
};
