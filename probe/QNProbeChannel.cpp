#include "QNProbeChannel.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

QNProbeChannel QNProbeChannel::open() {
  QNProbeChannel channel;
  std::fflush(stdout);
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  const int protocol = _dup(_fileno(stdout));
  if (protocol < 0 || _dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    return channel;
  }
  _setmode(protocol, _O_BINARY);
  channel.out = _fdopen(protocol, "wb");
#else
  const int protocol = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return channel;
  }
  channel.out = fdopen(protocol, "wb");
#endif
  channel.in = stdin;
  return channel;
}
