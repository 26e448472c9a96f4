// What a render did: the probe's renderer counts it, and its "end" line carries it to driftel.
#pragma once

#include <cstdint>

struct QNRenderStats {
  uint64_t samples = 0;
  uint64_t blocks = 0;
  // Time spent processing blocks, without the caller's work; measured where the module runs.
  double process_seconds = 0.0;
};
