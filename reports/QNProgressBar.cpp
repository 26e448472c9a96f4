/*
 * Shows one line of progress on standard error, either a rendering bar or the check now running,
 * redrawn in place with a carriage return and cut to the terminal's width. update draws only after
 * kDelay has passed since m_start, and then at most once per kRedraw. draw remembers the widest
 * line shown so that finish, which the destructor also calls, can blank it all.
 */
#include "QNProgressBar.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr int kWidth = 40;
constexpr int kDefaultColumns = 80;
// "rendering [" "] 100%" around the bar.
constexpr int kFrameWidth = 17;

int terminalColumns() {
  winsize size{};
  // When standard error is not a terminal, or reports zero columns, the width falls back to 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return kDefaultColumns;
}
constexpr auto kDelay = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(100);
} // namespace

QNProgressBar::QNProgressBar(bool enabled) : m_enabled(enabled) {}

QNProgressBar::~QNProgressBar() { finish(); }

bool QNProgressBar::stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

std::string QNProgressBar::line(uint64_t done, uint64_t total, int columns) {
  // A total of zero counts as complete. For example, 3 done of 4 gives a share of 0.75, shown as "
  // 75%".
  const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const int percent = static_cast<int>(share * 100.0);
  char text[32];
  std::snprintf(text, sizeof text, "%3d%%", percent);
  // The last column stays free: writing into it makes some terminals wrap.
  const int width = std::min(kWidth, columns - 1 - kFrameWidth);
  // With 20 columns the bar would be 20 - 1 - 17 = 2 wide, so only the percentage is shown. At 5
  // columns or fewer, nothing is shown.
  if (width < 5) {
    return columns > 5 ? std::string(text) : std::string();
  }
  // A share of 0.75 on a 40-wide bar gives 30 '#' and 10 '.'.
  const auto filled = static_cast<int>(share * width);
  return "rendering [" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "] " + text;
}

void QNProgressBar::update(uint64_t done, uint64_t total) {
  if (!m_enabled || total == 0) {
    return;
  }
  const auto now = Clock::now();
  // Both waits apply: nothing is drawn in the first second, and redraws are at least 100 ms apart.
  if (now - m_start < kDelay || now - m_last_draw < kRedraw) {
    return;
  }
  m_last_draw = now;
  draw(line(done, total, terminalColumns()));
}

std::string QNProgressBar::checkLine(size_t position, size_t total, const std::string &check,
                                     double seconds, int columns) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, " (%.1f s)", seconds);
  std::string text =
      "check " + std::to_string(position) + " of " + std::to_string(total) + ": " + check + elapsed;
  // The last column stays free: writing into it makes some terminals wrap.
  text.resize(std::min(text.size(), static_cast<size_t>(std::max(columns - 1, 0))));
  return text;
}

void QNProgressBar::showCheck(size_t position, size_t total, const std::string &check,
                              double seconds) {
  if (m_enabled) {
    draw(checkLine(position, total, check, seconds, terminalColumns()));
  }
}

void QNProgressBar::draw(const std::string &text) {
  // A shorter line than the last one leaves none of the last one behind.
  const size_t cover = m_drawn_length > text.size() ? m_drawn_length - text.size() : 0;
  std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(cover), "");
  if (cover > 0) {
    // The padding left the cursor past the text; this second write brings it back to the text's
    // end.
    std::fprintf(stderr, "\r%s", text.c_str());
  }
  std::fflush(stderr);
  // This keeps the maximum rather than the last length, so finish blanks the widest line ever
  // drawn.
  m_drawn_length = std::max(m_drawn_length, text.size());
  m_drawn = true;
}

void QNProgressBar::finish() {
  if (m_drawn) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_drawn_length), "");
    std::fflush(stderr);
    m_drawn = false;
  }
}
