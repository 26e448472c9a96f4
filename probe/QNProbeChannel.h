// The probe's two ends of the pipe to `driftel`. The protocol gets its own copy of standard
// output, and standard output itself then goes to standard error, so a module that prints cannot
// garble a message.
#pragma once

#include <cstdio>

struct QNProbeChannel {
  std::FILE *in = nullptr;
  std::FILE *out = nullptr;
  // Sets both up, in binary mode; null ends when the platform refuses.
  static QNProbeChannel open();
};
