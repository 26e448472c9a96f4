// A progress bar on stderr, drawn only once a render has taken more than a second.
#pragma once

#include <chrono>
#include <cstdint>

class QNProgressBar {
public:
  // Shown only when enabled: not quiet and stderr is a terminal (see forTerminal).
  explicit QNProgressBar(bool enabled);
  ~QNProgressBar();
  QNProgressBar(const QNProgressBar &) = delete;
  QNProgressBar &operator=(const QNProgressBar &) = delete;

  static bool stderrIsTerminal();
  void update(uint64_t done, uint64_t total);
  // Clears the bar's line.
  void finish();

private:
  using Clock = std::chrono::steady_clock;
  bool m_enabled;
  bool m_drawn = false;
  Clock::time_point m_start = Clock::now();
  Clock::time_point m_last_draw{};
};
