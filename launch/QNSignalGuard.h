// While a command has temporary files, every terminating signal that can be caught ends the run
// cleanly: the handler only notes the signal, the loop that owns the work notices and unwinds,
// and the temporaries go with it. A crash of driftel itself never reaches that loop, so the
// handler removes the registered temporaries through names stored in advance, each relative to
// its folder's descriptor. (A module never runs here: it runs in a probe, which ends when driftel
// stops waiting for it.) A signal the caller ignores (nohup, a background job) stays ignored, and
// once the run has cleaned up it ends by the signal that stopped it, as the shell expects.
#pragma once

#include <signal.h>

#include <string>

class QNSignalGuard {
public:
  // prefix: the start of every line the handler writes ("driftel render").
  explicit QNSignalGuard(const std::string &prefix);
  ~QNSignalGuard();
  QNSignalGuard(const QNSignalGuard &) = delete;
  QNSignalGuard &operator=(const QNSignalGuard &) = delete;

  // The first terminating signal received since the guard was made, or 0.
  static int pending();
  // "interrupted (SIGINT)"; empty when no signal came.
  static std::string reason();
  // Throws QNToolError ("interrupted (SIGHUP); " + consequence) when a signal came.
  static void throwIfInterrupted(const std::string &consequence);
  // Whether the run was cut short by a closed pipe: its end needs no words.
  static bool brokenPipe();
  // When a signal stopped the run, ends the process by that same signal, its default action
  // restored (no core file); otherwise returns.
  static void endIfInterrupted();

  // The temporaries the handler removes when the run cannot unwind: a name in the folder open
  // as folder_fd. At most a handful.
  static void registerTemporary(int folder_fd, const std::string &name);
  static void forgetTemporaries();

  // Holds terminating signals back while the outputs are committed, so a commit is never cut
  // in two; a signal that came meanwhile is delivered, and noted, when the hold ends.
  class Hold {
  public:
    Hold();
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    sigset_t m_previous{};
  };
};
