// The probe's two ends of the pipes to `driftel`. driftel hands them over as standard input and
// output; the probe moves both to private descriptors that nothing it starts inherits, puts the
// null device on standard input and standard error on standard output. A module that reads,
// prints or starts a program then reaches neither pipe through the descriptors it is given.
#pragma once

#include <cstdio>

struct QNProbeChannel {
  std::FILE *in = nullptr;
  std::FILE *out = nullptr;
  // Sets both up, in binary mode; null ends when the platform refuses.
  static QNProbeChannel open();
};
