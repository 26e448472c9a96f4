// Runs a piece of work in a child process, so that a crash or a hang in it cannot take the
// caller down. The work's answer comes back as text through a pipe.
#pragma once

#include <chrono>
#include <functional>
#include <string>

enum class QNChildEnd {
  Finished, // the work returned; its text is in output
  Crashed,  // a signal ended the child (signal_name says which)
  Exited,   // the child left by itself before the work returned (exit_status)
  TimedOut  // still running at the deadline; the child was killed
};

struct QNChildOutcome {
  QNChildEnd end = QNChildEnd::Finished;
  std::string output;
  std::string signal_name; // "SIGSEGV", for Crashed
  int exit_status = 0;     // for Exited
  double seconds = 0.0;
};

class QNChildProcess {
public:
  using Work = std::function<std::string()>;

  // Forks, runs work in the child and waits at most timeout for its answer. Throws
  // std::system_error when the platform cannot start a child.
  static QNChildOutcome run(const Work &work, std::chrono::milliseconds timeout);
  // "SIGSEGV" for SIGSEGV; "signal 42" for one without a name.
  static std::string signalName(int signal_number);
};
