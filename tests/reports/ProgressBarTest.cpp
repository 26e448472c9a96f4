#include "QNProgressBar.h"

#include <gtest/gtest.h>

namespace {

// The bar never reaches the terminal's last column, however narrow, so it never wraps.
TEST(ProgressBar, FitsEveryTerminalWidth) {
  for (const int columns : {1, 5, 10, 20, 23, 24, 40, 57, 58, 80, 200}) {
    SCOPED_TRACE(columns);
    for (const uint64_t done : {uint64_t{0}, uint64_t{37}, uint64_t{100}}) {
      const std::string line = QNProgressBar::line(done, 100, columns);
      EXPECT_LT(line.size(), static_cast<size_t>(columns));
    }
  }
  EXPECT_EQ(QNProgressBar::line(50, 100, 80),
            "rendering [####################....................]  50%");
}

} // namespace
