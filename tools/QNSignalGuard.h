// While a command has temporary files, every terminating signal that can be caught ends the run
// cleanly: the handler only notes the signal, the loop that owns the work notices and unwinds,
// and the temporaries go with it. A crash of driftel itself never reaches that loop, so the
// handler removes the registered temporaries through paths stored in advance. (A module never
// runs here: it runs in a probe, which ends when driftel stops waiting for it.)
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

  // The temporaries the handler removes when the run cannot unwind. At most a handful.
  static void registerTemporary(const std::string &path);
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
