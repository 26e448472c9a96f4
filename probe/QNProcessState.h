// What a check could leave behind in the probe's process that would disturb the next check run
// in it: the module's library still mapped, a thread still running, a signal handler replaced,
// the floating-point control state changed. Taken before a check and compared after it, so
// driftel can let one probe serve several checks and start a fresh one where the process is no
// longer the one the next check expects.
#pragma once

#include "QNFloatingPointState.h"

#include <filesystem>
#include <string>
#include <vector>

class QNProcessState {
public:
  static QNProcessState current();
  // "" when nothing that matters differs now from before; otherwise what does, in a few words.
  // A thread that was joined may still be leaving the system's lists: a difference is read
  // again for a few milliseconds before it counts.
  static std::string changeSince(const QNProcessState &before);
  // Whether the library at this path is still mapped into the process (a reference kept, or a
  // library the loader never unloads).
  static bool libraryStaysLoaded(const std::filesystem::path &library);

private:
  std::string describeChangeFrom(const QNProcessState &before) const;

  QNFloatingPointState m_floating_point;
  long m_threads = -1;                 // -1 where the system does not say
  std::vector<std::string> m_handlers; // one entry per signal, empty where there are none
};
