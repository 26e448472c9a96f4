// How closely a host watches the calls it makes into a module. The instance is given one policy
// when it is made and calls it at fixed points (buffers made, each block prepared, around every
// call into the module), so the host that renders and the host that checks run the same code and
// differ only in what these points do:
// - Plain: output samples are cleared before each block; calls are not watched.
// - Guarded (QNGuardedChecking): every buffer has marked guard zones and starts each block
//   marked, every call is compared against a copy of all buffers taken before it, and calls can
//   be watched for changes to the floating-point control state.
#pragma once

#include "QNBoundary.h"
#include "QNFloatingPointState.h"
#include "QNModuleCall.h"
#include "QNPinLayout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class QNChecking { Plain, Guarded };

// What the calls into a guarded instance did that they should not have.
struct QNCallFindings {
  uint64_t outside_writes = 0; // calls that changed samples outside their block
  std::string first_outside_write;
  uint64_t input_changes = 0; // calls that changed input samples within the block
  std::string first_input_change;
  uint64_t fp_changes = 0; // calls that left the floating-point control state changed
  std::string first_fp_change;
};

// One call into the module, as the policy sees it around the call.
struct QNCallSite {
  QNCallKind kind = QNCallKind::Dispatch; // Dispatch, Process or Event
  int32_t opcode = 0;                     // Dispatch: the opcode
  int32_t position = 0;                   // Process: the routine's arguments
  int32_t count = 0;
  const QNEvent *event = nullptr; // Event: the record as it was posted
};

// The call in words, for findings: "MOD_OPEN", "dispatcher opcode 13", "process routine",
// "event callback".
std::string QNCallName(const QNCallSite &site);

// Run right before and right after every call into a guarded instance (makeModule aside), on the
// thread that makes the call, around the policy's own watch; either may be empty.
struct QNCallWatch {
  std::function<void(const QNCallSite &)> before;
  std::function<void(const QNCallSite &)> after;
};

class QNCheckingPolicy {
public:
  static std::unique_ptr<QNCheckingPolicy> make(QNChecking checking);

  QNCheckingPolicy() = default;
  virtual ~QNCheckingPolicy() = default;
  QNCheckingPolicy(const QNCheckingPolicy &) = delete;
  QNCheckingPolicy &operator=(const QNCheckingPolicy &) = delete;
  QNCheckingPolicy(QNCheckingPolicy &&) = delete;
  QNCheckingPolicy &operator=(QNCheckingPolicy &&) = delete;

  virtual QNChecking kind() const = 0;
  // The layout's buffers were just made, before the module has seen them.
  virtual void buffersMade(QNPinLayout &layout) = 0;
  // Before a block of count samples, ahead of the inputs being fed.
  virtual void prepareBlock(QNPinLayout &layout, int32_t count) = 0;
  // Right before and right after each call into the module (makeModule aside).
  virtual void beforeCall(const QNPinLayout &layout, const QNCallSite &site) = 0;
  virtual void afterCall(const QNPinLayout &layout, const QNCallSite &site) = 0;
  // Checks every later call into the module against this state, which is set first. Throws
  // QNHostError (InvalidState) where the policy does not watch calls.
  virtual void watchFloatingPoint(const QNFloatingPointState &host_state) = 0;
  // Runs watch around every later call into the module. Throws QNHostError (InvalidState) where
  // the policy does not watch calls.
  virtual void watchCalls(QNCallWatch watch) = 0;
  virtual const QNCallFindings &findings() const = 0;
};

// The host that renders: nothing is watched, every non-input sample starts each block at 0.
class QNPlainChecking final : public QNCheckingPolicy {
public:
  QNChecking kind() const override { return QNChecking::Plain; }
  void buffersMade(QNPinLayout &layout) override;
  void prepareBlock(QNPinLayout &layout, int32_t count) override;
  void beforeCall(const QNPinLayout & /*layout*/, const QNCallSite & /*site*/) override {}
  void afterCall(const QNPinLayout & /*layout*/, const QNCallSite & /*site*/) override {}
  void watchFloatingPoint(const QNFloatingPointState &host_state) override;
  void watchCalls(QNCallWatch watch) override;
  const QNCallFindings &findings() const override { return m_none; }

private:
  QNCallFindings m_none;
};
