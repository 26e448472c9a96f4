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

// A validation's line says which check and how long, and is cut before the last column.
TEST(ProgressBar, ACheckLineFitsEveryTerminalWidth) {
  EXPECT_EQ(QNProgressBar::checkLine(7, 36, "lifecycle.load-unload", 1.25, 80),
            "check 7 of 36: lifecycle.load-unload (1.2 s)");
  for (const int columns : {1, 2, 10, 20, 44, 45, 46, 80}) {
    SCOPED_TRACE(columns);
    const std::string line =
        QNProgressBar::checkLine(7, 36, "lifecycle.load-unload", 1.25, columns);
    EXPECT_LT(line.size(), static_cast<size_t>(columns));
    EXPECT_EQ(line,
              std::string("check 7 of 36: lifecycle.load-unload (1.2 s)").substr(0, line.size()));
  }
}

} // namespace
