// The HTML report as a reader sees it: a module that leaves its last sample unwritten is
// validated with --html, and a headless browser opens the page offline. It must render, show the
// failing check's finding with its plot, and log no error to its console.
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string readWhole(const std::filesystem::path &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The browser's path from PATH; empty when none is installed.
std::filesystem::path findChromium() {
  const char *path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "chromium";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

TEST(HtmlReportInBrowser, RendersTheFailingChecksPlotAndLogsNoError) {
  const std::filesystem::path chromium = findChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it), so no "
                    "browser can open the page";
  }
  const ScratchFolder folder;
  const std::string library = std::string(FAULTY_LIBRARY_DIR) + "/libqn_faulty_skips_last.so";
  // One planted fault (the last sample of each block left unwritten) that fails four checks.
  const ToolResult result =
      folder.run({"validate", library, "--seed", "5", "--include", "processing.outputs-written",
                  "processing.block-sizes", "processing.split-block", "events.stamps", "--html",
                  "report.html"});
  ASSERT_EQ(result.status, 1) << result.out << result.err;

  // A fresh profile, no network, nothing of the machine's own browser set-up.
  const std::filesystem::path dom = folder.path() / "dom.html";
  const std::filesystem::path log = folder.path() / "browser.log";
  const std::string command =
      "timeout 120 '" + chromium.string() +
      "' --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir='" +
      (folder.path() / "profile").string() +
      "' --enable-logging=stderr --log-level=0 --dump-dom 'file://" +
      (folder.path() / "report.html").string() + "' >'" + dom.string() + "' 2>'" + log.string() +
      "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << readWhole(log);

  const std::string page = readWhole(dom);
  ASSERT_NE(page.find("</html>"), std::string::npos) << "the page did not render:\n" << page;
  EXPECT_NE(page.find("id=\"summary\""), std::string::npos);
  // One headline for the one fault, the other three checks listed under it.
  const size_t finding = page.find("id=\"finding-processing.outputs-written\"");
  ASSERT_NE(finding, std::string::npos) << page;
  EXPECT_EQ(page.find("class=\"finding\"", finding + 1), std::string::npos) << page;
  const std::string rest = page.substr(finding);
  EXPECT_NE(rest.find("<h3>pin 'Out': the last sample of every block is never written by the "
                      "module</h3>"),
            std::string::npos)
      << rest;
  for (const char *consequence :
       {"processing.block-sizes", "processing.split-block", "events.stamps"}) {
    EXPECT_NE(rest.find(std::string("href=\"#check-") + consequence + "\""), std::string::npos)
        << consequence;
  }
  const std::string plot = rest.substr(0, rest.find("</svg>"));
  EXPECT_NE(plot.find("never written by the module"), std::string::npos) << plot;
  EXPECT_NE(plot.find("<svg"), std::string::npos) << plot;
  EXPECT_NE(plot.find("class=\"fault\""), std::string::npos) << plot;
  EXPECT_NE(plot.find("class=\"block-boundary\""), std::string::npos) << plot;

  // Every message of the page's console (an error, a failed load) is logged as CONSOLE.
  std::istringstream lines(readWhole(log));
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;
  }
}

} // namespace
