/*
 * Draws a 40-column text bar on stderr and rewrites it in place with a carriage return. It starts
 * no sooner than a second after construction and redraws at most every 100 ms. finish blanks the
 * line again, and the destructor calls it, so a drawn bar never outlives the object.
 */
#include "QNProgressBar.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <io.h>
#define QN_ISATTY _isatty
#define QN_FILENO _fileno
#else
#include <unistd.h>
#define QN_ISATTY isatty
#define QN_FILENO fileno
#endif

namespace {
constexpr int kWidth = 40;
constexpr auto kDelay = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(100);
} // namespace

QNProgressBar::QNProgressBar(bool enabled) : m_enabled(enabled) {}

QNProgressBar::~QNProgressBar() { finish(); }

bool QNProgressBar::stderrIsTerminal() { return QN_ISATTY(QN_FILENO(stderr)) != 0; }

void QNProgressBar::update(uint64_t done, uint64_t total) {
  if (!m_enabled || total == 0) {
    return;
  }
  const auto now = Clock::now();
  if (now - m_start < kDelay || now - m_last_draw < kRedraw) {
    return;
  }
  m_last_draw = now;
  const double share = static_cast<double>(done) / static_cast<double>(total);
  // The share is truncated to whole cells and whole percent: 250 of 1000 gives 0.25, so 10 '#' and
  // 30 '.', printed as " 25%".
  const auto filled = static_cast<int>(share * kWidth);
  const std::string bar = std::string(static_cast<size_t>(filled), '#') +
                          std::string(static_cast<size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\rrendering [%s] %3d%%", bar.c_str(), static_cast<int>(share * 100.0));
  std::fflush(stderr);
  m_drawn = true;
}

void QNProgressBar::finish() {
  if (m_drawn) {
    // kWidth + 20 spaces span "rendering [", the 40 cells, "] " and the percent, so the whole bar
    // is overwritten before the cursor returns to column 0.
    std::fprintf(stderr, "\r%*s\r", kWidth + 20, "");
    std::fflush(stderr);
    m_drawn = false;
  }
}
