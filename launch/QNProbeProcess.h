// A probe process started by driftel, with pipes to its standard input and output. Every wait
// has a deadline; a probe that misses it is killed and reaped, and one whose driftel dies is
// killed by the system, so no probe outlives the run that started it. The process itself is
// watched, not only its pipe: a probe that ends while something it started still holds the pipe
// open has ended all the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How a probe process ended.
struct QNProbeExit {
  enum class Kind { Exited, Signalled, Killed } kind = Kind::Exited;
  int status = 0;          // Exited: the exit status
  std::string signal_name; // Signalled: "SIGSEGV", or a Windows probe's exception name
  std::string where;       // what a Windows probe reported of the crash, "" when nothing
  // "crashed with SIGSEGV", "ended with exit status 0", "did not end and was killed".
  std::string describe() const;
};

class QNProbeProcess {
public:
  using Clock = std::chrono::steady_clock;

  // Starts the first command of the list; when the system cannot execute its file ("Exec
  // format error"), the next one. Throws QNToolError when none starts.
  explicit QNProbeProcess(const std::vector<std::vector<std::string>> &commands);
  // Kills and reaps the probe if it still runs.
  ~QNProbeProcess();
  QNProbeProcess(const QNProbeProcess &) = delete;
  QNProbeProcess &operator=(const QNProbeProcess &) = delete;

  // False when the probe no longer reads (it ended); never raises SIGPIPE.
  bool send(std::string_view text);
  // One line without its newline; empty at the end of the probe's output or once the probe has
  // ended. Throws QNProbeProcess::Timeout at the deadline, and QNProbeProtocol::Malformed for a
  // line longer than the protocol allows.
  std::optional<std::string> readLine(Clock::time_point deadline);
  // Exactly size bytes; false when the output ends first. Throws Timeout at the deadline.
  bool readExact(char *destination, size_t size, Clock::time_point deadline);
  // Waits for the probe to end until the deadline, then kills it; how it ended.
  QNProbeExit finish(Clock::time_point deadline);
  // Kills the probe (and what it started) now and reaps it.
  QNProbeExit kill();
  pid_t pid() const { return m_pid; }

  struct Timeout {};
  // Asked at least every 100 ms while waiting for the probe; when it says yes, the wait throws
  // Interrupted.
  void setInterruptCheck(std::function<bool()> interrupted) {
    m_interrupted = std::move(interrupted);
  }
  struct Interrupted {};
  // "SIGSEGV" for SIGSEGV; "signal 42" for one without a name.
  static std::string signalName(int signal_number);
  // No deadline: for renders, whose length the user chose and which Ctrl-C ends.
  static Clock::time_point never() { return Clock::time_point::max(); }

private:
  bool fill(Clock::time_point deadline);
  QNProbeExit reap(int status);
  // Whether the probe has ended, without reaping it: its process group still names it.
  bool ended() const;

  pid_t m_pid = -1;
  int m_pidfd = -1; // readable once the probe ends; -1 where the kernel has none
  int m_to = -1;    // the probe's standard input
  int m_from = -1;  // its standard output
  std::string m_buffer;
  size_t m_used = 0;
  std::optional<QNProbeExit> m_exit;
  std::function<bool()> m_interrupted;
};
