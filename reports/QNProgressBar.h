// A progress bar on stderr, drawn only once a render has taken more than a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class QNProgressBar {
public:
  // Shown only when enabled: not quiet and stderr is a terminal (see forTerminal).
  explicit QNProgressBar(bool enabled);
  ~QNProgressBar();
  QNProgressBar(const QNProgressBar &) = delete;
  QNProgressBar &operator=(const QNProgressBar &) = delete;

  static bool stderrIsTerminal();
  // The bar's text for a terminal this many columns wide; always shorter than the width, so it
  // never wraps onto a second line.
  static std::string line(uint64_t done, uint64_t total, int columns);
  void update(uint64_t done, uint64_t total);
  // Clears the bar's line.
  void finish();

private:
  using Clock = std::chrono::steady_clock;
  bool m_enabled;
  bool m_drawn = false;
  size_t m_drawn_length = 0;
  Clock::time_point m_start = Clock::now();
  Clock::time_point m_last_draw{};
};
