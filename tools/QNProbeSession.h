// One conversation with a probe that runs one module library: starts the probe its file header
// calls for, sends requests and gathers the answers, each within a deadline.
#pragma once

#include "QNLibraryFile.h"
#include "QNProbeProcess.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The probe's output ended before its answer: the module crashed, hung up or left.
struct QNProbeGone {
  QNProbeExit exit;
};

// The probe answered with an error line: what it could not do, in its words.
class QNProbeRefusal : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class QNProbeSession {
public:
  using Clock = QNProbeProcess::Clock;
  using Lines = std::vector<std::vector<std::string>>;

  // Throws QNToolError when the library is no library a probe can run, or no probe starts.
  explicit QNProbeSession(const std::filesystem::path &library);

  QNLibraryTarget target() const { return m_target; }
  // Sends one request (lines of fields) and returns the answer's lines, its final "ok" last. Throws
  // QNProbeRefusal for an "error" answer, QNProbeGone when the output ends first (after the
  // probe has ended or the deadline has passed), QNProbeProcess::Timeout at the deadline.
  Lines ask(const Lines &request, Clock::time_point deadline);
  // The lines of a request without reading its answer; false when the probe no longer reads.
  bool send(const Lines &request);
  // The next answer line's fields; throws QNProbeGone when the output ends.
  std::vector<std::string> readFields(Clock::time_point deadline);
  QNProbeProcess &process() { return *m_process; }

private:
  QNLibraryTarget m_target;
  std::unique_ptr<QNProbeProcess> m_process;
  std::vector<std::string> m_crash; // a "crash" line, from a Windows probe
};
