/*
 * Moves the pipes to driftel off standard input and output onto private descriptors, then reads
 * standard input from the null device and sends standard output to standard error. On Windows the
 * copies come from _dup with inheritance cleared on their handles. Elsewhere they come from fcntl
 * with close-on-exec. If any step fails, the channel comes back with both ends null.
 */
#include "QNProbeChannel.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

namespace {

// A copy of the descriptor whose handle no child process inherits; -1 when refused.
int privateCopy(int descriptor) {
  const int copy = _dup(descriptor);
  if (copy < 0) {
    return -1;
  }
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(copy));
  // Clearing HANDLE_FLAG_INHERIT keeps the handle out of any child process.
  if (handle == INVALID_HANDLE_VALUE || SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0) == 0) {
    _close(copy);
    return -1;
  }
  // Binary mode stops the runtime from turning "\n" into "\r\n" on the channel.
  _setmode(copy, _O_BINARY);
  return copy;
}

} // namespace

QNProbeChannel QNProbeChannel::open() {
  QNProbeChannel channel;
  // Anything still buffered for standard output goes down the pipe now; later it would go to
  // standard error.
  std::fflush(stdout);
  const int requests = privateCopy(_fileno(stdin));
  const int answers = privateCopy(_fileno(stdout));
  const int null = _open("NUL", _O_RDONLY | _O_BINARY);
  if (requests < 0 || answers < 0 || null < 0 || _dup2(null, _fileno(stdin)) != 0 ||
      _dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    return channel;
  }
  _close(null);
  channel.in = _fdopen(requests, "rb");
  channel.out = _fdopen(answers, "wb");
  return channel;
}

#else

QNProbeChannel QNProbeChannel::open() {
  QNProbeChannel channel;
  std::fflush(stdout);
  // A lowest descriptor of 3 keeps both copies off 0, 1 and 2, which the dup2 calls below
  // overwrite.
  const int requests = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (requests < 0 || answers < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 ||
      dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return channel;
  }
  ::close(null);
  // The C library's stdin now reads the null device; nothing buffered came from driftel yet.
  std::clearerr(stdin);
  channel.in = fdopen(requests, "rb");
  channel.out = fdopen(answers, "wb");
  return channel;
}

#endif
