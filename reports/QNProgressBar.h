// A progress line on stderr: a render's bar, drawn only once the render has taken more than a
// second, or a validation's line (which check, how long), drawn at once.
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
  // A validation's line for a terminal this many columns wide, always shorter than the width:
  // "check 7 of 36: lifecycle.load-unload (1.2 s)".
  static std::string checkLine(size_t position, size_t total, const std::string &check,
                               double seconds, int columns);
  // Draws checkLine in place of whatever the line showed.
  void showCheck(size_t position, size_t total, const std::string &check, double seconds);
  // Clears the bar's line.
  void finish();

private:
  void draw(const std::string &text);

  using Clock = std::chrono::steady_clock;
  bool m_enabled;
  bool m_drawn = false;
  size_t m_drawn_length = 0;
  Clock::time_point m_start = Clock::now();
  Clock::time_point m_last_draw{};
};
