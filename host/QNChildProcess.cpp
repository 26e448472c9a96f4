#include "QNChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwSystemError(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int descriptor, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    done += static_cast<size_t>(written);
  }
}

// A crash must end the child with its own signal, even where a sanitizer or a debugging runtime
// has put a handler of its own in the way.
void restoreCrashSignals() {
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    std::signal(signal_number, SIG_DFL);
  }
}

// In the child: run, hand the answer over, and leave without running the parent's exit handlers
// or flushing its copies of the parent's stdio buffers.
[[noreturn]] void runChild(int descriptor, const QNChildProcess::Work &work, pid_t parent) {
  // The deadline is kept by the parent: a child that hangs must not outlive it (killed by a
  // timeout, say) and spin on as an orphan.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) {
    ::_exit(122);
  }
  restoreCrashSignals();
  int status = 0;
  try {
    writeAll(descriptor, work());
  } catch (const std::exception &error) {
    std::fprintf(stderr, "child: %s\n", error.what());
    status = 120;
  } catch (...) {
    status = 121;
  }
  ::close(descriptor);
  std::fflush(stderr);
  ::_exit(status);
}

// Reads until the child closes the pipe or the deadline passes; false on the deadline.
bool readUntilClosed(int descriptor, Clock::time_point deadline, std::string &output) {
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd waiting{descriptor, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      throwSystemError("poll");
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return true;
    }
    output.append(chunk, static_cast<size_t>(got));
  }
}

} // namespace

std::string QNChildProcess::signalName(int signal_number) {
  const char *abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal_number);
}

QNChildOutcome QNChildProcess::run(const Work &work, std::chrono::milliseconds timeout) {
  int channel[2];
  if (::pipe(channel) != 0) {
    throwSystemError("pipe");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const Clock::time_point start = Clock::now();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    throwSystemError("fork");
  }
  if (child == 0) {
    ::close(channel[0]);
    runChild(channel[1], work, parent);
  }
  ::close(channel[1]);
  QNChildOutcome outcome;
  const bool closed = readUntilClosed(channel[0], start + timeout, outcome.output);
  ::close(channel[0]);
  if (!closed) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!closed) {
    outcome.end = QNChildEnd::TimedOut;
  } else if (WIFSIGNALED(status)) {
    outcome.end = QNChildEnd::Crashed;
    outcome.signal_name = signalName(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    outcome.end = QNChildEnd::Exited;
    outcome.exit_status = WEXITSTATUS(status);
  } else if (outcome.output.empty()) {
    // A module that calls exit(0) leaves without an answer.
    outcome.end = QNChildEnd::Exited;
  }
  return outcome;
}
