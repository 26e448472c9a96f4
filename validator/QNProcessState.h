// The process-wide state a host shares with every module it loads and expects back as it left
// it: the current directory, the environment, the locale, the file-creation mask, every signal's
// disposition and the calling thread's signal mask (POSIX), the error mode and the
// unhandled-exception filter (Windows). The floating-point control state is
// QNFloatingPointState's. One file per platform: QNProcessStatePosix.cpp,
// QNProcessStateWindows.cpp.
#pragma once

#include <map>
#include <string>
#include <vector>

class QNProcessState {
public:
  // Read without changing anything a module could see, except for the instant some platforms
  // need to read a setting by setting it back (the file-creation mask, the exception filter).
  static QNProcessState current();

  // One text per piece of state that differs from before: "the current directory: '/a' ->
  // '/b'", "environment variable LANG: unset -> 'C'".
  std::vector<std::string> changesFrom(const QNProcessState &before) const;

  // What the platform's snapshot holds, for a passing check's text.
  static const char *kWatched;

private:
  // Each piece of state by its name in a finding, its value in words; absent is "unset".
  std::map<std::string, std::string> m_items;
};
