// One conversation with a probe that runs one module library: starts the probe its file header
// calls for, waits for its greeting, sends requests and gathers the answers. Every answer is held
// to the protocol's rules before anything uses it, and every wait is for the probe's next line:
// a probe that keeps talking (a check that repeats work says "progress") has not hung.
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

  // Starts the library's probe and waits for its greeting, so start-up (a process, Wine) never
  // counts as the module's time. Throws QNToolError when the library is no library a probe can
  // run, no probe starts, or none greets in time; QNProbeProtocol::Malformed for a wrong greeting.
  explicit QNProbeSession(const std::filesystem::path &library);
  // This machine's own probe without a library: it lists the checks a probe runs.
  static std::unique_ptr<QNProbeSession> withoutLibrary();

  QNLibraryTarget target() const { return m_target; }
  // Sends one request (lines of fields) and returns the answer's lines, its final "ok" last.
  // patience is how long the probe may stay silent. Throws QNProbeRefusal for an "error"
  // answer, QNProbeGone when the output ends first, QNProbeProcess::Timeout when the probe is
  // silent too long, QNProbeProtocol::Malformed for an answer that breaks the rules.
  Lines ask(const Lines &request, Clock::duration patience);
  // The same, where the probe loads the library before it answers: until its first line it may
  // stay silent for `loading`.
  Lines ask(const Lines &request, Clock::duration patience, Clock::duration loading);
  // How long a probe may stay silent while it loads the library, given the user's patience: an
  // emulated loader (Wine, qemu) alone can take seconds for a library on a busy machine, which is
  // slowness, not a hang.
  Clock::duration loadingPatience(Clock::duration patience) const;
  // Whether the probe runs in a machine emulated whole (the Win32 probe in the virtual machine).
  bool machineEmulated() const;
  // The lines of a request without reading its answer; false when the probe no longer reads.
  bool send(const Lines &request);
  // The next answer line's fields; throws QNProbeGone when the output ends.
  std::vector<std::string> readFields(Clock::time_point deadline);
  QNProbeProcess &process() { return *m_process; }

private:
  QNProbeSession(QNLibraryTarget target, const std::filesystem::path &library);
  QNProbeSession(QNLibraryTarget target, const std::vector<std::vector<std::string>> &commands);
  void greet();

  QNLibraryTarget m_target;
  std::unique_ptr<QNProbeProcess> m_process;
  std::vector<std::string> m_crash; // the probe's "crash" line: a crash, where it happened
};
