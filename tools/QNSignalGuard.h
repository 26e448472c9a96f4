// While a command has temporary files or a module running in this process, every terminating
// signal that can be caught ends the run cleanly: the handler only notes the signal, the loop
// that owns the work notices and unwinds, and the temporaries go with it. A crash, and a module
// that does not return within the grace period after an interrupt, never reach that loop, so
// the handler removes the registered temporaries itself through paths stored in advance.
#pragma once

#include <signal.h>

#include <string>

class QNSignalGuard {
public:
  static constexpr unsigned kModuleGraceSeconds = 2;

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

  // While set, an interrupt also starts the module's grace period.
  static void setModuleRunning(bool running);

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
