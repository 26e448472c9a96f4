// The checking host's policy: buffers with marked guard zones that start every block marked, a
// copy of all buffers before each call of the process routine or the event callback and a
// comparison after it, and, once asked for, the floating-point control state checked around
// every call. What it finds is counted, with the first case of each kind in words.
#pragma once

#include "QNCheckingPolicy.h"

#include <utility>
#include <vector>

class QNGuardedChecking final : public QNCheckingPolicy {
public:
  QNChecking kind() const override { return QNChecking::Guarded; }
  // The buffers keep the marker they were made with.
  void buffersMade(QNPinLayout & /*layout*/) override {}
  void prepareBlock(QNPinLayout &layout, int32_t count) override;
  void beforeCall(const QNPinLayout &layout, const QNCallSite &site) override;
  void afterCall(const QNPinLayout &layout, const QNCallSite &site) override;
  void watchFloatingPoint(const QNFloatingPointState &host_state) override;
  void watchCalls(QNCallWatch watch) override { m_watch = std::move(watch); }
  const QNCallFindings &findings() const override { return m_findings; }

private:
  // Records what a call changed outside [position, position + count) of every buffer, and in
  // the inputs within it.
  void compareBuffers(const QNPinLayout &layout, const QNCallSite &site);

  bool m_watch_fp = false;
  QNFloatingPointState m_fp_before;
  QNCallFindings m_findings;
  QNCallWatch m_watch;
  std::vector<std::vector<float>> m_before; // the buffers as the current call found them
};
