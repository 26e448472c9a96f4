#include "QNProbeProcess.h"

#include "QNProbeProtocol.h"
#include "QNToolError.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void closeIfOpen(int &descriptor) {
  if (descriptor >= 0) {
    ::close(descriptor);
    descriptor = -1;
  }
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(int input, int output, int report, pid_t parent,
                             const std::vector<std::vector<char *>> &commands) {
  // The probe must not outlive driftel, however driftel ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) {
    ::_exit(127);
  }
  // A group of its own: a terminal's Ctrl-C goes to driftel, which decides, and a kill reaches
  // whatever the module started as well.
  ::setpgid(0, 0);
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  // No other descriptor of driftel's reaches the probe, whoever opened it without close-on-exec
  // (a library, a test harness); the report pipe stays open until exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) {
    ::signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  for (const auto &argv : commands) {
    ::execv(argv[0], argv.data());
    error = errno;
    if (error != ENOEXEC && error != ENOENT) {
      break;
    }
  }
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

} // namespace

std::string QNProbeExit::describe() const {
  switch (kind) {
  case Kind::Exited:
    return "ended with exit status " + std::to_string(status);
  case Kind::Signalled:
    return "crashed with " + signal_name + (where.empty() ? "" : " (" + where + ")");
  case Kind::Killed:
    return "did not end and was killed";
  }
  return {};
}

std::string QNProbeProcess::signalName(int signal_number) {
  const char *abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal_number);
}

QNProbeProcess::QNProbeProcess(const std::vector<std::vector<std::string>> &commands) {
  // Every descriptor is close-on-exec, so neither the probe nor anything a module starts keeps
  // another run's pipe open.
  int to[2];
  int from[2];
  int report[2];
  if (::pipe2(to, O_CLOEXEC) != 0) {
    throw QNToolError(std::string("cannot start a probe: ") + std::strerror(errno));
  }
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    throw QNToolError(std::string("cannot start a probe: ") + std::strerror(errno));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    for (const int descriptor : {to[0], to[1], from[0], from[1]}) {
      ::close(descriptor);
    }
    throw QNToolError(std::string("cannot start a probe: ") + std::strerror(errno));
  }
  std::vector<std::vector<char *>> argvs;
  for (const auto &command : commands) {
    std::vector<char *> argv;
    for (const std::string &word : command) {
      argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    argvs.push_back(std::move(argv));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    startChild(to[0], from[1], report[1], parent, argvs);
  }
  const int fork_error = errno;
  ::close(to[0]);
  ::close(from[1]);
  ::close(report[1]);
  if (child < 0) {
    ::close(to[1]);
    ::close(from[0]);
    ::close(report[0]);
    throw QNToolError(std::string("cannot start a probe: ") + std::strerror(fork_error));
  }
  m_pid = child;
  m_to = to[1];
  m_from = from[0];
  m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  // The report pipe closes on a successful exec; otherwise it carries exec's error.
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    closeIfOpen(m_to);
    closeIfOpen(m_from);
    throw QNToolError("cannot start the probe '" + commands.front().front() +
                      "': " + std::strerror(exec_error));
  }
}

QNProbeProcess::~QNProbeProcess() {
  if (m_pid > 0 && !m_exit) {
    kill();
  }
  closeIfOpen(m_to);
  closeIfOpen(m_from);
  closeIfOpen(m_pidfd);
}

bool QNProbeProcess::ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == m_pid;
}

bool QNProbeProcess::send(std::string_view text) {
  if (m_to < 0) {
    return false;
  }
  // A probe that has ended would raise SIGPIPE here: hold it back and take it away unseen.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool sent = true;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(m_to, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      sent = false;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (!sent) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sent;
}

bool QNProbeProcess::fill(Clock::time_point deadline) {
  if (m_used > 0) {
    m_buffer.erase(0, m_used);
    m_used = 0;
  }
  for (;;) {
    if (m_from < 0) {
      return false;
    }
    const auto now = Clock::now();
    if (m_interrupted && m_interrupted()) {
      throw Interrupted{};
    }
    if (deadline != never() && now >= deadline) {
      throw Timeout{};
    }
    int wait_ms = m_interrupted ? 100 : 1000;
    if (deadline != never()) {
      wait_ms = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1,
          wait_ms));
    }
    pollfd waiting[2] = {{m_from, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
    const int ready = ::poll(waiting, m_pidfd >= 0 ? 2 : 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue; // the interrupt check above decides
      }
      kill();
      throw QNToolError(std::string("cannot wait for the probe: ") + std::strerror(errno));
    }
    if (ready == 0) {
      continue;
    }
    if (waiting[0].revents == 0) {
      // The probe has ended and left nothing unread: whatever still holds the pipe open (a
      // process the module started) speaks for no probe.
      closeIfOpen(m_from);
      return false;
    }
    char chunk[65536];
    const ssize_t got = ::read(m_from, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      closeIfOpen(m_from);
      return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

std::optional<std::string> QNProbeProcess::readLine(Clock::time_point deadline) {
  for (;;) {
    const size_t end = m_buffer.find('\n', m_used);
    if (end != std::string::npos && end - m_used <= QNProbeProtocol::kMaxLineBytes) {
      std::string line = m_buffer.substr(m_used, end - m_used);
      m_used = end + 1;
      return line;
    }
    if (m_buffer.size() - m_used > QNProbeProtocol::kMaxLineBytes) {
      throw QNProbeProtocol::Malformed("a line longer than " +
                                       std::to_string(QNProbeProtocol::kMaxLineBytes) + " bytes");
    }
    if (!fill(deadline) && m_buffer.find('\n', m_used) == std::string::npos) {
      return std::nullopt;
    }
  }
}

bool QNProbeProcess::readExact(char *destination, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const size_t available = std::min(size - done, m_buffer.size() - m_used);
    if (available > 0) {
      std::memcpy(destination + done, m_buffer.data() + m_used, available);
      m_used += available;
      done += available;
      continue;
    }
    if (!fill(deadline) && m_buffer.size() == m_used) {
      return false;
    }
  }
  return true;
}

QNProbeExit QNProbeProcess::reap(int status) {
  QNProbeExit exit;
  if (WIFSIGNALED(status)) {
    exit.kind = QNProbeExit::Kind::Signalled;
    exit.signal_name = signalName(WTERMSIG(status));
  } else {
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  m_exit = exit;
  closeIfOpen(m_to);
  closeIfOpen(m_from);
  return exit;
}

QNProbeExit QNProbeProcess::finish(Clock::time_point deadline) {
  if (m_exit) {
    return *m_exit;
  }
  closeIfOpen(m_to); // the end of the conversation
  for (;;) {
    if (ended()) {
      // Whatever the module started goes with the probe, while the group still has its name.
      ::kill(-m_pid, SIGKILL);
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
      return reap(status);
    }
    if (Clock::now() >= deadline) {
      return kill();
    }
    if (m_pidfd >= 0) {
      pollfd waiting{m_pidfd, POLLIN, 0};
      ::poll(&waiting, 1, 100);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

QNProbeExit QNProbeProcess::kill() {
  if (m_exit) {
    return *m_exit;
  }
  ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
  // A probe that had already ended keeps its own end; one our signal ended was killed.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    m_exit->kind = QNProbeExit::Kind::Killed;
  }
  return *m_exit;
}
