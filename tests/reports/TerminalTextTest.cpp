// A module's texts reach the terminal only as text: no byte of theirs drives it.
#include "QNTableReport.h"
#include "QNTerminalText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(QNTerminalText, ShowsEveryControlByteAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Out", "Out"},
      {"\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},       // clear the screen, cursor home
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"}, // retitle the window
      {"line\rover", "line\\x0Dover"},            // overwrite what came before
      {"two\nlines", "two\\x0Alines"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"Caf\xe9 \x80\xff", "Caf\xe9 \x80\xff"}, // a legacy code page keeps its bytes
      {"back\\slash", "back\\slash"},
  };
  for (const auto &[text, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(QNTerminalText(text), shown);
  }
}

TEST(QNTableReport, ARowShowsAModulesEscapeSequencesAsText) {
  QNCheckResult result = QNCheckResult::fail("pin '\x1b[31mOut' sample 3 not written");
  result.name = "processing.outputs-written";
  result.details = {"pin '\x1b[2J' too"};
  std::ostringstream out;
  QNTableReport::writeRow(out, result);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("pin '\\x1B[31mOut' sample 3"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("pin '\\x1B[2J' too"), std::string::npos) << out.str();
}

} // namespace
